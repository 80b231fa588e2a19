/*
 * Checks brief job records and preferences that are kept as plain JSON. A record is first
 * validated alone by parseJob; assertUpdate and matchesResult then compare records member by
 * member and rely on that earlier check. The state table drives both the allowed moves and the
 * notion of a live job. Preferences in any accepted schema are rebuilt in the newest one.
 * Validators throw BriefJobsError through one helper, while the yes-or-no questions return a bool.
 */
#include "CoreDomain/Briefs/BriefJobDomain.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "CoreDomain/Briefs/BriefJobsError.hpp"
#include "CoreDomain/Briefs/MeetingSummaryRecords.hpp"
#include "CoreDomain/Jobs/AnalysisJobDomain.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSTruthy.hpp"

namespace orvane {

using BriefJobDomain::contains;

namespace {

constexpr const char* invalidJob = "The saved brief job is invalid.";
constexpr const char* invalidError = "The saved brief job error is invalid.";
constexpr const char* fixedHistory = "A brief job cannot change its saved identity or dispatch history.";
constexpr const char* invalidPreferences = "Meeting note preferences are invalid. Check AI connections in Settings.";

const std::vector<std::string>& states() {
    static const std::vector<std::string> all{"recording",  "queued", "preparing", "dispatched",  "completed",
                                              "incomplete", "failed", "cancelled", "interrupted", "skipped"};
    return all;
}

// Callers join tests with && so that a null or type test comes before the dereference that depends
// on it; keep that order when adding conditions.
void require(bool condition, const char* message = invalidJob) {
    if (!condition) throw BriefJobsError(message);
}

// Dates are compared as text, so this gives time order only for dates written in the same
// fixed-width form.
bool earlier(std::string_view a, std::string_view b) { return JSText::lessByCodeUnits(a, b); }

// The object's key set is exactly `keys`.
bool exactKeys(const JSObject& object, std::initializer_list<std::string_view> keys) {
    // With equal counts and distinct names in `keys`, finding every name leaves no room for an
    // extra one.
    if (object.count() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return object.has(key); });
}

// An empty object passes, so callers check the exact key set as well.
bool booleans(const JSObject& object) {
    return std::all_of(object.values().begin(), object.values().end(),
                       [](const JSValue& value) { return value.boolean().has_value(); });
}

// The code is mandatory and the message optional. A message may have at most 400 units by
// JSText::length and no control, format or break characters, and any other key is refused.
void checkError(const JSValue& value) {
    const JSObject* error = value.object();
    require(error != nullptr, invalidError);
    for (const std::string& key : error->keys()) require(key == "code" || key == "message", invalidError);
    const JSValue* code = error->get("code");
    require(code && code->string() && AnalysisJobDomain::isErrorCode(*code->string()), invalidError);
    if (const JSValue* message = error->get("message"))
        require(message->string() && JSText::length(*message->string()) <= 400 &&
                    !JSText::hasControlFormatOrBreak(*message->string()),
                invalidError);
}

}  // namespace

bool BriefJobDomain::contains(const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

const std::vector<std::string>& BriefJobDomain::targets() {
    static const std::vector<std::string> all{"codex-cli", "claude-cli", "local-openai-compatible",
                                              "apple-foundation-models"};
    return all;
}

// The order must match the Field enum, because a name's index here is used as its Field value. The
// static_assert in parseJob compares only the number of fields, so two swapped names would compile
// and be read as each other.
const std::vector<std::string>& BriefJobDomain::fields() {
    static const std::vector<std::string> all{"schemaVersion",
                                              "id",
                                              "libraryId",
                                              "meetingId",
                                              "origin",
                                              "automaticScope",
                                              "targetId",
                                              "configurationSha256",
                                              "transcriptSha256",
                                              "transcriptRevisionId",
                                              "templateVersion",
                                              "attemptId",
                                              "retryOf",
                                              "allowIncomplete",
                                              "retryWithMoreOutput",
                                              "retryFromBeginning",
                                              "checkpointReuseStarted",
                                              "completedFromCheckpoints",
                                              "state",
                                              "createdAt",
                                              "updatedAt",
                                              "preDispatchRetries",
                                              "notBefore",
                                              "error",
                                              "resultId"};
    return all;
}

// A state without an entry is final, and isLive is defined by having one, so adding a key here
// also makes that state live. Staying in the same state is not listed; assertUpdate handles it
// separately. It also puts extra conditions on moving from preparing to completed or interrupted.
const std::map<std::string, std::vector<std::string>, std::less<>>& BriefJobDomain::transitions() {
    static const std::map<std::string, std::vector<std::string>, std::less<>> all{
        {"recording", {"queued", "skipped", "failed", "cancelled", "interrupted"}},
        {"queued", {"preparing", "skipped", "failed", "cancelled"}},
        {"preparing", {"queued", "dispatched", "skipped", "failed", "cancelled", "completed", "interrupted"}},
        {"dispatched", {"completed", "incomplete", "failed", "cancelled", "interrupted"}},
    };
    return all;
}

bool BriefJobDomain::isLive(std::string_view state) { return transitions().find(state) != transitions().end(); }

bool BriefJobDomain::truthy(const JSValue* value) { return JSText::isTruthy(value); }

namespace {

// The stored fields, in the order of fields().
enum Field : std::size_t {
    fSchemaVersion,
    fId,
    fLibraryId,
    fMeetingId,
    fOrigin,
    fAutomaticScope,
    fTargetId,
    fConfigurationSha256,
    fTranscriptSha256,
    fTranscriptRevisionId,
    fTemplateVersion,
    fAttemptId,
    fRetryOf,
    fAllowIncomplete,
    fRetryWithMoreOutput,
    fRetryFromBeginning,
    fCheckpointReuseStarted,
    fCompletedFromCheckpoints,
    fState,
    fCreatedAt,
    fUpdatedAt,
    fPreDispatchRetries,
    fNotBefore,
    fError,
    fResultId,
    fieldCount
};

using Positions = BriefJobDomain::JobKeys::Positions;

// Where each field sits in a key list; refuses a key that is not a field.
Positions positionsOf(const std::vector<std::string>& keys) {
    Positions positions;
    // -1 stands for a field the record does not have. The keys {"id", "schemaVersion"} give 0 for
    // fId, 1 for fSchemaVersion and -1 for the rest.
    positions.fill(-1);
    const std::vector<std::string>& names = BriefJobDomain::fields();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto name = std::find(names.begin(), names.end(), keys[i]);
        require(name != names.end());
        positions[static_cast<std::size_t>(name - names.begin())] = static_cast<std::int8_t>(i);
    }
    return positions;
}

}  // namespace

// Looks the list up by address, so a list that died and whose address was reused would get the
// wrong positions. The first 64 lists are remembered; later ones are worked out on each call into
// the single spare slot. The returned reference holds only until the next call, which may move the
// vector or overwrite the spare. When a key is refused the exception leaves nothing remembered.
const BriefJobDomain::JobKeys::Positions& BriefJobDomain::JobKeys::positions(const std::vector<std::string>& keys) {
    for (const auto& [seen, positions] : seen_)
        if (seen == &keys) return positions;
    if (seen_.size() < maximumKeyLists) return seen_.emplace_back(&keys, positionsOf(keys)).second;
    spare_ = positionsOf(keys);
    return spare_;
}

const JSValue& BriefJobDomain::parseJob(const JSValue& value) {
    // A fresh table for one record avoids any address outliving the job it came from.
    JobKeys keys;
    return parseJob(value, keys);
}

// Returns the very reference it was given, without a copy or any normalising, so the result lives
// as long as the argument. The first broken rule throws, and absent optional fields stay null in
// `m`.
const JSValue& BriefJobDomain::parseJob(const JSValue& value, JobKeys& keys) {
    const JSObject* job = value.object();
    require(job != nullptr);
    static_assert(std::tuple_size_v<JobKeys::Positions> == fieldCount);
    // Every member read once by position; a key that is not a field was refused.
    const Positions& positions = keys.positions(job->keys());
    std::array<const JSValue*, fieldCount> m{};
    for (std::size_t f = 0; f < fieldCount; ++f)
        if (positions[f] >= 0) m[f] = &job->values()[static_cast<std::size_t>(positions[f])];

    const JSValue* version = m[fSchemaVersion];
    // A version that is not a number yields an empty value, which never equals 1.0, so it is
    // refused too.
    require(version && version->number() == 1.0);
    require(JSText::isLowerUUID(m[fId]) && JSText::isLowerUUID(m[fMeetingId]) && JSText::isLowerUUID(m[fAttemptId]));
    require(JSText::isSHA256(JSValue::stringOr(m[fLibraryId], "")));

    const JSValue* configuration = m[fConfigurationSha256];
    require(configuration != nullptr);
    // Only a calendar job that was skipped automatically, with an error saying so, may lack a
    // configuration hash; every other job needs a real one.
    if (configuration->isNull())
        require(JSValue::isText(m[fOrigin], "automatic") && JSValue::isText(m[fAutomaticScope], "calendar") &&
                JSValue::isText(m[fState], "skipped") && m[fError]);
    else
        require(JSText::isSHA256(JSValue::stringOr(configuration, "")));

    const JSValue* origin = m[fOrigin];
    require(JSValue::isText(origin, "manual") || JSValue::isText(origin, "automatic"));
    // The scope is optional, but when present it must be "calendar" and the job must be automatic.
    if (const JSValue* scope = m[fAutomaticScope])
        require(JSValue::isText(scope, "calendar") && JSValue::isText(origin, "automatic"));
    const JSValue* target = m[fTargetId];
    require(target && target->string() && contains(targets(), *target->string()));
    const JSValue* state = m[fState];
    require(state && state->string() && contains(states(), *state->string()));
    const JSValue* templateVersion = m[fTemplateVersion];
    require(templateVersion && (templateVersion->number() == 2.0 || templateVersion->number() == 3.0));
    const JSValue* allowIncomplete = m[fAllowIncomplete];
    require(allowIncomplete && allowIncomplete->boolean().has_value());

    const JSValue* created = m[fCreatedAt];
    const JSValue* updated = m[fUpdatedAt];
    // Both dates are validated before their strings are dereferenced. Equal times are accepted, as
    // on a record that was never updated.
    require(JSText::isISODate(created) && JSText::isISODate(updated) &&
            !earlier(*updated->string(), *created->string()));
    const JSValue* retries = m[fPreDispatchRetries];
    const auto count = JSValue::numberOf(retries);
    // Accepts exactly 0, 1 and 2: 1.5 fails the trunc test and 3 fails the upper bound.
    require(count && std::trunc(*count) == *count && *count >= 0 && *count <= 2);

    if (const JSValue* transcript = m[fTranscriptSha256]) require(JSText::isSHA256(JSValue::stringOr(transcript, "")));
    for (const Field field : {fTranscriptRevisionId, fRetryOf, fResultId})
        if (const JSValue* id = m[field]) require(JSText::isLowerUUID(id));
    if (const JSValue* more = m[fRetryWithMoreOutput]) require(more->boolean().has_value());
    // This flag is stored as true or left out; an explicit false is refused. It also needs a job
    // to retry from.
    if (const JSValue* fromBeginning = m[fRetryFromBeginning])
        require(JSValue::isTrue(fromBeginning) && truthy(m[fRetryOf]));
    // Checkpoint reuse belongs to a manual retry on the local OpenAI-compatible target that asks
    // neither to start over nor for more output. It cannot appear while recording or queued,
    // because reuse is marked only once a run is under way.
    if (const JSValue* reuse = m[fCheckpointReuseStarted])
        require(JSValue::isTrue(reuse) && JSValue::isText(target, "local-openai-compatible") && truthy(m[fRetryOf]) &&
                JSValue::isText(origin, "manual") && !truthy(m[fRetryFromBeginning]) &&
                !truthy(m[fRetryWithMoreOutput]) && !JSValue::isText(state, "recording") &&
                !JSValue::isText(state, "queued"));
    // Completing from checkpoints requires the reuse flag above, and the result must carry the
    // attempt's own id.
    if (const JSValue* fromCheckpoints = m[fCompletedFromCheckpoints])
        require(JSValue::isTrue(fromCheckpoints) && JSValue::isTrue(m[fCheckpointReuseStarted]) &&
                JSValue::isText(state, "completed") && m[fResultId] &&
                JSValue::bothAbsentOrPrintAlike(m[fResultId], m[fAttemptId]));
    if (m[fNotBefore]) require(JSText::isISODate(m[fNotBefore]));
    // The other states may lack a transcript hash: a recording job has no finished transcript yet,
    // and a job can be skipped, fail, be cancelled or be interrupted straight from recording.
    for (const char* needsTranscript : {"queued", "preparing", "dispatched", "completed", "incomplete"})
        if (JSValue::isText(state, needsTranscript)) require(m[fTranscriptSha256] != nullptr);
    if (const JSValue* error = m[fError]) checkError(*error);
    return value;
}

// Compares the stored record with its replacement and throws on the first forbidden difference.
// Fields not named here, such as notBefore and error, may change freely while the job is live.
void BriefJobDomain::assertUpdate(const JSValue& current, const JSValue& next) {
    auto check = [](bool condition) { require(condition, fixedHistory); };
    // Adding or dropping one of these optional members is refused just like changing its value.
    for (const char* key : {"id", "libraryId", "meetingId", "origin", "automaticScope", "targetId",
                            "configurationSha256", "templateVersion", "attemptId", "retryOf", "allowIncomplete",
                            "retryWithMoreOutput", "retryFromBeginning", "createdAt"})
        check(JSValue::bothAbsentOrPrintAlike(current[key], next[key]));
    // The transcript may be filled in once, when the current record has none; after that it is
    // fixed.
    for (const char* key : {"transcriptSha256", "transcriptRevisionId"})
        if (current[key]) check(JSValue::bothAbsentOrPrintAlike(current[key], next[key]));
    check(!earlier(next.stringMemberOr("updatedAt", ""), current.stringMemberOr("updatedAt", "")));
    // A missing count reads as 0, so the number of retries can stay or grow but never fall.
    auto retries = [](const JSValue& job) {
        const JSValue* value = job["preDispatchRetries"];
        return value && value->number() ? *value->number() : 0.0;
    };
    check(!(retries(next) < retries(current)));
    // Once set, the reuse mark stays for the life of the job.
    if (JSValue::isTrue(current["checkpointReuseStarted"])) check(JSValue::isTrue(next["checkpointReuseStarted"]));

    const std::string_view from = current.stringMemberOr("state", "");
    const std::string_view to = next.stringMemberOr("state", "");
    // Completing without passing through dispatched is allowed only when saved checkpoints
    // supplied the result.
    if (from == "preparing" && to == "completed") check(JSValue::isTrue(next["completedFromCheckpoints"]));
    // The mark is read from the current record, not the next one, so it must have been saved
    // before the interruption.
    if (from == "preparing" && to == "interrupted") check(JSValue::isTrue(current["checkpointReuseStarted"]));
    if (from == "dispatched") check(next["completedFromCheckpoints"] == nullptr);
    // A finished job accepts only a rewrite that prints identically, so even a newer updatedAt is
    // refused.
    if (!isLive(from)) check(JSValue::printsAlike(current, next));
    // An unchanged state skips the table, which lets a preparing job update its other fields in
    // place.
    if (from != to) {
        const auto entry = transitions().find(from);
        check(entry != transitions().end() && contains(entry->second, to));
    }
    // This also covers the unchanged state skipped above: dispatched to dispatched is refused, so
    // the next write after dispatch must settle the job.
    if (from == "dispatched") check(isLive(to) == false && contains(states(), to));
}

// Identity is compared first, then the outcome, then the claims that go with it. Any mismatch
// gives false rather than an exception.
bool BriefJobDomain::matchesResult(const JSValue& attempt, const JSValue& stored) {
    for (const char* key : {"attemptId", "meetingId", "targetId"})
        if (!JSValue::bothAbsentOrPrintAlike(attempt[key], stored[key])) return false;
    const std::string_view state = stored.stringMemberOr("state", "");
    // Interrupted and skipped are final states for a job but do not count as a saved outcome here.
    if (!stored["state"] || !stored["state"]->string() ||
        !(state == "completed" || state == "incomplete" || state == "failed" || state == "cancelled"))
        return false;
    // A completed or incomplete outcome needs a result id; a failed or cancelled one may omit it,
    // but if present it must equal the attempt id.
    if ((state == "completed" || state == "incomplete") && !stored["resultId"]) return false;
    if (stored["resultId"] && !JSValue::bothAbsentOrPrintAlike(stored["resultId"], attempt["attemptId"])) return false;
    // The attempt must still be preparing, since a run served from checkpoints never reaches
    // dispatched. The remaining tests repeat the conditions parseJob sets for checkpoint reuse,
    // here across two records.
    if (const JSValue* fromCheckpoints = stored["completedFromCheckpoints"]) {
        if (!JSValue::isTrue(fromCheckpoints) || state != "completed" ||
            !JSValue::isText(attempt["targetId"], "local-openai-compatible") ||
            !JSValue::isText(attempt["origin"], "manual") || !attempt["retryOf"] ||
            !JSValue::isTrue(attempt["checkpointReuseStarted"]) || truthy(attempt["retryFromBeginning"]) ||
            truthy(attempt["retryWithMoreOutput"]) || !JSValue::isText(attempt["state"], "preparing"))
            return false;
    }
    return true;
}

// The target, configuration and state are left out of the comparison, so two automatic jobs for
// one meeting match even when those differ. A manual job never matches.
bool BriefJobDomain::sameAutomaticEnrollment(const JSValue& a, const JSValue& b) {
    return JSValue::isText(a["origin"], "automatic") && JSValue::isText(b["origin"], "automatic") &&
           JSValue::bothAbsentOrPrintAlike(a["libraryId"], b["libraryId"]) &&
           JSValue::bothAbsentOrPrintAlike(a["meetingId"], b["meetingId"]);
}

JSValue BriefJobDomain::defaultPreferences(bool codex, bool claude) {
    return JSValue::obj(
        {{"schemaVersion", JSValue(4)},
         {"automaticTargetId", JSValue(nullptr)},
         {"processingAuthorizations", JSValue::obj({{"codex-cli", JSValue(codex)}, {"claude-cli", JSValue(claude)}})}});
}

// Checks the shape strictly for the stated schema, then rebuilds the value in schema 4 instead of
// editing it. For example, version 2 with codex-cli true and a null target becomes version 4 with
// codex-cli true, claude-cli false and a null target.
JSValue BriefJobDomain::parsePreferences(const JSValue& value) {
    auto check = [](bool condition) { require(condition, invalidPreferences); };
    const JSObject* object = value.object();
    check(object && !object->empty());
    const JSValue* version = object->get("schemaVersion");
    check(version && version->number());
    const double number = *version->number();
    const JSObject* authorizations = object->objectMember("processingAuthorizations");
    const JSValue* target = object->get("automaticTargetId");
    // Dereferences without checks, so it may be called only after exactKeys and booleans have
    // passed for the key.
    auto authorization = [&](std::string_view key) { return *authorizations->get(key)->boolean(); };

    if (number == 4.0 || number == 3.0 || number == 2.0) {
        check(exactKeys(*object, {"schemaVersion", "automaticTargetId", "processingAuthorizations"}) && authorizations);
        if (number == 2.0)
            check(exactKeys(*authorizations, {"codex-cli"}));
        else
            check(exactKeys(*authorizations, {"codex-cli", "claude-cli"}));
        check(booleans(*authorizations));
        // Versions 2 and 3 accept only a null automatic target; version 4 may also name one of
        // targets().
        check(target &&
              (target->isNull() || (number == 4.0 && target->string() && contains(targets(), *target->string()))));
        JSValue out =
            defaultPreferences(authorization("codex-cli"), number == 2.0 ? false : authorization("claude-cli"));
        // The defaults start with a null target, so only a named one has to be copied over.
        if (target->string()) out.object()->set("automaticTargetId", *target);
        return out;
    }
    if (number == 1.0) {
        check(exactKeys(*object, {"schemaVersion", "generationMode", "defaultProvider", "processingAuthorizations"}) &&
              authorizations);
        check(JSValue::isText(object->get("generationMode"), "manual"));
        // exactKeys has already proved that this key exists, so the pointer can be used directly.
        // The old default provider is checked but not carried over, and the automatic target
        // becomes null.
        const JSValue* provider = object->get("defaultProvider");
        check(provider->isNull() || JSValue::isText(provider, "local-openai-compatible") ||
              JSValue::isText(provider, "codex-cli"));
        check(exactKeys(*authorizations, {"codex-cli"}) && booleans(*authorizations));
        return defaultPreferences(authorization("codex-cli"), false);
    }
    // Any other number ends here, such as 5 or 2.5.
    throw BriefJobsError(invalidPreferences);
}

// A missing object, a missing key or a value that is not a boolean all count as no. Preferences
// from parsePreferences hold keys only for codex-cli and claude-cli, so the other two targets give
// false.
bool BriefJobDomain::authorized(const JSValue& preferences, std::string_view targetId) {
    const JSValue* authorizations = preferences["processingAuthorizations"];
    const JSValue* value = authorizations ? (*authorizations)[targetId] : nullptr;
    return value && value->boolean() == true;
}

}  // namespace orvane
