#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Shared/BoundedRootCache.hpp"
#include "CoreDomain/Cleanup/AudioCleanupEnvironment.hpp"
#include "CoreDomain/Cleanup/AudioCleanupResult.hpp"
#include "CoreDomain/Cleanup/AudioCleanupSettingsStore.hpp"
#include "CoreDomain/Cleanup/AudioCleanupStore.hpp"
#include "CoreDomain/Cleanup/SavedAudioSteps.hpp"
#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Playback/MeetingAudioCleanupChoice.hpp"
#include "CoreDomain/Playback/PlaybackHandler.hpp"
#include "CoreDomain/Cleanup/LiveEchoCleanup.hpp"
#include "CoreDomain/Shared/RememberedKeys.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreDomain/Work/CallThreads.hpp"
#include "CoreDomain/Work/DelayedTaskQueue.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

struct CleanupCancelRequest;
struct CleanupStopRequest;
struct CleanupStateRequest;

// The "cleanup." methods: the cleanup setting, a meeting's audio versions and
// transcript references, one cleanup run at a time in the whole process, and
// cancellation; in process, the choice of which microphone audio a saved
// meeting uses. Every call runs on a new "orvane.cleanup.request" thread.
class AudioCleanupHandler final : public CoreDomainHandler {
public:
    static constexpr double timeoutSeconds = 600;
    static constexpr std::size_t maximumCancelled = 64;
    static constexpr std::size_t callStackBytes = 1'048'576;
    static constexpr int shutdownWaitSeconds = 15;
    static constexpr std::size_t maximumSnapshots = 128;

    // Throws what the settings store's construction throws.
    AudioCleanupHandler(AudioCleanupEnvironment environment, std::shared_ptr<const CoreMediaFileSystem> fileSystem,
                        std::shared_ptr<PlaybackHandler> playback, std::shared_ptr<AudioWork> work, CoreOutput& output);
    ~AudioCleanupHandler() override;

    std::string domain() const override { return "cleanup"; }
    std::vector<CoreMethod> methods() override;
    // Refuses later runs, stops the active one and waits at most 15 s for it.
    void shutdown() override;

    // Which microphone audio a saved meeting uses. A missing request asks for
    // the newest version as the setting says, "original" describes the newest
    // without using it, a UUID asks for that version; anything else gives no
    // choice. Never throws: failures give the "unavailable" warning.
    std::optional<MeetingAudioCleanupChoice> choice(const std::string& root, const std::string& meetingId,
                                                    const JSValue* audioVersionId);
    // Live echo cleanup for a new recording when the engine may run and the
    // setting allows it; otherwise, or when no canceller can be made, none.
    std::unique_ptr<LiveEchoCleanup> liveEchoCleanup();
    static constexpr std::int64_t liveMaximumWaitFrames = 24'000;
    // The store of one recordings folder, made on first use and kept among
    // the most recently used ones.
    std::shared_ptr<AudioCleanupStore> store(const std::string& root);
    // Installs the outside steps of "cleanup.process"; until then it fails.
    void connect(SavedAudioSteps steps);

private:
    struct Run {
        explicit Run(std::string operation) : operation(std::move(operation)) {}
        const std::string operation;
        // Under no lock, unannotated: set before the run is reserved, and only read after.
        std::optional<std::pair<std::string, std::string>> meeting;  // root and meeting of a flow run
        Mutex lock;
        bool stopped ORVANE_GUARDED_BY(lock) = false;
        void stop() {
            MutexLock guard(lock);
            stopped = true;
        }
        bool isStopped() {
            MutexLock guard(lock);
            return stopped;
        }
    };
    // A call whose params were accepted; `wire` is their wire form when the
    // method has a definition, null otherwise.
    using Accepted = std::function<JSValue(const JSValue& params, const JSONValue& wire)>;
    CoreMethod accepting(std::string name, std::string definition, Accepted body);
    // Reads the params as they came: they go on whole to the playback store.
    using Body = std::function<JSValue(const JSValue& params)>;
    CoreMethod method(std::string name, std::string definition, Body body);
    template <class Request>
    CoreMethod method(std::string name, std::string definition, std::function<JSValue(const Request&)> body);
    void reserve(const std::shared_ptr<Run>& run) ORVANE_EXCLUDES(lock_);
    void finish(const std::shared_ptr<Run>& run) ORVANE_EXCLUDES(lock_);
    std::optional<AudioCleanupResult> clean(const JSValue& params, const std::shared_ptr<Run>& run);
    JSValue runMethod(const JSValue& params);
    JSValue cancelMethod(const CleanupCancelRequest& request) ORVANE_EXCLUDES(lock_);
    JSValue stopMethod(const CleanupStopRequest& request) ORVANE_EXCLUDES(lock_);
    JSValue stateMethod(const CleanupStateRequest& request);
    JSValue processMethod(const JSValue& params);
    // The cleanup-then-re-transcription flow of "cleanup.process" and "cleanup.state".
    struct SnapshotEntry {
        std::string key;  // root, a line feed, meeting id
        JSObject snapshot;
        std::optional<std::int64_t> failedAtMs;
        std::uint64_t sequence = 0;
    };
    JSObject process(const JSValue& params);
    JSObject processSteps(const JSValue& params, const std::string& meetingId, const std::shared_ptr<Run>& run,
                          const SavedAudioSteps& steps);
    JSObject publish(const std::string& root, JSObject snapshot) ORVANE_EXCLUDES(lock_);
    std::optional<JSObject> current(const std::string& root, const std::string& meetingId);
    // Under lock_: the newest entry of the key.
    const SnapshotEntry* entryLocked(const std::string& key) const ORVANE_REQUIRES(lock_);
    JSObject state(const std::string& root, const std::string& meetingId) ORVANE_EXCLUDES(lock_);
    JSObject savedState(const std::string& root, const std::string& meetingId);
    JSObject resolveRecovery(const std::string& root, JSObject snapshot, std::optional<std::int64_t> failedAfterMs);
    std::optional<SavedAudioSteps> savedAudio();

    // The errors of the reading methods as the user may see them.
    [[noreturn]] static void rethrowReading();

    const AudioCleanupEnvironment environment_;
    const std::shared_ptr<const CoreMediaFileSystem> fileSystem_;
    const std::shared_ptr<PlaybackHandler> playback_;
    // Under its implementation's lock, unannotated: the pointer never changes, and every AudioWork locks itself.
    const std::shared_ptr<AudioWork> work_;
    CoreOutput& output_;
    const WireSchemaValidator schemas_;
    // Under its own lock, unannotated: a AudioCleanupSettingsStore locks itself.
    AudioCleanupSettingsStore settings_;
    const std::shared_ptr<CallThreads> calls_;

    Mutex lock_;
    BoundedRootCache<AudioCleanupStore> stores_ ORVANE_GUARDED_BY(lock_);
    std::shared_ptr<Run> active_ ORVANE_GUARDED_BY(lock_);
    // Operation ids cancelled before their run; a run refuses a longer id, and
    // a cancel of one keeps nothing.
    RememberedKeys cancelled_ ORVANE_GUARDED_BY(lock_){maximumCancelled};
    bool closed_ ORVANE_GUARDED_BY(lock_) = false;
    std::optional<SavedAudioSteps> savedAudio_ ORVANE_GUARDED_BY(lock_);
    std::vector<SnapshotEntry> snapshots_
        ORVANE_GUARDED_BY(lock_);  // publication order, one per key, at most maximumSnapshots
    std::uint64_t sequence_ ORVANE_GUARDED_BY(lock_) = 0;
    Mutex idleLock_;
    std::condition_variable idle_;
    // Stops a flow run that outlives its time limit.
    // Under its own lock, unannotated: a DelayedTaskQueue locks itself.
    DelayedTaskQueue timers_{"orvane.cleanup.timer"};
};

}  // namespace orvane
