#include "CoreDomain/Calendar/CalendarValues.hpp"

#include <cmath>

#include "CoreJS/JSText.hpp"

namespace orvane {

namespace calendar_values_detail {

constexpr double largestSafeInteger = 9'007'199'254'740'991.0;

bool listed(std::string_view key, std::initializer_list<std::string_view> keys) {
    for (auto candidate : keys)
        if (candidate == key) return true;
    return false;
}

}  // namespace calendar_values_detail

const JSObject* CalendarValues::fields(const JSValue* value, std::initializer_list<std::string_view> required,
                                       std::initializer_list<std::string_view> optional) {
    using calendar_values_detail::listed;
    const JSObject* object = value ? value->object() : nullptr;
    if (!object) return nullptr;
    for (auto key : required)
        if (!object->has(key)) return nullptr;
    for (const auto& key : object->keys())
        if (!listed(key, required) && !listed(key, optional)) return nullptr;
    return object;
}

std::optional<std::string> CalendarValues::identifier(const JSValue* value) {
    const std::string* text = value ? value->string() : nullptr;
    // More than 512 units needs more than 512 bytes; longer texts are refused
    // before they are scanned.
    if (!text || text->empty() || text->size() > 4 * 512) return std::nullopt;
    auto length = JSText::length(*text);
    if (length < 1 || length > 512 || JSText::hasControlOrFormat(*text)) return std::nullopt;
    return *text;
}

std::optional<std::int64_t> CalendarValues::epochMs(const JSValue* value) {
    auto number = value ? value->number() : std::nullopt;
    if (!number || !std::isfinite(*number) || std::floor(*number) != *number) return std::nullopt;
    if (*number < 0 || *number > calendar_values_detail::largestSafeInteger) return std::nullopt;
    return static_cast<std::int64_t>(*number);
}

std::optional<std::string> CalendarValues::title(const JSValue* value) {
    const std::string* text = value ? value->string() : nullptr;
    if (!text) return std::nullopt;
    std::string trimmed = JSText::trim(*text);
    if (trimmed.empty() || trimmed.size() > 4 * 200) return std::nullopt;
    auto length = JSText::length(trimmed);
    if (length < 1 || length > 200 || JSText::hasControlOrFormat(trimmed)) return std::nullopt;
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
    if (text.size() <= head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail)) return false;
    for (char byte : text.substr(head.size(), text.size() - head.size() - tail.size())) {
        bool allowed = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                       byte == '_' || byte == '-';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace orvane
