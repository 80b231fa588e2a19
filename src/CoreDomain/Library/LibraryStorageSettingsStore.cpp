/*
 * Loads, checks and saves the recordings-folder setting, a small JSON file in the settings folder.
 * The default, a saved value, a new value and a candidate folder all pass through
 * validateDirectory, which works on the text alone and touches no disk. Loading turns a bad saved
 * file into the default plus a message, while saving and the access check log a file error and
 * throw a LibraryStorageError. The access check stores nothing and save does not run it, so a
 * caller that wants a folder proven usable runs it first.
 */
#include "CoreDomain/Library/LibraryStorageSettingsStore.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreOwnedTemporary.hpp"
#include "CoreDomain/Ports/CoreStoreFolder.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"

#include "CoreDomain/Ports/CoreFileClosing.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {
namespace library_storage_detail {

constexpr const char* kUnreadable =
    "The saved recordings-folder setting could not be read. Showing the default folder. Choose recordings folder to "
    "select your library again.";
constexpr const char* kNotSaved =
    "The recordings-folder setting could not be saved. Your current library is unchanged. Check storage permissions "
    "and "
    "free space, then try again.";
constexpr const char* kNotAccessible =
    "Orvane could not read and write the selected folder. Your current library is unchanged. Choose another folder or "
    "allow access when macOS or your operating system asks.";
constexpr std::string_view kProbe = "Orvane folder access check\n";

// A view, not a copy: the text must outlive the write that uses it.
std::span<const std::uint8_t> storageBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A content check of the settings file failed: read as "cannot be used".
[[noreturn]] void unusable() { throw CoreFileError(CoreFileError::unavailable); }

// Creates, writes, flushes and closes a new file, which goes with its owner;
// the file is closed before a failure is reported.
CoreOwnedTemporary writeNewFile(const CoreFileSystem& files, const std::string& path, std::string_view bytes) {
    const std::int32_t descriptor = files.createExclusive(path);
    // Owned only once the exclusive create has succeeded, so a file that was already at the path
    // is never taken over. Declared outside the try, it is destroyed after the handler has closed
    // the descriptor.
    CoreOwnedTemporary created(files, path);
    try {
        files.write(descriptor, storageBytes(bytes));
        files.sync(descriptor);
    } catch (...) {
        closeQuietly(files, descriptor);
        throw;
    }
    // Not the quiet close: an error that shows up on closing counts as a failed write here.
    files.close(descriptor);
    return created;
}

}  // namespace library_storage_detail

using namespace library_storage_detail;

// Keeps a reference to the file system, which must outlive the store. An empty makeID falls back
// to makeUUID, so save can call it unchecked.
LibraryStorageSettingsStore::LibraryStorageSettingsStore(std::string settingsDirectory,
                                                         const CoreFileSystem& fileSystem, std::string home,
                                                         MakeID makeID)
    : settingsDirectory_(std::move(settingsDirectory)),
      fileSystem_(fileSystem),
      home_(std::move(home)),
      makeID_(makeID ? std::move(makeID) : MakeID(makeUUID)) {
    if (settingsDirectory_.empty() || settingsDirectory_[0] != '/') {
        throw LibraryStorageError("The settings directory must be absolute.");
    }
    path_ = TranscriptRevisionStore::join({settingsDirectory_, "library-storage-settings.json"});
}

// Works on the text alone, so links are not resolved and ".." just drops the piece before it:
// "/a//b/./../c" gives "/a/c". At the root ".." has nothing to drop, so "/../a" gives "/a".
std::string LibraryStorageSettingsStore::normalize(std::string_view path) {
    std::vector<std::string_view> kept;
    std::string_view rest = path;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(piece);
    }
    if (kept.empty()) return "/";
    std::string out;
    for (const std::string_view piece : kept) {
        out.push_back('/');
        out.append(piece);
    }
    if (!path.empty() && path.back() == '/') out.push_back('/');
    return out;
}

// The length limit counts the text as given, before normalising. The comparison with the root and
// home comes after it, so that "/a/.." is refused as "/", and "/home/u/docs/.." as the home
// "/home/u".
std::string LibraryStorageSettingsStore::validateDirectory(const std::optional<JSValue>& directory,
                                                           std::string_view home) {
    const std::string* text = JSValue::stringOf(directory);
    if (!text || text->empty() || (*text)[0] != '/' || JSText::length(*text) > 4096 ||
        JSText::hasControlOrFormat(*text)) {
        throw LibraryStorageError("Choose a local recordings folder.");
    }
    std::string normalized = normalize(*text);
    if (normalized == "/" || normalized == home) {
        throw LibraryStorageError("Choose a dedicated recordings folder, not your home folder or the entire drive.");
    }
    return normalized;
}

std::string LibraryStorageSettingsStore::homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buffer(16'384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A return of 0 with `found` still null means the user has no entry. The entry's strings lie
    // in `buffer`, so the path is copied into the result before the buffer goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
    }
    // An empty home matches no normalised folder, which leaves the root as the one folder refused
    // by that comparison.
    return "";
}

// Checks the Base64 alphabet and the length without decoding. At most two "=" are taken off the
// end: "QQ==" passes, "QQ===" fails on the "=" that is left, and "==" fails because nothing
// remains before the padding.
bool LibraryStorageSettingsStore::isBookmark(std::string_view text) {
    if (text.empty() || JSText::length(text) > 98'304) return false;
    std::size_t end = text.size();
    int padding = 0;
    while (end > 0 && text[end - 1] == '=' && padding < 2) {
        --end;
        ++padding;
    }
    if (end == 0) return false;
    for (std::size_t i = 0; i < end; ++i) {
        const char c = text[i];
        const bool allowed =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!allowed) return false;
    }
    return true;
}

JSValue LibraryStorageSettingsStore::load(std::string_view defaultDirectory) const {
    // Outside the try, so a default that breaks the rules reaches the caller as an error. The
    // normalised result is dropped, because the default is returned as given.
    validateDirectory(JSValue(defaultDirectory), home_);
    try {
        CoreStoreFolder::look(fileSystem_, settingsDirectory_);
        const CoreFileMetadata first = fileSystem_.metadata(path_);
        if (!first.isRegular() || first.size > maximumBytes) unusable();
        const std::int32_t descriptor = fileSystem_.openRead(path_);
        std::vector<std::uint8_t> bytes;
        CoreFileMetadata opened;
        CoreFileMetadata after;
        try {
            opened = fileSystem_.metadata(descriptor);
            // The path may have come to name another file between the look and the open. Device,
            // inode and size tie the descriptor to the file that was checked.
            if (!opened.isRegular() || opened.device != first.device || opened.inode != first.inode ||
                opened.size != first.size) {
                unusable();
            }
            // Asks for one byte past the limit, so that a file of exactly 131,072 bytes that has
            // grown since does not read as if it still had its first size.
            bytes = fileSystem_.read(descriptor, maximumBytes + 1);
            after = fileSystem_.metadata(descriptor);
        } catch (...) {
            closeQuietly(fileSystem_, descriptor);
            throw;
        }
        closeQuietly(fileSystem_, descriptor);
        // A write during the read shows as a different byte count or as a changed time between the
        // two looks at the descriptor. Such a mix of old and new content is refused rather than
        // parsed.
        if (static_cast<std::int64_t>(bytes.size()) != first.size || opened.modifiedMs != after.modifiedMs ||
            opened.changedMs != after.changedMs) {
            unusable();
        }
        const JSValue value =
            JSValue::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        const JSObject* object = value.object();
        if (!object) unusable();
        const JSValue* version = object->get("schemaVersion");
        if (!version || version->number() != 1.0) unusable();
        // An unknown key makes the whole file unusable instead of being ignored; a new key in save
        // must be added here too, or the next load falls back to the default.
        for (const std::string& key : object->keys()) {
            if (key != "schemaVersion" && key != "directory" && key != "bookmark") unusable();
        }
        const JSValue* directory = object->get("directory");
        // The saved folder is checked again, since the file may have been edited by hand. A
        // missing key goes in as no value and is refused like a bad one.
        std::string normalized =
            validateDirectory(directory ? std::optional<JSValue>(*directory) : std::nullopt, home_);
        JSObject out{{"directory", JSValue(std::move(normalized))}};
        if (const JSValue* bookmark = object->get("bookmark")) {
            // A malformed bookmark discards the saved folder as well, not just the bookmark.
            if (!bookmark->string() || !isBookmark(*bookmark->string())) unusable();
            out.set("bookmark", *bookmark);
        }
        return JSValue(std::move(out));
    } catch (const CoreFileError& error) {
        // Nothing saved yet is the normal first start, so the default goes back without a message.
        // Other file errors, and whatever the handler below swallows, go on to the return with the
        // message.
        if (error.code() == CoreFileError::notFound) return JSValue(JSObject{{"directory", JSValue(defaultDirectory)}});
    } catch (...) {
    }
    return JSValue(JSObject{{"directory", JSValue(defaultDirectory)}, {"message", JSValue(kUnreadable)}});
}

void LibraryStorageSettingsStore::save(const std::optional<JSValue>& directory,
                                       const std::optional<JSValue>& bookmark) const {
    // Both checks come before the try, so their own messages reach the user; a failure inside it
    // is logged and replaced by kNotSaved.
    std::string normalized = validateDirectory(directory, home_);
    if (bookmark && (!bookmark->string() || !isBookmark(*bookmark->string()))) {
        throw LibraryStorageError("Folder access could not be saved. Choose the folder again.");
    }
    JSObject settings{{"schemaVersion", JSValue(1)}, {"directory", JSValue(std::move(normalized))}};
    if (bookmark) settings.set("bookmark", *bookmark);
    std::string bytes = JSValue(std::move(settings)).pretty();
    bytes.push_back('\n');

    try {
        fileSystem_.makeDirectory(settingsDirectory_);
        if (!fileSystem_.metadata(settingsDirectory_).isDirectory()) throw CoreFileError(CoreFileError::unavailable);
        CoreDurableFile::Options options;
        options.temporaryName = CoreTemporaryFile::name(".library-storage-", makeID_());
        // Refuses to replace something at the path that is not a regular file. A missing file is
        // fine, as on the first save; other errors looking at it stop the save.
        options.beforePlacing = [&](const std::string&) {
            try {
                if (!fileSystem_.metadata(path_).isRegular()) throw CoreFileError(CoreFileError::unavailable);
            } catch (const CoreFileError& error) {
                if (error.code() != CoreFileError::notFound) throw;
            }
        };
        CoreDurableFile::write(fileSystem_, settingsDirectory_, "library-storage-settings.json", bytes, options);
    } catch (...) {
        CoreBoundaryLog::caught("library_storage_setting_failed", "saving the recordings-folder setting");
        throw LibraryStorageError(kNotSaved);
    }
}

void LibraryStorageSettingsStore::checkWritable(const std::optional<JSValue>& directory, std::string_view home,
                                                const CoreDirectoryFileSystem& fileSystem, const MakeID& makeID) {
    const std::string folder = validateDirectory(directory, home);
    const std::string probe = TranscriptRevisionStore::join(
        {folder, CoreTemporaryFile::name(".orvane-access-", makeID ? makeID() : makeUUID())});
    // Declared outside the try so that the probe is still in place during the second look at the
    // folder; it goes when the function returns or throws.
    CoreOwnedTemporary created;
    try {
        const CoreFileMetadata first = fileSystem.metadata(folder);
        if (!first.isDirectory()) throw LibraryStorageError("Choose a regular recordings folder, not a link.");
        const std::string canonical = fileSystem.canonicalPath(folder);
        // Starts as true and is cleared only by "not found", so a manifest that cannot be looked
        // at is never taken for a missing one. This comes before the probe, so nothing is written
        // into a meeting folder.
        bool holdsManifest = true;
        try {
            fileSystem.metadata(TranscriptRevisionStore::join({folder, "manifest.json"}));
        } catch (const CoreFileError& error) {
            if (error.code() != CoreFileError::notFound) throw;
            holdsManifest = false;
        }
        if (holdsManifest) {
            throw LibraryStorageError(
                "This is one meeting folder. Choose its parent recordings folder, or use Import meeting to copy this "
                "meeting.");
        }
        // Called for its failure alone: a folder that cannot be listed is refused even if it could
        // be written to.
        fileSystem.entries(folder);
        created = writeNewFile(fileSystem, probe, kProbe);
        const CoreFileMetadata again = fileSystem.metadata(folder);
        // Shows that the probe went into the folder checked at the start. The same device and
        // inode rule out a replaced folder, and the same canonical path rules out one that is now
        // reached by another route.
        if (!again.isDirectory() || again.device != first.device || again.inode != first.inode ||
            fileSystem.canonicalPath(folder) != canonical) {
            throw LibraryStorageError("The selected folder changed. Choose the folder again.");
        }
    } catch (const LibraryStorageError&) {
        throw;
    } catch (...) {
        CoreBoundaryLog::caught("library_folder_check_failed", "checking that a recordings folder is writable");
        throw LibraryStorageError(kNotAccessible);
    }
}

}  // namespace orvane
