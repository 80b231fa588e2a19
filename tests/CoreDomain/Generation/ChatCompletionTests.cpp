/*
 * Feeds whole answers as raw bytes to ChatCompletion::read and checks which ones it accepts and
 * what it reads out of them. A helper wraps a message in the surrounding answer, a table pairs
 * each input with its expected reading, and a second test covers how usage is kept. Rows whose
 * fault lies outside the message write out their own bytes instead of using the helper.
 */
#include <gtest/gtest.h>

#include "CoreDomain/Generation/ChatCompletion.hpp"

namespace orvane {
namespace {

// One answer around a first message (and optional extra choices or top-level members).
std::string answer(const std::string& message, const std::string& finish = R"("stop")", const std::string& more = "",
                   const std::string& top = "") {
    // The pieces are pasted in as raw JSON, so a textual finish reason brings its own quotes while
    // null and 1 go in bare. The extra choices land right after the first choice's closing brace
    // and the top-level members right after the array's bracket, so both must begin with a comma
    // when given.
    return R"({"id":"c1","model":"m","created":1,"choices":[{"index":0,"message":)" + message + R"(,"finish_reason":)" +
           finish + "}" + more + "]" + top + "}";
}

// Table of answers with the reading each must give. A rejected row needs no further columns, since
// nothing is compared after the rejection.
TEST(ChatCompletion, Readings) {
    struct Case {
        const char* name;
        std::string bytes;
        bool accepted;
        std::string text = "";
        std::int64_t toolCalls = 0;
        // The reason after mapping to a small set: tool_calls and function_call both become
        // tool-calls, and an unknown word such as eos_token becomes other.
        std::string finish = "stop";
        // The provider's own word, kept unchanged. It is empty both when the answer holds null and
        // when the member is missing, and the mapped reason is then other.
        std::optional<std::string> raw = "stop";
        bool refused = false;
    };
    // Used twice in one row with the same id and still counted as 2, so repeated calls are not
    // merged.
    const std::string call = R"({"id":"t","type":"function","function":{"name":"f","arguments":"{}"}})";
    // Neighbouring rows mark where leniency ends. Text parts are joined and an image part is
    // skipped, so a, image, b reads as ab. A textual usage is ignored, but a textual total inside
    // a usage object rejects the answer; textual prompt details pass while textual completion
    // details do not. A constructor member is refused only when it holds a prototype. The stray
    // byte FF comes back as the three bytes EF BF BD, the UTF-8 form of the replacement character.
    const std::vector<Case> cases = {
        {"plain", answer(R"({"role":"assistant","content":"hi"})"), true, "hi"},
        {"second choice by the user",
         answer(R"({"role":"assistant","content":"hi"})", R"("stop")", R"(,{"message":{"role":"user","content":"x"}})"),
         false},
        {"content object", answer(R"({"content":{"a":1}})"), false},
        {"content number", answer(R"({"content":1})"), false},
        {"content boolean", answer(R"({"content":true})"), false},
        {"content null", answer(R"({"role":null,"content":null})"), true, ""},
        {"content parts",
         answer(
             R"({"content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{}},{"type":"text","text":"b"}]})"),
         true, "ab"},
        {"content part without a type", answer(R"({"content":[{"text":"a"}]})"), false},
        {"tool_calls null", answer(R"({"content":"","tool_calls":null})"), true, ""},
        {"two tool calls", answer(R"({"content":null,"tool_calls":[)" + call + "," + call + "]}", R"("tool_calls")"),
         true, "", 2, "tool-calls", "tool_calls"},
        {"arguments as an object", answer(R"({"tool_calls":[{"function":{"name":"f","arguments":{}}}]})"), false},
        {"thought signature as a number",
         answer(
             R"({"tool_calls":[{"function":{"name":"f","arguments":""},"extra_content":{"google":{"thought_signature":1}}}]})"),
         false},
        {"function_call", answer(R"({"content":"x"})", R"("function_call")"), true, "x", 0, "tool-calls",
         "function_call"},
        {"content_filter", answer(R"({"content":"x"})", R"("content_filter")"), true, "x", 0, "content-filter",
         "content_filter"},
        {"length", answer(R"({"content":"x"})", R"("length")"), true, "x", 0, "length", "length"},
        {"unknown reason", answer(R"({"content":"x"})", R"("eos_token")"), true, "x", 0, "other", "eos_token"},
        {"null reason", answer(R"({"content":"x"})", "null"), true, "x", 0, "other", std::nullopt},
        {"numeric reason", answer(R"({"content":"x"})", "1"), false},
        {"usage text ignored", answer(R"({"content":"x"})", R"("stop")", "", R"(,"usage":"many")"), true, "x"},
        {"usage total as text", answer(R"({"content":"x"})", R"("stop")", "", R"(,"usage":{"total_tokens":"9"})"),
         false},
        {"usage details as text",
         answer(R"({"content":"x"})", R"("stop")", "",
                R"(,"usage":{"prompt_tokens_details":"x","completion_tokens_details":null})"),
         true, "x"},
        {"completion details as text",
         answer(R"({"content":"x"})", R"("stop")", "", R"(,"usage":{"completion_tokens_details":"x"})"), false},
        {"__proto__ deep inside", answer(R"({"content":"x","extra":[{"a":{"__proto__":{}}}]})"), false},
        {"constructor with a prototype",
         answer(R"({"content":"x"})", R"("stop")", "", R"(,"x":{"constructor":{"prototype":1}})"), false},
        {"constructor holding a text", answer(R"({"content":"x","constructor":"y"})"), true, "x"},
        {"blank refusal", answer(R"({"content":"x","refusal":" \n "})"), true, "x"},
        {"refusal", answer(R"({"content":null,"refusal":"no"})"), true, "", 0, "stop", "stop", true},
        {"reasoning as a number", answer(R"({"content":"x","reasoning":2})"), false},
        {"id as a number", R"({"id":1,"choices":[{"message":{}}]})", false},
        {"created as text", R"({"created":"1","choices":[{"message":{}}]})", false},
        {"no finish reason", R"({"choices":[{"message":{"content":"x"}}]})", true, "x", 0, "other", std::nullopt},
        {"no choices", R"({"id":"c"})", false},
        {"empty choices", R"({"choices":[]})", false},
        {"message missing", R"({"choices":[{"finish_reason":"stop"}]})", false},
        {"top level array", R"([{"choices":[]}])", false},
        {"not JSON", "{", false},
        {"invalid UTF-8 replaced", "{\"choices\":[{\"message\":{\"content\":\"a\xff\"}}]}", true, "a\xEF\xBF\xBD", 0,
         "other", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = ChatCompletion::read(c.bytes);
        // An assertion rather than an expectation, because the checks below dereference the result
        // and would be undefined on an empty one. The first mismatch therefore ends the whole
        // table, and the name tells which row it was.
        ASSERT_EQ(read.has_value(), c.accepted) << c.name;
        if (!read) continue;
        EXPECT_EQ(read->text, c.text) << c.name;
        EXPECT_EQ(read->toolCalls, c.toolCalls) << c.name;
        EXPECT_EQ(read->finishReason, c.finish) << c.name;
        EXPECT_EQ(read->rawFinishReason, c.raw) << c.name;
        EXPECT_EQ(read->refused, c.refused) << c.name;
    }
}

// Usage is optional in the reading: an object is kept, while an array leaves it empty without
// rejecting the answer.
TEST(ChatCompletion, UsageIsKeptOnlyAsAnObject) {
    const auto with = ChatCompletion::read(
        answer(R"({"content":"x"})", R"("stop")", "", R"(,"usage":{"prompt_tokens":3,"completion_tokens":null})"));
    ASSERT_TRUE(with && with->usage);
    // The null member survives, so the object is carried over as sent and not reduced to the
    // members that hold numbers.
    EXPECT_EQ(JSValue(*with->usage).compact(), R"({"prompt_tokens":3,"completion_tokens":null})");
    const auto without = ChatCompletion::read(answer(R"({"content":"x"})", R"("stop")", "", R"(,"usage":[1])"));
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->usage);
}

}  // namespace
}  // namespace orvane
