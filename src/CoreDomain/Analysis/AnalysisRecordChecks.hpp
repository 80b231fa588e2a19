#pragma once

#include <array>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "CoreDomain/Analysis/AnalysisRecordInvalid.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The field rules every analysis record file (topics, chapters, categories)
// shares. Every bound here is part of the stored format. All checks are pure;
// only `object` throws (AnalysisRecordInvalid), and an absent value fails
// every Bool check.
namespace AnalysisRecordChecks {

inline constexpr std::array<std::string_view, 7> attemptStatuses = {
    "processing", "completed", "incomplete", "unavailable", "failed", "cancelled", "interrupted"};
inline constexpr std::array<std::string_view, 2> sources = {"microphone", "system-audio"};
inline constexpr std::array<std::string_view, 6> sectionGapCodes = {
    "generation_guardrail_violation", "generation_unsupported_transcript_content",
    "generation_decoding_failure",    "invalid_response_json",
    "invalid_topic_result",           "invalid_category_result"};

// The largest whole number the renderer counts exactly (2^53 - 1).
inline constexpr double maximumCounter = 9'007'199'254'740'991.0;

// Trimmed of JavaScript white space, each inner run of it one U+0020.
std::string collapseWhitespace(std::string_view text);
// NFKC, the root locale's full lower-case mapping, then white space collapsed:
// the form topic labels are compared in. Throws AnalysisRecordInvalid when the
// text cannot be normalised.
std::string labelKey(std::string_view text);
// The label of a topic passage: NFKC, lower case, white space collapsed; none
// when it or the text as given breaks a label rule.
std::optional<std::string> topicPassageLabel(std::string_view text);
// A chapter heading: as a label, but keeping case, with 96 bytes and 8 words.
std::optional<std::string> chapterHeading(std::string_view text);

// The object itself when it holds every required key and nothing beyond the
// required and optional keys.
const JSObject& object(const JSValue* value, std::initializer_list<std::string_view> required,
                       std::initializer_list<std::string_view> optional = {});
// A finite whole number from 0 to maximum (and never above 2^53 - 1).
bool integer(const JSValue* value, double maximum);
// Exactly the 24-unit toISOString form of a real instant.
bool date(const JSValue* value);
// Not blank, at most maximum UTF-16 units, no U+0000 to U+001F and no U+007F.
bool text(const JSValue* value, std::int64_t maximum);
// The prefix and 1 to digits + 1 ASCII digits without a leading zero ("0" alone allowed).
bool numbered(const JSValue* value, char prefix, int digits);
// One passage of source text: reference, source, segment, times and UTF-16 range.
bool sourceRange(const JSObject& range);
// Equal compact texts, key order included; absent only matches absent.
bool same(const JSValue& a, const JSValue& b);
bool same(const JSValue* a, const JSValue* b);
bool same(const JSValue::Array& a, const JSValue::Array& b);
// The members every saved attempt of every feature holds.
bool attemptBasics(const JSObject& attempt, std::initializer_list<std::string_view> analysisVersions,
                   std::initializer_list<std::string_view> inputStatuses);

// Helpers of the record parsers.
// True when the value is a string equal to one of the choices.
bool oneOf(const JSValue* value, std::initializer_list<std::string_view> choices);
template <std::size_t N>
bool oneOf(const JSValue* value, const std::array<std::string_view, N>& choices) {
    const std::string* text = JSValue::stringOf(value);
    if (text == nullptr) return false;
    for (std::string_view choice : choices) {
        if (*text == choice) return true;
    }
    return false;
}
// The array of a value; throws AnalysisRecordInvalid unless it is an array of
// at most maximum entries.
const JSValue::Array& array(const JSValue* value, std::size_t maximum);
// Throws AnalysisRecordInvalid unless the condition holds.
inline void require(bool condition) {
    if (!condition) throw AnalysisRecordInvalid();
}
// The index of a chunk id of the form the numbered check accepts.
std::size_t chunkIndex(const std::string& chunkId);
// An array of at most maximum source ranges, each exactly the seven range
// members, with no "reference" twice; throws AnalysisRecordInvalid.
const JSValue::Array& sourceRanges(const JSValue* value, std::size_t maximum);
// A passage of an attempt with its text: a c-numbered "chunkId" (up to three
// digits), the attempt's transcript identity, a source range and a text of
// exactly textEnd - textStart UTF-16 units and at most 4,000 UTF-8 bytes.
// Throws AnalysisRecordInvalid.
const JSObject& passage(const JSValue& value, const JSObject& attempt);
// The members of a passage that passed those checks, found once.
struct PassageMembers {
    const JSObject* object;
    const JSValue* chunkId;
    const JSValue* reference;
    const JSValue* source;
    const JSValue* segmentId;
    const JSValue* startMs;
    const JSValue* endMs;
    const JSValue* textStart;
    const JSValue* textEnd;
    const JSValue* text;
};
// The checks of passage with the attempt's digest and revision (nullptr when
// absent) already looked up.
PassageMembers passage(const JSValue& value, const JSValue& attemptSha256, const JSValue* attemptRevision);

// What a whole-record update of topics or chapters must keep: the
// overrides and their version unchanged (else `overridesChanged` is thrown),
// the same attempts or one more, every finished attempt unchanged, and the
// running one with its identity and total chunks, without losing completed
// chunks. `running(old, next)` checks the rest of the running attempt and
// `fresh(attempt)` an appended one.
void checkHistoryKept(const JSValue& current, const JSValue& proposed, std::string_view overridesChanged,
                      const std::function<void(const JSValue&, const JSValue&)>& running,
                      const std::function<void(const JSValue&)>& fresh);

}  // namespace AnalysisRecordChecks
}  // namespace orvane
