#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreDomain/Playback/MeetingAudioCleanupChoice.hpp"
#include "CoreDomain/Recording/Gate.hpp"
#include "CoreDomain/Speakers/SpeakerCancellation.hpp"
#include "CoreDomain/Work/DelayedTaskQueue.hpp"
#include "CoreDomain/Work/WorkClock.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

class CoreMediaFileSystem;
class MeetingAudioStore;
class MeetingLibraryStore;
class MeetingSpeakersStore;
class OpusDecoding;
class ProcessRunning;
class SpeakerAudio;
class SpeakerRuntime;

// What one speaker job analyses.
struct SpeakerJobRequest {
    std::string meetingId;
    std::optional<std::string> transcriptRevisionId;
    std::optional<std::string> retryOf;
    std::optional<MeetingAudioCleanupChoice> cleanup;
};

// The collaborators of one speaker job.
struct SpeakerJobContext {
    std::shared_ptr<MeetingLibraryStore> library;
    std::shared_ptr<MeetingAudioStore> audio;
    std::shared_ptr<const MeetingSpeakersStore> store;
    std::shared_ptr<SpeakerRuntime> runtime;
    std::shared_ptr<const CoreMediaFileSystem> fileSystem;
    std::shared_ptr<const ProcessRunning> runner;
    std::optional<std::string> converter;
    std::shared_ptr<const OpusDecoding> opus;
    std::string scratchDirectory;
    std::function<std::int64_t()> nowMs;
    std::function<std::string()> makeID;
    // Times the job's limit; tests drive it by hand.
    std::shared_ptr<const WorkClock> clock = WorkClock::system();
};

// One speaker analysis of one meeting: preparation on the caller's thread,
// then decoding, hand-off and diarization per source on a thread of its own,
// ending with exactly one terminal status written into the job's attempt of
// "meeting-speakers.json". Shared: the time-out holds it weakly and its
// thread strongly.
class MeetingSpeakersJob : public std::enable_shared_from_this<MeetingSpeakersJob> {
public:
    struct Refusal : std::exception {
        std::string message;
        bool unavailable = false;
        explicit Refusal(std::string text, bool isUnavailable = false)
            : message(std::move(text)), unavailable(isUnavailable) {}
        const char* what() const noexcept override { return message.c_str(); }
    };
    struct SpoolFailure : std::exception {
        const char* what() const noexcept override { return "speaker audio spool failure"; }
    };

    using HandedOff = std::function<void(MeetingSpeakersJob&)>;
    using Ended = std::function<void(MeetingSpeakersJob&, const std::optional<JSValue>& attempt)>;

    static constexpr std::size_t threadStackBytes = 1'048'576;
    static constexpr const char* couldNotFinishMessage =
        "Speaker analysis could not finish. Your audio, transcript, and saved speaker labels are unchanged. Try "
        "again or keep the original transcript.";
    static constexpr const char* cancelledMessage =
        "Speaker analysis was cancelled. Saved speaker labels are unchanged.";
    static constexpr const char* notAnalyzableMessage =
        "Speaker analysis needs a completed recording and finalized transcript. Select a completed transcript "
        "version first.";
    static constexpr const char* timingMessage =
        "Speaker analysis requires saved audio timing and currently accepts recordings up to two hours. "
        "Longer-recording quality is not yet verified.";
    static constexpr const char* identityMessage =
        "Saved audio does not have the source identity and timing required for speaker analysis.";
    static constexpr const char* retryMessage = "Choose a failed or incomplete speaker attempt to retry.";
    static constexpr const char* interruptedMessage =
        "Speaker analysis was interrupted. Choose Retry speaker analysis to start a new attempt. Saved results are "
        "unchanged.";
    static constexpr const char* spoolMessage =
        "Saved audio preparation failed. Your original files and speaker labels are unchanged.";
    static constexpr const char* decodeMessage =
        "Saved audio could not be prepared for speaker analysis. Your original files and speaker labels are "
        "unchanged.";
    static constexpr const char* cleanupMessage =
        "Speaker analysis stopped because temporary audio cleanup failed. Saved results are unchanged.";
    static constexpr const char* shortLimitMessage =
        "Speaker analysis reached its 30-minute limit. Saved speaker labels are unchanged. Retry when ready.";
    static constexpr const char* longLimitMessage =
        "Speaker analysis reached its 2-hour limit. Saved speaker labels are unchanged. Retry when ready.";
    static constexpr const char* attemptGoneMessage = "The speaker analysis attempt is no longer available.";
    static constexpr const char* attemptChangedMessage = "The speaker analysis attempt changed.";
    static constexpr double maximumEndMs = 7'200'000;

    // `timeoutMessage` is the sentence of the runtime's limit.
    MeetingSpeakersJob(std::string id, SpeakerJobRequest request, SpeakerJobContext context, double timeoutSeconds,
                       HandedOff handedOff, Ended ended, std::string timeoutMessage = shortLimitMessage);
    ~MeetingSpeakersJob();
    MeetingSpeakersJob(const MeetingSpeakersJob&) = delete;
    MeetingSpeakersJob& operator=(const MeetingSpeakersJob&) = delete;

    const std::string& id() const noexcept { return id_; }
    const SpeakerJobRequest& request() const noexcept { return request_; }
    SpeakerCancellation& cancellation() noexcept { return cancellation_; }

    // Prepares on this thread and starts the analysis thread; every failure
    // is a MeetingSpeakersError raised after the job has ended.
    void begin();
    void cancel();
    // Whether the stop took effect: false once the job has handed off or ended.
    bool stopPreparation();
    // Whether the job ended by the deadline.
    bool waitUntilDone(Gate::Clock::time_point deadline);
    bool isDone() { return done_.isOpen(); }

    static bool isAnalyzable(const JSValue& detail, const SpeakerJobRequest& request);
    static JSValue retireOrphans(const MeetingSpeakersStore& store, const std::string& meetingId, std::int64_t now,
                                 const std::function<std::optional<std::string>()>& activeId);
    static std::string incompleteMessage(std::int64_t completed, std::int64_t total);
    // Whether an attempt's input still describes the tracks of an audio
    // inspection: the tracks rebuilt from the inspection, then compared.
    static bool sameAudioInput(const JSValue& inspection, const JSValue* input);

private:
    void prepare();
    void run() noexcept;
    void decode();
    void handOff();
    void analyze();
    void verifySource();
    void verifyConfiguration();
    void patch(const JSObject& fields, const JSObject& progress);
    void complete(std::string status, std::optional<std::string> message) noexcept;
    std::int64_t completedCount() const;
    std::int64_t totalCount() const;
    JSObject readDetail();
    JSValue inspect();
    void checkCancelled() const;

    // Under no lock, unannotated: set by the constructor and only read after.
    std::string id_;
    const SpeakerJobRequest request_;
    // Under the job's run, unannotated: set by the constructor; only the run, one step at a time, uses it.
    SpeakerJobContext context_;
    const double timeoutSeconds_;
    const std::string timeoutMessage_;
    const HandedOff handedOffHook_;
    const Ended endedHook_;
    // Under no lock, unannotated: a cancellation that any thread may ask and set.
    SpeakerCancellation cancellation_;
    Mutex lock_;
    // Under its own lock, unannotated: a Gate locks itself.
    Gate done_;
    bool handedOff_ ORVANE_GUARDED_BY(lock_) = false;
    bool preparationStopped_ ORVANE_GUARDED_BY(lock_) = false;
    bool timedOut_ ORVANE_GUARDED_BY(lock_) = false;
    bool completed_ ORVANE_GUARDED_BY(lock_) = false;
    std::optional<DelayedTaskQueue::Token> timer_ ORVANE_GUARDED_BY(lock_);
    // Under the job's run, unannotated: only the run, one step at a time, touches them.
    std::optional<JSValue> attempt_;
    // Under the job's run, unannotated: as attempt_.
    std::vector<JSValue> pendingSources_;
    // Under the job's run, unannotated: as attempt_.
    JSValue::Array originalAudio_;
    // Under the job's run, unannotated: as attempt_.
    std::unique_ptr<SpeakerAudio> spool_;
    // Last member: dropped first, so a running time-out finishes before the
    // fields it reads go away.
    // Under its own lock, unannotated: the pointer never changes, and the DelayedTaskQueue it points to locks itself.
    const std::unique_ptr<DelayedTaskQueue> timers_;
};

}  // namespace orvane
