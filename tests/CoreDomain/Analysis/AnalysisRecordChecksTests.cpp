/*
 * Checks the rules for texts, single fields, comparisons and object keys in analysis records. The
 * first two tests are tables: small factories bind a value or a changed fixture to one check, and
 * a loop at the end runs the rows and reports a failing one by name. The field rows for ranges and
 * attempts start from a fixture and change one or two members, so a refusal points at one rule.
 * The last two tests cover equality by printed text and the required and optional key lists, where
 * a refusal is an exception rather than false.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CoreDomain/Analysis/AnalysisRecordChecks.hpp"
#include "CoreDomain/Analysis/AnalysisFixtures.hpp"

namespace orvane {
namespace {

using namespace analysis_fixtures;
namespace checks = AnalysisRecordChecks;

// Rows come in pairs around a limit, such as 64 and 65 bytes for a label or 96 and 97 for a
// heading, so moving a limit by one breaks a row. U+0085 shows how the functions differ:
// collapsing keeps it as ordinary text, while a label that contains it is refused.
TEST(AnalysisRecordChecksTest, NormalisedTexts) {
    using Normaliser = std::function<std::optional<std::string>(std::string_view)>;
    const Normaliser collapse = [](std::string_view text) { return checks::collapseWhitespace(text); };
    const Normaliser label = checks::topicPassageLabel;
    const Normaliser heading = checks::chapterHeading;
    // 21 full-width letters (63 bytes) and two plain ones: 65 bytes as given, 23 normalised.
    std::string wideLabel;
    // The three bytes are written as escapes so that the length does not depend on the compiler's
    // character set: 21 * 3 + 2 = 65. The normalised form would fit in 64 bytes, so the expected
    // refusal proves that the limit also applies to the text before normalising.
    for (int i = 0; i < 21; ++i) wideLabel += "\xEF\xBC\xA1";
    wideLabel += "ab";
    struct Case {
        const char* name;
        Normaliser normalise;
        std::string text;
        // An empty optional means the text is refused, which differs from an accepted text that is
        // empty.
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"ends trimmed", collapse, " \t a b \n", "a b"},
        {"tab, no-break and ideographic space become one", collapse, "a\t\u00A0\u3000b", "a b"},
        {"next line is no white space", collapse, "a\u0085b", "a\u0085b"},
        {"case and order kept", collapse, "B  a", "B a"},
        {"full-width upper case comes back plain lower case", label, "\uFF22\uFF35\uFF24\uFF27\uFF25\uFF34 Plan",
         "budget plan"},
        {"inner runs collapse", label, "  Q3   Roadmap ", "q3 roadmap"},
        {"five words", label, "one two three four five", "one two three four five"},
        {"six words", label, "one two three four five six", std::nullopt},
        {"64 bytes", label, std::string(64, 'a'), std::string(64, 'a')},
        {"65 bytes as given though 23 normalised", label, wideLabel, std::nullopt},
        {"65 bytes", label, std::string(65, 'a'), std::nullopt},
        {"zero-width joiner", label, "a\u200Db", std::nullopt},
        {"square bracket", label, "plan [draft]", std::nullopt},
        {"angle bracket", label, "a<b", std::nullopt},
        {"link", label, "see http://example.com", std::nullopt},
        {"blank", label, " \u3000 ", std::nullopt},
        {"C1 control", label, "a\u0085b", std::nullopt},
        {"heading keeps case", heading, "Budget  Review", "Budget Review"},
        {"heading of 8 words", heading, "a b c d e f g h", "a b c d e f g h"},
        {"heading of 9 words", heading, "a b c d e f g h i", std::nullopt},
        {"heading of 96 bytes", heading, std::string(96, 'H'), std::string(96, 'H')},
        {"heading of 97 bytes", heading, std::string(97, 'H'), std::nullopt},
        {"heading with a brace", heading, "Plan {x}", std::nullopt},
        {"heading in compatibility form", heading, "\uFB01nal Notes", "final Notes"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.normalise(c.text), c.expected) << c.name;
}

TEST(AnalysisRecordChecksTest, FieldRules) {
    // The row that finishes at the start uses this value. The row one millisecond earlier spells
    // its date out, so it must be changed together with the fixture's startedAt.
    const JSValue started(startedAt);
    // Builds a fresh attempt and applies the change when the row runs, so rows cannot affect one
    // another. The last list holds input statuses, not run statuses: "processing" passes as a
    // status below although only "completed" is listed, while an inputStatus of "incomplete" is
    // refused.
    const auto basics = [](std::function<JSObject(JSObject)> change) {
        return [change] {
            return checks::attemptBasics(change(attemptBasics(uuid(1), "completed", "v1")), {"v1"}, {"completed"});
        };
    };
    // An empty optional takes the member out, whereas JSValue(nullptr) keeps it with a null value,
    // and the rules treat the two differently. The returned closure holds the key as a view, so
    // pass a literal or other text that outlives the table.
    const auto setting = [](std::string_view key, std::optional<JSValue> value) {
        return [key, value](JSObject attempt) {
            attempt.set(key, value);
            return attempt;
        };
    };
    // Replaces one member of a range. The row with endMs 0 counts as start equal to end only while
    // the fixture starts at 0, and the row with startMs 1001 needs a fixture that ends before
    // that.
    const auto range = [](std::string_view key, JSValue value) {
        return [key, value] {
            JSObject passage = sourceRange("s1");
            passage.set(key, value);
            return checks::sourceRange(passage);
        };
    };
    // The closure owns a copy of the value and passes the address of that copy, so the pointer
    // stays valid whenever the row runs. The date, text and numbered factories work the same way.
    const auto integer = [](JSValue value) { return [value] { return checks::integer(&value, 32'768); }; };
    const auto date = [](JSValue value) { return [value] { return checks::date(&value); }; };
    // The maximum counts UTF-16 units, not bytes or characters: U+1F600 is one character but two
    // units, so it fails a maximum of 1.
    const auto text = [](JSValue value, std::int64_t maximum) {
        return [value, maximum] { return checks::text(&value, maximum); };
    };
    // The digits argument counts what may follow the first digit. With 8, "s" and nine digits pass
    // and ten fail; with 2, "c255" passes and "c1000" fails. Zero is allowed only alone, so "s0"
    // passes and "s07" does not.
    const auto numbered = [](JSValue value, char prefix, int digits) {
        return [value, prefix, digits] { return checks::numbered(&value, prefix, digits); };
    };
    struct Case {
        const char* name;
        std::function<bool()> check;
        bool expected;
    };
    // Several rows sit one step past a bound: seven days are 604,800,000 ms, so an endMs of
    // 604,800,001 is refused. A time range may be empty but a text range may not, which is why 0
    // passes for endMs and fails for textEnd.
    const std::vector<Case> cases = {
        {"integer at the maximum", integer(JSValue(32'768)), true},
        {"integer with a fraction", integer(JSValue(32'768.5)), false},
        {"negative integer", integer(JSValue(-1)), false},
        {"digits in a string", integer(JSValue("32768")), false},
        {"infinite integer", integer(JSValue(std::numeric_limits<double>::infinity())), false},
        {"integer above the maximum", integer(JSValue(32'769)), false},
        {"integer above 2^53 - 1",
         [] {
             // This is 2^53, one more than the largest integer a double holds without ambiguity.
             // The maximum of 1e300 is far above it, so only the fixed ceiling can refuse the
             // value.
             const JSValue big(9'007'199'254'740'992.0);
             return checks::integer(&big, 1e300);
         },
         false},
        {"absent integer", [] { return checks::integer(nullptr, 1); }, false},
        {"canonical date", date(JSValue("2026-03-01T12:00:00.000Z")), true},
        {"date with an offset", date(JSValue("2026-03-01T12:00:00.000+01:00")), false},
        {"date without milliseconds", date(JSValue("2026-03-01T12:00:00Z")), false},
        {"date with a six-digit year", date(JSValue("+002026-03-01T12:00:00.000Z")), false},
        {"February 30", date(JSValue("2026-02-30T12:00:00.000Z")), false},
        {"date as a number", date(JSValue(1'772'366'400'000.0)), false},
        {"plain text", text(JSValue("ok"), 2), true},
        {"text one unit too long", text(JSValue("abc"), 2), false},
        {"astral text counts two units", text(JSValue("\U0001F600"), 1), false},
        {"blank text", text(JSValue(" \u3000"), 10), false},
        {"text with U+0001", text(JSValue("a\u0001"), 10), false},
        {"text with a line feed", text(JSValue("a\nb"), 10), false},
        {"text with U+007F", text(JSValue("a\u007F"), 10), false},
        {"text with a C1 control", text(JSValue("a\u0085"), 10), true},
        {"text with a format character", text(JSValue("a\u200Bb"), 10), true},
        {"s0", numbered(JSValue("s0"), 's', 8), true},
        {"s and nine digits", numbered(JSValue("s123456789"), 's', 8), true},
        {"s and ten digits", numbered(JSValue("s1234567890"), 's', 8), false},
        {"leading zero", numbered(JSValue("s07"), 's', 8), false},
        {"capital prefix", numbered(JSValue("S1"), 's', 8), false},
        {"prefix alone", numbered(JSValue("s"), 's', 8), false},
        {"letter after the digits", numbered(JSValue("s1a"), 's', 8), false},
        {"c and three digits", numbered(JSValue("c255"), 'c', 2), true},
        {"c and four digits", numbered(JSValue("c1000"), 'c', 2), false},
        {"source range", range("reference", JSValue("s1")), true},
        {"start equal to end", range("endMs", JSValue(0)), true},
        {"empty text range", range("textEnd", JSValue(0)), false},
        {"end past seven days", range("endMs", JSValue(604'800'001)), false},
        {"unknown source", range("source", JSValue("speaker")), false},
        {"reference without s", range("reference", JSValue("x1")), false},
        {"segment of 201 units", range("segmentId", JSValue(std::string(201, 'x'))), false},
        {"text end past the bound", range("textEnd", JSValue(32'769)), false},
        {"start after end", range("startMs", JSValue(1001)), false},
        {"attempt basics", basics(setting("id", JSValue(uuid(1)))), true},
        {"processing with a finish date", basics([](JSObject a) {
             // Only the status changes here, so the finish date of the completed fixture remains
             // and contradicts a running attempt.
             a.set("status", JSValue("processing"));
             return a;
         }),
         false},
        {"processing without the finish member", basics([](JSObject a) {
             a.set("status", JSValue("processing"));
             // Takes the member out entirely. A running attempt must still carry finishedAt, so
             // absence is refused where the null in the next row is accepted.
             a.set("finishedAt", std::nullopt);
             return a;
         }),
         false},
        {"processing with a null finish", basics([](JSObject a) {
             a.set("status", JSValue("processing"));
             a.set("finishedAt", JSValue(nullptr));
             return a;
         }),
         true},
        {"completed with a null finish", basics(setting("finishedAt", JSValue(nullptr))), false},
        {"finish a millisecond before the start", basics(setting("finishedAt", JSValue("2026-03-01T11:59:59.999Z"))),
         false},
        {"finish at the start", basics(setting("finishedAt", started)), true},
        {"unknown status", basics(setting("status", JSValue("done"))), false},
        {"null revision", basics(setting("transcriptRevisionId", JSValue(nullptr))), false},
        {"upper-case revision",
         basics(setting("transcriptRevisionId", JSValue("ABCDEF00-0000-4000-8000-000000000001"))), true},
        {"upper-case digest", basics(setting("transcriptSha256", JSValue(std::string(64, 'A')))), false},
        {"another provider", basics(setting("providerId", JSValue("openai"))), false},
        {"another location", basics(setting("processingLocation", JSValue("cloud"))), false},
        {"absent analysis version", basics(setting("analysisVersion", std::nullopt)), false},
        {"unlisted input status", basics(setting("inputStatus", JSValue("incomplete"))), false},
        {"null model version", basics(setting("modelVersion", JSValue(nullptr))), true},
        {"model version of 201 units", basics(setting("modelVersion", JSValue(std::string(201, 'm')))), false},
        {"null message", basics(setting("message", JSValue(nullptr))), false},
        {"message of 1000 units", basics(setting("message", JSValue(std::string(1000, 'm')))), true},
    };
    // The checks run here, not while the table is built, so an exception from one would end the
    // test without naming its row.
    for (const Case& c : cases) EXPECT_EQ(c.check(), c.expected) << c.name;
}

TEST(AnalysisRecordChecksTest, SameComparesCompactTextsWithKeyOrder) {
    const JSValue a = json(R"({"a":1,"b":[2,3]})");
    const JSValue reordered = json(R"({"b":[2,3],"a":1})");
    // Differs from the first text in spacing and in writing 1.0 for 1. Both vanish when the parsed
    // value is printed compactly, whereas a changed key order stays visible.
    const JSValue spaced = json(R"({ "a" : 1.0, "b" : [2, 3] })");
    EXPECT_TRUE(checks::same(&a, &spaced));
    EXPECT_FALSE(checks::same(&a, &reordered));
    // The cast gives the argument a pointer type, which selects the form for single values rather
    // than the one for arrays. Two absent values are equal, but an absent and a present one are
    // not, in either order.
    EXPECT_TRUE(checks::same(static_cast<const JSValue*>(nullptr), nullptr));
    EXPECT_FALSE(checks::same(&a, nullptr));
    EXPECT_FALSE(checks::same(nullptr, &a));
    EXPECT_TRUE(checks::same(JSValue::Array{a}, JSValue::Array{spaced}));
    EXPECT_FALSE(checks::same(JSValue::Array{a}, JSValue::Array{reordered}));
    // The first elements match, so only the differing lengths can make this false.
    EXPECT_FALSE(checks::same(JSValue::Array{a}, JSValue::Array{a, a}));
}

TEST(AnalysisRecordChecksTest, ObjectRefusesMissingAndUnknownKeys) {
    const JSValue value = json(R"({"a":1,"b":2})");
    // Comparing addresses proves that the result refers to the object inside the value, not to a
    // copy, so it must not outlive that value. The absent "c" is accepted because it is optional.
    EXPECT_EQ(&checks::object(&value, {"a"}, {"b", "c"}), value.object());
    EXPECT_THROW(checks::object(&value, {"a"}), AnalysisRecordInvalid);
    // Listing "b" as optional leaves the missing "c" as the only reason to throw; the call before
    // it fails on the unlisted "b" instead.
    EXPECT_THROW(checks::object(&value, {"a", "c"}, {"b"}), AnalysisRecordInvalid);
    const JSValue list = json("[]");
    // No keys are required, so the refusal comes from the kind of value alone.
    EXPECT_THROW(checks::object(&list, {}), AnalysisRecordInvalid);
    EXPECT_THROW(checks::object(nullptr, {}), AnalysisRecordInvalid);
}

}  // namespace
}  // namespace orvane
