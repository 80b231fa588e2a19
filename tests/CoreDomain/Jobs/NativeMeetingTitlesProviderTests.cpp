/*
 * Drives NativeMeetingTitlesProvider::suggest from the request check to the final result, with a
 * scripted companion answering as a real child process. Bad requests, malformed replies and failed
 * runs surface as AnalysisJobError and an abort as MeetingTitleCancelled, whereas abstained,
 * failed and unavailable are ordinary results. The providers built in a test share one counting
 * runner, so a start count of 0 shows that suggest ended before it reached the companion.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "CoreDomain/Analysis/AnalysisCompanions.hpp"
#include "CoreDomain/Jobs/AnalysisJobError.hpp"
#include "CoreDomain/Jobs/MeetingTitleCancelled.hpp"
#include "CoreDomain/Jobs/NativeMeetingTitlesProvider.hpp"
#include "support/BoundedWaits.hpp"

namespace orvane {
namespace titles_provider_tests {

using analysis_fixtures::Companions;

// The real runner, counting starts and keeping the last child's pid.
class CountingRunner final : public ProcessRunning {
public:
    std::shared_ptr<const ProcessRunning> real = std::make_shared<PosixProcessRunner>();
    // Mutable because start is const. It is raised before the real start, so a start that throws
    // is counted too.
    mutable std::atomic<int> starts{0};
    std::shared_ptr<RunningProcess> start(const ProcessRun& run) const override {
        ++starts;
        return real->start(run);
    }
};

JSValue segment(const std::string& reference, const std::string& text) {
    return JSValue::obj({{"reference", JSValue(reference)}, {"text", JSValue(text)}});
}

// Builds exactly the four keys that validation accepts; a fifth one gets the request refused.
JSValue request(JSValue::Array segments, const std::string& phase = "extract") {
    return JSValue::obj({{"schemaVersion", JSValue(1)},
                         {"locale", JSValue("en-US")},
                         {"phase", JSValue(phase)},
                         {"segments", JSValue(std::move(segments))}});
}

// Changes a copy, so the shared basic request stays as it is for the next case. value must hold an
// object.
JSValue withMember(const JSValue& value, const std::string& key, std::optional<JSValue> member) {
    JSObject out = *value.object();
    out.set(key, std::move(member));
    return JSValue(std::move(out));
}

class TitlesProviderTest : public ::testing::Test {
protected:
    Companions companions;
    std::shared_ptr<CountingRunner> runner = std::make_shared<CountingRunner>();
    // The double makes its title from the first six words of the first segment, here "We planned
    // the launch budget for", and cites s1.
    const JSValue basic = request(
        {segment("s1", "We planned the launch budget for the spring quarter"), segment("s2", "Then we closed")});

    NativeMeetingTitlesProvider provider(AnalysisPlatform platform = AnalysisPlatform::standIn) {
        // Each call builds a new provider, but all get the fixture's runner, so starts adds up
        // over the whole test.
        AnalysisEnvironment environment = companions.environment();
        environment.runner = runner;
        return NativeMeetingTitlesProvider(environment, platform);
    }
    // The double answers every call with this action.
    void answer(const std::string& action) { companions.script("titles", R"("default":)" + action); }

    // Turns the outcome into a string that a table can compare: the error's message, cancelled, or
    // empty when suggest returned. A returned failed or unavailable result also gives the empty
    // string, and another kind of exception escapes and fails the test.
    std::string failureOf(const JSValue& value) {
        AnalysisRun run("m", "a");
        try {
            provider().suggest(value, run);
        } catch (const AnalysisJobError& error) {
            return error.message();
        } catch (const MeetingTitleCancelled&) {
            return "cancelled";
        }
        return "";
    }
    JSValue suggest(const JSValue& value) {
        AnalysisRun run("m", "a");
        return provider().suggest(value, run);
    }
};

TEST_F(TitlesProviderTest, RequestsAreCheckedBeforeAnyProcessStarts) {
    const std::string invalid = NativeMeetingTitlesProvider::requestInvalidMessage;
    JSValue::Array many;
    // Hex numbering gives 129 distinct references, 0 to 80, so the count is the one thing wrong
    // with this request. The first 128 are reused below as a request that fits.
    for (int n = 0; n < 129; ++n) {
        char reference[8];
        std::snprintf(reference, sizeof reference, "%x", n);
        many.push_back(segment(reference, "x"));
    }
    JSValue::Array full(many.begin(), many.begin() + 128);
    struct Case {
        const char* name;
        JSValue request;
        std::string failure;
    } cases[] = {
        {"a fifth key", withMember(basic, "extra", JSValue(1)), invalid},
        {"another locale", withMember(basic, "locale", JSValue("en-GB")), invalid},
        {"another phase", withMember(basic, "phase", JSValue("summarize")), invalid},
        {"schema version 2", withMember(basic, "schemaVersion", JSValue(2)), invalid},
        {"no segments", request({}), invalid},
        {"129 segments", request(many), invalid},
        {"an extra segment key",
         request({JSValue::obj({{"reference", JSValue("s1")}, {"text", JSValue("a")}, {"speaker", JSValue("A")}})}),
         invalid},
        {"a repeated reference", request({segment("s1", "a"), segment("s1", "b")}), invalid},
        {"a reference of 65 bytes", request({segment(std::string(65, 'r'), "a")}), invalid},
        {"a reference with a space", request({segment("s 1", "a")}), invalid},
        {"a text of blanks", request({segment("s1", " \t\u3000")}), invalid},
        {"not an object", JSValue(JSValue::Array{}), invalid},
    };
    // With a good answer scripted, a bad request that got through would return normally and show
    // up as an empty failure.
    answer("{}");
    for (const Case& c : cases) EXPECT_EQ(failureOf(c.request), c.failure) << c.name;
    EXPECT_EQ(runner->starts.load(), 0);
    // 128 short segments fit.
    EXPECT_EQ(NativeMeetingTitlesProvider::validate(request(full)).empty(), false);

    // The limit is on the compact text's bytes.
    const std::string shell = request({segment("s1", "")}).compact();
    const JSValue exact = request({segment("s1", std::string(4000 - shell.size(), 'a'))});
    EXPECT_EQ(NativeMeetingTitlesProvider::validate(exact).size(), 4000u);
    const JSValue over = request({segment("s1", std::string(4001 - shell.size(), 'a'))});
    EXPECT_EQ(failureOf(over), NativeMeetingTitlesProvider::requestTooLargeMessage);
    EXPECT_EQ(runner->starts.load(), 0);
}

TEST_F(TitlesProviderTest, AnUnfitPlatformAnswersUnavailableWithoutAProcess) {
    AnalysisRun run("m", "a");
    // An unfit platform gives a result and not an exception; the duration is 0 because nothing
    // ran.
    const JSValue result = provider(AnalysisPlatform{true, 24, true}).suggest(basic, run);
    EXPECT_EQ(
        result.compact(),
        R"({"schemaVersion":1,"task":"meeting-titles","providerId":"apple-foundation-models","processingLocation":"on-device","durationMs":0,"status":"unavailable","code":"unsupported_os","message":"Apple meeting titles require macOS 26 or newer. You can still edit the title yourself."})");
    // This machine's own facts, and an Intel Mac.
    EXPECT_EQ(*provider(AnalysisPlatform{}).suggest(basic, run)["code"], JSValue("unsupported_os"));
    // 24 was refused above as unsupported_os, while 25 gets past that check, so here the third
    // member decides.
    EXPECT_EQ(*provider(AnalysisPlatform{true, 25, false}).suggest(basic, run)["code"], JSValue("device_not_eligible"));
    EXPECT_EQ(runner->starts.load(), 0);
}

TEST_F(TitlesProviderTest, RepliesAreCheckedKeyByKey) {
    answer("{}");
    EXPECT_EQ(
        suggest(basic).compact(),
        R"({"schemaVersion":1,"task":"meeting-titles","providerId":"apple-foundation-models","processingLocation":"on-device","durationMs":1,"status":"completed","title":"We planned the launch budget for","evidenceReferences":["s1"]})");
    // The companion receives the request's compact text unchanged as its argument.
    const std::string sent = companions.calls().back();
    EXPECT_EQ(sent, "--suggest " + basic.compact());

    const std::string bad = NativeMeetingTitlesProvider::resultInvalidMessage;
    std::string threeBytes;
    // 41 euro signs are only 41 UTF-16 units but 123 bytes. The refusal thus shows a limit on
    // bytes as well, one that 120 plain letters still meet.
    for (int n = 0; n < 41; ++n) threeBytes += "\u20AC";
    struct Case {
        const char* name;
        // Each action alters the double's good reply: members sets or adds keys, remove drops
        // them, and text replaces the whole output.
        std::string action;
        // Empty means the reply passes. A nonzero exit or too much output counts as a failed run,
        // with a message apart from that of a malformed reply.
        std::string failure;
    } cases[] = {
        {"surrounding blanks", R"({"members":{"title":" Launch "}})", bad},
        {"121 UTF-16 units", R"({"members":{"title":")" + std::string(121, 'a') + "\"}}", bad},
        {"120 units pass", R"({"members":{"title":")" + std::string(120, 'a') + "\"}}", ""},
        {"41 three-byte characters", R"({"members":{"title":")" + threeBytes + "\"}}", bad},
        {"a line feed", R"({"members":{"title":"Launch\nplan"}})", bad},
        {"a zero-width space", R"({"members":{"title":"Launch\u200Bplan"}})", bad},
        {"an empty title", R"({"members":{"title":""}})", bad},
        {"5 references", R"({"members":{"evidenceReferences":["s1","s2","s3","s4","s5"]}})", bad},
        {"no references", R"({"members":{"evidenceReferences":[]}})", bad},
        {"a foreign reference", R"({"members":{"evidenceReferences":["s9"]}})", bad},
        {"a repeated reference", R"({"members":{"evidenceReferences":["s1","s1"]}})", bad},
        {"abstained with references", R"({"status":"abstained","members":{"evidenceReferences":["s1"]}})", bad},
        {"abstained with another code", R"({"status":"abstained","code":"too_short"})", bad},
        {"duration 86,400,001", R"({"members":{"durationMs":86400001}})", bad},
        {"duration 86,400,000", R"({"members":{"durationMs":86400000}})", ""},
        {"duration -1", R"({"members":{"durationMs":-1}})", bad},
        {"duration as text", R"({"members":{"durationMs":"1"}})", bad},
        {"another task", R"({"members":{"task":"meeting-topics"}})", bad},
        {"a missing provider", R"({"remove":["providerId"]})", bad},
        {"an extra key", R"({"members":{"model":"x"}})", bad},
        {"a message on a completed title", R"({"members":{"message":"x"}})", bad},
        {"another status", R"({"status":"done"})", bad},
        {"text that is not JSON", R"({"text":"Launch plan"})", bad},
        {"exit status 1", R"({"exit":1})", NativeMeetingTitlesProvider::runFailedMessage},
        {"output over the cap", R"({"bytes":70000})", NativeMeetingTitlesProvider::runFailedMessage},
    };
    for (const Case& c : cases) {
        answer(c.action);
        EXPECT_EQ(failureOf(basic), c.failure) << c.name;
    }
}

TEST_F(TitlesProviderTest, ReportedOutcomesCarryTheCoresOwnMessages) {
    struct Case {
        const char* name;
        std::string action;
        // The companion's own message is dropped, so boom and wait do not appear here. A known
        // code such as invalid_output is kept, while model_crashed falls back to generation_failed
        // and solar_flare to unknown_unavailability.
        std::string status, code, message;
    } cases[] = {
        {"abstained", R"({"status":"abstained","message":"Nothing here"})", "abstained", "insufficient_evidence",
         NativeMeetingTitlesProvider::abstainedMessage},
        {"an unknown failure", R"({"status":"failed","code":"model_crashed","message":"boom"})", "failed",
         "generation_failed", "Apple could not suggest a meeting title. The saved title is unchanged."},
        {"a known failure", R"({"status":"failed","code":"invalid_output"})", "failed", "invalid_output",
         "Apple returned an invalid meeting title. The saved title is unchanged."},
        {"model not ready", R"({"status":"unavailable","code":"model_not_ready","message":"wait"})", "unavailable",
         "model_not_ready",
         "The Apple on-device model is not ready. Check Apple Intelligence in System Settings, then try again."},
        {"an unknown reason", R"({"status":"unavailable","code":"solar_flare"})", "unavailable",
         "unknown_unavailability",
         "Apple meeting titles are temporarily unavailable. You can still edit the title yourself."},
    };
    for (const Case& c : cases) {
        answer(c.action);
        // These outcomes must be returned; an exception here would end the test before the fields
        // are compared.
        const JSValue result = suggest(basic);
        EXPECT_EQ(*result["status"], JSValue(c.status)) << c.name;
        EXPECT_EQ(*result["code"], JSValue(c.code)) << c.name;
        EXPECT_EQ(*result["message"], JSValue(c.message)) << c.name;
    }
    // The synthesis answers the first candidate.
    answer("{}");
    // For a synthesis the segments hold candidate titles instead of transcript text, in the same
    // shape.
    const JSValue synthesized =
        suggest(request({segment("c1", "Spring launch budget"), segment("c2", "Closing notes")}, "synthesize"));
    EXPECT_EQ(*synthesized["title"], JSValue("Spring launch budget"));
}

TEST_F(TitlesProviderTest, AnAbortStopsTheCompanion) {
    // The child sleeps 30 seconds and ignores the polite stop, so finishing within the 20 seconds
    // checked at the end takes a forced stop.
    answer(R"({"sleepMs":30000,"ignoreTerm":true})");
    AnalysisRun aborted("m", "a");
    // A run aborted beforehand must be cancelled without reaching the runner at all.
    aborted.abort(false, true);
    EXPECT_THROW(provider().suggest(basic, aborted), MeetingTitleCancelled);
    EXPECT_EQ(runner->starts.load(), 0);

    AnalysisRun run("m", "a");
    std::thread stopper([&] {
        // Waiting for the logged call makes the abort meet a running child and not the check
        // before the start. EXPECT, unlike ASSERT, lets run.abort go ahead even if the wait fails,
        // so suggest is not left waiting out the sleep.
        EXPECT_TRUE(testing::cameWithin([&] { return !companions.calls().empty(); }, "the companion to be called"));
        run.abort(false, true);
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(provider().suggest(basic, run), MeetingTitleCancelled);
    // The thread refers to run, so it must be joined before run goes out of scope. EXPECT_THROW
    // records a failure without leaving the test, so this line is still reached.
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // One start over both halves: the run aborted beforehand added none, and the cancelled one was
    // not started again.
    EXPECT_EQ(runner->starts.load(), 1);
}

}  // namespace titles_provider_tests
}  // namespace orvane
