/*
 * Carries one speaker analysis of a meeting from request to stored outcome. `begin` arms the
 * time-out and runs `prepare` on the caller's thread, which checks transcript, audio and runtime,
 * appends a "processing" attempt to the store and creates the spool. A detached thread then
 * decodes the pending sources into the spool, hands off, and diarizes them one after another.
 * Progress goes through `patch`, which changes the stored attempt and refreshes `attempt_`, the
 * copy that later steps read. Failures, cancellation and success end in `complete`, where only the
 * first call has an effect.
 */
#include "CoreDomain/Speakers/MeetingSpeakersJob.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "CoreDomain/Ports/ProcessRunning.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersError.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersStore.hpp"
#include "CoreDomain/Speakers/SpeakerAudio.hpp"
#include "CoreDomain/Speakers/SpeakerChunkMerger.hpp"
#include "CoreDomain/Speakers/SpeakerDecodeRelay.hpp"
#include "CoreDomain/Speakers/SpeakerRuntime.hpp"
#include "CoreDomain/Speakers/SpeakerRuntimeError.hpp"
#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {
namespace {

bool isNonEmptyObject(const JSValue& value) { return value.object() != nullptr && !value.object()->empty(); }

// A duration on the stored 1/16 ms grid, never shorter than measured.
double sixteenths(double durationMs) { return std::ceil(durationMs * 16) * 0.0625; }

// `begin` turns this exception into a MeetingSpeakersError for its caller. Thrown on the analysis
// thread, it only ends the job, and `run` stores a general message instead of this text.
[[noreturn]] void refuse(const char* message, bool unavailable = false) {
    throw MeetingSpeakersJob::Refusal(message, unavailable);
}

// The "audio" entries in their canonical order: a stable sort by source.
JSValue::Array canonicalAudio(JSValue::Array entries) {
    // Lets two inspections be compared without regard to the order of their entries. An entry
    // without a source sorts as if its source were empty.
    std::stable_sort(entries.begin(), entries.end(), [](const JSValue& a, const JSValue& b) {
        return JSText::localeCompare(a.stringMemberCopy("source").value_or(""),
                                     b.stringMemberCopy("source").value_or("")) < 0;
    });
    return entries;
}

// One (source, offset, duration) per playback track.
struct Timing {
    std::string source;
    double offsetMs;
    double durationMs;
};

std::vector<Timing> playbackTimings(const JSValue* playback) {
    std::vector<Timing> timings;
    for (const JSValue& item : JSValue::arrayOrEmpty(playback ? (*playback)["tracks"] : nullptr)) {
        const auto source = isNonEmptyObject(item) ? item.stringMemberCopy("source") : std::nullopt;
        const auto offset = item.numberMember("offsetMs");
        const auto duration = item.numberMember("durationMs");
        // Written as negated comparisons so that NaN is refused too: every ordered comparison with
        // NaN is false.
        if (!source || !offset || !duration || !(*duration > 0) ||
            !(*offset + *duration <= MeetingSpeakersJob::maximumEndMs)) {
            refuse(MeetingSpeakersJob::timingMessage);
        }
        timings.push_back({*source, *offset, *duration});
    }
    return timings;
}

// The playback is the meeting's, with one or two distinct sources, each with
// exactly one saved audio entry of the same offset and a valid digest and size.
void checkSourceIdentity(const JSValue* playback, const std::string& meetingId, const std::vector<Timing>& timings,
                         const JSValue::Array& audio) {
    const char* const identityMessage = MeetingSpeakersJob::identityMessage;
    if (playback == nullptr || !JSValue::isText((*playback)["meetingId"], meetingId)) refuse(identityMessage);
    if (timings.empty() || timings.size() > 2) refuse(identityMessage);
    if (timings.size() == 2 && timings[0].source == timings[1].source) refuse(identityMessage);
    // Equal counts, distinct sources on both sides and an entry found for each timing together
    // make the match one to one, so no saved audio is left over.
    if (audio.size() != timings.size()) refuse(identityMessage);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        if (!isNonEmptyObject(audio[i]) || !JSValue::stringCopy(audio[i]["source"])) refuse(identityMessage);
        for (std::size_t j = 0; j < i; ++j) {
            if (*audio[j]["source"] == *audio[i]["source"]) refuse(identityMessage);
        }
    }
    for (const Timing& timing : timings) {
        const auto entry = std::find_if(audio.begin(), audio.end(),
                                        [&](const JSValue& a) { return JSValue::isText(a["source"], timing.source); });
        if (entry == audio.end()) refuse(identityMessage);
        const auto sha = entry->stringMemberCopy("sha256");
        const auto bytes = entry->numberMember("bytes");
        const auto offset = entry->numberMember("offsetMs");
        // The size must be a whole number of at most 2^53 - 1, the range in which a double holds
        // every integer exactly. The offset must equal the playback offset with no tolerance.
        if (!sha || !JSText::isSHA256(*sha) || !bytes || !(*bytes > 0) || std::floor(*bytes) != *bytes ||
            *bytes > 9'007'199'254'740'991.0 || !offset || *offset != timing.offsetMs) {
            refuse(identityMessage);
        }
    }
}

// The input's tracks; `endMs` is where the last one ends.
JSValue::Array inputTracks(const std::vector<Timing>& timings, const JSValue::Array& audio, double& endMs) {
    // Relies on `checkSourceIdentity` having passed: the entry that is looked up and its digest
    // are dereferenced without another test.
    JSValue::Array tracks;
    endMs = 0;
    for (const Timing& timing : timings) {
        const auto entry = std::find_if(audio.begin(), audio.end(),
                                        [&](const JSValue& a) { return JSValue::isText(a["source"], timing.source); });
        const double duration = sixteenths(timing.durationMs);
        // Tracks may overlap, so the end is a maximum and not a sum. Offsets 0 and 500 with
        // durations 1000 and 800 end at 1000 and 1300, giving 1300.
        endMs = std::max(endMs, timing.offsetMs + duration);
        tracks.push_back(JSObject{{"id", JSValue(timing.source)},
                                  {"source", JSValue(timing.source)},
                                  {"sha256", *(*entry)["sha256"]},
                                  {"offsetMs", JSValue(timing.offsetMs)},
                                  {"durationMs", JSValue(duration)}});
    }
    return tracks;
}

// The attempt a retry names, which must have failed or stopped incomplete.
const JSValue* retriedAttempt(const JSValue::Array& attempts, const std::optional<std::string>& retryOf) {
    // The result points into `attempts`, so the record that holds them must outlive it. Attempts
    // that are cancelled, interrupted or completed cannot be retried.
    if (!retryOf) return nullptr;
    const JSValue* retried = nullptr;
    for (const JSValue& attempt : attempts) {
        if (JSValue::isText(attempt["id"], *retryOf)) {
            retried = &attempt;
            break;
        }
    }
    if (retried == nullptr ||
        !(JSValue::isText((*retried)["status"], "failed") || JSValue::isText((*retried)["status"], "incomplete"))) {
        refuse(MeetingSpeakersJob::retryMessage);
    }
    return retried;
}

// The retried attempt's completed results that this run can keep: same
// transcript, provider, input and configuration.
JSValue::Array reusedResults(const JSValue* retried, const JSValue& detail, const SpeakerJobRequest& request,
                             const std::string& providerId, const JSValue& input, const std::string& configuration) {
    JSValue::Array reused;
    if (retried == nullptr) return reused;
    const auto revision = retried->stringMemberCopy("transcriptRevisionId");
    const JSValue* oldInput = (*retried)["input"];
    const bool qualifies = JSValue::isText((*retried)["transcriptSha256"], *detail["transcriptSha256"]->string()) &&
                           revision == request.transcriptRevisionId &&
                           JSValue::isText((*retried)["providerId"], providerId) && oldInput != nullptr &&
                           SpeakerSchemas::sameInput(*oldInput, input);
    if (qualifies) {
        for (const JSValue& result : JSValue::arrayOrEmpty((*retried)["results"])) {
            const JSValue* provider = result["provider"];
            // Configuration is compared for each result, since an attempt may itself carry results
            // taken over from an earlier one. Results that are not completed are left out, and
            // their sources are analyzed again.
            if (JSValue::isText(result["status"], "completed") && provider != nullptr &&
                JSValue::isText((*provider)["configurationSha256"], configuration)) {
                reused.push_back(result);
            }
        }
    }
    return reused;
}

// `retried` may be null only when `reused` is empty, which `reusedResults` ensures; the loop
// dereferences it. The configuration digest stored here is what `verifyConfiguration` compares
// with for the rest of the job.
JSObject recoveryOf(const JSValue::Array& reused, const JSValue* retried, const std::string& configuration,
                    const std::optional<std::string>& retryOf) {
    JSValue::Array reusedSources;
    for (const JSValue& result : reused) {
        const auto source = SpeakerSchemas::firstSource(result);
        reusedSources.push_back(
            JSObject{{"source", source ? std::optional<JSValue>(JSValue(*source)) : std::nullopt},
                     {"attemptId", *(*retried)["id"]},
                     {"resultId", result["id"] ? std::optional<JSValue>(*result["id"]) : std::nullopt}});
    }
    JSObject recovery{{"schemaVersion", JSValue(1)}, {"configurationSha256", JSValue(configuration)}};
    if (retryOf) recovery.set("retryOf", JSValue(*retryOf));
    recovery.set("reusedSources", JSValue(std::move(reusedSources)));
    recovery.set("sourceFailures", JSValue(JSValue::Array{}));
    return recovery;
}

}  // namespace

MeetingSpeakersJob::MeetingSpeakersJob(std::string id, SpeakerJobRequest request, SpeakerJobContext context,
                                       double timeoutSeconds, HandedOff handedOff, Ended ended,
                                       std::string timeoutMessage)
    : id_(std::move(id)),
      request_(std::move(request)),
      context_(std::move(context)),
      timeoutSeconds_(timeoutSeconds),
      timeoutMessage_(std::move(timeoutMessage)),
      handedOffHook_(std::move(handedOff)),
      endedHook_(std::move(ended)),
      timers_(std::make_unique<DelayedTaskQueue>("orvane.speakers.timer",
                                                 context_.clock ? context_.clock : WorkClock::system())) {}

MeetingSpeakersJob::~MeetingSpeakersJob() = default;

std::string MeetingSpeakersJob::incompleteMessage(std::int64_t completed, std::int64_t total) {
    return "Speaker analysis is incomplete. " + std::to_string(completed) + " of " + std::to_string(total) +
           " audio sources have completed speaker labels. Retry to analyze the remaining sources.";
}

// Cancellation is cooperative: work stops at the next call of this check or where a callee looks
// at the token. Handlers decide between "cancelled" and "failed" by asking the token, not by the
// type of the exception.
void MeetingSpeakersJob::checkCancelled() const {
    if (cancellation_.isCancelled()) throw SpeakerRuntimeError::cancellation();
}

// --- Start ---

void MeetingSpeakersJob::begin() {
    // The timer holds only a weak reference, so a pending time-out does not keep the job alive.
    // The job must already be owned by a shared_ptr, or `shared_from_this` below throws.
    std::weak_ptr<MeetingSpeakersJob> weak = weak_from_this();
    {
        // The callback takes the same lock, so even a very short time-out cannot act before
        // `timer_` is assigned. A time-out of 1.5 seconds becomes 1500 ms; fractions of a
        // millisecond are cut off.
        MutexLock hold(lock_);
        const auto delay = std::chrono::milliseconds(static_cast<std::int64_t>(timeoutSeconds_ * 1000));
        timer_ = timers_->after(delay, [weak] {
            const auto job = weak.lock();
            if (!job) return;
            {
                MutexLock hold(job->lock_);
                if (job->completed_) return;
                // Set before cancelling: work that wakes up from the cancellation and reaches
                // `complete` must find the flag, or the time-out would be recorded as a
                // cancellation by the user.
                job->timedOut_ = true;
            }
            job->cancellation_.cancel();
        });
    }
    try {
        // Runs on the caller's thread, so a refusal reaches the caller as an exception and no
        // analysis thread is started.
        prepare();
        checkCancelled();
        auto self = shared_from_this();
        // Shares the job: it may outlive the caller.
        WorkThread::start("orvane.speakers", threadStackBytes, [self] { self->run(); }).detach();
        return;
    } catch (...) {
        // Kept first, because the job is completed before the error is sorted and rethrown. When
        // the caller sees the exception, the ended hook has been called and any stored attempt has
        // been given its final state if the store accepted it.
        const std::exception_ptr failure = std::current_exception();
        if (cancellation_.isCancelled()) {
            complete("cancelled", cancelledMessage);
        } else {
            complete("failed", couldNotFinishMessage);
        }
        try {
            std::rethrow_exception(failure);
        } catch (const Refusal& refusal) {
            throw MeetingSpeakersError(refusal.message, refusal.unavailable);
        } catch (const MeetingSpeakersError&) {
            throw;
        } catch (...) {
            // Refusals and MeetingSpeakersErrors keep their messages. What is left is logged here,
            // and the caller gets the general sentence.
            CoreBoundaryLog::caught("speakers_job_failed", "running a speaker analysis job");
            throw MeetingSpeakersError(couldNotFinishMessage);
        }
    }
}

JSObject MeetingSpeakersJob::readDetail() {
    const bool revision = request_.transcriptRevisionId.has_value();
    return context_.library->read(request_.meetingId, revision ? "revision" : "original", request_.transcriptRevisionId)
        .detail;
}

JSValue MeetingSpeakersJob::inspect() {
    return context_.audio->inspect(request_.meetingId, nullptr, request_.cleanup,
                                   [this] { return cancellation_.isCancelled(); });
}

void MeetingSpeakersJob::prepare() {
    const JSValue detail(readDetail());
    checkCancelled();
    if (!isAnalyzable(detail, request_) || detail.stringMemberCopy("transcriptSha256") == std::nullopt) {
        refuse(notAnalyzableMessage);
    }
    const SpeakerAvailability availability = context_.runtime->availability();
    checkCancelled();
    // The runtime's own reason is passed on, marked as unavailable so that the caller can tell
    // this refusal from others.
    if (availability.status != "ready") throw Refusal(availability.reason, true);

    // Closes attempts left in "processing" before this job adds its own. It has to come before the
    // store is read below, so that the retry lookup sees their new status.
    retireOrphans(*context_.store, request_.meetingId, JSText::nowMs(),
                  [this]() -> std::optional<std::string> { return id_; });

    const JSValue inspection = inspect();
    checkCancelled();

    // `playback` and `audio` refer into `inspection`, which therefore stays alive to the end of
    // the method.
    const JSValue* playback = inspection["playback"];
    const std::vector<Timing> timings = playbackTimings(playback);
    const JSValue::Array& audio = JSValue::arrayOrEmpty(inspection["audio"]);
    checkSourceIdentity(playback, request_.meetingId, timings, audio);

    // The input.
    double endMs = 0;
    const JSValue::Array tracks = inputTracks(timings, audio, endMs);
    JSValue input = JSObject{{"schemaVersion", JSValue(1)},
                             {"recordingId", JSValue(request_.meetingId)},
                             {"durationMs", JSValue(endMs)},
                             {"tracks", JSValue(tracks)}};
    try {
        // Replaces the input by what the schema returns. `sameAudioInput` sends its rebuilt input
        // through the same schema, so both sides of that later comparison have the same form.
        input = SpeakerSchemas::input(&input);
    } catch (...) {
        refuse(couldNotFinishMessage);
    }
    // The baseline for `verifySource`: each later inspection must list the same audio entries.
    originalAudio_ = audio;

    std::string configuration;
    try {
        // Taken before the attempt is written, because it decides which old results are reusable
        // and is recorded in the attempt.
        configuration = context_.runtime->configurationSha256();
    } catch (...) {
        refuse(couldNotFinishMessage);
    }
    checkCancelled();

    const JSValue record = context_.store->get(request_.meetingId);
    const JSValue::Array& attempts = JSValue::arrayOrEmpty(record["attempts"]);
    const JSValue* retried = retriedAttempt(attempts, request_.retryOf);
    for (const JSValue& attempt : attempts) {
        // `patch` finds the attempt by its id alone, so an id already present in the record would
        // make it change the wrong one.
        if (JSValue::isText(attempt["id"], id_)) refuse(couldNotFinishMessage);
    }

    const std::string providerId = context_.runtime->providerId();
    const JSValue::Array reused = reusedResults(retried, detail, request_, providerId, input, configuration);
    JSObject recovery = recoveryOf(reused, retried, configuration, request_.retryOf);

    JSObject attempt{{"id", JSValue(id_)},
                     {"startedAt", JSValue(JSText::iso(context_.nowMs()))},
                     {"finishedAt", JSValue(nullptr)},
                     {"status", JSValue("processing")}};
    if (request_.transcriptRevisionId) attempt.set("transcriptRevisionId", JSValue(*request_.transcriptRevisionId));
    attempt.set("transcriptSha256", *detail["transcriptSha256"]);
    attempt.set("providerId", JSValue(providerId));
    attempt.set("processingLocation", JSValue("on-device"));
    attempt.set("analysisVersion", JSValue("meeting-speakers-v2"));
    attempt.set("recovery", JSValue(std::move(recovery)));
    attempt.set("input", input);
    // Reused results count as completed from the start: with two tracks and one reused result the
    // attempt begins at 1 of 2.
    attempt.set("progress", JSObject{{"totalSources", JSValue(static_cast<double>(tracks.size()))},
                                     {"completedSources", JSValue(static_cast<double>(reused.size()))},
                                     {"phase", JSValue("preparing")},
                                     {"activeSource", JSValue(nullptr)}});
    attempt.set("results", JSValue(reused));

    const JSValue appended(std::move(attempt));
    // Appends to the record as it is at the time of the update, not to the one read above, so
    // attempts written in between are kept.
    const JSValue stored = context_.store->update(request_.meetingId, std::nullopt, [&](const JSValue& current) {
        JSObject next = *current.object();
        JSValue::Array list = JSValue::arrayOrEmpty(current["attempts"]);
        list.push_back(appended);
        next.set("attempts", JSValue(std::move(list)));
        return JSValue(std::move(next));
    });
    // Takes the attempt from what the store returned. From here on a failure has a stored attempt
    // to close; before this, `complete` has nothing to write.
    for (const JSValue& item : JSValue::arrayOrEmpty(stored["attempts"])) {
        if (JSValue::isText(item["id"], id_)) attempt_ = item;
    }

    for (const JSValue& track : tracks) {
        // Only sources without a reused result are decoded and analyzed.
        const bool covered = std::any_of(reused.begin(), reused.end(), [&](const JSValue& result) {
            return track.stringMemberCopy("source") == SpeakerSchemas::firstSource(result);
        });
        if (!covered) pendingSources_.push_back(track);
    }
    checkCancelled();

    // With nothing pending no spool is needed: the loops of `decode` and `analyze` do not run, and
    // the job goes on to its final checks.
    if (!pendingSources_.empty()) {
        try {
            spool_ = SpeakerAudio::create(context_.scratchDirectory, pendingSources_, *context_.fileSystem,
                                          *context_.runner, context_.converter, cancellation_, context_.makeID);
        } catch (...) {
            refuse(couldNotFinishMessage);
        }
    }
}

bool MeetingSpeakersJob::isAnalyzable(const JSValue& detail, const SpeakerJobRequest& request) {
    if (!isNonEmptyObject(detail) || !JSValue::isText(detail["id"], request.meetingId)) return false;
    // An original transcript is accepted only when the request names no revision, and a revision
    // only when it is the one requested.
    if (detail.stringMemberCopy("transcriptRevisionId") != request.transcriptRevisionId) return false;
    if (!JSValue::isText(detail["recordingStatus"], "completed") ||
        !JSValue::isText(detail["transcriptStatus"], "completed")) {
        return false;
    }
    const JSValue* transcript = detail["transcript"];
    if (transcript == nullptr || !JSValue::isText((*transcript)["status"], "completed")) return false;
    if (!detail.stringMemberCopy("transcriptSha256")) return false;
    const JSValue* segments = (*transcript)["segments"];
    // An empty list is refused explicitly, because `all_of` is true for one.
    if (segments == nullptr || segments->array() == nullptr || segments->array()->empty()) return false;
    return std::all_of(segments->array()->begin(), segments->array()->end(), [](const JSValue& segment) {
        return isNonEmptyObject(segment) && segment["isFinal"] && segment["isFinal"]->boolean() == true;
    });
}

// Marks as interrupted the "processing" attempts whose id differs from the active one. With A and
// B processing and B active, A is retired and B stays as it is. Returns the record either way.
JSValue MeetingSpeakersJob::retireOrphans(const MeetingSpeakersStore& store, const std::string& meetingId,
                                          std::int64_t now,
                                          const std::function<std::optional<std::string>()>& activeId) {
    const auto orphaned = [](const JSValue& attempt, const std::optional<std::string>& active) {
        if (attempt.object() == nullptr || !JSValue::isText(attempt["status"], "processing")) return false;
        return attempt.stringMemberCopy("id") != active;
    };
    const JSValue record = store.get(meetingId);
    const auto active = activeId();
    const JSValue::Array& attempts = JSValue::arrayOrEmpty(record["attempts"]);
    // Without an orphan the record is returned as read and nothing is written.
    if (std::none_of(attempts.begin(), attempts.end(), [&](const JSValue& a) { return orphaned(a, active); })) {
        return record;
    }
    const std::string finishedAt = JSText::iso(now);
    return store.update(meetingId, std::nullopt, [&](const JSValue& current) {
        // Asked again inside the update, since another job may have become active after the first
        // look and its attempt must not be retired.
        const auto activeNow = activeId();
        JSValue::Array list;
        for (const JSValue& attempt : JSValue::arrayOrEmpty(current["attempts"])) {
            if (!orphaned(attempt, activeNow)) {
                list.push_back(attempt);
                continue;
            }
            JSObject retired = *attempt.object();
            retired.set("status", JSValue("interrupted"));
            retired.set("finishedAt", JSValue(finishedAt));
            retired.set("message", JSValue(interruptedMessage));
            list.push_back(JSValue(std::move(retired)));
        }
        JSObject next = *current.object();
        next.set("attempts", JSValue(std::move(list)));
        return JSValue(std::move(next));
    });
}

// --- Analysis ---

void MeetingSpeakersJob::run() noexcept {
    // Nothing may escape this thread, so each phase turns its exceptions into a call of
    // `complete`. Decoding has its own block because scratch storage, audio decoding and analysis
    // failures store different messages.
    try {
        decode();
    } catch (const SpoolFailure&) {
        // A cancelled step can surface as some other error, so the token is asked first and the
        // failure message is used only without a cancellation.
        complete(cancellation_.isCancelled() ? "cancelled" : "failed",
                 cancellation_.isCancelled() ? cancelledMessage : spoolMessage);
        return;
    } catch (...) {
        complete(cancellation_.isCancelled() ? "cancelled" : "failed",
                 cancellation_.isCancelled() ? cancelledMessage : decodeMessage);
        return;
    }
    try {
        handOff();
        analyze();
    } catch (...) {
        complete(cancellation_.isCancelled() ? "cancelled" : "failed",
                 cancellation_.isCancelled() ? cancelledMessage : couldNotFinishMessage);
    }
}

// Decodes all pending sources before any is analyzed, so hand-off happens only once the spool
// holds every track the analysis needs.
void MeetingSpeakersJob::decode() {
    for (const JSValue& track : pendingSources_) {
        checkCancelled();
        const auto source = track.stringMemberCopy("source");
        if (!spool_ || !source) throw SpoolFailure();
        std::optional<std::string> revision;
        // Opens the audio revision that was inspected at preparation. If the entry names none, the
        // revision stays empty.
        for (const JSValue& entry : originalAudio_) {
            if (JSValue::isText(entry["source"], *source)) {
                revision = entry.stringMemberCopy("audioRevisionId");
                break;
            }
        }
        auto [file, close] = context_.audio->openForDecoding(request_.meetingId, *source, revision, request_.cleanup);
        try {
            // Valid numbers, or the spool would not exist; without them nothing is joined.
            const JSValue* offset = track["offsetMs"];
            const JSValue* duration = track["durationMs"];
            SpeakerChunkMerger merger(offset && offset->number() ? *offset->number() : NAN,
                                      duration && duration->number() ? *duration->number() : NAN,
                                      [this](const SavedAudioChunk& chunk) {
                                          try {
                                              // Storage errors arise inside the decoder's
                                              // callback. Wrapping them lets `run` tell them from
                                              // errors of the decoding itself.
                                              spool_->append(chunk);
                                          } catch (...) {
                                              throw SpoolFailure();
                                          }
                                      });
            try {
                SpeakerDecodeRelay::decode(
                    file, context_.opus.get(), [this] { checkCancelled(); },
                    [&merger](const SavedAudioChunk& chunk) { merger.add(chunk); });
            } catch (...) {
                // What was decoded before the failure reaches the spool
                // first, as it would have chunk by chunk.
                merger.flush();
                throw;
            }
            // The merger may still hold a joined chunk, which must be in the spool before the
            // track is ended.
            merger.flush();
            checkCancelled();
            try {
                spool_->endTrack(*source);
            } catch (...) {
                throw SpoolFailure();
            }
        } catch (...) {
            // `close` is called on this path and on the normal one, so the opened audio is
            // released before the next source or before the error travels on.
            close();
            throw;
        }
        close();
    }
}

void MeetingSpeakersJob::handOff() {
    // Decoding may have taken long, so transcript and audio are checked again before the job is
    // committed to analysis.
    verifySource();
    checkCancelled();
    patch({}, JSObject{{"phase", JSValue("loading")}});
    {
        MutexLock hold(lock_);
        // Tested and set under the lock that `stopPreparation` uses, so exactly one side wins.
        // Either the stop came first and this throws, or the hand-off came first and the stop
        // returns false.
        if (preparationStopped_ || cancellation_.isCancelled()) throw SpeakerRuntimeError::cancellation();
        handedOff_ = true;
    }
    // Called without the lock held, so a hook may call `stopPreparation` without blocking on its
    // own thread.
    if (handedOffHook_) handedOffHook_(*this);
}

// Takes the pending sources one by one and stores each result before the next begins, so an ending
// halfway keeps what was finished. A source with an incomplete result does not stop the others; a
// thrown error or another unsuccessful status does.
void MeetingSpeakersJob::analyze() {
    for (const JSValue& track : pendingSources_) {
        checkCancelled();
        const auto source = track.stringMemberCopy("source");
        if (!source || !spool_ || !attempt_) throw SpeakerRuntimeError::cancellation();
        // Repeated for each source: results under one attempt must come from the same transcript,
        // audio and configuration, although the earlier sources may have taken long.
        verifySource();
        verifyConfiguration();
        patch({}, JSObject{{"phase", JSValue("loading")}, {"activeSource", JSValue(*source)}});
        const SpeakerAudio::Prepared prepared = spool_->prepared(*source);
        patch({}, JSObject{{"phase", JSValue("processing")}});

        const JSValue* attemptInput = (*attempt_)["input"];
        if (attemptInput == nullptr || attemptInput->object() == nullptr) throw SpeakerRuntimeError::cancellation();
        // Copies the attempt's input and narrows it to this track. The recording id and the
        // overall duration stay those of the whole meeting.
        JSObject sourceInput = *attemptInput->object();
        sourceInput.set("tracks", JSValue(JSValue::Array{track}));
        const JSValue diarizationInput(std::move(sourceInput));

        JSValue result;
        try {
            // The run id joins job and source, so job "a1" with source "x" runs as "a1-x". Phases
            // reported by the runtime are ignored, since the job writes its own.
            result = context_.runtime->diarize(
                id_ + "-" + *source, diarizationInput, cancellation_, [](const std::string&) {},
                [&](const SpeakerChunkSink& sink) {
                    // Reads the prepared audio when the runtime asks for it and passes it on to
                    // the sink in chunks.
                    return SpeakerAudio::readPrepared(prepared.path, prepared.frames, *context_.fileSystem,
                                                      cancellation_, sink);
                });
        } catch (...) {
            // Saved before the checks, which may throw themselves. A cancellation or a changed
            // source then takes precedence over the runtime's error and ends the job through
            // `run`.
            const std::exception_ptr failure = std::current_exception();
            checkCancelled();
            verifySource();
            verifyConfiguration();
            // Stored results, including reused ones, make the outcome "incomplete" so that a retry
            // can build on them. Without a result it is "unavailable" for a blocked runtime and
            // "failed" otherwise.
            if (JSValue::arrayOrEmpty((*attempt_)["results"]).empty()) {
                bool blocked = false;
                try {
                    std::rethrow_exception(failure);
                } catch (const SpeakerRuntimeError& error) {
                    blocked = error.blocked;
                } catch (...) {
                }
                complete(blocked ? "unavailable" : "failed", couldNotFinishMessage);
            } else {
                complete("incomplete", incompleteMessage(completedCount(), totalCount()));
            }
            return;
        }
        checkCancelled();

        JSValue::Array results = JSValue::arrayOrEmpty((*attempt_)["results"]);
        results.push_back(result);
        const std::string status = result.stringMemberCopy("status").value_or("failed");
        const JSValue* oldRecovery = (*attempt_)["recovery"];
        JSObject recovery = oldRecovery && oldRecovery->object() ? *oldRecovery->object() : JSObject{};
        // The partial result stays among the results, but it is also noted as a source failure and
        // not counted as completed.
        if (status == "incomplete") {
            JSValue::Array failures = JSValue::arrayOrEmpty(recovery.get("sourceFailures"));
            failures.push_back(JSObject{{"source", JSValue(*source)}, {"code", JSValue("source-incomplete-result")}});
            recovery.set("sourceFailures", JSValue(std::move(failures)));
        }
        // Counted afresh over all results and not incremented. One reused completed result plus a
        // new incomplete one gives 1 of 2.
        const auto completed = std::count_if(
            results.begin(), results.end(), [](const JSValue& r) { return JSValue::isText(r["status"], "completed"); });
        // Also refreshes `attempt_`, from which `completedCount` reads below; the decisions after
        // this rest on the new number.
        patch(
            JSObject{{"results", JSValue(std::move(results))}, {"recovery", JSValue(std::move(recovery))}},
            JSObject{{"completedSources", JSValue(static_cast<double>(completed))}, {"phase", JSValue("finalizing")}});

        if (status == "completed") continue;
        verifySource();
        verifyConfiguration();
        if (status == "incomplete") {
            // After an incomplete result the next source is tried only if the runtime is still
            // ready.
            if (context_.runtime->availability().status != "ready") refuse(couldNotFinishMessage);
            continue;
        }
        if (status == "cancelled") {
            complete("cancelled", cancelledMessage);
            return;
        }
        // With no completed source the result's own status becomes the status of the attempt. With
        // at least one, the attempt ends as "incomplete" and can be retried.
        if (completedCount() < 1) {
            complete(status, couldNotFinishMessage);
        } else {
            complete("incomplete", incompleteMessage(completedCount(), totalCount()));
        }
        return;
    }
    // Also reached when every source was reused, so even a job without analysis confirms that
    // transcript, audio and configuration are unchanged before it ends.
    verifySource();
    verifyConfiguration();
    checkCancelled();
    if (completedCount() == totalCount()) {
        complete("completed", std::nullopt);
    } else {
        complete("incomplete", incompleteMessage(completedCount(), totalCount()));
    }
}

void MeetingSpeakersJob::verifySource() {
    if (!attempt_) refuse(couldNotFinishMessage);
    const JSValue detail(readDetail());
    if (!isAnalyzable(detail, request_) ||
        !JSValue::bothAbsentOrEqual(detail["transcriptSha256"], (*attempt_)["transcriptSha256"])) {
        refuse("Transcript changed.");
    }
    const JSValue inspection = inspect();
    const JSValue* playback = inspection["playback"];
    if (playback == nullptr || !JSValue::isText((*playback)["meetingId"], request_.meetingId))
        refuse("Saved audio changed.");
    const JSValue::Array& audio = JSValue::arrayOrEmpty(inspection["audio"]);
    // Compares whole entries, not only digests, after sorting both lists, so a different order
    // alone is no change.
    if (!(canonicalAudio(audio) == canonicalAudio(originalAudio_))) refuse("Saved audio changed.");

    // Playback timing is not part of the audio entries, so the tracks are rebuilt from the
    // inspection and compared on their own.
    if (!sameAudioInput(inspection, (*attempt_)["input"])) refuse("Saved audio timing changed.");
}

// Builds an input as `prepare` would from the current inspection and compares it with the stored
// one. Only the tracks are rebuilt; the other members come from the stored input.
bool MeetingSpeakersJob::sameAudioInput(const JSValue& inspection, const JSValue* input) {
    const JSValue* playback = inspection["playback"];
    if (input == nullptr || input->object() == nullptr) return false;
    const JSValue::Array& audio = JSValue::arrayOrEmpty(inspection["audio"]);
    JSValue::Array tracks;
    for (const JSValue& item : JSValue::arrayOrEmpty(playback ? (*playback)["tracks"] : nullptr)) {
        JSObject track;
        const JSValue* source = item["source"];
        if (source) {
            track.set("id", *source);
            track.set("source", *source);
            const auto entry = std::find_if(audio.begin(), audio.end(), [&](const JSValue& a) {
                return JSValue::bothAbsentOrEqual(a["source"], source);
            });
            if (entry != audio.end() && (*entry)["sha256"]) track.set("sha256", *(*entry)["sha256"]);
        }
        // Members that are absent are left out instead of being refused here; the schema check or
        // the comparison below decides about them.
        if (item["offsetMs"]) track.set("offsetMs", *item["offsetMs"]);
        if (const JSValue* duration = item["durationMs"]; duration && duration->number()) {
            // Needs the same rounding as `inputTracks`. A measured 1000.01 ms is stored as
            // 1000.0625, and comparing the raw number would report a change that never happened.
            track.set("durationMs", JSValue(sixteenths(*duration->number())));
        }
        tracks.push_back(JSValue(std::move(track)));
    }
    JSValue rebuilt(input->object()->setting("tracks", JSValue(std::move(tracks))));
    try {
        rebuilt = SpeakerSchemas::input(&rebuilt);
    } catch (...) {
        return false;
    }
    return SpeakerSchemas::sameInput(rebuilt, *input);
}

void MeetingSpeakersJob::verifyConfiguration() {
    const JSValue* recovery = attempt_ ? (*attempt_)["recovery"] : nullptr;
    // An attempt without a recorded digest skips the comparison. If the runtime fails to give one,
    // `current` stays empty, differs from the expected digest and leads to the refusal.
    if (const auto expected = JSValue::stringCopy(recovery ? (*recovery)["configurationSha256"] : nullptr)) {
        std::optional<std::string> current;
        try {
            current = context_.runtime->configurationSha256();
        } catch (...) {
        }
        if (current != expected) refuse("Speaker runtime configuration changed.");
    }
    checkCancelled();
}

// Changes this job's attempt inside one store update. `fields` replace whole members, while
// `progress` is merged key by key: sending only a new phase keeps the counts and the active
// source.
void MeetingSpeakersJob::patch(const JSObject& fields, const JSObject& progress) {
    const JSValue* status = fields.get("status");
    const bool terminal = JSValue::isText(status, "completed") || JSValue::isText(status, "incomplete");
    const JSValue stored = context_.store->update(request_.meetingId, std::nullopt, [&](const JSValue& current) {
        JSValue::Array attempts = JSValue::arrayOrEmpty(current["attempts"]);
        const auto found = std::find_if(attempts.begin(), attempts.end(), [&](const JSValue& a) {
            return isNonEmptyObject(a) && JSValue::isText(a["id"], id_);
        });
        if (found == attempts.end()) throw MeetingSpeakersError(attemptGoneMessage);
        // An attempt that has left "processing" is final for this job, so a late write cannot
        // revive one that was interrupted or ended elsewhere.
        if (!JSValue::isText((*found)["status"], "processing")) throw MeetingSpeakersError(attemptChangedMessage);
        // A last look at the token just before the record is built: a cancellation that arrives by
        // now keeps "completed" or "incomplete" from being stored. `complete` then writes
        // "cancelled" instead.
        if (terminal) checkCancelled();
        JSObject changed = *found->object();
        for (const auto& [key, value] : fields.entries()) changed.set(key, value);
        if (!progress.empty()) {
            const JSValue* old = changed.get("progress");
            JSObject next = old && old->object() ? *old->object() : JSObject{};
            for (const auto& [key, value] : progress.entries()) next.set(key, value);
            changed.set("progress", JSValue(std::move(next)));
        }
        *found = JSValue(std::move(changed));
        JSObject record = *current.object();
        record.set("attempts", JSValue(std::move(attempts)));
        return JSValue(std::move(record));
    });
    // Later steps read `attempt_`, so it is renewed from the returned record and not from the
    // fields that were sent.
    for (const JSValue& item : JSValue::arrayOrEmpty(stored["attempts"])) {
        if (JSValue::isText(item["id"], id_)) {
            attempt_ = item;
            return;
        }
    }
    throw MeetingSpeakersError(attemptGoneMessage);
}

// Ends the job: disposes of the spool, settles the final status, stores it, calls the ended hook
// and opens the gate, in that order. It is noexcept because it is called from catch blocks and
// from the analysis thread, where nobody could handle an error.
void MeetingSpeakersJob::complete(std::string status, std::optional<std::string> message) noexcept {
    bool timedOut = false;
    {
        MutexLock hold(lock_);
        // Only the first caller gets past this point; a later status is dropped.
        if (completed_) return;
        completed_ = true;
        if (timer_) timers_->cancel(*timer_);
        // Copied under the lock together with the completion. The timer callback leaves the flag
        // alone once `completed_` is set, so the outcome cannot change afterwards.
        timedOut = timedOut_;
    }
    std::optional<JSValue> finalAttempt;
    try {
        if (spool_) {
            try {
                spool_->dispose();
            } catch (...) {
                // Scratch audio that could not be removed turns even a completed analysis into a
                // failure with its own message.
                status = "failed";
                message = cleanupMessage;
            }
        }
        // A cancellation that arrived after the last check still overrides a success or partial
        // success. Statuses such as "failed" stay as they are.
        if ((status == "completed" || status == "incomplete") && cancellation_.isCancelled()) {
            status = "cancelled";
            message = cancelledMessage;
        }
        // Comes last because a time-out also cancels the token: "cancelled" from above or from the
        // caller must become "failed" with the time-out message.
        if (timedOut) {
            status = "failed";
            message = timeoutMessage_;
        }
        // Absent when preparation failed before the attempt was stored. Nothing is written then,
        // and the hook receives no attempt.
        if (attempt_) {
            const std::string finishedAt = JSText::iso(context_.nowMs());
            JSObject fields{{"status", JSValue(status)}, {"finishedAt", JSValue(finishedAt)}};
            if (message) fields.set("message", JSValue(*message));
            try {
                patch(fields, {});
                finalAttempt = attempt_;
            } catch (...) {
                // Covers a cancellation that arrived between the test above and the store update,
                // where `patch` throws for "completed" and "incomplete". The status "cancelled" is
                // not subject to that check, so the second write can succeed.
                if (cancellation_.isCancelled()) {
                    try {
                        patch(JSObject{{"status", JSValue("cancelled")},
                                       {"finishedAt", JSValue(finishedAt)},
                                       {"message", JSValue(cancelledMessage)}},
                              {});
                        finalAttempt = attempt_;
                    } catch (...) {
                    }
                }
                // The job still ends when neither write succeeded. The stored attempt may then
                // remain in "processing", the state that `retireOrphans` looks for.
                if (!finalAttempt) CoreLog::log("speakers_terminal_persistence_failed", "warn");
            }
        }
    } catch (...) {
        finalAttempt.reset();
    }
    try {
        if (endedHook_) endedHook_(*this, finalAttempt);
    } catch (...) {
        CoreLog::log("core_callback_failed", "error");
    }
    // Opened after the hook, even if it threw, so whoever waits in `waitUntilDone` continues only
    // when the hook has returned.
    done_.open();
}

// Reads the stored progress instead of a counter of its own, so messages agree with the record.
// Missing or non-numeric progress counts as 0.
std::int64_t MeetingSpeakersJob::completedCount() const {
    const JSValue* progress = attempt_ ? (*attempt_)["progress"] : nullptr;
    const JSValue* value = progress ? (*progress)["completedSources"] : nullptr;
    return value && value->number() ? static_cast<std::int64_t>(*value->number()) : 0;
}

std::int64_t MeetingSpeakersJob::totalCount() const {
    const JSValue* progress = attempt_ ? (*attempt_)["progress"] : nullptr;
    const JSValue* value = progress ? (*progress)["totalSources"] : nullptr;
    return value && value->number() ? static_cast<std::int64_t>(*value->number()) : 0;
}

// --- Stop operations ---

void MeetingSpeakersJob::cancel() { cancellation_.cancel(); }

bool MeetingSpeakersJob::stopPreparation() {
    {
        MutexLock hold(lock_);
        // False means that it is too late: the job was handed off or has ended, and nothing is
        // cancelled. On true, `handOff` can no longer succeed.
        if (handedOff_ || completed_) return false;
        preparationStopped_ = true;
    }
    cancellation_.cancel();
    return true;
}

// The gate opens only after the ended hook returns, so a call from inside that hook can only run
// into its deadline.
bool MeetingSpeakersJob::waitUntilDone(Gate::Clock::time_point deadline) { return done_.waitUntil(deadline); }

}  // namespace orvane
