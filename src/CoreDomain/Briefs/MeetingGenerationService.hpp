#pragma once

#include <condition_variable>
#include <exception>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CoreDomain/Briefs/BriefProviderPort.hpp"
#include "CoreDomain/Briefs/CustomAISettingsPort.hpp"
#include "CoreDomain/Briefs/MeetingBriefOptions.hpp"
#include "CoreDomain/Briefs/MeetingNotesStore.hpp"
#include "CoreDomain/Generation/GenerationCancellation.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// Runs one brief attempt for a meeting at a time: checks the request, reads
// the meeting, prepares the provider, plans, writes the pending summary and
// completes it; and decorates the summaries the brief views read with their
// title application and speaker status.
class MeetingGenerationService {
public:
    struct Sources {
        std::shared_ptr<MeetingNotesStore> store;
        std::shared_ptr<CustomAISettingsPort> settings;
        // The brief preferences document (processing authorizations).
        std::function<JSValue()> preferences;
        std::shared_ptr<BriefProviderPort> providers;
        bool cloudProvidersEnabled = true;
        // The speaker state of a meeting's transcript revision; empty when
        // the library has no speaker service.
        std::function<JSValue(const std::string& meetingId, const std::optional<std::string>& revisionId)> speakers;
        // The composed-transcript snapshot for a request object; may be empty.
        std::function<JSValue(const JSValue& request)> snapshots;
        std::function<std::string()> nowISO;  // empty: the wall clock
        std::function<std::string()> makeID;  // empty: random UUIDs
        double pipelineDeadline = 1200;
        std::shared_ptr<GenerationCancellation> pipelineDeadlineReached;
    };

    // Ties an attempt to the brief job that runs it. Its hooks may hold
    // references into the job's run: the service calls them only while
    // generate() lasts, `beforeDispatch` included, though that one runs on a
    // step's own thread.
    struct Execution {
        std::string attemptId;  // becomes the summary id
        std::string expectedTranscriptSha256;
        std::shared_ptr<GenerationCancellation> cancellation;
        std::function<void()> beforeDispatch;
        std::function<void()> beforeCheckpointReuse;
        std::function<bool()> shouldPreserveUnsent;
    };

    // Dispatches one prepared step: (prepared, may ask again, token) → result.
    using Provider =
        std::function<JSValue(const JSValue& prepared, bool askAgain, const std::shared_ptr<GenerationCancellation>&)>;

    // The model and runtime a cloud attempt's first step reported; every
    // later step must report the same. Steps may run on provider threads.
    class ObservedProvider {
    public:
        void check(const JSObject& details, std::string_view name);

    private:
        Mutex lock_;
        std::optional<JSObject> observed_ ORVANE_GUARDED_BY(lock_);
    };

    struct ProviderSetup {
        JSValue config;
        std::optional<std::string> apiKey;
        JSObject metadata;  // provenance keys of the pending record, in order
        Provider provider;
    };

    // What the multi-step run of a brief receives; the run itself is
    // `pipelineRunner`, which writes each step through the store.
    struct PipelineCall {
        JSValue artifact;
        JSValue plan;
        JSValue config;
        std::optional<std::string> apiKey;
        std::shared_ptr<GenerationCancellation> cancellation;
        Provider provider;
        std::shared_ptr<MeetingNotesStore> store;
        JSValue::Array reusableSteps;
        std::function<void()> beforeCheckpointReuse;
        std::function<bool()> shouldPreserveUnsent;
        double deadline = 0;
        std::shared_ptr<GenerationCancellation> deadlineReached;
        std::function<std::string()> nowISO;
    };
    using PipelineRunner = std::function<JSValue(const PipelineCall&)>;
    // The run of a plan of several chunks used unless one is given.
    static JSValue runPipeline(const PipelineCall& call);

    explicit MeetingGenerationService(Sources sources, PipelineRunner pipelineRunner = {});

    // Blocks until the attempt ends; returns the saved summary decorated.
    JSValue generate(const JSValue* request, const std::optional<Execution>& execution);

    // {"meetingId"}: the meeting's summaries, decorated, newest first.
    JSValue::Array listSummaries(const JSValue* request, const std::vector<std::string>& extraActiveIds);
    // {"meetingId","summaryId"}: applies a saved suggested title again.
    JSValue retryTitle(const JSValue* request);
    // Cancels the running attempt, if any, and returns once it has ended.
    void stopActive();
    // As stopActive, giving up after `limit`: the attempt's caller holds this
    // service, so an attempt still ending then finishes on its own.
    void stopActive(std::chrono::milliseconds limit);
    // Cancels the running attempt, if any, without waiting for it.
    void cancelActive();
    // The target of the running attempt, if any.
    std::optional<std::string> activeProviderId();
    // Adds "titleApplication" to a completed template-3 brief with a title.
    JSValue applyPersistedTitle(JSValue summary);
    // Adds "speakerContextStatus" when the service has a speaker source.
    JSValue withSpeakerStatus(JSValue summary);

    // {"schemaVersion":1,"attemptId","labelVersion","sha256"} of a context.
    static JSValue speakerProvenance(const JSValue& context);
    // The Custom AI key of a settings answer; throws MeetingNotesError.
    static std::optional<std::string> apiKey(const JSValue* value);
    // The status of a cloud target while cloud providers are switched off.
    static const JSValue& cloudUnavailableStatus();
    // The failure's text as a summary keeps it: key hidden, bounded.
    static std::string safeProviderMessage(const std::exception_ptr& error, std::optional<std::string_view> key);

private:
    // Lets a step's thread run the job's dispatch hook only while its attempt
    // lasts. A step the run gave up on may still be on its way, so the
    // attempt ends only once no hook runs, and a later hook is refused.
    class DispatchGate {
    public:
        // Runs the hook; throws MeetingBriefAborted once the gate is closed.
        void pass(const std::function<void()>& hook) ORVANE_EXCLUDES(lock_);
        // Waits for a running hook, then refuses every later one.
        void close() ORVANE_EXCLUDES(lock_);

    private:
        Mutex lock_;
        std::condition_variable idle_;
        bool closed_ ORVANE_GUARDED_BY(lock_) = false;
        int inside_ ORVANE_GUARDED_BY(lock_) = 0;
    };

    struct Attempt {
        std::string meetingId;
        bool allowIncomplete = false;
        std::string id;
        std::shared_ptr<GenerationCancellation> cancellation;
        std::string requested;
        std::optional<std::string> transcriptRevisionId;
        std::optional<std::string> retryOf;
        bool retryWithMoreOutput = false;
        bool retryFromBeginning = false;
        const Execution* execution = nullptr;
        std::shared_ptr<DispatchGate> gate = std::make_shared<DispatchGate>();
    };
    struct Active {
        std::shared_ptr<GenerationCancellation> cancellation;
        std::string summaryId;
        std::string providerId;
        // Cancelled once the attempt has left generate().
        std::shared_ptr<GenerationCancellation> done = std::make_shared<GenerationCancellation>();
    };
    // What one listing call has read of a meeting revision: its digest and
    // the speaker context built now, or the failure of reading them.
    struct SpeakerReading {
        bool failed = false;
        std::string transcriptSha256;
        std::optional<JSValue> context;
    };
    using SpeakerReadings = std::unordered_map<std::string, SpeakerReading>;

    friend struct MeetingGenerationServiceAccess;

    std::string authorizedProvider(const std::shared_ptr<GenerationCancellation>& cancellation,
                                   const std::string& targetId);
    ProviderSetup providerSetup(const Attempt& attempt, const std::string& providerId, const JSValue* previous);
    // The provider function outlives the attempt on a step the run gave up
    // on, so it holds only shared sources and its own copies.
    Provider providerFunction(const Attempt& attempt, const std::string& targetId, const JSValue& config,
                              const std::optional<std::string>& key, const std::shared_ptr<ObservedProvider>& observed);
    JSValue run(const Attempt& attempt);
    // The pending summary of a planned attempt: its provenance, budget,
    // progress and sources, as saved before the first step is sent.
    JSObject pendingRecord(const Attempt& attempt, const std::string& provider,
                           const MeetingNotesStore::SavedMeeting& meeting, const JSValue& plan,
                           const ProviderSetup& setup, const MeetingBriefOptions& options, bool speakerFailed,
                           const std::optional<JSValue>& snapshotId);
    // Saves the pending summary with the plan's input; a job's attempt
    // resumes the one it left unsent instead.
    JSValue savePending(const Attempt& attempt, JSObject record, const JSValue& plan);
    // The multi-step run's call for the saved pending summary.
    PipelineCall pipelineCall(const Attempt& attempt, const JSValue& pending, const JSValue& plan,
                              const ProviderSetup& setup);
    JSValue completeSingleStep(const Attempt& attempt, JSValue record, const JSValue& plan, const ProviderSetup& setup);
    JSValue withSpeakerStatus(JSValue summary, SpeakerReadings* readings);
    SpeakerReading readSpeakers(const std::string& meetingId, const std::optional<std::string>& revisionId);
    std::optional<std::string> activeSummaryId() ORVANE_EXCLUDES(lock_);
    // Cancels the running attempt, if any, and hands it back to wait on.
    std::shared_ptr<Active> cancelRunning() ORVANE_EXCLUDES(lock_);
    std::string now() const;

    const Sources sources_;
    const PipelineRunner pipelineRunner_;
    Mutex lock_;
    std::shared_ptr<Active> active_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
