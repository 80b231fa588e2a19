#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Recording/Gate.hpp"
#include "CoreDomain/Recording/SpeechSession.hpp"
#include "CoreDomain/AudioFormats/SavedAudioDecoder.hpp"
#include "CoreDomain/Transcription/TranscriptReprocessingContext.hpp"
#include "CoreDomain/Transcription/TranscriptReprocessingLimits.hpp"
#include "CoreDomain/Transcription/TranscriptReprocessingRequest.hpp"
#include "CoreDomain/Transcription/ReprocessingSegments.hpp"
#include "CoreDomain/Work/DelayedTaskQueue.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// Re-transcribes one completed, saved meeting into a new transcript revision:
// decodes its saved tracks, feeds them at their timeline positions to the
// speech companion, checkpoints the final segments while audio flows and
// finishes the revision with the outcome. The original transcript and audio
// are never changed. The job ends exactly once, through terminate.
class TranscriptReprocessingJob : public std::enable_shared_from_this<TranscriptReprocessingJob> {
public:
    enum class Status { completed, incomplete, cancelled, failed };
    static std::string_view rawValue(Status status) noexcept;

    using Ended = std::function<void(const std::shared_ptr<TranscriptReprocessingJob>& job, const JSValue& snapshot,
                                     bool finalText)>;

    static constexpr std::size_t runStackBytes = 1'048'576;
    static constexpr std::size_t maximumSegments = 50'000;
    static constexpr std::int64_t maximumTextUnits = 4'194'304;
    static constexpr double speechStartupSeconds = 30;

    static std::shared_ptr<TranscriptReprocessingJob> make(std::string id, TranscriptReprocessingRequest request,
                                                           TranscriptReprocessingContext context,
                                                           TranscriptReprocessingLimits limits,
                                                           std::function<std::int64_t()> now, Ended ended);
    ~TranscriptReprocessingJob();
    TranscriptReprocessingJob(const TranscriptReprocessingJob&) = delete;
    TranscriptReprocessingJob& operator=(const TranscriptReprocessingJob&) = delete;

    const std::string& id() const noexcept { return id_; }
    const std::string& meetingId() const noexcept { return request_.meetingId; }

    // Arms the time limit and starts the run thread.
    void start();
    // Fixes the outcome when none is set yet and ends the job on a thread of
    // its own; later calls do nothing. Safe from any thread.
    void terminate(Status status, std::optional<std::string> reason);
    JSValue snapshot();
    // Opens after the ended callback returned.
    Gate& done() noexcept { return done_; }
    // Opens when the run thread has left the job's work; it may still be
    // running after `done` when an outcome was fixed from outside.
    Gate& runEnded() noexcept { return runEnded_; }

    // A companion's failure text as the user may read it.
    static std::string clean(std::string_view text);

    struct Track {
        std::string source;
        double offsetMs = 0;
        double durationMs = 0;
        double endMs = 0;
        std::int64_t frames = 0;
        bool finished = false;
        std::optional<int> sampleRate;
        std::optional<int> channels;
        bool failed = false;
    };

    // Where a decoded chunk goes on its track: the silence frames to send
    // before it, or the job's message when it does not fit the saved timeline.
    struct Placement {
        std::int64_t silenceFrames = 0;
        std::optional<std::string> failure;
    };
    static Placement place(const Track& track, const SavedAudioChunk& chunk);
    // Whether a track may end where its decoding stopped.
    static bool reachedEnd(const Track& track);

private:
    TranscriptReprocessingJob(std::string id, TranscriptReprocessingRequest request,
                              TranscriptReprocessingContext context, TranscriptReprocessingLimits limits,
                              std::function<std::int64_t()> now, Ended ended);

    struct Outcome {
        Status status;
        std::optional<std::string> reason;
    };

    void run();
    void prepare() ORVANE_EXCLUDES(lock_);
    void decode();
    void append(const SavedAudioChunk& chunk) ORVANE_EXCLUDES(lock_);
    void pacedSend(const std::shared_ptr<SpeechSession>& speech, const std::string& source, int sampleRate,
                   int channels, double startMs, const std::vector<std::uint8_t>& pcm) ORVANE_EXCLUDES(lock_);
    void finalize();
    void finish(Status status, std::optional<std::string> reason);
    void receive(const std::string& line);

    JSValue inspect();
    void abortCheck() ORVANE_EXCLUDES(lock_);
    void abortCheckLocked() ORVANE_REQUIRES(lock_);
    [[noreturn]] void throwAbortLocked() ORVANE_REQUIRES(lock_);
    bool cancelled() ORVANE_EXCLUDES(lock_);
    void endTrackLocked(const std::string& source) ORVANE_REQUIRES(lock_);
    void addLocked(const JSValue& line) ORVANE_REQUIRES(lock_);
    void requestCheckpointLocked() ORVANE_REQUIRES(lock_);
    void writeCheckpoint() ORVANE_EXCLUDES(lock_);
    JSValue snapshotLocked() const ORVANE_REQUIRES(lock_);
    JSValue transcriptLocked(std::string_view status, bool finalOnly, const std::optional<std::string>& message) const
        ORVANE_REQUIRES(lock_);
    JSValue processingLocked(bool terminal) const ORVANE_REQUIRES(lock_);
    Track* trackLocked(std::string_view source) ORVANE_REQUIRES(lock_);

    const std::string id_;
    const TranscriptReprocessingRequest request_;
    const TranscriptReprocessingContext context_;
    const TranscriptReprocessingLimits limits_;
    const std::function<std::int64_t()> now_;
    const Ended ended_;

    mutable Mutex lock_;
    std::condition_variable changed_;
    // Under its own lock, unannotated: a DelayedTaskQueue locks itself.
    DelayedTaskQueue storage_;
    // Under its own lock, unannotated: a DelayedTaskQueue locks itself.
    DelayedTaskQueue timers_;
    // Under its own lock, unannotated: a Gate locks itself.
    Gate done_;
    Gate runEnded_ ORVANE_GUARDED_BY(lock_);

    std::string phase_ ORVANE_GUARDED_BY(lock_) = "preparing";
    std::string startedAt_ ORVANE_GUARDED_BY(lock_);
    std::optional<std::string> revisionId_ ORVANE_GUARDED_BY(lock_);
    JSValue audio_ ORVANE_GUARDED_BY(lock_) = JSValue(JSValue::Array{});
    std::vector<Track> tracks_ ORVANE_GUARDED_BY(lock_);
    std::optional<std::string> currentSource_ ORVANE_GUARDED_BY(lock_);
    ReprocessingSegments segments_ ORVANE_GUARDED_BY(lock_);
    std::shared_ptr<SpeechSession> speech_ ORVANE_GUARDED_BY(lock_);
    bool ready_ ORVANE_GUARDED_BY(lock_) = false;
    bool startFailed_ ORVANE_GUARDED_BY(lock_) = false;
    bool recognitionFinished_ ORVANE_GUARDED_BY(lock_) = false;
    std::optional<std::string> failure_ ORVANE_GUARDED_BY(lock_);
    std::optional<Outcome> outcome_ ORVANE_GUARDED_BY(lock_);
    std::optional<std::string> recovery_ ORVANE_GUARDED_BY(lock_);
    bool checkpointRequested_ ORVANE_GUARDED_BY(lock_) = false;
    std::optional<WorkClock::TimePoint> lastCheckpoint_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
