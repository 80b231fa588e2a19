/*
 * Drives CodexGenerationProtocol without a child process: Wire records what the protocol sends,
 * and the tests feed it JSON messages as if a server had answered. The constructor checks the
 * prepared step; after start come the session answers, the turn's answer, its notifications and
 * its end, and then result may be read. Turn bundles this sequence and turns a
 * GenerationProviderError into its message. Two kinds of bad ending are kept apart: a message that
 * breaks the rules is refused with an error, while a turn that ends without a usable brief gives a
 * result with status "incomplete".
 */
#include <gtest/gtest.h>

#include "CoreDomain/Generation/CodexGenerationProtocol.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/MeetingBriefBudget.hpp"
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"
#include "CoreDomain/Generation/MeetingBriefSchema.hpp"
#include "CodexProbeFixtures.hpp"

namespace orvane {
namespace {

using namespace codexprobetest;

constexpr const char* limitsMessage = "The transcript exceeds the supported Codex brief limits.";

// Builds a valid prepared step whose parts can be varied. The texts go through JSValue, which
// quotes and escapes them. With 2 references the sources are {"id":"S1"},{"id":"S2"}, and with 0
// the list is empty.
JSValue step(const std::string& system = "You write briefs.", const std::string& prompt = "[S1] We agreed.",
             int references = 2, const std::string& extra = "") {
    std::string sources;
    for (int i = 1; i <= references; ++i)
        sources += (i > 1 ? "," : "") + std::string(R"({"id":"S)") + std::to_string(i) + "\"}";
    return JSValue::parse(R"({"templateId":"meeting-brief","templateVersion":2,"system":)" + JSValue(system).compact() +
                          R"(,"prompt":)" + JSValue(prompt).compact() + R"(,"sourceReferences":[)" + sources +
                          R"(],"warnings":["w1"])" + extra + "}");
}

// Works on its own copy and returns it, so calls can be nested. The replacement is parsed as JSON,
// so a string needs its own quotes; nullopt clears the key.
JSValue changed(JSValue value, const std::string& key, const std::optional<std::string>& json) {
    value.object()->set(key, json ? std::optional<JSValue>(JSValue::parse(*json)) : std::nullopt);
    return value;
}

// The checks under test happen in the constructor, so the protocol is never started. An empty
// string means that the step was accepted.
std::string constructionError(const JSValue& prepared) {
    Wire wire;
    try {
        CodexGenerationProtocol(wire.write(), cwd, CodexInventory{}, prepared, [] {});
    } catch (const GenerationProviderError& error) {
        return error.message();
    }
    return "";
}

// A brief that the protocol accepts: it has the expected keys and no others, and it cites S1, one
// of the references in the default step.
const std::string briefText =
    R"({"schemaVersion":1,"summary":[{"text":"Agreed.","references":["S1"]}],"decisions":[],"actionItems":[],"openQuestions":[]})";

// The phase is raw JSON, so that null can be passed as well as a quoted string; the text is
// escaped. The thread and turn ids must match those the session and the turn's answer gave.
std::string item(const std::string& id, const std::string& text, const std::string& phase = R"("final_answer")",
                 const std::string& type = "agentMessage") {
    return R"({"method":"item/completed","params":{"threadId":"thr_1","turnId":"turn_1","item":{"type":")" + type +
           R"(","id":")" + id + R"(","text":)" + JSValue(text).compact() + R"(,"phase":)" + phase + "}}}";
}

// Answers request 10, the turn/start request. This is where the protocol learns the id turn_1.
std::string turnAnswer() {
    return answer(10, R"({"turn":{"id":"turn_1","status":"inProgress","items":[],"error":null}})");
}

// The items are a raw JSON array, empty by default, so the final message normally has to come from
// an earlier item.
std::string completed(const std::string& status = "completed", const std::string& items = "[]") {
    return R"({"method":"turn/completed","params":{"threadId":"thr_1","turn":{"id":"turn_1","status":")" + status +
           R"(","items":)" + items + R"(,"error":null}}})";
}

// A started protocol with its wire. The wire is declared first because the protocol is built from
// it and must be destroyed before it.
struct Turn {
    Wire wire;
    int checks = 0;
    CodexGenerationProtocol protocol;
    std::string code;

    // The callback captures this, so a Turn must stay where it was built. Starting here means that
    // a test must not call start again.
    explicit Turn(const JSValue& prepared = step())
        : protocol(wire.write(), cwd, CodexInventory{}, prepared, [this] { ++checks; }) {
        protocol.start();
    }
    // Preflight answers; "" when all were taken.
    std::string feed(const std::vector<std::string>& messages) {
        // Stops at the first refusal, so the messages after it are not delivered.
        for (const std::string& message : messages) {
            try {
                protocol.receive(JSValue::parse(message));
            } catch (const GenerationProviderError& error) {
                return error.message();
            }
        }
        return "";
    }
    std::string session() { return feed(sessionAnswers()); }
    // Returns a pointer into the recorded messages, to be read before more are fed, or null if no
    // turn was requested.
    const JSValue* sentTurn() const {
        for (const JSValue& message : wire.sent) {
            if (*message["method"]->string() == "turn/start") return &message;
        }
        return nullptr;
    }
};

constexpr const char* refusal = "Codex could not complete this request. Check the connection and retry the brief.";

TEST(CodexGenerationProtocol, StepChecks) {
    const JSValue good = step();
    // The unchanged step must pass first, or the refusals below would prove nothing about the
    // changes.
    EXPECT_EQ(constructionError(good), "");
    struct Row {
        std::string name;
        JSValue prepared;
        std::string message;
    };
    // Takes the expected text from the budget itself, for 13,824 + 13,825 = 27,649 bytes. Should
    // the budget accept that size, "(fits)" makes the row fail.
    const std::string budgetMessage = [] {
        try {
            MeetingBriefBudget{32'768, 4'096, MeetingBriefBudget::InputEstimate::bytes}.assertFits(
                std::string(13'824, 'a'), std::string(13'825, 'b'));
        } catch (const GenerationProviderError& error) {
            return error.message();
        }
        return std::string("(fits)");
    }();
    // Three different refusals are told apart: 27,649 bytes give the budget's message, 40,000
    // bytes the general limits message, and a malformed reference the message about invalid
    // extraction. Exactly 27,648 bytes still pass.
    const std::vector<Row> rows{
        {"version 1", changed(good, "templateVersion", "1"), limitsMessage},
        {"another template", changed(good, "templateId", R"("meeting-notes")"), limitsMessage},
        {"no warnings", changed(good, "warnings", std::nullopt), limitsMessage},
        {"blank system", changed(good, "system", R"("  ")"), limitsMessage},
        {"no references", step("s", "p", 0), limitsMessage},
        {"50,001 references", step("s", "p", 50'001), limitsMessage},
        {"20,000 bytes each", step(std::string(20'000, 'a'), std::string(20'000, 'b')), limitsMessage},
        {"27,648 bytes", step(std::string(13'824, 'a'), std::string(13'824, 'b')), ""},
        {"27,649 bytes", step(std::string(13'824, 'a'), std::string(13'825, 'b')), budgetMessage},
        {"a reference that is no id", changed(good, "sourceReferences", R"([{"id":"X1"}])"),
         MeetingBriefOutput::invalidExtractionMessage},
    };
    for (const Row& row : rows) EXPECT_EQ(constructionError(row.prepared), row.message) << row.name;
}

TEST(CodexGenerationProtocol, TurnRequestAndCompletedResult) {
    Turn turn;
    EXPECT_EQ(turn.session(), "");
    // The callback ran once during the session. Together with the count of 0 in the interrupted
    // case below, this ties it to the request for a turn.
    EXPECT_EQ(turn.checks, 1);
    const JSValue* sent = turn.sentTurn();
    ASSERT_NE(sent, nullptr);
    // The whole request is compared in compact form, so an added, missing or reordered key fails.
    // The system text and the prompt are joined by a blank line.
    const JSValue expected = JSValue::obj(
        {{"id", 10},
         {"method", "turn/start"},
         {"params",
          JSValue::obj({{"threadId", "thr_1"},
                        {"input", JSValue(JSValue::Array{JSValue::obj(
                                      {{"type", "text"}, {"text", "You write briefs.\n\n[S1] We agreed."}})})},
                        {"model", "gpt-5"},
                        {"approvalPolicy", "never"},
                        {"sandboxPolicy", JSValue::obj({{"type", "readOnly"}, {"networkAccess", false}})},
                        {"effort", "low"},
                        {"summary", "none"},
                        {"outputSchema", MeetingBriefSchema::schema(false)}})}});
    EXPECT_EQ(sent->compact(), expected.compact());
    // Messages that must not disturb the result: commentary and reasoning are not final text, the
    // same final message delivered twice counts once, and an error that will be retried is not a
    // failure.
    EXPECT_EQ(
        turn.feed(
            {turnAnswer(),
             R"({"method":"turn/started","params":{"threadId":"thr_1","turn":{"id":"turn_1","status":"inProgress"}}})",
             item("c1", "thinking", R"("commentary")"), item("r1", "x", "null", "reasoning"), item("m1", briefText),
             item("m1", briefText),
             R"({"method":"thread/tokenUsage/updated","params":{"threadId":"thr_1","turnId":"turn_1","tokenUsage":{"total":{"inputTokens":1200,"outputTokens":300,"reasoningOutputTokens":null}}}})",
             R"({"method":"error","params":{"willRetry":true}})", completed()}),
        "");
    EXPECT_TRUE(turn.protocol.complete());
    const JSValue result = turn.protocol.result();
    // The keys are compared in order, so their sequence in the result is part of what is checked.
    EXPECT_EQ(result.object()->keys(), (std::vector<std::string>{"warnings", "usage", "status", "text", "extraction",
                                                                 "finishReason", "rawFinishReason"}));
    EXPECT_EQ(result["status"]->compact(), R"("completed")");
    // The null reasoning count is left out instead of being reported as null or 0.
    EXPECT_EQ(result["usage"]->compact(), R"({"inputTokens":1200,"outputTokens":300})");
    EXPECT_EQ(result["warnings"]->compact(), R"(["w1"])");
    EXPECT_EQ(result["rawFinishReason"]->compact(), R"("turn.completed")");
}

TEST(CodexGenerationProtocol, TitleSchema) {
    // Version 3 is accepted as well as 2. The schema with a title is chosen for the final output
    // of the "synthesize" phase; changing just the phase to "extract" goes back to the schema
    // without one.
    const JSValue synthesize = changed(changed(changed(step(), "templateVersion", "3"), "outputKind", R"("final")"),
                                       "phase", R"("synthesize")");
    Turn titled(synthesize);
    EXPECT_EQ(titled.protocol.schema(), MeetingBriefSchema::schema(true));
    Turn extract(changed(synthesize, "phase", R"("extract")"));
    EXPECT_EQ(extract.protocol.schema(), MeetingBriefSchema::schema(false));
}

TEST(CodexGenerationProtocol, InterruptBeforeTheTurn) {
    Turn turn;
    std::vector<std::string> answers = sessionAnswers();
    // Holds back the last session answer, so the interrupt comes while the thread is still being
    // set up.
    answers.pop_back();
    EXPECT_EQ(turn.feed(answers), "");
    turn.protocol.interrupt();
    EXPECT_EQ(turn.feed({answer(8, threadResult())}), "");
    // Answer 8 would normally lead to turn/start. After the interrupt no turn is sent, the
    // callback is not run, and the protocol is complete at once.
    EXPECT_EQ(turn.sentTurn(), nullptr);
    EXPECT_EQ(turn.checks, 0);
    EXPECT_TRUE(turn.protocol.complete());
    const JSValue result = turn.protocol.result();
    EXPECT_EQ(result["status"]->compact(), R"("incomplete")");
    EXPECT_EQ(result["rawFinishReason"]->compact(), R"("cancelled")");
    // The step's own warning stays first and the explanation is added after it.
    EXPECT_EQ(result["warnings"]->compact(),
              R"(["w1","Codex did not return a completed brief with valid transcript references. Retry the brief."])");
}

TEST(CodexGenerationProtocol, InterruptAfterTheTurnRequest) {
    Turn turn;
    EXPECT_EQ(turn.session(), "");
    turn.protocol.interrupt();
    // Nothing is sent yet, because turn/interrupt must name the turn and its id is still unknown.
    // The wish is remembered and sent as soon as the turn's answer brings the id.
    EXPECT_EQ(turn.wire.methods().back(), "turn/start");
    EXPECT_EQ(turn.feed({turnAnswer()}), "");
    EXPECT_EQ(turn.wire.sent.back().compact(),
              R"({"id":11,"method":"turn/interrupt","params":{"threadId":"thr_1","turnId":"turn_1"}})");
    EXPECT_EQ(turn.feed({completed("interrupted")}), "");
    // The end of the turn is not enough while request 11 is unanswered; until both have arrived,
    // result throws.
    EXPECT_FALSE(turn.protocol.complete());
    EXPECT_THROW(turn.protocol.result(), GenerationProviderError);
    EXPECT_EQ(turn.feed({answer(11, "{}")}), "");
    EXPECT_TRUE(turn.protocol.complete());
    EXPECT_EQ(turn.protocol.result()["rawFinishReason"]->compact(), R"("turn.interrupted")");
}

// Each row runs a turn with the given messages after the turn's answer and
// expects a refusal, or the result's status.
TEST(CodexGenerationProtocol, TurnMessages) {
    // Leaves four braces open, so each row adds a number and "}}}}".
    const std::string usage =
        R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"total":{"inputTokens":)";
    struct Row {
        std::string name;
        std::vector<std::string> messages;
        std::string outcome;
    };
    // Two final messages with different ids are ambiguous and give "incomplete", but one id with
    // two texts contradicts itself and is refused. A final message may also come just in the items
    // of turn/completed. An error notice without willRetry is refused, unlike the retried one
    // above, as are a message with both id and method, and token counts that are negative or not
    // whole.
    const std::vector<Row> rows{
        {"two final messages", {item("m1", briefText), item("m2", briefText), completed()}, "incomplete"},
        {"one message changed", {item("m1", briefText), item("m1", briefText + " "), completed()}, refusal},
        {"leading byte-order mark", {item("m1", "\xEF\xBB\xBF" + briefText), completed()}, "incomplete"},
        {"an extra key",
         {item("m1", briefText.substr(0, briefText.size() - 1) + R"(,"x":1})"), completed()},
         "incomplete"},
        {"not JSON", {item("m1", "Here is the brief."), completed()}, "incomplete"},
        {"no final message", {completed()}, "incomplete"},
        {"final message in the turn's items",
         {completed("completed", R"([{"type":"agentMessage","id":"m1","text":)" + JSValue(briefText).compact() + "}]")},
         "completed"},
        {"failed turn", {item("m1", briefText), completed("failed")}, "incomplete"},
        {"unknown phase", {item("m1", briefText, R"("draft")")}, refusal},
        {"error notice", {R"({"method":"error","params":{"error":{"message":"x"}}})"}, refusal},
        {"another thread", {R"({"method":"x/y","params":{"threadId":"thr_2"}})"}, refusal},
        {"jsonrpc 1.0", {R"({"jsonrpc":"1.0","method":"x/y","params":{}})"}, refusal},
        {"jsonrpc 2.0",
         {R"({"jsonrpc":"2.0","method":"x/y","params":{}})", item("m1", briefText), completed()},
         "completed"},
        {"server request", {R"({"id":3,"method":"x/y","params":{}})"}, refusal},
        {"usage 1.5", {usage + "1.5}}}}"}, refusal},
        {"usage -1", {usage + "-1}}}}"}, refusal},
        {"settings kept",
         {R"({"method":"thread/settings/updated","params":{"threadSettings":{"model":"gpt-5","modelProvider":"openai","cwd":"/work","approvalPolicy":"never","sandboxPolicy":{"type":"readOnly","networkAccess":false}}}})",
          item("m1", briefText), completed()},
         "completed"},
        {"settings widened",
         {R"({"method":"thread/settings/updated","params":{"threadSettings":{"model":"gpt-5","modelProvider":"openai","cwd":"/work","approvalPolicy":"never","sandboxPolicy":{"type":"workspaceWrite","networkAccess":false}}}})"},
         refusal},
        {"message after the end", {item("m1", briefText), completed(), item("m2", briefText)}, refusal},
        {"17 final messages",
         [] {
             // Seventeen different ids and no turn/completed, so the refusal comes from the items
             // themselves and not from the way the turn ends.
             std::vector<std::string> out;
             for (int i = 0; i < 17; ++i) out.push_back(item("m" + std::to_string(i), "t"));
             return out;
         }(),
         refusal},
    };
    for (const Row& row : rows) {
        // Each row gets a new session and turn, since a refused or completed protocol cannot be
        // used again.
        Turn turn;
        ASSERT_EQ(turn.session(), "");
        ASSERT_EQ(turn.feed({turnAnswer()}), "");
        const std::string refused = turn.feed(row.messages);
        // One column serves both kinds of outcome: a row that expects a status but is refused
        // fails on the text, and so does a row that expects a refusal but runs through.
        if (!refused.empty()) {
            EXPECT_EQ(refused, row.outcome) << row.name;
            // A refusal is final: no result can be read after it.
            EXPECT_THROW(turn.protocol.result(), GenerationProviderError) << row.name;
            continue;
        }
        // Checked first because result throws while the protocol is incomplete.
        ASSERT_TRUE(turn.protocol.complete()) << row.name;
        EXPECT_EQ(*turn.protocol.result()["status"]->string(), row.outcome) << row.name;
    }
}

TEST(CodexGenerationProtocol, TurnIdBeforeTheTurnIsKnown) {
    Turn turn;
    ASSERT_EQ(turn.session(), "");
    // The id is the one the turn will get, but before the turn's answer there is nothing to
    // compare it with, so it is refused.
    EXPECT_EQ(turn.feed({R"({"method":"x/y","params":{"turnId":"turn_1"}})"}), refusal);
}

TEST(CodexGenerationProtocol, MessageLimits) {
    {
        Turn turn;
        ASSERT_EQ(turn.session(), "");
        ASSERT_EQ(turn.feed({turnAnswer()}), "");
        // The 7 session answers and the turn's answer came first.
        std::vector<std::string> notices(4096 - 8, R"({"method":"x/y","params":{}})");
        // 8 + 4,088 = 4,096 messages are accepted, and the next one is refused. Answers and
        // notifications count alike.
        EXPECT_EQ(turn.feed(notices), "");
        EXPECT_EQ(turn.feed({R"({"method":"x/y","params":{}})"}), refusal);
    }
    {
        Turn turn;
        ASSERT_EQ(turn.session(), "");
        // Pads a notification to an exact size: the frame is 34 bytes, so notice(100) holds 66
        // letters. Sizes below 34 would wrap around in the unsigned subtraction.
        const auto notice = [](std::size_t bytes) {
            const std::string around = R"({"method":"x/y","params":{"p":""}})";
            return R"({"method":"x/y","params":{"p":")" + std::string(bytes - around.size(), 'a') + "\"}}";
        };
        ASSERT_EQ(notice(100).size(), 100U);
        // 262,144 bytes is the largest message accepted; a single byte more is refused.
        EXPECT_EQ(turn.feed({notice(262'144)}), "");
        EXPECT_EQ(turn.feed({notice(262'145)}), refusal);
    }
}

TEST(CodexGenerationProtocol, StartRules) {
    Turn turn;
    // Turn has already called start in its constructor, so this is the second call.
    EXPECT_THROW(turn.protocol.start(), GenerationProviderError);
    Wire wire;
    // Built without Turn so that start has not been called: an answer is then refused with the
    // usual message, and there is no result to read.
    CodexGenerationProtocol unstarted(wire.write(), cwd, CodexInventory{}, step(), [] {});
    try {
        unstarted.receive(JSValue::parse(answer(1, "{}")));
        ADD_FAILURE() << "accepted before start";
    } catch (const GenerationProviderError& error) {
        EXPECT_EQ(error.message(), refusal);
    }
    EXPECT_THROW(unstarted.result(), GenerationProviderError);
}

}  // namespace
}  // namespace orvane
