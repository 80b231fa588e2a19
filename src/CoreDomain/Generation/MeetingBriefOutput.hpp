#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// The one answer format of every brief provider: an extraction of meeting
// facts, each citing passages "S1" to "S50000" of the step, with an optional
// suggested title. Pure operations; safe on any thread.
namespace MeetingBriefOutput {

inline constexpr std::size_t maximumReferences = 50'000;
inline constexpr std::size_t maximumSectionFacts = 16;
inline constexpr std::size_t maximumFacts = 48;
inline constexpr std::size_t maximumFactReferences = 8;
inline constexpr std::int64_t maximumTextUnits = 800;
inline constexpr std::int64_t maximumAttributionUnits = 160;
inline constexpr std::int64_t maximumTitleUnits = 120;
inline constexpr std::size_t maximumTextBytes = 65'536;

inline constexpr const char* invalidExtractionMessage =
    "The AI returned an invalid meeting-brief extraction. No generated notes were accepted.";

// "S" and a number from 1 to 50000 without leading zeros.
bool isReferenceId(std::string_view text) noexcept;

// The canonical extraction (keys in order, texts trimmed); throws
// GenerationProviderError with invalidExtractionMessage.
JSValue validateExtraction(const JSValue& value, const std::vector<std::string>& references);

struct Output {
    JSValue extraction;
    std::optional<std::string> suggestedTitle;
};
// An extraction that may carry "suggestedTitle"; an unusable title only
// yields no title.
Output validateOutput(const JSValue& value, const std::vector<std::string>& references, bool includeTitle);

std::optional<std::string> normalizeSuggestedTitle(const JSValue* value);

// Every run of JavaScript white space becomes one blank; nothing is trimmed.
std::string collapseWhitespace(std::string_view text);

// The JSON Schema of an answer for the step's references.
JSValue schema(const std::vector<std::string>& references, bool title);
// schema(references, title).compact(), with the id list printed once
// rather than in each of the four fact lists.
std::string schemaText(const std::vector<std::string>& references, bool title);

// The JSON value of a free-text answer: the whole text, or the text after a
// closed think block, or the body of a fenced block.
std::optional<JSValue> parseAnswer(std::string_view text);

// The Markdown brief of a validated extraction; no final line feed.
std::string render(const JSValue& extraction);

// A backslash before each of \ ` * _ [ ] < > & ~.
std::string markdownText(std::string_view text);

// {"schemaVersion":1} with four empty sections, built once.
const JSValue& emptyExtraction();

// What a lenient repair salvaged from an answer that fails the strict check.
struct Repair {
    std::optional<JSValue> value;  // none when the answer was not an object
    std::int64_t kept = 0;
    std::int64_t dropped = 0;
    std::optional<std::string> hint;  // the first problem met, in words for the model
    bool malformed = false;
};
// Never throws. The value is a candidate: callers still pass it through
// validateOutput.
Repair repair(const JSValue& value, const std::vector<std::string>& references);

}  // namespace MeetingBriefOutput
}  // namespace orvane
