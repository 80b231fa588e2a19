#pragma once

#include <cstddef>
#include <string>

namespace orvane::JSNumber {

// Number::toString(x) in radix 10; "null" for NaN and the infinities, as
// JSON.stringify writes them.
std::string string(double value);

// Appends the same text as string(value) without building a temporary.
void append(std::string& out, double value);

// Writes the same text at `out`, which must have room for kMaxLength bytes;
// returns the end of what was written.
inline constexpr std::size_t kMaxLength = 32;
char* toChars(char* out, double value);

// The shortest round-trip digits of a positive finite double: value equals
// 0.<digits> x 10^point. No leading or trailing zero digits.
struct Digits {
    std::string digits;
    int point = 0;
    friend bool operator==(const Digits&, const Digits&) = default;
};
Digits shortestDigits(double value);

// Number.isSafeInteger: finite, integral, magnitude at most 2^53 - 1.
bool isSafeInteger(double value) noexcept;

}  // namespace orvane::JSNumber
