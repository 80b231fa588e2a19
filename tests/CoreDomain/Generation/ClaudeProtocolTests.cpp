/*
 * Pins how the output of the Claude Code CLI is read and what is refused. The first tests call
 * static functions of ClaudeProtocol with tables of good and bad values: version text, sign-in
 * state, single JSON values and the limits on a step. The stream tests then push text into a
 * ClaudeBriefEvents collector and call finish once the text is in, which gives the step result as
 * JSON or throws. claudeStep supplies the step for both halves, and claudeOutcome turns a result
 * or a provider error into one string that a table can compare. The last test compares the printed
 * output schema character by character.
 */
#include <gtest/gtest.h>

#include "CoreDomain/Generation/ClaudeBriefEvents.hpp"
#include "CoreDomain/Generation/ClaudeProtocol.hpp"
#include "CoreDomain/Generation/ClaudeRuntimeError.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"
#include "CoreDomain/Generation/MeetingBriefSchema.hpp"

namespace orvane {
namespace claudeprotocoltest {

// Both messages are written out in full here, so a change of wording in the code makes the version
// table fail.
constexpr const char* claudeTestVerifyMessage =
    "Orvane could not verify the Claude Code CLI version. Install or update the official CLI, then check setup again.";
constexpr const char* claudeTestUpdateMessage =
    "This Claude Code CLI needs an update. Orvane requires Claude Code 2.1.259 or newer in major version 2 for "
    "unattended permission handling.";

// The extra text goes in just before the closing brace, so it has to start with a comma. The ids
// S1 and S2 are the ones a result may cite, and the warning "w" comes back in the finished step.
JSValue claudeStep(const std::string& extra = "") {
    return JSValue::parse(R"({"templateId":"meeting-brief","templateVersion":2,"system":"You write briefs.",)"
                          R"("prompt":"[S1] We agreed.\n[S2] Later.","warnings":["w"],)"
                          R"("sourceReferences":[{"id":"S1"},{"id":"S2"}])" +
                          extra + "}");
}

// Parts are compared as numbers from the left: 2.0.999 is too old although 999 is above 259, and
// 2.01.0300 passes as 2.1.300 but is returned with its zeros. Text that does not have the full
// shape gets the verify message, and a well-formed version out of range gets the update message.
TEST(ClaudeProtocol, VersionTable) {
    const struct {
        // An empty status stands for a run with no exit code. It is refused like exit code 1, even
        // when the output names a good version.
        std::optional<std::int32_t> status;
        std::string output;
        std::string expected;  // the version, or the failure message
    } rows[] = {
        {0, "2.1.259 (Claude Code)", "2.1.259"},
        {0, "\n 2.1.259 (Claude Code)\n", "2.1.259"},
        {0, "2.2.0 (Claude Code)", "2.2.0"},
        {0, "2.01.0300 (Claude Code)", "2.01.0300"},
        {0, "2.1.258 (Claude Code)", claudeTestUpdateMessage},
        {0, "2.0.999 (Claude Code)", claudeTestUpdateMessage},
        {0, "3.0.0 (Claude Code)", claudeTestUpdateMessage},
        {0, "2.1.259", claudeTestVerifyMessage},
        {0, "2.1 (Claude Code)", claudeTestVerifyMessage},
        {0, "2.1.25a (Claude Code)", claudeTestVerifyMessage},
        {0, "2.1..259 (Claude Code)", claudeTestVerifyMessage},
        {0, "2.1.25999 (Claude Code)", claudeTestVerifyMessage},
        {1, "2.1.259 (Claude Code)", claudeTestVerifyMessage},
        {std::nullopt, "2.1.259 (Claude Code)", claudeTestVerifyMessage},
    };
    for (const auto& row : rows) {
        std::string outcome;
        try {
            // A returned version and a caught message land in the same string, so one comparison
            // serves both kinds of row.
            outcome = ClaudeProtocol::version(row.status, row.output);
        } catch (const ClaudeRuntimeError& error) {
            // Both failures carry the same reason, so the message is what tells an unreadable
            // version from an unsupported one.
            EXPECT_EQ(error.reason(), ClaudeRuntimeError::Reason::incompatible);
            outcome = error.message();
        }
        EXPECT_EQ(outcome, row.expected) << row.output;
    }
}

TEST(ClaudeProtocol, SignInTable) {
    // The name of the subscription method comes from the code under test. Wrapping it in a JSValue
    // adds the JSON quotes it needs inside the raw texts below.
    const std::string method = JSValue(std::string(ClaudeProtocol::subscriptionAuthMethod())).compact();
    // This text is left open after the subscriptionType key. Each row that uses it has to add a
    // value and the closing brace.
    const std::string subscription =
        R"({"loggedIn":true,"authMethod":)" + method + R"(,"apiProvider":"firstParty","subscriptionType":)";
    const struct {
        // The exit code and the JSON have to agree. Code 0 goes with loggedIn true and code 1 with
        // loggedIn false; code 2, no code, or a mismatch gives unknown.
        std::optional<std::int32_t> code;
        std::string output;
        // Doubt ends in unknown and not in a guess. A string "true" is not a login, and a
        // subscription with another provider or with an apiKeySource is not taken as one. The
        // padded signed-out row is 18 + 65,518 = 65,536 bytes long and is still read.
        ClaudeAuth expected;
    } rows[] = {
        {0, subscription + R"("max"})", ClaudeAuth::claudeSubscription},
        {0, subscription + R"(["pro"]})", ClaudeAuth::claudeSubscription},
        {0, subscription + R"("free"})", ClaudeAuth::unknown},
        {0, subscription + R"(null})", ClaudeAuth::unknown},
        {0, R"({"loggedIn":true,"authMethod":"api-key","subscriptionType":"max"})", ClaudeAuth::apiKey},
        {0, R"({"loggedIn":true,"authMethod":"api_key"})", ClaudeAuth::apiKey},
        {0, R"({"loggedIn":"true","authMethod":"api_key"})", ClaudeAuth::unknown},
        {0, R"({"loggedIn":true,"authMethod":"oauth","apiProvider":"firstParty","subscriptionType":"max"})",
         ClaudeAuth::unknown},
        {0, R"({"loggedIn":true,"authMethod":)" + method + R"(,"apiProvider":"bedrock","subscriptionType":"max"})",
         ClaudeAuth::unknown},
        {0,
         R"({"loggedIn":true,"authMethod":)" + method +
             R"(,"apiProvider":"firstParty","apiKeySource":"env","subscriptionType":"max"})",
         ClaudeAuth::unknown},
        {1, R"({"loggedIn":false,"authMethod":"none"})", ClaudeAuth::signedOut},
        {1, R"({"loggedIn":false})", ClaudeAuth::signedOut},
        {1, R"({"loggedIn":true,"authMethod":"none"})", ClaudeAuth::unknown},
        {1, R"({"loggedIn":false,"authMethod":"api-key"})", ClaudeAuth::unknown},
        {2, R"({"loggedIn":false})", ClaudeAuth::unknown},
        {std::nullopt, R"({"loggedIn":false})", ClaudeAuth::unknown},
        {0, "\xEF\xBB\xBF" + subscription + R"("max"})", ClaudeAuth::unknown},
        {0, "[]", ClaudeAuth::unknown},
        {1, R"({"loggedIn":true})" + std::string(65'537 - 17, ' '), ClaudeAuth::unknown},
        {1, R"({"loggedIn":false})" + std::string(65'536 - 18, ' '), ClaudeAuth::signedOut},
    };
    // The padded rows are about 64 KiB long, so a failure prints just their first 120 bytes.
    for (const auto& row : rows)
        EXPECT_EQ(ClaudeProtocol::auth(row.output, row.code), row.expected) << row.output.substr(0, 120);
}

TEST(ClaudeProtocol, ValueTests) {
    const struct {
        JSValue value;
        // A model may end in one bracketed size: a number without a leading zero, then k or m. So
        // "a[200k]" passes, while "a[01m]", "a[1g]" and the seven digits of "a[1234567k]" do not.
        // A name has to stand before the bracket.
        bool model;
    } models[] = {
        {JSValue("claude-sonnet-4-5"), true},
        {JSValue("claude-sonnet-4-5[1m]"), true},
        {JSValue("a[200k]"), true},
        {JSValue("[1m]"), false},
        {JSValue("a[]"), false},
        {JSValue("a[01m]"), false},
        {JSValue("a[1g]"), false},
        {JSValue("a[1234567k]"), false},
        {JSValue("a b"), false},
        {JSValue("a]"), false},
        {JSValue(std::string(201, 'a')), false},
        {JSValue(""), false},
        {JSValue(7), false},
    };
    for (const auto& row : models) EXPECT_EQ(ClaudeProtocol::isModel(&row.value), row.model) << row.value.compact();
    // A null pointer stands for a key that is absent from the JSON, and the check has to answer
    // false without reading it.
    EXPECT_FALSE(ClaudeProtocol::isModel(nullptr));

    // These two cover the permitted punctuation and the longest length. 200 characters pass and
    // 201 in the next list do not.
    const JSValue identifiers[] = {JSValue("a-b.c:d_e"), JSValue(std::string(200, 'x'))};
    for (const auto& value : identifiers) EXPECT_TRUE(ClaudeProtocol::isIdentifier(&value));
    // The é shows that a letter outside ASCII is refused, and the number 1 that a value is not
    // converted to text first.
    const JSValue notIdentifiers[] = {JSValue(""), JSValue(std::string(201, 'x')), JSValue("a b"), JSValue("é"),
                                      JSValue(1)};
    for (const auto& value : notIdentifiers) EXPECT_FALSE(ClaudeProtocol::isIdentifier(&value));

    // A count is a whole number from 0 to 1,000,000,000, both ends included. A double holds 1e9 +
    // 1 exactly, so the row just past the end in the next list really differs from 1e9.
    const JSValue counts[] = {JSValue(0), JSValue(1e9), JSValue(42)};
    for (const auto& value : counts) EXPECT_TRUE(ClaudeProtocol::isCount(&value));
    const JSValue notCounts[] = {JSValue(1.5), JSValue(-1), JSValue(1e9 + 1), JSValue("1")};
    for (const auto& value : notCounts) EXPECT_FALSE(ClaudeProtocol::isCount(&value));

    // Elements are joined with commas, as JavaScript does when it turns an array into text. Null
    // gives an empty piece and the inner array gives "b,c". The number 1 also gives an empty
    // piece, unlike in JavaScript, because numbers have no text here.
    const JSValue array = JSValue::parse(R"(["a",null,true,1,["b","c"]])");
    EXPECT_EQ(ClaudeProtocol::jsString(&array), "a,,true,,b,c");
    // An absent value reads as "undefined" and a JSON null as "null", so the two stay distinct.
    EXPECT_EQ(ClaudeProtocol::jsString(nullptr), "undefined");
    const JSValue null(nullptr);
    EXPECT_EQ(ClaudeProtocol::jsString(&null), "null");
    const JSValue number(3);
    // A bare number gives no string at all, so a caller has to handle the empty optional.
    EXPECT_EQ(ClaudeProtocol::jsString(&number), std::nullopt);
}

TEST(ClaudeProtocol, InputChecksTheStepAgainstTheClaudeLimits) {
    // Without a config the default budget applies: a window of 32,768 tokens and 4,096 for output.
    // The text is the system part, an empty line and then the prompt.
    const auto input = ClaudeProtocol::input(claudeStep(), nullptr);
    EXPECT_EQ(input.text, "You write briefs.\n\n[S1] We agreed.\n[S2] Later.");
    EXPECT_EQ(input.budget.contextWindowTokens, 32'768);
    EXPECT_EQ(input.budget.maxOutputTokens, 4'096);
    // A config below the defaults is taken over, here with 1,024 output tokens in place of 4,096.
    const JSValue smaller = JSValue::parse(R"({"contextWindowTokens":8192,"maxOutputTokens":1024})");
    EXPECT_EQ(ClaudeProtocol::input(claudeStep(), &smaller).budget.maxOutputTokens, 1024);

    std::string warnings = R"(,"warnings":[)";
    // Builds 65 entries, with a comma before each but the first. The step that uses them is
    // otherwise valid, so the number of warnings is what gets it refused.
    for (int i = 0; i < 65; ++i) warnings += std::string(i ? "," : "") + "\"w\"";
    warnings += "]";
    // The output limit equals the default, so the window of 65,536 tokens is what the row with
    // this config is refused for.
    const JSValue wide = JSValue::parse(R"({"contextWindowTokens":65536,"maxOutputTokens":4096})");
    const struct {
        JSValue step;
        // A null config means the default budget, so in those rows the fault lies in the step
        // itself.
        const JSValue* config;
    } rows[] = {
        {JSValue::parse(
             R"({"templateId":"meeting-brief","templateVersion":1,"system":"s","prompt":"p","warnings":[],"sourceReferences":[{"id":"S1"}]})"),
         nullptr},
        {JSValue::parse(
             R"({"templateId":"meeting-brief","templateVersion":2,"system":"s","prompt":"p","warnings":[],"sourceReferences":[]})"),
         nullptr},
        {JSValue::parse(
             R"({"templateId":"meeting-brief","templateVersion":2,"system":" ","prompt":"p","warnings":[],"sourceReferences":[{"id":"S1"}]})"),
         nullptr},
        {JSValue::parse(
             R"({"templateId":"other","templateVersion":2,"system":"s","prompt":"p","warnings":[],"sourceReferences":[{"id":"S1"}]})"),
         nullptr},
        {JSValue::parse(
             R"({"templateId":"meeting-brief","templateVersion":2,"system":"s","prompt":"p","sourceReferences":[{"id":"S1"}])" +
             warnings + "}"),
         nullptr},
        {JSValue::parse(
             R"({"templateId":"meeting-brief","templateVersion":2,"system":"s","prompt":"p","warnings":[1],"sourceReferences":[{"id":"S1"}]})"),
         nullptr},
        {claudeStep(), &wide},
        {JSValue("step"), nullptr},
    };
    for (const auto& row : rows) {
        try {
            ClaudeProtocol::input(row.step, row.config);
            // Reached when input accepts a bad step. ADD_FAILURE records it and lets the loop go
            // on with the next row.
            ADD_FAILURE() << row.step.compact();
        } catch (const GenerationProviderError& error) {
            // The rows share one message, so this test does not show which check refused a step.
            // Each row therefore breaks a single rule.
            EXPECT_EQ(error.message(), ClaudeProtocol::limitsMessage) << row.step.compact().substr(0, 100);
        }
    }
    // The reference list alone is checked: a bad id fails as an invalid extraction.
    EXPECT_THROW(
        ClaudeProtocol::input(
            JSValue::parse(
                R"({"templateId":"meeting-brief","templateVersion":2,"system":"s","prompt":"p","warnings":[],"sourceReferences":[{"id":"X"}]})"),
            nullptr),
        GenerationProviderError);
}

// The events of a good run; tests change single lines.
struct ClaudeStream {
    // The session id has to match the one in the result event. The model here differs from the
    // assistant's, so a test can see which of the two is reported.
    std::string init = R"({"type":"system","subtype":"init","session_id":"s-1","model":"claude-x"})";
    std::string assistant = R"({"type":"assistant","message":{"model":"claude-y"}})";
    // The brief cites S1, which claudeStep lists. The three input counts are 10, 2 and 3, which
    // add up to the 15 input tokens expected later.
    std::string result =
        R"({"type":"result","subtype":"success","is_error":false,"session_id":"s-1","stop_reason":"end_turn",)"
        R"("terminal_reason":"completed","structured_output":{"schemaVersion":1,"summary":[{"text":"We agreed.",)"
        R"("references":["S1"]}],"decisions":[],"actionItems":[],"openQuestions":[]},"usage":{"input_tokens":10,)"
        R"("output_tokens":5,"cache_creation_input_tokens":2,"cache_read_input_tokens":3}})";
    // Each event takes one line and ends with a line feed, the form the collector splits on.
    std::string text() const { return init + "\n" + assistant + "\n" + result + "\n"; }
};

// Swaps the first match in the good result. The searched text has to occur there exactly as
// spelled, spaces included; otherwise find returns npos and replace throws std::out_of_range.
std::string claudeResultWith(const std::string& replaced, const std::string& by) {
    std::string result = ClaudeStream().result;
    result.replace(result.find(replaced), replaced.size(), by);
    return result;
}

// The step result, or the failure message.
std::string claudeOutcome(const std::string& text, std::optional<std::int32_t> status = 0, JSValue* step = nullptr) {
    // Each call gets its own collector, because one collector holds the state of a single run.
    ClaudeBriefEvents events;
    try {
        events.push(text);
        const JSValue result = events.finish(status, claudeStep(), "2.1.259");
        // The step is written just when finish returns. After a refused stream it keeps its
        // default value, so callers check object() before they read keys from it.
        if (step) *step = result;
        return result.compact();
    } catch (const GenerationProviderError& error) {
        return error.message();
    }
}

TEST(ClaudeBriefEvents, AGoodRunIsACompletedStep) {
    JSValue step;
    claudeOutcome(ClaudeStream().text(), 0, &step);
    ASSERT_NE(step.object(), nullptr) << step.compact();
    // The keys are compared as an ordered list, so moving a key in the result fails here as well
    // as dropping one.
    EXPECT_EQ(step.object()->keys(),
              (std::vector<std::string>{"status", "text", "extraction", "finishReason", "rawFinishReason", "warnings",
                                        "providerMetadata", "usage"}));
    // The text is not taken from the CLI. It has to equal what MeetingBriefOutput renders from the
    // extraction in the same step.
    EXPECT_EQ(*step["text"]->string(), MeetingBriefOutput::render(*step["extraction"]));
    // The model is claude-y from the assistant message, which takes the place of the claude-x
    // announced at init. The version is the string passed to finish.
    EXPECT_EQ(step["providerMetadata"]->compact(),
              R"({"model":"claude-y","version":"2.1.259","modelSelection":"provider-selected"})");
    // Input tokens are the sum with both cache counts: 10 + 2 + 3 = 15.
    EXPECT_EQ(step["usage"]->compact(), R"({"inputTokens":15,"outputTokens":5})");
    EXPECT_EQ(step["warnings"]->compact(), R"(["w"])");
}

TEST(ClaudeBriefEvents, LinesSplitAcrossChunksWaitForTheirEnd) {
    const std::string text = ClaudeStream().text();
    ClaudeBriefEvents events;
    // One byte at a time, with blank lines between, none of which counts.
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Each chunk is a view of one byte, so the collector has to keep the unfinished line
        // itself between calls.
        events.push(std::string_view(&text[i], 1));
        if (text[i] == '\n') events.push("   \n\n");
    }
    EXPECT_EQ(*events.finish(0, claudeStep(), "2.1.259")["status"]->string(), "completed");
    // 4,096 events with blank lines among them pass.
    std::string many;
    // 4,093 small events plus the three of a good run make 4,096. One more gives 4,097 and is
    // refused. The text is about 78,000 bytes, far below the size refused in the next test, so the
    // number of events decides.
    for (int i = 0; i < 4'093; ++i)
        many += R"({"type":"other"})"
                "\n \n";
    EXPECT_NE(claudeOutcome(many + ClaudeStream().text()), ClaudeBriefEvents::invalidMessage);
    EXPECT_EQ(claudeOutcome(many +
                            R"({"type":"other"})"
                            "\n" +
                            ClaudeStream().text()),
              ClaudeBriefEvents::invalidMessage);
}

// Rows break the order of events or the form of a value. A second init, or an assistant event
// after the result, is refused, as is a result from another session. Token counts have to be whole
// and is_error a real boolean. Session ids and model names are held to forms like those in
// ValueTests: "s 1" and "m[0k]" both fail.
TEST(ClaudeBriefEvents, InvalidStreamsAreRefused) {
    const ClaudeStream good;
    const std::string invalid = ClaudeBriefEvents::invalidMessage;
    const std::string rows[] = {
        good.text() + good.init + "\n",
        good.init + "\n" + good.init + "\n" + good.result + "\n",
        good.init + "\n" + good.result + "\n" + good.assistant + "\n",
        good.init + "\n" +
            R"({"type":"assistant"})"
            "\n" +
            good.result + "\n",
        good.init + "\n" +
            R"({"type":"assistant","message":"text"})"
            "\n" +
            good.result + "\n",
        good.init + "\n" + claudeResultWith(R"("session_id":"s-1")", R"("session_id":"s-2")") + "\n",
        good.init + "\n" + claudeResultWith(R"("output_tokens":5)", R"("output_tokens":1.5)") + "\n",
        good.init + "\n" + claudeResultWith(R"("is_error":false)", R"("is_error":"false")") + "\n",
        R"({"type":"system","subtype":"init","session_id":"s 1","model":"m"})"
        "\n",
        R"({"type":"system","subtype":"init","session_id":"s","model":"m[0k]"})"
        "\n",
        R"({"type":"assistant","message":{"model":"bad model"}})"
        "\n",
        "\xEF\xBB\xBF" + good.init + "\n",
        "not json\n",
        R"({"type":7})"
        "\n",
        std::string(262'145, 'x'),
    };
    // The refusal may come from push or from finish, and claudeOutcome gives the same message for
    // both. The cut keeps the row of 262,145 characters out of the failure output.
    for (const auto& text : rows) EXPECT_EQ(claudeOutcome(text), invalid) << text.substr(0, 160);
    // A rejected collector refuses every later call.
    ClaudeBriefEvents events;
    EXPECT_THROW(events.push("not json\n"), GenerationProviderError);
    // A fresh collector takes this text, so the throw comes from the earlier rejection. Without
    // that memory, a stream with a bad line could still end as a completed step.
    EXPECT_THROW(events.push(good.text()), GenerationProviderError);
    EXPECT_THROW(events.finish(0, claudeStep(), "v"), GenerationProviderError);
    ClaudeBriefEvents over;
    // This is 1 MiB plus one byte, made of blank lines. They count as no events, so the total size
    // alone has to trigger the refusal.
    EXPECT_THROW(over.push(std::string(1'048'577, '\n')), GenerationProviderError);
}

TEST(ClaudeBriefEvents, EndingsTable) {
    const ClaudeStream good;
    // Runs init and one result without an assistant event. If the stream is refused, the step
    // comes back in its default state, which the ASSERT in the loop catches.
    const auto run = [&](const std::string& result, std::optional<std::int32_t> status = 0) {
        JSValue step;
        claudeOutcome(good.init + "\n" + result + "\n", status, &step);
        return step;
    };
    const struct {
        std::string result;
        std::optional<std::int32_t> status;
        // A missing stop_reason ends as error, while an explicit null counts as a normal stop.
        // Both max_tokens and error_max_turns give length. A reference to S9, which claudeStep
        // does not list, or exit code 1 turns an otherwise good run into an error.
        std::string finish;
        // The raw reason is the subtype from the result event, but an unknown one is replaced:
        // "error_other" becomes "error_during_execution".
        std::string raw;
    } rows[] = {
        {claudeResultWith(R"("stop_reason":"end_turn",)", ""), 0, "error", "success"},
        {claudeResultWith(R"("stop_reason":"end_turn")", R"("stop_reason":null)"), 0, "stop", "success"},
        {claudeResultWith(R"("stop_reason":"end_turn")", R"("stop_reason":"max_tokens")"), 0, "length", "success"},
        {claudeResultWith(R"("subtype":"success")", R"("subtype":"error_max_turns")"), 0, "length", "error_max_turns"},
        {claudeResultWith(R"("subtype":"success")", R"("subtype":"error_max_budget_usd")"), 0, "error",
         "error_max_budget_usd"},
        {claudeResultWith(R"("subtype":"success")", R"("subtype":"error_other")"), 0, "error",
         "error_during_execution"},
        {claudeResultWith(R"("terminal_reason":"completed")", R"("terminal_reason":"aborted")"), 0, "error", "success"},
        {claudeResultWith(R"("is_error":false)", R"("is_error":true)"), 0, "error", "success"},
        {claudeResultWith(R"("references":["S1"])", R"("references":["S9"])"), 0, "error", "success"},
        {good.result, 1, "error", "success"},
    };
    for (const auto& row : rows) {
        const JSValue step = run(row.result, row.status);
        ASSERT_NE(step.object(), nullptr) << row.result;
        EXPECT_EQ(*step["finishReason"]->string(), row.finish) << row.result;
        EXPECT_EQ(*step["rawFinishReason"]->string(), row.raw) << row.result;
        // A run that did not stop normally yields no brief, although its result event still
        // carries a full one. The text is empty and the extraction key is absent, so a caller
        // cannot take partial output for a finished brief.
        if (row.finish != "stop") {
            EXPECT_EQ(*step["status"]->string(), "incomplete");
            EXPECT_EQ(*step["text"]->string(), "");
            EXPECT_EQ(step["extraction"], nullptr);
            // The collector's own warning comes last, after those copied from the step.
            EXPECT_EQ(step["warnings"]->array()->back(), JSValue(ClaudeBriefEvents::incompleteWarning));
            EXPECT_NE(step["providerMetadata"], nullptr);
        }
    }
    // A nested agent's message with a bad model is ignored.
    EXPECT_EQ(*run(R"({"type":"assistant","parent_tool_use_id":"t","message":{"model":"bad model"}})"
                   "\n" +
                   good.result)["status"]
                   ->string(),
              "completed");
    // Usage without the cache counts gives the output count alone; no init gives no model object.
    const JSValue partial =
        run(claudeResultWith(R"(,"cache_creation_input_tokens":2,"cache_read_input_tokens":3)", ""));
    // Input tokens are a sum of three counts. With two of them gone, the remaining 10 is left out,
    // since it would pass for the whole sum.
    EXPECT_EQ(partial["usage"]->compact(), R"({"outputTokens":5})");
    JSValue bare;
    claudeOutcome(good.result + "\n", 0, &bare);
    EXPECT_EQ(*bare["status"]->string(), "incomplete");
    EXPECT_EQ(bare["providerMetadata"], nullptr);
    JSValue nothing;
    // An empty stream is not an invalid one. With exit code 0 it still gives a step, which reports
    // an error during execution.
    claudeOutcome("", 0, &nothing);
    EXPECT_EQ(*nothing["finishReason"]->string(), "error");
    EXPECT_EQ(*nothing["rawFinishReason"]->string(), "error_during_execution");
    // A last line without its line feed is read at the end.
    JSValue unterminated;
    // The result line is still held back when the text ends, so finish has to read it. If it did
    // not, this good run would look like one without a result.
    claudeOutcome(good.init + "\n" + good.result, 0, &unterminated);
    EXPECT_EQ(*unterminated["status"]->string(), "completed");
}

// The comparison is on compact text, so the order of the keys counts as well as their values.
TEST(MeetingBriefSchema, PrintsInItsFixedOrder) {
    const std::string text = R"({"type":"string","minLength":1,"maxLength":800})";
    // A reference is S and a number of one to five digits with no leading zero: S1 and S99999
    // match, S0 and S01 do not.
    const std::string references =
        R"({"type":"array","minItems":1,"maxItems":8,"items":{"type":"string","pattern":"^S[1-9][0-9]{0,4}$"}})";
    // Used for owner and deadline. Both keys are required in an action item, so an unknown one is
    // given as null and not left out.
    const std::string name = R"({"type":["string","null"],"minLength":1,"maxLength":160})";
    // One shape serves summary, decisions and openQuestions. An item without a reference fails,
    // because the reference list needs at least one entry.
    const std::string list = R"({"type":"array","maxItems":16,"items":{"type":"object","additionalProperties":false,)"
                             R"("required":["text","references"],"properties":{"text":)" +
                             text + R"(,"references":)" + references + "}}}";
    const std::string action = R"({"type":"array","maxItems":16,"items":{"type":"object","additionalProperties":false,)"
                               R"("required":["text","references","owner","deadline"],"properties":{"text":)" +
                               text + R"(,"references":)" + references + R"(,"owner":)" + name + R"(,"deadline":)" +
                               name + "}}}";
    // The title flag adds suggestedTitle in two places: last among the required keys, but second
    // among the properties. The openQuestions and actionItems keys also swap places between the
    // two lists.
    const auto expected = [&](bool title) {
        return std::string(R"({"type":"object","additionalProperties":false,"required":["schemaVersion","summary",)"
                           R"("decisions","actionItems","openQuestions")") +
               (title ? R"(,"suggestedTitle")" : "") +
               R"(],"properties":{"schemaVersion":{"type":"integer","const":1},)" +
               (title ? R"("suggestedTitle":{"type":["string","null"]},)" : "") + R"("summary":)" + list +
               R"(,"decisions":)" + list + R"(,"openQuestions":)" + list + R"(,"actionItems":)" + action + "}}";
    };
    EXPECT_EQ(MeetingBriefSchema::schema(false).compact(), expected(false));
    EXPECT_EQ(MeetingBriefSchema::schema(true).compact(), expected(true));
}

}  // namespace claudeprotocoltest
}  // namespace orvane
