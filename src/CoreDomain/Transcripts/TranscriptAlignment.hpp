#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

#include "CoreDomain/Transcripts/TranscriptDataError.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// Word alignments and text runs inside one transcript segment. Every building
// block takes the error its caller reports.
namespace TranscriptAlignment {

// The normalized word {id, textRange, timing, confidence}; throws
// "Invalid transcript word alignment.".
JSValue word(const JSValue& value);
// The normalized text run; throws "Invalid transcript text-run alignment.".
JSValue textRun(const JSValue& value);
// The same checks; nothing when the value is already normalized (keep it),
// else the rebuilt value.
std::optional<JSValue> checkWord(const JSValue& value);
std::optional<JSValue> checkTextRun(const JSValue& value);

// Runs (normalized) cover ascending, non-overlapping, non-empty stretches of the
// text that start and end on whole characters, with meeting ranges that never
// go backwards and end inside the segment.
bool textRunsMatch(const JSValue::Array& runs, std::string_view text, double startMs, double endMs);

// The object when it has exactly these members, in any order.
const JSObject& strict(const JSValue* value, std::initializer_list<std::string_view> names,
                       const TranscriptDataError& error);
JSValue timeRange(const JSValue* value, bool positive, const TranscriptDataError& error);
JSValue textRange(const JSValue* value, const TranscriptDataError& error);
JSValue confidence(const JSValue* value, const TranscriptDataError& error);
void checkTimeRange(const JSValue* value, bool positive, const TranscriptDataError& error);
void checkTextRange(const JSValue* value, const TranscriptDataError& error);
void checkConfidence(const JSValue* value, const TranscriptDataError& error);

}  // namespace TranscriptAlignment
}  // namespace orvane
