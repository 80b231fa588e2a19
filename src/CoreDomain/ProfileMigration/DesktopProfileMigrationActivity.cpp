// The checks that no other copy of the desktop application uses a profile.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "CoreDomain/ProfileMigration/DesktopProfileMigration.hpp"
#include "CoreDomain/ProfileMigration/MigrationDetail.hpp"
#include "CoreDomain/ProfileMigration/NodePath.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreProtocol/WireTypes.hpp"

namespace orvane {

using namespace migration_detail;

namespace activity_detail {

// A tail longer than the text gives false before substr is reached, where the subtraction would
// otherwise wrap around.
bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The order of a folder listing is not fixed, so sorting makes the same job folder decide between
// busy and failure on every run.
std::vector<std::string> sortedByCodeUnits(std::vector<std::string> names) {
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return JSText::lessByCodeUnits(a, b); });
    return names;
}

}  // namespace activity_detail

// Only the bytes A to Z change, whatever the locale. The bytes of a multi-byte UTF-8 character all
// lie above that range and pass through untouched.
DesktopProfileMigration::Bytes DesktopProfileMigration::asciiLowercased(std::string_view text) {
    Bytes lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// The comparison is on lower-case text, so "/Applications/Orvane.app/Contents/MacOS/Orvane"
// matches by its tail, while "Orvane Helper" matches nothing. A development copy runs a binary
// called electron and is known only by its bundle folder. That folder must start the path or
// follow a "/", so "My Orvane Dev.app" is not taken for one.
bool DesktopProfileMigration::isDesktopExecutable(std::string_view executable) {
    using activity_detail::endsWith;
    const Bytes lower = asciiLowercased(executable);
    for (std::string_view name : {"orvane", "plenarwick"}) {
        const std::string product(name);
        if (lower == product || lower == product + " dev" || endsWith(lower, ".app/contents/macos/" + product) ||
            lower == product + " dev.app/contents/macos/electron" ||
            endsWith(lower, "/" + product + " dev.app/contents/macos/electron"))
            return true;
    }
    return false;
}

// The last dash splits the target, since a host name may hold dashes itself: "mac-2.local-4711"
// gives host "mac-2.local" and pid 4711. Malformed text gives nothing, while "mac-0" gives an
// owner without a pid; both callers test for the two cases.
std::optional<DesktopProfileMigration::ChromiumOwner> DesktopProfileMigration::chromiumOwner(std::string_view target) {
    // "-" never occurs inside a multi-byte UTF-8 sequence.
    const std::size_t dash = target.rfind('-');
    if (dash == std::string_view::npos || dash + 1 == target.size()) return std::nullopt;
    const std::string_view digits = target.substr(dash + 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    const std::string_view hostPart = target.substr(0, dash);
    for (std::string_view lineBreak : {"\n", "\r", "\u2028", "\u2029"}) {
        if (hostPart.find(lineBreak) != std::string_view::npos) return std::nullopt;
    }
    ChromiumOwner owner{std::string(hostPart), std::nullopt};
    // Going through double lets a digit run of any length be judged before the cast: a huge one
    // becomes infinite or exceeds the safe range and leaves the pid empty instead of overflowing.
    const double value = std::strtod(std::string(digits).c_str(), nullptr);
    if (std::isfinite(value) && value > 0 && value == std::floor(value) && value <= maximumSafeInteger)
        owner.pid = static_cast<std::int64_t>(value);
    return owner;
}

// Accepts whole numbers from 1 to maximumSafeInteger; a missing member, 0, -3 or 12.5 gives
// nothing. The range must be checked before the cast, as converting a double that does not fit is
// undefined.
std::optional<std::int64_t> DesktopProfileMigration::validPid(const JSValue* value) {
    const auto number = JSValue::numberOf(value);
    if (!number || !std::isfinite(*number) || *number != std::floor(*number) || *number <= 0 ||
        *number > maximumSafeInteger)
        return std::nullopt;
    return static_cast<std::int64_t>(*number);
}

// Upper-case digits are refused, and the version and variant digits are not looked at.
bool DesktopProfileMigration::isLowercaseUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Finding both members and counting exactly two rules out any extra one. The journal check also
// calls this on the lock bytes stored in a journal, so both places accept the same form.
std::int64_t DesktopProfileMigration::appearanceLockOwner(std::string_view bytes) {
    if (bytes.size() > 512) fail();
    const JSObject lock = object(bytes);
    const auto pid = validPid(lock.get("pid"));
    const std::string* token = lock.stringMember("token");
    if (!pid || token == nullptr || !isLowercaseUUID(*token) || lock.count() != 2) fail();
    return *pid;
}

// Only busy leaves this method unchanged. Every other error, such as an incomplete process list,
// becomes processCheck, so a doubtful list is never read as "nothing is running".
void DesktopProfileMigration::assertNoOlderMacProcesses() const {
    try {
        if (!host.listsProcesses()) return;
        for (const PublicDesktopProcess& process : host.processes()) {
            if (process.pid < 1 || static_cast<double>(process.pid) > maximumSafeInteger)
                throw DesktopProfileMigrationError::processCheck();
            // This process and the shell that started it may carry the product's name themselves
            // and must not block their own migration.
            if (process.pid == host.processID() || process.pid == host.parentProcessID()) continue;
            if (isDesktopExecutable(process.executable)) busy();
        }
    } catch (const DesktopProfileMigrationError& error) {
        if (error == DesktopProfileMigrationError::busy()) throw;
        throw DesktopProfileMigrationError::processCheck();
    } catch (...) {
        throw DesktopProfileMigrationError::processCheck();
    }
}

// More lenient than the same look in assertInactive: a lock that is no symbolic link, names
// another host or has no usable pid is passed over here, whereas there it counts as busy.
void DesktopProfileMigration::assertNoLiveChromiumOwner(const std::string& profile) const {
    const std::string lock = NodePath::join({profile, "SingletonLock"});
    const auto metadata = optionalStat(lock);
    if (!metadata || (metadata->mode & 0170000u) != 0120000u) return;
    const auto owner = chromiumOwner(fileSystem.linkTarget(lock));
    if (!owner || owner->host != host.hostName() || !owner->pid) return;
    const std::int64_t pid = *owner->pid;
    if (pid == host.processID() || pid == host.parentProcessID() || !host.isAlive(pid)) return;
    // The pid is alive, but it may have been reused by an unrelated program since the lock was
    // made. Only the process list can tell, so without a list the answer stays busy.
    if (!host.listsProcesses()) busy();
    std::vector<PublicDesktopProcess> processes;
    try {
        processes = host.processes();
    } catch (...) {
        busy();
    }
    for (const PublicDesktopProcess& process : processes) {
        if (process.pid == pid && isDesktopExecutable(process.executable)) busy();
    }
}

// Signs of a running copy end in busy, and remains or wrong ownership in failure. The record
// returned has the same three members that the journal check demands of appearanceLock.
std::optional<JSObject> DesktopProfileMigration::assertInactive(const std::string& profile,
                                                                const std::string& appData) const {
    assertNoOlderMacProcesses();
    const std::uint32_t user = fileSystem.userID();

    const std::string singleton = NodePath::join({profile, "SingletonLock"});
    if (const auto metadata = optionalStat(singleton)) {
        if ((metadata->mode & 0170000u) != 0120000u) busy();
        const auto owner = chromiumOwner(fileSystem.linkTarget(singleton));
        if (!owner || owner->host != host.hostName() || !owner->pid || host.isAlive(*owner->pid)) busy();
        // A lock of a copy that no longer runs is evidence nobody cleaned up.
        fail();
    }

    for (const char* development : {"Plenarwick Development", "Orvane Development"}) {
        const std::string folder = NodePath::join({appData, development});
        const auto folderMetadata = optionalStat(folder);
        if (!folderMetadata) continue;
        if (!ownedFolder(*folderMetadata, user)) fail();
        const std::string session = NodePath::join({folder, "session.json"});
        if (!optionalStat(session)) continue;
        const JSObject record = object(readBytes(session, 16'384));
        const auto launcher = validPid(record.get("launcherPid"));
        if (!launcher) busy();
        // The member must be present: null says there is no supervisor, while a missing or
        // malformed value counts as busy. With launcherPid 812 and supervisorPid null, only 812 is
        // looked up.
        const JSValue* supervisorValue = record.get("supervisorPid");
        if (supervisorValue == nullptr) busy();
        std::optional<std::int64_t> supervisor;
        if (!supervisorValue->isNull()) {
            supervisor = validPid(supervisorValue);
            if (!supervisor) busy();
        }
        if (host.isAlive(*launcher) || (supervisor && host.isAlive(*supervisor))) busy();
    }

    for (const std::string& base : queueBases()) {
        const std::string baseFolder = NodePath::join({profile, base});
        const auto baseMetadata = optionalStat(baseFolder);
        if (!baseMetadata) continue;
        if (!ownedFolder(*baseMetadata, user)) fail();
        for (const std::string& name : activity_detail::sortedByCodeUnits(fileSystem.entries(baseFolder))) {
            const std::string jobFolder = NodePath::join({baseFolder, name});
            // Every entry has to be a folder of the user, so even a stray file in a queue base
            // ends the check in failure.
            if (!ownedFolder(fileSystem.metadata(jobFolder), user)) fail();
            if (optionalStat(NodePath::join({jobFolder, ".ownership-change"}))) busy();
            const std::string owner = NodePath::join({jobFolder, "owner.json"});
            // A job folder without an owner file names no process that could still be using it.
            if (!optionalStat(owner)) continue;
            const auto pid = validPid(object(readBytes(owner, 512)).get("pid"));
            if (!pid || host.isAlive(*pid)) busy();
        }
    }

    const std::string appearance = NodePath::join({profile, ".appearance-write.lock"});
    const auto seen = optionalStat(appearance);
    if (!seen) return std::nullopt;
    const Bytes bytes = readBytes(appearance, 512);
    if (host.isAlive(appearanceLockOwner(bytes))) busy();
    // The identity was taken before the bytes were read. Comparing it again ensures that the
    // recorded bytes, device and inode belong to one file, not to a lock replaced in between.
    if (!sameIdentity(fileSystem.metadata(appearance), *seen)) busy();
    return JSObject{{"original", JSValue(wireBase64Encoded(byteSpan(bytes)))},
                    {"device", JSValue(static_cast<double>(seen->device))},
                    {"inode", JSValue(static_cast<double>(seen->inode))}};
}

}  // namespace orvane
