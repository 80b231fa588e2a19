/*
 * Runs CustomAIProvider over the curl transport against a scripted test server, then compares the
 * requests it received and the results it led to. A test queues completions, calls generate with
 * settings and a prepared step, and reads the chat bodies back in order of arrival. The plain flow
 * sends one request, while the reliable flow adds a schema, falls back when the schema is refused,
 * and may ask a second time after an unusable answer. Unusable model text comes back as an
 * incomplete result with a warning, but bad keys, rejected requests, cancellation and timeouts are
 * thrown as GenerationProviderError. Model listing is tested last.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "BriefFixtures.hpp"
#include "CoreDomain/Generation/CustomAIProvider.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"
#include "CorePlatform/Http/CurlHTTPTransport.hpp"
#include "support/OpenAICompatibleServer.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace {

using test::OpenAICompatibleServer;
using namespace orvane::testing;

JSValue reference(const std::string& id) {
    return JSValue::obj({{"id", JSValue(id)},
                         {"segmentId", JSValue("seg-" + id)},
                         {"source", JSValue("microphone")},
                         {"startMs", JSValue(0)},
                         {"endMs", JSValue(1000)}});
}

// A final step citing passages S5, S7 and S9, asking for a title.
JSValue finalStep(bool title = true) {
    // The template version decides about the title: 3 asks for one and 2 does not. The step brings
    // a warning of its own, which the tests expect ahead of those the provider adds.
    return JSValue::obj({{"templateId", JSValue("meeting-brief")},
                         {"templateVersion", JSValue(title ? 3 : 2)},
                         {"phase", JSValue("synthesize")},
                         {"system", JSValue("You write meeting briefs.")},
                         {"prompt", JSValue("S5: hello\nS7: yes\nS9: done")},
                         {"warnings", JSValue(JSValue::Array{JSValue("Step warning.")})},
                         {"sourceReferences", arrayOf({reference("S5"), reference("S7"), reference("S9")})},
                         {"outputKind", JSValue("final")}});
}

// The from argument shifts the numbering, so two lists can be joined without repeating a text: a
// count of 3 from 3 gives Fact 3, Fact 4 and Fact 5.
JSValue factsCiting(int count, const std::string& id, int from = 0) {
    JSValue::Array list;
    for (int i = 0; i < count; ++i) list.push_back(fact("Fact " + std::to_string(from + i), {id}));
    return JSValue(std::move(list));
}

std::string answerText(JSValue summary, std::optional<std::string> title = "Weekly sync") {
    JSValue value = extraction(std::move(summary));
    // Passing nullopt leaves the member out altogether, which differs from a title that is present
    // but blank.
    if (title) value.object()->set("suggestedTitle", JSValue(*title));
    return value.compact();
}

std::vector<std::string> texts(const JSValue* list) {
    std::vector<std::string> out;
    if (list == nullptr || list->array() == nullptr) return out;
    // An entry that is not a string becomes "?", so the length and the positions still match the
    // list.
    for (const auto& item : *list->array()) out.push_back(item.string() ? *item.string() : "?");
    return out;
}

std::string textOf(const JSValue* value) { return value && value->string() ? *value->string() : "<none>"; }

// The server is built from the folder's path, so the folder is declared first and outlives it.
// Google Test makes a new fixture for each test, so queued answers and recorded requests start
// afresh.
class CustomAIProviderTest : public ::testing::Test {
protected:
    JSValue config(const std::string& model = "qwen3", bool reliable = false) {
        JSValue value = JSValue::obj({{"endpoint", JSValue(server.endpoint())},
                                      {"model", JSValue(model)},
                                      {"contextWindowTokens", JSValue(32768)},
                                      {"maxOutputTokens", JSValue(4096)}});
        // This member selects the reliable flow. Without it the provider takes the plain one.
        if (reliable) value.object()->set("briefRequests", JSValue("reliable-v1"));
        return value;
    }
    JSValue reliableConfig(const std::string& model = "qwen3") { return config(model, true); }

    JSValue generate(const JSValue& settings, const JSValue& prepared = finalStep(),
                     std::optional<JSValue> key = std::nullopt) {
        // No key at all becomes a null pointer, while JSValue(nullptr) is passed as a JSON null.
        // The key test depends on the difference, since the first is allowed and the second
        // refused.
        return provider.generate(&settings, key ? &*key : nullptr, prepared,
                                 std::make_shared<GenerationCancellation>());
    }
    std::string failure(const JSValue& settings, std::optional<JSValue> key = std::nullopt) {
        try {
            generate(settings, finalStep(), std::move(key));
            // This text matches no expected message, so a call that wrongly succeeds fails the
            // comparison. Exceptions of another type are not caught and fail the test by
            // themselves.
            return "no failure";
        } catch (const GenerationProviderError& error) {
            return error.message();
        }
    }

    test::TempFolder folder{"orvane-customai"};
    OpenAICompatibleServer server{folder.path()};
    CustomAIProvider provider{std::make_shared<CurlHTTPTransport>(), CustomAIProvider::Limits{10, 60}};
};

TEST_F(CustomAIProviderTest, APIKeys) {
    server.queueCompletions({OpenAICompatibleServer::text(answerText(factsCiting(1, "S5")))});
    EXPECT_EQ(failure(config(), JSValue("sk one")), "The API key is invalid.");
    // A JSON null, a number, a letter outside ASCII and a key of 4,097 characters get the same
    // message as the key with a space above.
    for (const JSValue& bad : {JSValue(nullptr), JSValue(5), JSValue("sk\xC3\xA9"), JSValue(std::string(4097, 'k'))}) {
        EXPECT_EQ(failure(config(), bad), "The API key is invalid.") << bad.compact();
    }
    // The key is checked before anything is sent, so the refused calls must leave no trace on the
    // server and the queued answer is still there for the next ones.
    EXPECT_TRUE(server.chatRequests().empty());

    generate(config(), finalStep(), JSValue(""));
    generate(config(), finalStep(), JSValue("sk-local-1"));
    generate(config(), finalStep());
    const auto requests = server.chatRequests();
    // One queued answer serves all three calls, so a test need not queue one for each request when
    // the same text will do.
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_FALSE(requests[0].header("authorization"));
    EXPECT_EQ(requests[1].header("authorization"), "Bearer sk-local-1");
    EXPECT_FALSE(requests[2].header("authorization"));
    for (const auto& request : requests) EXPECT_EQ(request.header("content-type"), "application/json");
}

TEST_F(CustomAIProviderTest, ThePlainRequestBodyByteForByte) {
    server.queueCompletions({OpenAICompatibleServer::text(answerText(factsCiting(1, "S5")))});
    JSValue qwen = config();
    // This mode adds two members to the body: response_format ahead of the messages and
    // chat_template_kwargs after them.
    qwen.object()->set("thinkingMode", JSValue("qwen-non-thinking"));
    generate(config());
    generate(qwen);
    const auto requests = server.chatRequests();
    ASSERT_EQ(requests.size(), 2U);
    const JSValue messages =
        arrayOf({JSValue::obj({{"role", JSValue("system")}, {"content", JSValue("You write meeting briefs.")}}),
                 JSValue::obj({{"role", JSValue("user")}, {"content", JSValue("S5: hello\nS7: yes\nS9: done")}})});
    const JSValue plain =
        JSValue::obj({{"model", JSValue("qwen3")}, {"max_tokens", JSValue(4096)}, {"messages", messages}});
    const JSValue thinking =
        JSValue::obj({{"model", JSValue("qwen3")},
                      {"max_tokens", JSValue(4096)},
                      {"response_format", JSValue::obj({{"type", JSValue("json_object")}})},
                      {"messages", messages},
                      {"chat_template_kwargs", JSValue::obj({{"enable_thinking", JSValue(false)}})}});
    // The comparison is of serialized text, so the order of members counts as well as their
    // values. Adding or moving a member in the provider must be matched in the objects above.
    EXPECT_EQ(requests[0].body, plain.compact());
    EXPECT_EQ(requests[1].body, thinking.compact());
}

TEST_F(CustomAIProviderTest, TheSchemaRequestIsTheCompactRequestObject) {
    server.queueCompletions({OpenAICompatibleServer::text(answerText(factsCiting(1, "S5")))});
    generate(reliableConfig("schema-body"));
    const auto requests = server.chatRequests();
    ASSERT_EQ(requests.size(), 1U);
    // These are the ids of the step's source references, in their order. The schema is built from
    // them, so a change to finalStep has to be repeated here or the bodies differ.
    const std::vector<std::string> ids{"S5", "S7", "S9"};
    const JSValue expected = JSValue::obj(
        {{"model", JSValue("schema-body")},
         {"max_tokens", JSValue(4096)},
         {"response_format",
          JSValue::obj({{"type", JSValue("json_schema")},
                        {"json_schema", JSValue::obj({{"name", JSValue("meeting_facts")},
                                                      {"strict", JSValue(true)},
                                                      {"schema", MeetingBriefOutput::schema(ids, true)}})}})},
         {"messages",
          arrayOf({JSValue::obj({{"role", JSValue("system")}, {"content", JSValue("You write meeting briefs.")}}),
                   JSValue::obj({{"role", JSValue("user")}, {"content", JSValue("S5: hello\nS7: yes\nS9: done")}})})}});
    EXPECT_EQ(requests[0].body, expected.compact());
}

TEST_F(CustomAIProviderTest, ARefusedSchemaIsRememberedPerEndpointAndModel) {
    server.queueCompletions({OpenAICompatibleServer::text(answerText(factsCiting(1, "S5")))});
    // From here on the server answers 422 to a request that carries a schema, until
    // refuseSchema(0) lifts it.
    server.refuseSchema(422);
    JSValue qwen = reliableConfig("refusing-qwen");
    qwen.object()->set("thinkingMode", JSValue("qwen-non-thinking"));
    EXPECT_EQ(textOf(generate(reliableConfig("refusing"))["status"]), "completed");
    EXPECT_EQ(textOf(generate(qwen)["status"]), "completed");
    server.refuseSchema(0);
    generate(reliableConfig("refusing"));
    generate(reliableConfig("other"));
    const auto bodies = server.chatBodies();
    // Two calls are refused first and sent again, which makes four requests. The two calls after
    // the refusal is lifted take one each, which makes six.
    ASSERT_EQ(bodies.size(), 6U);
    // Gives the type of the requested format, or "none" when the body has no response_format at
    // all.
    const auto format = [](const JSValue& body) {
        const JSValue* member = body["response_format"];
        return member ? textOf((*member)["type"]) : "none";
    };
    // 422 to the schema, then the same request without it.
    EXPECT_EQ(format(bodies[0]), "json_schema");
    EXPECT_EQ(format(bodies[1]), "none");
    EXPECT_EQ(bodies[1]["messages"]->compact(), bodies[0]["messages"]->compact());
    EXPECT_EQ(format(bodies[2]), "json_schema");
    // Dropping the schema does not drop the thinking mode: the second attempt still asks for a
    // JSON object, as the plain flow does in this mode.
    EXPECT_EQ(format(bodies[3]), "json_object");
    // The refusal is remembered for that model only.
    EXPECT_EQ(format(bodies[4]), "none");
    EXPECT_EQ(format(bodies[5]), "json_schema");

    // A 400 is treated like the 422: the schema request and its repeat bring the total from six to
    // eight.
    server.refuseSchema(400);
    EXPECT_EQ(textOf(generate(reliableConfig("four-hundred"))["status"]), "completed");
    EXPECT_EQ(server.chatRequests().size(), 8U);
}

// Callers name models freely: only the most recent refusals are remembered,
// and a model forgotten tries the schema once more.
TEST_F(CustomAIProviderTest, RememberedRefusalsAreBounded) {
    server.queueCompletions({OpenAICompatibleServer::text(answerText(factsCiting(1, "S5")))});
    server.refuseSchema(422);
    // One more than the provider remembers, so the last refusal must push out the oldest, which is
    // model 0.
    const std::size_t models = CustomAIProvider::SchemaRefusals::maximumSchemaRefusals + 1;
    // The names share a long prefix and differ in the number at the end, so a lookup that ignored
    // the tail would mix them up.
    const auto model = [](std::size_t n) { return std::string(150, 'm') + std::to_string(n); };
    for (std::size_t n = 0; n < models; ++n)
        ASSERT_EQ(textOf(generate(reliableConfig(model(n)))["status"]), "completed");
    server.refuseSchema(0);
    // The newest model is asked before model 0. Both refusals are recorded by then, and the server
    // accepts schemas again, so one request per call is enough.
    generate(reliableConfig(model(models - 1)));
    generate(reliableConfig(model(0)));
    const auto bodies = server.chatBodies();
    // Each refused model costs two requests, one with the schema and one without. With N models
    // the two later calls therefore sit at positions 2N and 2N + 1.
    ASSERT_EQ(bodies.size(), 2 * models + 2);
    const auto format = [](const JSValue& body) {
        const JSValue* member = body["response_format"];
        return member ? textOf((*member)["type"]) : "none";
    };
    EXPECT_EQ(format(bodies[2 * models]), "none");
    EXPECT_EQ(format(bodies[2 * models + 1]), "json_schema");
}

TEST_F(CustomAIProviderTest, AServerFailureToTheSchemaRecordsNothing) {
    server.queueCompletions(
        {OpenAICompatibleServer::json(500, "{}"), OpenAICompatibleServer::text(answerText(factsCiting(1, "S5")))});
    // A 500 says nothing about the schema, so the call fails at once without a second request, and
    // the next call to the same model still sends the schema.
    EXPECT_EQ(failure(reliableConfig("failing")), "The server rejected the request (HTTP 500).");
    generate(reliableConfig("failing"));
    const auto bodies = server.chatBodies();
    ASSERT_EQ(bodies.size(), 2U);
    EXPECT_TRUE(bodies[1]["response_format"] != nullptr);
}

TEST_F(CustomAIProviderTest, TheReliableFlow) {
    // Leaving out the prompt count imitates a server that reports usage only in part.
    const auto usage = [](std::optional<int> prompt, int completion) {
        JSValue value = JSValue::obj({{"completion_tokens", JSValue(completion)}});
        if (prompt) value.object()->set("prompt_tokens", JSValue(*prompt));
        return value;
    };
    // A thinking block and a code fence around valid facts. The reliable flow strips both, whereas
    // the plain flow test below expects a fenced answer to be turned down.
    const std::string thinkFenced =
        "<think>Let me see.</think>\n```json\n" + answerText(factsCiting(2, "S7")) + "\n```";
    // The content is null and the reason stands in refusal, so the provider has to look at that
    // member before it judges the answer empty.
    JSValue refusal = JSValue::obj(
        {{"role", JSValue("assistant")}, {"content", JSValue(nullptr)}, {"refusal", JSValue("I cannot help.")}});
    struct Case {
        const char* name;
        std::vector<OpenAICompatibleServer::Response> answers;
        bool askAgain;
        // The number of chat requests the case may cause, counted from the start of its own round.
        std::size_t requests;
        std::string status;
        std::string lastWarning;
        std::string rule;  // of the set-aside answer, empty when none
    };
    // Usable facts citing S5, then facts citing S2, which is not a passage of the step.
    const auto mixed = [](int usable, int foreign) {
        const JSValue good = factsCiting(usable, "S5");
        // Numbering goes on after the usable facts, so mixed(3, 3) holds Fact 0 to Fact 2 citing
        // S5 and Fact 3 to Fact 5 citing S2.
        const JSValue bad = factsCiting(foreign, "S2", usable);
        JSValue::Array list = *good.array();
        list.insert(list.end(), bad.array()->begin(), bad.array()->end());
        return answerText(JSValue(std::move(list)));
    };
    // The two sides of the choice between asking again and making do: with 3 foreign facts out of
    // 6 the provider asks again, and with 3 out of 7 it keeps the 4 usable ones and warns about
    // the rest.
    const std::string mixed33 = mixed(3, 3);
    const std::string mixed43 = mixed(4, 3);
    // The 4096 is the maxOutputTokens value from config, so the two must change together.
    const std::string limitWarning =
        "The model reached its output limit (4096 tokens) before finishing extraction. Thinking may consume this "
        "budget "
        "too. Use the Qwen non-thinking mode on a compatible server or review the output/context limits. No brief was "
        "rendered.";
    // Cut-off and declined answers are not asked again even where asking is allowed, hence one
    // request each. When a second answer is good, the first one is not reported, so the rule is
    // empty. When both are bad, the result stays incomplete and names the rule.
    const std::vector<Case> cases = {
        {"cut off",
         {OpenAICompatibleServer::text("{\"schemaVersion\":1", "length")},
         true,
         1,
         "incomplete",
         limitWarning,
         "it was cut off at the output limit"},
        {"refusal",
         {OpenAICompatibleServer::completion(refusal)},
         true,
         1,
         "incomplete",
         "The model declined to answer. Orvane did not ask it again.",
         ""},
        {"think and fence", {OpenAICompatibleServer::text(thinkFenced)}, true, 1, "completed", "Step warning.", ""},
        {"3 usable, 3 foreign",
         {OpenAICompatibleServer::text(mixed33), OpenAICompatibleServer::text(answerText(factsCiting(2, "S9")))},
         true,
         2,
         "completed",
         "Step warning.",
         ""},
        {"4 usable, 3 foreign",
         {OpenAICompatibleServer::text(mixed43)},
         true,
         1,
         "completed",
         "Orvane left out 3 facts the AI wrote without usable passage references.",
         ""},
        {"not asked again",
         {OpenAICompatibleServer::text(mixed33)},
         false,
         1,
         "incomplete",
         "The extracted facts have an invalid structure or transcript references. No validated brief is available; the "
         "transcript is unchanged.",
         "references must be IDs of passages in this section, such as S5"},
        {"empty twice",
         {OpenAICompatibleServer::text("  ", "stop", usage(10, 1)),
          OpenAICompatibleServer::text("", "stop", usage(std::nullopt, 2))},
         true,
         2,
         "incomplete",
         "The model returned empty or oversized extraction text. No validated brief is available.",
         "it was empty"},
    };
    int round = 0;
    for (const auto& c : cases) {
        server.queueCompletions(c.answers);
        // The server keeps the requests of earlier rounds, so the case is measured by the
        // difference.
        const std::size_t before = server.chatRequests().size();
        // A new model name for each case keeps whatever the provider remembers about a model out
        // of the next round.
        JSValue settings = reliableConfig("reliable-" + std::to_string(round++));
        // The member is set only to turn the second request off. Where it is absent, the provider
        // asks again.
        if (!c.askAgain) settings.object()->set("briefAskAgain", JSValue(false));
        const JSValue result = generate(settings);
        const auto bodies = server.chatBodies();
        ASSERT_EQ(bodies.size() - before, c.requests) << c.name;
        EXPECT_EQ(textOf(result["status"]), c.status) << c.name;
        const auto warnings = texts(result["warnings"]);
        // front and back are undefined on an empty vector, so the test has to stop here if there
        // are no warnings.
        ASSERT_FALSE(warnings.empty()) << c.name;
        // The step's own warning stays first, whatever is added later. Where nothing was added,
        // the first and the last are the same entry.
        EXPECT_EQ(warnings.front(), "Step warning.") << c.name;
        EXPECT_EQ(warnings.back(), c.lastWarning) << c.name;
        const JSValue* unused = result["unusedAnswer"];
        EXPECT_EQ(unused ? textOf((*unused)["rule"]) : "", c.rule) << c.name;
        if (c.requests == 2) {
            // The count appears in the result only after a second request, and a single request
            // leaves the member out.
            EXPECT_EQ(result["requests"] ? result["requests"]->number() : std::nullopt, 2.0) << c.name;
            // The second request keeps the original system text at the front, then says why the
            // previous answer failed, and closes with the demand for one JSON object. Checking
            // both ends leaves the reason in the middle free to vary between cases.
            const std::string system = textOf((*bodies.back()["messages"]->array())[0]["content"]);
            EXPECT_TRUE(
                system.ends_with(". Answer with one JSON object in exactly the shape above, using only the passage IDs "
                                 "given, and nothing else."))
                << system;
            EXPECT_TRUE(
                system.starts_with("You write meeting briefs.\nA previous answer to this request could not be used: "))
                << system;
        } else {
            EXPECT_EQ(result["requests"], nullptr) << c.name;
        }
        if (c.status == "completed") {
            EXPECT_NE(result["extraction"], nullptr) << c.name;
            EXPECT_EQ(textOf(result["suggestedTitle"]), "Weekly sync") << c.name;
        }
    }
    // The hint of the retried answer names the step's first passage.
    const auto bodies = server.chatBodies();
    // Index 4 is the second request of the case with 3 foreign facts: the three cases before it
    // took indexes 0 to 2, and its own first request took 3.
    EXPECT_NE(textOf((*bodies[4]["messages"]->array())[0]["content"])
                  .find("could not be used: references must be IDs of passages in this section, such as S5."),
              std::string::npos);
}

TEST_F(CustomAIProviderTest, UsageOverTwoRequests) {
    const auto usage = [](std::optional<int> prompt, int completion, int reasoning) {
        JSValue value =
            JSValue::obj({{"completion_tokens", JSValue(completion)},
                          {"completion_tokens_details", JSValue::obj({{"reasoning_tokens", JSValue(reasoning)}})}});
        if (prompt) value.object()->set("prompt_tokens", JSValue(*prompt));
        return value;
    };
    // The text "nothing" is not JSON, which is what triggers the second request and gives two sets
    // of counts to add.
    server.queueCompletions(
        {OpenAICompatibleServer::text("nothing", "stop", usage(100, 20, 5)),
         OpenAICompatibleServer::text(answerText(factsCiting(1, "S5")), "stop", usage(120, 30, 6))});
    const JSValue summed = generate(reliableConfig("usage-summed"));
    // The counts are added by kind: 100 + 120 = 220 input, 20 + 30 = 50 output and 5 + 6 = 11
    // reasoning.
    EXPECT_EQ(summed["usage"]->compact(), R"({"inputTokens":220,"outputTokens":50,"reasoningTokens":11})");
    EXPECT_EQ(summed["requests"]->compact(), "2");
    EXPECT_EQ(textOf(summed["status"]), "completed");

    server.queueCompletions(
        {OpenAICompatibleServer::text("nothing", "stop", usage(100, 20, 5)),
         OpenAICompatibleServer::text(answerText(factsCiting(1, "S5")), "stop", usage(std::nullopt, 30, 31))});
    const JSValue partial = generate(reliableConfig("usage-partial"));
    // A total is given only when both answers supply a usable count. The second has no prompt
    // count, so the 100 is not shown alone. Its 31 reasoning tokens exceed its 30 output tokens,
    // so that total goes too, although 5 + 31 = 36 would fit within the 50.
    EXPECT_EQ(partial["usage"]->compact(), R"({"outputTokens":50})");

    // One request: the completion's own counts, reasoning only within the output.
    server.queueCompletions({OpenAICompatibleServer::text(answerText(factsCiting(1, "S5")), "stop", usage(7, 3, 2))});
    EXPECT_EQ(generate(config())["usage"]->compact(), R"({"inputTokens":7,"outputTokens":3,"reasoningTokens":2})");
}

TEST_F(CustomAIProviderTest, TheKeyIsRedactedFromWhatComesBack) {
    const std::string key = "sk-secret-42";
    // The key stands twice in the text and once in the finish reason, so replacing just the first
    // match or just one member would be noticed.
    server.queueCompletions({OpenAICompatibleServer::text("echo " + key + " " + key, "eos " + key)});
    const JSValue result = generate(config(), finalStep(), JSValue(key));
    EXPECT_EQ(textOf(result["rawFinishReason"]), "eos [redacted]");
    // A finish reason the provider doesn't know is reported as "other", with the server's own word
    // kept beside it.
    EXPECT_EQ(textOf(result["finishReason"]), "other");

    server.queueCompletions({OpenAICompatibleServer::text("not json " + key, "stop")});
    const JSValue reliable = generate(reliableConfig("redaction"), finalStep(), JSValue(key));
    // The set-aside text is model output handed back to the caller, so it must be redacted as well
    // as the finish reason.
    EXPECT_EQ(reliable["unusedAnswer"]->compact(),
              R"({"text":"not json [redacted]","rule":"it was not one valid JSON object"})");
    // Searching the whole serialized result also covers members that the checks above don't name.
    EXPECT_EQ(result.compact().find(key), std::string::npos);
    EXPECT_EQ(reliable.compact().find(key), std::string::npos);

    server.queueCompletions({OpenAICompatibleServer::text("x", "eos\tend")});
    // The tab makes the raw finish reason unfit to pass on, so the member is left out instead of
    // being cut or escaped.
    EXPECT_EQ(generate(config())["rawFinishReason"], nullptr);
    server.queueCompletions({OpenAICompatibleServer::text(std::string(20'000, 'a'), "stop")});
    const JSValue longAnswer = generate(reliableConfig("long-set-aside"));
    // A set-aside answer is kept only up to 16,000 characters, so 4,000 of the 20,000 are dropped.
    EXPECT_EQ(textOf((*longAnswer["unusedAnswer"])["text"]).size(), 16'000U);
}

TEST_F(CustomAIProviderTest, ThePlainFlowResults) {
    struct Case {
        const char* name;
        OpenAICompatibleServer::Response answer;
        std::string status;
        std::string lastWarning;
        // Whether the result has a failure member. It is there for empty text, broken JSON and bad
        // facts, but not for tool calls, a content filter or an oversized answer, although these
        // are incomplete too.
        bool failure;
    };
    // The content is blank as well, so this case also shows that the tool call warning takes
    // precedence over the one for empty text.
    JSValue toolCall = JSValue::obj(
        {{"role", JSValue("assistant")},
         {"content", JSValue("")},
         {"tool_calls", arrayOf({JSValue::obj(
                            {{"id", JSValue("t")},
                             {"function", JSValue::obj({{"name", JSValue("f")}, {"arguments", JSValue("{}")}})}})})}});
    // The oversized answer is an empty array padded to 262,146 characters: valid JSON, so its
    // length alone must rule it out. The last case cites S6, which lies between the step's
    // passages S5 and S7 but is not one of them.
    const std::vector<Case> cases = {
        {"valid", OpenAICompatibleServer::text(answerText(factsCiting(2, "S7"))), "completed", "Step warning.", false},
        {"tool calls", OpenAICompatibleServer::completion(toolCall), "incomplete",
         "The model returned unrequested tool calls. No tools were run and no brief was rendered.", false},
        {"content filter", OpenAICompatibleServer::text("x", "content_filter"), "incomplete",
         "The model server stopped extraction because of a content filter. No brief was rendered.", false},
        {"empty", OpenAICompatibleServer::text(" \n "), "incomplete",
         "The model returned empty or oversized extraction text. No validated brief is available.", true},
        {"oversized", OpenAICompatibleServer::text("[" + std::string(262'144, ' ') + "]"), "incomplete",
         "The model returned empty or oversized extraction text. No validated brief is available.", false},
        {"fenced", OpenAICompatibleServer::text("```json\n" + answerText(factsCiting(1, "S5")) + "\n```"), "incomplete",
         "The model did not return valid extraction JSON. Unvalidated text, including possible thinking, was not used "
         "as a brief.",
         true},
        // U+FEFF is white space to the trim, so a leading one is gone before the parse.
        {"byte order mark", OpenAICompatibleServer::text("\xEF\xBB\xBF" + answerText(factsCiting(1, "S5"))),
         "completed", "Step warning.", false},
        {"foreign passage", OpenAICompatibleServer::text(answerText(factsCiting(1, "S6"))), "incomplete",
         "The extracted facts have an invalid structure or transcript references. No validated brief is available; "
         "the transcript is unchanged.",
         true},
    };
    for (const auto& c : cases) {
        server.queueCompletions({c.answer});
        const JSValue result = generate(config());
        EXPECT_EQ(textOf(result["status"]), c.status) << c.name;
        EXPECT_EQ(texts(result["warnings"]).back(), c.lastWarning) << c.name;
        EXPECT_EQ(result["failure"] != nullptr, c.failure) << c.name;
        // Setting an answer aside belongs to the reliable flow, so the plain one must not report
        // it even for unusable text.
        EXPECT_EQ(result["unusedAnswer"], nullptr) << c.name;
    }

    server.queueCompletions({OpenAICompatibleServer::text(answerText(factsCiting(2, "S7")))});
    const JSValue titled = generate(config());
    // The names are compared in order, so this fixes the layout of a completed result. There is no
    // usage member because the queued answer carries no counts.
    EXPECT_EQ(titled.object()->keys(), (std::vector<std::string>{"warnings", "finishReason", "rawFinishReason", "text",
                                                                 "extraction", "suggestedTitle", "status"}));
    // The expected values come from the same validator and renderer, fed with the same answer
    // text, so this checks that the provider passes their output on unchanged rather than checking
    // their wording.
    const auto output =
        MeetingBriefOutput::validateOutput(JSValue::parse(answerText(factsCiting(2, "S7"))), {"S5", "S7", "S9"}, true);
    EXPECT_EQ(textOf(titled["text"]), MeetingBriefOutput::render(output.extraction));
    EXPECT_EQ(titled["extraction"]->compact(), output.extraction.compact());
    EXPECT_EQ(textOf(titled["suggestedTitle"]), "Weekly sync");
    // The answer still has a title, but version 2 of the template didn't ask for one. The title is
    // left out and the brief still completes.
    const JSValue untitled = generate(config(), finalStep(false));
    EXPECT_EQ(untitled["suggestedTitle"], nullptr);
    EXPECT_EQ(textOf(untitled["status"]), "completed");

    // Valid JSON is not enough: an object without the expected members is incomplete.
    server.queueCompletions({OpenAICompatibleServer::text("{}")});
    EXPECT_EQ(textOf(generate(config(), finalStep())["status"]), "incomplete");

    // A reply with status 200 but no choices is a failed request, so it is thrown instead of
    // giving an incomplete result.
    server.queueCompletions({OpenAICompatibleServer::json(200, R"({"choices":[]})")});
    EXPECT_EQ(failure(config()), "The server request failed. Check the server, model, and API key.");
}

TEST_F(CustomAIProviderTest, CancellationAndDeadlines) {
    server.queueCompletions({OpenAICompatibleServer::text(answerText(factsCiting(1, "S5")))});
    JSValue settings = config();
    auto cancelled = std::make_shared<GenerationCancellation>();
    cancelled->cancel();
    // The plain flow runs first because the loop only adds the member and never takes it away.
    for (bool reliable : {false, true}) {
        if (reliable) settings.object()->set("briefRequests", JSValue("reliable-v1"));
        try {
            provider.generate(&settings, nullptr, finalStep(), cancelled);
            ADD_FAILURE() << "no failure";
        } catch (const GenerationProviderError& error) {
            EXPECT_EQ(error.message(), "The request was cancelled.");
        }
    }
    // With both limits at zero the time is up before a request can be made. It borrows the
    // fixture's transport, so nothing but the limits differs.
    CustomAIProvider expired{provider.transport(), CustomAIProvider::Limits{0, 0}};
    for (bool reliable : {false, true}) {
        // The loop above left the settings on the reliable flow, so the first round has to clear
        // the member to get back to the plain one.
        settings.object()->set("briefRequests",
                               reliable ? std::optional<JSValue>(JSValue("reliable-v1")) : std::nullopt);
        try {
            expired.generate(&settings, nullptr, finalStep(), std::make_shared<GenerationCancellation>());
            ADD_FAILURE() << "no failure";
        } catch (const GenerationProviderError& error) {
            EXPECT_EQ(error.message(), "The server request timed out. Check the server or try a shorter transcript.");
        }
    }
    const JSValue endpoint(server.endpoint());
    EXPECT_THROW(expired.listModels(&endpoint, nullptr), GenerationProviderError);
    // Neither the cancelled nor the expired calls may reach the chat endpoint, so the answer
    // queued at the top stays unused.
    EXPECT_TRUE(server.chatRequests().empty());
}

TEST_F(CustomAIProviderTest, ModelLists) {
    const JSValue endpoint(server.endpoint());
    // Brackets around each id make leading spaces visible and let the entries be counted. A
    // failure returns its message instead, so one comparison covers both outcomes.
    const auto list = [&](std::optional<JSValue> key = std::nullopt) -> std::string {
        try {
            std::string out;
            for (const auto& id : provider.listModels(&endpoint, key ? &*key : nullptr)) out += "[" + id + "]";
            return out;
        } catch (const GenerationProviderError& error) {
            return error.message();
        }
    };
    // U+FFFD sorts before U+1F600 by code units (a surrogate pair) but after it by bytes.
    server.setModelIds({"qwen3", "Llama", "  spaced", "qwen3", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "QWEN3", "a"});
    // The second qwen3 is dropped but QWEN3 stays, so duplicates are matched with case. Leading
    // spaces are kept, and capitals sort before small letters.
    EXPECT_EQ(list(), "[  spaced][Llama][QWEN3][a][qwen3][\xF0\x9F\x98\x80][\xEF\xBF\xBD]");
    EXPECT_FALSE(server.http().requests().back().header("authorization"));
    list(JSValue("sk-9"));
    EXPECT_EQ(server.http().requests().back().header("authorization"), "Bearer sk-9");
    EXPECT_EQ(server.http().requests().back().method, "GET");

    std::vector<std::string> many;
    // The names are all different, so removing duplicates can't bring 129 down to the limit.
    // Taking one away gives 128, which is accepted.
    for (int i = 0; i < 129; ++i) many.push_back("m" + std::to_string(i));
    server.setModelIds(many);
    EXPECT_EQ(list(), "The server\u2019s model list exceeds the supported limit.");
    many.pop_back();
    server.setModelIds(many);
    const std::string all = list();
    EXPECT_EQ(std::count(all.begin(), all.end(), '['), 128) << all;

    const std::string invalidId = "The server\u2019s model list contains an invalid identifier.";
    // One bad id spoils the whole list. Blank names, a control character and 201 characters are
    // refused, while the 200 characters tried next are allowed.
    for (const std::vector<std::string>& ids :
         std::vector<std::vector<std::string>>{{""}, {"  "}, {"a\tb"}, {std::string(201, 'm')}}) {
        server.setModelIds(ids);
        EXPECT_EQ(list(), invalidId) << ids.front();
    }
    server.setModelIds({std::string(200, 'm')});
    EXPECT_EQ(list(), "[" + std::string(200, 'm') + "]");
    struct Case {
        std::string body;
        std::string expected;
    };
    // Three levels of damage give three messages: an entry without a string id, a reply whose data
    // is not a list, and a body that does not parse at all.
    for (const Case& c :
         std::vector<Case>{{R"({"data":[{"id":7}]})", invalidId},
                           {R"({"data":[{"name":"x"}]})", invalidId},
                           {R"({"data":{}})", "The server\u2019s model list is invalid."},
                           {R"([])", "The server\u2019s model list is invalid."},
                           {R"({"data":[)", "The server request failed. Check the server, model, and API key."}}) {
        server.setModels(OpenAICompatibleServer::json(200, c.body));
        EXPECT_EQ(list(), c.expected) << c.body;
    }
    // Unlike the test server's endpoint, this one is plain http on a remote host name, and listing
    // its models must throw.
    const JSValue remote("http://example.com/v1");
    EXPECT_THROW(provider.listModels(&remote, nullptr), GenerationProviderError);
}

}  // namespace
}  // namespace orvane
