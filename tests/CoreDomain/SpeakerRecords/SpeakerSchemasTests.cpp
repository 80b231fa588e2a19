/*
 * Checks SpeakerSchemas through tables that pair a value with the verdict expected for it, each
 * walked by a single loop. The value is streamed into the expectation, so a failing row names
 * itself and the rows after it still run. The predicates take a pointer to a JSValue and answer
 * true or false. A refusal looks different elsewhere: object() throws SpeakerDataError, and
 * epochMs() returns an empty optional.
 */
#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane {
namespace {

struct TextCase {
    JSValue value;
    bool valid;
};

TEST(SpeakerSchemas, UUIDChecksVersionAndVariantButNotCase) {
    // The version digit opens the third group and must be 1 to 8; the variant digit opens the
    // fourth and passes here as 9 or b but not as c. The all-zero and all-f values are exceptions:
    // they pass although their version digits 0 and f are out of range, while version 0 in an
    // ordinary UUID fails.
    const std::vector<TextCase> cases = {
        {JSValue("00000000-0000-0000-0000-000000000000"), true},
        {JSValue("ffffffff-ffff-ffff-ffff-ffffffffffff"), true},
        {JSValue("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"), true},
        {JSValue("2f0c5a8e-3d9b-4c71-9a55-0b3e7d1c6f42"), true},
        {JSValue("2F0C5A8E-3D9B-4C71-9A55-0B3E7D1C6F42"), true},
        {JSValue("2f0c5a8e-3d9b-8c71-ba55-0b3e7d1c6f42"), true},
        {JSValue("2f0c5a8e-3d9b-0c71-9a55-0b3e7d1c6f42"), false},  // version 0
        {JSValue("2f0c5a8e-3d9b-9c71-9a55-0b3e7d1c6f42"), false},  // version 9
        {JSValue("2f0c5a8e-3d9b-4c71-ca55-0b3e7d1c6f42"), false},  // variant c
        {JSValue("2f0c5a8e3-d9b-4c71-9a55-0b3e7d1c6f42"), false},  // hyphen at 9
        {JSValue(1), false},
        {JSValue(), false},
    };
    for (const TextCase& c : cases) EXPECT_EQ(SpeakerSchemas::isUUID(&c.value), c.valid) << c.value.compact();
    // A null pointer has to answer false and must not be dereferenced.
    EXPECT_FALSE(SpeakerSchemas::isUUID(nullptr));
}

TEST(SpeakerSchemas, TextIsNonBlankBoundedAndFreeOfControlFormatAndBreaks) {
    // Length is counted in UTF-16 units, and the emoji rows tell this from other counts. "ab" plus
    // an emoji is 2 + 2 = 4 units and passes, though it is 6 bytes of UTF-8; "abcd" plus an emoji
    // is 5 code points but 6 units and fails. Outer spaces count too, so "  A  " is exactly 5.
    // Some literals are split because a hex escape would otherwise swallow the following b as one
    // more digit.
    const std::vector<TextCase> cases = {
        {JSValue("  A  "), true},
        {JSValue("abcde"), true},                  // exactly the maximum of 5
        {JSValue("abcdef"), false},                // one unit more
        {JSValue("ab\xF0\x9F\x98\x80"), true},     // an emoji counts two units: 4
        {JSValue("abcd\xF0\x9F\x98\x80"), false},  // 6 units
        {JSValue(""), false},
        {JSValue("  \xC2\xA0 "), false},  // spaces and a no-break space are blank
        {JSValue("a\nb"), false},
        {JSValue("a\xE2\x80\x8D"
                 "b"),
         false},  // zero-width joiner (Cf)
        {JSValue("a\xE2\x80\xA8"
                 "b"),
         false},  // U+2028
        {JSValue(3), false},
    };
    for (const TextCase& c : cases) EXPECT_EQ(SpeakerSchemas::isText(&c.value, 5), c.valid) << c.value.compact();
}

TEST(SpeakerSchemas, IdIsAsciiWithALeadingLetterOrDigit) {
    // Punctuation is accepted inside an id but not at its start, so "_rec" and "-rec" fail while
    // "rec_2025-03-01:01+x/y.1" passes. The longest id has 200 characters.
    const std::vector<TextCase> cases = {
        {JSValue("a"), true},
        {JSValue("rec_2025-03-01:01+x/y.1"), true},
        {JSValue("a b"), false},
        {JSValue("_rec"), false},
        {JSValue("-rec"), false},
        {JSValue(""), false},
        {JSValue(std::string(200, 'a')), true},
        {JSValue(std::string(201, 'a')), false},
        {JSValue("caf\xC3\xA9"), false},
    };
    for (const TextCase& c : cases) EXPECT_EQ(SpeakerSchemas::isId(&c.value), c.valid) << c.value.compact();
}

TEST(SpeakerSchemas, IntegersAndVersionsAreSafeWholeNumbersInRange) {
    // Both bounds belong to the range: with 1 and 2 as limits, 1 and 2 pass while 0 and 3 fail. A
    // numeric string is not converted.
    const std::vector<std::pair<JSValue, bool>> inRange = {
        {JSValue(1), true},    {JSValue(2), true},    {JSValue(0), false}, {JSValue(3), false},
        {JSValue(1.5), false}, {JSValue("1"), false}, {JSValue(), false},
    };
    for (const auto& [value, valid] : inRange) {
        EXPECT_EQ(SpeakerSchemas::isInteger(&value, 1, 2), valid) << value.compact();
    }
    // 9007199254740991 is 2^53 - 1, the last whole number before doubles begin to skip integers.
    // 2^53 is refused because 2^53 + 1 would round to the same double.
    const std::vector<std::pair<JSValue, bool>> versions = {
        {JSValue(0), true},    {JSValue(9007199254740991.0), true},  {JSValue(-1), false},
        {JSValue(0.5), false}, {JSValue(9007199254740992.0), false},
    };
    for (const auto& [value, valid] : versions) EXPECT_EQ(SpeakerSchemas::isVersion(&value), valid) << value.compact();
    // The upper limit 1e300 would admit this value, so the refusal has to come from the
    // safe-integer rule and not from the range.
    const JSValue huge(9007199254740992.0);
    EXPECT_FALSE(SpeakerSchemas::isInteger(&huge, 0, 1e300));
}

TEST(SpeakerSchemas, ObjectChecksTheKeySetOnly) {
    const JSValue complete = JSValue::parse(R"({"a":null,"b":1})");
    EXPECT_EQ(SpeakerSchemas::object(&complete, {"a", "b"}).count(), 2u);   // null counts as present
    EXPECT_NO_THROW(SpeakerSchemas::object(&complete, {"a"}, {"b", "c"}));  // an optional key may be missing
    // The key x is in neither list, and an unknown key is refused even when the required ones are
    // there.
    const JSValue extra = JSValue::parse(R"({"a":1,"b":2,"x":3})");
    EXPECT_THROW(SpeakerSchemas::object(&extra, {"a", "b"}), SpeakerDataError);
    EXPECT_THROW(SpeakerSchemas::object(&complete, {"a", "b", "c"}), SpeakerDataError);
    const JSValue notObject = JSValue::parse("[1]");
    // With no required keys, only the value's not being an object can make this call throw.
    EXPECT_THROW(SpeakerSchemas::object(&notObject, {}), SpeakerDataError);
    EXPECT_THROW(SpeakerSchemas::object(nullptr, {}), SpeakerDataError);
}

TEST(SpeakerSchemas, EpochMsReadsOnlyStrictUTCTimestamps) {
    // Seconds and their fraction are optional, but a fraction needs seconds before it and a digit
    // after the dot. Digits past the third are cut, not rounded: .1239 gives 123 ms. A short
    // fraction is scaled, so .05 gives 50 ms. 2000 is a leap year, being divisible by 400, and
    // 1900 is not.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"2024-01-01T00:00Z", 1'704'067'200'000},
        {"2024-01-01T00:00:00.1239Z", 1'704'067'200'123},
        {"2024-01-01T00:00:00.05Z", 1'704'067'200'050},
        {"2024-02-29T23:59:59.999Z", 1'709'251'199'999},
        {"2000-02-29T00:00:00Z", 951'782'400'000},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"1900-02-29T00:00:00Z", std::nullopt},
        {"2024-04-31T00:00Z", std::nullopt},
        {"2024-01-01T24:00:00Z", std::nullopt},
        {"2024-01-01T00:00:60Z", std::nullopt},
        {"2024-01-01T00:00:00+00:00", std::nullopt},
        {"2024-01-01T00:00:00.Z", std::nullopt},
        {"2024-01-01T00:00.5Z", std::nullopt},
        {"2024-01-01t00:00Z", std::nullopt},
        {"2024-01-01T00:00z", std::nullopt},
        {"2024-01-01T00:00Z ", std::nullopt},
        {"+2024-01-01T00:00Z", std::nullopt},
        {"2024-13-01T00:00Z", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(SpeakerSchemas::epochMs(text), expected) << text;
}

}  // namespace
}  // namespace orvane
