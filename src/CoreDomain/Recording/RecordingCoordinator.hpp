#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreDomain/Calls/CoreLocalCalling.hpp"
#include "CoreDomain/Calls/CoreMainRequests.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Recording/CaptureSources.hpp"
#include "CoreDomain/Recording/Gate.hpp"
#include "CoreDomain/Recording/RecordingBookkeeping.hpp"
#include "CoreDomain/Recording/RecordingPreparation.hpp"
#include "CoreDomain/Recording/RecordingSafeguardClock.hpp"
#include "CoreDomain/Recording/RecordingSafeguards.hpp"
#include "CoreDomain/Recording/RecordingSessionRecorder.hpp"
#include "CoreDomain/Recording/RecordingStartInput.hpp"
#include "CoreDomain/Recording/RecordingTask.hpp"
#include "CoreDomain/Threads/SerialWorkerThread.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/RecursiveMutex.hpp"

namespace orvane {

// Timings (seconds) and hooks of a recording coordinator.
struct RecordingCoordinatorOptions {
    double grace = 0.15;
    // The safeguard clock of each session; the system clocks by default.
    std::function<std::shared_ptr<RecordingSafeguardClock>()> makeClock;
    double safeguardIntervalSeconds = 1;
    double callTimeout = 300;
    double recheckTimeout = 90;
    double automaticStartSeconds = 240;
    double automaticAnswerSeconds = 270;
    double closeWaitSeconds = 300;
    double preparationPollSeconds = 1;
    double transcriptWriteSeconds = 30;
    double microphoneSeconds = 300;
    double manualStartSeconds = 600;
    double microphonePollSeconds = 0.25;
    // Epoch milliseconds; the system time by default.
    std::function<double()> now;
    // Called at named points ("close.waiting").
    std::function<void(std::string_view)> testPoint;
};

// The recording session behind "recording.session.*": which recordings folder
// is open, whether the screen is locked, the published session state with
// its one revision counter, starting a recording (microphone decision,
// calendar association, automation choices, the capture itself), stopping
// it and handing it to preparation, the end of a capture, the safeguards and
// what the meeting assistant is told. One recursive lock guards everything;
// it is never held while waiting on a task, a call, the shell or the
// recorder, and every wait is followed by re-checks of the counters.
class RecordingCoordinator : public std::enable_shared_from_this<RecordingCoordinator> {
public:
    using Options = RecordingCoordinatorOptions;

    struct Library {
        std::string root;
        JSValue audio;
        std::optional<double> discardShortRecordingsMs;
    };

    struct State {
        std::int64_t revision = 0;
        std::string phase = "idle";
        std::optional<JSValue> session;
        std::optional<std::string> captureMode;
        std::optional<JSValue> captureTarget;
        std::optional<std::string> title;
        std::vector<JSValue> transcript;
        std::optional<std::string> transcriptStatus;
        std::optional<std::string> transcriptWarning;
        std::optional<std::string> error;
        std::optional<JSValue> lastArtifact;
        std::optional<JSValue> safeguard;

        // The wire form; "transcript" only when asked for.
        JSValue json(bool withTranscript) const;
        // The session's string "id".
        std::optional<std::string> sessionId() const;
    };

    struct Text {
        // "<source> ended unexpectedly." with the trimmed reason after it.
        static std::string sourceEnded(const std::string& source, const std::string& reason);
    };

    static constexpr const char* hostStopped =
        "The background recording host stopped. Partial audio may be available in the library.";
    static constexpr const char* alreadyRunning = "A recording is already starting or running.";
    static constexpr const char* unlockFirst = "Unlock your Mac before starting a recording.";
    static constexpr const char* lockedDuringStart =
        "Recording didn't start because your Mac locked. Start recording again.";
    static constexpr const char* setupInterrupted =
        "Recording setup was interrupted. Open the recording dialog and try again.";
    static constexpr const char* noActiveRecording = "There is no active recording.";
    static constexpr const char* recordingFailed = "Recording failed.";
    static constexpr const char* automaticTimeout = "Automatic recording is no longer ready. Start manually.";
    static constexpr const char* manualTimeout = "Recording didn't start in time. Start recording again.";
    static constexpr std::size_t earlyTranscriptionLimit = 2000;

    // Installs itself, held weakly, as the recorder's observer.
    static std::shared_ptr<RecordingCoordinator> make(std::shared_ptr<RecordingSessionRecorder> recorder,
                                                      std::shared_ptr<CoreLocalCalling> calls,
                                                      std::shared_ptr<AudioWork> work,
                                                      std::shared_ptr<const CaptureSources> sources, CoreOutput* output,
                                                      std::shared_ptr<CoreMainRequests> requests, Options options);
    ~RecordingCoordinator();
    RecordingCoordinator(const RecordingCoordinator&) = delete;
    RecordingCoordinator& operator=(const RecordingCoordinator&) = delete;

    // The ticket of an open request: the close count when it arrived.
    std::int64_t epoch();
    // Waits at most closeWaitSeconds for a running close first. Throws RecordingError.
    void open(const Library& library, std::optional<std::int64_t> ticket);
    // Marks every request in flight as stale. Called before the shell's questions are
    // failed at shutdown, so a start waiting on one reports the stopped host.
    void beginClose();
    void close();
    // The started session {"id", "libraryPath", "startedAt"[, "automationWarning"]}.
    JSValue start(const JSValue& request, const std::optional<std::string>& automaticStartId, bool askMicrophone);
    // The artifact of the stopped recording.
    JSValue stop();
    bool keepRecording(const std::string& sessionId, const std::string& noticeId);
    void recover(const std::string& sessionId);
    // The lock state and its assistant context, then a flush of that context.
    void setLocked(bool locked);
    // The lock state and its assistant context only; no waiting.
    void markLocked(bool locked);
    void checkSafeguards();
    JSValue stateSnapshot();
    // Waits until the assistant was given every context queued so far; at
    // most 60 s, and never past `deadlineMs` (epoch milliseconds).
    void flushAssistantContext(std::optional<double> deadlineMs);

    // Folds one live segment into the ordered transcript list.
    static void reduce(std::vector<JSValue>& transcript, const JSValue& segment);
    // The checked processing choice of an automatic start.
    static std::optional<JSValue> processing(const JSValue* value);
    // The user text of a failed start or stop.
    static std::string message(const std::exception_ptr& error);

private:
    using Lock = MutexLock<RecursiveMutex>;
    using Change = std::function<void(State&)>;
    // Releases an audio-work lease, if any, when the scope ends.
    static auto leaseHold(std::optional<AudioWork::Lease> lease) {
        return CoreReleaseGuard("recording_lease_release_failed", "giving back a recording work lease",
                                [lease = std::move(lease)] {
                                    if (lease) lease->release();
                                });
    }
    struct StartRun;
    struct Automation;
    struct Created;

    RecordingCoordinator(std::shared_ptr<RecordingSessionRecorder> recorder, std::shared_ptr<CoreLocalCalling> calls,
                         std::shared_ptr<AudioWork> work, std::shared_ptr<const CaptureSources> sources,
                         CoreOutput* output, std::shared_ptr<CoreMainRequests> requests, Options options);

    double nowMs() const;
    // The steady time `seconds` from now (none or less: now).
    static Gate::Clock::time_point after(double seconds);
    void publishState(const Change& change);
    void publishUpdate(const std::string& kind,
                       const std::vector<std::pair<std::string, std::optional<JSValue>>>& fields);
    void send(const std::string& method, const JSValue& params);
    void queueAssistantContext();
    bool receive(const RecordingControllerEvent& event) ORVANE_REQUIRES(lock_);
    void apply(const RecordingControllerEvent& event);

    // Start.
    void checkOpen(std::int64_t epoch);
    void checkCurrent(std::int64_t epoch);
    void decideMicrophone(std::int64_t since);
    JSValue runStart(StartRun& run);
    void recheckAutomaticStart(StartRun& run);
    void prepareManualStart(StartRun& run);
    void applyCalendarTitle(StartRun& run);
    void watchRecording(StartRun& run, const JSValue& session, const std::string& sessionId);
    void noteManualStart(StartRun& run, JSValue& session, const std::string& sessionId);
    JSValue createRecording(StartRun& run);
    Automation automationChoices(const StartRun& run, const std::string& root);
    void stopCleanup(const StartRun& run, const std::string& root);
    RecordingSession startSession(StartRun& run, const std::string& root);
    std::optional<RecordingBookkeeping::Enrollments> enroll(const std::shared_ptr<RecordingBookkeeping>& bookkeeping,
                                                            const std::string& sessionId, Automation& automation);
    std::shared_ptr<RecordingSafeguards> makeSafeguards(const std::string& sessionId,
                                                        const std::shared_ptr<RecordingSafeguardClock>& clock);
    void failStart(StartRun& run, const std::exception_ptr& error);

    // Stop and end.
    std::optional<RecordingTask<JSValue>> stopTaskLocked();
    JSValue stopRecording(const std::string& sessionId);
    bool discard(const std::string& recordingId);
    void rememberSources(const JSValue& artifact);
    std::shared_ptr<RecordingSafeguards> transcription(const std::string& sessionId, const JSValue& event);
    void ended(const std::string& sessionId, const std::optional<std::string>& source, const std::string& message);
    void releaseRecordingLease();

    // Under its implementation's lock, unannotated: the pointer never changes, and every RecordingSessionRecorder locks
    // itself.
    const std::shared_ptr<RecordingSessionRecorder> recorder_;
    // Under its implementation's lock, unannotated: the pointer never changes, and every CoreLocalCalling locks itself.
    const std::shared_ptr<CoreLocalCalling> calls_;
    // Under its implementation's lock, unannotated: the pointer never changes, and every AudioWork locks itself.
    const std::shared_ptr<AudioWork> work_;
    const std::shared_ptr<const CaptureSources> sources_;
    CoreOutput* const output_;
    const std::shared_ptr<CoreMainRequests> requests_;
    const Options options_;
    // Under the preparation's own lock, unannotated: it locks its shared state itself.
    RecordingPreparation preparation_;

    RecursiveMutex lock_;
    std::optional<Library> library_ ORVANE_GUARDED_BY(lock_);
    std::shared_ptr<RecordingBookkeeping> bookkeeping_ ORVANE_GUARDED_BY(lock_);
    bool closed_ ORVANE_GUARDED_BY(lock_) = true;
    std::int64_t epoch_ ORVANE_GUARDED_BY(lock_) = 0;
    bool locked_ ORVANE_GUARDED_BY(lock_) = false;
    std::int64_t locks_ ORVANE_GUARDED_BY(lock_) = 0;
    std::int64_t libraries_ ORVANE_GUARDED_BY(lock_) = 0;
    State state_ ORVANE_GUARDED_BY(lock_);
    bool startInProgress_ ORVANE_GUARDED_BY(lock_) = false;
    std::shared_ptr<Gate> startDone_ ORVANE_GUARDED_BY(lock_);
    std::optional<std::vector<RecordingControllerEvent>> early_ ORVANE_GUARDED_BY(lock_);
    std::optional<std::string> startingSessionId_ ORVANE_GUARDED_BY(lock_);
    std::optional<std::pair<std::string, std::string>> endedEarly_ ORVANE_GUARDED_BY(lock_);
    std::optional<std::string> activeSessionId_ ORVANE_GUARDED_BY(lock_);
    bool ending_ ORVANE_GUARDED_BY(lock_) = false;
    std::shared_ptr<Gate> endingDone_ ORVANE_GUARDED_BY(lock_);
    std::optional<RecordingTask<JSValue>> stopping_ ORVANE_GUARDED_BY(lock_);
    std::shared_ptr<Gate> closing_ ORVANE_GUARDED_BY(lock_);
    std::optional<AudioWork::Lease> recordingLease_ ORVANE_GUARDED_BY(lock_);
    std::shared_ptr<RecordingSafeguards> safeguards_ ORVANE_GUARDED_BY(lock_);
    std::int64_t preferenceGeneration_ ORVANE_GUARDED_BY(lock_) = 0;
    std::map<std::int64_t, RecordingTask<RecordingTaskDone>> preferenceWrites_ ORVANE_GUARDED_BY(lock_);
    SerialWorkerThread assistantContexts_ ORVANE_GUARDED_BY(lock_){"orvane.recording.assistant-context"};
    std::optional<JSValue> assistantContext_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
