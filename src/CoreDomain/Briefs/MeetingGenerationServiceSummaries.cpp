/*
 * Serves a meeting's saved briefs to callers and decorates what the store returns on the way out.
 * A listing or a title retry checks the identifiers, has the store read the records with the
 * running brief counted as active, and passes the result through applyPersistedTitle and then
 * withSpeakerStatus. Both add a member to the returned value, not to the saved brief, and turn a
 * failed title update or speaker read into a status instead of an error. The lock is held just
 * while the running brief's id is copied, so store calls run without it.
 */
#include "CoreDomain/Briefs/MeetingBriefSpeakers.hpp"
#include "CoreDomain/Briefs/MeetingGenerationService.hpp"
#include "CoreDomain/Briefs/MeetingNotesError.hpp"
#include "CoreDomain/Briefs/MeetingSummaryRecords.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSTruthy.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace {

// The reference points into the caller's request and is valid no longer than that. A null pointer
// and a value that is not an object are refused alike.
const JSObject& requestObject(const JSValue* request) {
    if (!request || !request->object()) throw MeetingNotesError("Invalid meeting notes request.");
    return *request->object();
}

// The UUID check comes before the store builds a path from the id.
std::string identifier(const JSObject& request, std::string_view key) {
    const JSValue* value = request.get(key);
    if (!value || !value->string() || !JSText::isUUID(*value->string()))
        throw MeetingNotesError("Invalid recording or summary identifier.");
    return *value->string();
}

}  // namespace

// Returns a copy made under the lock, so the caller can use it after active_ has changed.
std::optional<std::string> MeetingGenerationService::activeSummaryId() {
    MutexLock guard(lock_);
    if (!active_) return std::nullopt;
    return active_->summaryId;
}

JSValue::Array MeetingGenerationService::listSummaries(const JSValue* request,
                                                       const std::vector<std::string>& extraActiveIds) {
    const std::string meetingId = identifier(requestObject(request), "meetingId");
    std::vector<std::string> activeIds;
    // The running id has to reach the store: this listing recovers records, and a pending one
    // whose id is not in activeIds is rewritten as failed.
    if (std::optional<std::string> running = activeSummaryId()) activeIds.push_back(std::move(*running));
    activeIds.insert(activeIds.end(), extraActiveIds.begin(), extraActiveIds.end());
    JSValue::Array summaries = sources_.store->listSummaries(meetingId, activeIds, true);
    // Lives for one listing, so briefs of the same meeting revision share one read while the next
    // listing reads afresh.
    SpeakerReadings readings;
    for (JSValue& summary : summaries) summary = withSpeakerStatus(applyPersistedTitle(std::move(summary)), &readings);
    return summaries;
}

// Repeats the title step of the listing for one brief. The title failure comes back as
// titleApplication; bad identifiers and store errors are thrown.
JSValue MeetingGenerationService::retryTitle(const JSValue* request) {
    const JSObject& object = requestObject(request);
    const std::string meetingId = identifier(object, "meetingId");
    const std::string summaryId = identifier(object, "summaryId");
    std::vector<std::string> activeIds;
    if (std::optional<std::string> running = activeSummaryId()) activeIds.push_back(std::move(*running));
    return withSpeakerStatus(applyPersistedTitle(sources_.store->getSummary(meetingId, summaryId, activeIds)));
}

JSValue MeetingGenerationService::applyPersistedTitle(JSValue summary) {
    JSObject* object = summary.object();
    if (!object) return summary;
    const JSValue* status = object->get("status");
    const JSValue* templateVersion = object->get("templateVersion");
    const JSValue* meetingId = object->get("meetingId");
    const JSValue* id = object->get("id");
    // A completed, properly saved brief of template version 3 with a snapshot and a suggested
    // title goes on; others return unchanged, without a titleApplication member.
    if (!status || !status->string() || *status->string() != "completed" ||
        JSText::isTruthy(object->get("saveFailed")) || !JSText::isTruthy(object->get("titleSnapshot")) ||
        !JSText::isTruthy(object->get("suggestedTitle")) || !templateVersion || templateVersion->number() != 3.0 ||
        !meetingId || !meetingId->string() || !id || !id->string()) {
        return summary;
    }
    JSValue application;
    try {
        // Caught per brief, so one title that cannot be updated does not fail the whole listing.
        application = sources_.store->applySavedTitle(*meetingId->string(), *id->string());
    } catch (...) {
        application = JSValue::obj(
            {{"status", JSValue("failed")},
             {"message", JSValue("The brief was saved, but its meeting title could not be updated. Retry the title "
                                 "update; no new model request is needed.")}});
    }
    // status, meetingId and the other pointers point into object, so it is changed after their
    // last use.
    object->set("titleApplication", std::move(application));
    return summary;
}

JSValue MeetingGenerationService::withSpeakerStatus(JSValue summary) {
    return withSpeakerStatus(std::move(summary), nullptr);
}

// A thrown error sets failed, which becomes "unavailable"; a reading that succeeds without a
// context becomes "outdated".
MeetingGenerationService::SpeakerReading MeetingGenerationService::readSpeakers(
    const std::string& meetingId, const std::optional<std::string>& revisionId) {
    SpeakerReading reading;
    try {
        const MeetingNotesStore::SavedMeeting meeting = sources_.store->readMeeting(meetingId, revisionId);
        const JSValue state = sources_.speakers(JSValue::stringCopy(meeting.entry["id"]).value_or(""), revisionId);
        reading.context =
            MeetingBriefSpeakers::context(meeting.transcript, meeting.transcriptSha256, revisionId, &state);
        reading.transcriptSha256 = meeting.transcriptSha256;
    } catch (...) {
        reading.failed = true;
    }
    return reading;
}

JSValue MeetingGenerationService::withSpeakerStatus(JSValue summary, SpeakerReadings* readings) {
    JSObject* object = summary.object();
    if (!sources_.speakers || !object) return summary;
    const auto status = [&](const char* value) {
        object->set("speakerContextStatus", JSValue(value));
        return summary;
    };
    // Decided before reading, so a brief made without speaker context costs no transcript read.
    if (!JSText::isTruthy(object->get("speakerContext"))) return status("not-used");

    const std::string meetingId = object->stringMemberCopy("meetingId").value_or("");
    const JSValue* revision = object->get("transcriptRevisionId");
    const std::optional<std::string> revisionId =
        revision && revision->string() ? std::optional<std::string>(*revision->string()) : std::nullopt;
    SpeakerReading fresh;
    const SpeakerReading* reading = &fresh;
    if (readings) {
        // One listing reads each meeting revision and builds its context once.
        const std::string key =
            JSValue(JSValue::Array{JSValue(meetingId), revisionId ? JSValue(*revisionId) : JSValue()}).compact();
        // The key is a printed array, so a missing revision, as in ["m",null], cannot meet a named
        // one, as in ["m","r"].
        auto found = readings->find(key);
        if (found == readings->end()) found = readings->emplace(key, readSpeakers(meetingId, revisionId)).first;
        reading = &found->second;
    } else {
        fresh = readSpeakers(meetingId, revisionId);
    }
    if (reading->failed) return status("unavailable");
    if (!reading->context) return status("outdated");
    const JSValue* savedDigest = object->get("transcriptSha256");
    // A changed transcript makes the brief outdated even when its speakers would still match.
    if (!savedDigest || savedDigest->compact() != JSValue(reading->transcriptSha256).compact())
        return status("outdated");
    const JSValue current = speakerProvenance(*reading->context);
    const JSValue* saved = object->get("speakerContext");
    return status(JSValue::bothAbsentOrPrintAlike(current["sha256"], (*saved)["sha256"]) ? "current" : "outdated");
}

}  // namespace orvane
