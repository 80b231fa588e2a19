/*
 * Computes SHA-256 fingerprints of an installed file or folder tree and compares them with
 * recorded ones. `verify` checks the form and kind of the expected fingerprint, then `hash` walks
 * the tree depth first, collecting one pair of relative path and file digest per file. A single
 * file keeps its own digest, while a folder gets the digest of its sorted listing. Metadata is
 * taken before reading and compared again afterwards, at file and at folder level, so a change
 * during the walk ends in a refusal instead of a digest of mixed states.
 */
#include "CoreDomain/Speakers/InstalledAsset.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/Speakers/InstalledAssetError.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane::InstalledAsset {

namespace {

// The root is level 0, so an item at level 32 is still accepted and one at level 33 is refused.
// The entry limit holds for each folder, the file and byte limits for the whole tree.
constexpr int maximumLevel = 32;
constexpr std::size_t maximumEntries = 10'000;
constexpr std::int64_t maximumFiles = 10'000;
constexpr std::int64_t maximumBytes = 536'870'912;
constexpr std::int64_t maximumNameUnits = 8'192;
constexpr std::int64_t readBytes = 65'536;

[[noreturn]] void refuse(const char* reason) { throw InstalledAssetError(reason); }

// Device and inode reveal a file replaced by another of equal size; size and the two times reveal
// an edit in place. The link count is not part of this and is tested separately.
bool sameContent(const CoreFileMetadata& a, const CoreFileMetadata& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modifiedMs == b.modifiedMs &&
           a.changedMs == b.changedMs;
}

CoreFileMetadata canonical(const std::string& path, const CoreDirectoryFileSystem& fileSystem) {
    bool resolved = isCanonicalAbsolutePath(path);
    if (resolved) {
        try {
            // The text rules alone cannot see links, so the file system must also resolve the path
            // to exactly the same text.
            resolved = fileSystem.canonicalPath(path) == path;
        } catch (...) {
            resolved = false;
        }
    }
    if (!resolved) refuse("Installed assets require canonical absolute paths.");
    CoreFileMetadata metadata;
    try {
        metadata = fileSystem.metadata(path);
    } catch (...) {
        refuse("Installed assets must be regular files or directories.");
    }
    if (!metadata.isRegular() && !metadata.isDirectory())
        refuse("Installed assets must be regular files or directories.");
    return metadata;
}

std::string hashFile(const std::string& path, const CoreFileMetadata& before,
                     const CoreDirectoryFileSystem& fileSystem) {
    std::int32_t descriptor = -1;
    try {
        descriptor = fileSystem.openRead(path);
    } catch (...) {
        refuse("Installed asset changed while opening.");
    }
    try {
        CoreFileMetadata opened;
        bool same = false;
        try {
            opened = fileSystem.metadata(descriptor);
            // Compares the open descriptor with what the path showed earlier, so a file swapped
            // between the look and the open is refused before a byte is read.
            same = opened.isRegular() && opened.links == 1 && sameContent(opened, before);
        } catch (...) {
        }
        if (!same) refuse("Installed asset changed while opening.");
        CoreSHA256 hasher;
        std::int64_t total = 0;
        bool steady = true;
        try {
            while (true) {
                const std::vector<std::uint8_t> piece = fileSystem.read(descriptor, readBytes);
                if (piece.empty()) break;
                total += static_cast<std::int64_t>(piece.size());
                // Stops as soon as the file proves longer than recorded, so a growing file cannot
                // keep the loop going; the size test below then fails.
                if (total > before.size) break;
                hasher.update(piece);
            }
            steady = total == before.size && sameContent(fileSystem.metadata(descriptor), before);
        } catch (...) {
            steady = false;
        }
        if (!steady) refuse("Installed asset changed while hashing.");
        std::string digest = hasher.hexDigest();
        closeQuietly(fileSystem, descriptor);
        return digest;
    } catch (...) {
        closeQuietly(fileSystem, descriptor);
        throw;
    }
}

struct Walk {
    const CoreDirectoryFileSystem& fileSystem;
    const std::string& root;
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::vector<std::pair<std::string, std::string>> records;

    // With root "/opt/m", the path "/opt/m/a/b" loses 7 characters and becomes "a/b". The root "/"
    // already ends in its separator, so only one character goes.
    std::string relative(const std::string& path) const {
        if (path == root) return {};
        return path.substr(root == "/" ? 1 : root.size() + 1);
    }

    void visit(const std::string& path, int level) {
        if (level > maximumLevel) refuse("Installed asset directory nesting is too deep.");
        const CoreFileMetadata before = canonical(path, fileSystem);
        if (before.isDirectory()) {
            std::vector<std::string> names;
            try {
                names = fileSystem.entries(path);
            } catch (...) {
                refuse("Installed asset changed while hashing.");
            }
            if (names.size() > maximumEntries) refuse("Installed asset directory contains too many entries.");
            std::sort(names.begin(), names.end(), JSText::lessByCodeUnits);
            for (const std::string& name : names) {
                if (name.empty() || utf16Length(name) > maximumNameUnits || hasUnsafeCharacter(name))
                    refuse("Installed asset name is invalid.");
                visit(path == "/" ? "/" + name : path + "/" + name, level + 1);
            }
        } else {
            ++files;
            bytes += before.size;
            // Tested before the file is read, so an oversized tree is refused without hashing the
            // file that crosses the limit.
            if (files > maximumFiles || bytes > maximumBytes || before.links != 1)
                refuse("Installed asset is too large, contains too many files, or is hard-linked.");
            records.emplace_back(relative(path), hashFile(path, before, fileSystem));
        }
        // Runs after the children of a folder were visited, which covers the whole time spent
        // below it.
        bool steady = false;
        try {
            steady = sameContent(fileSystem.metadata(path), before);
        } catch (...) {
        }
        if (!steady) refuse("Installed asset changed while hashing.");
    }
};

}  // namespace

bool hasUnsafeCharacter(std::string_view text) { return JSText::hasControlFormatOrBreak(text); }

bool isCanonicalAbsolutePath(std::string_view path) {
    if (path.empty() || path.front() != '/' || utf16Length(path) > 8'192 || hasUnsafeCharacter(path)) return false;
    if (path == "/") return true;
    std::size_t start = 1;
    while (true) {
        // A trailing or doubled slash yields an empty component: "/a/" gives "a", then "", and is
        // refused.
        const std::size_t end = path.find('/', start);
        const std::string_view component =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (component.empty() || component == "." || component == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

InstalledAssetDigest hash(const std::string& path, const CoreDirectoryFileSystem& fileSystem) {
    const CoreFileMetadata root = canonical(path, fileSystem);
    Walk walk{fileSystem, path, 0, 0, {}};
    walk.visit(path, 0);
    // Folders alone leave no record, so a tree of empty folders is refused too, and an empty
    // subfolder beside files does not alter the digest.
    if (walk.files == 0) refuse("Installed asset directory is empty.");
    if (root.isRegular()) return {walk.records.front().second, walk.bytes, walk.files};
    // Visiting in sorted order per folder is not the listing order: "a.b"
    // must come before "a/b", so the whole list is sorted again.
    std::sort(walk.records.begin(), walk.records.end(),
              [](const auto& a, const auto& b) { return JSText::lessByCodeUnits(a.first, b.first); });
    CoreSHA256 listing;
    for (const auto& [relativePath, digest] : walk.records) {
        listing.update(relativePath);
        // Names with control characters were refused during the walk, so the NUL and the newline
        // cannot occur in a path and each listing has just one reading.
        listing.update(std::string_view("\0", 1));
        listing.update(digest);
        listing.update(std::string_view("\n"));
    }
    return {listing.hexDigest(), walk.bytes, walk.files};
}

InstalledAssetDigest verify(const InstalledAssetFingerprint& fingerprint, bool directory,
                            const CoreDirectoryFileSystem& fileSystem) {
    // A malformed path or digest is refused before the file system is touched.
    if (!isCanonicalAbsolutePath(fingerprint.path) || !JSText::isSHA256(fingerprint.sha256))
        refuse("Installed asset fingerprint is invalid.");
    const CoreFileMetadata metadata = canonical(fingerprint.path, fileSystem);
    if (directory ? !metadata.isDirectory() : !metadata.isRegular()) refuse("Installed asset has the wrong kind.");
    InstalledAssetDigest digest = hash(fingerprint.path, fileSystem);
    if (digest.sha256 != fingerprint.sha256) refuse("Installed asset fingerprint changed.");
    return digest;
}

}  // namespace orvane::InstalledAsset
