#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "CoreDomain/Analysis/AnalysisRecordInvalid.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisError.hpp"
#include "CoreDomain/Library/LibraryFixtures.hpp"
#include "CoreJS/JSValue.hpp"

// Small analysis records and attempts written by the analysis tests.
namespace orvane::analysis_fixtures {

using library_fixtures::json;
using library_fixtures::uuid;

// "" when the call passes, the message of a MeetingAnalysisError, or
// "invalid" for AnalysisRecordInvalid.
template <typename Call>
std::string recordOutcome(Call&& call) {
    try {
        call();
    } catch (const AnalysisRecordInvalid&) {
        return "invalid";
    } catch (const MeetingAnalysisError& error) {
        EXPECT_EQ(error.rpcCode(), -32000);
        return error.message();
    }
    return "";
}

inline const std::string transcriptSha = std::string(64, 'a');
inline constexpr std::string_view startedAt = "2026-03-01T12:00:00.000Z";
inline constexpr std::string_view finishedAt = "2026-03-01T12:05:00.000Z";

// The value with one member set (appended when new, removed when none).
inline JSValue with(JSValue value, std::string_view key, std::optional<JSValue> member) {
    value.object()->set(key, std::move(member));
    return value;
}

// A member at a path of object keys.
inline JSValue withAt(JSValue value, std::initializer_list<std::string_view> path, std::optional<JSValue> member) {
    JSValue* at = &value;
    auto key = path.begin();
    for (; key + 1 != path.end(); ++key) at = at->object()->get(*key);
    at->object()->set(*key, std::move(member));
    return value;
}

// An array value with one more entry.
inline JSValue appended(const JSValue& list, JSValue entry) {
    JSValue::Array items = *list.array();
    items.push_back(std::move(entry));
    return JSValue(std::move(items));
}

// A passage of source text without its text.
inline JSObject sourceRange(std::string_view reference, std::string_view segmentId = "seg-1", double textStart = 0,
                            double textEnd = 10, std::string_view source = "microphone") {
    return JSObject{{"reference", JSValue(reference)}, {"source", JSValue(source)},
                    {"segmentId", JSValue(segmentId)}, {"startMs", JSValue(textStart * 100)},
                    {"endMs", JSValue(textEnd * 100)}, {"textStart", JSValue(textStart)},
                    {"textEnd", JSValue(textEnd)}};
}

// The members every attempt of every feature has.
inline JSObject attemptBasics(const std::string& id, std::string_view status, std::string_view analysisVersion,
                              std::string_view inputStatus = "completed") {
    return JSObject{{"id", JSValue(id)},
                    {"startedAt", JSValue(startedAt)},
                    {"finishedAt", status == "processing" ? JSValue(nullptr) : JSValue(finishedAt)},
                    {"status", JSValue(status)},
                    {"transcriptSha256", JSValue(transcriptSha)},
                    {"providerId", JSValue("apple-foundation-models")},
                    {"processingLocation", JSValue("on-device")},
                    {"analysisVersion", JSValue(analysisVersion)},
                    {"inputStatus", JSValue(inputStatus)}};
}

inline JSValue progress(double total, double completed) {
    return JSValue(JSObject{{"totalChunks", JSValue(total)}, {"completedChunks", JSValue(completed)}});
}

// A refused ("generation_refusal") or gap section of one chunk.
inline JSValue section(double chunkNumber, std::string_view code = "generation_refusal") {
    const std::string reference = "s" + std::to_string(static_cast<int>(chunkNumber) * 10);
    return JSValue(JSObject{{"chunkNumber", JSValue(chunkNumber)},
                            {"code", JSValue(code)},
                            {"references", JSValue(JSValue::Array{JSValue(sourceRange(reference))})}});
}

inline JSValue gapsOf(JSValue::Array sections) {
    return JSValue(JSObject{{"schemaVersion", JSValue(1)}, {"sections", JSValue(std::move(sections))}});
}

// --- categories ---

// One evidence item for chunk c<index>.
inline JSValue categoryEvidence(int index, std::string_view category) {
    JSValue::Array references;
    if (category != "unclear") references.push_back(JSValue(sourceRange("s" + std::to_string(index))));
    return JSValue(JSObject{{"chunkId", JSValue("c" + std::to_string(index))},
                            {"category", JSValue(category)},
                            {"references", JSValue(std::move(references))}});
}

// A category attempt with evidence for the given chunk indexes, in order.
inline JSValue categoryAttempt(const std::string& id, std::string_view status, double total,
                               std::initializer_list<std::pair<int, std::string_view>> evidence,
                               std::optional<std::string_view> category = std::nullopt,
                               std::string_view inputStatus = "completed") {
    JSObject attempt = attemptBasics(id, status, "meeting-categories-v1", inputStatus);
    JSValue::Array items;
    for (const auto& [index, itemCategory] : evidence) items.push_back(categoryEvidence(index, itemCategory));
    attempt.set("progress", progress(total, static_cast<double>(items.size())));
    attempt.set("category", category ? JSValue(*category) : JSValue(nullptr));
    attempt.set("evidence", JSValue(std::move(items)));
    return JSValue(std::move(attempt));
}

inline JSValue categoryRecord(const std::string& meetingId, JSValue::Array attempts, double version = 0,
                              double overrideVersion = 0, JSValue choice = JSValue(nullptr)) {
    return JSValue(JSObject{{"schemaVersion", JSValue(2)},
                            {"meetingId", JSValue(meetingId)},
                            {"version", JSValue(version)},
                            {"overrideVersion", JSValue(overrideVersion)},
                            {"override", std::move(choice)},
                            {"attempts", JSValue(std::move(attempts))}});
}

}  // namespace orvane::analysis_fixtures
