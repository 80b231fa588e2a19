/*
 * Checks single JSON fields and object shapes, and converts strict UTC timestamps to epoch
 * milliseconds. The predicates answer false for a bad or absent value, while the object check
 * throws, so a caller can read required members straight from the reference it returns. Timestamps
 * are parsed by a cursor that moves only on a match, checked against the calendar, and rewritten
 * in one fixed form before JSText converts them. Nothing is kept between calls.
 */
#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "CoreDomain/Shared/RecordKeys.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane::SpeakerSchemas {

namespace {

// Above this bound doubles no longer tell neighbouring whole numbers apart: 2^53 + 1 is stored as
// 2^53.
constexpr double speakerSchemaMaximumSafe = 9'007'199'254'740'991.0;

bool isSafeWhole(const JSValue* value, double lower, double upper) {
    const auto number = JSValue::numberOf(value);
    // Both limits are inclusive, and a wider range from the caller cannot lift the safe-number
    // bound.
    return number && std::isfinite(*number) && std::trunc(*number) == *number &&
           std::fabs(*number) <= speakerSchemaMaximumSafe && *number >= lower && *number <= upper;
}

bool isDigitByte(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool isUUID(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    if (text == nullptr || !JSText::isUUID(*text)) return false;
    std::string lower = *text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    // These two have 0 and f as version digit and would fail the test below, so they are accepted
    // first. Lowercasing lets one comparison cover both cases of the max UUID.
    if (lower == "00000000-0000-0000-0000-000000000000" || lower == "ffffffff-ffff-ffff-ffff-ffffffffffff") return true;
    // The shape check above makes these positions valid. In "123e4567-e89b-42d3-a456-426614174000"
    // position 14 is '4' and position 19 is 'a'.
    const char version = lower[14];
    const char variant = lower[19];
    return version >= '1' && version <= '8' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

bool isText(const JSValue* value, long maximum) {
    const std::string* text = JSValue::stringOf(value);
    // Trimming serves only the blank test; the length is taken from the whole text, so outer
    // spaces count. A character outside the basic plane counts as two units.
    return text != nullptr && !JSText::trimView(*text).empty() && utf16Length(*text) <= maximum &&
           !JSText::hasControlFormatOrBreak(*text);
}

bool isId(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    if (text == nullptr || text->empty() || text->size() > 200) return false;
    const auto alphanumeric = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    // Punctuation may not lead: "a/b" passes and "/a" fails. The empty test above is what makes
    // front() valid.
    if (!alphanumeric(text->front())) return false;
    for (char c : *text) {
        if (!alphanumeric(c) && std::string_view("._:/@+-").find(c) == std::string_view::npos) return false;
    }
    return true;
}

bool isInteger(const JSValue* value, double lower, double upper) { return isSafeWhole(value, lower, upper); }

bool isVersion(const JSValue* value) { return isSafeWhole(value, 0, speakerSchemaMaximumSafe); }

const JSObject& object(const JSValue* value, std::initializer_list<std::string_view> required,
                       std::initializer_list<std::string_view> optional) {
    const JSObject* members = JSValue::objectOf(value);
    if (members == nullptr) throw SpeakerDataError();
    // A false answer is not yet a failure; the two loops below decide whether the object is
    // refused.
    if (RecordKeys::listedExactly(*members, required, optional)) return *members;
    for (std::string_view key : required) {
        if (!members->has(key)) throw SpeakerDataError();
    }
    for (const std::string& key : members->keys()) {
        const auto listed = [&key](std::string_view allowed) { return key == allowed; };
        if (std::none_of(required.begin(), required.end(), listed) &&
            std::none_of(optional.begin(), optional.end(), listed)) {
            throw SpeakerDataError();
        }
    }
    // The reference points into the caller's value and is valid only as long as that object is.
    return *members;
}

std::optional<std::int64_t> epochMs(std::string_view text) {
    std::size_t at = 0;
    const auto digits = [&](std::size_t count) -> std::optional<long long> {
        if (at + count > text.size()) return std::nullopt;
        long long result = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text[at + i];
            if (!isDigitByte(c)) return std::nullopt;
            result = result * 10 + (c - '0');
        }
        // The cursor moves only after all the digits matched; signs and blanks are refused.
        at += count;
        return result;
    };
    const auto literal = [&](char c) {
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    };
    const auto year = digits(4);
    if (!year || !literal('-')) return std::nullopt;
    const auto month = digits(2);
    if (!month || !literal('-')) return std::nullopt;
    const auto day = digits(2);
    if (!day || !literal('T')) return std::nullopt;
    const auto hour = digits(2);
    if (!hour || !literal(':')) return std::nullopt;
    const auto minute = digits(2);
    if (!minute) return std::nullopt;
    long long second = 0;
    long long milliseconds = 0;
    // Seconds may be left out, but a fraction needs them: "12:30Z" and "12:30:05.25Z" pass,
    // "12:30.5Z" fails.
    if (literal(':')) {
        const auto seconds = digits(2);
        if (!seconds) return std::nullopt;
        second = *seconds;
        if (literal('.')) {
            const std::size_t start = at;
            while (at < text.size() && isDigitByte(text[at])) ++at;
            if (at == start) return std::nullopt;
            const std::string_view fraction = text.substr(start, at - start);
            // The fraction is padded or cut to three digits, never rounded: ".5" gives 500 and
            // ".1239" gives 123.
            for (std::size_t i = 0; i < 3; ++i) {
                milliseconds = milliseconds * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
            }
        }
    }
    if (!literal('Z') || at != text.size()) return std::nullopt;
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*month < 1 || *month > 12) return std::nullopt;
    // The month was checked just above because it is the array index here. February has 29 days in
    // 2000 and 2024, but 28 in 1900.
    const long long lastDay = *month == 2 && leap ? 29 : monthDays[*month - 1];
    if (*day < 1 || *day > lastDay || *hour > 23 || *minute > 59 || second > 59) return std::nullopt;
    // Every field is checked to fit its width: written digit by digit.
    char formatted[24];
    std::size_t length = 0;
    const auto put = [&](long long value, int width, char after) {
        for (int i = width - 1; i >= 0; --i, value /= 10)
            formatted[length + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
        length += static_cast<std::size_t>(width);
        formatted[length++] = after;
    };
    // These six calls write 20 characters and the loop after them 4, which fills the buffer
    // exactly, as in "2024-02-29T12:30:05.000Z".
    put(*year, 4, '-');
    put(*month, 2, '-');
    put(*day, 2, 'T');
    put(*hour, 2, ':');
    put(*minute, 2, ':');
    put(second, 2, '.');
    for (char c : {'0', '0', '0', 'Z'}) formatted[length++] = c;
    const auto base = JSText::epochMs(std::string_view(formatted, length));
    if (!base) return std::nullopt;
    // The milliseconds were written as zeros and are added here. This holds before 1970 too:
    // 23:59:59.250 on 1969-12-31 is -1000 + 250 = -750.
    return *base + milliseconds;
}

}  // namespace orvane::SpeakerSchemas
