#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "CoreDomain/Jobs/AnalysisJobAppleServices.hpp"
#include "CoreDomain/Jobs/AnalysisJobSignal.hpp"
#include "CoreDomain/Jobs/AnalysisJobSpeakers.hpp"
#include "CoreDomain/Jobs/AnalysisJobStore.hpp"
#include "CoreDomain/Jobs/AnalysisJobTitles.hpp"
#include "CoreDomain/Jobs/AnalysisPreferencesStore.hpp"
#include "CoreDomain/Jobs/MeetingAnalysisJobsError.hpp"
#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Server/CoreFailure.hpp"
#include "CoreDomain/Work/QueueDispatcher.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/RecursiveMutex.hpp"

namespace orvane {

// The analysis job queue of one library: opening and recovery behind a
// readiness gate, recording enrollment, transcript preparation, listing and
// the on-device lane. Owns no file; the job store and its lease do.
//
// Lock order: `readinessLock_` before `lock_` before `lanesLock_`. No runtime lock is held while a
// service, the store or `notify` is called. Must be owned by a shared pointer:
// worker threads keep it alive while they run.
class MeetingAnalysisJobs : public std::enable_shared_from_this<MeetingAnalysisJobs> {
public:
    static constexpr std::size_t threadStackBytes = 4'194'304;
    static constexpr std::size_t resumableEnrollments = 16;
    // How soon the speakers lane asks again when other audio work held the audio.
    static constexpr double audioBusyRetryMs = 1'000;
    static constexpr const char* stoppedMessage = "Automatic meeting analysis has stopped.";
    static constexpr const char* requestInvalidMessage = "The meeting analysis request is invalid.";
    static constexpr const char* identityInvalidMessage = "The meeting analysis identity is invalid.";
    static constexpr const char* chooseKindsMessage = "Choose one or more meeting analysis tasks.";
    static constexpr const char* kindInvalidMessage = "The meeting analysis task is invalid.";
    static constexpr const char* kindTwiceMessage = "Choose each meeting analysis task once.";
    static constexpr const char* choiceMessage = "Choose whether to analyze this recording automatically.";
    static constexpr const char* settingsInvalidMessage =
        "Choose valid meeting analysis settings. Settings were not changed.";
    static constexpr const char* settingsUnsavedMessage =
        "Meeting analysis settings could not be saved. Existing settings were kept; check storage permissions, then "
        "try again.";
    static constexpr const char* transcriptMessage =
        "Meeting analysis requires a completed, nonempty, finalized transcript.";
    static constexpr const char* transcriptChangedMessage = "The transcript changed after analysis was queued.";
    static constexpr const char* noIdentityMessage = "The analysis attempt did not return an identity.";
    static constexpr const char* jobNotFoundMessage = "The meeting analysis job was not found.";
    static constexpr const char* waitToRetryMessage =
        "Wait for the current meeting analysis to finish before retrying a task.";
    static constexpr const char* nothingToRetryMessage = "Choose an incomplete meeting analysis task to retry.";
    static constexpr const char* sourceChangedMessage =
        "The transcript changed. Start a new analysis instead of retrying the old source.";
    static constexpr const char* cancelUnsavedMessage =
        "Meeting analysis cancellation could not be saved. Reopen the meeting and try again.";
    static constexpr const char* finishWarning =
        "Recording saved, but automatic meeting analysis could not be queued. Open the meeting to analyze it "
        "manually. The recording and transcript are unchanged.";

    struct Dependencies {
        std::string root;
        std::shared_ptr<AnalysisJobStore> store;
        std::shared_ptr<AnalysisPreferencesStore> preferences;
        std::shared_ptr<MeetingLibraryStore> library;
        std::shared_ptr<AnalysisJobAppleServices> apple;
        std::shared_ptr<AnalysisJobSpeakers> speakers;
        std::shared_ptr<AnalysisJobTitles> titles;  // none: the queue runs without title jobs
        std::function<std::string()> nowISO;
        std::function<std::string()> makeID;
        std::function<void(const JSValue&)> settled;
        std::function<void(const std::string& method, const JSObject& params)> notify;
    };

    enum class Ready { idle, running, ready };

    struct ActiveApple {
        std::string jobId;
        std::string kind;
        std::optional<std::string> attemptId;
        bool cancelRequested = false;
        std::shared_ptr<AnalysisJobSignal> cancelling;
        std::shared_ptr<AnalysisJobSignal> done = std::make_shared<AnalysisJobSignal>();
    };
    struct SpeakerPreparation {
        std::string jobId;
        std::optional<JSValue> job;
        std::optional<std::string> claimId;
        bool interrupted = false;
        bool handedOff = false;
    };
    struct Background {
        std::string jobId;
        bool aborted = false;
        std::shared_ptr<AnalysisJobSignal> done = std::make_shared<AnalysisJobSignal>();
    };
    struct Handoff {
        AnalysisJobSignal done;
        // Set before `done` fires: the job or none, or a copy of the failure
        // that each waiter throws as its own.
        std::variant<std::monostate, std::optional<JSValue>, CoreFailure> result;
    };
    struct AnalysisRequest {
        std::string meetingId;
        std::optional<std::string> transcriptRevisionId;
        std::optional<std::vector<std::string>> kinds;
    };
    using Changes = std::vector<std::pair<std::string, JSValue>>;

    explicit MeetingAnalysisJobs(Dependencies dependencies);

    // The task errors shared by the runtime, each built once.
    static const JSValue& versionChanged();
    static const JSValue& preparationInterrupted();
    static const JSValue& cancelledError();

    // Readiness gate and opening.
    void waitUntilReady();
    Ready readiness();
    static bool isPristineRecordingEnrollment(const JSValue& job);
    JSValue changeTask(const std::string& jobId, const std::string& kind, const Changes& changes);
    static std::vector<JSValue> sorted(std::vector<JSValue> jobs);
    void setRecording(bool recording);
    // Returns once every lane thread has made its last callback, so the owner
    // may release what `notify` reaches.
    void close();
    // As close(), but waits only until `deadline`; then the last lane or
    // opening to end gives the lease back, and the owner calls awaitClosed()
    // before it releases what `notify` reaches. Whether everything had ended.
    bool close(std::chrono::steady_clock::time_point deadline);
    // Waits without a limit for the lanes and the opening close() left.
    void awaitClosed();

    static bool isTruthy(const JSValue* value);
    static std::optional<std::string> truthy(const JSValue* value);
    static const JSObject& strictObject(const JSValue& value, const std::set<std::string, std::less<>>& allowed);

    // Enrollment and transcript preparation.
    JSValue newJob(const std::string& meetingId, const std::string& origin, const std::string& initial,
                   const std::optional<std::string>& transcriptSha256,
                   const std::optional<std::string>& transcriptRevisionId, const std::optional<std::string>& retryOf,
                   const std::optional<std::vector<std::string>>& kinds,
                   const std::optional<std::map<std::string, JSValue>>& carry);
    bool recordingChoice(const std::optional<JSValue>& override);
    JSValue savePreferences(const JSValue& value);
    JSObject validMeeting(const std::string& meetingId, const std::optional<std::string>& transcriptRevisionId);
    void queueRecordingTasks(const std::string& jobId, const JSObject& detail);
    void finishEnrollment(const std::string& jobId, const std::string& state, const JSValue& error);
    std::optional<std::string> finishRecording(const JSValue& artifact) noexcept;
    void interruptRecording(const std::string& meetingId);
    std::optional<JSValue> prepareTranscript(const JSValue& request);
    void validateSnapshot(const JSValue& job);
    // Stores the automatic enrollment of a meeting whose recording starts.
    void enrollRecording(const std::string& meetingId);

    // Listing, enqueueing and pending work.
    std::vector<JSValue> list(const JSValue& request);
    bool hasPendingMeetingWork(const std::string& meetingId);
    JSValue enqueue(const JSValue& value);
    JSValue suggestTitle(const std::string& meetingId);
    static AnalysisRequest analysisRequest(const JSValue& value, bool allowKinds);
    static std::optional<std::vector<std::string>> parseKinds(const JSValue* value);

    // Retrying, running and cancelling tasks of existing jobs.
    JSValue retry(const JSValue& params);
    JSValue run(const JSValue& params);
    JSValue cancel(const JSValue& params);

    // Dispatch lanes and on-device tasks.
    bool dispatchApple(const std::string& token);
    bool claimLane(const std::string& lane, const std::string& token);
    void endLane(const std::string& lane, const std::string& token);
    void endUnstarted(const std::string& lane, const std::string& token);
    void releaseAudio(const std::string& token);
    static void detach(const std::string& name, std::function<void()> body);
    void runAppleTask(const JSValue& job, const std::string& kind) noexcept;
    void cancelActiveApple(const std::shared_ptr<ActiveApple>& active, const JSValue& job);
    void cancelAndReconcileApple(const JSValue& job, const std::string& kind, const std::string& attemptId);
    void saveAttemptOutcome(const std::string& jobId, const std::string& kind, const JSValue& record,
                            const std::string& attemptId);
    std::optional<JSValue> changeIfActive(const std::string& jobId, const std::string& kind, const Changes& changes);
    static std::string state(const JSValue* job, std::string_view kind);
    static std::optional<JSValue> attemptFailure(const std::string& kind, const JSValue& attempt);
    static std::optional<std::string> categoryRefusalMessage(const JSValue& attempt);
    static std::optional<std::pair<double, double>> legacyRefusal(std::string_view text);
    static std::string kindLabel(const std::string& kind);

    // Speaker tasks.
    bool dispatchSpeakers(const std::string& token, bool audioLease);
    // The oldest job whose speakers task waits for audio, passing over cancelling jobs.
    std::optional<JSValue> nextWaitingSpeakers();
    void prepareBackgroundSpeakers(const JSValue& job, bool audioLease, const std::function<void()>& released) noexcept;
    std::shared_ptr<SpeakerPreparation> claimSpeakerPreparation(const std::string& jobId, bool audioLease,
                                                                const std::function<void()>& released);
    void finishSpeakerPreparation(const std::shared_ptr<SpeakerPreparation>& preparation);
    void monitorSpeaker(const JSValue& job, const std::string& speakerJobId);
    static bool speakerHandoffAccepted(const JSValue& state, const std::string& speakerJobId);
    static Changes speakerStartFailure(std::exception_ptr failure, bool interrupted);
    void interruptSpeakerClaim();
    bool cancelAndReconcileSpeaker(const JSValue& job, const std::string& speakerJobId);
    // Marks the lane's background preparation aborted and returns its done
    // signal, for the hook that runs before a recording starts.
    std::shared_ptr<AnalysisJobSignal> abortBackgroundPreparation();

    // What the dispatcher's start hook answers for one lane start.
    static QueueDispatcher::Outcome start(const std::weak_ptr<MeetingAnalysisJobs>& runtime, const std::string& lane,
                                          const std::string& token, bool audioLease);

    // Test seams: the state a caller can observe without a lock of its own.
    std::shared_ptr<ActiveApple> activeApple();
    // The running on-device attempt, read under the lock the lane writes it under.
    std::optional<std::string> activeAttemptId();
    std::shared_ptr<SpeakerPreparation> speakerPreparation();
    void markCancelling(const std::string& jobId, bool cancelling);

private:
    // One on-device task as the steps of runAppleTask see it.
    struct AppleRun {
        const JSValue& job;
        const std::string& kind;
        std::string jobId;
        std::string meetingId;
        std::shared_ptr<ActiveApple> active;
    };
    struct AppleFlags {
        bool cancelRequested, closed, recording;
    };
    // After a run: nothing more, cancel its attempt, or recover from its failure.
    enum class AppleNext { finish, cancel, failure };
    AppleFlags appleFlags(const AppleRun& run);
    AppleNext runAppleAttempt(const AppleRun& run);
    bool markAppleStarting(const AppleRun& run);
    std::string startAppleAttempt(const AppleRun& run);
    bool cancelAppleAttempt(const AppleRun& run);
    void recoverAppleTask(const AppleRun& run);
    void settleUnreconciled(const AppleRun& run);

    void initializeOnce();
    bool recoverRecordingEnrollment(const JSValue& job);
    void reconcileTask(const JSValue& job, const std::string& kind);
    std::optional<JSValue> prepareTranscriptOnce(const AnalysisRequest& request);
    bool closedOrRecording();

    // Store calls, each under the job folder's lock.
    std::vector<JSValue> readJobs();
    std::optional<std::vector<JSValue>> readTitleJobs();
    std::optional<JSValue> getJob(const std::string& id);
    JSValue updateJob(const std::string& id, const AnalysisJobStore::Change& change);
    JSValue createJob(const JSValue& job);

    const Dependencies d_;
    RecursiveMutex lock_;
    Mutex readinessLock_;
    std::condition_variable readiness_;
    Ready ready_ ORVANE_GUARDED_BY(readinessLock_) = Ready::idle;
    bool closed_ ORVANE_GUARDED_BY(lock_) = false;
    bool recording_ ORVANE_GUARDED_BY(lock_) = false;
    std::set<std::string, std::less<>> cancellingJobs_ ORVANE_GUARDED_BY(lock_);
    std::shared_ptr<ActiveApple> activeApple_ ORVANE_GUARDED_BY(lock_);
    std::shared_ptr<SpeakerPreparation> speakerPreparation_ ORVANE_GUARDED_BY(lock_);
    std::shared_ptr<AnalysisJobSignal> speakerWorker_ ORVANE_GUARDED_BY(lock_);
    std::shared_ptr<Background> backgroundPreparation_ ORVANE_GUARDED_BY(lock_);
    std::map<std::string, std::shared_ptr<Handoff>> transcriptHandoffs_ ORVANE_GUARDED_BY(lock_);
    std::optional<std::string> followedSpeakerJob_ ORVANE_GUARDED_BY(lock_);

    bool settledLocked() const ORVANE_REQUIRES(lanesLock_);
    // Waits until `deadline` (the largest: without a limit) for the lanes and
    // an opening under way to end; whether they did.
    bool awaitSettled(std::chrono::steady_clock::time_point deadline) ORVANE_EXCLUDES(lanesLock_, readinessLock_);
    void releaseOwedLease() noexcept;

    Mutex lanesLock_;
    std::condition_variable lanes_;
    std::optional<std::string> appleLane_ ORVANE_GUARDED_BY(lanesLock_);
    std::optional<std::string> speakerLane_ ORVANE_GUARDED_BY(lanesLock_);
    // Lanes already freed whose thread has yet to send "analysisJobs.dispatchEnded".
    int lanesEnding_ ORVANE_GUARDED_BY(lanesLock_) = 0;
    std::set<std::string, std::less<>> released_ ORVANE_GUARDED_BY(lanesLock_);
    // close() gave up waiting: the last lane or opening to end gives the
    // lease back. Taken with `readinessLock_` and `lanesLock_`, in that order.
    bool leaseOwed_ ORVANE_GUARDED_BY(lanesLock_) = false;
};

}  // namespace orvane
