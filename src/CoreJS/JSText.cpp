/*
 * Reproduces JavaScript's string and date rules over UTF-8 text: lengths and cuts in UTF-16 units,
 * trimming, case mapping, ISO instants and sort orders. Much of the scanning goes through
 * nextScalar, which turns bytes into scalars and moves the position on, while the fixed-format
 * checks read bytes directly. Dates pass through one pair of calendar conversions: isoText splits
 * an instant into fields, and epochMs hands its parsed fields to instantOf for range checks. The
 * checks that take a JSValue pointer first ask for its string and answer false when there is none.
 * No function keeps state between calls apart from constant lookup tables built on first use.
 */
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSTruthy.hpp"

#include "CoreJS/JSValue.hpp"
#include "CoreJS/UnicodeText.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <chrono>

namespace orvane::JSText {
namespace {

// Decodes one scalar at pos and advances past it; a stray byte decodes as
// U+FFFD (one byte) so that no input can make these rules read out of bounds.
char32_t nextScalar(std::string_view text, std::size_t& pos) {
    const DecodedScalar decoded = decodeScalar(text, pos);
    pos += decoded.length;
    return decoded.scalar;
}

// Stops at the first scalar that satisfies the predicate; an empty text gives false, so the has...
// checks built on it accept one.
template <typename Predicate>
bool anyScalar(std::string_view text, Predicate predicate) {
    for (std::size_t pos = 0; pos < text.size();) {
        if (predicate(nextScalar(text, pos))) return true;
    }
    return false;
}

bool isControl(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR; }

// Format characters are invisible ones such as U+200D, the zero-width joiner. U+2028 and U+2029
// belong to neither category and pass here, which is why isControlFormatOrBreak names their two
// categories as well.
bool isControlOrFormat(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool isControlFormatOrBreak(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

bool isHexDigit(unsigned char c, bool allowUpper) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (allowUpper && c >= 'A' && c <= 'F');
}

// C++ division truncates toward zero, which would put dates before the epoch of a cycle into the
// wrong one. For -1 and 400 the quotient is 0 with remainder -1 and the signs differ, so the
// result is -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 in the proleptic Gregorian calendar. The fields must already be valid;
// instantOf checks month and day first. For 1970-01-01: y = 1969, era = 4, yoe = 369, mp = 10, doy
// = 306, doe = 135080, and 4 * 146097 + 135080 - 719468 = 0.
std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end, where it shifts no other month.
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = floorDiv(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = month > 2 ? month - 3 : month + 9;
    // The fraction yields the days before month mp, counted from March: 0 for March, 31 for April
    // (155 / 5), 61 for May (308 / 5).
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct CivilDate {
    std::int64_t year;
    std::int64_t month;
    std::int64_t day;
};

// The exact inverse of daysFromCivil; the two must keep the same March-based year and the same day
// offset. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which is 1970-01-01.
CivilDate civilFromDays(std::int64_t days) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = floorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters only on the final day
    // of a 400-year cycle: for doe = 146096 the sum is 146096 - 100 + 4 - 1 = 145999, giving year
    // 399, where 146000 would give 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // Undoes the shift to March-based years: January and February go back to the following
    // calendar year.
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

// The ISO text of an instant: 27 characters for the years JS dates reach,
// a few more for any 64-bit count of milliseconds.
struct ISOBuffer {
    // Left uninitialised; only the first size characters mean anything, and there is no
    // terminating zero. view() points into this object, so it must not outlive the buffer.
    char text[40];
    std::size_t size = 0;
    std::string_view view() const noexcept { return {text, size}; }
};

// `value` is not negative; zero-padded to `width`.
void appendDigits(ISOBuffer& out, std::int64_t value, int width) {
    // Digits are produced from the lowest up and then copied out in reverse. An int64 has at most
    // 19 digits, so 20 places suffice. The do loop makes zero yield one digit, and width is a
    // minimum, not a limit: 7 with width 3 becomes 007, while 12345 with width 4 keeps all five
    // digits.
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (int pad = count; pad < width; ++pad) out.text[out.size++] = '0';
    while (count > 0) out.text[out.size++] = digits[--count];
}

// A hundred million days on either side of the epoch, the range of a JavaScript Date. instantOf
// enforces it when parsing; isoText does not, and prints instants beyond it too.
constexpr std::int64_t maxDateMs = 8640000000000000;
constexpr std::int64_t msPerDay = 86400000;

}  // namespace

std::int64_t length(std::string_view text) { return utf16Length(text); }

// The UTF-16 form that slice and lastIndexOf index into. A stray byte turns into one U+FFFD unit,
// so malformed input still yields a result.
std::u16string units(std::string_view text) {
    // Never more units than bytes: written in place, then cut to length.
    std::u16string out(text.size(), u'\0');
    std::size_t at = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        // Runs of ASCII eight bytes at a time.
        std::uint64_t word;
        // The mask tests the top bit of all eight bytes at once, so byte order has no influence.
        // memcpy is used because pos need not be aligned for a 64-bit read, and the size test
        // comes first to keep that read inside the text.
        if (pos + 8 <= text.size() && (std::memcpy(&word, text.data() + pos, 8), (word & 0x8080808080808080ULL) == 0)) {
            for (std::size_t k = 0; k < 8; ++k)
                out[at + k] = static_cast<char16_t>(static_cast<unsigned char>(text[pos + k]));
            at += 8;
            pos += 8;
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            out[at++] = static_cast<char16_t>(byte);
            ++pos;
            continue;
        }
        const char32_t scalar = nextScalar(text, pos);
        if (scalar >= 0x10000) {
            // Splits a supplementary scalar into its surrogate pair. U+1F600 leaves 0xF600 after
            // the subtraction: the upper bits, 0x3D, give 0xD83D and the lower ten, 0x200, give
            // 0xDE00.
            out[at++] = static_cast<char16_t>(0xD800 + ((scalar - 0x10000) >> 10));
            out[at++] = static_cast<char16_t>(0xDC00 + ((scalar - 0x10000) & 0x3FF));
        } else {
            out[at++] = static_cast<char16_t>(scalar);
        }
    }
    out.resize(at);
    return out;
}

// String.prototype.slice on UTF-16 units, returned as UTF-8. Negative positions count from the end
// and a missing end means the whole rest: with five units, start -3 and end -1 become 2 and 4. An
// empty or reversed range gives an empty text.
std::string slice(std::u16string_view units, std::int64_t start, std::optional<std::int64_t> end) {
    const auto length = static_cast<std::int64_t>(units.size());
    std::int64_t to = end ? *end : length;
    if (to < 0) to += length;
    // Still negative after adding the length means the end lies before the text, so nothing can be
    // selected. start needs no such exit, because the clamp moves it to 0.
    if (to < 0) return {};
    std::int64_t from = start < 0 ? start + length : start;
    from = std::clamp<std::int64_t>(from, 0, length);
    to = std::min(to, length);
    std::string out;
    if (from >= to) return out;
    out.reserve(static_cast<std::size_t>(to - from));
    for (auto at = static_cast<std::size_t>(from); at < static_cast<std::size_t>(to); ++at) {
        const char16_t unit = units[at];
        // A pair is joined only when both halves lie inside the range. If the cut falls between
        // them, the remaining half goes to the next branch and becomes U+FFFD, since UTF-8 cannot
        // encode a lone surrogate.
        if (unit >= 0xD800 && unit <= 0xDBFF && at + 1 < static_cast<std::size_t>(to) && units[at + 1] >= 0xDC00 &&
            units[at + 1] <= 0xDFFF) {
            appendUTF8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[at + 1] - 0xDC00));
            ++at;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            appendUTF8(out, 0xFFFD);
        } else {
            appendUTF8(out, unit);
        }
    }
    return out;
}

// The first n UTF-16 units, found without converting the text. Taking 2 from an "a" followed by
// U+1F600 keeps the "a" with one unit to spare, which the pair does not fit, so U+FFFD fills it.
// An n of zero or less gives an empty text, and a text that fits is copied unchanged, malformed
// bytes included.
std::string prefix(std::string_view text, std::int64_t n) {
    std::int64_t units = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const std::int64_t width = nextScalar(text, pos) > 0xFFFF ? 2 : 1;
        if (units + width > n) {
            std::string out(text.substr(0, start));
            // Only the high surrogate of the pair fits; JavaScript would keep it
            // alone, a scalar text cannot, so it becomes U+FFFD.
            if (units < n) appendUTF8(out, 0xFFFD);
            return out;
        }
        units += width;
    }
    return std::string(text);
}

// The white space and line terminators that String.prototype.trim removes. It differs from
// Unicode's White_Space property: U+FEFF is included and U+0085 is not.
bool isWhitespace(char32_t c) {
    switch (c) {
        case 0x0009:
        case 0x000A:
        case 0x000B:
        case 0x000C:
        case 0x000D:
        case 0x0020:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
        case 0xFEFF:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Returns a view into the caller's bytes, valid only as long as they are; trim makes the owning
// copy. A text of nothing but white space gives an empty view.
std::string_view trimView(std::string_view text) {
    // Only the blank edges are decoded, so a long text costs no more than they do.
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!isWhitespace(nextScalar(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Back over at most three continuation bytes to the last scalar's lead
        // byte: every lead byte starts a scalar of the forward reading too.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t next = start;
        const char32_t scalar = nextScalar(text, next);
        // The scalar must end exactly at end. If it stops short, the tail holds stray continuation
        // bytes, which are not white space, so trimming ends there.
        if (next != end || !isWhitespace(scalar)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string trim(std::string_view text) { return std::string(trimView(text)); }

// Reads forward and remembers the position after the last scalar that is not white space. For "a b
// " that is 3, so inner blanks stay, and an all-blank text leaves end at 0.
std::string trimEnd(std::string_view text) {
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        if (!isWhitespace(nextScalar(text, pos))) end = pos;
    }
    return std::string(text.substr(0, end));
}

// The position counts UTF-16 units, not bytes, hence both texts are converted first. An empty
// search is found at the end, so it returns the text's length.
std::int64_t lastIndexOf(std::string_view text, std::string_view search) {
    const std::u16string haystack = units(text);
    const std::u16string needle = units(search);
    const std::size_t at = std::u16string_view(haystack).rfind(needle);
    return at == std::u16string_view::npos ? -1 : static_cast<std::int64_t>(at);
}

namespace {

// ASCII takes a byte loop that needs no ICU conversion. Other text uses the root locale, so
// results do not depend on the machine's language settings, such as Turkish rules for i. Full
// mapping can change the length: upper-casing "ß" gives "SS".
std::string mappedCase(std::string_view text, bool upper) {
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out) {
            if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    icu::UnicodeString mapped =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (upper) {
        mapped.toUpper(icu::Locale::getRoot());
    } else {
        mapped.toLower(icu::Locale::getRoot());
    }
    std::string out;
    mapped.toUTF8String(out);
    return out;
}

}  // namespace

std::string toLowerCase(std::string_view text) { return mappedCase(text, false); }
std::string toUpperCase(std::string_view text) { return mappedCase(text, true); }

// For caseless comparison, not display. It is not the same as lower-casing: "ß" folds to "ss",
// while toLowerCase leaves it alone.
std::string foldCase(std::string_view text) {
    // ASCII letters fold to their lower case.
    if (isASCII(text)) return mappedCase(text, false);
    icu::UnicodeString folded =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    std::string out;
    folded.toUTF8String(out);
    return out;
}

bool hasControl(std::string_view text) { return anyScalar(text, isControl); }

bool hasControlOrFormat(std::string_view text) { return anyScalar(text, isControlOrFormat); }

bool hasControlFormatOrBreak(std::string_view text) { return anyScalar(text, isControlFormatOrBreak); }

// Refuses a missing string, a blank one, and one longer than maximum UTF-16 units, counted with
// its outer white space. allowFormat lets format characters through, but control characters, tab
// and line feed among them, are refused either way.
bool isBounded(const JSValue* value, std::int64_t maximum, bool allowFormat) {
    const std::string* text = JSValue::stringOf(value);
    if (text == nullptr) return false;
    if (trimView(*text).empty()) return false;
    if (length(*text) > maximum) return false;
    return allowFormat ? !hasControl(*text) : !hasControlOrFormat(*text);
}

// Unlike isBounded, this accepts empty and blank texts and looks at no characters, only at the
// length.
bool isTextUpTo(const JSValue* value, std::int64_t maximum) {
    const std::string* text = JSValue::stringOf(value);
    if (text == nullptr) return false;
    // A text has no more UTF-16 units than bytes: most need no count.
    if (static_cast<std::int64_t>(text->size()) <= maximum) return true;
    return length(*text) <= maximum;
}

// JavaScript truthiness, with a null pointer counting as false. Zero, negative zero, NaN and the
// empty string are false. Each kind not listed here is true whatever it contains.
bool isTruthy(const JSValue* value) {
    if (value == nullptr) return false;
    switch (value->kind()) {
        case JSValue::Kind::Null:
            return false;
        case JSValue::Kind::Bool:
            return *value->boolean();
        case JSValue::Kind::Number: {
            const double number = *value->number();
            return number != 0 && !std::isnan(number);
        }
        case JSValue::Kind::String:
            return !value->string()->empty();
        default:
            return true;
    }
}

// Checks the 8-4-4-4-12 shape with hex digits of either case; version and variant digits are not
// examined. isLowerUUID adds the lower-case condition.
bool isUUID(std::string_view text) {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
    // Checked without a branch per byte: stores read many thousands of ids at once.
    static const std::array<unsigned char, 256> hex = [] {
        std::array<unsigned char, 256> table{};
        for (int c = 0; c < 256; ++c)
            table[static_cast<std::size_t>(c)] = isHexDigit(static_cast<unsigned char>(c), true);
        return table;
    }();
    static constexpr std::array<unsigned char, 36> dash = [] {
        std::array<unsigned char, 36> at{};
        at[8] = at[13] = at[18] = at[23] = 1;
        return at;
    }();
    unsigned valid = 1;
    // The four dash positions were compared with '-' above. The dash table passes them here, where
    // the hex table alone would give 0 and refuse every UUID.
    for (std::size_t i = 0; i < 36; ++i) valid &= hex[static_cast<unsigned char>(text[i])] | dash[i];
    return valid != 0;
}

bool isLowerUUID(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    return text && isUUID(*text) &&
           std::none_of(text->begin(), text->end(), [](char c) { return c >= 'A' && c <= 'F'; });
}

// Exactly 64 lower-case hex digits. Upper case fails because the table is built with allowUpper
// false, so one digest has a single accepted spelling.
bool isSHA256(std::string_view text) {
    if (text.size() != 64) return false;
    // Without a branch per digit: every reference of a document carries one.
    static const std::array<unsigned char, 256> lowerHex = [] {
        std::array<unsigned char, 256> table{};
        for (int c = 0; c < 256; ++c)
            table[static_cast<std::size_t>(c)] = isHexDigit(static_cast<unsigned char>(c), false);
        return table;
    }();
    unsigned valid = 1;
    for (const char c : text) valid &= lowerHex[static_cast<unsigned char>(c)];
    return valid != 0;
}

// floor rounds toward the past on both sides of the epoch, as isoText does when it splits an
// instant into days.
std::int64_t nowMs() {
    using namespace std::chrono;
    return floor<milliseconds>(system_clock::now()).time_since_epoch().count();
}

namespace {

// Prints an instant the way toISOString does. For -1 the remainder is -1, so day becomes -1 and t
// becomes 86399999, giving 1969-12-31T23:59:59.999Z.
ISOBuffer isoText(std::int64_t epochMs) {
    // Split without multiplying back, so no instant can overflow.
    const std::int64_t rest = epochMs % msPerDay;
    const std::int64_t day = epochMs / msPerDay - (rest < 0 ? 1 : 0);
    const std::int64_t t = rest < 0 ? rest + msPerDay : rest;
    const CivilDate date = civilFromDays(day);
    ISOBuffer out;
    auto put = [&out](char c) { out.text[out.size++] = c; };
    if (date.year >= 0 && date.year <= 9999) {
        appendDigits(out, date.year, 4);
    } else {
        // Years outside 0 to 9999 carry a sign and at least six digits: 10000 prints as +010000
        // and -1 as -000001. The sign is written separately because appendDigits takes no negative
        // value.
        put(date.year > 9999 ? '+' : '-');
        appendDigits(out, date.year < 0 ? -date.year : date.year, 6);
    }
    put('-');
    appendDigits(out, date.month, 2);
    put('-');
    appendDigits(out, date.day, 2);
    put('T');
    appendDigits(out, t / 3600000, 2);
    put(':');
    appendDigits(out, (t / 60000) % 60, 2);
    put(':');
    appendDigits(out, (t / 1000) % 60, 2);
    put('.');
    appendDigits(out, t % 1000, 3);
    put('Z');
    return out;
}

}  // namespace

std::string iso(std::int64_t epochMs) { return std::string(isoText(epochMs).view()); }

namespace {

// The instant of checked-in-range fields, or none.
std::optional<std::int64_t> instantOf(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                                      std::int64_t minute, std::int64_t second, std::int64_t millisecond) {
    // Dates are refused, not rolled over: February 30 yields no instant instead of a day in March.
    // Only upper limits are tested for the time fields, so callers must pass non-negative values,
    // which both parsers do by reading plain digits.
    if (month < 1 || month > 12) return std::nullopt;
    std::int64_t monthLength = 31;
    if (month == 4 || month == 6 || month == 9 || month == 11) {
        monthLength = 30;
    } else if (month == 2) {
        // Century years are leap only when divisible by 400: 2000 has a February 29, 1900 does
        // not.
        const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
        monthLength = leap ? 29 : 28;
    }
    if (day < 1 || day > monthLength) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

    const std::int64_t ms =
        daysFromCivil(year, month, day) * msPerDay + hour * 3600000 + minute * 60000 + second * 1000 + millisecond;
    if (ms > maxDateMs || ms < -maxDateMs) return std::nullopt;
    return ms;
}

// The printed form with a four-digit year, the one stores hold by the
// thousand, read at fixed positions: the same fields the general steps read.
std::optional<std::int64_t> fourDigitYearEpochMs(std::string_view iso) {
    // Reads up to index 23 without checking the size, so the text must have exactly 24 bytes;
    // epochMs tests that before calling.
    if (iso[4] != '-' || iso[7] != '-' || iso[10] != 'T' || iso[13] != ':' || iso[16] != ':' || iso[19] != '.' ||
        iso[23] != 'Z') {
        return std::nullopt;
    }
    bool digits = true;
    const auto number = [&](std::size_t from, std::size_t width) {
        std::int64_t value = 0;
        for (std::size_t i = from; i < from + width; ++i) {
            // The cast wraps characters below '0' to large values, '/' becoming 255, so a single
            // comparison with 9 catches both sides. A bad character does not stop the loop; the
            // value is then meaningless, and the digits flag must be tested before any field is
            // used.
            const auto digit = static_cast<unsigned char>(iso[i] - '0');
            digits &= digit <= 9;
            value = value * 10 + digit;
        }
        return value;
    };
    const std::int64_t year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
                       minute = number(14, 2), second = number(17, 2), millisecond = number(20, 3);
    if (!digits) return std::nullopt;
    return instantOf(year, month, day, hour, minute, second, millisecond);
}

}  // namespace

// Parses only the full printed form, with milliseconds and a final Z; shorter forms and offsets
// that Date.parse takes give no value. Texts of 24 bytes go to the fixed-position reader. The
// general steps share pos, so fields and separators must be read in their order in the text.
std::optional<std::int64_t> epochMs(std::string_view iso) {
    if (iso.size() == 24) return fourDigitYearEpochMs(iso);
    std::size_t pos = 0;
    auto field = [&](int width) -> std::optional<std::int64_t> {
        std::int64_t value = 0;
        for (int i = 0; i < width; ++i, ++pos) {
            if (pos >= iso.size() || iso[pos] < '0' || iso[pos] > '9') return std::nullopt;
            value = value * 10 + (iso[pos] - '0');
        }
        return value;
    };
    auto literal = [&](char c) {
        if (pos >= iso.size() || iso[pos] != c) return false;
        ++pos;
        return true;
    };

    std::optional<std::int64_t> year;
    if (!iso.empty() && (iso[0] == '+' || iso[0] == '-')) {
        pos = 1;
        year = field(6);
        if (year && iso[0] == '-') year = -*year;
    } else {
        year = field(4);
    }
    if (!year || !literal('-')) return std::nullopt;
    const auto month = field(2);
    if (!month || !literal('-')) return std::nullopt;
    const auto day = field(2);
    if (!day || !literal('T')) return std::nullopt;
    const auto hour = field(2);
    if (!hour || !literal(':')) return std::nullopt;
    const auto minute = field(2);
    if (!minute || !literal(':')) return std::nullopt;
    const auto second = field(2);
    if (!second || !literal('.')) return std::nullopt;
    const auto millisecond = field(3);
    // The position must have reached the end, so anything after the Z makes the text invalid.
    if (!millisecond || !literal('Z') || pos != iso.size()) return std::nullopt;
    return instantOf(*year, *month, *day, *hour, *minute, *second, *millisecond);
}

bool isISODate(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    // A text of at most 32 bytes has at most 32 code units.
    if (text == nullptr || (text->size() > 32 && length(*text) > 32)) return false;
    const auto ms = epochMs(*text);
    if (!ms) return false;
    // A four-digit year that parses is already printed as toISOString prints it.
    if (text->size() == 24 && (*text)[0] != '+' && (*text)[0] != '-') return true;
    // Printing the instant again refuses spellings that parse but are not canonical. A year
    // written +002024 parses as 2024 and prints with four digits, and -000000 prints as 0000, so
    // neither matches its text.
    return isoText(*ms).view() == *text;
}

// Orders by bytes with ASCII letters folded, a shorter prefix first, and lets case decide only
// between texts otherwise equal: "a" comes before "B", and "a" before "A". Bytes outside ASCII are
// compared as they are, without language rules. localeCompareFolded must keep the same order.
int localeCompare(std::string_view a, std::string_view b) {
    auto fold = [](unsigned char c) -> unsigned char {
        return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 0x20) : c;
    };
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const unsigned char x = fold(static_cast<unsigned char>(a[i]));
        const unsigned char y = fold(static_cast<unsigned char>(b[i]));
        if (x != y) return x > y ? 1 : -1;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        // The folded bytes agree here, so this is one letter in two cases.
        if (x != y) return x > y ? -1 : 1;
    }
    return 0;
}

// Prepares the folded texts that localeCompareFolded expects. out may already hold other text, and
// only the part appended here is folded. Folding keeps the byte count, but growing out can
// invalidate views taken into it earlier.
void appendLocaleFolded(std::string& out, std::string_view text) {
    const std::size_t at = out.size();
    out.append(text);
    for (std::size_t i = at; i < out.size(); ++i) {
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + 0x20);
    }
}

// Gives localeCompare's result without folding again on each comparison. foldedA and foldedB must
// come from a and b by the same ASCII folding, or the tie step compares unrelated texts.
int localeCompareFolded(std::string_view a, std::string_view foldedA, std::string_view b, std::string_view foldedB) {
    // Byte order of the folded texts, a prefix first; on a tie (same length)
    // the first byte that differs, the greater first: lower case before upper.
    const int folded = foldedA.compare(foldedB);
    if (folded != 0) return folded < 0 ? -1 : 1;
    const int raw = a.compare(b);
    return raw == 0 ? 0 : raw < 0 ? 1 : -1;
}

// The order of JavaScript's < on strings. U+1F600 sorts before U+FF5E although its UTF-8 bytes are
// greater, because its first unit, 0xD83D, is below 0xFF5E. When one text is a prefix of the
// other, the shorter is less, and equal texts give false.
bool lessByCodeUnits(std::string_view a, std::string_view b) {
    // UTF-8 byte order equals scalar order; it differs from code-unit order only
    // between a supplementary scalar (a surrogate pair) and U+E000..U+FFFF, so
    // find the first differing scalar and compare its first code units.
    const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    std::size_t at = static_cast<std::size_t>(ia - a.begin());
    if (ia == a.end()) return ib != b.end();
    if (ib == b.end()) return false;
    while (at > 0 && (static_cast<unsigned char>(a[at]) & 0xC0) == 0x80) --at;
    const char32_t x = decodeScalar(a, at).scalar;
    const char32_t y = decodeScalar(b, at).scalar;
    const auto firstUnit = [](char32_t scalar) -> char32_t {
        return scalar >= 0x10000 ? 0xD800 + ((scalar - 0x10000) >> 10) : scalar;
    };
    const char32_t ux = firstUnit(x);
    const char32_t uy = firstUnit(y);
    if (ux != uy) return ux < uy;
    // Equal first units mean two supplementary scalars sharing a high surrogate; their scalar
    // order is then the order of their low surrogates.
    return x < y;
}

}  // namespace orvane::JSText
