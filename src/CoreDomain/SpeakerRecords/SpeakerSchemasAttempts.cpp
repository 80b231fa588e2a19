// Speaker attempts, their progress and recovery.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"
#include "CoreDomain/SpeakerRecords/SpeakerSchemasDetail.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane::SpeakerSchemas {

using namespace detail;

namespace {

// Gives only the order of the members. Which keys are required or optional is stated in
// normaliseRecovery, so a new key has to be entered in both places.
const std::initializer_list<std::string_view> recoveryKeyOrder = {"schemaVersion", "configurationSha256", "retryOf",
                                                                  "reusedSources", "sourceFailures"};
// Required and optional keys stand together here in file order; normaliseAttempt tells them apart
// in its own lists.
const std::initializer_list<std::string_view> attemptKeyOrder = {"id",
                                                                 "startedAt",
                                                                 "finishedAt",
                                                                 "status",
                                                                 "transcriptRevisionId",
                                                                 "transcriptSha256",
                                                                 "providerId",
                                                                 "processingLocation",
                                                                 "analysisVersion",
                                                                 "recovery",
                                                                 "input",
                                                                 "progress",
                                                                 "results",
                                                                 "message"};
// Serves both as the order and as the exact set of required keys, so adding a name here makes it
// mandatory in every attempt.
const std::initializer_list<std::string_view> progressKeyOrder = {"totalSources", "completedSources", "phase",
                                                                  "activeSource"};

// Shared by the two lists of a recovery: `keys` is both the exact key set and the order of an
// entry, and `reused` chooses which fields are checked besides the source.
void normaliseRecoveryEntries(JSValue& value, std::initializer_list<std::string_view> keys, bool reused) {
    for (JSValue& item : arrayOf(value, 2)) {
        const JSObject& entry = object(&item, keys);
        require(isSource(entry.get("source")));
        if (reused) {
            require(isUUID(entry.get("attemptId")) && isId(entry.get("resultId")));
        } else {
            const std::string* code = entry.stringMember("code");
            // This is the one accepted failure code; any other refuses the whole recovery.
            require(code != nullptr && *code == "source-incomplete-result");
        }
        // Comes last in the loop because `entry` refers into the item being reordered.
        putInOrder(item, keys);
    }
}

// The track of the attempt's input that a result covers, by the id of the
// result's first track; null when there is none.
const JSValue* coveredTrack(const JSValue::Array& attemptTracks, const JSValue& result) {
    // The chain is read without checks, which is why results and input must be normalised first.
    // Only the id is matched here; whether the whole track agrees is tested later with sameInput.
    // The returned pointer leads into `attemptTracks`, so two results for one track yield the same
    // address.
    const JSValue::Array& tracks = *(*result["input"])["tracks"]->array();
    const std::string& id = *tracks.front()["id"]->string();
    for (const JSValue& track : attemptTracks) {
        if (*track["id"]->string() == id) return &track;
    }
    return nullptr;
}

// The rules between an attempt's parts; every part is already normalised.
void checkAttemptRules(const JSObject& attempt) {
    const JSValue* finishedAt = attempt.get("finishedAt");
    const std::string& status = *attempt.get("status")->string();
    const JSValue* recoveryValue = attempt.get("recovery");
    const bool current = *attempt.get("analysisVersion")->string() == "meeting-speakers-v2";
    // An attempt has no finishing time exactly while it is processing: "completed" with null
    // fails, and so does "processing" with a time.
    require((status == "processing") == finishedAt->isNull());
    // The v2 form must carry a recovery and the v1 form must not.
    require(current == (recoveryValue != nullptr));
    if (!finishedAt->isNull()) {
        // Times are compared as numbers because the texts may differ in form: "12:00Z" sorts after
        // "12:00:00.500Z" as text, yet is earlier. Equal times pass.
        require(*epochMs(*finishedAt->string()) >= *epochMs(*attempt.get("startedAt")->string()));
    }

    const JSValue& attemptInput = *attempt.get("input");
    const JSValue::Array& attemptTracks = *attemptInput["tracks"]->array();
    const JSValue& progress = *attempt.get("progress");
    const double totalSources = *progress["totalSources"]->number();
    const double completedSources = *progress["completedSources"]->number();
    // The total was limited to 1 or 2 before, so this also bounds the number of tracks.
    require(static_cast<double>(attemptTracks.size()) == totalSources);
    for (std::size_t i = 0; i < attemptTracks.size(); ++i) {
        // Sources must differ because the active source and the recovery entries refer to a track
        // by its source alone.
        for (std::size_t j = 0; j < i; ++j) require(!(*attemptTracks[i]["source"] == *attemptTracks[j]["source"]));
    }
    // A null active source has no string and skips the test.
    if (const std::string* active = progress["activeSource"]->string()) {
        require(std::any_of(attemptTracks.begin(), attemptTracks.end(),
                            [&](const JSValue& track) { return *track["source"]->string() == *active; }));
    }

    const JSValue::Array& results = *attempt.get("results")->array();
    const auto completed = std::count_if(results.begin(), results.end(),
                                         [](const JSValue& r) { return *r["status"]->string() == "completed"; });
    // Incomplete results do not count. With two tracks, one completed and one incomplete result,
    // completedSources must be 1, and the status "completed" is then refused because 1 is not 2.
    require(static_cast<double>(completed) == completedSources);
    if (status == "completed") require(completedSources == totalSources);

    const std::string& providerId = *attempt.get("providerId")->string();
    // Stays null for the v1 form and for a recovery whose fingerprint is null; the results'
    // configurations are then not compared.
    const std::string* configuration = current ? recoveryValue->stringMember("configurationSha256") : nullptr;
    std::vector<const JSValue*> covered;
    for (std::size_t index = 0; index < results.size(); ++index) {
        const JSValue& result = results[index];
        const JSValue* track = coveredTrack(attemptTracks, result);
        // Each result must cover a track of this attempt that no earlier result covers, so there
        // can never be more results than tracks. Comparing addresses is enough, as the pointers
        // lead into one array.
        require(track != nullptr && std::find(covered.begin(), covered.end(), track) == covered.end());
        for (std::size_t earlier = 0; earlier < index; ++earlier) require(!(*results[earlier]["id"] == *result["id"]));
        covered.push_back(track);
        const JSValue& resultProvider = *result["provider"];
        require(*resultProvider["id"]->string() == providerId);
        if (configuration != nullptr) require(*resultProvider["configurationSha256"]->string() == *configuration);
        const JSValue& resultInput = *result["input"];
        // coveredTrack looked only at the first track, so further ones have to be ruled out here.
        require((*resultInput["tracks"]->array()).size() == 1);
        // The expected input is a copy of the attempt's input narrowed to the covered track. If
        // the attempt has tracks A and B, the result for A must match that input with A alone,
        // including the recording and duration.
        JSObject coveredInput = *attemptInput.object();
        *coveredInput.get("tracks") = JSValue::Array{*track};
        require(sameInput(resultInput, coveredInput));
    }
    // Everything below reads the recovery, which the version rule above guarantees for the v2 form
    // only.
    if (!current) return;

    // A result of the given status whose first source is `source`.
    const auto hasResult = [&](const std::string& source, std::string_view resultStatus, const JSValue* id) {
        // A null id accepts any result with that status and source.
        return std::any_of(results.begin(), results.end(), [&](const JSValue& result) {
            return *result["status"]->string() == resultStatus && firstSource(result) == source &&
                   (id == nullptr || *result["id"] == *id);
        });
    };
    const JSValue& recoveryObject = *recoveryValue;
    const JSValue* retryOf = recoveryObject["retryOf"];
    std::vector<std::string> reusedSources;
    for (const JSValue& entry : *recoveryObject["reusedSources"]->array()) {
        const std::string& source = *entry["source"]->string();
        // Reused results must all come from the retried attempt, so an attempt without retryOf can
        // list none.
        require(retryOf != nullptr && *entry["attemptId"] == *retryOf);
        require(std::find(reusedSources.begin(), reusedSources.end(), source) == reusedSources.end());
        // The reused result must itself be present among this attempt's results, completed and
        // under the same id.
        require(hasResult(source, "completed", entry["resultId"]));
        reusedSources.push_back(source);
    }
    std::vector<std::string> failedSources;
    for (const JSValue& entry : *recoveryObject["sourceFailures"]->array()) {
        const std::string& source = *entry["source"]->string();
        require(std::find(failedSources.begin(), failedSources.end(), source) == failedSources.end());
        // A source is either reused or failed, never both; this needs the reused list to be filled
        // first.
        require(std::find(reusedSources.begin(), reusedSources.end(), source) == reusedSources.end());
        require(hasResult(source, "incomplete", nullptr));
        failedSources.push_back(source);
    }
    // The loop above demands an incomplete result for each failure entry, and this one demands the
    // reverse. If A was reused and B came out incomplete, A must be in reusedSources and B in
    // sourceFailures; leaving B out fails here.
    for (const JSValue& result : results) {
        if (*result["status"]->string() != "incomplete") continue;
        const std::optional<std::string> source = firstSource(result);
        require(source && std::find(failedSources.begin(), failedSources.end(), *source) != failedSources.end());
    }
}

}  // namespace

namespace detail {

void normaliseRecovery(JSValue& value) {
    const JSObject& members =
        object(&value, {"schemaVersion", "configurationSha256", "reusedSources", "sourceFailures"}, {"retryOf"});
    const JSValue* configuration = members.get("configurationSha256");
    const JSValue* retryOf = members.get("retryOf");
    // The fingerprint must be present but may be null, whereas retryOf may be absent but not null,
    // since null is no UUID.
    require(members.get("schemaVersion")->number() == 1.0 &&
            (configuration->isNull() || isFingerprint(configuration)) && (retryOf == nullptr || isUUID(retryOf)));
    normaliseRecoveryEntries(memberOf(value, "reusedSources"), {"source", "attemptId", "resultId"}, true);
    normaliseRecoveryEntries(memberOf(value, "sourceFailures"), {"source", "code"}, false);
    // The outer object is reordered only after its members were read and its lists normalised, so
    // no earlier reference into it is used afterwards.
    putInOrder(value, recoveryKeyOrder);
}

// Works in place, from single fields through nested parts to the rules between them. A throw
// part-way can leave the value partly reordered.
void normaliseAttempt(JSValue& value) {
    const JSObject& members = object(&value,
                                     {"id", "startedAt", "finishedAt", "status", "transcriptSha256", "providerId",
                                      "processingLocation", "analysisVersion", "input", "progress", "results"},
                                     {"transcriptRevisionId", "recovery", "message"});
    const JSValue* finishedAt = members.get("finishedAt");
    const JSValue* revision = members.get("transcriptRevisionId");
    const JSValue* message = members.get("message");
    const std::string* location = members.stringMember("processingLocation");
    // Only each field by itself is checked here; a null finishedAt passes with any status until
    // checkAttemptRules compares the two. A message may be absent, but a null or blank one fails.
    require(isUUID(members.get("id")) && isTimestamp(members.get("startedAt")) &&
            (finishedAt->isNull() || isTimestamp(finishedAt)) &&
            isOneOf(members.get("status"),
                    {"processing", "completed", "incomplete", "unavailable", "failed", "cancelled", "interrupted"}) &&
            (revision == nullptr || isUUID(revision)) && isFingerprint(members.get("transcriptSha256")) &&
            isId(members.get("providerId")) && location != nullptr && *location == "on-device" &&
            isOneOf(members.get("analysisVersion"), {"meeting-speakers-v2", "meeting-speakers-v1"}) &&
            (message == nullptr || isText(message, 1000)));

    // The member is fetched anew from the value because `members` is const and the recovery is
    // changed in place.
    if (JSValue* recoveryValue = value.object()->get("recovery")) normaliseRecovery(*recoveryValue);
    normaliseInput(memberOf(value, "input"));

    JSValue& progressValue = memberOf(value, "progress");
    const JSObject& progress = object(&progressValue, progressKeyOrder);
    const JSValue* activeSource = progress.get("activeSource");
    // That completedSources stays within totalSources is not tested here; it follows later, since
    // each completed result needs a track of its own.
    require(isInteger(progress.get("totalSources"), 1, 2) && isInteger(progress.get("completedSources"), 0, 2) &&
            isOneOf(progress.get("phase"), {"preparing", "loading", "processing", "finalizing"}) &&
            (activeSource->isNull() || isSource(activeSource)));
    putInOrder(progressValue, progressKeyOrder);

    // Has to run before checkAttemptRules, which reads the status, provider and tracks of each
    // result without checking them.
    for (JSValue& item : arrayOf(memberOf(value, "results"), 2)) normaliseResult(item);

    putInOrder(value, attemptKeyOrder);
    // The object is taken from the value again after the reordering instead of through `members`.
    checkAttemptRules(*value.object());
}

}  // namespace detail

// Checks a recovery by itself; whether its sources and result ids fit the results is known only
// when a whole attempt is checked.
JSValue recovery(const JSValue& value) { return checkedCopy<normaliseRecovery>(&value); }
JSValue attempt(const JSValue* value) { return checkedCopy<normaliseAttempt>(value); }

}  // namespace orvane::SpeakerSchemas
