/*
 * Pins down how stored JSON settings for a meeting generation server become a checked
 * configuration, or a GenerationProviderError whose message tells the user what to change. The
 * tests start from one accepted settings object, change a few members and compare the outcome, so
 * a row shows just what it alters. Endpoint parsing and budget resolution are tested on their own
 * and again through validate, which brings them together. The order of the checks is part of the
 * contract: when two members are bad, the expected message tells which one is looked at first.
 */
#include <gtest/gtest.h>

#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/LocalGenerationConfig.hpp"

namespace orvane {
namespace {

constexpr const char* endpointMessage = "Use a server address on this computer, such as http://127.0.0.1:8000/v1.";
constexpr const char* configLimitsMessage = "Choose a model and valid context/output token limits.";

// Accepted rows show the rewriting: localhost becomes the numeric loopback address, port 80 is
// dropped as the http default, and one trailing slash goes. Refused rows come close to the
// accepted ones: ports 0 and 65536 sit just outside 1 to 65535, 08000 has a leading zero, and the
// row with an @ puts the loopback address in the user part of the URL, so the real host is another
// one.
TEST(LocalGenerationConfig, EndpointTable) {
    struct Case {
        const char* input;
        const char* expected;  // nullptr: refused
    };
    const Case cases[] = {
        {"http://localhost:8000/v1/", "http://127.0.0.1:8000/v1"},
        {"http://[::1]/v1", "http://[::1]/v1"},
        {"http://127.0.0.1:80/v1", "http://127.0.0.1/v1"},
        {"http://localhost/v1", "http://127.0.0.1/v1"},
        {"http://127.0.0.1:65535/v1", "http://127.0.0.1:65535/v1"},
        {"http://[::1]:1234/v1/", "http://[::1]:1234/v1"},
        {"http://127.0.0.1:0/v1", nullptr},
        {"http://127.0.0.1:08000/v1", nullptr},
        {"http://127.0.0.1:123456/v1", nullptr},
        {"http://127.0.0.1:65536/v1", nullptr},
        {"http://127.0.0.1:/v1", nullptr},
        {"http://127.0.0.1:8000", nullptr},
        {"http://127.0.0.1", nullptr},
        {"http://127.0.0.1:8000/v1/models", nullptr},
        {"http://127.0.0.1:8000/v1?x=1", nullptr},
        {"https://127.0.0.1:8000/v1", nullptr},
        {"HTTP://127.0.0.1:8000/v1", nullptr},
        {"http://127.0.0.10/v1", nullptr},
        {"http://192.168.1.2/v1", nullptr},
        {"http://127.0.0.1@example/v1", nullptr},
        {"http://localhost.example/v1", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const JSValue value(c.input);
        if (c.expected) {
            EXPECT_EQ(LocalGenerationConfig::endpoint(&value), c.expected);
        } else {
            // EXPECT_THROW would not give access to the caught error, whose message is compared
            // here. ADD_FAILURE records the row and lets the loop go on to the next one.
            try {
                LocalGenerationConfig::endpoint(&value);
                ADD_FAILURE() << "accepted";
            } catch (const GenerationProviderError& error) {
                EXPECT_EQ(error.message(), endpointMessage);
            }
        }
    }
    const JSValue number(8000);
    EXPECT_THROW(LocalGenerationConfig::endpoint(&number), GenerationProviderError);
    EXPECT_THROW(LocalGenerationConfig::endpoint(nullptr), GenerationProviderError);
    // The address has 19 characters, and 240 more slashes make 259. One trailing slash is accepted
    // in the table, so this shows that slashes are not stripped without limit.
    const JSValue longAddress("http://127.0.0.1/v1" + std::string(240, '/'));
    EXPECT_THROW(LocalGenerationConfig::endpoint(&longAddress), GenerationProviderError);
}

// Builds the baseline that validate accepts, then applies the changes in order, so a later entry
// for the same key wins. std::nullopt takes the member out, while JSValue(nullptr) stores a JSON
// null. The tables rely on that difference: a null thinking mode is refused and an absent one is
// accepted.
JSValue settings(std::initializer_list<std::pair<std::string_view, std::optional<JSValue>>> changes) {
    JSValue value = JSValue::obj({{"endpoint", JSValue("http://localhost:8000/v1/")},
                                  {"model", JSValue("local-model")},
                                  {"contextWindowTokens", JSValue(32768)},
                                  {"maxOutputTokens", JSValue(2048)}});
    for (const auto& [key, member] : changes) value.object()->set(key, member);
    return value;
}

// Turns the outcome into a string so that one comparison covers both kinds of row; an empty string
// means validate returned. Another exception type is not caught here and fails the test.
std::string failure(const JSValue& value) {
    try {
        LocalGenerationConfig::validate(&value);
        return "";
    } catch (const GenerationProviderError& error) {
        return error.message();
    }
}

TEST(LocalGenerationConfig, ValidateTable) {
    struct Case {
        const char* name;
        JSValue value;
        std::string message;
    };
    // The window must exceed the output limit by more than 1024 tokens. Manual 4096 with 3072
    // leaves exactly 1024 and is refused. Automatic output is at least 4096, so a window of 5120
    // leaves 1024 and fails, while 5121 leaves 1025 and passes. The stored output of 100 is
    // refused in automatic mode too, so the stored number has to be valid even when the mode
    // computes another one.
    const Case cases[] = {
        {"defaults", settings({}), ""},
        {"not an object", JSValue(JSValue::Array{}), "Invalid meeting generation data."},
        {"thinking mode null", settings({{"thinkingMode", JSValue(nullptr)}}), "Choose a supported thinking mode."},
        {"thinking mode other", settings({{"thinkingMode", JSValue("deep")}}), "Choose a supported thinking mode."},
        {"budget mode null", settings({{"outputBudgetMode", JSValue(nullptr)}}),
         "Choose automatic or manual output budgeting."},
        {"model of blanks", settings({{"model", JSValue("   ")}}), configLimitsMessage},
        {"model of 200 units", settings({{"model", JSValue(std::string(200, 'm'))}}), ""},
        {"model of 201 units", settings({{"model", JSValue(std::string(201, 'm'))}}), configLimitsMessage},
        {"model with a tab", settings({{"model", JSValue("a\tb")}}), configLimitsMessage},
        {"model missing", settings({{"model", std::nullopt}}), configLimitsMessage},
        {"thinking checked before model", settings({{"model", std::nullopt}, {"thinkingMode", JSValue(1)}}),
         "Choose a supported thinking mode."},
        {"output limit missing", settings({{"maxOutputTokens", std::nullopt}}), configLimitsMessage},
        {"automatic, 32768", settings({{"outputBudgetMode", JSValue("automatic")}}), ""},
        {"automatic, 5120",
         settings({{"outputBudgetMode", JSValue("automatic")}, {"contextWindowTokens", JSValue(5120)}}),
         configLimitsMessage},
        {"automatic, 5121",
         settings({{"outputBudgetMode", JSValue("automatic")}, {"contextWindowTokens", JSValue(5121)}}), ""},
        {"automatic, stored output 100",
         settings({{"outputBudgetMode", JSValue("automatic")}, {"maxOutputTokens", JSValue(100)}}),
         configLimitsMessage},
        {"manual, output too near the window",
         settings({{"contextWindowTokens", JSValue(4096)}, {"maxOutputTokens", JSValue(3072)}}), configLimitsMessage},
        {"bad estimate", settings({{"tokenEstimate", JSValue("bytes")}}), configLimitsMessage},
        {"bad endpoint", settings({{"endpoint", JSValue("http://example.com/v1")}}), endpointMessage},
        {"budget checked before endpoint", settings({{"endpoint", JSValue(1)}, {"maxOutputTokens", JSValue(1)}}),
         configLimitsMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure(c.value), c.message);
    }
    EXPECT_THROW(LocalGenerationConfig::validate(nullptr), GenerationProviderError);
}

TEST(LocalGenerationConfig, ConfigFields) {
    // Gives each optional flag the value that differs from the absent case checked further down,
    // so a member that validate failed to read would show.
    const JSValue full = settings({
        {"model", JSValue("  local-model  ")},
        {"thinkingMode", JSValue("qwen-non-thinking")},
        {"tokenEstimate", JSValue("text-v1")},
        {"outputBudgetMode", JSValue("automatic")},
        {"briefRequests", JSValue("reliable-v1")},
        {"briefAskAgain", JSValue(false)},
    });
    const auto config = LocalGenerationConfig::validate(&full);
    EXPECT_EQ(config.endpoint, "http://127.0.0.1:8000/v1");
    EXPECT_EQ(config.model, "local-model");
    // The stored numbers, not the automatic output limit.
    EXPECT_EQ(config.budget, (MeetingBriefBudget{32768, 2048, MeetingBriefBudget::InputEstimate::text}));
    EXPECT_TRUE(config.qwenNonThinking);
    EXPECT_TRUE(config.reliable);
    EXPECT_FALSE(config.askAgain);

    struct Flags {
        const char* name;
        JSValue value;
        bool reliable;
        bool askAgain;
    };
    // Each flag reacts to one exact value: the text reliable-v1 turns reliable on, and the boolean
    // false turns askAgain off. Another version, another type or a null is accepted and gives the
    // same result as an absent member, unlike the thinking mode, where a null is refused.
    const Flags flags[] = {
        {"absent", settings({}), false, true},
        {"other version", settings({{"briefRequests", JSValue("reliable-v2")}}), false, true},
        {"boolean requests", settings({{"briefRequests", JSValue(true)}}), false, true},
        {"ask again as text", settings({{"briefAskAgain", JSValue("false")}}), false, true},
        {"ask again null", settings({{"briefAskAgain", JSValue(nullptr)}}), false, true},
    };
    for (const auto& f : flags) {
        SCOPED_TRACE(f.name);
        const auto parsed = LocalGenerationConfig::validate(&f.value);
        EXPECT_EQ(parsed.reliable, f.reliable);
        EXPECT_EQ(parsed.askAgain, f.askAgain);
        // The baseline holds neither thinkingMode nor tokenEstimate and no row adds them, so these
        // two lines check the defaults.
        EXPECT_FALSE(parsed.qwenNonThinking);
        EXPECT_EQ(parsed.budget.estimate, MeetingBriefBudget::InputEstimate::bytes);
    }
}

TEST(LocalGenerationConfig, ResolveLocalBudgetTable) {
    struct Case {
        double context;
        bool automatic;
        std::optional<std::int64_t> output;  // none: refused
    };
    // Automatic output is half the window rounded down, held between 4096 and 16384: 20001 gives
    // 10000, 262144 stops at 16384, and 5121 has a half of 2560, which is raised to 4096. With
    // automatic false the baseline's stored 2048 comes back unchanged.
    const Case cases[] = {{32768, true, 16384}, {8192, true, 4096},   {5120, true, std::nullopt}, {5121, true, 4096},
                          {20000, true, 10000}, {20001, true, 10000}, {262144, true, 16384},      {8192, false, 2048}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context);
        const JSValue context(c.context);
        // The stored text-v1 must have no effect here: the budget comes back with the byte
        // estimate, whereas validate reports the stored one.
        const JSValue object = settings({{"contextWindowTokens", context}, {"tokenEstimate", JSValue("text-v1")}});
        if (c.output) {
            const auto budget = LocalGenerationConfig::resolveLocalBudget(*object.object(), c.automatic);
            EXPECT_EQ(budget.maxOutputTokens, *c.output);
            EXPECT_EQ(budget.contextWindowTokens, static_cast<std::int64_t>(c.context));
            EXPECT_EQ(budget.estimate, MeetingBriefBudget::InputEstimate::bytes);
        } else {
            EXPECT_THROW(LocalGenerationConfig::resolveLocalBudget(*object.object(), c.automatic),
                         GenerationProviderError);
        }
    }
}

}  // namespace
}  // namespace orvane
