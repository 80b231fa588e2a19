#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

class JSValue;

// Text and time rules that must give the same results as the renderer's
// JavaScript. Texts are UTF-8; lengths and offsets are UTF-16 units.
namespace JSText {

// String.prototype.length.
std::int64_t length(std::string_view text);

// The UTF-16 code units of the text.
std::u16string units(std::string_view text);

// String.prototype.slice over UTF-16 units: negative offsets count from the
// end, an absent end is the length. A lone surrogate in the slice, also one
// left by cutting a pair, becomes U+FFFD.
std::string slice(std::u16string_view units, std::int64_t start, std::optional<std::int64_t> end = std::nullopt);

// The first n UTF-16 units (n not negative); a surrogate pair cut by the limit
// becomes U+FFFD. The text unchanged when n reaches its length.
std::string prefix(std::string_view text, std::int64_t n);

// JavaScript WhiteSpace and LineTerminator.
bool isWhitespace(char32_t scalar);

// String.prototype.trim.
std::string trim(std::string_view text);
// The same, as a view into text: for checks that only compare or test for
// emptiness and should not copy.
std::string_view trimView(std::string_view text);
// String.prototype.trimEnd.
std::string trimEnd(std::string_view text);

// String.prototype.lastIndexOf over UTF-16 units: the last offset at which
// `search` occurs, -1 when it does not, the length for an empty search.
std::int64_t lastIndexOf(std::string_view text, std::string_view search);

// String.prototype.toLowerCase and toUpperCase: full case mapping of the root
// locale, never the user's (no Turkish dotless i).
std::string toLowerCase(std::string_view text);
std::string toUpperCase(std::string_view text);
// Unicode default full case folding: texts an expression matches ignoring
// case hold, folded, the folded text of what it matches.
std::string foldCase(std::string_view text);

// General category Cc.
bool hasControl(std::string_view text);
// Cc or Cf.
bool hasControlOrFormat(std::string_view text);
// Cc, Cf, Zl or Zp.
bool hasControlFormatOrBreak(std::string_view text);

// A present string whose trimmed text is not empty, whose UTF-16 length is at
// most maximum, with no Cc scalar and, unless allowFormat, no Cf scalar.
bool isBounded(const JSValue* value, std::int64_t maximum, bool allowFormat);
// A present string of at most `maximum` UTF-16 units, empty or blank included.
bool isTextUpTo(const JSValue* value, std::int64_t maximum);

// 8-4-4-4-12 hexadecimal digits of either case.
bool isUUID(std::string_view text);
// A present string of 8-4-4-4-12 lower-case hexadecimal digits.
bool isLowerUUID(const JSValue* value);
// 64 lower-case hexadecimal digits.
bool isSHA256(std::string_view text);

// Date.now().
std::int64_t nowMs();

// Date.prototype.toISOString; |epochMs| must not exceed 8.64e15.
std::string iso(std::int64_t epochMs);
// The instant of a text in exactly the toISOString form, else absent.
std::optional<std::int64_t> epochMs(std::string_view iso);
// A string of at most 32 UTF-16 units that round-trips through epochMs and iso.
bool isISODate(const JSValue* value);

// The fixed, locale-free text order used wherever the renderer sorts with
// localeCompare: ASCII letters folded, lower case before upper case on a tie,
// every other byte by value. Returns -1, 0 or 1.
int localeCompare(std::string_view a, std::string_view b);
// The same order in two steps, for sorting many texts: each text's letters
// folded once (appended to `out`); then localeCompareFolded of two texts with
// their folded forms is localeCompare of the texts.
void appendLocaleFolded(std::string& out, std::string_view text);
int localeCompareFolded(std::string_view a, std::string_view foldedA, std::string_view b, std::string_view foldedB);

// JavaScript's `a < b` on strings: UTF-16 code units one by one, a prefix
// first. Not localeCompare: no case folding, and U+FFFF sorts after U+1F600.
// Time stamps in the toISOString form compare in time order under it.
bool lessByCodeUnits(std::string_view a, std::string_view b);

}  // namespace JSText
}  // namespace orvane
