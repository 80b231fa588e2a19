#include "CoreJS/JSNumber.hpp"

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

constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
constexpr std::uint64_t kIntegerPowersOfTen[] = {1,      10,      100,      1000,      10000,
                                                 100000, 1000000, 10000000, 100000000, 1000000000};

// Values with a few decimals (times, amounts) are most of what records
// hold. For 1e-6 <= value < 2^50, the fewest fraction digits k (1 to 9) whose
// decimal m / 10^k reads back as the value give the shortest round-trip
// text. With m below 2^50 the step 10^-k spans several doubles, so no other
// m of that length reads back as the value, and m = round(value * 10^k) is
// found exactly. Returns the end of the text, or null when no k up to 9 fits.
char* shortDecimalToChars(char* out, double value) noexcept {
    for (int k = 1; k <= 9; ++k) {
        const double scaled = value * kPowersOfTen[k];
        if (scaled >= 1125899906842624.0) return nullptr;  // 2^50
        const auto m = static_cast<std::uint64_t>(std::llround(scaled));
        if (static_cast<double>(m) / kPowersOfTen[k] != value) continue;
        const std::uint64_t unit = kIntegerPowersOfTen[k];
        out = std::to_chars(out, out + 20, m / unit).ptr;
        *out++ = '.';
        std::uint64_t fraction = m % unit;
        char* digits = out + k;
        for (char* d = digits; d > out;) {
            *--d = static_cast<char>('0' + fraction % 10);
            fraction /= 10;
        }
        return digits;
    }
    return nullptr;
}

}  // namespace

char* toChars(char* out, double value) {
    if (!std::isfinite(value)) {
        std::memcpy(out, "null", 4);
        return out + 4;
    }
    if (value == 0) {
        *out = '0';
        return out + 1;
    }
    if (value < 0) {
        *out++ = '-';
        value = -value;
    }
    if (value < kTwoTo53 && value == std::floor(value)) {
        // Integers below 2^53 are exact, and their shortest text is the integer.
        return std::to_chars(out, out + 24, static_cast<std::uint64_t>(value)).ptr;
    }
    if (value >= 1e-6 && value < kTwoTo53) {
        if (char* end = shortDecimalToChars(out, value)) return end;
        // JavaScript writes plain notation here, and so does the shortest
        // round-trip text whenever it is the shorter form. (Not above 2^53:
        // there the plain form spells out every digit of the exact value.)
        char text[40];
        const char* end = std::to_chars(text, text + sizeof text, value).ptr;
        const std::size_t length = static_cast<std::size_t>(end - text);
        if (std::memchr(text, 'e', length) == nullptr) {
            std::memcpy(out, text, length);
            return out + length;
        }
    }
    char digits[32];
    int n = 0;
    const int k = shortestInto(value, digits, n);
    auto put = [&out](const char* from, int count) {
        std::memcpy(out, from, static_cast<std::size_t>(count));
        out += count;
    };
    auto zeros = [&out](int count) {
        std::memset(out, '0', static_cast<std::size_t>(count));
        out += count;
    };
    if (k <= n && n <= 21) {
        put(digits, k);
        zeros(n - k);
    } else if (0 < n && n <= 21) {
        put(digits, n);
        *out++ = '.';
        put(digits + n, k - n);
    } else if (-6 < n && n <= 0) {
        put("0.", 2);
        zeros(-n);
        put(digits, k);
    } else {
        *out++ = digits[0];
        if (k > 1) {
            *out++ = '.';
            put(digits + 1, k - 1);
        }
        *out++ = 'e';
        const int e = n - 1;
        *out++ = e >= 0 ? '+' : '-';
        out = std::to_chars(out, out + 8, e >= 0 ? e : -e).ptr;
    }
    return out;
}

void append(std::string& out, double value) {
    char text[kMaxLength];
    out.append(text, static_cast<std::size_t>(toChars(text, value) - text));
}

std::string string(double value) {
    std::string out;
    append(out, value);
    return out;
}

Digits shortestDigits(double value) {
    char digits[32];
    int point = 0;
    const int count = shortestInto(value, digits, point);
    return Digits{std::string(digits, static_cast<std::size_t>(count)), point};
}

bool isSafeInteger(double value) noexcept {
    return std::isfinite(value) && value == std::trunc(value) && std::fabs(value) <= kTwoTo53 - 1;
}

}  // namespace orvane::JSNumber
