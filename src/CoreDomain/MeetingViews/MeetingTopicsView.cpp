/*
 * Turns a saved topic-analysis record and the meeting detail into the JSON of the topics panel.
 * view is the entry: it checks which passages can be found in the transcript on show, builds the
 * topics, and then picks the notes, the text for an empty list, the status line and the reason why
 * a new analysis cannot start. Invalid topics and passages are left out one by one and do not fail
 * the view. The helpers are pure, and the strings they return views of belong to the record, the
 * detail or the caller.
 */
#include "MeetingTopicsView.hpp"

#include <cmath>
#include <cstdio>

#include "CoreJS/JSNumber.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSTruthy.hpp"
#include "ViewMembers.hpp"

namespace orvane::MeetingTopicsView {
namespace {

using namespace view_members;

// Checks one piece of evidence and copies out its source, segment, start and text. The here member
// is not set at this point, because it depends on the position in the evidence list, which topic
// knows.
std::optional<JSValue> topicPassage(const JSValue& element) {
    if (!hasMembers(element)) return std::nullopt;
    const auto* source = element.stringMember("source");
    if (!source || (*source != "microphone" && *source != "system-audio")) return std::nullopt;
    const auto* segmentId = boundedId(element["segmentId"]);
    if (!segmentId) return std::nullopt;
    auto start = element.numberMember("startMs");
    if (!start || !std::isfinite(*start) || *start < 0) return std::nullopt;
    const auto* text = nonBlank(element["text"]);
    if (!text) return std::nullopt;
    JSObject passage;
    passage.set("source", JSValue(*source));
    passage.set("segmentId", JSValue(*segmentId));
    passage.set("startMs", JSValue(*start));
    passage.set("text", JSValue(JSText::prefix(*text, 4000)));
    return JSValue(std::move(passage));
}

std::optional<JSValue> topic(const JSValue& entry, const PassageKeys& verifiedKeys) {
    if (!hasMembers(entry)) return std::nullopt;
    const auto* id = boundedId(entry["id"]);
    const auto* attemptId = boundedId(entry["attemptId"]);
    const auto* label = nonBlank(entry["label"]);
    if (!id || !attemptId || !label) return std::nullopt;
    JSValue::Array passages;
    const auto& evidence = JSValue::arrayOrEmpty(entry["evidence"]);
    // The limit counts accepted passages, while i keeps running over the original list. If
    // evidence 0 is invalid, evidence 1 becomes the first passage shown.
    for (std::size_t i = 0; i < evidence.size() && passages.size() < 50; ++i) {
        auto passage = topicPassage(evidence[i]);
        if (!passage) continue;
        // The key uses the original index i, not the place in passages: in that case the first
        // passage is looked up with 1. Using passages.size() would look up the wrong key after any
        // skipped entry.
        bool here =
            !verifiedKeys.empty() && verifiedKeys.contains(PassageKey{*attemptId, *id, static_cast<std::int64_t>(i)});
        passage->object()->set("here", JSValue(here));
        passages.push_back(std::move(*passage));
    }
    JSObject result;
    result.set("id", JSValue(*id));
    result.set("attemptId", JSValue(*attemptId));
    result.set("label", JSValue(JSText::prefix(*label, 1000)));
    result.set("edited", JSValue(truthy(entry["edited"])));
    result.set("stale", JSValue(truthy(entry["stale"])));
    result.set("passages", JSValue(std::move(passages)));
    return JSValue(std::move(result));
}

// A missing progress object or member reads as "0", so the status sentence stays whole.
std::string progressCount(const JSValue* progress, std::string_view member) {
    const auto* value = progress ? (*progress)[member] : nullptr;
    auto number = JSValue::numberOf(value);
    return count(number.value_or(0));
}

}  // namespace

bool truthy(const JSValue* value) { return JSText::isTruthy(value); }

// Treats an empty id like a missing one, so the two compare as equal in view. The result points
// into the value's own string and must not outlive it.
std::optional<std::string_view> revision(const JSValue* value) {
    const auto* text = JSValue::stringOf(value);
    if (!text || text->empty()) return std::nullopt;
    return std::string_view(*text);
}

std::string count(double value) {
    // NaN and the infinities go first: an infinity equals its own trunc, so it would otherwise
    // reach the whole-number printing below.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
    // Catches negative zero too, which the format below would print as "-0".
    if (value == 0) return "0";
    if (value != std::trunc(value)) return JSNumber::string(value);
    // Every whole double prints exactly with no fraction digits.
    char digits[400];
    // The largest double has 309 digits, so with a sign and the closing null at most 311
    // characters are written and the result cannot be cut short.
    int written = std::snprintf(digits, sizeof digits, "%.0f", value);
    return std::string(digits, static_cast<std::size_t>(written));
}

// An attempt with an unknown status, or none, gives no line at all. With 3 of 8 chunks done, a
// processing attempt reads "3 of 8 transcript sections processed."
std::optional<std::string> status(const JSValue& attempt) {
    const auto* state = attempt.stringMember("status");
    if (!state) return std::nullopt;
    const auto* progress = attempt["progress"];
    std::string text;
    bool appendMessage = true;
    if (*state == "processing") {
        text = "Analyzing topics\u2026 " + progressCount(progress, "completedChunks") + " of " +
               progressCount(progress, "totalChunks") + " transcript sections processed.";
    } else if (*state == "completed") {
        text = "Topic analysis saved.";
    } else if (*state == "incomplete") {
        text = "Topic analysis is incomplete. " + progressCount(progress, "completedChunks") + " of " +
               progressCount(progress, "totalChunks") + " transcript sections analyzed.";
        // The only status whose saved message is not added after the sentence.
        appendMessage = false;
    } else if (*state == "unavailable") {
        text = "The Apple model is unavailable. No new topic set was saved.";
    } else if (*state == "failed") {
        text = "Topic analysis failed. No new topic set was saved.";
    } else if (*state == "cancelled") {
        text = "Topic analysis cancelled. No new topic set was saved.";
    } else if (*state == "interrupted") {
        text = "Topic analysis was interrupted. Retry when you are ready.";
    } else {
        return std::nullopt;
    }
    if (appendMessage)
        if (const auto* message = nonBlank(attempt["message"])) text += " " + JSText::prefix(*message, 1000);
    return text;
}

// Returns the first obstacle found, or nothing when an analysis can start. The order decides which
// sentence the user sees when several apply.
std::optional<std::string> inputIssue(const JSValue& detail) {
    if (!detail.object() || !JSValue::isText(detail["recordingStatus"], "completed"))
        return "Topic analysis needs a completed recording.";
    const auto* transcript = detail["transcript"];
    const auto& segments = JSValue::arrayOrEmpty(transcript ? (*transcript)["segments"] : nullptr);
    bool hasFinalText = false;
    // Stays true for an empty list of segments; that case is caught by hasFinalText, which is
    // tested first.
    bool allFinal = true;
    for (const auto& segment : segments) {
        bool final = segment.object() && truthy(segment["isFinal"]);
        if (final && nonBlank(segment["text"])) hasFinalText = true;
        if (!final) allFinal = false;
    }
    // This also guards the dereferences of transcript in the two tests that follow, so it must
    // stay ahead of them.
    if (!transcript || !transcript->object() || !hasFinalText)
        return "Topic analysis needs saved, finalized transcript text.";
    if (!JSValue::isText(detail["transcriptStatus"], "completed") ||
        !JSValue::isText((*transcript)["status"], "completed") || !allFinal)
        return "Choose a completed transcript version with no provisional text before analyzing topics.";
    if (!JSValue::isText((*transcript)["locale"], "en-US"))
        return "Topic analysis currently supports English (US) transcripts.";
    return std::nullopt;
}

JSValue view(const JSValue& record, const JSValue& detail, std::string_view transcriptSha256,
             std::optional<std::string_view> transcriptRevisionId) {
    // Passages are "here" only when the detail is the version the renderer shows.
    PassageKeys verifiedKeys;
    // Both hash and revision must match. Otherwise the key set stays empty and topic marks all
    // passages as not here, though it still shows them.
    if (JSValue::isText(detail["transcriptSha256"], transcriptSha256) &&
        revision(detail["transcriptRevisionId"]) == transcriptRevisionId)
        verifiedKeys = verified(record, detail);

    JSValue::Array topics;
    for (const auto& entry : JSValue::arrayOrEmpty(record["effectiveTags"]))
        if (auto made = topic(entry, verifiedKeys)) topics.push_back(std::move(*made));

    JSValue::Array notes;
    const auto* suggestion = record["suggestion"];
    bool hasSuggestion = suggestion && suggestion->object();
    if (hasSuggestion) {
        const auto* progress = (*suggestion)["progress"];
        auto completed = progress ? progress->numberMember("completedChunks") : std::nullopt;
        auto total = progress ? progress->numberMember("totalChunks") : std::nullopt;
        // The note needs both counts; an incomplete suggestion that lacks either gets none, where
        // the status line would show 0.
        if (JSValue::isText((*suggestion)["status"], "incomplete") && completed && total)
            notes.emplace_back("Partial topics: " + count(*completed) + " of " + count(*total) +
                               " sections analyzed. These topics cover the analyzed sections only.");
        // Any one sign is enough: the record's stale mark, another revision or another hash. An
        // empty revision id on one side and none on the other do not count as a difference.
        if (truthy(record["stale"]) ||
            revision((*suggestion)["transcriptRevisionId"]) != revision(detail["transcriptRevisionId"]) ||
            !JSValue::bothAbsentOrEqual((*suggestion)["transcriptSha256"], detail["transcriptSha256"]))
            notes.emplace_back("These suggestions are from a different or changed transcript.");
    }

    // Set only when no topic is shown, and tells apart three cases: no analysis, an analysis that
    // suggested tags of which none is left, and one that suggested nothing.
    std::optional<JSValue> empty;
    if (topics.empty()) {
        if (!hasSuggestion) {
            empty = JSValue("No topic analysis saved.");
        } else {
            const auto* tags = (*suggestion)["tags"];
            bool suggested = tags && tags->array() && !tags->array()->empty();
            empty = JSValue(suggested ? "All suggested topics have been removed."
                                      : "No topics were suggested. This does not confirm that the meeting had no "
                                        "substantive discussion.");
        }
    }

    const auto& attempts = JSValue::arrayOrEmpty(record["attempts"]);
    std::optional<JSValue> activeAttemptId;
    const JSValue* statusAttempt = nullptr;
    // The active id is believed only if an attempt with that id is still processing. An id that
    // points to a finished or unlisted attempt is not passed on.
    if (const auto* active = boundedId(record["activeAttemptId"])) {
        for (const auto& attempt : attempts) {
            if (attempt.object() && JSValue::isText(attempt["id"], *active) &&
                JSValue::isText(attempt["status"], "processing")) {
                activeAttemptId = JSValue(*active);
                statusAttempt = &attempt;
                break;
            }
        }
    }
    // Without an active attempt the last one speaks, unless it completed: then the topics
    // themselves are the result and no status line is shown.
    if (!statusAttempt && !attempts.empty() &&
        !(attempts.back().object() && JSValue::isText(attempts.back()["status"], "completed")))
        statusAttempt = &attempts.back();
    std::optional<JSValue> statusLine;
    if (statusAttempt)
        if (auto line = status(*statusAttempt)) statusLine = JSValue(JSText::prefix(*line, 2000));

    auto version = record.numberMember("overrideVersion");
    // Unlike a label version, a missing, negative or fractional override version does not refuse
    // the view; it is shown as 0.
    double shownVersion = version && JSNumber::isSafeInteger(*version) && *version >= 0 ? *version : 0;

    std::optional<JSValue> issue;
    if (auto text = inputIssue(detail)) issue = JSValue(*text);

    // The optional members are passed even when absent, so empty, activeAttemptId, status and
    // issue are named here in every case.
    return JSValue(JSObject{{"overrideVersion", JSValue(shownVersion)},
                            {"topics", JSValue(std::move(topics))},
                            {"empty", std::move(empty)},
                            {"notes", JSValue(std::move(notes))},
                            {"activeAttemptId", std::move(activeAttemptId)},
                            {"status", std::move(statusLine)},
                            {"issue", std::move(issue)}});
}

}  // namespace orvane::MeetingTopicsView
