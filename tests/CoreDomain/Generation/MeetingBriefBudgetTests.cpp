/*
 * Checks the arithmetic that decides whether a prompt fits a model's context window: the two ways
 * to measure input, the limits on the configured numbers, and the refusal when input, output and a
 * reserve exceed the window. The token estimate is tested twice, against hand-counted texts and
 * against a plain scalar-by-scalar walk kept here as the reference. That walk defines the expected
 * count, so a change to the weights has to be made in both places. Refusals are compared by
 * message, because the tests tell the failure cases apart by their wording.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/MeetingBriefBudget.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {
namespace {

constexpr const char* limitsMessage = "Choose a model and valid context/output token limits.";
constexpr const char* bytesMessage =
    "This input exceeds the configured context budget using a conservative UTF-8 byte estimate. No text was "
    "truncated or sent. Use a shorter input or a provider configuration with sufficient context.";

// Runs the body and returns the error's message, or an empty string if nothing was thrown, so a
// missing refusal appears as a mismatch against the expected text. The RPC code is checked on the
// way, which gives each refusal tested through this helper the same check.
std::string failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const GenerationProviderError& error) {
        EXPECT_EQ(error.rpcCode(), -32000);
        return error.message();
    }
    return "";
}

TEST(MeetingBriefBudget, EstimatedTokensTable) {
    struct Case {
        const char* text;
        std::int64_t tokens;
    };
    // In "hello, world!" the two words have five letters and cost two tokens each, and the comma
    // and the exclamation mark cost one each. The single space is free, so the sum is 6 and the
    // result (66 + 9) / 10 = 7. Digits are not grouped like letters: "1234" sums to 4 and gives 5.
    const Case cases[] = {
        {"", 0},
        {"a", 2},
        {"hello world", 5},
        {"hello, world!", 7},
        {"a  b", 4},
        {"a\nb", 4},
        {"1234", 5},
        {"h\u00e9llo w\u00f6rld", 5},  // one two-byte letter in each word
        {"\u4f1a\u8b70", 5},
        {"\U0001F600", 5},
        {"abcd\n", 3},
        {"  ", 2},
        {"\tword", 3},      // a leading break run costs one
        {"a\r\n\r\nb", 4},  // one run however long
        {"abcdefgh", 3},    // eight letters, two tokens
        {"abcde", 3},       // a partial group costs a whole token
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MeetingBriefBudget::estimatedTokens(c.text), c.tokens) << '"' << c.text << '"';
    }
}

// The walk over scalars exactly as written, to check the block-wise count
// against on generated texts.
std::int64_t walkedTokens(std::string_view text) {
    // Rounds a word's weight up to whole groups of four: 5 gives 2 and 0 gives 0. Because zero
    // costs nothing, the branches below can close a word without asking whether one is open.
    const auto words = [](std::int64_t weight) { return (weight + 3) / 4; };
    std::int64_t total = 0, weight = 0, spaces = 0;
    bool lineBreak = false;
    // The loop ends only because decodeScalar reports a length of at least one at each position,
    // ill-formed bytes included.
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = decodeScalar(text, at);
        at += decoded.length;
        const char32_t c = decoded.scalar;
        // A space closes the word but is not charged yet, since its cost depends on how long the
        // blank run becomes.
        if (c == ' ') {
            total += words(weight), weight = 0, ++spaces;
            continue;
        }
        // One tab or line break is enough to make the run cost a token. The space count is left
        // alone, so a run that mixes spaces and breaks is still charged once.
        if (c == '\t' || c == '\n' || c == '\r') {
            total += words(weight), weight = 0, lineBreak = true;
            continue;
        }
        // The run is settled when the next visible scalar arrives: one space is free, while two or
        // more, or a run with a break, cost one token in total. Both markers are then cleared, or
        // the same run would be charged again.
        if (spaces > 1 || lineBreak) ++total;
        spaces = 0, lineBreak = false;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            ++weight;
        } else if (c >= 0x80 && c <= 0x7FF) {
            weight += 2;
        } else {
            // Other scalars stand alone. The open word is closed first, then ASCII signs and
            // digits cost 1, scalars below 0x10000 cost 2 and higher ones 4.
            total += words(weight) + (c < 0x80 ? 1 : c < 0x10000 ? 2 : 4), weight = 0;
        }
    }
    // The end of the text closes the last word and settles a trailing run, as no further scalar
    // will do it. "abcd\n" costs 1 + 1 = 2, which becomes (22 + 9) / 10 = 3.
    total += words(weight);
    if (spaces > 1 || lineBreak) ++total;
    // Adds a tenth and rounds up in integer arithmetic.
    return (11 * total + 9) / 10;
}

TEST(MeetingBriefBudget, EstimatedTokensAgreesWithTheScalarWalkOnGeneratedTexts) {
    // Pieces that cross the 64-byte blocks of the count in every way: long
    // words, blank runs, two-, three- and four-byte scalars, ill-formed and
    // cut sequences, surrogates and overlong forms.
    const char* pieces[] = {"a",
                            "Zq",
                            "word",
                            "abcdefghijklmnopq",
                            " ",
                            "  ",
                            "\t",
                            "\n",
                            "\r\n",
                            ",",
                            "7",
                            "\u00e9",
                            "\u07ff",
                            "\u0800",
                            "\u4f1a",
                            "\ufffd",
                            "\U0001F600",
                            "\xff",
                            "\xc3",
                            "\x80",
                            "\xe2\x82",
                            "\xed\xa0\x80",
                            "\xe0\x80\xaf",
                            "\xf4\x90\x80\x80",
                            "\xc0\xaf"};
    // The seed is fixed and the standard defines the engine's sequence, so each run builds the
    // same texts and a failure can be repeated.
    std::mt19937 random(64);
    for (int round = 0; round < 20'000; ++round) {
        std::string text;
        const int count = static_cast<int>(random() % 300);
        // Joining pieces also makes sequences that no single piece holds: "\xc3" followed by
        // "\x80" becomes one well-formed two-byte letter.
        for (int i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
        // ASSERT stops at the first mismatch, so one error does not print thousands of long texts.
        ASSERT_EQ(MeetingBriefBudget::estimatedTokens(text), walkedTokens(text)) << testing::PrintToString(text);
    }
}

TEST(MeetingBriefBudget, ValidateTable) {
    struct Case {
        const char* json;
        std::optional<MeetingBriefBudget> expected;
        const char* message;
    };
    using E = MeetingBriefBudget::InputEstimate;
    // With an output of 128 the window must be above 128 + 1024 = 1152, so 1152 fails and 1153
    // passes. The upper ends are 262144 and 16384, both inclusive. An absent tokenEstimate means
    // bytes, yet the text "bytes" and a null are refused: text-v1 is the one accepted value.
    const Case cases[] = {
        {R"({"contextWindowTokens":1152,"maxOutputTokens":128})", std::nullopt, limitsMessage},
        {R"({"contextWindowTokens":1153,"maxOutputTokens":128})", MeetingBriefBudget{1153, 128, E::bytes}, ""},
        {R"({"contextWindowTokens":262144,"maxOutputTokens":16384})", MeetingBriefBudget{262144, 16384, E::bytes}, ""},
        {R"({"contextWindowTokens":262145,"maxOutputTokens":128})", std::nullopt, limitsMessage},
        {R"({"contextWindowTokens":262144,"maxOutputTokens":16385})", std::nullopt, limitsMessage},
        {R"({"contextWindowTokens":1024.5,"maxOutputTokens":128})", std::nullopt, limitsMessage},
        {R"({"contextWindowTokens":4096,"maxOutputTokens":127})", std::nullopt, limitsMessage},
        {R"({"contextWindowTokens":"4096","maxOutputTokens":1024})", std::nullopt, limitsMessage},
        {R"({"maxOutputTokens":1024})", std::nullopt, limitsMessage},
        {R"({"contextWindowTokens":4096,"maxOutputTokens":1024,"other":true})",
         MeetingBriefBudget{4096, 1024, E::bytes}, ""},
        {R"({"contextWindowTokens":4096,"maxOutputTokens":1024,"tokenEstimate":"text-v1"})",
         MeetingBriefBudget{4096, 1024, E::text}, ""},
        {R"({"contextWindowTokens":4096,"maxOutputTokens":1024,"tokenEstimate":"bytes"})", std::nullopt, limitsMessage},
        {R"({"contextWindowTokens":4096,"maxOutputTokens":1024,"tokenEstimate":null})", std::nullopt, limitsMessage},
        {R"({"contextWindowTokens":4096,"maxOutputTokens":1024,"tokenEstimate":1})", std::nullopt, limitsMessage},
        {R"([4096,1024])", std::nullopt, "Invalid meeting generation data."},
        {R"("4096")", std::nullopt, "Invalid meeting generation data."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const JSValue value = JSValue::parse(c.json);
        if (c.expected) {
            EXPECT_EQ(MeetingBriefBudget::validate(&value), *c.expected);
        } else {
            EXPECT_EQ(failureOf([&] { MeetingBriefBudget::validate(&value); }), c.message);
        }
    }
    EXPECT_EQ(failureOf([] { MeetingBriefBudget::validate(nullptr); }), "Invalid meeting generation data.");
}

TEST(MeetingBriefBudget, SafeIntegerTable) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> expected;
    };
    // The range ends at 2^53 - 1 on both sides. 2^53 is itself an exact double but is refused,
    // because 2^53 + 1 rounds to the same value and the two could not be told apart.
    const Case cases[] = {{"9007199254740991", 9007199254740991},
                          {"-9007199254740991", -9007199254740991},
                          {"9007199254740992", std::nullopt},
                          {"1.5", std::nullopt},
                          {"\"1\"", std::nullopt},
                          {"null", std::nullopt},
                          {"1e300", std::nullopt},
                          {"-0", 0}};
    for (const auto& c : cases) {
        const JSValue value = JSValue::parse(c.json);
        EXPECT_EQ(MeetingBriefBudget::safeInteger(&value), c.expected) << c.json;
    }
    EXPECT_EQ(MeetingBriefBudget::safeInteger(nullptr), std::nullopt);
}

TEST(MeetingBriefBudget, AssertFitsCountsBytesOrTokensWithTheReserve) {
    // Room for input is 4096 - 1024 for output - 1024 in reserve = 2048. System and user text are
    // added together: 1000 + 1048 fits and one byte more does not.
    const MeetingBriefBudget bytes{4096, 1024, MeetingBriefBudget::InputEstimate::bytes};
    EXPECT_NO_THROW(bytes.assertFits(std::string(1000, 'x'), std::string(1048, 'y')));
    EXPECT_EQ(failureOf([&] { bytes.assertFits(std::string(1000, 'x'), std::string(1049, 'y')); }), bytesMessage);
    // Multi-byte text counts its UTF-8 bytes: 683 three-byte characters are 2,049 bytes.
    std::string wide;
    for (int i = 0; i < 683; ++i) wide += "\u4f1a";
    EXPECT_EQ(failureOf([&] { bytes.assertFits("", wide); }), bytesMessage);

    // counting returns a budget with the same limits and another estimate; the original is const
    // and still counts bytes below.
    const auto text = bytes.counting(MeetingBriefBudget::InputEstimate::text);
    EXPECT_EQ(text.contextWindowTokens, 4096);
    EXPECT_EQ(text.maxOutputTokens, 1024);
    // 2,048 letters in words of four are 512 words: T = 512, estimate 564.
    std::string words;
    for (int i = 0; i < 512; ++i) words += "abcd ";
    EXPECT_EQ(text.count(words), (11 * 512 + 9) / 10);
    EXPECT_EQ(bytes.count(words), 2560);
    // Twice 564 is well within 2048, while the same texts measured in bytes would be 5120 and be
    // refused.
    EXPECT_NO_THROW(text.assertFits(words, words));
    // Each digit is a token of its own, so 2200 digits are estimated at (24200 + 9) / 10 = 2420,
    // over the 2048 available. The text estimate has its own message.
    const std::string digits(2200, '7');
    EXPECT_EQ(failureOf([&] { text.assertFits("", digits); }),
              "This request is larger than the context limit. No text was sent.");
}

TEST(MeetingBriefBudget, InputOverTheUnitLimitIsRefusedUnderBothEstimates) {
    const std::string prompt(MeetingBriefBudget::maximumInputUnits + 1, 'a');
    const std::string exact(MeetingBriefBudget::maximumInputUnits, 'a');
    for (auto estimate : {MeetingBriefBudget::InputEstimate::bytes, MeetingBriefBudget::InputEstimate::text}) {
        // Uses the largest window and output that validate accepts. The size message must appear
        // under both estimates, not the one about the context limit.
        const MeetingBriefBudget budget{262144, 16384, estimate};
        EXPECT_EQ(failureOf([&] { budget.assertFits("", prompt); }), "The meeting brief input is too large.");
        EXPECT_EQ(failureOf([&] { budget.assertFits(prompt, ""); }), "The meeting brief input is too large.");
    }
    // The limit holds for each part, not for the sum: one part exactly at the limit plus one more
    // byte is still counted.
    EXPECT_EQ(MeetingBriefBudget::inputBytes(exact, "b"), MeetingBriefBudget::maximumInputUnits + 1);
    // Four-byte characters are two UTF-16 units: 2,097,153 of them are over the limit.
    std::string emoji;
    emoji.reserve(4 * 2'097'153);
    for (int i = 0; i < 2'097'153; ++i) emoji += "\U0001F600";
    EXPECT_EQ(failureOf([&] { MeetingBriefBudget::inputBytes("", emoji); }), "The meeting brief input is too large.");
}

TEST(GenerationProviderError, IsARPCFailureEqualByMessage) {
    const GenerationProviderError a("One.");
    // Binding to the base reference shows that handlers written for CoreRPCFailure see the same
    // code and text.
    const CoreRPCFailure& failure = a;
    EXPECT_EQ(failure.rpcCode(), -32000);
    EXPECT_STREQ(failure.what(), "One.");
    EXPECT_EQ(a, GenerationProviderError("One."));
    EXPECT_FALSE(a == GenerationProviderError("Two."));
}

}  // namespace
}  // namespace orvane
