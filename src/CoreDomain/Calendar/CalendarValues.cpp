/*
 * Holds calendar values to fixed field rules: object keys, plain-text lengths, whole-number times
 * and the exact spelling of meeting codes and thread names. The JSON checks unwrap a value first
 * and treat a wrongly typed one like a failed rule. The identifier and title checks share one
 * plain-text scan with different limits. No state is kept, so the checks can run in any order.
 */
#include "CoreDomain/Calendar/CalendarValues.hpp"

#include <cmath>
#include <cstring>

#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace calendar_values_detail {

constexpr double largestSafeInteger = 9'007'199'254'740'991.0;

bool listed(std::string_view key, std::initializer_list<std::string_view> keys) {
    for (auto candidate : keys)
        if (candidate == key) return true;
    return false;
}

// 1 to `longest` UTF-16 units without a Cc or Cf scalar. ASCII texts, the
// usual case, are settled byte by byte without the Unicode tables.
bool isPlainText(std::string_view text, std::int64_t longest) {
    // One UTF-16 unit takes at most three UTF-8 bytes, so four per unit is a loose cap: for 512
    // units, anything over 2,048 bytes is refused before the scan.
    if (text.empty() || text.size() > static_cast<std::size_t>(4 * longest)) return false;
    constexpr std::uint64_t high = 0x8080808080808080ULL;
    constexpr std::uint64_t spaces = 0x2020202020202020ULL;
    constexpr std::uint64_t deletes = 0x7F7F7F7F7F7F7F7FULL;
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    bool ascii = true;
    std::size_t at = 0;
    // Eight bytes at a time: any byte with its high bit set, below " " or
    // equal to DEL.
    for (; ascii && at + 8 <= text.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        if (word & high) {
            ascii = false;
            break;
        }
        std::uint64_t del = word ^ deletes;
        // Subtracting wraps a byte below 0x20 so that its high bit is set: 0x1F - 0x20 gives 0xFF,
        // while 0x20 gives 0. The XOR turns DEL into 0, which subtracting 1 wraps the same way. A
        // borrow can mark a neighbour wrongly, but it only starts at a byte that is itself
        // refused, so the yes-or-no answer stays right.
        if (((word - spaces) & ~word & high) != 0 || ((del - ones) & ~del & high) != 0) return false;
    }
    for (; ascii && at < text.size(); ++at) {
        auto byte = static_cast<unsigned char>(text[at]);
        if (byte & 0x80)
            ascii = false;
        else if (byte < 0x20 || byte == 0x7F)
            return false;
    }
    // An ASCII byte is one UTF-16 unit, so the byte count is the length; 513 ASCII bytes are
    // refused against a limit of 512.
    if (ascii) return text.size() <= static_cast<std::size_t>(longest);
    auto length = JSText::length(text);
    return length >= 1 && length <= longest && !JSText::hasControlOrFormat(text);
}

}  // namespace calendar_values_detail

const JSObject* CalendarValues::fields(const JSValue* value, std::initializer_list<std::string_view> required,
                                       std::initializer_list<std::string_view> optional) {
    using calendar_values_detail::listed;
    const JSObject* object = JSValue::objectOf(value);
    if (!object) return nullptr;
    for (auto key : required)
        if (!object->has(key)) return nullptr;
    for (const auto& key : object->keys())
        if (!listed(key, required) && !listed(key, optional)) return nullptr;
    return object;
}

std::optional<std::string> CalendarValues::identifier(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    if (!text || !calendar_values_detail::isPlainText(*text, 512)) return std::nullopt;
    return *text;
}

bool CalendarValues::isIdentifier(std::string_view text) { return calendar_values_detail::isPlainText(text, 512); }

std::optional<std::int64_t> CalendarValues::epochMs(const JSValue* value) {
    auto number = JSValue::numberOf(value);
    if (!number || !std::isfinite(*number) || std::floor(*number) != *number) return std::nullopt;
    // The range is checked before the cast, because converting a double outside the range of
    // int64_t is undefined.
    if (*number < 0 || *number > calendar_values_detail::largestSafeInteger) return std::nullopt;
    return static_cast<std::int64_t>(*number);
}

std::optional<std::string> CalendarValues::title(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    if (!text) return std::nullopt;
    // Trimmed before measuring, so outer whitespace doesn't count towards the 200 units and a
    // blank title ends up empty and is refused.
    std::string trimmed = JSText::trim(*text);
    if (!calendar_values_detail::isPlainText(trimmed, 200)) return std::nullopt;
    return trimmed;
}

bool CalendarValues::isLowercaseLetters(std::string_view text, std::size_t count) {
    if (text.size() != count) return false;
    for (char byte : text)
        if (byte < 'a' || byte > 'z') return false;
    return true;
}

bool CalendarValues::isMeetCode(std::string_view text) {
    // Exactly 3 + 1 + 4 + 1 + 3 bytes with the dashes in place.
    return text.size() == 12 && text[3] == '-' && text[8] == '-' && isLowercaseLetters(text.substr(0, 3), 3) &&
           isLowercaseLetters(text.substr(4, 4), 4) && isLowercaseLetters(text.substr(9, 3), 3);
}

bool CalendarValues::isDigits(std::string_view text, std::size_t shortest, std::size_t longest) {
    if (text.empty() || text.size() < shortest || text.size() > longest) return false;
    for (char byte : text)
        if (byte < '0' || byte > '9') return false;
    return true;
}

bool CalendarValues::isTeamsThread(std::string_view text) {
    constexpr std::string_view head = "19:";
    constexpr std::string_view tail = "@thread.v2";
    // More than 3 + 10 bytes, so at least one character lies between and head and tail can't
    // overlap; the shortest match has 14 bytes.
    if (text.size() <= head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail)) return false;
    for (char byte : text.substr(head.size(), text.size() - head.size() - tail.size())) {
        bool allowed = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                       byte == '_' || byte == '-';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace orvane
