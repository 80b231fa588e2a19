// The reprocessing, speaker and speaker-name methods of the saved-audio family.
#include <set>
#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"
#include "CoreDomain/Transcripts/TranscriptLocale.hpp"
#include "CoreDomain/MeetingViews/MeetingSpeakerNames.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/UI/UISavedAudioMethods.hpp"
#include "CoreJS/JSNumber.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {
namespace {

using Family = UISavedAudioMethods;

// --- reprocessing ---

constexpr const char* reprocessingInvalid = "Invalid transcript reprocessing request.";
constexpr const char* reprocessingIdentifier = "Invalid transcript reprocessing identifier.";
constexpr const char* reprocessingLocale = "Choose a valid transcription language.";
// Thrown both when no session is open at the start and when the session turns out to be closed
// after the job was started.
constexpr const char* reprocessingClosed = "Transcript reprocessing is closed. Reopen the meeting and try again.";
constexpr const char* reprocessingFailed =
    "Transcript reprocessing could not finish. Your original audio and transcript are unchanged. Review local "
    "transcription readiness and saved audio, then try again.";
// Covers a begin call that did answer, but whose answer does not describe a job of the requested
// meeting.
constexpr const char* reprocessingNotStarted = "Transcript reprocessing could not start.";
constexpr const char* reprocessingUnavailable = "Transcript reprocessing status is unavailable. Try again in a moment.";

// Checks the shape only: unknown keys are refused, but a missing key is not reported here. Callers
// have to test each value they read from the result, because get() may give them a null pointer.
JSObject reprocessingRequest(const JSValue& params, std::initializer_list<const char*> keys) {
    const std::optional<JSValue> request = UIGatewayHandler::innerRequest(params, reprocessingInvalid);
    const JSObject* object = JSValue::objectOf(request);
    if (object == nullptr) throw UIGatewayError(reprocessingInvalid);
    const std::set<std::string_view> allowed(keys.begin(), keys.end());
    for (const std::string& key : object->keys())
        if (!allowed.contains(key)) throw UIGatewayError(reprocessingInvalid);
    return *object;
}

// Gives the begin, observe and user-cancel calls the same cut and failure text, so that they
// differ only in method, parameters and time-out. The cancel inside beginReprocessing does not go
// through here, because its outcome is ignored.
JSValue reprocessing(UIGatewayHandler& gateway, const char* method, JSValue params, double timeout) {
    return gateway.call(method, std::move(params), timeout, UIGatewayHandler::longCut, reprocessingFailed);
}

// Accepts a job description only if it names the expected meeting, has a UUID as jobId and has
// some text as phase; which phase it is does not matter here. Callers rely on this check before
// they dereference jobId or pass the value on to the window.
bool isReprocessing(const JSValue& value, const std::string& meetingId) {
    const JSValue* meeting = value["meetingId"];
    return value.object() != nullptr && (JSValue::stringOf(meeting) != nullptr) && *meeting->string() == meetingId &&
           JSText::isUUID(value.stringMemberOr("jobId", "")) && (JSValue::stringOf(value["phase"]) != nullptr);
}

// The reason tells the two callers apart: "closed" when a begun job could not be recorded, "user"
// when the window asked for the cancel.
JSValue cancelReprocessing(const std::string& jobId, const char* reason) {
    return JSValue(JSObject{{"jobId", JSValue(jobId)}, {"reason", JSValue(reason)}});
}

// Validates the request, starts the job, then records it against the root it was started with. The
// window gets the job only if the recording succeeds; otherwise the job is cancelled again and the
// session is reported as closed.
JSValue beginReprocessing(UIGatewayHandler& gateway, const JSValue& params) {
    const JSObject request = reprocessingRequest(params, {"meetingId", "locale"});
    const JSValue* id = request.get("meetingId");
    // Has to come before the dereference below: a missing or non-string id ends here, so
    // id->string() is known to point at text.
    if (!JSText::isUUID(JSValue::stringOr(id, ""))) throw UIGatewayError(reprocessingIdentifier);
    const std::string meetingId = *id->string();
    std::optional<std::string> locale;
    // Only an absent locale falls back to the meeting's own one. A key that is present with null
    // or a number is an error, as is text of length 65; length 64 still goes on to the canonical
    // form.
    if (const JSValue* given = request.get("locale")) {
        if (JSValue::stringOf(given) == nullptr || JSText::length(*given->string()) > 64)
            throw UIGatewayError(reprocessingLocale);
        // An empty result means that the tag has no canonical form. It is refused rather than
        // replaced by the meeting's language, so a mistyped choice never starts a job in another
        // language.
        locale = TranscriptLocale::canonical(*given->string());
        if (!locale) throw UIGatewayError(reprocessingLocale);
    }
    const auto opened = gateway.openAudio();
    if (!opened) throw UIGatewayError(reprocessingClosed);
    // The names refer into opened, which must therefore stay alive until the root has been used
    // for recordJob below.
    const auto& [root, audio] = *opened;
    // Looked up only when the request gave no locale, and only once a session is known to be open.
    if (!locale) locale = gateway.transcriptLocale(meetingId);
    JSObject call = audio.reprocessing.params(root);
    call.set("meetingId", JSValue(meetingId));
    call.set("locale", JSValue(*locale));
    call.set("observable", JSValue(true));
    JSValue answer = reprocessing(gateway, "transcription.reprocess.begin", JSValue(std::move(call)), 60);
    // Must precede the next line, which dereferences jobId without a test of its own.
    if (!isReprocessing(answer, meetingId)) throw UIGatewayError(reprocessingNotStarted);
    const std::string jobId = *answer["jobId"]->string();
    // The session can close while the begin call is running. Passing the root from before the call
    // lets the job be tied to the session it was started in; a false result means that the job
    // must not be left to the window.
    if (Family::recordJob(gateway, Family::JobKind::reprocessing, jobId, root)) return answer;
    try {
        // Best effort: an error from this cancel is swallowed, so that the window gets the
        // "closed" message below whether or not the cancel worked.
        gateway.call("transcription.reprocess.cancel", cancelReprocessing(jobId, "closed"), 90);
    } catch (...) {
        // The session's close cancels the window's jobs as well.
    }
    throw UIGatewayError(reprocessingClosed);
}

// --- speakers ---

constexpr const char* speakersClosed = "The meeting library is closed.";
constexpr const char* speakersInvalid = "Invalid speaker analysis request.";
constexpr const char* speakersIdentifier = "Invalid meeting or speaker analysis identifier.";
constexpr const char* speakersFailed =
    "Speaker analysis could not finish. Your audio, transcript, and saved speaker labels are unchanged. Try again or "
    "keep the original transcript.";
constexpr const char* speakerNameInvalid =
    "Use a speaker name of 1 to 80 characters without line breaks or control characters.";
// Shown when the attempt named in a rename is no longer the one in the current view of the
// speakers.
constexpr const char* speakerAnalysisChanged =
    "The speaker analysis changed. Close Rename and open it again to name a speaker of the new analysis.";
constexpr const char* readinessReason =
    "Local speaker analysis is unavailable. Check the installed FluidAudio runtime and models.";
// Limits the passages of one correction as sent, before duplicates are dropped: 201 entries are
// refused even if they all name the same segment.
constexpr std::size_t mostPassages = 200;

// Common path of the speaker calls that answer with a state. It wraps the request in the
// background parameters of the open session, makes the call and returns the checked state. An
// empty meetingId skips the comparison, for a caller that knows only a job.
JSValue speakersState(UIGatewayHandler& gateway, const char* method, JSValue request,
                      const std::optional<std::string>& meetingId, double timeout) {
    // The session is looked up anew for every call, so a sequence of calls stops with the "closed"
    // error as soon as the session has gone.
    const auto opened = gateway.openAudio();
    if (!opened) throw UIGatewayError(speakersClosed);
    JSObject call = opened->second.background.params(opened->first);
    call.set("request", std::move(request));
    const JSValue answer =
        gateway.call(method, JSValue(std::move(call)), timeout, UIGatewayHandler::shortCut, speakersFailed);
    // Each step tolerates a missing parent, so an answer without a state leaves both pointers null
    // and fails the one check below.
    const JSValue* state = answer["state"];
    const JSValue* meeting = state != nullptr ? (*state)["meetingId"] : nullptr;
    const JSValue* attempts = state != nullptr ? (*state)["attempts"] : nullptr;
    // The answer must name a meeting even when there is none to compare it with, and attempts must
    // be an array; its elements are not examined here.
    if (JSValue::stringOf(meeting) == nullptr || (meetingId && *meeting->string() != *meetingId) ||
        attempts == nullptr || attempts->array() == nullptr)
        throw UIGatewayError(speakersFailed);
    // Returned as a copy, since the pointer leads into the local answer.
    return *state;
}

// The request object when it has every required key and no other one.
JSObject speakersFields(const std::optional<JSValue>& request, std::initializer_list<const char*> required,
                        std::initializer_list<const char*> optional = {}) {
    const JSObject* object = JSValue::objectOf(request);
    if (object == nullptr) throw UIGatewayError(speakersInvalid);
    // Tests presence, not type. After this, callers may dereference get() of a required key, but
    // still have to check the value behind it.
    for (const char* key : required)
        if (!object->has(key)) throw UIGatewayError(speakersInvalid);
    std::set<std::string_view> allowed(required.begin(), required.end());
    allowed.insert(optional.begin(), optional.end());
    for (const std::string& key : object->keys())
        if (!allowed.contains(key)) throw UIGatewayError(speakersInvalid);
    return *object;
}

// {"meetingId", "transcriptRevisionId"?}, both checked as UUIDs.
JSObject speakersSource(const JSObject& request) {
    // Copies only the two known fields into a new object. A missing revision stays missing; one
    // that is present but not a UUID, null included, is an error and is not treated as missing.
    if (!JSText::isUUID(request.stringMemberOr("meetingId", ""))) throw UIGatewayError(speakersIdentifier);
    JSObject source{{"meetingId", *request.get("meetingId")}};
    if (const JSValue* revision = request.get("transcriptRevisionId")) {
        if (!JSText::isUUID(JSValue::stringOr(revision, ""))) throw UIGatewayError(speakersIdentifier);
        source.set("transcriptRevisionId", *revision);
    }
    return source;
}

std::string speakersJob(const JSObject& request) {
    const JSValue* jobId = request.get("jobId");
    if (!JSText::isUUID(JSValue::stringOr(jobId, ""))) throw UIGatewayError(speakersIdentifier);
    return *jobId->string();
}

// Works in two ways. The window's cancel passes neither root nor audio, so the open session
// supplies them. startSpeakers passes the pair it started the job with, because the session may
// have closed by then and a new lookup would fail or find another one.
void cancelSpeakers(UIGatewayHandler& gateway, const std::string& jobId, std::optional<std::string> root,
                    std::optional<SessionAudio> audio) {
    // Both values are replaced even if only one is missing, so that root and audio belong to the
    // same session.
    if (!root || !audio) {
        const auto opened = gateway.openAudio();
        if (!opened) throw UIGatewayError(speakersClosed);
        root = opened->first;
        audio = opened->second;
    }
    JSObject call = audio->background.params(*root);
    call.set("request", JSValue(JSObject{{"jobId", JSValue(jobId)}}));
    gateway.call("speakers.job.cancel", JSValue(std::move(call)), 90, UIGatewayHandler::shortCut, speakersFailed);
    // Taken only after the call has returned, so the lock is not held while waiting for the
    // answer. If the call throws, this point is not reached and the job stays listed among the
    // window's jobs.
    MutexLock guard(gateway.lock);
    gateway.windowJobs.speakers.erase(jobId);
}

// Reports a problem as a status instead of an error: a failed call or a malformed answer becomes
// "runtime-required" with a fixed reason. The one exception thrown here is for a request that is
// present at all, since this method takes none.
JSValue speakersReadiness(UIGatewayHandler& gateway, const std::optional<JSValue>& request) {
    if (request) throw UIGatewayError(speakersInvalid);
    const JSValue fallback(JSObject{{"status", JSValue("runtime-required")}, {"reason", JSValue(readinessReason)}});
    JSValue answer;
    try {
        answer = gateway.call("speakers.readiness", JSValue(JSObject()), 120);
    } catch (...) {
        return fallback;
    }
    const JSValue* status = answer["status"];
    const JSValue* reason = answer["reason"];
    // A status outside these three is not passed on to the window; it turns into the fallback.
    if (JSValue::stringOf(status) == nullptr ||
        (*status->string() != "ready" && *status->string() != "runtime-required" &&
         *status->string() != "unsupported-platform"))
        return fallback;
    // The reason must be one line of visible text. An answer of "ready" with a blank reason
    // therefore comes out as "runtime-required", because status and reason are replaced together.
    if (JSValue::stringOf(reason) == nullptr || JSText::trimView(*reason->string()).empty() ||
        JSText::hasControlFormatOrBreak(*reason->string()))
        return fallback;
    // Built anew from the two checked fields, so that anything else in the answer stays behind.
    return JSValue(JSObject{{"status", *status}, {"reason", *reason}});
}

// Starts an analysis job and records it for the window, with the same cancel as in
// beginReprocessing when the recording is refused.
JSValue startSpeakers(UIGatewayHandler& gateway, const std::optional<JSValue>& given) {
    const JSObject request = speakersFields(given, {"meetingId"}, {"transcriptRevisionId", "retryOf"});
    JSObject job;
    // All three are identifiers with the same rule. meetingId is known to be present from
    // speakersFields, so the skip applies only to the two optional keys.
    for (const char* key : {"meetingId", "transcriptRevisionId", "retryOf"}) {
        const JSValue* value = request.get(key);
        if (value == nullptr) continue;
        if (!JSText::isUUID(JSValue::stringOr(value, ""))) throw UIGatewayError(speakersIdentifier);
        job.set(key, *value);
    }
    const std::string meetingId = *request.get("meetingId")->string();
    const auto opened = gateway.openAudio();
    if (!opened) throw UIGatewayError(speakersClosed);
    const auto& [root, audio] = *opened;
    JSObject call = audio.background.params(root);
    call.set("request", JSValue(std::move(job)));
    const JSValue answer =
        gateway.call("speakers.job.start", JSValue(std::move(call)), 120, UIGatewayHandler::shortCut, speakersFailed);
    const JSValue* jobId = answer["jobId"];
    const JSValue* answered = answer["meetingId"];
    // The jobId must be a UUID before it is recorded or cancelled, and the job must belong to the
    // meeting that was asked for.
    if (!JSText::isUUID(JSValue::stringOr(jobId, "")) || JSValue::stringOf(answered) == nullptr ||
        *answered->string() != meetingId)
        throw UIGatewayError(speakersFailed);
    if (Family::recordJob(gateway, Family::JobKind::speakers, *jobId->string(), root))
        return JSValue(JSObject{{"jobId", *jobId}, {"meetingId", JSValue(meetingId)}});
    try {
        // Hands over the root and audio from above rather than asking for the session again, which
        // may already have closed. Errors are swallowed, so the caller gets the "closed" message
        // in any case.
        cancelSpeakers(gateway, *jobId->string(), root, audio);
    } catch (...) {
        // The session's close cancels the window's jobs as well.
    }
    throw UIGatewayError(speakersClosed);
}

// --- speaker names ---

struct TranscriptRead {
    std::string meetingId;
    std::string sha256;
    // Empty when the request named no revision; the key is then left out of the calls instead of
    // being sent as null.
    std::optional<std::string> revisionId;
    // The whole request, kept so that rename and correct can read their extra keys. The presence
    // of those keys has been checked, their values have not.
    JSObject fields;

    // The request for "speakers.state". The transcript hash is not part of it; it is used on this
    // side, in names().
    JSValue source() const {
        JSObject object{{"meetingId", JSValue(meetingId)}};
        if (revisionId) object.set("transcriptRevisionId", JSValue(*revisionId));
        return JSValue(std::move(object));
    }
    // Picks from a speaker state the names that belong to exactly this transcript, by meeting,
    // revision and hash. Gives JSON null when the state has no such view.
    JSValue names(const JSValue& state) const {
        // Borrows the text of revisionId, which lives as long as this object and so outlasts the
        // call below.
        std::optional<std::string_view> revision;
        if (revisionId) revision = *revisionId;
        return MeetingSpeakerNames::view(state, meetingId, revision, sha256).value_or(JSValue(nullptr));
    }
};

// The extra keys are required in addition to the meeting and the hash; transcriptRevisionId is the
// only optional one. With an empty list, as for "ui.meetingSpeakers.names", a request of just
// meetingId and transcriptSha256 passes.
TranscriptRead transcriptRead(const std::optional<JSValue>& request, std::initializer_list<const char*> extra) {
    std::vector<const char*> required{"meetingId", "transcriptSha256"};
    required.insert(required.end(), extra.begin(), extra.end());
    const JSObject* object = JSValue::objectOf(request);
    if (object == nullptr) throw UIGatewayError(speakersInvalid);
    std::set<std::string_view> allowed(required.begin(), required.end());
    allowed.insert("transcriptRevisionId");
    for (const char* key : required)
        if (!object->has(key)) throw UIGatewayError(speakersInvalid);
    for (const std::string& key : object->keys())
        if (!allowed.contains(key)) throw UIGatewayError(speakersInvalid);
    const JSValue* sha = object->get("transcriptSha256");
    if (JSValue::stringOf(sha) == nullptr || !JSText::isSHA256(*sha->string())) throw UIGatewayError(speakersInvalid);
    // The meeting id starts out empty and is filled in below, once it has passed its own check.
    TranscriptRead read{"", *sha->string(), std::nullopt, *object};
    if (const JSValue* revision = object->get("transcriptRevisionId")) {
        if (!JSText::isUUID(JSValue::stringOr(revision, ""))) throw UIGatewayError(speakersIdentifier);
        read.revisionId = *revision->string();
    }
    if (!JSText::isUUID(object->stringMemberOr("meetingId", ""))) throw UIGatewayError(speakersIdentifier);
    read.meetingId = *object->get("meetingId")->string();
    return read;
}

// Zero is a valid version, -1 is not. The integer check keeps out numbers that a JavaScript number
// could not hold exactly.
bool isLabelVersion(const JSValue* value) {
    auto number = JSValue::numberOf(value);
    return number && JSNumber::isSafeInteger(*number) && *number >= 0;
}

// Reads the current state afresh and reduces it to the names of this transcript.
JSValue names(UIGatewayHandler& gateway, const TranscriptRead& read) {
    return JSValue(
        JSObject{{"names", read.names(speakersState(gateway, "speakers.state", read.source(), read.meetingId, 120))}});
}

// Reads the state first to make sure that the attempt the window shows is still the current one,
// then sends the new label, and answers with the names as they are after the change.
JSValue renameSpeaker(UIGatewayHandler& gateway, const std::optional<JSValue>& request) {
    const TranscriptRead read = transcriptRead(request, {"attemptId", "speakerId", "name", "expectedLabelVersion"});
    const JSValue* attemptId = read.fields.get("attemptId");
    const JSValue* speakerId = read.fields.get("speakerId");
    const JSValue* name = read.fields.get("name");
    if (JSValue::stringOr(attemptId, "").empty() || JSValue::stringOr(speakerId, "").empty() ||
        JSValue::stringOf(name) == nullptr)
        throw UIGatewayError(speakersInvalid);
    // The trimmed text is both checked and sent, so spaces around a name of 80 characters do not
    // make it too long, and a name of spaces alone is judged as empty text.
    const JSValue trimmed(JSText::trim(*name->string()));
    if (!SpeakerSchemas::isText(&trimmed, 80)) throw UIGatewayError(speakerNameInvalid);
    const JSValue panel = read.names(speakersState(gateway, "speakers.state", read.source(), read.meetingId, 120));
    const JSValue* shown = panel["attemptId"];
    // A view without a text attemptId counts as changed too. This comes before the version check,
    // so a window with an outdated attempt is told to reopen the dialog rather than that its
    // request is invalid.
    if (JSValue::stringOf(shown) == nullptr || *shown->string() != *attemptId->string())
        throw UIGatewayError(speakerAnalysisChanged);
    const JSValue* version = read.fields.get("expectedLabelVersion");
    if (!isLabelVersion(version)) throw UIGatewayError(speakersInvalid);
    // Sends the version the window gave, not the one in the state just read; otherwise a change
    // made since the window loaded its names would go unnoticed here.
    const JSValue updated = speakersState(gateway, "speakers.update",
                                          JSValue(JSObject{{"meetingId", JSValue(read.meetingId)},
                                                           {"attemptId", *attemptId},
                                                           {"speakerId", *speakerId},
                                                           {"label", trimmed},
                                                           {"expectedLabelVersion", *version}}),
                                          read.meetingId, 120);
    // The answer to the update usually spares a second read. Only when it has no view for this
    // transcript is the state read again.
    JSValue after = read.names(updated);
    if (!after.isNull()) return JSValue(JSObject{{"names", std::move(after)}});
    return names(gateway, read);
}

// Assigns each listed passage to a speaker, or resets it, with one call per passage. The label
// version is carried from each answer into the next call, so the calls must stay in sequence.
JSValue correctSpeakers(UIGatewayHandler& gateway, const std::optional<JSValue>& request) {
    const TranscriptRead read =
        transcriptRead(request, {"attemptId", "expectedLabelVersion", "passages", "speakerId", "reset"});
    const JSValue* attemptId = read.fields.get("attemptId");
    const JSValue* passages = read.fields.get("passages");
    const JSValue* reset = read.fields.get("reset");
    const JSValue* speakerId = read.fields.get("speakerId");
    // The pointers are not null because transcriptRead has required the keys. The test on reset is
    // for its type, so false is accepted. A null speakerId is accepted whatever reset says, but an
    // empty text is not.
    if (JSValue::stringOr(attemptId, "").empty() || passages->array() == nullptr || passages->array()->empty() ||
        passages->array()->size() > mostPassages || !reset->boolean() ||
        !(speakerId->isNull() || !JSValue::stringOr(speakerId, "").empty()))
        throw UIGatewayError(speakersInvalid);
    std::vector<std::pair<std::string, std::string>> pairs;
    // Drops repeated passages while pairs keeps the order of the request: A, B, A leads to two
    // calls, A and then B.
    std::set<std::pair<std::string, std::string>> seen;
    for (const JSValue& passage : *passages->array()) {
        const JSObject* object = passage.object();
        // Together with the two checks below, a count of exactly 2 rules out any further key.
        if (object == nullptr || object->count() != 2) throw UIGatewayError(speakersInvalid);
        const JSValue* source = object->get("source");
        const JSValue* segmentId = object->get("segmentId");
        if (JSValue::stringOf(source) == nullptr ||
            (*source->string() != "microphone" && *source->string() != "system-audio") ||
            JSValue::stringOr(segmentId, "").empty())
            throw UIGatewayError(speakersInvalid);
        // Source and segment form the key together, so the same segmentId under "microphone" and
        // "system-audio" makes two passages.
        std::pair<std::string, std::string> key{*source->string(), *segmentId->string()};
        // The set takes a copy, which leaves the key free to be moved into the list.
        if (seen.insert(key).second) pairs.push_back(std::move(key));
    }
    // A copy, because the loop replaces it after each call.
    JSValue version = *read.fields.get("expectedLabelVersion");
    if (!isLabelVersion(&version)) throw UIGatewayError(speakersInvalid);
    const bool resetting = *reset->boolean();
    JSValue state;
    for (const auto& [source, segmentId] : pairs) {
        // A reset sends a null speakerId whatever the request held, plus the reset flag, which is
        // left out otherwise.
        JSObject assign{{"meetingId", JSValue(read.meetingId)},
                        {"transcriptSha256", JSValue(read.sha256)},
                        {"attemptId", *attemptId},
                        {"source", JSValue(source)},
                        {"segmentId", JSValue(segmentId)},
                        {"speakerId", resetting ? JSValue(nullptr) : *speakerId},
                        {"expectedLabelVersion", version}};
        if (read.revisionId) assign.set("transcriptRevisionId", JSValue(*read.revisionId));
        if (resetting) assign.set("reset", JSValue(true));
        // An error ends the loop at this passage; the assignments made before it are not undone
        // here.
        state = speakersState(gateway, "speakers.assign", JSValue(std::move(assign)), read.meetingId, 120);
        const JSValue* next = state["labelVersion"];
        auto number = state.numberMember("labelVersion");
        // Checked before the value is used as the next expected version. If the request came with
        // 4 and the first answer says 5, the second call expects 5; repeating the 4 would name a
        // version that is already out of date.
        if (!number || !JSNumber::isSafeInteger(*number)) throw UIGatewayError(speakersFailed);
        version = *next;
    }
    // The state comes from the last call and is always set, since an empty passage list was
    // refused above.
    return JSValue(JSObject{{"names", read.names(state)}});
}

}  // namespace

// The handlers keep a reference to the gateway, so it has to outlive the table.
std::vector<CoreMethod> UISavedAudioMethods::jobEntries(UIGatewayHandler& gateway) {
    std::vector<CoreMethod> table;
    table.push_back(gateway.method("ui.reprocessing.begin",
                                   [&gateway](const JSValue& params) { return beginReprocessing(gateway, params); }));
    table.push_back(gateway.method("ui.reprocessing.observe", [&gateway](const JSValue& params) {
        const JSObject request = reprocessingRequest(params, {"meetingId"});
        const JSValue* id = request.get("meetingId");
        if (!JSText::isUUID(JSValue::stringOr(id, ""))) throw UIGatewayError(reprocessingIdentifier);
        // Only tests that a session is open; the observe call itself takes just the meeting.
        if (!gateway.openAudio()) throw UIGatewayError(reprocessingClosed);
        const JSValue answer =
            reprocessing(gateway, "transcription.reprocess.observe", JSValue(JSObject{{"meetingId", *id}}), 30);
        const JSValue* snapshot = answer["snapshot"];
        // A null snapshot is a valid answer and is passed on as null. A missing one, or one for
        // another meeting, is an error.
        if (snapshot != nullptr && snapshot->isNull()) return JSValue(nullptr);
        if (snapshot == nullptr || !isReprocessing(*snapshot, *id->string()))
            throw UIGatewayError(reprocessingUnavailable);
        return *snapshot;
    }));
    table.push_back(gateway.method("ui.reprocessing.cancel", [&gateway](const JSValue& params) {
        const JSObject request = reprocessingRequest(params, {"jobId"});
        const JSValue* jobId = request.get("jobId");
        if (!JSText::isUUID(JSValue::stringOr(jobId, ""))) throw UIGatewayError(reprocessingIdentifier);
        reprocessing(gateway, "transcription.reprocess.cancel", cancelReprocessing(*jobId->string(), "user"), 90);
        return JSValue(nullptr);
    }));

    using Speaker = std::function<JSValue(const std::optional<JSValue>& request)>;
    // Wraps a speaker method so that it runs inside savedAudio with its request already unwrapped.
    // The root and audio offered there are ignored, because the bodies look up the session
    // themselves when they make a call. The inner lambda borrows params and must have finished
    // before the handler returns.
    const auto speaker = [&gateway](std::string name, Speaker body) {
        return gateway.method(std::move(name), [&gateway, body = std::move(body)](const JSValue& params) {
            return savedAudio(gateway, speakersClosed, std::nullopt, [&](const std::string&, const SessionAudio&) {
                return body(UIGatewayHandler::innerRequest(params, speakersInvalid));
            });
        });
    };
    table.push_back(speaker("ui.meetingSpeakers.readiness", [&gateway](const std::optional<JSValue>& request) {
        return speakersReadiness(gateway, request);
    }));
    table.push_back(speaker("ui.meetingSpeakers.get", [&gateway](const std::optional<JSValue>& request) {
        // The two helpers divide the work: the first settles which keys are there, the second
        // checks that they are UUIDs.
        const JSObject source = speakersSource(speakersFields(request, {"meetingId"}, {"transcriptRevisionId"}));
        return speakersState(gateway, "speakers.state", JSValue(source), *source.get("meetingId")->string(), 120);
    }));
    table.push_back(speaker("ui.meetingSpeakers.start", [&gateway](const std::optional<JSValue>& request) {
        return startSpeakers(gateway, request);
    }));
    table.push_back(speaker("ui.meetingSpeakers.finish", [&gateway](const std::optional<JSValue>& request) {
        const std::string jobId = speakersJob(speakersFields(request, {"jobId"}));
        // Waits for the job to end, hence a time-out far above the 120 of the other state calls.
        // The request holds only a jobId, so there is no meeting to compare the answer with.
        return speakersState(gateway, "speakers.job.finish", JSValue(JSObject{{"jobId", JSValue(jobId)}}), std::nullopt,
                             2100);
    }));
    table.push_back(speaker("ui.meetingSpeakers.cancel", [&gateway](const std::optional<JSValue>& request) {
        // Without root and audio, the cancel goes to the session that is open now.
        cancelSpeakers(gateway, speakersJob(speakersFields(request, {"jobId"})), std::nullopt, std::nullopt);
        return JSValue(nullptr);
    }));
    for (const auto& [name, callee] :
         {std::pair<const char*, const char*>{"ui.meetingSpeakers.update", "speakers.update"},
          {"ui.meetingSpeakers.assign", "speakers.assign"}}) {
        // Compared as text; comparing the two char pointers would not be reliable.
        const bool update = std::string_view(callee) == "speakers.update";
        // Captured by copy-initialisation: clang 14 cannot capture a structured binding.
        table.push_back(speaker(name, [&gateway, callee = callee, update](const std::optional<JSValue>& request) {
            // Checks the set of keys for the method in question. Apart from meetingId, the values
            // are passed on as they came.
            const JSObject fields =
                update
                    ? speakersFields(request, {"meetingId", "attemptId", "speakerId", "label", "expectedLabelVersion"})
                    : speakersFields(request,
                                     {"meetingId", "transcriptSha256", "attemptId", "source", "segmentId", "speakerId",
                                      "expectedLabelVersion"},
                                     {"transcriptRevisionId", "reset"});
            const JSValue* meetingId = fields.get("meetingId");
            if (!JSText::isUUID(JSValue::stringOr(meetingId, ""))) throw UIGatewayError(speakersIdentifier);
            // The request can be dereferenced because speakersFields has already refused an absent
            // one.
            return speakersState(gateway, callee, *request, *meetingId->string(), 120);
        }));
    }
    table.push_back(speaker("ui.meetingSpeakers.names", [&gateway](const std::optional<JSValue>& request) {
        return names(gateway, transcriptRead(request, {}));
    }));
    table.push_back(speaker("ui.meetingSpeakers.rename", [&gateway](const std::optional<JSValue>& request) {
        return renameSpeaker(gateway, request);
    }));
    table.push_back(speaker("ui.meetingSpeakers.correct", [&gateway](const std::optional<JSValue>& request) {
        return correctSpeakers(gateway, request);
    }));
    return table;
}

}  // namespace orvane
