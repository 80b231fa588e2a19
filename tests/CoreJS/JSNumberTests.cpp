/*
 * Checks how doubles turn into JavaScript number text, and which of them count as safe integers.
 * Fixed tables pin the values where the notation changes. A random run then compares string() with
 * a plain rebuild from shortestDigits(), so a mistake in the digits themselves would pass there.
 * The recorded node texts close that gap, and they are also parsed back through JSValue and
 * compared bit by bit.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <cmath>
#include <limits>
#include <optional>

#include "CoreJS/JSNumber.hpp"
#include "CoreJS/JSValue.hpp"

using namespace orvane;

namespace {

struct TextCase {
    double value;
    const char* text;
};

TEST(JSNumberTest, StringMatchesNumberToString) {
    const double inf = std::numeric_limits<double>::infinity();
    const TextCase cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {std::nan(""), "null"},
        {inf, "null"},
        {-inf, "null"},
        {-1.5, "-1.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {100, "100"},
        {0.5, "0.5"},
        {1234.5678, "1234.5678"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {-1e21, "-1e+21"},
        {123456789012345680000.0, "123456789012345680000"},
        {1.2345678901234568e+22, "1.2345678901234568e+22"},
        {9007199254740992.0, "9007199254740992"},
        {9007199254740993.0 * 2, "18014398509481984"},
        {0.000001, "0.000001"},
        {0.0000015, "0.0000015"},
        {1.5e-6, "0.0000015"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {DBL_MAX, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {-5e-324, "-5e-324"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {123e-20, "1.23e-18"},
        {1e100, "1e+100"},
        {0.001, "0.001"},
        {42.0, "42"},
        {-42.25, "-42.25"},
        // Short decimals, the printer's quick path, and its edges.
        {12.345, "12.345"},
        {0.1, "0.1"},
        {0.000001234, "0.000001234"},
        {123456.000000001, "123456.000000001"},
        {0.1234567891, "0.1234567891"},
        {1125899906842623.5, "1125899906842623.5"},
        {1125899906842624.5, "1125899906842624.5"},
        {4503599627370495.5, "4503599627370495.5"},
        {0.30000000000000004 - 0.1, "0.20000000000000004"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JSNumber::string(c.value), c.text) << "value " << c.value;
    }
}

// The printer takes a shortcut for ordinary values; it must agree with the
// rule applied to the shortest digits for every double.
std::string fromShortestDigits(double value) {
    if (!std::isfinite(value)) return "null";
    // Negative zero equals 0, so it leaves here as "0" and never reaches the sign branch.
    if (value == 0) return "0";
    if (value < 0) return "-" + fromShortestDigits(-value);
    // The digits read as a fraction times a power of ten: 1234.5678 gives "12345678" with n = 4,
    // so the point stands after the fourth digit.
    const auto [digits, n] = JSNumber::shortestDigits(value);
    const int k = static_cast<int>(digits.size());
    // No digit lies behind the point: 100 is "1" with n = 3 and gets two zeros. 1e21 has n = 22
    // and goes on to the exponent form.
    if (k <= n && n <= 21) return digits + std::string(static_cast<std::size_t>(n - k), '0');
    if (0 < n && n <= 21)
        return digits.substr(0, static_cast<std::size_t>(n)) + "." + digits.substr(static_cast<std::size_t>(n));
    // 0.000001 is "1" with n = -5 and gets five zeros after the point; 1e-7 has n = -6 and just
    // misses this form.
    if (-6 < n && n <= 0) return "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
    // The exponent form has one digit before the point, hence n - 1: 1.5e-7 is "15" with n = -6,
    // so e is -7.
    const int e = n - 1;
    return digits.substr(0, 1) + (k > 1 ? "." + digits.substr(1) : "") + "e" + (e >= 0 ? "+" : "-") +
           std::to_string(e >= 0 ? e : -e);
}

TEST(JSNumberTest, StringAgreesWithTheDigitRuleForManyDoubles) {
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> exponent(-330, 310);
    for (int i = 0; i < 100'000; ++i) {
        double value;
        switch (i % 4) {
            case 0: {
                const std::uint64_t bits = random();
                // Raw bits reach subnormals, infinities and NaN, which the arithmetic cases below
                // do not aim at.
                std::memcpy(&value, &bits, sizeof value);
                break;
            }
            case 1:
                // The division is between integers, so the powers of ten run from -33 to 31.
                value = unit(random) * std::pow(10.0, exponent(random) / 10);
                break;
            case 2:
                // At most three decimals and at most 10000: short decimals of the everyday kind.
                value = std::round(unit(random) * 1e7) / 1000.0;
                break;
            default:
                // Whole numbers below 1e15 times up to 2^39, which fall on both sides of 1e21,
                // where the exponent form begins.
                value = std::ldexp(std::floor(unit(random) * 1e15), static_cast<int>(random() % 40));
                break;
        }
        if (random() & 1) value = -value;
        ASSERT_EQ(JSNumber::string(value), fromShortestDigits(value)) << std::hexfloat << value;
    }
}

// Random doubles with the text node gave each (made once by
// make-number-texts.mjs): an answer that does not come from our own digit
// routine. Each text also reads back to the same double (-0 prints as "0").
struct NodeNumberText {
    std::uint64_t bits;
    const char* text;
};
constexpr NodeNumberText kNodeNumberTexts[] = {
#include "CoreJS/data/number-texts.inc"
};

TEST(JSNumberTest, StringMatchesNodeForRandomDoubles) {
    for (const NodeNumberText& entry : kNodeNumberTexts) {
        double value;
        std::memcpy(&value, &entry.bits, sizeof value);
        EXPECT_EQ(JSNumber::string(value), entry.text) << std::hexfloat << value;
        const std::optional<double> read = JSValue::parse(entry.text).number();
        ASSERT_TRUE(read) << entry.text;
        std::uint64_t readBits;
        // The text "0" reads back as positive zero, so negative zero must be swapped for it before
        // the bits are compared.
        const double expected = value == 0 ? 0.0 : value;
        std::memcpy(&readBits, &*read, sizeof readBits);
        std::uint64_t expectedBits;
        std::memcpy(&expectedBits, &expected, sizeof expectedBits);
        EXPECT_EQ(readBits, expectedBits) << entry.text;
    }
}

TEST(JSNumberTest, AppendAddsToExistingText) {
    std::string out = "x=";
    JSNumber::append(out, 2.5);
    EXPECT_EQ(out, "x=2.5");
}

TEST(JSNumberTest, ShortestDigitsGivesDigitsAndPoint) {
    struct Case {
        double value;
        const char* digits;
        // Place of the decimal point counted from the first digit: 0 when the digits start right
        // behind it, negative when zeros stand between, as -2 for 0.001.
        int point;
    };
    const Case cases[] = {
        {100, "1", 3},
        {0.001, "1", -2},
        {1e-7, "1", -6},
        {1.2345678901234568e+20, "12345678901234568", 21},
        {1234.5678, "12345678", 4},
        {5e-324, "5", -323},
        {DBL_MAX, "17976931348623157", 309},
        {0.30000000000000004, "30000000000000004", 0},
    };
    for (const auto& c : cases) {
        const auto digits = JSNumber::shortestDigits(c.value);
        EXPECT_EQ(digits.digits, c.digits) << c.value;
        EXPECT_EQ(digits.point, c.point) << c.value;
    }
}

TEST(JSNumberTest, IsSafeInteger) {
    const double inf = std::numeric_limits<double>::infinity();
    // The limit is 2^53 - 1. 2^53 itself is out because 2^53 + 1 has no double of its own and
    // rounds to it.
    const std::pair<double, bool> cases[] = {
        {9007199254740991.0, true},
        {9007199254740992.0, false},
        {-9007199254740991.0, true},
        {-9007199254740992.0, false},
        {1.5, false},
        {-0.0, true},
        {0.0, true},
        {std::nan(""), false},
        {inf, false},
        {-inf, false},
        {1e300, false},
        {42, true},
    };
    for (const auto& [value, safe] : cases) {
        EXPECT_EQ(JSNumber::isSafeInteger(value), safe) << value;
    }
}

}  // namespace
