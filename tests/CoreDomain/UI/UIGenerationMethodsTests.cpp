/*
 * Drives the ui.generation calls through a Rig and checks what the user interface gets back. A
 * test scripts what a callee such as briefJobs.list will answer or how it fails, makes the ui
 * call, then compares the compact JSON or the refusal text, and often the params the callee was
 * handed. Scripted answers stay in force until they are replaced or cleared, so the order of steps
 * inside a test matters. The last test needs no rig, because the brief target and the settings
 * check are worked out from the request alone.
 */
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Threads/CoreForeground.hpp"
#include "CoreDomain/UI/UIGenerationMethods.hpp"
#include "CoreDomain/UI/UIPageRig.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {
namespace ui_generation_tests {

using namespace ui_page_test;
using Self = UIGenerationMethods;

// Expected texts are read from the class, so a rewording there needs no edit in these cases.
const std::string kFailed = Self::failed;
const std::string kBadRequest = Self::invalidRequest;

// Keeps the order of the table, which the index checks below rely on.
std::vector<std::string> names(const std::vector<CoreMethod>& table) {
    std::vector<std::string> found;
    for (const CoreMethod& entry : table) found.push_back(entry.name);
    return found;
}

// "brief-jobs" answers stand in for the brief-jobs handler, which this
// branch's gateway is not connected to; every case goes through the real
// gateway road.
TEST(UIGenerationMethodsTest, TheTableHasTheRowsThenTheTwelveMethods) {
    Rig rig;
    const std::vector<std::string> table = names(Self::entries(*rig.gateway));
    // 15 rows and 12 methods make 27, so index 14 is the last row and offset 15 the first method.
    // A row added to the table moves all three numbers.
    ASSERT_EQ(table.size(), 27u);
    EXPECT_EQ(table.front(), "ui.generation.getCapabilities");
    EXPECT_EQ(table[14], "ui.generation.cancelJob");
    EXPECT_EQ(std::vector<std::string>(table.begin() + 15, table.end()),
              (std::vector<std::string>{
                  "ui.generation.getAppleStatus", "ui.generation.getCodexStatus", "ui.generation.getClaudeStatus",
                  "ui.generation.getCustomStatus", "ui.generation.connectCodex", "ui.generation.connectClaude",
                  "ui.generation.checkSettings", "ui.generation.briefTarget", "ui.generation.cancelCodexConnection",
                  "ui.generation.cancelClaudeConnection", "ui.generation.generate", "ui.generation.cancel"}));
}

TEST(UIGenerationMethodsTest, ParamsShapesAndForwardedRequests) {
    Rig rig;
    rig.calls->answer("briefJobs.status", json(R"({"status":{"ready":true}})"));
    // The callee's "status" wrapper is taken off before the answer goes to the page.
    EXPECT_EQ(rig.call("ui.generation.getAppleStatus", json("{}")).compact(), R"({"ready":true})");
    ASSERT_FALSE(rig.calls->params("briefJobs.status").empty()) << "briefJobs.status was not called";
    // Compact text is compared, so the order of members counts too: the method's own come first
    // and the open library's root last.
    EXPECT_EQ(rig.calls->params("briefJobs.status")[0].compact(),
              R"({"targetId":"apple-foundation-models","root":")" + rig.root + R"("})");
    // A "request" member that is present but null is refused here, while the empty object above is
    // accepted. The next two lines show that a stray member beside a valid request, and an array
    // in place of an object, are refused with the same text.
    EXPECT_EQ(rig.refusal("ui.generation.getAppleStatus", json(R"({"request":null})")), kBadRequest);
    EXPECT_EQ(rig.refusal("ui.generation.listJobs", json(R"({"request":{},"extra":1})")), kBadRequest);
    EXPECT_EQ(rig.refusal("ui.generation.listJobs", json("[1]")), kBadRequest);

    rig.calls->answer("briefJobs.savePreferences", json(R"({"preferences":{"auto":true}})"));
    // Null params are accepted as no request at all. The callee then gets the root alone, with no
    // "preferences" member; with a request, its content is passed on under that name.
    EXPECT_EQ(rig.call("ui.generation.saveBriefPreferences", JSValue()).compact(), R"({"auto":true})");
    ASSERT_FALSE(rig.calls->params("briefJobs.savePreferences").empty()) << "briefJobs.savePreferences was not called";
    EXPECT_EQ(rig.calls->params("briefJobs.savePreferences")[0].compact(), R"({"root":")" + rig.root + R"("})");
    rig.call("ui.generation.saveBriefPreferences", json(R"({"request":{"auto":false}})"));
    // Index 1 is the second call: recorded params pile up over the test.
    EXPECT_EQ(rig.calls->params("briefJobs.savePreferences")[1].compact(),
              R"({"preferences":{"auto":false},"root":")" + rig.root + R"("})");

    // With no library open the same call that worked above is refused before any answer is looked
    // at.
    rig.open(std::nullopt);
    EXPECT_EQ(rig.refusal("ui.generation.listJobs", JSValue()), Self::queueClosed);
}

TEST(UIGenerationMethodsTest, AnswersAreShapedAndFailuresWorded) {
    Rig rig;
    struct Case {
        const char* method;
        std::string answer;
        std::string expected;
    };
    // The "preferred" mark sits on a failed summary here. The answer must take it from "a" and
    // give it to "b", the completed one with text. In the later case where "b" is still pending,
    // no summary carries the mark.
    const std::string summaries =
        R"({"summaries":[{"id":"a","status":"failed","preferred":true},{"id":"b","status":"completed","text":"x"}]})";
    // An answer of the wrong shape fails as a whole: the number 1 is no boolean, and one bad model
    // or job spoils its list. Members the page has no use for are dropped, as "more" is. The
    // removeSettings rows show that both members are required and that the result has a fixed
    // order, settings first, whatever order the callee used.
    const std::vector<Case> cases{
        {"getCapabilities", R"({"cloudProvidersEnabled":1})", kFailed},
        {"getCapabilities", R"({"cloudProvidersEnabled":false,"more":2})", R"({"cloudProvidersEnabled":false})"},
        {"testConnection", R"({"models":["m",2]})", kFailed},
        {"testConnection", R"({"models":[]})", "[]"},
        {"listSummaries", summaries,
         R"([{"id":"a","status":"failed"},{"id":"b","status":"completed","text":"x","preferred":true}])"},
        {"listSummaries",
         R"({"summaries":[{"id":"a","status":"failed","preferred":true},{"id":"b","status":"pending"}]})",
         R"([{"id":"a","status":"failed"},{"id":"b","status":"pending"}])"},
        {"listJobs", R"({"jobs":[{"id":"j"},"x"]})", kFailed},
        {"cancelJob", R"({"anything":1})", "null"},
        {"removeSettings", R"({"preferences":{},"settings":{"a":1}})", R"({"settings":{"a":1},"preferences":{}})"},
        {"removeSettings", R"({"settings":{}})", kFailed},
        {"enqueue", R"({"job":[]})", kFailed},
        {"getSettings", R"({"settings":{"endpoint":"e"}})", R"({"endpoint":"e"})"},
    };
    const std::vector<std::string> methods{
        "briefJobs.capabilities", "briefJobs.testCustomAI",   "briefJobs.listSummaries", "briefJobs.list",
        "briefJobs.cancel",       "briefJobs.removeCustomAI", "briefJobs.enqueue",       "briefJobs.getCustomAI"};
    for (const Case& c : cases) {
        // All eight callees get the case's answer, so a row need not say which of them its method
        // reaches.
        for (const std::string& method : methods) rig.calls->answer(method, json(c.answer));
        std::string got;
        try {
            got = rig.call(std::string("ui.generation.") + c.method, JSValue()).compact();
        } catch (const CoreRPCFailure& failure) {
            // The refusal text lands in the same variable as an answer, which lets one column hold
            // either outcome.
            got = failure.message();
        }
        EXPECT_EQ(got, c.expected) << c.method << " " << c.answer;
    }
    for (const std::string& method : methods) rig.calls->clear(method);
    // A message with code -32000 is passed on, cut from 1500 characters to 1000. The same callee
    // failing with -32602 gives the general text instead, so its wording does not reach the page.
    rig.calls->fail("briefJobs.list", -32000, std::string(1500, 'm'));
    EXPECT_EQ(rig.refusal("ui.generation.listJobs", JSValue()), std::string(1000, 'm'));
    rig.calls->clear("briefJobs.list");
    rig.calls->fail("briefJobs.list", -32602, "Invalid params.");
    EXPECT_EQ(rig.refusal("ui.generation.listJobs", JSValue()), kFailed);
}

// A call that only waits, on the server a connection is tested against or on
// the person signing in to a provider, is no call a user waits on while it
// waits: work nobody waits on need not stand aside for it. The others count.
TEST(UIGenerationMethodsTest, OnlyTheCallsThatWaitOnAServerOrASignInAreNotCounted) {
    Rig rig;
    struct Case {
        const char* method;
        const char* callee;
        const char* answer;
        bool counted;
    };
    const std::vector<Case> cases{
        {"testConnection", "briefJobs.testCustomAI", R"({"models":[]})", false},
        {"connectCodex", "codex.connect", R"({"status":{}})", false},
        {"connectClaude", "claude.connect", R"({"status":{}})", false},
        {"getSettings", "briefJobs.getCustomAI", R"({"settings":{}})", true},
        {"listJobs", "briefJobs.list", R"({"jobs":[]})", true},
    };
    // The two connect calls ask for the capabilities first and would be refused with cloud
    // providers off.
    rig.calls->answer("briefJobs.capabilities", json(R"({"cloudProvidersEnabled":true})"));
    for (const Case& c : cases) {
        // Starts empty, so a callee that was never reached fails the comparison, even in the rows
        // that expect false.
        std::optional<bool> counted;
        rig.calls->answer(c.callee, json(c.answer));
        // The busy state is sampled inside the callee, while the ui call is still under way; after
        // the return it would say nothing about the wait.
        rig.calls->onCall(c.callee, [&] { counted = CoreForeground::busy(); });
        rig.call(std::string("ui.generation.") + c.method, JSValue());
        EXPECT_EQ(counted, c.counted) << c.method;
        rig.calls->clear(c.callee);
    }
    // Nothing stays counted once the calls have returned.
    EXPECT_FALSE(CoreForeground::busy());
}

TEST(UIGenerationMethodsTest, CancelCountsWithoutALibraryAndGenerateEnqueuesThenWaits) {
    Rig rig;
    rig.open(std::nullopt);
    // The cancel is refused for want of a library, yet the count below has gone to 1: counting
    // comes before the check for an open library.
    EXPECT_EQ(rig.refusal("ui.generation.cancel", JSValue()), Self::queueClosed);
    {
        // The gateway's lock guards the count. The block gives it back before the next call goes
        // through the gateway.
        MutexLock guard(rig.gateway->lock);
        EXPECT_EQ(rig.gateway->generationCancels, 1);
    }
    rig.open(rig.root);

    // Returning nullopt leaves a method to the answers set on rig.calls, which is how enqueue and
    // wait below still get theirs.
    rig.scripted->script = [](std::string_view method, const JSValue&) -> std::optional<JSValue> {
        if (method == "briefJobs.cancelActive") return json("{}");
        return std::nullopt;
    };
    // Two calls make one generate: the id "j1" from the enqueued job becomes the jobId of the
    // wait, and the summary the wait brings is returned without its wrapper.
    rig.calls->answer("briefJobs.enqueue", json(R"({"job":{"id":"j1"}})"));
    rig.calls->answer("briefJobs.wait", json(R"({"summary":{"id":"s1"}})"));
    EXPECT_EQ(rig.call("ui.generation.generate", json(R"({"request":{"meetingId":"m"}})")).compact(), R"({"id":"s1"})");
    ASSERT_FALSE(rig.calls->params("briefJobs.enqueue").empty()) << "briefJobs.enqueue was not called";
    EXPECT_EQ(rig.calls->params("briefJobs.enqueue")[0].compact(),
              R"({"request":{"meetingId":"m"},"root":")" + rig.root + R"("})");
    ASSERT_FALSE(rig.calls->params("briefJobs.wait").empty()) << "briefJobs.wait was not called";
    EXPECT_EQ(rig.calls->params("briefJobs.wait")[0].compact(), R"({"jobId":"j1","root":")" + rig.root + R"("})");

    const AudioWork::Lease change = rig.work->acquire(AudioWork::Kind::library);
    // A position of 0 means that the refusal starts with this sentence; what follows it is left
    // open.
    EXPECT_EQ(rig.refusal("ui.generation.generate", JSValue()).find("The meeting library is being changed."), 0u);
    change.release();
    EXPECT_EQ(rig.call("ui.generation.cancel", JSValue()).compact(), "null");
    {
        MutexLock guard(rig.gateway->lock);
        EXPECT_EQ(rig.gateway->generationCancels, 2);
    }
    // Still one from the successful generate, so the refused one stopped before anything was
    // enqueued.
    EXPECT_EQ(rig.calls->count("briefJobs.enqueue"), 1u);
}

TEST(UIGenerationMethodsTest, ConnectionsPassTheCloudGate) {
    Rig rig;
    rig.calls->answer("briefJobs.capabilities", json(R"({"cloudProvidersEnabled":false})"));
    // With cloud providers off, a cancel quietly answers null while a connect is refused.
    EXPECT_EQ(rig.call("ui.generation.cancelClaudeConnection", JSValue()).compact(), "null");
    // This is the whole log so far: the gate was asked and claude.cancelConnection was not called.
    // The check has to come before any other call is made.
    EXPECT_EQ(rig.calls->methods(), (std::vector<std::string>{"briefJobs.capabilities"}));
    EXPECT_EQ(rig.refusal("ui.generation.connectClaude", JSValue()), Self::cloudOff);

    rig.calls->answer("briefJobs.capabilities", json(R"({"cloudProvidersEnabled":true})"));
    rig.calls->fail("codex.connect", -32603, "crash");
    // The callee's word "crash" is replaced by the fixed text for this provider.
    EXPECT_EQ(rig.refusal("ui.generation.connectCodex", JSValue()), Self::codexFailed);
    rig.calls->clear("codex.connect");
    // An answer without a "status" member counts as a failure, although the call itself succeeded.
    // The same content placed under "status" is accepted two steps on.
    rig.calls->answer("claude.connect", json(R"({"connected":true})"));
    EXPECT_EQ(rig.refusal("ui.generation.connectClaude", JSValue()), Self::claudeFailed);
    rig.calls->answer("claude.connect", json(R"({"status":{"connected":true}})"));
    EXPECT_EQ(rig.call("ui.generation.connectClaude", JSValue()).compact(), R"({"connected":true})");
    ASSERT_FALSE(rig.calls->params("claude.connect").empty()) << "claude.connect was not called";
    // A connection belongs to no library, so no root is sent along.
    EXPECT_EQ(rig.calls->params("claude.connect").back().compact(), "{}");
    // A cancel that fails is still answered with null.
    rig.calls->fail("codex.cancelConnection", -32000, "Nothing to cancel.");
    EXPECT_EQ(rig.call("ui.generation.cancelCodexConnection", JSValue()).compact(), "null");

    // Connecting is refused while the library is being changed, just as generating is.
    const AudioWork::Lease change = rig.work->acquire(AudioWork::Kind::library);
    EXPECT_EQ(rig.refusal("ui.generation.connectCodex", JSValue()).find("The meeting library is being changed."), 0u);
    change.release();
}

TEST(UIGenerationMethodsTest, TheBriefTargetAndTheSettingsCheckAreComputedHere) {
    struct Case {
        std::string request;
        std::string expected;
    };
    // Without a default, a target is picked when exactly one is connected and it is not the Apple
    // one; "claude-cli" listed twice counts as two and gives null. A default of "claude-cli" wins
    // though just "codex-cli" is connected, but an Apple default gives null when nothing is
    // connected. Five entries, an unknown name, an extra member or no defaultTarget member make
    // the request invalid.
    const std::vector<Case> targets{
        {R"({"defaultTarget":null,"connected":["codex-cli"]})", R"({"targetId":"codex-cli"})"},
        {R"({"defaultTarget":null,"connected":["apple-foundation-models"]})", R"({"targetId":null})"},
        {R"({"defaultTarget":null,"connected":["claude-cli","claude-cli"]})", R"({"targetId":null})"},
        {R"({"defaultTarget":"apple-foundation-models","connected":[]})", R"({"targetId":null})"},
        {R"({"connected":["codex-cli"],"defaultTarget":"claude-cli"})", R"({"targetId":"claude-cli"})"},
        {R"({"defaultTarget":null,"connected":["codex-cli","codex-cli","codex-cli","codex-cli","codex-cli"]})",
         kBadRequest},
        {R"({"defaultTarget":null,"connected":["gpt"]})", kBadRequest},
        {R"({"defaultTarget":"gpt","connected":[]})", kBadRequest},
        {R"({"defaultTarget":null,"connected":[],"x":1})", kBadRequest},
        {R"({"connected":[]})", kBadRequest},
    };
    for (const Case& c : targets) {
        std::string got;
        try {
            got = Self::briefTarget(json(c.request)).compact();
        } catch (const CoreRPCFailure& failure) {
            got = failure.message();
        }
        EXPECT_EQ(got, c.expected) << c.request;
    }
    const std::vector<Case> settings{
        {R"({"endpoint":"http://example.com/v1","model":"m"})",
         R"({"issue":"Use a server address on this computer, such as http://127.0.0.1:8000/v1.","endpoint":null,"outputBudget":null})"},
        {R"({"endpoint":"http://localhost:8000/v1","model":"   "})",
         R"({"issue":"Test the connection and choose an exact model ID.","endpoint":"http://127.0.0.1:8000/v1","outputBudget":null})"},
    };
    for (const Case& c : settings) EXPECT_EQ(Self::checkSettings(json(c.request)).compact(), c.expected) << c.request;
    // The class is called directly, and a list or no params at all is refused as a bad request.
    EXPECT_EQ(ui_test::refusal([] { Self::checkSettings(json("[]")); }).first, kBadRequest);
    EXPECT_EQ(ui_test::refusal([] { Self::checkSettings(std::nullopt); }).first, kBadRequest);
}

}  // namespace ui_generation_tests
}  // namespace orvane
