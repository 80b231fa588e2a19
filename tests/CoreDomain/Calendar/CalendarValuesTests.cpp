/*
 * Checks how a JSON value becomes a calendar time or an identifier: epochMs() and identifier()
 * take a pointer to the value and return nullopt when it has the wrong type or breaks a limit.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "CoreDomain/Calendar/CalendarValues.hpp"

namespace orvane {
namespace calendar_values_tests {

TEST(CalendarValuesTest, EpochMsTakesWholeNonNegativeNumbersUpToTheLargestSafeInteger) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> expected;
    };
    // The upper bound is inclusive: 9007199254740991 is 2^53 - 1, and one more is refused.
    const Case cases[] = {
        {"0", 0},
        {"1714557600000", 1714557600000},
        // Beyond the largest date but still a safe integer: calendar times allow it.
        {"8640000000000001", 8640000000000001},
        {"9007199254740991", 9007199254740991},
        {"9007199254740992", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"\"5\"", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
    };
    for (const auto& c : cases) {
        const JSValue value = JSValue::parse(c.json);
        EXPECT_EQ(CalendarValues::epochMs(&value), c.expected) << c.json;
    }
    EXPECT_EQ(CalendarValues::epochMs(nullptr), std::nullopt);
}

TEST(CalendarValuesTest, IdentifierKeepsTheTextAndCountsUTF16Units) {
    // 256 astral scalars are 512 UTF-16 units; one more is too long.
    std::string astral;
    // Each scalar is four UTF-8 bytes but two UTF-16 units, so these 1,024 bytes still fit the
    // limit of 512 units.
    for (int i = 0; i < 256; ++i) astral += "\xF0\x9F\x98\x80";
    const JSValue longest(astral);
    EXPECT_EQ(CalendarValues::identifier(&longest), astral);
    const JSValue tooLong(astral + "a");
    EXPECT_EQ(CalendarValues::identifier(&tooLong), std::nullopt);

    const JSValue spaced(" cal ");
    EXPECT_EQ(CalendarValues::identifier(&spaced), " cal ");
    // Outer spaces are kept, yet a soft hyphen or a line break refuses the whole text; neither is
    // stripped.
    for (const char* refused : {R"("")", R"("a\u00ad")", R"("a\n")", "1", "null"}) {
        const JSValue value = JSValue::parse(refused);
        EXPECT_EQ(CalendarValues::identifier(&value), std::nullopt) << refused;
    }
}

}  // namespace calendar_values_tests
}  // namespace orvane
