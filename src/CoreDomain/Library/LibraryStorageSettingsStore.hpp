#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Library/LibraryStorageError.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The recordings folder the user chose, kept in
// "library-storage-settings.json" in the settings folder, and the checks a
// candidate folder must pass before it becomes the library.
class LibraryStorageSettingsStore {
public:
    using MakeID = std::function<std::string()>;

    // Throws "The settings directory must be absolute."; touches no file.
    LibraryStorageSettingsStore(std::string settingsDirectory, const CoreFileSystem& fileSystem, std::string home,
                                MakeID makeID = {});

    const std::string& path() const noexcept { return path_; }

    // {"directory", "bookmark"} as saved, or the default (exactly as given)
    // with a message when the saved file cannot be used. Throws only when the
    // default itself breaks the folder rules.
    JSValue load(std::string_view defaultDirectory) const;
    void save(const std::optional<JSValue>& directory, const std::optional<JSValue>& bookmark) const;

    // The folder can be listed and a probe file created, written and removed in it.
    static void checkWritable(const std::optional<JSValue>& directory, std::string_view home,
                              const CoreDirectoryFileSystem& fileSystem, const MakeID& makeID = {});
    // The normalised folder, or a LibraryStorageError.
    static std::string validateDirectory(const std::optional<JSValue>& directory, std::string_view home);
    static std::string normalize(std::string_view path);
    // HOME when set and not empty, else the password entry of the user.
    static std::string homeDirectory();
    static bool isBookmark(std::string_view text);

    static constexpr std::int64_t maximumBytes = 131'072;

private:
    std::string settingsDirectory_;
    std::string path_;
    const CoreFileSystem& fileSystem_;
    std::string home_;
    MakeID makeID_;
};

}  // namespace orvane
