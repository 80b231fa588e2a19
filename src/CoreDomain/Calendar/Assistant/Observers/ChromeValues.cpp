/*
 * Checks text and numbers from the Chrome side against fixed shapes, independent of locale and
 * without keeping state. The public text checks bound the length before they scan, and answer only
 * yes or no. The two integer readers share one helper and differ only in the lowest value they
 * allow.
 */
#include "CoreDomain/Calendar/Assistant/Observers/ChromeValues.hpp"

#include <cmath>

namespace orvane {

namespace chrome_values_detail {

bool isHex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isAsciiWord(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// An empty text passes, so callers that need content must check the length themselves.
bool allOf(std::string_view text, bool (*test)(char) noexcept) noexcept {
    for (char c : text)
        if (!test(c)) return false;
    return true;
}

bool lowerLetters(std::string_view text, std::size_t count) noexcept {
    if (text.size() != count) return false;
    for (char c : text)
        if (c < 'a' || c > 'z') return false;
    return true;
}

std::optional<std::int64_t> wholeFrom(const JSValue* value, double lowest) noexcept {
    auto number = JSValue::numberOf(value);
    // NaN and the infinities drop out first, then fractions: 7.0 passes, 7.5 doesn't.
    if (!number || !std::isfinite(*number) || std::floor(*number) != *number) return std::nullopt;
    // Up to 2^53 - 1 each whole number has a double of its own, so the cast below is exact and
    // can't overflow.
    if (*number < lowest || *number > 9007199254740991.0) return std::nullopt;
    return static_cast<std::int64_t>(*number);
}

}  // namespace chrome_values_detail

bool ChromeValues::isExtensionId(std::string_view text) noexcept {
    if (text.size() != 32) return false;
    for (char c : text)
        if (c < 'a' || c > 'p') return false;
    return true;
}

bool ChromeValues::isCallerOrigin(std::string_view text) noexcept {
    constexpr std::string_view scheme = "chrome-extension://";
    // 52 is 19 bytes of scheme, 32 of id and 1 slash. The size test comes first so that back and
    // substr have bytes to read.
    return text.size() == 52 && text.starts_with(scheme) && text.back() == '/' &&
           isExtensionId(text.substr(scheme.size(), 32));
}

bool ChromeValues::isDocumentId(std::string_view text) noexcept {
    return text.size() == 32 && chrome_values_detail::allOf(text, chrome_values_detail::isHex) &&
           text.find_first_not_of('0') != std::string_view::npos;
}

bool ChromeValues::isLowerHex(std::string_view text, std::size_t count) noexcept {
    if (text.size() != count) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool ChromeValues::isRelayIdentifier(std::string_view text) noexcept {
    if (text.empty() || text.size() > 128) return false;
    for (char c : text)
        if (!chrome_values_detail::isAsciiWord(c) && c != ':') return false;
    return true;
}

bool ChromeValues::isCallInstance(std::string_view text) noexcept {
    return !text.empty() && text.size() <= 128 && chrome_values_detail::allOf(text, chrome_values_detail::isAsciiWord);
}

bool ChromeValues::isMeetKey(std::string_view text) noexcept {
    using chrome_values_detail::lowerLetters;
    constexpr std::string_view prefix = "meet:";
    // The longest code is 3 + 1 + 4 + 1 + 3 = 12 bytes, as in abc-defg-hij.
    if (!text.starts_with(prefix) || text.size() > prefix.size() + 12) return false;
    std::string_view code = text.substr(prefix.size());
    auto first = code.find('-');
    if (first == std::string_view::npos) return false;
    auto second = code.find('-', first + 1);
    // Exactly two dashes may occur; the group lengths checked below then rule out every other
    // layout.
    if (second == std::string_view::npos || code.find('-', second + 1) != std::string_view::npos) return false;
    return lowerLetters(code.substr(0, first), 3) && lowerLetters(code.substr(first + 1, second - first - 1), 4) &&
           lowerLetters(code.substr(second + 1), 3);
}

bool ChromeValues::isUUID(std::string_view text) noexcept {
    if (text.size() != 36) return false;
    bool nil = true, max = true;
    for (std::size_t i = 0; i < 36; ++i) {
        // These positions give the groups 8-4-4-4-12.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = text[i];
        if (dash ? c != '-' : !chrome_values_detail::isHex(c)) return false;
        if (!dash) {
            nil = nil && c == '0';
            max = max && (c == 'f' || c == 'F');
        }
    }
    // The all-0 and all-F forms have 0 or F as their version digit and would fail the test below,
    // so they are accepted first.
    if (nil || max) return true;
    // Position 14 opens the third group and holds the version; position 19 opens the fourth, where
    // 8, 9, a or b means the top two bits are 10.
    char version = text[14], variant = text[19];
    return version >= '1' && version <= '8' &&
           (variant == '8' || variant == '9' || variant == 'a' || variant == 'b' || variant == 'A' || variant == 'B');
}

std::optional<std::int64_t> ChromeValues::positiveInteger(const JSValue* value) noexcept {
    return chrome_values_detail::wholeFrom(value, 1);
}

std::optional<std::int64_t> ChromeValues::nonnegativeInteger(const JSValue* value) noexcept {
    return chrome_values_detail::wholeFrom(value, 0);
}

}  // namespace orvane
