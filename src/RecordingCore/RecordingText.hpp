#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Text measures shared by the recording model's rules. Texts are UTF-8; a byte
// that does not start a well-formed sequence counts as one U+FFFD.
namespace orvane::recordingtext {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view bytes) noexcept;

// UTF-16 code units of the text.
std::int64_t utf16Length(std::string_view text) noexcept;

// The text as UTF-16 code units.
std::vector<char16_t> utf16Units(std::string_view text);

// Unicode scalars of the text, in order.
std::vector<char32_t> scalars(std::string_view text);

// A scalar of general category Cc or Cf anywhere in the text.
bool hasControlCharacter(std::string_view text);

// Unicode white space and line breaks: category Z, U+0009 to U+000D, U+0085.
bool isWhitespaceOrNewline(char32_t scalar);

// The text without white space at either end.
std::string_view trimmed(std::string_view text);

// Equality under Unicode canonical equivalence; letter case is kept.
bool sameText(std::string_view a, std::string_view b);

// The NFC form of the text (a hash key for canonical equivalence).
std::string canonicalKey(std::string_view text);

}  // namespace orvane::recordingtext

#include <optional>

namespace orvane::recordingtext {

// Both absent, or both present and canonically equal.
inline bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!a || sameText(*a, *b));
}

}  // namespace orvane::recordingtext
