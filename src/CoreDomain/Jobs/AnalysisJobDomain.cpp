/*
 * Checks, normalizes and compares the saved records of analysis jobs, title jobs and preferences.
 * The parse functions test every rule first and then put keys into one fixed order, keeping the
 * existing object when it is already in that order. The assert functions take a stored and a
 * proposed record and allow only forward changes, using the transition tables. Failures are thrown
 * as AnalysisJobError with a message per kind of record. reconcileRetryHistory works on whole job
 * lists and passes what it builds through parseJob again. No state is kept besides constant
 * tables.
 */
#include "CoreDomain/Jobs/AnalysisJobDomain.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "CoreDomain/Shared/RecordKeys.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane::AnalysisJobDomain {

namespace {

using TextSet = std::set<std::string, std::less<>>;

using KeyList = std::initializer_list<std::string_view>;

// These lists name the keys that may appear, not the ones that must; a missing required key is
// caught later by the check of its value.
const KeyList jobFields{"schemaVersion",        "id",      "libraryId", "meetingId", "origin", "transcriptSha256",
                        "transcriptRevisionId", "retryOf", "createdAt", "updatedAt", "tasks"};
const KeyList taskFields{"kind",      "analysisVersion", "state",      "updatedAt",
                         "attemptId", "startedAt",       "finishedAt", "error"};
const KeyList titleFields{"schemaVersion", "id",        "meetingId",        "origin",  "state",
                          "createdAt",     "updatedAt", "transcriptSha256", "snapshot"};

[[noreturn]] void fail(const char* message) { throw AnalysisJobError(message); }

// Every key is one of `allowed`, byte for byte.
bool onlyKeys(const JSObject& object, KeyList allowed) { return RecordKeys::listedExactly(object, {}, allowed); }

bool contains(const TextSet& set, std::string_view text) { return set.find(text) != set.end(); }

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// The keys of a normalized object, in their order.
class KeyOrder {
public:
    // There is room for twelve keys and no bounds check; the longest order built here, that of a
    // title job, has nine. The views are kept without a copy, so the key text must outlive this
    // object.
    void add(std::string_view key) { keys_[count_++] = key; }
    // A saved record is already in this order and keeps its object.
    bool matches(const JSObject& object) const {
        const std::vector<std::string>& keys = object.keys();
        return keys.size() == count_ && std::equal(keys.begin(), keys.end(), keys_.begin());
    }

private:
    std::array<std::string_view, 12> keys_{};
    std::size_t count_ = 0;
};

// States that need a transcript digest on the job. A task that is recording, failed, cancelled,
// interrupted or skipped may do without one.
bool needsDigest(std::string_view state) {
    static const TextSet withDigest{"queued",     "starting",  "waiting_for_audio", "preparing_audio",
                                    "processing", "completed", "incomplete",        "unavailable"};
    return contains(withDigest, state);
}

// The checked task, its members moved out of `value` in normalized order.
JSValue takeTask(std::string_view kind, JSValue* value, const JSObject& job) {
    // Every check comes before the first move, so a task that fails its checks is left whole. The
    // job's createdAt and updatedAt must already be checked by the caller, because they are read
    // here without a test.
    JSObject* task = JSValue::objectOf(value);
    if (!task || !onlyKeys(*task, taskFields)) fail(taskInvalidMessage);
    const JSValue* kindValue = task->get("kind");
    // The order of the two tests matters: a missing kind reads as empty text, differs from the
    // expected kind and fails before the pointer is followed.
    if (JSValue::stringOr(kindValue, "") != kind || !kindValue->string()) fail(taskInvalidMessage);
    const std::string_view version = task->stringMemberOr("analysisVersion", "");
    // Each entry of kinds needs a row in versions(), since the lookup result is used without a
    // test. Speakers tasks pass with meeting-speakers-v1 as well as with the version in the table.
    if (!task->get("analysisVersion") || !task->get("analysisVersion")->string() ||
        (version != versions().find(kind)->second && !(kind == "speakers" && version == "meeting-speakers-v1")))
        fail(taskInvalidMessage);
    const JSValue* state = task->get("state");
    if (!state || !state->string() || !listed(states, *state->string())) fail(taskInvalidMessage);
    const std::string_view jobCreated = *job.get("createdAt")->string();
    const std::string_view jobUpdated = *job.get("updatedAt")->string();
    const JSValue* updated = task->get("updatedAt");
    // Dates are compared as text, which follows time order for ISO dates of one format. The task's
    // date has to lie between the job's createdAt and updatedAt, both ends included.
    if (!JSText::isISODate(updated) || *updated->string() < jobCreated || *updated->string() > jobUpdated)
        fail(taskInvalidMessage);
    const std::string_view taskUpdated = *updated->string();
    const JSValue* attempt = task->get("attemptId");
    if (attempt && !JSText::isLowerUUID(attempt)) fail(taskInvalidMessage);
    const JSValue* started = task->get("startedAt");
    if (started && (!JSText::isISODate(started) || *started->string() < jobCreated || *started->string() > taskUpdated))
        fail(taskInvalidMessage);
    const JSValue* finished = task->get("finishedAt");
    if (finished) {
        // With a job created at 10:00 and a task started at 10:05, a finish at 10:03 is refused;
        // without startedAt the same finish passes. A finish date also requires a terminal state,
        // though a terminal state does not require a finish date.
        const std::string_view floor = started ? std::string_view(*started->string()) : jobCreated;
        if (!JSText::isISODate(finished) || *finished->string() < floor || *finished->string() > taskUpdated ||
            !contains(terminalStates(), *state->string()))
            fail(taskInvalidMessage);
    }
    const std::string& stateText = *state->string();
    // These states mean that an attempt has run or is running, so they must name it. Other
    // terminal states, such as failed or skipped, can be reached without one.
    if ((stateText == "processing" || stateText == "completed" || stateText == "incomplete") && !attempt)
        fail(taskInvalidMessage);
    if (needsDigest(stateText) && !job.has("transcriptSha256")) fail(taskInvalidMessage);
    // A broken error throws from errorInSavedForm or parseError with the error's own message, not
    // the task's.
    JSValue* storedError = task->get("error");
    // An error already in its saved form is only checked, not rebuilt.
    const bool errorSaved = storedError && errorInSavedForm(*storedError);
    std::optional<JSValue> error = errorSaved ? std::nullopt : parseError(storedError);

    KeyOrder order;
    for (const char* key : {"kind", "analysisVersion", "state", "updatedAt"}) order.add(key);
    for (const char* key : {"attemptId", "startedAt", "finishedAt"})
        if (!JSValue::stringOr(task->get(key), "").empty()) order.add(key);
    if (storedError) order.add("error");
    // The whole task is handed back when its keys are in order and its error needs no change,
    // which saves rebuilding the object.
    if (order.matches(*task) && (errorSaved || !error || *error == *storedError)) return std::move(*value);

    JSObject out;
    // Members leave the task from here on, so references and views taken above, such as stateText
    // and taskUpdated, must not be read any more.
    for (const char* key : {"kind", "analysisVersion", "state", "updatedAt"}) out.set(key, std::move(*task->get(key)));
    for (const char* key : {"attemptId", "startedAt", "finishedAt"})
        if (!JSValue::stringOr(task->get(key), "").empty()) out.set(key, std::move(*task->get(key)));
    if (storedError) out.set("error", errorSaved ? std::move(*storedError) : std::move(*error));
    return JSValue(std::move(out));
}

}  // namespace

// None of these states has a row in transitions(), so a task that reaches one cannot move on.
const TextSet& terminalStates() {
    static const TextSet set{"completed", "incomplete", "unavailable", "failed", "cancelled", "interrupted", "skipped"};
    return set;
}

const std::map<std::string, std::string, std::less<>>& versions() {
    static const std::map<std::string, std::string, std::less<>> table{{"category", "meeting-categories-v1"},
                                                                       {"topics", "meeting-topics-v1"},
                                                                       {"chapters", "meeting-chapters-v2"},
                                                                       {"speakers", "meeting-speakers-v2"}};
    return table;
}

// Allowed next states by current state. Keeping the same state is not listed, because assertUpdate
// consults the table only on a change. The one way back is from starting to queued; a new state
// needs a row here unless it is terminal.
const std::map<std::string, TextSet, std::less<>>& transitions() {
    static const std::map<std::string, TextSet, std::less<>> table{
        {"recording", {"queued", "waiting_for_audio", "failed", "cancelled", "skipped", "interrupted"}},
        {"queued", {"starting", "cancelled", "interrupted", "skipped", "failed"}},
        {"starting",
         {"queued", "processing", "completed", "incomplete", "unavailable", "failed", "cancelled", "interrupted"}},
        {"waiting_for_audio", {"preparing_audio", "cancelled", "interrupted", "skipped", "failed"}},
        {"preparing_audio",
         {"processing", "completed", "incomplete", "unavailable", "failed", "cancelled", "interrupted"}},
        {"processing", {"completed", "incomplete", "unavailable", "failed", "cancelled", "interrupted"}},
    };
    return table;
}

const TextSet& activeTitleStates() {
    static const TextSet set{"recording", "queued", "processing"};
    return set;
}

const TextSet& terminalTitleStates() {
    static const TextSet set{"applied", "preserved", "abstained", "unavailable", "failed", "skipped"};
    return set;
}

// A title job may return from processing to queued, and it may go from queued straight to a
// result. The rows are the same three states as in activeTitleStates().
const std::map<std::string, TextSet, std::less<>>& titleTransitions() {
    static const std::map<std::string, TextSet, std::less<>> table{
        {"recording", {"queued", "preserved", "failed", "skipped"}},
        {"queued", {"processing", "applied", "preserved", "abstained", "unavailable", "failed", "skipped"}},
        {"processing", {"queued", "applied", "preserved", "abstained", "unavailable", "failed", "skipped"}},
    };
    return table;
}

// One to 64 characters, starting with a lower-case letter: "no-audio-2" passes, while "2-tracks"
// and "No-audio" fail. Emptiness is tested first because text[0] is read next.
bool isErrorCode(std::string_view text) {
    if (text.empty() || text.size() > 64 || text[0] < 'a' || text[0] > 'z') return false;
    return std::all_of(text.begin() + 1, text.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The text when it is a non-empty string; a missing value, another type and empty text all give
// none.
std::optional<std::string> truthy(const JSValue* value) {
    if (value && value->string() && !value->string()->empty()) return *value->string();
    return std::nullopt;
}

namespace {

// The error object once its rules hold; throws the invalid-error failure.
const JSObject& checkedError(const JSValue& value) {
    // The returned reference points into the argument and lasts no longer than it does.
    const JSObject* object = value.object();
    if (!object || !onlyKeys(*object, {"code", "message"})) fail(errorInvalidMessage);
    const JSValue* code = object->get("code");
    if (!code || !code->string() || !isErrorCode(*code->string())) fail(errorInvalidMessage);
    // The message may be missing or empty; parseError drops an empty one when it rebuilds the
    // object.
    const JSValue* message = object->get("message");
    if (message && (!message->string() || JSText::length(*message->string()) > 400 ||
                    JSText::hasControlFormatOrBreak(*message->string())))
        fail(errorInvalidMessage);
    return *object;
}

}  // namespace

// False means valid but in need of rebuilding, as with message before code or an empty message. An
// invalid error does not return false, it throws.
bool errorInSavedForm(const JSValue& value) {
    const JSObject& object = checkedError(value);
    const std::vector<std::string>& keys = object.keys();
    if (keys.size() == 1) return keys[0] == "code";
    // The string can be read without a test because checkedError has already refused a message of
    // another type.
    return keys.size() == 2 && keys[0] == "code" && keys[1] == "message" && !object.values()[1].string()->empty();
}

std::optional<JSValue> parseError(const JSValue* value) {
    if (!value) return std::nullopt;
    const JSObject* object = &checkedError(*value);
    const JSValue* code = object->get("code");
    const JSValue* message = object->get("message");
    JSObject out;
    out.set("code", *code);
    if (message && !message->string()->empty()) out.set("message", *message);
    return JSValue(std::move(out));
}

// The message is cut to the 400 limit that checkedError sets. The code is taken as given, so
// callers must pass one that satisfies isErrorCode.
JSValue error(std::string_view code, std::string_view message) {
    return JSValue::obj({{"code", JSValue(code)}, {"message", JSValue(JSText::prefix(message, 400))}});
}

// The copy leaves the caller's record untouched, since the other overload moves parts out of its
// argument.
JSValue parseJob(const JSValue& value) {
    JSValue copy = value;
    return parseJob(std::move(copy));
}

// Works inside the argument and gives it back. After a throw the argument may be partly normalized
// or have lost tasks, so it must not be used again. Just the tasks are reordered; the job's own
// keys stay in the order they came in.
JSValue parseJob(JSValue&& value) {
    JSObject* job = value.object();
    if (!job || !onlyKeys(*job, jobFields)) fail(jobInvalidMessage);
    if (JSValue::numberOf(job->get("schemaVersion")) != 1) fail(jobInvalidMessage);
    if (!JSText::isLowerUUID(job->get("id")) || !JSText::isSHA256(job->stringMemberOr("libraryId", "")) ||
        !JSText::isLowerUUID(job->get("meetingId")))
        fail(jobInvalidMessage);
    const std::string_view origin = job->stringMemberOr("origin", "");
    if (!job->get("origin") || !job->get("origin")->string() || (origin != "automatic" && origin != "manual"))
        fail(jobInvalidMessage);
    if (const JSValue* digest = job->get("transcriptSha256");
        digest && !JSText::isSHA256(JSValue::stringOr(digest, "")))
        fail(jobInvalidMessage);
    // Both ids are optional, but a present one has to be a lower-case UUID.
    for (const char* key : {"transcriptRevisionId", "retryOf"})
        if (const JSValue* id = job->get(key); id && !JSText::isLowerUUID(id)) fail(jobInvalidMessage);
    const JSValue* created = job->get("createdAt");
    const JSValue* updated = job->get("updatedAt");
    if (!JSText::isISODate(created) || !JSText::isISODate(updated) || *updated->string() < *created->string())
        fail(jobInvalidMessage);
    JSValue* tasksValue = job->get("tasks");
    JSObject* tasks = JSValue::objectOf(tasksValue);
    // An equal count together with every kind being present leaves no room for an extra key.
    if (!tasks || tasks->count() != kinds.size() ||
        !std::all_of(kinds.begin(), kinds.end(), [&](std::string_view kind) { return tasks->has(kind); }))
        fail(jobInvalidMessage);

    KeyOrder order;
    for (std::string_view kind : kinds) order.add(kind);
    // With the kinds already in order, each task is replaced in its own slot and the tasks object
    // is kept.
    if (order.matches(*tasks)) {
        for (std::string_view kind : kinds) {
            JSValue& task = *tasks->get(kind);
            task = takeTask(kind, &task, *job);
        }
        return std::move(value);
    }
    JSObject normalizedTasks;
    // The new object is filled completely before it replaces the old one, because takeTask still
    // reads from the old tasks.
    for (std::string_view kind : kinds) normalizedTasks.set(kind, takeTask(kind, tasks->get(kind), *job));
    *tasksValue = JSValue(std::move(normalizedTasks));
    return std::move(value);
}

// Throws unless the proposed job is a legal successor of the stored one. The two are compared only
// with each other, so the field rules of parseJob have to be checked separately.
void assertUpdate(const JSValue& stored, const JSValue& proposed) {
    for (const char* key : {"schemaVersion", "id", "libraryId", "meetingId", "origin", "retryOf", "createdAt"})
        if (!JSValue::bothAbsentOrEqual(stored[key], proposed[key])) fail(jobIdentityMessage);
    // These two may be missing at first and filled in later; once stored, they can be neither
    // changed nor removed.
    for (const char* key : {"transcriptSha256", "transcriptRevisionId"})
        if (stored[key] && !JSValue::bothAbsentOrEqual(stored[key], proposed[key])) fail(jobIdentityMessage);
    // An equal date is accepted, so two updates may carry the same time.
    if (proposed.stringMemberOr("updatedAt", "") < stored.stringMemberOr("updatedAt", "")) fail(jobIdentityMessage);

    for (std::string_view kind : kinds) {
        const JSValue* storedTasks = stored["tasks"];
        const JSValue* proposedTasks = proposed["tasks"];
        const JSValue* s = storedTasks && storedTasks->object() ? (*storedTasks)[kind] : nullptr;
        const JSValue* p = proposedTasks && proposedTasks->object() ? (*proposedTasks)[kind] : nullptr;
        // A task that is absent on either side, or has no text state, fails here, which lets the
        // lines below read both states directly.
        if (!s || !p || !s->object() || !p->object() || !(*s)["state"] || !(*s)["state"]->string() || !(*p)["state"] ||
            !(*p)["state"]->string())
            fail(taskIdentityMessage);
        const std::string& from = *(*s)["state"]->string();
        const std::string& to = *(*p)["state"]->string();
        bool startChanged = false;
        // A stored start date is fixed, with one exception: going from starting back to queued may
        // drop it. Dropping 10:05 on that step passes, but replacing it with 10:07 does not.
        if ((*s)["startedAt"] && !JSValue::bothAbsentOrEqual((*s)["startedAt"], (*p)["startedAt"]))
            startChanged = !(from == "starting" && to == "queued" && !(*p)["startedAt"]);
        if (!JSValue::bothAbsentOrEqual((*s)["kind"], (*p)["kind"]) ||
            !JSValue::bothAbsentOrEqual((*s)["analysisVersion"], (*p)["analysisVersion"]))
            fail(taskIdentityMessage);
        if (p->stringMemberOr("updatedAt", "") < s->stringMemberOr("updatedAt", "")) fail(taskIdentityMessage);
        // The attempt id gets no such exception: once stored, it stays even when the task returns
        // to queued.
        if ((*s)["attemptId"] && !JSValue::bothAbsentOrEqual((*s)["attemptId"], (*p)["attemptId"]))
            fail(taskIdentityMessage);
        if (startChanged) fail(taskIdentityMessage);
        if ((*s)["finishedAt"] && !JSValue::bothAbsentOrEqual((*s)["finishedAt"], (*p)["finishedAt"]))
            fail(taskIdentityMessage);
        // A finished task is frozen as a whole, so a change to its error or dates fails even if
        // the state stays the same.
        if (contains(terminalStates(), from) && !JSValue::printsAlike(*s, *p)) fail(taskIdentityMessage);
        if (from != to) {
            auto allowed = transitions().find(from);
            if (allowed == transitions().end() || !contains(allowed->second, to)) fail(taskIdentityMessage);
        }
    }
}

// A retry job marks tasks it did not run as skipped. For those, this shows the outcome of the
// nearest earlier job in the retry chain that has one. The result has the same length and order as
// the input, and jobs that cannot be resolved are returned unchanged.
std::vector<JSValue> reconcileRetryHistory(const std::vector<JSValue>& jobs) {
    // The map points into `jobs`, which must stay unchanged during the call. If two jobs share an
    // id, the later one is found.
    std::unordered_map<std::string, const JSValue*> byID;
    for (const JSValue& job : jobs)
        if (const JSValue* id = job["id"]; id && id->string()) byID[*id->string()] = &job;

    std::vector<JSValue> out;
    out.reserve(jobs.size());
    for (const JSValue& job : jobs) {
        const JSValue* id = job["id"];
        if (!job["retryOf"] || !job["transcriptSha256"] || !id || !id->string()) {
            out.push_back(job);
            continue;
        }
        // Starting with the job's own id makes a chain that loops back to it end as a repeat.
        std::set<std::string> visited{*id->string()};
        std::vector<const JSValue*> history;
        const JSValue* current = &job;
        bool unchanged = false;
        while ((*current)["retryOf"] && (*current)["retryOf"]->string()) {
            // Reaching 64 ancestors ends the walk but keeps those found. A missing ancestor, a
            // repeat or a mismatch instead sets `unchanged`, and the whole history is given up.
            if (history.size() >= 64) break;
            auto found = byID.find(*(*current)["retryOf"]->string());
            if (found == byID.end()) {
                unchanged = true;
                break;
            }
            const JSValue* ancestor = found->second;
            const JSValue* ancestorID = (*ancestor)["id"];
            if (!ancestorID || !ancestorID->string() || visited.contains(*ancestorID->string())) {
                unchanged = true;
                break;
            }
            bool same = true;
            // Each ancestor is compared with the job being resolved, not with its direct
            // successor, so results from another transcript or revision are not carried over.
            for (const char* key : {"libraryId", "meetingId", "transcriptSha256", "transcriptRevisionId"})
                same = same && JSValue::bothAbsentOrEqual((*ancestor)[key], job[key]);
            // Dates are compared link by link: an ancestor may not be created later than the job
            // that retries it.
            if (!same || current->stringMemberOr("createdAt", "") < ancestor->stringMemberOr("createdAt", "")) {
                unchanged = true;
                break;
            }
            history.push_back(ancestor);
            visited.insert(*ancestorID->string());
            current = ancestor;
        }
        const JSObject* tasks = job.objectMember("tasks");
        if (unchanged || !tasks) {
            out.push_back(job);
            continue;
        }
        JSObject newTasks = *tasks;
        bool replaced = false;
        for (std::string_view kind : kinds) {
            const JSValue* q = tasks->get(kind);
            // Only a bare skip is filled in. A skipped task with an attempt or an error has an
            // outcome of its own and keeps it.
            if (!q || !q->object() || q->stringMemberOr("state", "") != "skipped" || (*q)["attemptId"] || (*q)["error"])
                continue;
            // The nearest ancestor comes first. For C retrying B retrying A, if B has a bare skip
            // and A completed, C shows A's result. If B failed, C shows the failure and A is not
            // looked at.
            for (const JSValue* ancestor : history) {
                const JSValue* ancestorTasks = (*ancestor)["tasks"];
                const JSValue* a = ancestorTasks && ancestorTasks->object() ? (*ancestorTasks)[kind] : nullptr;
                if (!a || !a->object() || !(*a)["state"] || !(*a)["state"]->string()) break;
                const std::string& state = *(*a)["state"]->string();
                if (state == "skipped" && !(*a)["attemptId"] && !(*a)["error"]) continue;
                // An ancestor task that is still active ends the search without a replacement, so
                // no older result is shown in its place.
                if (contains(terminalStates(), state)) {
                    JSObject shown;
                    shown.set("kind", JSValue(kind));
                    if ((*a)["analysisVersion"]) shown.set("analysisVersion", *(*a)["analysisVersion"]);
                    shown.set("state", *(*a)["state"]);
                    // The date comes from the retry job's own task, because takeTask requires it
                    // to lie within that job's dates. The ancestor's start and finish dates are
                    // left out, as they could lie before this job's createdAt.
                    if ((*q)["updatedAt"]) shown.set("updatedAt", *(*q)["updatedAt"]);
                    if (auto attempt = truthy((*a)["attemptId"])) shown.set("attemptId", JSValue(*attempt));
                    if ((*a)["error"]) shown.set("error", *(*a)["error"]);
                    newTasks.set(kind, JSValue(std::move(shown)));
                    replaced = true;
                }
                break;
            }
        }
        if (!replaced) {
            out.push_back(job);
            continue;
        }
        JSObject changed = *job.object();
        changed.set("tasks", JSValue(std::move(newTasks)));
        try {
            // The merged job must pass the same rules as a saved one. If it does not, for example
            // because the ancestor's version is not accepted, the original is returned and the
            // rest of the list goes on.
            out.push_back(parseJob(JSValue(std::move(changed))));
        } catch (const AnalysisJobError&) {
            out.push_back(job);
        }
    }
    return out;
}

// True when both jobs were enrolled automatically for the same meeting and library. Manual jobs do
// not match, even with equal ids.
bool sameAutomaticEnrollment(const JSValue& a, const JSValue& b) {
    const JSValue* originA = a["origin"];
    const JSValue* originB = b["origin"];
    if (!originA || !originB || !originA->string() || !originB->string() || *originA->string() != "automatic" ||
        *originB->string() != "automatic")
        return false;
    return JSValue::bothAbsentOrEqual(a["libraryId"], b["libraryId"]) &&
           JSValue::bothAbsentOrEqual(a["meetingId"], b["meetingId"]);
}

namespace {

// The checks of a title snapshot; its normalized form holds the same values.
void checkTitleSnapshot(const JSValue& value) {
    const JSObject* snapshot = value.object();
    // Three keys, all from a list of three, means that each of them is present.
    if (!snapshot || snapshot->count() != 3 || !onlyKeys(*snapshot, {"origin", "revision", "title"}))
        fail(titleInvalidMessage);
    if (snapshot->stringMemberOr("origin", "") != "placeholder") fail(titleInvalidMessage);
    const JSValue* title = snapshot->get("title");
    // The title has two limits, 200 as JSText::length counts and 800 stored bytes, and it must
    // hold more than whitespace.
    if (!title || !title->string() || JSText::trimView(*title->string()).empty() ||
        JSText::length(*title->string()) > 200 || title->string()->size() > 800 ||
        JSText::hasControlFormatOrBreak(*title->string()))
        fail(titleInvalidMessage);
    // The revision must be a whole number from 0 to 9007199254740990; the upper bound itself is
    // excluded.
    const std::optional<double> number = snapshot->numberMember("revision");
    if (!number || !std::isfinite(*number) || std::trunc(*number) != *number || *number < 0 ||
        *number >= 9007199254740991.0)
        fail(titleInvalidMessage);
}

}  // namespace

// Rebuilds the snapshot with its keys in the order origin, title, revision, which parseTitleJob
// tests for.
JSValue parseTitleSnapshot(const JSValue& value) {
    checkTitleSnapshot(value);
    return JSValue::obj(
        {{"origin", JSValue("placeholder")}, {"title", *value["title"]}, {"revision", *value["revision"]}});
}

JSValue parseTitleJob(const JSValue& value) {
    JSValue copy = value;
    return parseTitleJob(std::move(copy));
}

// Like parseJob, this takes over its argument, but here the record's own keys are put in order
// too.
JSValue parseTitleJob(JSValue&& value) {
    JSObject* job = value.object();
    if (!job || !onlyKeys(*job, titleFields)) fail(titleInvalidMessage);
    if (JSValue::numberOf(job->get("schemaVersion")) != 1) fail(titleInvalidMessage);
    // Upper-case ids are not ruled out here, as isUUID is used in place of the isLowerUUID of
    // parseJob.
    for (const char* key : {"id", "meetingId"})
        if (!job->get(key) || !job->get(key)->string() || !JSText::isUUID(*job->get(key)->string()))
            fail(titleInvalidMessage);
    const JSValue* origin = job->get("origin");
    // The origin is either missing or "manual"; no other text is accepted.
    if (origin && JSValue::stringOr(origin, "") != "manual") fail(titleInvalidMessage);
    const JSValue* state = job->get("state");
    if (!state || !state->string() || !listed(titleStates, *state->string())) fail(titleInvalidMessage);
    const JSValue* created = job->get("createdAt");
    const JSValue* updated = job->get("updatedAt");
    if (!JSText::isISODate(created) || !JSText::isISODate(updated) || *updated->string() < *created->string())
        fail(titleInvalidMessage);
    const JSValue* digest = job->get("transcriptSha256");
    if (digest && !JSText::isSHA256(JSValue::stringOr(digest, ""))) fail(titleInvalidMessage);
    const JSValue* snapshot = job->get("snapshot");
    static const TextSet withInput{"queued", "processing", "applied", "abstained", "unavailable"};
    // These states mean there was a transcript and a title to work on. A job that is recording,
    // preserved, failed or skipped may lack both.
    if (contains(withInput, *state->string()) && (!digest || !snapshot)) fail(titleInvalidMessage);
    // A snapshot already in normalized order is kept as it is.
    bool snapshotInOrder = true;
    if (snapshot) {
        checkTitleSnapshot(*snapshot);
        KeyOrder snapshotOrder;
        for (const char* key : {"origin", "title", "revision"}) snapshotOrder.add(key);
        snapshotInOrder = snapshotOrder.matches(*snapshot->object());
    }

    KeyOrder order;
    for (const char* key : {"schemaVersion", "id", "meetingId"}) order.add(key);
    if (origin) order.add("origin");
    for (const char* key : {"state", "createdAt", "updatedAt"}) order.add(key);
    if (!JSValue::stringOr(digest, "").empty()) order.add("transcriptSha256");
    if (snapshot) order.add("snapshot");
    if (order.matches(*job)) {
        // The job's keys can be in order while those of the snapshot are not, so the snapshot is
        // rebuilt in place by itself.
        if (!snapshotInOrder) *job->get("snapshot") = parseTitleSnapshot(*snapshot);
        return std::move(value);
    }

    JSObject out;
    // The checks are over, so members can be moved out one by one; the snapshot comes last because
    // it is still read there.
    for (const char* key : {"schemaVersion", "id", "meetingId"}) out.set(key, std::move(*job->get(key)));
    if (origin) out.set("origin", std::move(*job->get("origin")));
    for (const char* key : {"state", "createdAt", "updatedAt"}) out.set(key, std::move(*job->get(key)));
    if (!JSValue::stringOr(digest, "").empty()) out.set("transcriptSha256", std::move(*job->get("transcriptSha256")));
    if (snapshot)
        out.set("snapshot", snapshotInOrder ? std::move(*job->get("snapshot")) : parseTitleSnapshot(*snapshot));
    return JSValue(std::move(out));
}

// The counterpart of assertUpdate for title jobs: identity is fixed, dates do not go back, and
// state changes follow titleTransitions().
void assertTitleUpdate(const JSValue& stored, const JSValue& proposed) {
    for (const char* key : {"id", "meetingId", "origin", "schemaVersion", "createdAt"})
        if (!JSValue::bothAbsentOrEqual(stored[key], proposed[key])) fail(titleUpdateMessage);
    if (proposed.stringMemberOr("updatedAt", "") < stored.stringMemberOr("updatedAt", "")) fail(titleUpdateMessage);
    // The digest and the snapshot can be added later, but once stored they can no longer be
    // changed or removed.
    if (stored["transcriptSha256"] &&
        !JSValue::bothAbsentOrEqual(stored["transcriptSha256"], proposed["transcriptSha256"]))
        fail(titleUpdateMessage);
    if (stored["snapshot"] &&
        (!proposed["snapshot"] || !JSValue::printsAlike(*stored["snapshot"], *proposed["snapshot"])))
        fail(titleUpdateMessage);
    const std::string_view from = stored.stringMemberOr("state", "");
    const std::string_view to = proposed.stringMemberOr("state", "");
    // A finished title job accepts just a repeat of the same record, which makes saving it again
    // harmless.
    if (contains(terminalTitleStates(), from) && !JSValue::printsAlike(stored, proposed)) fail(titleUpdateMessage);
    if (from != to) {
        // A state without a row, including empty text from a missing state, has no way to change.
        auto allowed = titleTransitions().find(from);
        if (allowed == titleTransitions().end() || !contains(allowed->second, to)) fail(titleUpdateMessage);
    }
}

JSValue defaultPreferences() {
    return JSValue::obj({{"schemaVersion", JSValue(1)}, {"automaticAnalysis", JSValue(true)}});
}

// Both keys must be present and no others; a missing setting fails and is not filled in from
// defaultPreferences.
JSValue parsePreferences(const JSValue& value) {
    const JSObject* object = value.object();
    if (!object || object->count() != 2 || JSValue::numberOf(object->get("schemaVersion")) != 1 ||
        !object->get("automaticAnalysis") || !object->get("automaticAnalysis")->boolean())
        fail(preferencesInvalidMessage);
    return JSValue::obj({{"schemaVersion", JSValue(1)}, {"automaticAnalysis", *object->get("automaticAnalysis")}});
}

}  // namespace orvane::AnalysisJobDomain
