#include "CoreDomain/Ports/CheckedSettingsFile.hpp"
#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"

#include <span>
#include <utility>

#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreFileReread.hpp"

namespace orvane {

CheckedSettingsFile::CheckedSettingsFile(const CoreFileSystem& fileSystem, std::string directory, std::string_view name,
                                         std::int64_t maximumBytes, bool ownerOnly)
    : fs_(fileSystem),
      directory_(std::move(directory)),
      name_(name),
      path_(sibling(name)),
      maximumBytes_(maximumBytes),
      ownerOnly_(ownerOnly) {}

std::string CheckedSettingsFile::sibling(std::string_view name) const {
    return directory_ + (directory_.ends_with('/') ? "" : "/") + std::string(name);
}

bool CheckedSettingsFile::sameState(const CoreFileMetadata& a, const CoreFileMetadata& b) noexcept {
    return a.sameFile(b);
}

std::optional<CoreFileMetadata> CheckedSettingsFile::directoryMetadata() const {
    CoreFileMetadata metadata;
    try {
        metadata = fs_.metadata(directory_);
    } catch (const CoreFileError& error) {
        if (error.code() == CoreFileError::notFound) return std::nullopt;
        throw Failure();
    } catch (...) {
        throw Failure();
    }
    if (!metadata.isDirectory() || (ownerOnly_ && metadata.owner != fs_.userID())) throw Failure();
    return metadata;
}

std::optional<CheckedSettingsFile::Contents> CheckedSettingsFile::read() const {
    if (!directoryMetadata()) return std::nullopt;
    CoreTemporaryFile::sweepOnce(fs_, directory_);
    CoreFileMetadata first;
    try {
        first = fs_.metadata(path_);
    } catch (const CoreFileError& error) {
        if (error.code() == CoreFileError::notFound) return std::nullopt;
        throw Failure();
    } catch (...) {
        throw Failure();
    }
    if (!first.isRegular() || first.links != 1 || first.size < 0 || first.size > maximumBytes_ ||
        (ownerOnly_ && (first.owner != fs_.userID() || (first.mode & 0077u) != 0)))
        throw Failure(true);

    std::int32_t descriptor = -1;
    try {
        descriptor = fs_.openRead(path_);
    } catch (...) {
        throw Failure();
    }
    Contents contents{first, {}};
    bool steady = false;
    try {
        const CoreFileMetadata opened = fs_.metadata(descriptor);
        if (!opened.sameKindAndSize(first)) throw Failure(false, Failure::Change::whileOpening);
        contents.bytes = fs_.read(descriptor, maximumBytes_ + 1);
        const CoreFileMetadata after = fs_.metadata(descriptor);
        const CoreFileMetadata again = fs_.metadata(path_);
        if (static_cast<std::int64_t>(contents.bytes.size()) != first.size || !after.sameKindAndSize(first) ||
            !again.sameKindAndSize(first))
            throw Failure(false, Failure::Change::whileReading);
        steady = opened.sameFile(first) && after.sameFile(first) && again.sameFile(first);
    } catch (const Failure&) {
        closeQuietly(fs_, descriptor);
        throw;
    } catch (...) {
        closeQuietly(fs_, descriptor);
        throw Failure();
    }
    closeQuietly(fs_, descriptor);
    // Looks that moved (a disk that moves times at each close, or numbers a
    // renamed file anew): the one rule reads the file again.
    bool same = steady;
    try {
        same = same || CoreFileReread::sameBytes(
                           fs_, [&] { return fs_.openRead(path_); }, first, contents.bytes);
    } catch (...) {
        throw Failure();
    }
    if (!same) throw Failure(false, Failure::Change::whileReading);
    return contents;
}

bool CheckedSettingsFile::sameContents(const Contents& a, const Contents& b) noexcept {
    return a.metadata.sameFile(b.metadata) || (a.metadata.sameKindAndSize(b.metadata) && a.bytes == b.bytes);
}

void CheckedSettingsFile::replace(std::string_view bytes, const std::optional<Contents>& before,
                                  const std::string& temporaryName) const {
    try {
        fs_.makeDirectory(directory_);
    } catch (...) {
        throw Failure();
    }
    auto folder = directoryMetadata();
    if (!folder) throw Failure();

    CoreDurableFile::Options options;
    options.temporaryName = temporaryName;
    options.beforePlacing = [&](const std::string&) {
        // Anybody else's change since the caller's read is noticed here; how
        // the read failed does not matter to a replace.
        std::optional<Contents> after;
        try {
            after = read();
        } catch (...) {
            throw Failure();
        }
        bool unchanged = before ? (after && sameContents(*before, *after)) : !after;
        if (!unchanged) throw Failure();
        auto again = directoryMetadata();
        if (!again || again->device != folder->device || again->inode != folder->inode) throw Failure();
    };
    try {
        CoreDurableFile::write(fs_, directory_, name_, bytes, options);
    } catch (const Failure&) {
        throw;
    } catch (...) {
        throw Failure();
    }
}

}  // namespace orvane
