/*
 * Checks moved speaker assets against the fingerprints in their manifest and rewrites the
 * manifest's paths. verifyRelocated maps each old path to its new place and calls digest, which
 * lets a Walk hash the file or folder tree there. rebased changes only the JSON text and touches
 * no file, so a caller needs verifyRelocated as well to know that the assets match. Files are
 * compared before, during and after reading, so a change along the way ends in an error instead of
 * a digest.
 */
#include "CoreDomain/ProfileMigration/SpeakerRuntimeProfileMigration.hpp"

#include "CoreDomain/Ports/CoreFileClosing.hpp"

#include <algorithm>
#include <vector>

#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/ProfileMigration/MigrationDetail.hpp"
#include "CoreDomain/ProfileMigration/NodePath.hpp"
#include "CoreDomain/Speakers/FluidAudioRuntime.hpp"
#include "CoreDomain/Speakers/InstalledAsset.hpp"
#include "CoreDomain/Speakers/InstalledAssetError.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

namespace speaker_relocation_detail {

// The file and byte limits cover a whole walk, while the entry limit applies to each folder
// separately. The byte limit is 512 MiB.
constexpr std::int64_t maximumFiles = 10'000;
constexpr std::int64_t maximumBytes = 536'870'912;
constexpr std::size_t maximumEntries = 10'000;
constexpr int maximumDepth = 32;
constexpr std::int64_t chunkBytes = 65'536;

[[noreturn]] void refuse(const char* reason) { throw InstalledAssetError(reason); }

JSValue parsedManifest(std::string_view manifest) {
    // A leading UTF-8 byte order mark is reported as a parse error before the parser sees the
    // text.
    if (manifest.size() >= 3 && manifest.substr(0, 3) == "\xEF\xBB\xBF") throw JSONParseError();
    return JSValue::parse(manifest);
}

// Stricter than sameIdentity: size and both times must match too, so an edit in place also counts
// as a change.
bool sameContent(const CoreFileMetadata& a, const CoreFileMetadata& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modifiedMs == b.modifiedMs &&
           a.changedMs == b.changedMs;
}

// Holds the state of one digest call. The counters grow over the whole tree, so use a fresh Walk
// for each asset. It keeps a reference to the file system, which must outlive it.
struct Walk {
    const CoreDirectoryFileSystem& fileSystem;
    std::string root;
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::vector<std::pair<std::string, std::string>> records;

    // Requiring the resolved path to equal the given one refuses paths that lead through a
    // symbolic link. An error while resolving counts as not canonical.
    CoreFileMetadata checked(const std::string& path) const {
        bool canonical = InstalledAsset::isCanonicalAbsolutePath(path);
        if (canonical) {
            try {
                canonical = fileSystem.canonicalPath(path) == path;
            } catch (...) {
                canonical = false;
            }
        }
        if (!canonical) refuse("Speaker runtime assets require canonical paths.");
        const CoreFileMetadata metadata = fileSystem.metadata(path);
        if ((!metadata.isRegular() && !metadata.isDirectory()) || metadata.owner != fileSystem.userID())
            refuse("Speaker runtime assets must be owned regular files or directories.");
        return metadata;
    }

    // With root "/a/b" the path "/a/b/c" is cut at 5 and gives "c". The root "/" already contains
    // the separator, so only one character is skipped. These relative names enter the digest,
    // which therefore does not depend on where the folder lies.
    std::string relativePath(const std::string& path) const {
        return path == root ? std::string() : path.substr(root.size() + (root == "/" ? 0 : 1));
    }

    void visit(const std::string& path, int depth) {
        // The asset itself has depth 0, so depth 32 is still accepted and 33 is refused.
        if (depth > maximumDepth) refuse("Speaker runtime asset nesting is too deep.");
        const CoreFileMetadata before = checked(path);
        if (before.isDirectory()) {
            std::vector<std::string> names = fileSystem.entries(path);
            if (names.size() > maximumEntries) refuse("Speaker runtime asset has too many entries.");
            std::sort(names.begin(), names.end(),
                      [](const std::string& a, const std::string& b) { return JSText::lessByCodeUnits(a, b); });
            for (const std::string& name : names) {
                // Names are checked before they become part of a path that is opened.
                if (name.empty() || InstalledAsset::hasUnsafeCharacter(name))
                    refuse("Speaker runtime asset name is invalid.");
                visit(path == "/" ? "/" + name : path + "/" + name, depth + 1);
            }
        } else {
            ++files;
            bytes += before.size;
            // Tested before hashing, so a file that breaks a limit is not read: file 10,000 passes
            // and file 10,001 is refused.
            if (files > maximumFiles || bytes > maximumBytes || before.links != 1)
                refuse("Speaker runtime assets exceed limits or contain hard links.");
            records.emplace_back(relativePath(path), hashFile(path, before));
        }
        // For a folder this runs after its children were visited, so an entry added or removed
        // meanwhile shows in the folder's times.
        if (!sameContent(fileSystem.metadata(path), before)) refuse("Speaker runtime asset changed while hashing.");
    }

    std::string hashFile(const std::string& path, const CoreFileMetadata& before) const {
        const std::int32_t descriptor = fileSystem.openRead(path);
        std::string digest;
        // The error is held until the descriptor is closed and then thrown again, so no path
        // through the checks leaves the file open.
        std::exception_ptr failed;
        try {
            // Asks the open descriptor, not the path, so a file swapped in between the earlier
            // check and the opening is noticed.
            const CoreFileMetadata opened = fileSystem.metadata(descriptor);
            if (!opened.isRegular() || opened.links != 1 || !sameContent(opened, before))
                refuse("Speaker runtime asset changed while opening.");
            CoreSHA256 hasher;
            std::int64_t total = 0;
            while (true) {
                const std::vector<std::uint8_t> piece = fileSystem.read(descriptor, chunkBytes);
                if (piece.empty()) break;
                total += static_cast<std::int64_t>(piece.size());
                // Stops at the first byte beyond the recorded size, so a file that keeps growing
                // cannot prolong the loop.
                if (total > before.size) refuse("Speaker runtime asset changed while hashing.");
                hasher.update(piece);
            }
            // A smaller total means the file was cut short; the metadata catches edits that kept
            // its length.
            if (total != before.size || !sameContent(fileSystem.metadata(descriptor), before))
                refuse("Speaker runtime asset changed while hashing.");
            digest = hasher.hexDigest();
        } catch (...) {
            failed = std::current_exception();
        }
        closeQuietly(fileSystem, descriptor);
        if (failed) std::rethrow_exception(failed);
        return digest;
    }
};

}  // namespace speaker_relocation_detail

std::string SpeakerRuntimeProfileMigration::digest(const std::string& path, bool directory) const {
    using namespace speaker_relocation_detail;
    Walk walk{fileSystem, path, 0, 0, {}};
    const CoreFileMetadata metadata = walk.checked(path);
    if (directory ? !metadata.isDirectory() : !metadata.isRegular())
        refuse("Speaker runtime asset has the wrong kind.");
    // One execute bit of any class is enough: 0755 and 0100 pass, 0644 is refused.
    if (!directory && (metadata.mode & 0111u) == 0) refuse("Speaker runtime helper is not executable.");
    walk.visit(path, 0);
    // Folders add no records of their own, so a tree made only of empty folders ends here.
    if (walk.files == 0) refuse("Speaker runtime asset is empty.");
    // A single file is identified by its content hash alone; its name plays no part.
    if (metadata.isRegular()) return walk.records.front().second;
    // The walk sorted names folder by folder, which is not the order of full paths. It visits
    // "a/x" before "a-b", but "-" sorts before "/", so the listing needs "a-b" first.
    std::sort(walk.records.begin(), walk.records.end(),
              [](const auto& a, const auto& b) { return JSText::lessByCodeUnits(a.first, b.first); });
    CoreSHA256 listing;
    for (const auto& [relative, hex] : walk.records) {
        listing.update(relative);
        // The length is given explicitly because a view made from the bare literal would be empty.
        // The zero byte ends the path and the line feed ends the record, so neighbouring fields
        // cannot run together.
        listing.update(std::string_view("\0", 1));
        listing.update(hex);
        listing.update(std::string_view("\n"));
    }
    return listing.hexDigest();
}

// Takes the manifest with its old paths. With source "/p/old" and profile "/p/new",
// "/p/old/rt/tool" is hashed at "/p/new/rt/tool". An asset recorded outside `source` did not move
// with the profile and is skipped.
void SpeakerRuntimeProfileMigration::verifyRelocated(std::string_view manifest, const std::string& source,
                                                     const std::string& installedProfile) const {
    using namespace speaker_relocation_detail;
    const auto assets = FluidAudioRuntime::parseAssets(parsedManifest(manifest));
    if (!assets) refuse("Speaker runtime manifest is invalid.");
    // The flag is passed to digest: the executable must be a file and the model a folder.
    const std::pair<const InstalledAssetFingerprint*, bool> checks[] = {{&assets->executable, false},
                                                                        {&assets->model, true}};
    for (const auto& [asset, directory] : checks) {
        if (!migration_detail::liesUnder(asset->path, source)) continue;
        const std::string moved = NodePath::join({installedProfile, NodePath::relative(source, asset->path)});
        if (digest(moved, directory) != asset->sha256) refuse("The moved speaker runtime fingerprint changed.");
    }
}

std::optional<std::string> SpeakerRuntimeProfileMigration::rebased(std::string_view manifest, const std::string& source,
                                                                   const std::string& destination) {
    using namespace speaker_relocation_detail;
    JSValue value = parsedManifest(manifest);
    if (!FluidAudioRuntime::parseAssets(value)) refuse("Speaker runtime manifest is invalid.");
    bool changed = false;
    for (const char* key : {"executable", "model"}) {
        JSValue* member = value.object()->get(key);
        JSObject* asset = JSValue::objectOf(member);
        const std::string* path = asset ? asset->stringMember("path") : nullptr;
        if (path == nullptr) refuse("Speaker runtime manifest is invalid.");
        if (!migration_detail::liesUnder(*path, source)) continue;
        // Only the path is replaced in the parsed tree. The recorded fingerprint stays valid,
        // because digest uses contents and relative names.
        asset->set("path", JSValue(NodePath::join({destination, NodePath::relative(source, *path)})));
        changed = true;
    }
    // An empty result tells the caller that there is nothing to write.
    if (!changed) return std::nullopt;
    std::string bytes = value.pretty();
    bytes.push_back('\n');
    return bytes;
}

// Looser than rebased: the rest of the manifest need not be valid, and one old path is enough.
// Text that can't be parsed gives false, so it is not treated as a manifest to repair.
bool SpeakerRuntimeProfileMigration::hasLegacyPaths(std::string_view manifest, const std::string& source) noexcept {
    try {
        const JSValue value = speaker_relocation_detail::parsedManifest(manifest);
        if (value.object() == nullptr) return false;
        for (const char* key : {"executable", "model"}) {
            const JSValue* member = value[key];
            const JSValue* path = member ? (*member)["path"] : nullptr;
            if (path && path->string() && migration_detail::liesUnder(*path->string(), source)) return true;
        }
    } catch (...) {
    }
    return false;
}

}  // namespace orvane
