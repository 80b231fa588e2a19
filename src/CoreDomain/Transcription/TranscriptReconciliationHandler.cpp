/*
 * Runs at most one transcript reconciliation at a time and lets a cancel request, a recording
 * start or a shutdown stop it. A reconcile call parses its request, claims the active slot under
 * the lock, takes an audio work lease, and then works through the steps while polling one stop
 * function. The links come from the user's pairs or from the echo job, and are stored as a new
 * revision that is then published. Those who stop a run set its flag and wait on its gate, which
 * opens after the lease is released and the slot cleared.
 */
#include "CoreDomain/Transcription/TranscriptReconciliationHandler.hpp"

#include <chrono>
#include <exception>
#include <set>
#include <string_view>
#include <utility>

#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Transcription/ReconciliationMessages.hpp"
#include "CoreDomain/Transcription/TranscriptEchoJob.hpp"
#include "CoreDomain/Transcription/TranscriptionCallMethod.hpp"
#include "CoreDomain/Transcription/TranscriptionError.hpp"
#include "CoreDomain/Transcripts/TranscriptEcho.hpp"
#include "CoreDomain/Work/SavedAudioHandoff.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace transcript_reconciliation_detail {

const char* const invalid = "Choose a valid saved transcript to reconcile.";
const char* const noRequest = "Choose a saved transcript to reconcile.";
const char* const reload = "Reload the meeting before reconciling its transcript.";
const char* const badPairs = "Choose up to 1,000 valid duplicate-speech pairs to confirm.";
const char* const busy = "Transcript reconciliation is already running or the library is closing. Wait and try again.";
using namespace ReconciliationMessages;
const char* const nothingToRemove =
    "No additional microphone echo copies could be confirmed. The selected transcript and original audio are "
    "unchanged.";

const std::set<std::string, std::less<>>& requestKeys() {
    static const std::set<std::string, std::less<>> keys = {"meetingId", "transcriptRevisionId", "transcriptSha256",
                                                            "confirmedLinks"};
    return keys;
}

// Two track descriptions of distinct sources.
bool twoSources(const JSValue::Array& audio) {
    if (audio.size() != 2) return false;
    const std::string* first = JSValue::stringOf(audio[0]["source"]);
    const std::string* second = JSValue::stringOf(audio[1]["source"]);
    return first != nullptr && second != nullptr && *first != *second;
}

// The audio used for the links still describes the audio on disk.
bool sameAudio(const JSValue::Array& used, const JSValue::Array& fresh) {
    if (used.size() != fresh.size()) return false;
    for (const JSValue& entry : used) {
        const JSValue* source = entry["source"];
        const JSValue* match = nullptr;
        for (const JSValue& candidate : fresh) {
            const JSValue* other = candidate["source"];
            if ((source == nullptr && other == nullptr) || (source && other && *source == *other)) {
                match = &candidate;
                break;
            }
        }
        if (match == nullptr || !JSValue::printsAlike(*match, entry)) return false;
    }
    return true;
}

// The detail's transcript is the completed one the request saw.
void baseCheck(const JSValue& detail, const std::string& transcriptSha256) {
    const JSValue* transcript = detail["transcript"];
    if (!JSValue::isText(detail["recordingStatus"], "completed") ||
        !JSValue::isText(detail["transcriptStatus"], "completed") || transcript == nullptr || transcript->isNull() ||
        !JSValue::isText(detail["transcriptSha256"], transcriptSha256)) {
        throw TranscriptionError(changed);
    }
}

JSValue withMessage(JSValue detail) {
    // A detail that is not an object is returned as it came, without the message.
    if (JSObject* object = detail.object()) object->set("transcriptMessage", JSValue(nothingToRemove));
    return detail;
}

}  // namespace transcript_reconciliation_detail

using namespace transcript_reconciliation_detail;

TranscriptReconciliationHandler::TranscriptReconciliationHandler(
    std::shared_ptr<const OpusDecoding> opus, std::shared_ptr<MeetingLibraryHandler> library,
    std::shared_ptr<PlaybackHandler> playback, std::shared_ptr<TranscriptRevisionsHandler> revisions,
    ReconciliationSteps steps, std::shared_ptr<AudioWork> work, CoreOutput& output, Limits limits)
    : opus_(std::move(opus)),
      library_(std::move(library)),
      playback_(std::move(playback)),
      revisions_(std::move(revisions)),
      steps_(std::move(steps)),
      work_(std::move(work)),
      output_(output),
      limits_(limits),
      calls_(std::make_shared<CallThreads>("orvane.reconciliation.request", callStackBytes)) {
    // The hook is removed before this handler goes away.
    stopCancelling_ = work_->onPrepareForRecording([this] { cancelForRecording(); });
}

TranscriptReconciliationHandler::~TranscriptReconciliationHandler() {
    // Removing the hook comes first, so no recording start can call into this handler while its
    // threads are being joined. After a shutdown this is the second call of the same action.
    stopCancelling_();
    // Unbounded: the calls use this handler, which only a test frees; the process never does.
    calls_->joinAll();
}

CoreMethod TranscriptReconciliationHandler::method(std::string name, std::string definition, Body body) {
    return transcriptionCallMethod(calls_, schemas_, std::move(name), std::move(definition), invalid, std::move(body));
}

std::vector<CoreMethod> TranscriptReconciliationHandler::methods() {
    return {
        // Decoding would copy the whole request, links and all, for its root alone.
        method("transcription.reconcile", "TranscriptReconcileRequest",
               [this](const JSONValue&, const JSValue& params) { return reconcileMethod(params); }),
        method("transcription.reconcile.cancel", "TranscriptReconcileCancelRequest",
               decoding<TranscriptReconcileCancelRequest>([this](const TranscriptReconcileCancelRequest& request,
                                                                 const JSValue&) { return cancelMethod(request); })),
    };
}

// The order of the checks decides which message the caller sees: unknown keys and a bad hash ask
// for a reload before the pairs or the ids are looked at.
TranscriptReconciliationHandler::Request TranscriptReconciliationHandler::parse(const JSValue* value) {
    const JSObject* object = JSValue::objectOf(value);
    if (object == nullptr) throw TranscriptionError(noRequest);
    for (const std::string& key : object->keys()) {
        if (!requestKeys().contains(key)) throw TranscriptionError(reload);
    }
    const std::string* sha = object->stringMember("transcriptSha256");
    if (sha == nullptr || !JSText::isSHA256(*sha)) throw TranscriptionError(reload);
    Request request;
    request.transcriptSha256 = *sha;
    if (const JSValue* links = object->get("confirmedLinks")) {
        const JSValue::Array* entries = links->array();
        // An empty list is refused, so confirmedLinks, when set, holds 1 to 1,000 pairs. Leaving
        // the key out is the way to ask for measured links.
        if (entries == nullptr || entries->empty() || entries->size() > maximumConfirmedLinks) {
            throw TranscriptionError(badPairs);
        }
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const JSValue& entry : *entries) {
            const JSObject* pair = entry.object();
            const auto id = [&](std::string_view key) -> std::string {
                const std::string* found = pair ? JSValue::stringOf(pair->get(key)) : nullptr;
                if (found == nullptr || found->empty() || JSText::length(*found) > maximumSegmentIdUnits) {
                    throw TranscriptionError(badPairs);
                }
                return *found;
            };
            // Exactly two members, together with the two lookups below, means that a pair with an
            // extra key is refused.
            if (pair == nullptr || pair->count() != 2) throw TranscriptionError(badPairs);
            pairs.emplace_back(id("keptSegmentId"), id("suppressedSegmentId"));
        }
        request.confirmedLinks = std::move(pairs);
    }
    const std::string* meetingId = object->stringMember("meetingId");
    if (meetingId == nullptr || !JSText::isUUID(*meetingId)) throw TranscriptionError(invalid);
    request.meetingId = *meetingId;
    if (const JSValue* revision = object->get("transcriptRevisionId")) {
        // A key that is present with a value other than a string, null included, is refused and
        // not read as the original transcript.
        if (!JSValue::stringOf(revision) || !JSText::isUUID(*revision->string())) throw TranscriptionError(invalid);
        request.transcriptRevisionId = *revision->string();
    }
    return request;
}

JSValue TranscriptReconciliationHandler::reconcileMethod(const JSValue& params) {
    const Request request = parse(params["request"]);
    const std::string root = *params["root"]->string();
    auto run = std::make_shared<Run>(root);
    {
        MutexLock guard(lock_);
        // Testing and claiming the slot under one lock keeps two simultaneous calls from both
        // starting. Parsing is already done, so a malformed request never occupies the slot.
        if (closed_ || active_) throw TranscriptionError(busy);
        active_ = run;
    }
    std::optional<AudioWork::Lease> lease;
    // Set up before the lease is requested, so a refused lease also clears the slot and opens the
    // gate. The gate opens last: whoever waits on it, such as a recording start, finds the lease
    // released and the slot free. The lease is declared earlier so that it still exists when this
    // runs.
    CoreReleaseGuard ending("reconciliation_release_failed", "ending a transcript reconciliation", [&] {
        if (lease) lease->release();
        {
            MutexLock guard(lock_);
            if (active_ == run) active_.reset();
        }
        run->ended.open();
    });
    try {
        lease = work_->acquire(AudioWork::Kind::reprocessing);
    } catch (const AudioWork::Busy& refused) {
        throw TranscriptionError(refused.message());
    }
    const auto deadline = std::chrono::steady_clock::now() + wholeMilliseconds(limits_.timeoutSeconds);
    // A cancel, a shutdown and a passed deadline all look the same to the steps, so a run that
    // exceeds its time also ends with the cancellation message. The lock is held only to read
    // closed_, never during the work.
    const std::function<bool()> stopped = [this, run, deadline] {
        bool isClosed = false;
        {
            MutexLock guard(lock_);
            isClosed = closed_;
        }
        return run->cancelled.get() || isClosed || std::chrono::steady_clock::now() >= deadline;
    };
    JSValue detail;
    try {
        detail = reconcile(request, params, root, stopped);
    } catch (const TranscriptionError&) {
        throw;
    } catch (...) {
        throw TranscriptionError(stopped() ? cancelled : unfinished);
    }
    return JSValue::obj({{"detail", std::move(detail)}});
}

JSValue TranscriptReconciliationHandler::reconcile(const Request& request, const JSValue& location,
                                                   const std::string& root, const std::function<bool()>& stopped) {
    const auto stopCheck = [&] {
        if (stopped()) throw TranscriptionError(cancelled);
    };
    JSObject targetObject{{"meetingId", JSValue(request.meetingId)}};
    if (request.transcriptRevisionId) targetObject.set("transcriptRevisionId", JSValue(*request.transcriptRevisionId));
    const JSValue target(std::move(targetObject));
    if (!steps_.detail || !steps_.ensureCurrentTranscript || !steps_.publish || !steps_.cleanup) {
        throw TranscriptionError(unfinished);
    }

    stopCheck();
    JSValue detail = steps_.detail(root, target);
    stopCheck();
    baseCheck(detail, request.transcriptSha256);
    // This refers into detail, so detail may only be moved away on a return, as both early answers
    // below do.
    const JSValue& transcript = *detail["transcript"];

    JSValue::Array links;
    if (request.confirmedLinks) {
        try {
            const JSValue completed = TranscriptEcho::completedTranscript(transcript);
            for (const auto& [kept, suppressed] : *request.confirmedLinks) {
                links.push_back(JSValue::obj(
                    {{"kept", JSValue::obj({{"source", JSValue("system-audio")}, {"segmentId", JSValue(kept)}})},
                     {"suppressed",
                      JSValue::obj({{"source", JSValue("microphone")}, {"segmentId", JSValue(suppressed)}})},
                     {"evidence", JSValue::obj({{"algorithm", JSValue("user-confirmed-v1")}})}}));
            }
            const JSValue built(links);
            // A trial run on the transcript whose result is dropped: pairs that cannot be applied
            // fail here, before any audio is inspected.
            TranscriptEcho::apply(completed, JSValue(TranscriptEcho::parseLinks(&built)));
        } catch (...) {
            throw TranscriptionError(unfinished);
        }
    }

    std::size_t candidates = 0;
    try {
        candidates = TranscriptEcho::candidates(transcript).size();
    } catch (...) {
        throw TranscriptionError(unfinished);
    }
    if (candidates > TranscriptEchoJob::maximumCandidates) throw TranscriptionError(tooLarge);
    // This also applies to confirmed pairs: if the transcript has no candidates, the answer is the
    // unchanged detail with the message, and no revision is made.
    if (candidates == 0) return withMessage(std::move(detail));

    const auto audioStore = playback_->store(location);
    const MeetingAudioCleanupChoice cleanup = steps_.cleanup(root, request.meetingId);
    JSValue::Array audio;
    if (!request.confirmedLinks) {
        stopCheck();
        const JSValue measured = TranscriptEchoJob::run(
            TranscriptEchoRequest{request.meetingId, request.transcriptRevisionId, request.transcriptSha256, cleanup},
            TranscriptEchoContext{library_->store(root), audioStore, opus_}, limits_.batchLimit, stopped);
        stopCheck();
        links = JSValue::arrayOrEmpty(measured["links"]);
        audio = JSValue::arrayOrEmpty(measured["audio"]);
        // Without links the audio may be empty, because the job answers so when it finds no
        // candidates. With links, both sources are needed for the later comparison with the disk.
        if (!links.empty() && !twoSources(audio)) throw TranscriptionError(unfinished);
    } else {
        stopCheck();
        const JSValue inspection = audioStore->inspect(request.meetingId, nullptr, cleanup, stopped);
        audio = JSValue::arrayOrEmpty(inspection["audio"]);
        if (!twoSources(audio)) throw TranscriptionError(noAudio);
        const JSValue* playback = inspection["playback"];
        // Each listed track needs an offset and a duration. An inspection without playback
        // information yields no tracks and passes.
        for (const JSValue& track : JSValue::arrayOrEmpty(playback ? (*playback)["tracks"] : nullptr)) {
            const JSValue* offset = track["offsetMs"];
            const JSValue* duration = track["durationMs"];
            if (!track.object() || offset == nullptr || offset->isNull() || duration == nullptr || duration->isNull()) {
                throw TranscriptionError(changed);
            }
        }
    }
    // Only a measured run can get here without links, since confirmed pairs are never empty.
    if (links.empty()) return withMessage(std::move(detail));

    steps_.ensureCurrentTranscript(root, request.meetingId);
    stopCheck();
    const auto store = revisions_->store(root);
    // Measuring can take minutes, so the check handed to the store reads the cleanup choice, the
    // audio and the detail afresh. It throws if the tracks or the transcript differ from those the
    // links were built on, or if the run has been stopped.
    const JSValue revision = store->reconcile(
        request.meetingId, request.transcriptRevisionId, request.transcriptSha256, JSValue(audio), JSValue(links), [&] {
            const MeetingAudioCleanupChoice now = steps_.cleanup(root, request.meetingId);
            const JSValue fresh = audioStore->inspect(request.meetingId, nullptr, now, stopped);
            if (!sameAudio(audio, JSValue::arrayOrEmpty(fresh["audio"]))) throw TranscriptionError(changed);
            baseCheck(steps_.detail(root, target), request.transcriptSha256);
            stopCheck();
        });
    // From here on stopped() is no longer asked, so a cancel that arrives after the store has
    // answered does not hold back publishing the new revision.
    const std::string* revisionId = revision.stringMember("id");
    if (revisionId == nullptr) throw TranscriptionError(unfinished);
    auto [published, isPublished] = steps_.publish(root, request.meetingId, *revisionId);
    if (isPublished) SavedAudioHandoff::published(output_, root, request.meetingId);
    return published;
}

JSValue TranscriptReconciliationHandler::cancelMethod(const TranscriptReconcileCancelRequest& request) {
    const WirePresence<std::string>& root = request.root;
    std::shared_ptr<Run> run;
    {
        MutexLock guard(lock_);
        run = active_;
    }
    // Without a root the request cancels whichever run is active; with another library's root it
    // leaves the run alone. The answer is the same empty object in every case, even if the wait
    // ran out. The lock is already released, because the run needs it to clear its slot before it
    // opens the gate.
    if (run && (root.isAbsent() || root.value() == run->root)) stopAndWait(run, limits_.waitSeconds);
    return JSValue(JSObject());
}

void TranscriptReconciliationHandler::stopAndWait(const std::shared_ptr<Run>& run, double seconds) {
    // The flag must be set before waiting, as the run notices it only when it next polls. The wait
    // is bounded, so returning does not prove that the run has ended.
    run->cancelled.set(true);
    run->ended.waitUntil(Gate::Clock::now() + wholeMilliseconds(seconds));
}

void TranscriptReconciliationHandler::cancelForRecording() {
    std::shared_ptr<Run> run;
    {
        MutexLock guard(lock_);
        run = active_;
    }
    // Stops the run whatever its library root, unlike a cancel request that names one.
    if (run) stopAndWait(run, limits_.waitSeconds);
}

void TranscriptReconciliationHandler::shutdown() {
    std::shared_ptr<Run> run;
    {
        MutexLock guard(lock_);
        // Closing and reading the active run under the same lock leaves no gap for a new run: a
        // call either claimed its slot earlier and is stopped below, or sees closed_ and is
        // refused as busy.
        closed_ = true;
        run = active_;
    }
    // Called without the lock, because the hook being removed takes that lock itself.
    stopCancelling_();
    if (run) stopAndWait(run, shutdownSeconds);
}

}  // namespace orvane
