#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"

namespace orvane {

// One small settings file in a settings folder, read and replaced so that
// nothing on disk is trusted and no other writer's change is lost:
// - the folder must be a folder (a symbolic link in its place is not);
// - a read looks at the path, opens it, and checks through the descriptor and
//   the path again that it read exactly the one regular, singly linked file
//   it first saw, within the size limit: by the one same-file rule, looks
//   that agree in full, or the same kind, size and bytes read again
//   (CoreFileReread);
// - a replace writes a private temporary file, makes sure the file (by the
//   same rule: its looks or its bytes) and the folder are still what the
//   caller read, and renames over the file.
// Every failure is a `Failure`; the owning store chooses its message.
class CheckedSettingsFile {
public:
    struct Failure : std::runtime_error {
        // What a read saw change under it: the file behind the path before
        // it was opened, or the open file while it was read.
        enum class Change { none, whileOpening, whileReading };

        explicit Failure(bool unacceptable = false, Change changed = Change::none)
            : std::runtime_error("settings file check failed"), unacceptableFile(unacceptable), change(changed) {}
        // The path holds something that is not an acceptable settings file
        // (its type, links, size, owner or permissions), as opposed to a
        // failing or changing file system.
        bool unacceptableFile;
        Change change;
    };

    struct Contents {
        // The path's metadata as first seen.
        CoreFileMetadata metadata;
        std::vector<std::uint8_t> bytes;

        std::string_view text() const noexcept { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
    };

    // `directory` must be absolute (the store checks it); the port must
    // outlive this object. With `ownerOnly`, the folder and the file must
    // belong to the user and the file must have no group or other
    // permission bits.
    CheckedSettingsFile(const CoreFileSystem& fileSystem, std::string directory, std::string_view name,
                        std::int64_t maximumBytes, bool ownerOnly = false);

    const std::string& directory() const noexcept { return directory_; }
    const std::string& path() const noexcept { return path_; }
    std::int64_t maximumBytes() const noexcept { return maximumBytes_; }
    // Another name in the settings folder.
    std::string sibling(std::string_view name) const;

    // The folder's metadata, or nothing when it does not exist.
    std::optional<CoreFileMetadata> directoryMetadata() const;
    // The file's bytes, or nothing when the folder or the file does not exist.
    // The first read or replace of a folder in this process removes the
    // temporary files crashed writers left there.
    std::optional<Contents> read() const;
    // Replaces the file with `bytes` through the temporary `temporaryName` in
    // the folder (CoreTemporaryFile), provided the file is still the one
    // `before` read (or still missing) and the folder is still the same
    // folder; then syncs the folder. The temporary file is removed after any
    // failure.
    void replace(std::string_view bytes, const std::optional<Contents>& before, const std::string& temporaryName) const;

    // Same device, inode, size and both times.
    static bool sameState(const CoreFileMetadata& a, const CoreFileMetadata& b) noexcept;
    // Two reads of the file found the same file: looks that agree in full,
    // or the same kind, size and bytes.
    static bool sameContents(const Contents& a, const Contents& b) noexcept;

private:
    const CoreFileSystem& fs_;
    std::string directory_;
    std::string name_;
    std::string path_;
    std::int64_t maximumBytes_;
    bool ownerOnly_;
};

}  // namespace orvane
