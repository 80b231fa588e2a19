/*
 * Holds JSText to JavaScript's string and date rules while the texts themselves are UTF-8.
 * Lengths, cuts, positions and the less-than order go by UTF-16 units, so a scalar above U+FFFF
 * counts as two and a cut through its pair leaves U+FFFD. The checks that take a JSValue pointer
 * answer false for null and for values of the wrong kind. Dates are tried in both directions:
 * iso() writes, epochMs() reads, and isISODate() accepts just the text that iso() would print.
 */
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace orvane {
namespace {

const std::string grin = "\xF0\x9F\x98\x80";     // U+1F600
const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD

TEST(JSTextLength, CountsUTF16Units) {
    EXPECT_EQ(JSText::length(""), 0);
    EXPECT_EQ(JSText::length("abc"), 3);
    EXPECT_EQ(JSText::length("\xC3\xA9"), 1);      // U+00E9
    EXPECT_EQ(JSText::length("\xE2\x80\x94"), 1);  // U+2014
    // One unit for "a" and two for the emoji, although the text is five bytes long.
    EXPECT_EQ(JSText::length("a" + grin), 3);
}

TEST(JSTextPrefix, CutsAtUTF16UnitsAndReplacesAHalfPair) {
    const std::string text = "a" + grin;
    EXPECT_EQ(JSText::prefix(text, 0), "");
    EXPECT_EQ(JSText::prefix(text, 1), "a");
    // The cut falls between the two halves of the emoji. A lone half has no UTF-8 form, so U+FFFD
    // takes its place and the result still has two units.
    EXPECT_EQ(JSText::prefix(text, 2), "a" + replacement);
    EXPECT_EQ(JSText::prefix(text, 3), text);
    // A limit beyond the end gives the whole text.
    EXPECT_EQ(JSText::prefix(text, 100), text);
    // The limit is in units, not bytes: two units are three bytes here, as U+00E9 takes two.
    EXPECT_EQ(JSText::prefix("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
    EXPECT_EQ(JSText::prefix(grin + grin, 3), grin + replacement);
}

TEST(JSTextSlice, FollowsStringPrototypeSlice) {
    const std::u16string hello = u"hello";
    struct Case {
        std::int64_t start;
        // An absent end means up to the end of the text; it is not the same as 0.
        std::optional<std::int64_t> end;
        std::string expected;
    };
    // Negative positions count from the end and stop at 0: -2 in "hello" becomes 3 and gives "lo",
    // while -9 becomes 0. An end before the start gives empty text and the two are not swapped.
    for (const Case& c : std::initializer_list<Case>{{1, 4, "ell"},
                                                     {-2, std::nullopt, "lo"},
                                                     {3, 1, ""},
                                                     {0, -9, ""},
                                                     {-9, std::nullopt, "hello"},
                                                     {0, 99, "hello"},
                                                     {5, std::nullopt, ""},
                                                     {1, -1, "ell"}}) {
        EXPECT_EQ(JSText::slice(hello, c.start, c.end), c.expected) << c.start;
    }
}

TEST(JSTextSlice, LoneSurrogatesBecomeReplacementCharacters) {
    const std::u16string units = JSText::units("a" + grin);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(JSText::slice(units, 0), "a" + grin);
    EXPECT_EQ(JSText::slice(units, 0, 2), "a" + replacement);  // the high half alone
    EXPECT_EQ(JSText::slice(units, 2), replacement);           // the low half alone
    // The text ends in a high half, so no unit follows that could complete the pair.
    const std::u16string endsHigh = {u'x', char16_t(0xD83D)};
    EXPECT_EQ(JSText::slice(endsHigh, -1), replacement);
    EXPECT_EQ(JSText::units("\xC3\xA9" + grin), (std::u16string{char16_t(0xE9), char16_t(0xD83D), char16_t(0xDE00)}));
}

TEST(JSTextWhitespace, MatchesTheJavaScriptSets) {
    for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F,
                       0x205F, 0x3000, 0xFEFF}) {
        EXPECT_TRUE(JSText::isWhitespace(c)) << std::hex << static_cast<unsigned>(c);
    }
    // Several of these are direct neighbours of white space: 0x08 and 0x0E enclose the run 0x09 to
    // 0x0D, and 0x1FFF and 0x200B enclose 0x2000 to 0x200A.
    for (char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x41, 0x85, 0x180E, 0x200B, 0x200C, 0x2060, 0x1FFF}) {
        EXPECT_FALSE(JSText::isWhitespace(c)) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(JSTextTrim, DropsJavaScriptWhitespaceOnly) {
    EXPECT_EQ(JSText::trim("\xEF\xBB\xBF x \xE3\x80\x80\xE2\x80\xA8"), "x");            // U+FEFF ... U+3000 U+2028
    EXPECT_EQ(JSText::trim("\xC2\x85x"), "\xC2\x85x");                                  // U+0085 kept
    EXPECT_EQ(JSText::trim("\xE2\x80\x8Bx\xE2\x80\x8B"), "\xE2\x80\x8Bx\xE2\x80\x8B");  // U+200B kept
    EXPECT_EQ(JSText::trim(" \t\r\n"), "");
    EXPECT_EQ(JSText::trim(""), "");
    EXPECT_EQ(JSText::trim("  a  b  "), "a  b");
}

TEST(JSTextTrim, IllFormedBytesAtTheEdgesAreNoWhitespace) {
    // Each stray or cut-off byte reads as U+FFFD, which stays; blanks beside it go.
    EXPECT_EQ(JSText::trim("x\xE2\x80 "), "x\xE2\x80");
    // The blank in front and U+2028 behind are both removed; the stray byte between them stops the
    // trimming from either side.
    EXPECT_EQ(JSText::trim(" \x80\xE2\x80\xA8"), "\x80");
    // 0xF0 announces a four-byte character, but the bytes after it form U+2028 on their own. They
    // must be read as that character and trimmed, leaving the cut-off lead byte.
    EXPECT_EQ(JSText::trim("\xF0\xE2\x80\xA8"), "\xF0");
    // Reading from the back meets a stray 0xA8 first. It must not be taken for the end of the
    // U+2028 before it, so nothing is trimmed behind it.
    EXPECT_EQ(JSText::trim("\xE2\x80\xA8\xA8"), "\xA8");
    EXPECT_EQ(JSText::trim("a\xE2\x80\xA8\xE2\x80\xA8"), "a");
    // Nothing but white space of mixed byte lengths is consumed completely, and the two trimming
    // directions must not run past each other.
    EXPECT_EQ(JSText::trim("\xE2\x80\xA8 \xE2\x80\xA8"), "");
    EXPECT_EQ(JSText::trim("\xF0\x9F\x98\x80 "), "\xF0\x9F\x98\x80");
}

TEST(JSTextTrim, TrimEndKeepsTheStart) {
    EXPECT_EQ(JSText::trimEnd("  a b \t\xE3\x80\x80"), "  a b");
    EXPECT_EQ(JSText::trimEnd("x\xC2\x85"), "x\xC2\x85");  // U+0085 is no JavaScript white space
    EXPECT_EQ(JSText::trimEnd(" \n"), "");
}

TEST(JSTextLastIndexOf, CountsUTF16UnitsFromTheEnd) {
    struct Case {
        std::string text;
        std::string search;
        // Unit index at which the last occurrence starts, or -1 for none. Empty search text is
        // found at the very end, so the answer is then the length: 3 for "abc" and 0 for "".
        std::int64_t expected;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"abcabc", "bc", 4},
             {"abc", "x", -1},
             {"abc", "", 3},
             {"", "", 0},
             {"ab", "abc", -1},
             {grin + "a" + grin + "a", "a", 5},  // a pair counts as two units
         }) {
        EXPECT_EQ(JSText::lastIndexOf(c.text, c.search), c.expected) << c.text << " / " << c.search;
    }
}

TEST(JSTextCase, FullMappingOfTheRootLocale) {
    EXPECT_EQ(JSText::toLowerCase("Tom BAKER"), "tom baker");
    EXPECT_EQ(JSText::toUpperCase("jj"), "JJ");
    // Not Turkish: capital I lowers to i, and dotted capital I to i plus a combining dot.
    EXPECT_EQ(JSText::toLowerCase("I\xC4\xB0"), "ii\xCC\x87");
    // Full mapping: the sharp s upper-cases to two letters; final sigma lowers by context.
    EXPECT_EQ(JSText::toUpperCase("stra\xC3\x9F"
                                  "e"),
              "STRASSE");
    EXPECT_EQ(JSText::toLowerCase("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");
    EXPECT_EQ(JSText::toLowerCase("\xC3\x89lise"), "\xC3\xA9lise");
}

TEST(JSTextCase, FoldingIsNotLowering) {
    // Folding prepares texts for comparison without regard to case. Lowering would not do: it
    // leaves the sharp s and the long s as they are, and it gives sigma a different form at the
    // end of a word.
    const std::pair<const char*, const char*> cases[] = {
        {"Tom BAKER", "tom baker"},
        {"stra\xC3\x9F"
         "e",
         "strasse"},              // sharp s folds to two letters
        {"thi\xC5\xBF", "this"},  // long s, already lower case
        {"\xE2\x84\xAA"
         "elvin",
         "kelvin"},                                // the Kelvin sign
        {"\xC4\xB0", "i\xCC\x87"},                 // dotted capital I: i and a combining dot
        {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x83"},  // no final form: sigma folds alike everywhere
    };
    for (const auto& [text, folded] : cases) EXPECT_EQ(JSText::foldCase(text), folded) << text;
}

TEST(JSTextCategories, ControlFormatAndBreaks) {
    struct Case {
        const char* text;
        // The three answers widen from left to right: control characters, then format characters
        // as well, then the line and paragraph separators too. A true in one column therefore
        // stays true in the columns after it.
        bool control;
        bool controlOrFormat;
        bool withBreak;
    };
    const Case cases[] = {
        {"plain text", false, false, false},
        {"tab\there", true, true, true},
        {"del\x7F", true, true, true},
        {"c1 \xC2\x85", true, true, true},             // U+0085 is Cc
        {"zero\xE2\x80\x8Bwidth", false, true, true},  // U+200B is Cf
        {"\xEF\xBB\xBF"
         "bom",
         false, true, true},                          // U+FEFF is Cf
        {"line\xE2\x80\xA8sep", false, false, true},  // U+2028 Zl
        {"para\xE2\x80\xA9sep", false, false, true},  // U+2029 Zp
        {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JSText::hasControl(c.text), c.control) << c.text;
        EXPECT_EQ(JSText::hasControlOrFormat(c.text), c.controlOrFormat) << c.text;
        EXPECT_EQ(JSText::hasControlFormatOrBreak(c.text), c.withBreak) << c.text;
    }
}

TEST(JSTextIsBounded, ChecksPresenceKindLengthAndCharacters) {
    const JSValue spaces("   ");
    const JSValue zeroWidth(
        "a\xE2\x80\x8B"
        "b");
    const JSValue tab("a\tb");
    const JSValue number(5);
    const JSValue exact("a" + grin);  // 3 units
    EXPECT_FALSE(JSText::isBounded(nullptr, 10, true));
    EXPECT_FALSE(JSText::isBounded(&number, 10, true));
    // A text of blanks alone is refused, although its length is within the bound.
    EXPECT_FALSE(JSText::isBounded(&spaces, 10, true));
    // The third argument lets format characters such as U+200B through. It does not extend to
    // control characters: the tab below is refused with either value.
    EXPECT_FALSE(JSText::isBounded(&zeroWidth, 10, false));
    EXPECT_TRUE(JSText::isBounded(&zeroWidth, 10, true));
    EXPECT_FALSE(JSText::isBounded(&tab, 10, true));
    EXPECT_FALSE(JSText::isBounded(&tab, 10, false));
    EXPECT_TRUE(JSText::isBounded(&exact, 3, false));
    // The text is "a" and a pair, three units, so a bound of 2 is one too small.
    EXPECT_FALSE(JSText::isBounded(&exact, 2, false));
    // The untrimmed length counts.
    const JSValue padded(" ab ");
    // " ab " has four units; trimming first would leave two and let it pass.
    EXPECT_FALSE(JSText::isBounded(&padded, 3, false));
}

// Any text passes up to its length in UTF-16 units, blank and with control
// characters too; a text of more bytes than the bound is counted, not refused.
TEST(JSTextIsBounded, TextUpToCountsUnitsOfAnyText) {
    struct Case {
        JSValue value;
        std::int64_t maximum;
        bool fits;
    };
    const Case cases[] = {
        {JSValue(""), 0, true},
        {JSValue("abc"), 3, true},
        {JSValue("abc"), 2, false},
        {JSValue("   "), 3, true},
        {JSValue("a\tb"), 3, true},
        {JSValue("\xC3\xA9\xC3\xA9\xC3\xA9"), 3, true},  // six bytes, three units
        {JSValue("\xC3\xA9\xC3\xA9\xC3\xA9"), 2, false},
        {JSValue(grin), 2, true},  // four bytes, two units
        {JSValue(grin), 1, false},
        {JSValue(5), 10, false},
        {JSValue(nullptr), 10, false},
        {JSValue(JSValue::Array{JSValue("a")}), 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.compact() + " within " + std::to_string(c.maximum));
        // The kind is part of the check: a number, a JSON null and an array fail even with a bound
        // of 10, whatever they hold.
        EXPECT_EQ(JSText::isTextUpTo(&c.value, c.maximum), c.fits);
    }
    EXPECT_FALSE(JSText::isTextUpTo(nullptr, 10));
}

TEST(JSTextIdentifiers, UUIDAndSHA256) {
    // The form is all that counts: 36 characters, hyphens after 8, 13, 18 and 23, hex digits in
    // either case elsewhere. No version digit is required, so all zeros pass.
    EXPECT_TRUE(JSText::isUUID("00000000-0000-0000-0000-000000000000"));
    EXPECT_TRUE(JSText::isUUID("0A1B2C3D-4E5F-ABCD-efab-0123456789AB"));
    EXPECT_FALSE(JSText::isUUID("{00000000-0000-0000-0000-000000000000}"));
    EXPECT_FALSE(JSText::isUUID("00000000000000000000000000000000"));
    EXPECT_FALSE(JSText::isUUID("00000000-0000-0000-0000-00000000000g"));
    // The separator must be a hyphen, not merely some character that is no digit.
    EXPECT_FALSE(JSText::isUUID("00000000-0000-0000-0000_000000000000"));
    EXPECT_FALSE(JSText::isUUID("00000000-0000-0000-0000-0000000000000"));
    // A byte above 0x7F is no hex digit, and it must be refused even where char is signed and the
    // byte is negative.
    EXPECT_FALSE(JSText::isUUID("00000000-0000-0000-0000-00000000000\xC0"));
    // The colon comes right after "9" in ASCII, so a digit range that is one too wide would let it
    // in.
    EXPECT_FALSE(JSText::isUUID("00000000-0000-0000-0000-0000000000:0"));
    // A hyphen is accepted at its four places and nowhere else; the total length is right here.
    EXPECT_FALSE(JSText::isUUID("00000000-0000-0000-0000-00000000000-"));

    struct LowerCase {
        // Kept as JSON so that null and a number can stand in the same table as the texts.
        const char* json;
        bool lower;
    };
    const LowerCase lowerCases[] = {{R"("0a1b2c3d-4e5f-abcd-efab-0123456789ab")", true},
                                    {R"("0a1b2c3d-4e5f-abcd-efab-0123456789aB")", false},
                                    {R"("0A1B2C3D-4E5F-ABCD-EFAB-0123456789AB")", false},
                                    {R"("0a1b2c3d-4e5f-abcd-efab-0123456789ag")", false},
                                    {R"("0a1b2c3d4e5fabcdefab0123456789ab")", false},
                                    {"null", false},
                                    {"1", false}};
    for (const LowerCase& c : lowerCases) {
        SCOPED_TRACE(c.json);
        const JSValue value = JSValue::parse(c.json);
        // Takes a JSON value, unlike isUUID, and one capital letter anywhere is enough to fail.
        EXPECT_EQ(JSText::isLowerUUID(&value), c.lower);
    }
    EXPECT_FALSE(JSText::isLowerUUID(nullptr));

    const std::string digest(64, 'a');
    EXPECT_TRUE(JSText::isSHA256(digest));
    EXPECT_TRUE(JSText::isSHA256("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    // A digest has to be in lower case, whereas isUUID takes both cases. The lengths 63 and 65
    // below bracket the required 64.
    EXPECT_FALSE(JSText::isSHA256(std::string(63, 'a') + "A"));
    EXPECT_FALSE(JSText::isSHA256(std::string(63, 'a')));
    EXPECT_FALSE(JSText::isSHA256(std::string(65, 'a')));
    EXPECT_FALSE(JSText::isSHA256(std::string(63, 'a') + "g"));
}

TEST(JSTextTime, NowIsTheWallClockInMilliseconds) {
    using namespace std::chrono;
    // Reading the clock before and after the call brackets the result, so no tolerance has to be
    // chosen.
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const std::int64_t now = JSText::nowMs();
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(JSTextISO, WritesToISOStringForms) {
    // For -1 the day must be rounded down, not toward zero, to reach 23:59:59.999 of the day
    // before. Years outside 0 to 9999 get a sign and six digits, starting with the first
    // millisecond of year 10000. The last two rows are the ends of JavaScript's date range,
    // 100,000,000 days either side of 1970.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {1709208000123, "2024-02-29T12:00:00.123Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
        {253402300800000, "+010000-01-01T00:00:00.000Z"},
        {-62167219200000, "0000-01-01T00:00:00.000Z"},
        // JavaScript agrees: year 0 is a leap year and year -1 is not.
        {-62198755200000, "-000001-01-01T00:00:00.000Z"},
        {-62198841600000, "-000002-12-31T00:00:00.000Z"},
        {8640000000000000, "+275760-09-13T00:00:00.000Z"},
        {-8640000000000000, "-271821-04-20T00:00:00.000Z"},
    };
    for (const auto& [ms, text] : cases) {
        EXPECT_EQ(JSText::iso(ms), text) << ms;
        // The same table is read backwards, so each printed form must lead to the millisecond it
        // came from.
        EXPECT_EQ(JSText::epochMs(text), std::optional<std::int64_t>(ms)) << text;
    }
}

TEST(JSTextISO, ReadsOnlyTheExactForm) {
    EXPECT_EQ(JSText::epochMs("2000-02-29T00:00:00.000Z"), 951782400000);
    // epochMs reads this as year 0, but iso() prints that year as "0000", which is why isISODate
    // further down turns the same text away.
    EXPECT_EQ(JSText::epochMs("-000000-01-01T00:00:00.000Z"), -62167219200000);
    // Covers days that do not exist, fields one past their range, wrong widths and letters, and
    // times one millisecond beyond either end of the date range. 1900 is no leap year, as a
    // century must divide by 400. The stray byte is written in octal because such an escape ends
    // after three digits, while a hex escape would swallow the zeros behind it.
    const char* refused[] = {
        "2023-02-29T12:00:00.000Z",
        "1900-02-29T00:00:00.000Z",
        "2024-04-31T00:00:00.000Z",
        "2024-13-01T00:00:00.000Z",
        "2024-00-01T00:00:00.000Z",
        "2024-01-00T00:00:00.000Z",
        "2024-01-01T24:00:00.000Z",
        "2024-01-01T00:60:00.000Z",
        "2024-01-01T00:00:60.000Z",
        "2024-01-01T00:00:00Z",
        "2024-01-01T00:00:00.00Z",
        "2024-01-01T00:00:00.0000Z",
        "2024-01-01t00:00:00.000Z",
        "2024-01-01T00:00:00.000z",
        "2024-01-01T00:00:00.000+00:00",
        "2024-01-01T00:00:00.000Z ",
        "2024-01-01",
        "+275760-09-13T00:00:00.001Z",
        "-271821-04-19T23:59:59.999Z",
        "+2024-01-01T00:00:00.000Z",
        "+024-01-01T00:00:00.000Z",
        "2024-01-0xT00:00:00.000Z",
        "2024-01-01T00:00:0-.000Z",
        "2024-01-01T00:00:00.\27100Z",  // a lone 0xB9 byte
        "2024/01-01T00:00:00.000Z",
        "20240-01-01T00:00:00.000Z",
        "",
        "+",
    };
    // A refusal is nullopt and not 0, since 0 is a valid time, the start of 1970.
    for (const char* text : refused) EXPECT_EQ(JSText::epochMs(text), std::nullopt) << text;
}

TEST(JSTextISO, IsISODateNeedsTheRoundTrip) {
    for (std::int64_t ms :
         {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1700000000000}, std::int64_t{-62198755200000},
          std::int64_t{8640000000000000}, std::int64_t{-8640000000000000}}) {
        // The list includes a year before 0 and both ends of the date range, so signed six-digit
        // years pass as long as iso() itself would write them.
        const JSValue value(JSText::iso(ms));
        EXPECT_TRUE(JSText::isISODate(&value)) << ms;
    }
    // Four-digit years at both ends and a leap day are their own printed form;
    // a day or an hour out of range is no date.
    for (const char* text : {"0000-01-01T00:00:00.000Z", "9999-12-31T23:59:59.999Z", "2024-02-29T12:30:45.678Z"}) {
        const JSValue value(text);
        EXPECT_TRUE(JSText::isISODate(&value)) << text;
    }
    for (const char* text : {"2023-02-29T00:00:00.000Z", "2024-01-01T24:00:00.000Z", "2024-13-01T00:00:00.000Z"}) {
        const JSValue value(text);
        EXPECT_FALSE(JSText::isISODate(&value)) << text;
    }
    // iso() writes 2024 with four digits, so this longer spelling cannot be its own printed form.
    const JSValue sixDigitYear("+002024-01-01T00:00:00.000Z");
    const JSValue negativeZero("-000000-01-01T00:00:00.000Z");
    const JSValue number(0);
    EXPECT_FALSE(JSText::isISODate(&sixDigitYear));
    EXPECT_FALSE(JSText::isISODate(&negativeZero));
    EXPECT_FALSE(JSText::isISODate(&number));
    EXPECT_FALSE(JSText::isISODate(nullptr));
}

TEST(JSTextLocaleCompare, FixedOrder) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // Letters are compared without case first, so "a" comes before "B" and "Zebra" after "apple".
    // If that leaves a tie, the first place that differs in case decides and lower case goes
    // first: "aB" before "Ab". "_" and "[" lie between the capitals and the small letters in
    // ASCII, and they sort before "a". U+00E9 comes after "z", where a dictionary order would put
    // it near "e".
    const Case cases[] = {
        {"apple", "Apple", -1}, {"Apple", "apple", 1}, {"a", "B", -1},        {"B", "a", 1},  {"ab", "abc", -1},
        {"abc", "ab", 1},       {"abc", "abc", 0},     {"", "", 0},           {"", "a", -1},  {"\xC3\xA9", "z", 1},
        {"\xC3\xA9", "Z", 1},   {"aB", "Ab", -1},      {"Zebra", "apple", 1}, {"_", "a", -1}, {"[", "a", -1},
    };
    // Runs the two-step form: fold each text once, then compare. A caller that sorts a list can
    // keep the folded texts and need not fold again for each comparison.
    const auto folded = [](std::string_view a, std::string_view b) {
        std::string foldedA;
        std::string foldedB;
        // The call appends to its first argument, so each text gets an empty string of its own.
        JSText::appendLocaleFolded(foldedA, a);
        JSText::appendLocaleFolded(foldedB, b);
        // The original texts go in beside the folded ones because folding removes the case, and a
        // pair such as "aB" and "Ab" needs it to break the tie.
        return JSText::localeCompareFolded(a, foldedA, b, foldedB);
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JSText::localeCompare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(folded(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    }
    // The two-step form orders every pair as localeCompare does.
    const std::vector<std::string> texts{"",
                                         "a",
                                         "A",
                                         "aA",
                                         "Aa",
                                         "AA",
                                         "ab",
                                         "aB",
                                         "B",
                                         "@",
                                         "[",
                                         "`",
                                         "{",
                                         "z",
                                         "Z",
                                         std::string("a\0", 2),
                                         std::string("A\0b", 3),
                                         "\xC3\xA9",
                                         "\xC3\x89",
                                         "\x7F",
                                         "2026-03-01T10:00:00.000Z",
                                         "2026-03-01t10:00:00.000z",
                                         "ABCDEF00-0000-4000-8000-000000000005",
                                         "abcdef00-0000-4000-8000-000000000005"};
    // Pairs each text with all others in both orders and with itself. The entries with a zero byte
    // are given an explicit length, since a plain literal would end at that byte and the case
    // would be lost.
    for (const std::string& a : texts) {
        for (const std::string& b : texts) EXPECT_EQ(folded(a, b), JSText::localeCompare(a, b)) << a << " vs " << b;
    }
}

TEST(JSTextLessByCodeUnits, JavaScriptLessThan) {
    struct Case {
        const char* a;
        const char* b;
        bool expected;
    };
    // Plain byte order would get the U+1F600 and U+FFFF pair wrong: in UTF-8 the emoji starts with
    // 0xF0, above 0xEF, while its first unit 0xD83D is below 0xFFFF. The date rows show that texts
    // from iso() with four-digit years sort in time order without being parsed, because their
    // fields have a fixed width and the largest comes first.
    const Case cases[] = {
        {"", "a", true},
        {"a", "", false},
        {"a", "a", false},
        {"Z", "a", true},
        {"a", "Z", false},
        {"ab", "abc", true},
        // U+FFFF (one unit, 0xFFFF) after U+1F600 (first unit 0xD83D).
        {"\xF0\x9F\x98\x80", "\xEF\xBF\xBF", true},
        {"\xEF\xBF\xBF", "\xF0\x9F\x98\x80", false},
        // Two supplementary scalars with one high surrogate: the low one decides.
        {"x\xF0\x9F\x98\x80", "x\xF0\x9F\x98\x81", true},
        {"\xC3\xA9", "\xE4\xB8\x80", true},
        {"2024-01-01T00:00:00.000Z", "2024-01-01T00:00:00.001Z", true},
        {"0999-12-31T23:59:59.999Z", "1000-01-01T00:00:00.000Z", true},
        {"2024-05-01T10:00:00.000Z", "2024-05-01T09:59:59.999Z", false},
    };
    for (const Case& c : cases) {
        // The comparison is strict, so equal texts give false, as a sort predicate needs.
        EXPECT_EQ(JSText::lessByCodeUnits(c.a, c.b), c.expected) << c.a << " < " << c.b;
    }
}

}  // namespace
}  // namespace orvane
