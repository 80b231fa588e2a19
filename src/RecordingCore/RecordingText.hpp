#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "CoreJS/UnicodeText.hpp"

// Text measures of the recording model's rules beyond the shared ones in
// CoreJS/UnicodeText.hpp. Texts are UTF-8; a byte that does not start a
// well-formed sequence counts as one U+FFFD.
namespace orvane::recordingtext {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view bytes) noexcept;

// The text as UTF-16 code units.
std::vector<char16_t> utf16Units(std::string_view text);

// Unicode scalars of the text, in order.
std::vector<char32_t> scalars(std::string_view text);

// Unicode white space and line breaks: category Z, U+0009 to U+000D, U+0085.
bool isWhitespaceOrNewline(char32_t scalar);

// The text without white space at either end.
std::string_view trimmed(std::string_view text);

// The NFC form of the text (a hash key for canonical equivalence).
inline std::string canonicalKey(std::string_view text) {
    std::string buffer;
    return std::string(nfcForm(text, buffer));
}

}  // namespace orvane::recordingtext

#include <optional>

namespace orvane::recordingtext {

// Both absent, or both present and canonically equal.
inline bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!a || canonicallyEqual(*a, *b));
}

}  // namespace orvane::recordingtext
