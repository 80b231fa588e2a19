#pragma once

#include <chrono>

#include <cstdint>
#include <exception>
#include <type_traits>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/ProfileMigration/DesktopProfile.hpp"
#include "CoreDomain/ProfileMigration/DesktopProfileMigrationError.hpp"
#include "CoreDomain/ProfileMigration/DesktopProfileMigrationHost.hpp"
#include "CoreDomain/ProfileMigration/DesktopProfileMigrationStage.hpp"
#include "CoreDomain/ProfileMigration/ProfileMigrationFileSystem.hpp"
#include "CoreDomain/ProfileMigration/SpeakerRuntimeProfileMigration.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// Moves the older desktop profile of an application-data folder into the
// current profile folder under a guard and a journal, so that a run cut short
// at any point is finished, or refused, by the next one with nothing lost.
// File contents are handled as bytes in std::string.
class DesktopProfileMigration {
public:
    using Checkpoint = std::function<void(DesktopProfileMigrationStage)>;
    using Bytes = std::string;

    DesktopProfileMigration(const ProfileMigrationFileSystem& fileSystem, const DesktopProfileMigrationHost& host,
                            Checkpoint checkpoint = {});

    const ProfileMigrationFileSystem& fileSystem;
    const DesktopProfileMigrationHost& host;
    Checkpoint checkpoint;
    SpeakerRuntimeProfileMigration speakers;

    // --- the command's steps ---
    DesktopProfile prepareProfile(const std::string& appData) const;
    // The profile folder; every error is a DesktopProfileMigrationError.
    std::string prepare(const std::string& appData) const;

    // --- checked file operations ---
    std::optional<CoreFileMetadata> optionalStat(const std::string& path) const;
    // A folder owned by the user, else failure.
    CoreFileMetadata directory(const std::string& path) const;
    // The bytes of one stable regular file of the user of at most `maximum` bytes.
    Bytes readBytes(const std::string& path, std::int64_t maximum) const;
    // A JSON object; a byte-order mark is a parse error.
    static JSObject object(std::string_view bytes);
    // Canonical padded base64 of at most 8,388,608 bytes, else failure.
    static Bytes decode(const JSValue* value);
    void syncDirectory(const std::string& path) const;
    // A new temporary name beside the file, after the sweep of the folder.
    std::string temporary(const std::string& beside) const;
    // Puts the file in place durably through a temporary beside it.
    void place(const std::string& path, std::string_view bytes, CoreDurableFile::Placement placement) const;
    void atomicWrite(const std::string& path, std::string_view bytes) const;
    // Creates the file, never replacing one; the temporary name is always removed.
    void publishNew(const std::string& path, std::string_view bytes) const;
    static std::string sha256(std::string_view text);
    static Bytes json(const JSObject& object, bool pretty);

    // --- activity checks ---
    struct ChromiumOwner {
        std::string host;
        std::optional<std::int64_t> pid;
        friend bool operator==(const ChromiumOwner&, const ChromiumOwner&) = default;
    };
    static Bytes asciiLowercased(std::string_view text);
    static bool isDesktopExecutable(std::string_view executable);
    static std::optional<ChromiumOwner> chromiumOwner(std::string_view target);
    static std::optional<std::int64_t> validPid(const JSValue* value);
    static bool isLowercaseUUID(std::string_view text);
    static std::int64_t appearanceLockOwner(std::string_view bytes);
    void assertNoOlderMacProcesses() const;
    void assertNoLiveChromiumOwner(const std::string& profile) const;
    // The record of a stale appearance save lock, or nothing.
    std::optional<JSObject> assertInactive(const std::string& profile, const std::string& appData) const;

    // --- guard ---
    struct Guard {
        std::string path;
        std::string token;
        CoreFileMetadata metadata;
    };
    template <typename Body>
    auto guardTransition(const std::string& lockPath, const std::string& token, Body body) const -> decltype(body());
    Guard acquireGuard(const std::string& lockPath) const;
    // How long a release waits for one transition marker of another process
    // to go; generous, as that process may be slowed down by a loaded system.
    std::chrono::milliseconds releaseWait{30'000};
    // How long a transition waits for the one of another run to end (a few
    // file operations) before it answers busy.
    std::chrono::milliseconds transitionWait{2'000};
    void release(const Guard& held) const;
    Bytes ownerBytes(const std::string& token) const;
    static bool isGuardToken(std::string_view text);

    // --- speaker runtime ---
    Bytes readSpeakerManifest(const std::string& path) const;
    std::optional<Bytes> legacySpeakerManifestBytes(const std::string& path, const std::string& source) const;
    void repairMovedSpeakerRuntime(const std::string& source, const std::string& destination,
                                   const std::string& appData) const;

    // --- rebasing ---
    static const std::vector<std::string>& queueBases();
    static std::vector<std::string> allowedQueueKeys(std::string_view base);
    static bool isSelection(const JSObject& object);
    static JSObject rebasedSelection(JSObject selection, const std::string& source, const std::string& destination);
    static std::optional<JSObject> rebasedQueue(JSObject queue, std::string_view base, const std::string& oldId,
                                                const std::string& newId);
    static std::optional<std::string> safeRelative(const JSValue* value);

    // --- plan and journal ---
    struct Plan {
        std::vector<JSObject> files;
        std::vector<std::pair<std::string, std::string>> directories;
    };
    Plan plan(const std::string& source, const std::string& destination) const;
    std::string snapshot(const std::string& root) const;
    void validateJournal(const JSObject& journal, const std::string& source, const std::string& destination) const;
    void appendJournal(const std::string& path, const JSObject& journal) const;

    // --- move ---
    std::string move(const std::string& source, const std::string& destination, const std::string& appData,
                     const std::string& journalPath) const;
    void retireAppearanceLock(const std::string& profile, const std::optional<JSObject>& expected) const;
    void removeEmptyLegacyParent(const std::string& source) const noexcept;

private:
    // Steps of the move.
    JSObject preparedJournal(const std::string& source, const std::string& destination, const std::string& appData,
                             const std::string& journalPath) const;
    void rewriteFiles(const JSValue::Array& files, const JSValue::Array& directories,
                      const std::map<std::string, std::string>& location, const std::string& destination,
                      const std::string& backupFolder) const;
    void moveQueueFolders(const JSObject& journal, const JSValue::Array& directories, const std::string& destination,
                          std::uint32_t user) const;

    std::string prepareUnchecked(const std::string& appData) const;
    bool exists(const std::string& path) const noexcept;
    void fire(DesktopProfileMigrationStage stage) const;
    bool reclaimStaleMarker(const std::string& marker, const CoreFileMetadata& seen) const;
    void finishGuardTransition(const std::string& marker, const std::string& token, const CoreFileMetadata& made) const;
    void beginGuardTransition(const std::string& marker, const std::string& token, CoreFileMetadata& made) const;
    // The folder of the lock, held open with its advisory lock taken, or -1
    // where the file system has no such locks.
    std::int32_t lockTransitions(const std::string& lockPath) const;
    void unlockTransitions(std::int32_t folder) const noexcept;
};

template <typename Body>
auto DesktopProfileMigration::guardTransition(const std::string& lockPath, const std::string& token, Body body) const
    -> decltype(body()) {
    const std::string marker = lockPath + ".recovery";
    // Judging a stale marker or lock and replacing it must be one step for
    // every run: without the folder's lock two runs could each remove what
    // the other had just made, and both hold the guard.
    CoreReleaseGuard unlock("profile_migration_release_failed", "unlocking the profile's transitions",
                            [this, folder = lockTransitions(lockPath)] { unlockTransitions(folder); });
    CoreFileMetadata made;
    beginGuardTransition(marker, token, made);
    std::exception_ptr failed;
    if constexpr (std::is_void_v<decltype(body())>) {
        try {
            body();
        } catch (...) {
            failed = std::current_exception();
        }
        finishGuardTransition(marker, token, made);
        if (failed) std::rethrow_exception(failed);
    } else {
        std::optional<decltype(body())> result;
        try {
            result.emplace(body());
        } catch (...) {
            failed = std::current_exception();
        }
        finishGuardTransition(marker, token, made);
        if (failed) std::rethrow_exception(failed);
        return std::move(*result);
    }
}

}  // namespace orvane
