/*
 * Writes doubles as text the way JavaScript prints numbers, except that NaN and the infinities
 * become null, as in JSON. Whole numbers below 2^53 take a direct integer route; the rest are
 * split into shortest digits and a decimal point position, from which append picks plain or
 * exponent notation.
 */
#include "CoreDomain/JSON/JSNumber.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace orvane::JSNumber {

namespace {

constexpr double kTwoTo53 = 9007199254740992.0;

// Shortest digits of a positive finite double into `digits` (no terminator);
// returns the digit count and sets `point`.
int shortestInto(double value, char (&digits)[32], int& point) {
    char text[40];
    // Scientific form has one digit before the point: 1234.5 gives 1.2345e+03, hence digits 12345,
    // exponent 3 and point 4.
    auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    (void)ec;  // the buffer holds any double
    int count = 0;
    const char* p = text;
    while (p < end && *p != 'e') {
        if (*p != '.') digits[count++] = *p;
        ++p;
    }
    int exponent = 0;
    if (p < end) {
        ++p;
        // from_chars does not accept a leading plus sign, so it is skipped by hand.
        if (p < end && *p == '+') ++p;
        std::from_chars(p, end, exponent);
    }
    int firstDigits = 1;
    int start = 0;
    while (count - start > 1 && digits[start] == '0') {
        ++start;
        --firstDigits;
    }
    while (count - start > 1 && digits[count - 1] == '0') --count;
    if (start > 0) {
        std::memmove(digits, digits + start, static_cast<std::size_t>(count - start));
        count -= start;
    }
    point = firstDigits + exponent;
    return count;
}

}  // namespace

void append(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out.append("null", 4);
        return;
    }
    // Negative zero equals zero and leaves here, before the sign test, so it prints as 0.
    if (value == 0) {
        out.push_back('0');
        return;
    }
    if (value < 0) {
        out.push_back('-');
        value = -value;
    }
    if (value < kTwoTo53 && value == std::floor(value)) {
        // Integers below 2^53 are exact, and their shortest text is the integer.
        char text[24];
        auto [end, ec] = std::to_chars(text, text + sizeof text, static_cast<std::uint64_t>(value));
        (void)ec;
        out.append(text, static_cast<std::size_t>(end - text));
        return;
    }
    char digits[32];
    int n = 0;
    const int k = shortestInto(value, digits, n);
    // Whole numbers up to 21 digits are padded with zeros: 1e20 has k = 1 and n = 21, giving a 1
    // and twenty zeros.
    if (k <= n && n <= 21) {
        out.append(digits, static_cast<std::size_t>(k));
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out.append(digits, static_cast<std::size_t>(n));
        out.push_back('.');
        out.append(digits + n, static_cast<std::size_t>(k - n));
    } else if (-6 < n && n <= 0) {
        // For 0.00015 the digits are 15 and n is -3, so three zeros follow the point. The smallest
        // power of ten written this way is 0.000001 (n = -5); 1e-7 takes the exponent form.
        out.append("0.", 2);
        out.append(static_cast<std::size_t>(-n), '0');
        out.append(digits, static_cast<std::size_t>(k));
    } else {
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(digits + 1, static_cast<std::size_t>(k - 1));
        }
        out.push_back('e');
        const int e = n - 1;
        out.push_back(e >= 0 ? '+' : '-');
        char text[8];
        auto [end, ec] = std::to_chars(text, text + sizeof text, e >= 0 ? e : -e);
        (void)ec;
        out.append(text, static_cast<std::size_t>(end - text));
    }
}

std::string string(double value) {
    std::string out;
    append(out, value);
    return out;
}

// The value must be positive and finite, because a sign or a word such as inf would be collected
// as digits.
Digits shortestDigits(double value) {
    char digits[32];
    int point = 0;
    const int count = shortestInto(value, digits, point);
    return Digits{std::string(digits, static_cast<std::size_t>(count)), point};
}

bool isSafeInteger(double value) noexcept {
    // The limit is 2^53 - 1 because 2^53 + 1 has no double of its own and rounds to 2^53.
    return std::isfinite(value) && value == std::trunc(value) && std::fabs(value) <= kTwoTo53 - 1;
}

}  // namespace orvane::JSNumber
