/*
 * Runs one reprocessing job: it checks the meeting and speech provider, opens a new transcript
 * revision, streams the saved audio to a speech session and saves what comes back. The run thread
 * goes through prepare(), decode() and finalize(), while speech lines arrive through receive() and
 * checkpoints run on the storage queue. They share their state under lock_, and methods ending in
 * "Locked" expect the caller to hold it. Every ending goes through terminate(), where the first
 * outcome wins and starts finish() on a thread of its own. Work still in progress notices that
 * outcome at its next abort check and unwinds by throwing.
 */
#include "CoreDomain/Transcription/TranscriptReprocessingJob.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Recording/LiveTranscript.hpp"
#include "CoreDomain/Transcripts/TranscriptSegments.hpp"
#include "CoreDomain/Work/Locked.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace transcript_reprocessing_detail {

// Also stands in for any exception that is not a ReprocessingError, so the text of lower layers
// does not reach the job's message.
const char* const preparationFailure =
    "Saved audio could not be prepared for transcription. Retry reprocessing. The original files are unchanged.";
const char* const abortMessage = "Transcript reprocessing was cancelled. Original files are unchanged.";
const char* const timeLimit = "Transcript reprocessing exceeded its time limit. The original transcript is unchanged.";
const char* const notCompleted =
    "Stop and save the meeting before reprocessing. Interrupted audio is not supported by this first version.";
const char* const notReady =
    "Local transcription is not ready. Prepare the language in Recording options, then try again. No model was "
    "downloaded.";
const char* const badTimeline = "Every saved track needs a supported timeline before reprocessing.";
const char* const invalidTracks = "The saved audio tracks are invalid.";
const char* const operationTimedOut =
    "Transcript reprocessing stopped because an audio operation timed out. The original files are unchanged.";
const char* const outOfOrder = "Reprocessing audio arrived out of order.";
const char* const offTimeline = "The decoded audio does not match the saved timeline.";
const char* const unrepresentableGap = "The audio gap cannot be represented on its saved sample clock.";
const char* const endMissed =
    "Saved audio decoding did not reach the expected end. No completed transcript revision was saved.";
const char* const speechFailed = "Local transcription failed.";
const char* const invalidTranscript =
    "The speech provider returned an invalid transcript. Original files are unchanged.";
const char* const progressFailed =
    "Transcription progress could not be saved. Check storage permissions and free space. The original files are "
    "unchanged.";
const char* const audioChanged = "The saved recording changed during reprocessing. The result was not accepted.";
const char* const sourceStopped =
    "Transcription stopped for an audio source. Review the available text; the original transcript is unchanged.";
const char* const notFinalized =
    "Some speech could not be finalized. Review the available text; the original transcript is unchanged.";
const char* const saveFailed =
    "The transcript revision could not be saved. Reload the meeting to check its status. The original files are "
    "unchanged.";
const char* const saveTimedOut =
    "Saving the transcript revision timed out. The original files are unchanged, but the new revision's save could not "
    "be confirmed. Reload the meeting to check it.";

// Milliseconds by which a chunk's start may differ from the timeline without counting as a gap or
// an overlap.
constexpr double timelineTolerance = 0.1;
// How far decoded audio may end from a track's saved end, in milliseconds. With offset 500 and
// duration 10000 the end is 10500, so reachedEnd() accepts 10250 to 10750.
constexpr double endToleranceMs = 250;
// Extra time a recognized segment may run past its track's end. For a track ending at 10500 ms, a
// segment ending at 11500 is accepted and a later one fails the job.
constexpr double segmentSlackMs = 1000;
// Eight hours in milliseconds (8 * 60 * 60 * 1000), the limit for a track's offset plus its
// duration.
constexpr double longestTimelineMs = 28'800'000;
constexpr std::int64_t maximumMessageUnits = 1000;

// The job's own failure: its message is the job's failure text.
struct ReprocessingError : std::exception {
    explicit ReprocessingError(std::string message) : message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }
    std::string message;
};

// A missing or non-boolean isFinal counts as not final, so such a segment is treated as pending
// and keeps the job from ending as completed.
bool isFinal(const JSValue& segment) {
    const JSValue* value = segment["isFinal"];
    return value != nullptr && value->boolean() == std::optional<bool>(true);
}

std::string segmentText(const JSValue& segment) {
    const std::string* value = segment.stringMember("text");
    return value ? *value : std::string();
}

std::chrono::milliseconds wholeMs(double seconds) { return wholeMilliseconds(seconds); }

// The result of the final write handed from the storage queue to the end thread.
enum class WriteResult { pending, saved, failed };

}  // namespace transcript_reprocessing_detail

using namespace transcript_reprocessing_detail;

// These strings serve both as the job's last phase and as the status stored with the revision, so
// changing one changes saved data.
std::string_view TranscriptReprocessingJob::rawValue(Status status) noexcept {
    switch (status) {
        case Status::completed:
            return "completed";
        case Status::incomplete:
            return "incomplete";
        case Status::cancelled:
            return "cancelled";
        case Status::failed:
            return "failed";
    }
    // Reached only by a value outside the enumerators, which a cast could produce; it reads as a
    // failure.
    return "failed";
}

// The job must be owned by a shared_ptr from the beginning, because start() and terminate() call
// shared_from_this().
std::shared_ptr<TranscriptReprocessingJob> TranscriptReprocessingJob::make(
    std::string id, TranscriptReprocessingRequest request, TranscriptReprocessingContext context,
    TranscriptReprocessingLimits limits, std::function<std::int64_t()> now, Ended ended) {
    return std::shared_ptr<TranscriptReprocessingJob>(new TranscriptReprocessingJob(
        std::move(id), std::move(request), std::move(context), std::move(limits), std::move(now), std::move(ended)));
}

// storage_ and timers_ read limits_.clock while they are built. Members are initialized in the
// order the class declares them, so limits_ has to be declared before both.
TranscriptReprocessingJob::TranscriptReprocessingJob(std::string id, TranscriptReprocessingRequest request,
                                                     TranscriptReprocessingContext context,
                                                     TranscriptReprocessingLimits limits,
                                                     std::function<std::int64_t()> now, Ended ended)
    : id_(std::move(id)),
      request_(std::move(request)),
      context_(std::move(context)),
      limits_(std::move(limits)),
      now_(std::move(now)),
      ended_(std::move(ended)),
      storage_("orvane.transcript.reprocessing.storage", limits_.clock),
      timers_("orvane.transcript.reprocessing.timer", limits_.clock) {}

TranscriptReprocessingJob::~TranscriptReprocessingJob() = default;

void TranscriptReprocessingJob::start() {
    std::weak_ptr<TranscriptReprocessingJob> weak = weak_from_this();
    // The timer holds the job weakly, so a job that ended early is not kept alive until its time
    // limit. If the limit fires after another outcome was set, terminate() ignores it.
    timers_.after(wholeMs(limits_.jobSeconds), [weak] {
        if (auto job = weak.lock()) job->terminate(Status::failed, std::string(timeLimit));
    });
    // Shares the job: it may outlive its owner.
    WorkThread::start("orvane.transcript.reprocessing", runStackBytes, [self = shared_from_this()] {
        CoreReleaseGuard leaving("transcript_reprocessing_release_failed", "ending a reprocessing run",
                                 [&] { self->runEnded().open(); });
        self->run();
    }).detach();
}

// Turns exceptions into an outcome. When a step threw because the job had already ended, the
// terminate() call here changes nothing, as the earlier outcome stands.
void TranscriptReprocessingJob::run() {
    try {
        prepare();
        decode();
        finalize();
    } catch (const ReprocessingError& error) {
        terminate(Status::failed, error.message);
    } catch (...) {
        terminate(Status::failed, std::string(preparationFailure));
    }
}

// May be called from any of the job's threads, but not with lock_ held, since it takes that lock.
// Only the first call has an effect, so finish() runs at most once per job.
void TranscriptReprocessingJob::terminate(Status status, std::optional<std::string> reason) {
    {
        MutexLock guard(lock_);
        if (outcome_) return;
        outcome_ = Outcome{status, reason};
        phase_ = "finalizing";
    }
    // Wakes prepare() if it is still waiting for the speech process to become ready.
    changed_.notify_all();
    // Shares the job: it may outlive its owner.
    WorkThread::start("orvane.transcript.reprocessing.end", runStackBytes, [self = shared_from_this(), status, reason] {
        self->finish(status, reason);
    }).detach();
}

JSValue TranscriptReprocessingJob::snapshot() {
    MutexLock guard(lock_);
    return snapshotLocked();
}

// Makes provider text fit for a one-line message: line and paragraph separators, control and
// format characters become spaces, then the text is cut and trimmed. "Model\nfailed\n" becomes
// "Model failed". The result can be empty, which the caller has to handle.
std::string TranscriptReprocessingJob::clean(std::string_view input) {
    std::string spaced;
    spaced.reserve(input.size());
    for (std::size_t at = 0; at < input.size();) {
        const DecodedScalar decoded = decodeScalar(input, at);
        const auto type = u_charType(static_cast<UChar32>(decoded.scalar));
        const bool blank = type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR || type == U_CONTROL_CHAR ||
                           type == U_FORMAT_CHAR;
        appendUTF8(spaced, blank ? U' ' : decoded.scalar);
        at += decoded.length;
    }
    // Trimming comes after the cut, so a space left at the cut point is removed too.
    return JSText::trim(JSText::prefix(spaced, maximumMessageUnits));
}

// --- checks shared by the steps ---

void TranscriptReprocessingJob::throwAbortLocked() {
    // failure_ is more specific than the general cancellation text, so it is preferred when a step
    // has recorded one.
    throw ReprocessingError(failure_ ? *failure_ : std::string(abortMessage));
}

void TranscriptReprocessingJob::abortCheckLocked() {
    if (outcome_) throwAbortLocked();
}

void TranscriptReprocessingJob::abortCheck() {
    MutexLock guard(lock_);
    abortCheckLocked();
}

bool TranscriptReprocessingJob::cancelled() {
    MutexLock guard(lock_);
    return outcome_.has_value();
}

// Takes lock_ through cancelled() and in its handler, so callers must not hold it. An error raised
// after the job ended is reported as the abort, not as an audio problem.
JSValue TranscriptReprocessingJob::inspect() {
    try {
        return context_.audio->inspect(request_.meetingId,
                                       request_.audioVersionId ? &*request_.audioVersionId : nullptr, request_.cleanup,
                                       [this] { return cancelled(); });
    } catch (...) {
        MutexLock guard(lock_);
        abortCheckLocked();
        throw ReprocessingError(preparationFailure);
    }
}

// The pointer refers into tracks_, so it may be used only while lock_ is held. Returns null for an
// unknown source.
TranscriptReprocessingJob::Track* TranscriptReprocessingJob::trackLocked(std::string_view source) {
    for (auto& track : tracks_) {
        if (track.source == source) return &track;
    }
    return nullptr;
}

// --- prepare ---

void TranscriptReprocessingJob::prepare() {
    // The steps go from checks to changes: the revision is created only after the meeting, the
    // speech provider and the tracks have been accepted, so a refusal before that leaves no
    // revision to close.
    JSObject detail;
    try {
        detail = context_.library->read(request_.meetingId, "current", std::nullopt).detail;
    } catch (...) {
        throw ReprocessingError(preparationFailure);
    }
    abortCheck();
    const std::string* status = detail.stringMember("recordingStatus");
    const std::string* startedAt = detail.stringMember("startedAt");
    if (status == nullptr || *status != "completed" || startedAt == nullptr) throw ReprocessingError(notCompleted);
    try {
        context_.library->ensureCurrentTranscript(request_.meetingId);
    } catch (...) {
        throw ReprocessingError(preparationFailure);
    }
    {
        MutexLock guard(lock_);
        abortCheckLocked();
        startedAt_ = *startedAt;
    }

    const JSValue availability =
        context_.readiness->availability(request_.locale, false, {}, [this] { return cancelled(); });
    abortCheck();
    const std::string* readyStatus = availability.stringMember("status");
    const JSValue* local = availability["local"];
    const std::string* providerId = availability.stringMember("providerId");
    // Being ready is not enough: the provider must report itself as local and be the very one this
    // job was set up with, because its id is stored in the revision.
    if (readyStatus == nullptr || *readyStatus != "ready" || local == nullptr ||
        local->boolean() != std::optional<bool>(true) || providerId == nullptr ||
        *providerId != context_.speechProvider.id) {
        const std::string* message = availability.stringMember("message");
        throw ReprocessingError(message ? *message : std::string(notReady));
    }

    const JSValue inspection = inspect();
    abortCheck();
    std::vector<Track> tracks;
    const JSValue* playback = inspection["playback"];
    const JSValue* entries = playback ? (*playback)["tracks"] : nullptr;
    if (entries != nullptr && entries->array() != nullptr) {
        for (const JSValue& entry : *entries->array()) {
            const std::string* source = entry.stringMember("source");
            const auto offsetMs = entry.numberMember("offsetMs");
            const auto durationMs = entry.numberMember("durationMs");
            // Offsets may be zero but durations may not. One bad track refuses the whole job
            // instead of being skipped, so no transcript is made from part of the timeline. For
            // example, offset 28,000,000 with duration 900,000 adds up to 28,900,000 and is
            // refused.
            if (source == nullptr || !offsetMs || !durationMs || !std::isfinite(*offsetMs) ||
                !std::isfinite(*durationMs) || *offsetMs < 0 || *durationMs <= 0 ||
                *offsetMs + *durationMs > longestTimelineMs) {
                throw ReprocessingError(badTimeline);
            }
            Track track;
            track.source = *source;
            track.offsetMs = *offsetMs;
            track.durationMs = *durationMs;
            tracks.push_back(std::move(track));
        }
    }
    // Missing playback or track data also ends here, as an empty list. Two tracks must have
    // different sources, because trackLocked() finds a track by its source alone.
    if (tracks.empty() || tracks.size() > 2 || (tracks.size() == 2 && tracks[0].source == tracks[1].source)) {
        throw ReprocessingError(invalidTracks);
    }
    const JSValue* audio = inspection["audio"];
    {
        MutexLock guard(lock_);
        // Missing audio data is stored as an empty array. finalize() makes the same substitution,
        // so data absent both times compares as unchanged.
        audio_ = audio ? *audio : JSValue(JSValue::Array{});
        tracks_ = tracks;
    }

    std::string revisionId;
    try {
        const JSValue created =
            context_.revisions->create(request_.meetingId, id_, JSValue(context_.speechProvider.id),
                                       JSValue(request_.locale), audio ? *audio : JSValue(JSValue::Array{}));
        const std::string* id = created.stringMember("id");
        if (id == nullptr) throw ReprocessingError(preparationFailure);
        revisionId = *id;
    } catch (...) {
        throw ReprocessingError(preparationFailure);
    }
    {
        // The outcome is checked and revisionId_ is set under one lock. Once an outcome exists
        // revisionId_ stays empty, so finish() will not close this revision and it has to be
        // closed here.
        MutexLock guard(lock_);
        if (outcome_) {
            // Cancelled while the revision was being made: it still gets its end.
            const Outcome outcome = *outcome_;
            // The task carries copies of all it needs and does not refer to the job, so the
            // revision can be closed even after the job is gone.
            storage_.async([revisions = context_.revisions, meetingId = request_.meetingId, revisionId, owner = id_,
                            outcome] {
                try {
                    revisions->finish(meetingId, revisionId, owner, rawValue(outcome.status), std::nullopt,
                                      outcome.reason ? std::optional<JSValue>(JSValue(*outcome.reason)) : std::nullopt,
                                      std::nullopt);
                } catch (...) {
                }
            });
            throw ReprocessingError(abortMessage);
        }
        revisionId_ = revisionId;
    }

    // The job keeps the session in speech_. A strong reference in the callback would let the two
    // keep each other alive.
    std::weak_ptr<TranscriptReprocessingJob> weak = weak_from_this();
    auto speech =
        SpeechSession::make(request_.locale, context_.speechProvider.arguments, [weak](const std::string& line) {
            if (auto job = weak.lock()) job->receive(line);
        });
    {
        // The session is stored before it starts, so that finish() can abandon it if the job ends
        // during startup.
        MutexLock guard(lock_);
        abortCheckLocked();
        speech_ = speech;
    }
    // Started without lock_, because receive() needs that lock to record the ready or error line.
    speech->start(*context_.launcher, context_.speechExecutable, speechStartupSeconds);
    MutexLock guard(lock_);
    // One fixed deadline covers the whole wait, so early wakeups do not extend it. The flags are
    // tested again on timeout, so a ready line that lands right at the deadline still counts.
    const auto deadline = std::chrono::steady_clock::now() + wholeMs(limits_.operationSeconds);
    while (!ready_ && !startFailed_ && !outcome_) {
        if (guard.waitUntil(changed_, deadline) == std::cv_status::timeout && !ready_ && !startFailed_ && !outcome_)
            throw ReprocessingError(operationTimedOut);
    }
    // The outcome comes before startFailed_, so a job cancelled during a failing start is reported
    // as cancelled.
    abortCheckLocked();
    if (startFailed_) throw ReprocessingError(preparationFailure);
}

// --- speech lines ---

void TranscriptReprocessingJob::receive(const std::string& line) {
    // Carries the failure out of the locked block, because terminate() takes lock_ itself.
    std::optional<std::string> failed;
    {
        MutexLock guard(lock_);
        if (outcome_) return;
        JSValue message;
        try {
            message = JSValue::parse(line);
        } catch (...) {
            return;
        }
        const std::string* type = message.stringMember("type");
        if (type == nullptr) return;
        if (*type == "ready") {
            ready_ = true;
            changed_.notify_all();
        } else if (*type == "error") {
            // After the ready line an error ends the job with the provider's own cleaned text.
            // Before it, only startFailed_ is set, and the waiting prepare() reports the general
            // preparation failure.
            if (ready_) {
                const std::string* raw = message.stringMember("message");
                std::string cleaned = clean(raw ? *raw : std::string());
                if (cleaned.empty()) cleaned = speechFailed;
                // Set before terminate() is called, so a step that aborts in the meantime, and
                // each later snapshot, already has the specific message.
                failure_ = cleaned;
                failed = cleaned;
            } else {
                startFailed_ = true;
                changed_.notify_all();
            }
        } else if (*type == "source-error") {
            const std::string* source = message.stringMember("source");
            if (Track* track = source ? trackLocked(*source) : nullptr) {
                // Losing one source does not stop the job: decoding goes on and finalize() ends it
                // as incomplete.
                track->failed = true;
                requestCheckpointLocked();
            }
        } else if (*type == "segment") {
            try {
                addLocked(message);
            } catch (...) {
                failure_ = invalidTranscript;
                failed = invalidTranscript;
            }
        }
    }
    if (failed) terminate(Status::failed, failed);
}

// Checks a segment against its track and stores it. Anything thrown here becomes invalidTranscript
// in receive().
void TranscriptReprocessingJob::addLocked(const JSValue& line) {
    JSValue segment = TranscriptSegments::validate(line);
    const std::string* source = segment.stringMember("source");
    Track* track = source ? trackLocked(*source) : nullptr;
    if (track == nullptr) throw ReprocessingError(invalidTranscript);
    // Segments for a source that has already failed are ignored rather than treated as errors,
    // since such lines can still be on their way.
    if (track->failed) return;
    const auto endMs = segment.numberMember("endMs");
    if (!endMs || *endMs > track->offsetMs + track->durationMs + segmentSlackMs) {
        throw ReprocessingError(invalidTranscript);
    }
    // Read before the segment is moved into the store, after which its contents can no longer be
    // relied on.
    const bool final = isFinal(segment);
    switch (segments_.add(std::move(segment), maximumSegments, maximumTextUnits)) {
        case ReprocessingSegments::Added::keptFinal:
            return;
        case ReprocessingSegments::Added::overLimit:
            throw ReprocessingError(invalidTranscript);
        case ReprocessingSegments::Added::placed:
            break;
    }
    // Checkpoints save final segments only, so a provisional one gives no reason to write.
    if (final) requestCheckpointLocked();
}

// --- decode ---

void TranscriptReprocessingJob::decode() {
    // Works on copies so that lock_ is free during decoding, when receive() and checkpoints need
    // it. Tracks are decoded one after another, and each must reach its end before the next
    // begins.
    std::vector<Track> tracks;
    JSValue audio;
    {
        MutexLock guard(lock_);
        phase_ = "decoding";
        tracks = tracks_;
        audio = audio_;
    }
    for (const Track& track : tracks) {
        abortCheck();
        // Stays empty when the saved audio names no revision for this source, and the store is
        // then asked without one.
        std::optional<std::string> audioRevisionId;
        if (const JSValue::Array* entries = audio.array()) {
            for (const JSValue& entry : *entries) {
                const std::string* source = entry.stringMember("source");
                if (source != nullptr && *source == track.source) {
                    if (const std::string* id = entry.stringMember("audioRevisionId")) audioRevisionId = *id;
                    break;
                }
            }
        }
        std::pair<SavedAudioFile, std::function<void()>> opened;
        try {
            opened =
                context_.audio->openForDecoding(request_.meetingId, track.source, audioRevisionId, request_.cleanup);
        } catch (...) {
            MutexLock guard(lock_);
            abortCheckLocked();
            throw ReprocessingError(preparationFailure);
        }
        try {
            SavedAudioDecoder::decode(
                opened.first, context_.opus.get(), [this] { abortCheck(); },
                [this](const SavedAudioChunk& chunk) { append(chunk); });
        } catch (const ReprocessingError&) {
            // The function returned with the opened file has to be called on every way out.
            // ReprocessingError passes through unchanged because append() and abortCheck() already
            // chose its message.
            opened.second();
            throw;
        } catch (...) {
            opened.second();
            MutexLock guard(lock_);
            abortCheckLocked();
            throw ReprocessingError(preparationFailure);
        }
        // Called before endTrackLocked(), which throws when the track stopped short of its end.
        opened.second();
        MutexLock guard(lock_);
        endTrackLocked(track.source);
    }
}

// Sends one decoded chunk, with silence in front for any gap since the track's last audio. The
// track's progress is updated only after the send succeeded, so checkpoints do not count audio
// that was not accepted.
void TranscriptReprocessingJob::append(const SavedAudioChunk& chunk) {
    // A chunk with no sample rate or no channels counts as zero frames, which place() rejects
    // before the rate is used as a divisor.
    const std::int64_t frames = chunk.sampleRate > 0 && chunk.channels > 0 ? chunk.frames() : 0;
    const double endMs = frames > 0 ? chunk.endMs() : chunk.startMs;
    Track track;
    std::shared_ptr<SpeechSession> speech;
    {
        // Copies the track and the session, then releases the lock: a send can wait, and receive()
        // must be able to handle incoming lines meanwhile.
        MutexLock guard(lock_);
        abortCheckLocked();
        const Track* known = trackLocked(chunk.source);
        if (known == nullptr || known->finished || !speech_) throw ReprocessingError(outOfOrder);
        track = *known;
        speech = speech_;
    }
    const Placement placement = place(track, chunk);
    if (placement.failure) throw ReprocessingError(*placement.failure);
    const double rate = chunk.sampleRate;
    std::int64_t missing = placement.silenceFrames;
    double cursor = track.endMs;
    while (missing > 0) {
        abortCheck();
        // Silence goes out in pieces of at most 100 ms, with an abort check before each. A 250 ms
        // gap at 48000 Hz is 12000 frames, sent as 4800, 4800 and 2400, and the cursor moves on by
        // 100, 100 and 50 ms.
        const std::int64_t slice = std::min<std::int64_t>(missing, chunk.sampleRate / 10);
        // Two bytes per sample, so 4800 frames of one channel are 9600 zero bytes.
        const std::vector<std::uint8_t> silence(static_cast<std::size_t>(slice * chunk.channels * 2), 0);
        pacedSend(speech, chunk.source, chunk.sampleRate, chunk.channels, cursor, silence);
        missing -= slice;
        cursor += static_cast<double>(slice) * 1000.0 / rate;
    }
    abortCheck();
    pacedSend(speech, chunk.source, chunk.sampleRate, chunk.channels, chunk.startMs, chunk.pcm);
    MutexLock guard(lock_);
    abortCheckLocked();
    Track* kept = trackLocked(chunk.source);
    // Only decoded frames are counted. Inserted silence moves endMs forward but is not added to
    // frames.
    kept->frames += frames;
    kept->endMs = endMs;
    kept->sampleRate = chunk.sampleRate;
    kept->channels = chunk.channels;
    currentSource_ = chunk.source;
    requestCheckpointLocked();
}

// Decides where a chunk goes without changing the track, and returns either the silence needed
// before it or a failure text.
TranscriptReprocessingJob::Placement TranscriptReprocessingJob::place(const Track& track,
                                                                      const SavedAudioChunk& chunk) {
    const std::int64_t frames = chunk.sampleRate > 0 && chunk.channels > 0 ? chunk.frames() : 0;
    // A chunk may hold at most 100 ms, may not start before the track's offset or overlap audio
    // already sent, and must keep the sample rate and channel count of the track's first chunk. At
    // 16000 Hz the limit is 1600 frames.
    if (frames <= 0 || frames > chunk.sampleRate / 10 || track.offsetMs > chunk.startMs + timelineTolerance ||
        track.endMs > chunk.startMs + timelineTolerance ||
        chunk.endMs() > track.offsetMs + track.durationMs + endToleranceMs ||
        (track.sampleRate && *track.sampleRate != chunk.sampleRate) ||
        (track.channels && *track.channels != chunk.channels)) {
        return Placement{0, std::string(offTimeline)};
    }
    const double rate = chunk.sampleRate;
    // The gap in whole frames: from 1000 ms to 1250 ms at 16000 Hz it is 250 * 16000 / 1000 =
    // 4000.
    const std::int64_t missing = std::llround((chunk.startMs - track.endMs) * rate / 1000.0);
    // Rounding to whole frames must still land within 0.1 ms of the chunk's start. The error is at
    // most half a frame, 500 / rate ms: about 0.03 ms at 16000 Hz, so this can fail only below
    // 5000 Hz.
    if (std::fabs(track.endMs + static_cast<double>(missing) * 1000.0 / rate - chunk.startMs) > timelineTolerance) {
        return Placement{0, std::string(unrepresentableGap)};
    }
    // A start slightly before endMs, within the tolerance, gives a negative count, which means no
    // silence.
    return Placement{std::max<std::int64_t>(missing, 0), std::nullopt};
}

// At least one real frame is required, so a track shorter than the tolerance cannot pass without
// any audio.
bool TranscriptReprocessingJob::reachedEnd(const Track& track) {
    return track.frames >= 1 && std::fabs(track.endMs - (track.offsetMs + track.durationMs)) <= endToleranceMs;
}

// Waits for the session to take the audio, up to the operation limit. A refused send counts as a
// timeout only if the job has not ended, because ending it also abandons the session.
void TranscriptReprocessingJob::pacedSend(const std::shared_ptr<SpeechSession>& speech, const std::string& source,
                                          int sampleRate, int channels, double startMs,
                                          const std::vector<std::uint8_t>& pcm) {
    if (speech->sendAndWait(source, sampleRate, channels, startMs, pcm, limits_.operationSeconds)) return;
    MutexLock guard(lock_);
    abortCheckLocked();
    throw ReprocessingError(operationTimedOut);
}

void TranscriptReprocessingJob::endTrackLocked(const std::string& source) {
    abortCheckLocked();
    Track* track = trackLocked(source);
    if (track == nullptr || track->finished || !reachedEnd(*track)) {
        throw ReprocessingError(endMissed);
    }
    track->finished = true;
    requestCheckpointLocked();
}

// --- checkpoints ---

void TranscriptReprocessingJob::requestCheckpointLocked() {
    if (!revisionId_ || outcome_ || checkpointRequested_) return;
    checkpointRequested_ = true;
    const auto spacing = std::chrono::duration_cast<WorkClock::TimePoint::duration>(
        std::chrono::duration<double>(std::clamp(limits_.checkpointIntervalSeconds, 0.1, 5.0)));
    auto delay = WorkClock::TimePoint::duration::zero();
    // With a spacing of 2 s and the last checkpoint 0.5 s ago, the delay is 1.5 s; after 3 s the
    // difference is negative and the delay is zero. The first checkpoint does not wait.
    if (lastCheckpoint_) delay = std::max(delay, *lastCheckpoint_ + spacing - limits_.clock->now());
    storage_.after(std::chrono::duration_cast<std::chrono::milliseconds>(delay), [weak = weak_from_this()] {
        // A job nobody holds any more has ended; its checkpoints are moot.
        if (auto self = weak.lock()) self->writeCheckpoint();
    });
}

// Copies the records under lock_ and writes them without it, so a slow disk does not hold up audio
// or speech lines.
void TranscriptReprocessingJob::writeCheckpoint() {
    JSValue transcript;
    JSValue processing;
    std::string revisionId;
    {
        MutexLock guard(lock_);
        // Cleared before the records are copied, so a change that comes in during the write can
        // ask for another checkpoint.
        checkpointRequested_ = false;
        if (outcome_ || !revisionId_) return;
        lastCheckpoint_ = limits_.clock->now();
        transcript = transcriptLocked("incomplete", true, std::nullopt);
        processing = processingLocked(false);
        revisionId = *revisionId_;
    }
    try {
        context_.revisions->checkpoint(request_.meetingId, revisionId, id_, transcript, processing);
    } catch (...) {
        {
            MutexLock guard(lock_);
            // Left alone once an outcome exists, so a late write error does not replace the
            // message of a job that ended for another reason.
            if (!outcome_) failure_ = progressFailed;
        }
        terminate(Status::failed, std::string(progressFailed));
    }
}

// --- finalize and finish ---

void TranscriptReprocessingJob::finalize() {
    std::shared_ptr<SpeechSession> speech;
    {
        MutexLock guard(lock_);
        abortCheckLocked();
        phase_ = "finalizing";
        speech = speech_;
    }
    // Called without lock_, because the last segments can still arrive through receive() while the
    // session stops. The result is judged only after this returns.
    if (speech) speech->stop(limits_.speechStopSeconds);
    JSValue audio;
    {
        MutexLock guard(lock_);
        abortCheckLocked();
        // Set only when the session was stopped with the job still running. processingLocked()
        // needs it to call a source completed.
        recognitionFinished_ = true;
        audio = audio_;
    }
    const JSValue inspection = inspect();
    const JSValue* now = inspection["audio"];
    // Compares the audio data with what prepare() saw, so that a transcript is not accepted for a
    // recording that has since changed.
    if (!((now ? *now : JSValue(JSValue::Array{})) == audio)) throw ReprocessingError(audioChanged);
    Outcome outcome{Status::completed, std::nullopt};
    {
        MutexLock guard(lock_);
        // A failed source outranks unfinished segments when both apply, since it explains the
        // missing text better.
        const bool sourceFailed = std::any_of(tracks_.begin(), tracks_.end(), [](const Track& t) { return t.failed; });
        const bool pending = segments_.any([](const JSValue& s) { return !isFinal(s); });
        if (sourceFailed) {
            outcome = Outcome{Status::incomplete, std::string(sourceStopped)};
        } else if (pending) {
            outcome = Outcome{Status::incomplete, std::string(notFinalized)};
        }
    }
    // If the time limit or a cancellation got in first, this call is ignored and the earlier
    // outcome stands.
    terminate(outcome.status, outcome.reason);
}

// Closes the revision and reports the end. It runs once, on the thread terminate() started, and
// the phase stays "finalizing" until the final write is settled.
void TranscriptReprocessingJob::finish(Status status, std::optional<std::string> reason) {
    std::shared_ptr<SpeechSession> speech;
    {
        MutexLock guard(lock_);
        speech = speech_;
    }
    // Called without lock_, so that a line being handled in receive() can still get the lock.
    if (speech) speech->abandon();

    std::optional<std::string> revisionId;
    JSValue transcript;
    JSValue processing;
    {
        MutexLock guard(lock_);
        revisionId = revisionId_;
        if (revisionId) {
            // A cancelled or failed job still saves the text it has, marked "incomplete", while
            // the revision itself gets the exact status. Unlike a checkpoint, this also includes
            // segments that are not final.
            transcript = transcriptLocked(status == Status::completed ? "completed" : "incomplete", false, reason);
            processing = processingLocked(true);
        } else {
            phase_ = std::string(rawValue(status));
        }
    }
    bool finalText = false;
    if (revisionId) {
        // Shared with the storage task, so a write that ends after the wait below has given up
        // still has valid objects to report to.
        auto result = std::make_shared<Locked<WriteResult>>(WriteResult::pending);
        auto written = std::make_shared<Gate>();
        storage_.async([revisions = context_.revisions, meetingId = request_.meetingId, revisionId = *revisionId,
                        owner = id_, status, transcript, reason, processing, result, written] {
            try {
                revisions->finish(meetingId, revisionId, owner, rawValue(status), transcript,
                                  reason ? std::optional<JSValue>(JSValue(*reason)) : std::nullopt, processing);
                result->set(WriteResult::saved);
            } catch (...) {
                result->set(WriteResult::failed);
            }
            written->open();
        });
        // Waits up to twice the storage limit, so 20 s for a limit of 10 s. If the time runs out,
        // result is still pending and the message says the save could not be confirmed, since the
        // write may yet succeed.
        written->waitUntil(Gate::Clock::now() + wholeMs(2 * limits_.storageSeconds));
        const WriteResult outcome = result->get();
        MutexLock guard(lock_);
        if (outcome == WriteResult::saved) {
            phase_ = std::string(rawValue(status));
            if (status == Status::completed || status == Status::incomplete) {
                // True only if the revision was saved and some final segment holds more than
                // blanks, so a silent recording reports no final text.
                finalText = segments_.any([](const JSValue& segment) {
                    return isFinal(segment) && !JSText::trimView(segmentText(segment)).empty();
                });
            }
        } else {
            phase_ = "failed";
            recovery_ = "reload-meeting";
            failure_ = outcome == WriteResult::failed ? saveFailed : saveTimedOut;
        }
    }
    JSValue snapshot;
    {
        MutexLock guard(lock_);
        snapshot = snapshotLocked();
    }
    // The callback runs without lock_, so it may call snapshot(). done_ opens after it, even if it
    // throws, so whoever waits on that gate finds the callback finished and is not left waiting.
    try {
        if (ended_) ended_(shared_from_this(), snapshot, finalText);
    } catch (...) {
        done_.open();
        throw;
    }
    done_.open();
}

// --- the records ---

JSValue TranscriptReprocessingJob::snapshotLocked() const {
    JSObject out{{"jobId", JSValue(id_)}, {"meetingId", JSValue(request_.meetingId)}};
    if (revisionId_) out.set("revisionId", JSValue(*revisionId_));
    out.set("phase", JSValue(phase_));
    double inputEndMs = 0;
    if (currentSource_) {
        out.set("source", JSValue(*currentSource_));
        for (const auto& track : tracks_) {
            if (track.source == *currentSource_) inputEndMs = track.endMs;
        }
    }
    out.set("inputEndMs", JSValue(inputEndMs));
    // failure_ comes first because finish() can set it after the outcome, for example when a
    // completed job could not be saved.
    if (failure_) {
        out.set("message", JSValue(*failure_));
    } else if (outcome_ && outcome_->reason) {
        out.set("message", JSValue(*outcome_->reason));
    }
    if (recovery_) out.set("recovery", JSValue(*recovery_));
    return JSValue(std::move(out));
}

JSValue TranscriptReprocessingJob::transcriptLocked(std::string_view status, bool finalOnly,
                                                    const std::optional<std::string>& message) const {
    JSValue::Array segments = segments_.ordered(finalOnly);
    JSObject out{{"schemaVersion", JSValue(1)},
                 {"sessionId", JSValue(request_.meetingId)},
                 {"providerId", JSValue(context_.speechProvider.id)},
                 {"locale", JSValue(request_.locale)},
                 {"startedAt", JSValue(startedAt_)},
                 {"status", JSValue(status)},
                 {"segments", JSValue(std::move(segments))}};
    if (message) out.set("message", JSValue(*message));
    return JSValue(std::move(out));
}

// Describes each source for the revision. A failed source stays "failed" whatever else holds;
// otherwise the state depends on whether this is a checkpoint or the final record.
JSValue TranscriptReprocessingJob::processingLocked(bool terminal) const {
    JSValue::Array sources;
    for (const auto& track : tracks_) {
        std::string state;
        if (track.failed) {
            state = "failed";
        } else if (terminal) {
            const bool pending = segments_.any([&](const JSValue& segment) {
                const std::string* source = segment.stringMember("source");
                return source != nullptr && *source == track.source && !isFinal(segment);
            });
            // In the final record a source is completed only if the session was stopped normally
            // and none of its own segments is pending. If one of two sources has a pending
            // segment, that one is "interrupted" and the other can still be "completed".
            state = recognitionFinished_ && !pending ? "completed" : "interrupted";
        } else {
            state = track.finished ? "input-complete" : "processing";
        }
        JSObject entry{{"source", JSValue(track.source)},
                       {"state", JSValue(state)},
                       {"inputEndMs", JSValue(track.endMs)},
                       {"inputFrames", JSValue(track.frames)}};
        // The format is known only after the first chunk, so a source without any audio has
        // neither key.
        if (track.sampleRate) {
            entry.set("sampleRate", JSValue(*track.sampleRate));
            if (track.channels) entry.set("channels", JSValue(*track.channels));
        }
        if (track.failed) entry.set("failureCode", JSValue("recognition-failed"));
        sources.push_back(JSValue(std::move(entry)));
    }
    return JSValue(JSObject{{"updatedAt", JSValue(JSText::iso(now_()))}, {"sources", JSValue(std::move(sources))}});
}

}  // namespace orvane
