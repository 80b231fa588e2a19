/*
 * Inspects and creates the private folder that holds the configuration, a marker file and possibly
 * a stored sign-in. inspected returns nothing when a folder is absent, a profile when everything
 * matches, and throws on a mismatch. create runs inspected first, builds only if that found
 * nothing, and runs it again for its result. Both remember a directory's device and inode before
 * working inside it and compare them afterwards through sameDirectory.
 */
#include "CoreDomain/Generation/CodexProfileStore.hpp"

#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Generation/CodexPaths.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace {

// An inode number is unique only within its device, so both must match.
bool codexProfileSameIdentity(const CoreFileMetadata& a, const CoreFileMetadata& b) {
    return a.device == b.device && a.inode == b.inode;
}

// Regular, owned by uid, exactly 0600 and one link.
bool codexProfilePrivateFile(const CoreFileMetadata& metadata, std::uint32_t uid) {
    return metadata.isRegular() && metadata.owner == uid && (metadata.mode & 07777u) == 0600u && metadata.links == 1;
}

}  // namespace

void CodexProfileStore::validSettingsPath() const {
    const std::string& path = settingsDirectory_;
    // The path must equal its own resolved form: "/a/b/" and "/a/../b" are refused, as they
    // resolve to "/a/b" and "/b". Child paths are later built by plain concatenation, which relies
    // on this.
    if (path.empty() || path[0] != '/' || JSText::length(path) > 4096 || CodexPaths::resolve(path) != path ||
        path == "/") {
        throw Refused();
    }
}

std::optional<CoreFileMetadata> CodexProfileStore::optionalMetadata(const std::string& path) const {
    try {
        return fileSystem_.metadata(path);
    } catch (const CoreFileError& error) {
        // Only a not-found error means absent. Other errors reach the caller, so an entry that
        // could not be examined is not taken for a missing one.
        if (error.code() == CoreFileError::notFound) return std::nullopt;
        throw;
    }
}

CoreFileMetadata CodexProfileStore::ownedDirectory(const std::string& path, std::uint32_t uid, bool privateOnly) const {
    const auto acceptable = [&](const CoreFileMetadata& metadata) {
        if (!metadata.isDirectory() || metadata.owner != uid) return false;
        // A private directory must be exactly 0700, with no setuid, setgid or sticky bit.
        // Otherwise only those bits and write access for group or others are barred: 0755 passes,
        // 0775 does not.
        return privateOnly ? (metadata.mode & 07777u) == 0700u : (metadata.mode & 07022u) == 0;
    };
    try {
        const CoreFileMetadata first = fileSystem_.metadata(path);
        // Requiring the canonical path to equal the given one rules out symbolic links along it.
        // The second reading below catches a directory replaced between the two calls.
        if (!acceptable(first) || fileSystem_.canonicalPath(path) != path) throw Refused();
        const CoreFileMetadata second = fileSystem_.metadata(path);
        if (!acceptable(second) || !codexProfileSameIdentity(first, second)) throw Refused();
        return second;
    } catch (const CoreFileError&) {
        // File errors become refusals, so a directory that vanished after optionalMetadata saw it
        // is not reported as absent.
        throw Refused();
    }
}

void CodexProfileStore::sameDirectory(const std::string& path, std::uint32_t uid, bool privateOnly,
                                      const CoreFileMetadata& before) const {
    if (!codexProfileSameIdentity(ownedDirectory(path, uid, privateOnly), before)) throw Refused();
}

CoreFileMetadata CodexProfileStore::createDirectory(const std::string& path, std::uint32_t uid) const {
    fileSystem_.createDirectory(path);
    const CoreFileMetadata made = fileSystem_.metadata(path);
    if (!made.isDirectory() || made.owner != uid) throw Refused();
    const std::int32_t descriptor = fileSystem_.openDirectory(path);
    try {
        const CoreFileMetadata opened = fileSystem_.metadata(descriptor);
        if (!opened.isDirectory() || opened.owner != uid || !codexProfileSameIdentity(opened, made)) throw Refused();
        // The mode is set through the descriptor already matched to the new directory, so a path
        // replaced meanwhile cannot redirect the change. ownedDirectory below then demands exactly
        // this mode.
        fileSystem_.setMode(descriptor, 0700);
    } catch (...) {
        closeQuietly(fileSystem_, descriptor);
        throw;
    }
    fileSystem_.close(descriptor);
    const CoreFileMetadata checked = ownedDirectory(path, uid, true);
    if (!codexProfileSameIdentity(checked, made)) throw Refused();
    return checked;
}

void CodexProfileStore::createFixedFile(const std::string& path, std::string_view text) const {
    const std::int32_t descriptor = fileSystem_.createExclusive(path);
    try {
        // The mode is narrowed before any text is written, and the text is synced before the
        // descriptor is closed.
        fileSystem_.setMode(descriptor, 0600);
        fileSystem_.write(descriptor, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        fileSystem_.sync(descriptor);
    } catch (...) {
        closeQuietly(fileSystem_, descriptor);
        throw;
    }
    closeQuietly(fileSystem_, descriptor);
}

void CodexProfileStore::validateFixedFile(const std::string& path, std::string_view text, std::uint32_t uid) const {
    const auto size = static_cast<std::int64_t>(text.size());
    const CoreFileMetadata first = fileSystem_.metadata(path);
    if (!codexProfilePrivateFile(first, uid) || first.size != size) throw Refused();
    const std::int32_t descriptor = fileSystem_.openRead(path);
    std::vector<std::uint8_t> bytes;
    try {
        const CoreFileMetadata opened = fileSystem_.metadata(descriptor);
        if (!codexProfilePrivateFile(opened, uid) || !codexProfileSameIdentity(opened, first) || opened.size != size) {
            throw Refused();
        }
        // One byte more than expected is requested, so a file that has grown yields a longer text
        // and fails the final comparison: for a 10-byte text, 11 bytes are asked for.
        bytes = fileSystem_.read(descriptor, size + 1, 0);
        const CoreFileMetadata after = fileSystem_.metadata(descriptor);
        // Size and both timestamps must be the same as before the read, so a change made during it
        // is refused.
        if (!codexProfilePrivateFile(after, uid) || after.size != opened.size ||
            after.modifiedMs != opened.modifiedMs || after.changedMs != opened.changedMs) {
            throw Refused();
        }
        // The path is looked up again to confirm that it still leads to the file just read.
        const CoreFileMetadata again = fileSystem_.metadata(path);
        if (!codexProfilePrivateFile(again, uid) || !codexProfileSameIdentity(again, first)) throw Refused();
    } catch (...) {
        closeQuietly(fileSystem_, descriptor);
        throw;
    }
    closeQuietly(fileSystem_, descriptor);
    if (std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) != text) throw Refused();
}

std::optional<CodexProfile> CodexProfileStore::inspected() const {
    validSettingsPath();
    const std::uint32_t uid = fileSystem_.userID();
    const std::string& settings = settingsDirectory_;
    if (!optionalMetadata(settings)) return std::nullopt;
    const CoreFileMetadata s = ownedDirectory(settings, uid, false);
    const std::string p = settings + "/" + std::string(folderName);
    if (!optionalMetadata(p)) {
        // Absence is reported only if the settings folder is still the one examined above.
        sameDirectory(settings, uid, false, s);
        return std::nullopt;
    }
    const CoreFileMetadata q = ownedDirectory(p, uid, true);
    const std::string current = p + "/" + std::string(markerName);
    const std::string older = p + "/" + std::string(olderMarkerName);
    const bool hasCurrent = optionalMetadata(current).has_value();
    const bool hasOlder = optionalMetadata(older).has_value();
    // Equal flags mean that neither marker or both exist; exactly one is required.
    if (hasCurrent == hasOlder) throw Refused();
    if (hasCurrent) {
        validateFixedFile(current, marker, uid);
    } else {
        validateFixedFile(older, olderMarker, uid);
    }
    validateFixedFile(p + "/config.toml", configuration, uid);
    const auto auth = optionalMetadata(p + "/auth.json");
    // The sign-in file is optional and judged by its metadata alone; its contents are not read
    // here.
    if (auth && (!codexProfilePrivateFile(*auth, uid) || auth->size > maximumAuthBytes)) throw Refused();
    sameDirectory(p, uid, true, q);
    sameDirectory(settings, uid, false, s);
    return CodexProfile{p, auth.has_value()};
}

// An existing valid profile is returned without being rewritten. Whatever a stage throws is
// replaced by one message: changedMessage for either inspection, createFailedMessage for the
// building between them.
CodexProfile CodexProfileStore::create() const {
    try {
        if (auto existing = inspected()) return *existing;
    } catch (...) {
        throw GenerationProviderError(changedMessage);
    }
    try {
        validSettingsPath();
        const std::uint32_t uid = fileSystem_.userID();
        const std::string& settings = settingsDirectory_;
        if (!optionalMetadata(settings)) {
            // Only the last level of the settings path is created; its parent must already exist
            // and pass the ownership and mode checks.
            const std::string parent = CodexPaths::parent(settings);
            const CoreFileMetadata r = ownedDirectory(parent, uid, false);
            createDirectory(settings, uid);
            sameDirectory(parent, uid, false, r);
        }
        const CoreFileMetadata s = ownedDirectory(settings, uid, false);
        const std::string p = settings + "/" + std::string(folderName);
        const CoreFileMetadata c = createDirectory(p, uid);
        sameDirectory(settings, uid, false, s);
        createFixedFile(p + "/config.toml", configuration);
        sameDirectory(p, uid, true, c);
        sameDirectory(settings, uid, false, s);
        // The marker comes last, so a creation that stopped earlier leaves a folder without one,
        // which inspected refuses instead of accepting as complete.
        createFixedFile(p + "/" + std::string(markerName), marker);
        sameDirectory(p, uid, true, c);
        sameDirectory(settings, uid, false, s);
    } catch (...) {
        throw GenerationProviderError(createFailedMessage);
    }
    std::optional<CodexProfile> made;
    try {
        made = inspected();
    } catch (...) {
        throw GenerationProviderError(changedMessage);
    }
    // An empty result here means a folder disappeared after it was built, since inspected throws
    // for other mismatches.
    if (!made) throw GenerationProviderError(notConnectedMessage);
    return *made;
}

}  // namespace orvane
