// The cross-process guard: one preparation per application-data folder.
#include <algorithm>
#include <chrono>
#include <thread>

#include "CoreDomain/ProfileMigration/DesktopProfileMigration.hpp"
#include "CoreDomain/ProfileMigration/MigrationDetail.hpp"
#include "CoreDomain/ProfileMigration/NodePath.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"

namespace orvane {

using namespace migration_detail;

namespace guard_detail {

bool ownedBy(const JSObject& owner, std::int64_t pid, const std::string& token) {
    const auto ownerPid = owner.numberMember("pid");
    const std::string* ownerToken = owner.stringMember("token");
    return ownerPid && *ownerPid == static_cast<double>(pid) && ownerToken && *ownerToken == token;
}

}  // namespace guard_detail

DesktopProfileMigration::Bytes DesktopProfileMigration::ownerBytes(const std::string& token) const {
    return JSValue(JSObject{{"pid", JSValue(static_cast<double>(host.processID()))}, {"token", JSValue(token)}})
        .compact();
}

bool DesktopProfileMigration::isGuardToken(std::string_view text) {
    return text.size() == 36 && std::all_of(text.begin(), text.end(), [](char c) {
               return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A marker left by a process that died inside a transition would block every
// later start; it is taken away under the same double look as a stale lock.
bool DesktopProfileMigration::reclaimStaleMarker(const std::string& marker, const CoreFileMetadata& seen) const {
    try {
        const JSObject first = object(readBytes(marker, 512));
        const auto pid = validPid(first.get("pid"));
        const std::string* token = first.stringMember("token");
        if (!pid || token == nullptr || !isGuardToken(*token) || host.isAlive(*pid)) return false;
        if (!sameIdentity(fileSystem.metadata(marker), seen)) return false;
        const JSObject second = object(readBytes(marker, 512));
        if (!second.get("pid") || !second.get("token") || !(*second.get("pid") == *first.get("pid")) ||
            !(*second.get("token") == *first.get("token")) || host.isAlive(*pid))
            return false;
        fileSystem.remove(marker);
        return true;
    } catch (...) {
        return false;
    }
}

std::int32_t DesktopProfileMigration::lockTransitions(const std::string& lockPath) const {
    const std::int32_t folder = fileSystem.openDirectory(NodePath::dirname(lockPath));
    CoreReleaseGuard unlock("profile_migration_release_failed", "unlocking the profile's transitions",
                            [&] { unlockTransitions(folder); });
    try {
        const auto deadline = std::chrono::steady_clock::now() + transitionWait;
        while (!fileSystem.tryLock(folder)) {
            if (std::chrono::steady_clock::now() >= deadline) busy();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } catch (const CoreFileError& error) {
        // Some network mounts lock nothing: there the marker alone guards.
        if (error.code() == CoreFileError::unavailable) return -1;
        throw;
    }
    unlock.dismiss();
    return folder;
}

void DesktopProfileMigration::unlockTransitions(std::int32_t folder) const noexcept {
    if (folder < 0) return;
    try {
        fileSystem.close(folder);
    } catch (...) {
    }
}

void DesktopProfileMigration::beginGuardTransition(const std::string& marker, const std::string& token,
                                                   CoreFileMetadata& made) const {
    if (const auto present = optionalStat(marker); present && !reclaimStaleMarker(marker, *present)) busy();
    publishNew(marker, ownerBytes(token));
    made = fileSystem.metadata(marker);
}

void DesktopProfileMigration::finishGuardTransition(const std::string& marker, const std::string& token,
                                                    const CoreFileMetadata& made) const {
    const auto present = optionalStat(marker);
    if (!present || !sameIdentity(*present, made)) return;
    if (guard_detail::ownedBy(object(readBytes(marker, 512)), host.processID(), token)) fileSystem.remove(marker);
}

DesktopProfileMigration::Guard DesktopProfileMigration::acquireGuard(const std::string& lockPath) const {
    const std::string token = host.makeToken();
    const CoreFileMetadata metadata = guardTransition(lockPath, token, [&]() -> CoreFileMetadata {
        if (const auto seen = optionalStat(lockPath)) {
            const JSObject first = object(readBytes(lockPath, 512));
            const auto pid = validPid(first.get("pid"));
            const std::string* ownerToken = first.stringMember("token");
            if (!pid || ownerToken == nullptr || !isGuardToken(*ownerToken) || host.isAlive(*pid)) busy();
            fire(DesktopProfileMigrationStage::guardReclaim);
            if (!sameIdentity(fileSystem.metadata(lockPath), *seen)) busy();
            const JSObject second = object(readBytes(lockPath, 512));
            if (!second.get("pid") || !second.get("token") || !(*second.get("pid") == *first.get("pid")) ||
                !(*second.get("token") == *first.get("token")) || host.isAlive(*pid))
                busy();
            fileSystem.remove(lockPath);
        }
        publishNew(lockPath, ownerBytes(token));
        return fileSystem.metadata(lockPath);
    });
    return Guard{lockPath, token, metadata};
}

void DesktopProfileMigration::release(const Guard& held) const {
    // Another starter holds the transition marker only for the few file
    // operations of its own check. Giving up at once would report a finished
    // run as busy and leave its lock behind, so the release waits while a
    // marker is in the way, also one made between our look-up and our link.
    // Only a marker that stays the same for releaseWait (its holder stuck, or
    // its process id taken by another program) ends the wait as busy; each new
    // marker shows the other starters moving and starts the wait again.
    const std::string marker = held.path + ".recovery";
    std::optional<CoreFileMetadata> blocking;
    auto deadline = std::chrono::steady_clock::now() + releaseWait;
    for (;;) {
        try {
            guardTransition(held.path, held.token, [&]() {
                const auto present = optionalStat(held.path);
                if (!present || !sameIdentity(*present, held.metadata)) return;
                if (guard_detail::ownedBy(object(readBytes(held.path, 512)), host.processID(), held.token))
                    fileSystem.remove(held.path);
            });
            return;
        } catch (const DesktopProfileMigrationError& error) {
            if (!(error == DesktopProfileMigrationError::busy())) throw;
        } catch (const CoreFileError& error) {
            if (error.code() != CoreFileError::exists) throw;
        }
        const auto present = optionalStat(marker);
        if (!present) {
            // Another run between its folder lock and its marker.
            if (std::chrono::steady_clock::now() >= deadline) busy();
            continue;
        }
        if (!blocking || !sameIdentity(*present, *blocking)) {
            blocking = present;
            deadline = std::chrono::steady_clock::now() + releaseWait;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            busy();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace orvane
