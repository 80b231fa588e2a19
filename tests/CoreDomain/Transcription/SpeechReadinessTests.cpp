/*
 * Runs SpeechReadiness against a scripted helper process and compares its answer, as compact JSON,
 * with the expected text. A test first writes the helper's steps through the fixture, then asks
 * for availability as a probe or a prepare run, and may read the arguments that the helper logged.
 * Failures come back as an answer with status "unsupported" and a message, so they are compared in
 * the same way as good ones. The later tests cover the deadline on a fake clock, a missing helper,
 * disposal and cancellation.
 */
#include "CoreDomain/Transcription/SpeechReadiness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Recording/CompanionFixture.hpp"
#include "CorePlatform/Processes/PosixHelperLauncher.hpp"
#include "support/BoundedWaits.hpp"
#include "support/BuildPaths.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

const std::string readinessDouble = test::builtPath(ORVANE_SPEECH_DOUBLE);

// The message is spliced in without escaping, so it must not hold quotes or backslashes. The order
// of the members counts too, because whole strings are compared.
std::string unavailable(const std::string& message, const std::string& locale = "en-US") {
    return R"({"providerId":"apple-speech","status":"unsupported","locale":")" + locale +
           R"(","local":true,"message":")" + message + "\"}";
}

class SpeechReadinessTest : public ::testing::Test {
protected:
    SpeechReadiness readiness(bool supported = true) {
        return SpeechReadiness(std::make_shared<PosixHelperLauncher>(), readinessDouble, supported,
                               SpeechProvider::apple());
    }
    // `steps` of the probe or prepare run.
    void scenario(bool prepare, const std::string& steps) {
        // The steps are filed under the run's mode, the same word that the helper gets as its
        // first argument. A scenario written for a probe therefore says nothing about a prepare
        // run.
        fixture.scenario(std::string("\"") + (prepare ? "prepare" : "probe") + "\": {\"steps\": " + steps + "}");
    }
    test::CompanionFixture fixture{"ORVANE_SPEECH_SCENARIO"};
};

TEST_F(SpeechReadinessTest, AnswersOfTheCompanion) {
    // Three kinds of bad answer are told apart: a line that is malformed in itself, such as 5 of 4
    // units; a well-formed line that does not belong there, such as progress in a probe; and a
    // helper that ends without a valid answer and a clean exit.
    const std::string invalid = unavailable("Invalid speech helper message.");
    const std::string unexpected = unavailable("Unexpected speech readiness response.");
    const std::string noResponse = unavailable("The speech readiness helper exited without a valid response.");
    struct Case {
        const char* name;
        bool prepare;
        std::string steps;
        std::string expected;
    };
    // The rules are not the same for each message: an unknown member is ignored in an availability
    // but makes a progress line invalid. "downloading" is accepted only as true and only beside
    // "download-required". A valid availability does not count until the helper has exited with 0.
    const std::vector<Case> cases = {
        {"ready, locale made canonical", false,
         R"([{"availability": {"locale": "EN-us", "message": "Ready.", "extra": 1}}])",
         R"({"providerId":"apple-speech","status":"ready","locale":"en-US","local":true,"message":"Ready."})"},
        {"download required while downloading", true,
         R"([{"progress": [1, 4]}, {"availability": {"status": "download-required", "downloading": true}}])",
         R"({"providerId":"apple-speech","status":"download-required","locale":"en-US","local":true,"downloading":true})"},
        {"progress in a probe", false, R"([{"progress": [1, 4]}, {"sleepMs": 30000}])", unexpected},
        {"progress past its total", true, R"([{"progress": [5, 4]}, {"sleepMs": 30000}])", invalid},
        {"progress with an extra member", true,
         R"([{"line": {"type": "progress", "completedUnits": 1, "totalUnits": 4, "eta": 3}}, {"sleepMs": 30000}])",
         invalid},
        {"downloading false", false, R"([{"availability": {"status": "download-required", "downloading": false}}])",
         invalid},
        {"downloading while ready", false, R"([{"availability": {"downloading": true}}])", invalid},
        {"not local", false, R"([{"availability": {"local": false}}])",
         unavailable("The speech helper returned an inconsistent provider or language.")},
        {"another provider", false, R"([{"availability": {"providerId": "whisper"}}])",
         unavailable("The speech helper returned an inconsistent provider or language.")},
        {"another language", false, R"([{"availability": {"locale": "fr-FR"}}])",
         unavailable("The speech helper returned an inconsistent provider or language.")},
        {"two availabilities", false, R"([{"availability": {}}, {"availability": {}}])", unexpected},
        {"valid answer, exit 1", false, R"([{"availability": {}}, {"exit": 1}])", noResponse},
        {"no answer", false, R"([{"exit": 0}])", noResponse},
        {"companion error", false, R"([{"line": {"type": "error", "message": "Speech is off."}}, {"sleepMs": 30000}])",
         unavailable("Speech is off.")},
        {"empty companion error", false, R"([{"line": {"type": "error", "message": ""}}, {"sleepMs": 30000}])",
         invalid},
        {"line without a type", false, R"([{"line": {"status": "ready"}}, {"sleepMs": 30000}])", invalid},
        {"line of an unknown type", false, R"([{"line": {"type": "hello"}}, {"sleepMs": 30000}])", unexpected},
        {"not JSON", false, R"([{"raw": "ready\n"}, {"sleepMs": 30000}])", invalid},
        {"oversized line", false, R"([{"raw": ")" + std::string(131'073, 'x') + R"(\n"}])",
         unavailable("The speech helper exceeded its message limit.")},
    };
    // One checker serves all cases, so a failed run must leave nothing behind that changes the
    // next.
    auto checker = readiness();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        scenario(testCase.prepare, testCase.steps);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(checker.availability("en-US", testCase.prepare).compact(), testCase.expected);
        // Below the 30 s the helpers sleep after their line: a guard against waiting for them.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        // The list must match as a whole, so a second launch within one case would fail here as
        // well as wrong arguments.
        EXPECT_EQ(fixture.logged("args"),
                  std::vector<std::string>{std::string("args ") + (testCase.prepare ? "prepare" : "probe") +
                                           " --locale en-US"});
    }
}

TEST_F(SpeechReadinessTest, ProgressMovesTheDeadlineOnlyWhenItGrows) {
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    // Seconds on the fake clock. They move only in the progress callback, and the lock covers them
    // because the checker may read the clock on another thread.
    double now = 0;
    std::mutex lock;
    SpeechReadiness checker(
        std::make_shared<PosixHelperLauncher>(), readinessDouble, true, SpeechProvider::apple(), {}, 30, 1.0, [&] {
            std::lock_guard guard(lock);
            return SpeechReadiness::Clock::time_point(
                std::chrono::duration_cast<SpeechReadiness::Clock::duration>(std::chrono::duration<double>(now)));
        });
    // 1 of 10 twice, then silence: the deadline moved once, so the run ends a
    // second of fake time after the first step, not after the second.
    scenario(true, R"([{"progress": [1, 10]}, {"sleepMs": 200}, {"progress": [1, 10]}, {"sleepMs": 30000}])");
    std::atomic<bool> finished{false};
    JSValue result;
    std::thread run([&] {
        result = checker.availability("en-US", true, [&](std::int64_t completed, std::int64_t total) {
            progress.emplace_back(completed, total);
            std::lock_guard guard(lock);
            // The clock reads 0.6 after the first report and 1.2 after the second. A deadline of
            // 1.0 has then passed. Had the repeated report moved it to 0.6 + 1.0 = 1.6, the clock
            // would stand still at 1.2 and the run would not time out.
            now += 0.6;
        });
        finished = true;
    });
    // The result and the progress list are written on the other thread without a lock, so they may
    // be read only after this join.
    run.join();
    // A report that does not grow still reaches the callback, though it does not extend the
    // deadline.
    EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 10}, {1, 10}}));
    EXPECT_EQ(result.compact(),
              unavailable("Language preparation timed out. Try again when your connection is available."));
}

TEST_F(SpeechReadinessTest, UnsupportedMissingAndDisposed) {
    scenario(false, R"([{"availability": {}}])");
    EXPECT_EQ(readiness(false).availability("en-US", false).compact(),
              unavailable(SpeechProvider::apple().unsupportedMessage));
    // An unsupported system is answered without starting the helper, although a good scenario was
    // ready for it.
    EXPECT_TRUE(fixture.log().empty());
    SpeechReadiness missing(std::make_shared<PosixHelperLauncher>(), "/nonexistent/orvane-speech", true,
                            SpeechProvider::apple());
    // A path with no helper behind it gets a message of its own, apart from the one for a helper
    // that started and failed.
    EXPECT_EQ(missing.availability("en-US", false).compact(), unavailable(SpeechProvider::apple().missingMessage));

    scenario(true, R"([{"progress": [1, 4]}, {"sleepMs": 30000}])");
    auto checker = readiness();
    JSValue result;
    std::thread run([&] { result = checker.availability("en-US", true); });
    // The logged arguments prove that the helper is running. The short sleep after this gives it
    // time to report its progress and fall silent, so that dispose meets a run that is waiting.
    EXPECT_TRUE(testing::cameWithin([&] { return !fixture.logged("args").empty(); }, "the helper to start"));
    std::this_thread::sleep_for(200ms);
    const auto started = std::chrono::steady_clock::now();
    // Called here while availability still blocks on the other thread; it has to make that call
    // return with the cancelled answer.
    checker.dispose();
    run.join();
    // Below the helper's 30 s: a guard against waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(result.compact(), unavailable("The speech readiness check was cancelled."));

    scenario(false, R"([{"sleepMs": 30000}])");
    std::atomic<bool> cancel{false};
    std::thread cancelled([&] { result = checker.availability("en-US", false, {}, [&] { return cancel.load(); }); });
    std::this_thread::sleep_for(200ms);
    cancel = true;
    cancelled.join();
    EXPECT_EQ(result.compact(), unavailable("The speech readiness check was cancelled."));
}

}  // namespace
}  // namespace orvane
