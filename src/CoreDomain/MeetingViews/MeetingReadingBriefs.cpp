/*
 * Turns stored brief records and brief jobs into the values a reader of a meeting is shown. The
 * central path is brief(): it picks a readable record, renders it with savedBrief(), and then lets
 * an active job, the last attempt or the saved brief decide the state, in that order. Records are
 * expected newest first, since the front one is taken as the newest and the first readable one as
 * preferred; jobs are sorted here. Stored values are treated as untyped JSON, so each member is
 * checked before use and a malformed record is skipped or shown with less. The functions keep no
 * state between calls.
 */
#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include "CoreDomain/Briefs/BriefJobStore.hpp"
#include "CoreDomain/Briefs/MeetingBriefPipeline.hpp"
#include "CoreDomain/Briefs/MeetingSummaryRecords.hpp"
#include "CoreDomain/MeetingViews/MeetingReadingRules.hpp"
#include "CoreDomain/MeetingViews/MeetingReadingValues.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreJS/JSNumber.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane::MeetingReadingRules {

namespace {

using namespace MeetingReadingValues;

constexpr std::int64_t reasonUnits = 1000;
constexpr std::size_t maximumMissingSections = 64;

// Returns a pointer into the value, not a copy, so the result is usable only while that value
// lives unchanged.
const std::string* nonEmpty(const JSValue& value, std::string_view key) {
    const std::string* text = value.stringMember(key);
    return text && !text->empty() ? text : nullptr;
}

// The first of two members that is a non-empty string.
const std::string* either(const JSValue& value, std::string_view first, std::string_view second) {
    const std::string* text = nonEmpty(value, first);
    return text ? text : nonEmpty(value, second);
}

JSValue model(const JSValue& record) {
    const std::string* text = record.stringMember("model");
    return JSValue(text ? *text : std::string());
}

// Folds values that are present but not truthy into absence, so that two revisions can be compared
// without telling a missing one from an empty one.
std::optional<JSValue> truthyCopy(const JSValue* value) {
    return truthy(value) ? JSValue::copyOf(value) : std::nullopt;
}

bool equalOptional(const std::optional<JSValue>& a, const std::optional<JSValue>& b) {
    return JSValue::bothAbsentOrEqual(a ? &*a : nullptr, b ? &*b : nullptr);
}

std::string dateOf(const JSValue& value) {
    const std::string* text = value.stringMember("createdAt");
    return text ? *text : std::string();
}

// A provider outside the known list is dropped, not passed on, so a state built from such a job or
// record carries no provider.
std::optional<JSValue> providerOf(const JSValue& value, std::string_view key) {
    return among(value, key, providers) ? JSValue::copyOf(value[key]) : std::nullopt;
}

}  // namespace

// True when a record may look finished but lacks what a finished one must have. A pipeline member
// that is not an object, or whose phase is not "completed", is enough by itself. Otherwise only
// templateVersion 2 and up must carry an extraction: version 1 without one gives false, version 2
// without one gives true, and a record with no version gives false.
bool needsValidatedExtraction(const JSValue& record) {
    if (!record.object()) return false;
    if (const JSValue* pipeline = record["pipeline"]) {
        if (!pipeline->object() || !JSValue::isText((*pipeline)["phase"], "completed")) return true;
    }
    const std::optional<double> version = record.numberMember("templateVersion");
    return version && *version >= 2 && !truthy(record["extraction"]);
}

// The single gate for showing a record's text: preferredBrief(), the chosen record in brief() and
// the flag in versions() all depend on it, so a change here moves all three together.
bool readable(const JSValue& record) {
    if (!hasMembers(record) || !JSValue::isText(record["status"], "completed") || truthy(record["saveFailed"]))
        return false;
    const std::string* text = record.stringMember("text");
    if (!text || JSText::trimView(*text).empty()) return false;
    return !needsValidatedExtraction(record);
}

// Lists unreadable records too, flagged as such, and keeps the order given. A record without an
// id, a known provider, a known status or a date is left out without failing the rest. The
// creation date is preferred here, whereas savedBrief() prefers the update date.
JSValue::Array versions(const JSValue::Array& records) {
    JSValue::Array entries;
    for (const JSValue& record : records) {
        if (!hasMembers(record) || !nonEmpty(record, "id") || !among(record, "providerId", providers) ||
            !among(record, "status", versionStates)) {
            continue;
        }
        const std::string* created = either(record, "createdAt", "updatedAt");
        if (!created) continue;
        entries.push_back(JSValue::obj({{"id", *record["id"]},
                                        {"providerId", *record["providerId"]},
                                        {"model", model(record)},
                                        {"createdAt", JSValue(*created)},
                                        {"status", *record["status"]},
                                        {"readable", JSValue(readable(record))}}));
    }
    return entries;
}

// The result points into the caller's array, which must outlive it and not be resized meanwhile;
// null means that no record is readable.
const JSValue* preferredBrief(const JSValue::Array& records) {
    for (const JSValue& record : records) {
        if (readable(record)) return &record;
    }
    return nullptr;
}

JSValue::Array markingPreferred(const JSValue::Array& records) {
    const JSValue* preferred = preferredBrief(records);
    JSValue::Array marked;
    marked.reserve(records.size());
    for (const JSValue& record : records) {
        if (!record.object()) {
            marked.push_back(record);
            continue;
        }
        // The preferred record is recognised by address, not by id, so two records with the same
        // id cannot both be marked. This works only because the loop walks by reference over the
        // same array that preferredBrief() searched.
        marked.push_back(JSValue(
            record.object()->setting("preferred", &record == preferred ? std::optional<JSValue>(true) : std::nullopt)));
    }
    return marked;
}

// All or nothing: one malformed section empties the whole result, because a shortened list would
// understate what is missing. The missing sections must also be fewer than the total, so 2 of 3 is
// reported while 3 of 3 gives an empty result.
std::vector<JSObject::Pair> partialSections(const JSValue& record) {
    const JSValue::Array* sections = record.object() ? record.arrayMember("missingSections") : nullptr;
    if (!sections || sections->empty() || sections->size() > maximumMissingSections) return {};
    const JSValue* pipeline = record["pipeline"];
    const std::optional<double> total = pipeline ? pipeline->numberMember("totalChunks") : std::nullopt;
    if (!total || !JSNumber::isSafeInteger(*total) || static_cast<double>(sections->size()) >= *total) return {};
    JSValue::Array kept;
    for (const JSValue& section : *sections) {
        const std::optional<double> start = section.numberMember("startMs");
        const std::optional<double> end = section.numberMember("endMs");
        if (!hasMembers(section) || !start || !end || *start < 0 || *end < *start) return {};
        kept.push_back(JSValue::obj({{"startMs", JSValue(*start)}, {"endMs", JSValue(*end)}}));
    }
    return {{"totalSections", JSValue(*total)}, {"missingSections", JSValue(std::move(kept))}};
}

// Renders one record against the meeting's current detail. It does not test readable(), so callers
// that need a showable brief must have done so, as brief() does. Nothing is returned when the id,
// provider, text or both dates are unusable, and brief() then treats the brief as unavailable.
std::optional<JSValue> savedBrief(const JSValue& record, const JSValue& detail) {
    if (!hasMembers(record) || !nonEmpty(record, "id") || !among(record, "providerId", providers) ||
        !record.stringMember("text")) {
        return std::nullopt;
    }
    const std::string* updated = either(record, "updatedAt", "createdAt");
    if (!updated) return std::nullopt;
    const std::optional<JSValue> recordRevision = truthyCopy(record["transcriptRevisionId"]);
    JSValue::Array citations;
    if (const JSValue::Array* sources = record.arrayMember("sources")) {
        for (const JSValue& source : *sources) {
            const std::string* id = source.stringMember("id");
            const std::string* segmentId = nonEmpty(source, "segmentId");
            if (!hasMembers(source) || !id || !isCitation(*id) || !segmentId ||
                !(JSValue::isText(source["source"], "microphone") ||
                  JSValue::isText(source["source"], "system-audio"))) {
                continue;
            }
            // A citation whose passage cannot be found in the detail is still listed, so the mark
            // in the text keeps its entry, but it gets no start time to jump to.
            const bool resolves = briefPassage(detail, record["transcriptSha256"],
                                               recordRevision ? &*recordRevision : nullptr, nullptr, source)
                                      .has_value();
            citations.push_back(
                JSValue(JSObject({{"id", JSValue(*id)},
                                  {"source", *source["source"]},
                                  {"segmentId", JSValue(*segmentId)},
                                  {"startMs", resolves ? JSValue::copyOf(source["startMs"]) : std::nullopt}})));
        }
    }
    const std::optional<JSValue> detailRevision = truthyCopy(detail["transcriptRevisionId"]);
    // The brief is outdated as soon as either the transcript's hash or its revision differs from
    // the detail's. The revisions went through truthyCopy(), so an empty one on one side and a
    // missing one on the other do not count as a change.
    const bool outdated = !JSValue::bothAbsentOrEqual(record["transcriptSha256"], detail["transcriptSha256"]) ||
                          !equalOptional(recordRevision, detailRevision);
    std::vector<JSObject::Pair> pairs{
        {"id", *record["id"]},
        {"text", *record["text"]},
        {"citations", JSValue(std::move(citations))},
        {"providerId", *record["providerId"]},
        {"model", model(record)},
        {"updatedAt", JSValue(*updated)},
        {"edited", JSValue(truthy(record["editedAt"]))},
        {"outdated", JSValue(outdated)},
        {"speakersOutdated", JSValue(JSValue::isText(record["speakerContextStatus"], "outdated"))}};
    for (JSObject::Pair& pair : partialSections(record)) pairs.push_back(std::move(pair));
    return JSValue(JSObject(pairs));
}

// --- Brief state ---

JSValue unreadableBrief(const std::exception_ptr& failure) {
    std::string_view reason = unreadableReason;
    try {
        // Rethrowing a null exception_ptr is undefined, hence the test.
        if (failure) std::rethrow_exception(failure);
    } catch (const CoreRPCFailure& error) {
        // The view is taken from the constant, not from the error's own text, because it is read
        // after the handler has ended.
        if (error.message() == BriefJobStore::diskMessage) reason = BriefJobStore::diskMessage;
    } catch (...) {
    }
    return JSValue::obj({{"state", "unavailable"}, {"reason", JSValue(reason)}});
}

// Looks from the most specific source to the least: the pipeline's saved reason, the record's own
// error text, then a sentence chosen by state. Records carry "status" and jobs "state", so both
// are tried. The "completed" sentence serves a newest record that finished but cannot be shown;
// for one that is shown, brief() answers "saved" and the sentence goes unused.
std::string failure(const JSValue& record) {
    if (std::optional<std::string> reason = MeetingBriefPipeline::savedReason(record)) return *reason;
    if (const std::string* error = record.stringMember("error")) {
        std::string trimmed = JSText::trim(*error);
        if (!trimmed.empty()) return trimmed;
    }
    const std::string* state = record.stringMember("status");
    if (!state) state = record.stringMember("state");
    if (!state) return "The brief could not be made.";
    if (*state == "incomplete") return "The brief did not finish.";
    if (*state == "cancelled") return "The brief was cancelled.";
    if (*state == "pending" || *state == "interrupted") return "The brief was interrupted before it finished.";
    if (*state == "completed") return "The brief could not be saved or checked, so it is not shown.";
    return "The brief could not be made.";
}

std::optional<JSValue> progress(const JSValue& record) {
    if (!hasMembers(record)) return std::nullopt;
    const JSValue* pipeline = record["pipeline"];
    if (!pipeline || !pipeline->object()) return std::nullopt;
    const JSValue* phase = (*pipeline)["phase"];
    if (!JSValue::isText(phase, "extracting") && !JSValue::isText(phase, "synthesizing")) return std::nullopt;
    std::vector<JSObject::Pair> pairs{{"phase", *phase}};
    for (std::string_view key : {"totalChunks", "completedChunks", "completedSynthesisSteps"}) {
        const std::optional<double> count = pipeline->numberMember(key);
        // One missing, negative or non-integer count drops the whole progress, so a reader never
        // gets a partial set of counters.
        if (!count || !JSNumber::isSafeInteger(*count) || *count < 0) return std::nullopt;
        pairs.emplace_back(std::string(key), JSValue(*count));
    }
    return JSValue(JSObject(pairs));
}

JSValue failed(const Attempt& attempt, const std::optional<JSValue>& saved) {
    return JSValue(JSObject({{"state", JSValue("failed")},
                             {"providerId", attempt.providerId},
                             {"reason", JSValue(JSText::prefix(attempt.reason, reasonUnits))},
                             {"checkSettings", attempt.checkSettings ? std::optional<JSValue>(true) : std::nullopt},
                             {"retryOf", attempt.retryOf},
                             {"saved", saved}}));
}

// Decides whether the newest job or the newest record tells how the last try ended. Both arrays
// must be newest first, as only their fronts are taken as the newest.
std::optional<Attempt> lastAttempt(const JSValue::Array& saved, const JSValue::Array& jobs) {
    const JSValue* newest = saved.empty() ? nullptr : &saved.front();
    if (!jobs.empty()) {
        const JSValue& job = jobs.front();
        const std::string* state = job.stringMember("state");
        if (state && contains(terminalJobStates, *state)) {
            const bool recorded = std::any_of(saved.begin(), saved.end(), [&](const JSValue& record) {
                return JSValue::bothAbsentOrEqual(record["id"], job["attemptId"]);
            });
            // A job speaks only when no saved record carries its attempt id and it is strictly
            // later than the newest record; on equal dates the record wins. Such an attempt has no
            // id, so brief() cannot offer a retry of it.
            if (!recorded && (!newest || JSText::localeCompare(dateOf(job), dateOf(*newest)) > 0)) {
                const JSValue* error = job["error"];
                const std::string* message = error ? error->stringMember("message") : nullptr;
                const std::string* code = error ? error->stringMember("code") : nullptr;
                Attempt attempt;
                attempt.reason = message ? *message : failure(job);
                attempt.providerId = providerOf(job, "targetId");
                attempt.cancelled = *state == "cancelled";
                attempt.checkSettings = contains(setupCodes, code ? *code : std::string());
                return attempt;
            }
        }
    }
    if (!newest) return std::nullopt;
    const std::string* status = newest->stringMember("status");
    // A record whose save failed is not offered for retry, nor is one whose provider is unknown.
    const bool retry = status && (*status == "failed" || *status == "incomplete") && !truthy((*newest)["saveFailed"]) &&
                       among(*newest, "providerId", providers);
    Attempt attempt;
    attempt.id = JSValue::copyOf((*newest)["id"]);
    attempt.reason = failure(*newest);
    attempt.providerId = providerOf(*newest, "providerId");
    attempt.cancelled = status && *status == "cancelled";
    attempt.checkSettings = retry;
    attempt.retryable = retry;
    return attempt;
}

JSValue brief(const JSValue::Array& saved, const JSValue::Array& jobs, const JSValue* meetingId, const JSValue* detail,
              const std::optional<std::string>& chosen) {
    JSValue::Array meetingJobs;
    for (const JSValue& job : jobs) {
        if (JSValue::bothAbsentOrEqual(job["meetingId"], meetingId)) meetingJobs.push_back(job);
    }
    // The sort is stable, so jobs with equal dates keep the order in which they were given.
    std::stable_sort(meetingJobs.begin(), meetingJobs.end(), [](const JSValue& a, const JSValue& b) {
        return JSText::localeCompare(dateOf(a), dateOf(b)) > 0;
    });

    const JSValue* chosenRecord = nullptr;
    if (chosen && !saved.empty()) {
        for (const JSValue& record : saved) {
            const std::string* id = record.stringMember("id");
            // A chosen id that is unknown or no longer readable is ignored, and the preferred
            // brief is shown instead.
            if (id && *id == *chosen && readable(record)) {
                chosenRecord = &record;
                break;
            }
        }
    }
    const JSValue* shown = chosenRecord ? chosenRecord : preferredBrief(saved);
    std::optional<JSValue> view;
    bool available = false;
    if (detail) {
        if (shown) view = savedBrief(*shown, *detail);
        available = view.has_value();
    } else {
        // Without the detail no view can be built, so a readable record only makes the state
        // "saved", with no content under it.
        available = shown != nullptr;
    }

    // An active job outranks any finished attempt, and the newest one wins. An existing brief
    // still travels along as "saved", so it can be read while a new one is made.
    for (const JSValue& job : meetingJobs) {
        const std::string* state = job.stringMember("state");
        if (!state || !contains(activeJobStates, *state)) continue;
        const bool dispatched = *state == "dispatched";
        std::optional<JSValue> jobProgress;
        if (dispatched) {
            for (const JSValue& record : saved) {
                if (!JSValue::bothAbsentOrEqual(record["id"], job["attemptId"])) continue;
                jobProgress = progress(record);
                // The first record of this attempt settles it, even when it yields no progress.
                break;
            }
        }
        return JSValue(JSObject({{"state", JSValue(dispatched ? "generating" : "waiting")},
                                 {"jobId", JSValue::copyOf(job["id"])},
                                 {"providerId", providerOf(job, "targetId")},
                                 {"progress", std::move(jobProgress)},
                                 {"saved", view}}));
    }

    std::optional<Attempt> attempt = lastAttempt(saved, meetingJobs);
    if (!attempt) {
        if (available) return JSValue(JSObject({{"state", JSValue("saved")}, {"saved", view}}));
        return JSValue::obj({{"state", "none"}});
    }
    // A retry is offered only while the failed record still matches the meeting's transcript, by
    // hash and by revision. Once either has changed, retryOf stays unset.
    if (detail && attempt->id && attempt->retryable) {
        const std::optional<JSValue> detailRevision = truthyCopy((*detail)["transcriptRevisionId"]);
        for (const JSValue& record : saved) {
            if (JSValue::bothAbsentOrEqual(record["id"], &*attempt->id) &&
                JSValue::bothAbsentOrEqual(record["transcriptSha256"], (*detail)["transcriptSha256"]) &&
                JSValue::bothAbsentOrPrintAlike(record["transcriptRevisionId"],
                                                detailRevision ? &*detailRevision : nullptr)) {
                attempt->retryOf = JSValue::copyOf(record["id"]);
                break;
            }
        }
    }
    if (!available) return failed(*attempt, std::nullopt);
    const JSValue* attemptId = attempt->id ? &*attempt->id : nullptr;
    // Reports the failure beside the older brief only when the last attempt is not the brief
    // shown, was not cancelled, and the reader did not choose a version. With saved records B
    // (failed) and A (readable), the answer is "failed" with A under it; if B was cancelled, or A
    // was chosen, it is plainly "saved".
    if (!chosenRecord && !JSValue::bothAbsentOrEqual(attemptId, shown ? (*shown)["id"] : nullptr) &&
        !attempt->cancelled) {
        return failed(*attempt, view);
    }
    return JSValue(JSObject({{"state", JSValue("saved")}, {"saved", view}}));
}

}  // namespace orvane::MeetingReadingRules
