/*
 * Prepares the profile folder below an application data folder and answers its path, with whether
 * older data was there. `prepareProfile` calls `prepare`, which checks the folder, takes the lock,
 * runs `move` and releases the lock again. The helpers below carry the file rules: reads are
 * checked against a file changing underneath, and writes go through a temporary beside the target.
 * Errors that are not a `DesktopProfileMigrationError` end in `fail()` once they reach `prepare`,
 * so helpers may let port errors pass.
 */
#include "CoreDomain/ProfileMigration/DesktopProfileMigration.hpp"
#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"

#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/ProfileMigration/MigrationDetail.hpp"
#include "CoreDomain/ProfileMigration/NodePath.hpp"
#include "CoreProtocol/WireTypes.hpp"

namespace orvane {

using namespace migration_detail;

DesktopProfileMigration::DesktopProfileMigration(const ProfileMigrationFileSystem& fileSystem,
                                                 const DesktopProfileMigrationHost& host, Checkpoint checkpoint)
    : fileSystem(fileSystem), host(host), checkpoint(std::move(checkpoint)), speakers(fileSystem) {}

// An empty checkpoint is skipped; what a set one throws passes on to the step that fired it.
void DesktopProfileMigration::fire(DesktopProfileMigrationStage stage) const {
    if (checkpoint) checkpoint(stage);
}

// Any error counts as absent here, while `optionalStat` passes on every error but not found. Use
// this one for a hint, not for a decision about moving data.
bool DesktopProfileMigration::exists(const std::string& path) const noexcept {
    try {
        fileSystem.metadata(path);
        return true;
    } catch (...) {
        return false;
    }
}

// --- the command's steps ---

DesktopProfile DesktopProfileMigration::prepareProfile(const std::string& appData) const {
    // From the folder as given: whether there was anything before this run.
    const bool returning = exists(NodePath::join({appData, "@plenarwick", "desktop"})) ||
                           exists(NodePath::join({appData, ".orvane-profile-migration.json"}));
    // The two looks above must come first: `prepare` hands both paths to `move`, so afterwards
    // they no longer tell what was there before this run.
    std::string path = prepare(appData);
    try {
        assertNoLiveChromiumOwner(path);
    } catch (const DesktopProfileMigrationError&) {
        // Only a migration error from the owner check stops the start; any other error is dropped
        // and the prepared path is still returned.
        throw;
    } catch (...) {
    }
    return DesktopProfile{std::move(path), returning};
}

std::string DesktopProfileMigration::prepare(const std::string& appData) const {
    try {
        return prepareUnchecked(appData);
    } catch (const DesktopProfileMigrationError&) {
        throw;
    } catch (...) {
        fail();
    }
}

std::string DesktopProfileMigration::prepareUnchecked(const std::string& appData) const {
    // The empty test comes first, as `front()` of an empty string is undefined. A relative path is
    // refused.
    if (appData.empty() || appData.front() != '/') fail();
    const CoreFileMetadata folder = fileSystem.metadata(appData);
    if (!ownedFolder(folder, fileSystem.userID())) fail();
    // Every path below, the lock's included, is built from the canonical root, so two spellings of
    // one folder meet at the same lock.
    const std::string root = fileSystem.canonicalPath(appData);
    const std::string source = NodePath::join({root, "@plenarwick", "desktop"});
    const std::string destination = NodePath::join({root, "Orvane"});
    // A missing parent is fine, but one that exists must be a folder of this user; a failed look
    // other than not found ends the run.
    if (auto parent = optionalStat(NodePath::dirname(source)); parent && !ownedFolder(*parent, fileSystem.userID()))
        fail();
    const std::string journal = NodePath::join({root, ".orvane-profile-migration.json"});
    const std::string lock = NodePath::join({root, ".orvane-profile-migration.lock"});

    // Held before `move` reads or changes anything, so the journal is handled under the lock.
    const Guard held = acquireGuard(lock);
    std::string result;
    std::exception_ptr failed;
    try {
        result = move(source, destination, root, journal);
    } catch (...) {
        // Kept rather than thrown on, so that the lock is released after a failure too.
        failed = std::current_exception();
    }
    release(held);
    if (failed) std::rethrow_exception(failed);
    return result;
}

// --- checked file operations ---

std::optional<CoreFileMetadata> DesktopProfileMigration::optionalStat(const std::string& path) const {
    try {
        return fileSystem.metadata(path);
    } catch (const CoreFileError& error) {
        if (isNotFound(error)) return std::nullopt;
        throw;
    }
}

CoreFileMetadata DesktopProfileMigration::directory(const std::string& path) const {
    const CoreFileMetadata metadata = fileSystem.metadata(path);
    if (!ownedFolder(metadata, fileSystem.userID())) fail();
    return metadata;
}

// Reads a whole file of this user, at most `maximum` bytes, and fails if it changed meanwhile. The
// look before opening is the reference for the later ones: the open file, the file after the read,
// and the path at the end.
DesktopProfileMigration::Bytes DesktopProfileMigration::readBytes(const std::string& path, std::int64_t maximum) const {
    const CoreFileMetadata before = fileSystem.metadata(path);
    if (!before.isRegular() || before.owner != fileSystem.userID() || before.size > maximum) fail();
    const std::int32_t descriptor = fileSystem.openRead(path);
    Bytes bytes;
    std::exception_ptr failed;
    try {
        // The path may have been given to another file between the look and the open.
        if (!sameIdentity(fileSystem.metadata(descriptor), before)) fail();
        // The one byte more reveals growth: with a maximum of 100 and a file of 100 bytes, a grown
        // file reads as 101, which no longer matches the first size.
        bytes = bytesText(fileSystem.read(descriptor, maximum + 1));
        const CoreFileMetadata after = fileSystem.metadata(descriptor);
        if (static_cast<std::int64_t>(bytes.size()) != before.size ||
            static_cast<std::int64_t>(bytes.size()) > maximum || !sameIdentity(after, before) ||
            after.modifiedMs != before.modifiedMs || after.changedMs != before.changedMs)
            fail();
        // The descriptor stays on the old file when another is renamed over the path, so the path
        // itself is looked at again.
        if (!sameIdentity(fileSystem.metadata(path), before)) fail();
    } catch (...) {
        failed = std::current_exception();
    }
    // A close error wins over everything before it.
    fileSystem.close(descriptor);
    if (failed) std::rethrow_exception(failed);
    return bytes;
}

JSObject DesktopProfileMigration::object(std::string_view bytes) {
    // A leading UTF-8 byte order mark is refused as a parse error before the parser sees it.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") throw JSONParseError();
    JSValue value = JSValue::parse(bytes);
    // The pointer leads into the local `value`, so the object is moved out before that ends; an
    // array, number or other non-object fails.
    JSObject* result = value.object();
    if (result == nullptr) fail();
    return std::move(*result);
}

DesktopProfileMigration::Bytes DesktopProfileMigration::decode(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    if (text == nullptr || text->size() % 4 != 0) fail();
    std::size_t padding = 0;
    // Padding may stand only at the end: "QQ==" passes, "QQ=A" fails at the A.
    for (char c : *text) {
        const bool digit =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (c == '=') {
            ++padding;
        } else if (!digit || padding > 0) {
            fail();
        }
    }
    // Four characters carry at least one byte, so "A===" with its three signs is no encoding.
    if (padding > 2) fail();
    auto decoded = wireBase64Decoded(*text);
    if (!decoded || decoded->size() > 8'388'608) fail();
    // Only the canonical spelling: no stray bits in the last character.
    if (wireBase64Encoded(*decoded) != *text) fail();
    return bytesText(*decoded);
}

// Syncs the folder itself, which makes names added or removed in it durable. The descriptor is
// closed also when the sync fails, and the sync's error is thrown after that.
void DesktopProfileMigration::syncDirectory(const std::string& path) const {
    const std::int32_t descriptor = fileSystem.openDirectory(path);
    std::exception_ptr failed;
    try {
        fileSystem.sync(descriptor);
    } catch (...) {
        failed = std::current_exception();
    }
    fileSystem.close(descriptor);
    if (failed) std::rethrow_exception(failed);
}

std::string DesktopProfileMigration::temporary(const std::string& beside) const {
    const std::string folder = NodePath::dirname(beside);
    // In the target's own folder, so that the rename or link stays on one file system.
    return NodePath::join({folder, CoreTemporaryFile::name(".orvane-migration-", host.makeToken())});
}

void DesktopProfileMigration::place(const std::string& path, std::string_view bytes,
                                    CoreDurableFile::Placement placement) const {
    const std::string temporaryPath = temporary(path);
    CoreDurableFile::Options options;
    options.placement = placement;
    // The name is chosen here and not left to the writer, so that the check after the write knows
    // which path to look for.
    options.temporaryName = temporaryPath.substr(temporaryPath.rfind('/') + 1);
    CoreDurableFile::write(fileSystem, NodePath::dirname(path), path.substr(path.rfind('/') + 1), bytes, options);
    // A linked temporary whose quiet removal failed would be a second name
    // of the file for the next run: it goes now, or the step fails.
    if (optionalStat(temporaryPath)) fileSystem.remove(temporaryPath);
}

// Takes the place of a file already at `path`.
void DesktopProfileMigration::atomicWrite(const std::string& path, std::string_view bytes) const {
    place(path, bytes, CoreDurableFile::Placement::replace);
}

// For a file that must not exist yet: the placement does not replace one that is there.
void DesktopProfileMigration::publishNew(const std::string& path, std::string_view bytes) const {
    place(path, bytes, CoreDurableFile::Placement::onlyIfAbsent);
}

std::string DesktopProfileMigration::sha256(std::string_view text) { return CoreSHA256::hex(text); }

// The text ends with a newline in both forms, so a hash or size taken of it includes that byte.
DesktopProfileMigration::Bytes DesktopProfileMigration::json(const JSObject& object, bool pretty) {
    const JSValue value(object);
    Bytes bytes = pretty ? value.pretty() : value.compact();
    bytes.push_back('\n');
    return bytes;
}

}  // namespace orvane
