#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// The topics panel of the meeting page and the check of which evidence
// passages stand in the transcript the renderer shows. Pure functions: every
// malformed member counts as absent and drops what it belongs to.
namespace MeetingTopicsView {

// The passage at `index` (over the whole evidence array) of the effective
// topic `tagId` of attempt `attemptId`.
struct PassageKey {
    std::string attemptId;
    std::string tagId;
    std::int64_t index = 0;

    bool operator==(const PassageKey&) const = default;
};

struct PassageKeyHash {
    std::size_t operator()(const PassageKey& key) const noexcept;
};

using PassageKeys = std::unordered_set<PassageKey, PassageKeyHash>;

// The members that describe one stored evidence passage.
inline constexpr std::array<std::string_view, 11> passageFields{"chunkId",          "reference", "transcriptRevisionId",
                                                                "transcriptSha256", "source",    "segmentId",
                                                                "startMs",          "endMs",     "textStart",
                                                                "textEnd",          "text"};

// The panel for the renderer, for the transcript version it shows.
JSValue view(const JSValue& record, const JSValue& detail, std::string_view transcriptSha256,
             std::optional<std::string_view> transcriptRevisionId);

// The status line of one attempt.
std::optional<std::string> status(const JSValue& attempt);
// Why topic analysis cannot run on the detail's transcript.
std::optional<std::string> inputIssue(const JSValue& detail);
// A progress count as text: whole numbers as plain digits, never with an
// exponent; anything else as the shortest text that reads back.
std::string count(double value);
// The member when it is a non-empty string.
std::optional<std::string_view> revision(const JSValue* value);
// JavaScript truthiness of an optional member.
bool truthy(const JSValue* value);

// The verified passages of the record's effective topics in the detail.
PassageKeys verified(const JSValue& record, const JSValue& detail);
// The detail holds a finished transcript with only final segments.
bool transcriptComplete(const JSValue& detail);
// a and b agree on "transcriptSha256" and "transcriptRevisionId".
bool matches(const JSValue& a, const JSValue& b);
// The two evidence lists are the same passage for passage.
bool passagesMatch(const JSValue::Array& a, const JSValue::Array& b);
// The passage's quote stands at its offsets in exactly one final segment.
bool passage(const JSValue& detail, const JSValue& passage);

}  // namespace MeetingTopicsView
}  // namespace orvane
