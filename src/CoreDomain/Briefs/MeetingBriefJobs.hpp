#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CoreDomain/Briefs/BriefJobExecutor.hpp"
#include "CoreDomain/Briefs/BriefJobQueue.hpp"
#include "CoreDomain/Briefs/BriefJobStore.hpp"
#include "CoreDomain/Briefs/BriefPreferencesStore.hpp"
#include "CoreDomain/Briefs/BriefProviderPort.hpp"
#include "CoreDomain/Briefs/CustomAISettingsPort.hpp"
#include "CoreDomain/Briefs/MeetingGenerationService.hpp"
#include "CoreDomain/Briefs/MeetingNotesStore.hpp"
#include "CoreDomain/Generation/GenerationCancellation.hpp"
#include "CoreDomain/Work/TranscriptWrites.hpp"
#include "CoreDomain/Work/WorkClock.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The brief jobs of one open library: the executor of its persistent queue
// and the object behind the job methods. Every job carries the fingerprint of
// its target's configuration; a job whose configuration, preferences,
// meeting or transcript changed after it was queued is refused before any
// transcript leaves.
class MeetingBriefJobs final : public BriefJobExecutor, public std::enable_shared_from_this<MeetingBriefJobs> {
public:
    static constexpr const char* closedMessage = "The meeting brief queue is closed.";
    static constexpr const char* closingMessage = "The brief queue is closing.";
    static constexpr const char* offlineMessage =
        "Cloud assistants are unavailable in this offline phase. Saved connection settings and briefs remain "
        "available.";
    static constexpr const char* savingMessage = "The transcript is still being saved. Try again in a moment.";
    static constexpr const char* invalidRequestMessage = "Invalid meeting notes request.";
    static constexpr const char* invalidIdMessage = "Invalid recording or summary identifier.";
    static constexpr const char* unsupportedFieldsMessage = "The brief request has unsupported fields.";
    static constexpr const char* targetMessage = "Choose one configured generation target.";
    static constexpr const char* optionsMessage =
        "Choose valid brief options. Processing permission is configured in Settings.";
    static constexpr const char* oneJobMessage = "Choose one brief job.";
    static constexpr const char* mismatchMessage = "The saved result does not match this brief job.";
    static constexpr const char* noFinalResultMessage = "The brief has no final saved result.";
    static constexpr const char* listKeysMessage = "Choose a meeting to view its brief jobs.";
    static constexpr const char* incompleteMessage =
        "This transcript is incomplete. Confirm that you want to use its available finalized text.";
    static constexpr const char* retrySameMessage = "Retry the same provider and transcript, or generate a new brief.";
    static constexpr const char* retryStateMessage =
        "Choose an interrupted, failed, incomplete, or cancelled brief to retry.";
    static constexpr const char* noTranscriptMessage =
        "This recording did not have a finalized transcript. Open its Brief tab to generate manually.";
    static constexpr const char* changedMessage =
        "The transcript or provider configuration changed. Review it and generate a new brief.";
    static constexpr const char* notFoundMessage = "The brief job could not be found.";
    static constexpr const char* stoppedMessage =
        "The app stopped processing this brief. Reopen the meeting to review its status.";
    static constexpr const char* unfinishedMessage = "The brief did not finish. Review its job status and retry.";
    static constexpr const char* appleUnavailableMessage =
        "The Apple on-device model is unavailable. Try again later or choose another provider.";
    static constexpr const char* customDefaultMessage = "Set up Custom AI before making it the default AI.";
    static constexpr const char* connectDefaultMessage = "Connect this AI before making it the default AI.";
    static constexpr const char* choiceMessage = "Choose whether to create a brief for this recording.";
    static constexpr const char* calendarSkippedMessage =
        "This meeting’s automatic brief was skipped because provider permission or saved settings could not be "
        "verified at recording start. Check its connection in Settings, then generate the brief manually.";
    static constexpr const char* finishWarning =
        "Recording saved, but its automatic brief could not be queued. Open the meeting’s Brief tab to generate it "
        "manually. The recording and transcript are unchanged.";
    static constexpr const char* appleBudgetPromptVersion = "apple-meeting-brief-v1";
    static constexpr const char* checkConnectionMessage = "Check this connection in Settings.";
    // Each kept summary belongs to the job of its attempt, and the store never
    // holds more jobs than this.
    static constexpr std::size_t maximumUnsavedResults = BriefJobStore::maximumJobs;
    // How long close() waits for an attempt started outside the queue.
    static constexpr std::chrono::seconds closeWait{5};

    struct Dependencies {
        std::string root;
        std::string settingsDirectory;
        std::shared_ptr<BriefJobStore> store;
        std::shared_ptr<BriefPreferencesStore> preferences;
        std::shared_ptr<CustomAISettingsPort> settings;
        std::shared_ptr<MeetingGenerationService> service;
        std::shared_ptr<MeetingNotesStore> notes;
        std::function<JSValue(const std::string& meetingId, const std::optional<std::string>& revisionId)> detail;
        std::shared_ptr<BriefProviderPort> providers;
        bool cloudProvidersEnabled = true;
        std::function<JSValue()> customStatus;  // empty: readiness is not checked
        std::function<double()> nowMs;
        std::function<std::string()> makeID;
        double retryDelayMs = 1000;
        std::function<void(const std::string&)> ended;
        double pollInterval = 0.1;
        std::shared_ptr<TranscriptWrites> transcriptWrites;
        double transcriptWriteSeconds = 2;
        std::shared_ptr<const WorkClock> clock;  // of the wait for those writes; none: the system clock
    };

    // The checked params of a manual brief request.
    struct Request {
        std::string meetingId;
        std::string targetId;
        bool allowIncomplete = false;
        std::optional<std::string> transcriptRevisionId;
        std::optional<std::string> retryOf;
        bool retryWithMoreOutput = false;
        bool retryFromBeginning = false;
    };

    // The queue holds the service weakly, so it only lives in a shared_ptr.
    static std::shared_ptr<MeetingBriefJobs> make(Dependencies dependencies);
    ~MeetingBriefJobs() override;
    MeetingBriefJobs(const MeetingBriefJobs&) = delete;
    MeetingBriefJobs& operator=(const MeetingBriefJobs&) = delete;

    BriefJobQueue& queue() noexcept { return *queue_; }
    const Dependencies& dependencies() const noexcept { return d_; }

    // Returns once the running job has settled and the lease is given back,
    // or the queue's closeWaitMs has passed and the run gives it back later;
    // then waits for an attempt started outside the queue at most closeWait.
    void close() noexcept ORVANE_EXCLUDES(lock_);
    // Refuses new work and cancels the running job and attempt, waiting for
    // neither; close() does the waiting.
    void beginClose() noexcept ORVANE_EXCLUDES(lock_);
    bool closed() ORVANE_EXCLUDES(lock_);
    BriefJobQueue::Dispatch dispatch(const std::string& taskId) ORVANE_EXCLUDES(lock_);

    void authorized(std::string_view targetId, const JSValue& preferences) const;
    std::string configuration(std::string_view targetId) const;
    // Lower-case hex SHA-256 of the value's compact JSON text.
    static std::string hash(const JSValue& value);
    static std::string label(std::string_view targetId);

    static Request parseRequest(const JSValue* params);
    static std::string jobId(const JSValue* params);

    void prepare(const JSValue& job, const std::shared_ptr<GenerationCancellation>& cancellation) override;
    void validateSnapshot(const JSValue& job, const std::shared_ptr<GenerationCancellation>& cancellation);
    JSValue run(const JSValue& job, const std::shared_ptr<GenerationCancellation>& cancellation,
                const BriefJobControls& controls) override;
    std::optional<JSValue> getResult(const JSValue& job) override;
    std::optional<JSValue> savedArtifact(const JSValue& job, bool keepPending);
    JSValue result(const JSValue& job, const JSValue& summary);
    void skip(const JSValue& job, std::string_view code, std::string_view message);

    // The job requests.
    JSValue::Array list(const JSValue& params);
    JSValue enqueue(const JSValue* params);
    JSValue retry(const JSValue* params);
    // Reads the job until it ends, every `pollInterval` and at once after this
    // process writes the job file or closes; the saved summary of its attempt.
    JSValue wait(const std::string& jobId);
    void cancel(const JSValue* params);
    void cancelActive();
    JSValue::Array listSummaries(const JSValue* params);

    // Recording enrolment.
    std::optional<JSValue> recordingChoice(const JSValue* override, const std::optional<std::string>& calendarTarget);
    void enrollRecording(const std::string& meetingId, const JSValue* choice);
    void recordSkippedCalendarBrief(const std::string& meetingId, const std::string& targetId);
    // The warning text when the recording's brief could not be queued; never throws.
    std::optional<std::string> finishRecording(const JSValue& artifact) noexcept;
    void interruptRecording(const std::string& meetingId);
    // The targets a calendar rule may name, each with whether it can be used now.
    JSValue calendarProcessing();
    // Throws the reason the target cannot take a calendar brief now.
    void assertCalendarBriefTarget(const std::string& targetId);

    // Preferences and provider connections.
    JSValue savePreferences(const JSValue& raw);
    void preferencesChanged(const JSValue& saved);
    void revokeProvider(const std::string& targetId);
    void customAIConnected(bool wasSetUp);
    void releaseCustomAI();

    // A summary now saved under this id is read from the notes again.
    void summarySaved(const std::string& summaryId);
    std::size_t unsavedCount();

private:
    using Fields = std::vector<std::pair<std::string, std::optional<JSValue>>>;
    friend struct MeetingBriefJobsAccess;

    explicit MeetingBriefJobs(Dependencies dependencies);

    // Waits until no transcript write of the meeting is in flight.
    void settleTranscript(const std::string& meetingId);
    JSValue newJob(const Fields& fields, std::string_view origin, std::string_view state) const;
    std::string isoNow() const;
    // Refuses once closed, then lets the queue read its folder.
    void open() ORVANE_EXCLUDES(lock_);
    JSValue preferencesNow() const;
    std::vector<JSValue> jobsNow();
    std::optional<JSValue> automaticJob(const std::string& meetingId);
    std::optional<std::string> firstConnection(const std::optional<JSValue>& previous, const JSValue& next) const;
    bool connected(const JSValue& preferences) const;
    bool customSetUp(const JSValue& settings) const;
    // Keeps a summary that could not be saved, dropping the oldest beyond the bound.
    void keepUnsaved(const JSValue& summary) ORVANE_EXCLUDES(lock_);

    // Under no lock, unannotated: set while it is made, before another thread can reach it, and only read after.
    Dependencies d_;
    // Under no lock, unannotated: as d_.
    std::shared_ptr<BriefJobQueue> queue_;
    Mutex lock_;
    bool closed_ ORVANE_GUARDED_BY(lock_) = false;
    std::unordered_map<std::string, JSValue> unsavedResults_ ORVANE_GUARDED_BY(lock_);
    std::deque<std::string> unsavedOrder_ ORVANE_GUARDED_BY(lock_);  // oldest first
};

}  // namespace orvane
