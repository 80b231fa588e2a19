#include "CoreDomain/Recording/SpeechSession.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Recording/CompanionFixture.hpp"
#include "CoreDomain/Recording/SpeechProvider.hpp"
#include "CorePlatform/Processes/PosixHelperLauncher.hpp"
#include "support/BuildPaths.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

const std::string speechDouble = test::builtPath(ORVANE_SPEECH_DOUBLE);

// The listener: every emitted line in order.
class Emitted {
public:
    SpeechSession::Emit sink() {
        return [this](const std::string& line) {
            std::lock_guard guard(lock_);
            lines_.push_back(line);
            changed_.notify_all();
        };
    }
    bool waitFor(const std::string& fragment, std::chrono::seconds limit = 20s) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] {
            for (const auto& line : lines_) {
                if (line.find(fragment) != std::string::npos) return true;
            }
            return false;
        });
    }
    std::vector<std::string> lines() {
        std::lock_guard guard(lock_);
        return lines_;
    }
    std::vector<std::string> errors() {
        std::vector<std::string> found;
        for (const auto& line : lines()) {
            if (line.find("\"type\":\"error\"") != std::string::npos) found.push_back(line);
        }
        return found;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

std::string errorLine(const std::string& message) { return R"({"message":")" + message + R"(","type":"error"})"; }

std::vector<std::uint8_t> pcmBytes(std::size_t size) { return std::vector<std::uint8_t>(size, 0x11); }

struct Started {
    std::shared_ptr<SpeechSession> session;
    Emitted emitted;
};

std::shared_ptr<SpeechSession> startSession(test::CompanionFixture& fixture, Emitted& emitted, const std::string& steps,
                                            double startupLimit = 30) {
    fixture.scenario(R"("run": {"steps": )" + steps + "}");
    auto session = SpeechSession::make("en-US", SpeechProvider::apple().arguments, emitted.sink());
    PosixHelperLauncher launcher;
    session->start(launcher, speechDouble, startupLimit);
    return session;
}

TEST(SpeechSession, MillisecondsTextReadsBackAndAlwaysShowsAFraction) {
    struct Case {
        double value;
        const char* text;
    };
    for (const auto& testCase : std::vector<Case>{{20, "20.0"},
                                                  {1000, "1000.0"},
                                                  {0, "0.0"},
                                                  {1.5, "1.5"},
                                                  {0.1 + 0.2, "0.30000000000000004"},
                                                  {1e15, "1000000000000000.0"},
                                                  {9999999999999998.0, "9999999999999998.0"},
                                                  {1e16, "1e+16"},
                                                  {1.25e17, "1.25e+17"},
                                                  {0.0001, "0.0001"},
                                                  {0.00001, "1e-05"},
                                                  {2000.0 + 1.0 / 3.0, "2000.3333333333333"}}) {
        EXPECT_EQ(SpeechSession::millisecondsText(testCase.value), testCase.text);
    }
}

TEST(SpeechSession, AudioLinesAreCutAtWholeFrames) {
    test::CompanionFixture fixture("ORVANE_SPEECH_SCENARIO");
    Emitted emitted;
    auto session = startSession(fixture, emitted, R"([{"ready": {}}, {"serve": {}}])");
    ASSERT_TRUE(emitted.waitFor("ready"));
    session->send("microphone", 48000, 1, 1000, pcmBytes(240'000));
    session->send("system-audio", 48000, 7, 20, pcmBytes(95'998 * 2 + 14));
    EXPECT_TRUE(session->sendAndWait("microphone", 48000, 1, 5000, pcmBytes(2), 10));
    session->stop(20);
    EXPECT_EQ(fixture.logged("audio"), (std::vector<std::string>{
                                           "audio microphone 48000 1 1000.0 96000",
                                           "audio microphone 48000 1 2000.0 96000",
                                           "audio microphone 48000 1 3000.0 48000",
                                           "audio system-audio 48000 7 20.0 95998",
                                           "audio system-audio 48000 7 162.85416666666666 95998",
                                           "audio system-audio 48000 7 305.7083333333333 14",
                                           "audio microphone 48000 1 5000.0 2",
                                       }));
    EXPECT_EQ(fixture.logged("args"), std::vector<std::string>{"args run --locale en-US"});
    EXPECT_EQ(fixture.logged("stdin"), std::vector<std::string>{R"(stdin {"type":"stop"})"});
    EXPECT_TRUE(emitted.errors().empty());
    EXPECT_EQ(emitted.lines(), (std::vector<std::string>{R"({"type":"ready"})", R"({"type":"stopped"})"}));
}

TEST(SpeechSession, SegmentsFollowTheAudioAndTheStop) {
    test::CompanionFixture fixture("ORVANE_SPEECH_SCENARIO");
    Emitted emitted;
    auto session = startSession(fixture, emitted, R"([{"ready": {}}, {"serve": {"segments": [
      {"id": "m1", "source": "microphone", "startMs": 0, "endMs": 500, "text": "Hello", "isFinal": true},
      {"id": "m2", "source": "microphone", "startMs": 600, "endMs": 9000, "text": "there", "isFinal": false}]}}])");
    ASSERT_TRUE(emitted.waitFor("ready"));
    session->send("microphone", 48000, 1, 0, pcmBytes(96'000));
    ASSERT_TRUE(emitted.waitFor("Hello"));
    EXPECT_FALSE(emitted.waitFor("there", 0s));
    session->stop(20);
    const auto lines = emitted.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[2].find(R"("id":"m2")"), std::string::npos);
    EXPECT_NE(lines[2].find(R"("isFinal":true)"), std::string::npos);
    EXPECT_EQ(lines[3], R"({"type":"stopped"})");
    EXPECT_TRUE(emitted.errors().empty());
}

// The real launcher, whose launch returns only once the companion's first
// line has been handled: a "ready" read before the session knows its process.
class ReadyFirstLauncher : public HelperLauncher {
public:
    std::shared_ptr<HelperProcess> launch(const std::string& executable, const std::vector<std::string>& arguments,
                                          std::int64_t maximumLineBytes, LineHandler onLine,
                                          ExitHandler onExit) const override {
        auto seen = std::make_shared<Seen>();
        auto process = real_.launch(
            executable, arguments, maximumLineBytes,
            [onLine, seen](std::vector<std::uint8_t> line) {
                onLine(std::move(line));
                std::lock_guard guard(seen->lock);
                seen->first = true;
                seen->changed.notify_all();
            },
            std::move(onExit));
        std::unique_lock guard(seen->lock);
        // A hang guard far above a loaded machine.
        EXPECT_TRUE(seen->changed.wait_for(guard, 60s, [&] { return seen->first; })) << "no line from the companion";
        return process;
    }

private:
    struct Seen {
        std::mutex lock;
        std::condition_variable changed;
        bool first = false;
    };
    PosixHelperLauncher real_;
};

// A companion ready before its launch returned is not failed later for
// never becoming ready.
TEST(SpeechSession, AReadyBeforeTheLaunchReturnsEndsTheStartupLimit) {
    test::CompanionFixture fixture("ORVANE_SPEECH_SCENARIO");
    fixture.scenario(R"("run": {"steps": [{"ready": {}}, {"serve": {}}]})");
    Emitted emitted;
    auto session = SpeechSession::make("en-US", SpeechProvider::apple().arguments, emitted.sink());
    ReadyFirstLauncher launcher;
    session->start(launcher, speechDouble, 0.1);
    ASSERT_TRUE(emitted.waitFor("ready"));
    // Past the limit: a timer left running has failed the session by now.
    std::this_thread::sleep_for(400ms);
    session->stop(20);
    EXPECT_TRUE(emitted.errors().empty()) << emitted.errors().front();
    EXPECT_TRUE(emitted.waitFor("stopped", 0s));
}

TEST(SpeechSession, CompanionFaultsEndTheSessionOnce) {
    struct Case {
        const char* name;
        std::string steps;
        std::string error;
        bool callStop = true;
    };
    const std::vector<Case> cases = {
        {"segment before ready",
         R"([{"line": {"type": "segment", "id": "s", "source": "microphone", "startMs": 0, "endMs": 1, "text": "a", "isFinal": true}}, {"sleepMs": 30000}])",
         errorLine("The speech helper returned text outside an active session.")},
        {"second ready", R"([{"ready": {}}, {"ready": {}}, {"sleepMs": 30000}])",
         errorLine("The speech helper restarted unexpectedly.")},
        {"source error before ready",
         R"([{"line": {"type": "source-error", "source": "microphone", "code": "x"}}, {"sleepMs": 30000}])",
         errorLine("The speech helper returned a source failure outside an active session.")},
        {"stopped without a stop", R"([{"ready": {}}, {"line": {"type": "stopped"}}, {"sleepMs": 30000}])",
         errorLine("The speech helper stopped unexpectedly.")},
        {"unknown type", R"([{"ready": {}}, {"line": {"type": "partial"}}, {"sleepMs": 30000}])",
         errorLine("Unexpected speech helper message.")},
        {"malformed line", R"([{"ready": {}}, {"raw": "{\"type\":\n"}, {"sleepMs": 30000}])",
         errorLine("Invalid speech helper message.")},
        {"oversized line", R"([{"ready": {}}, {"raw": ")" + std::string(131'073, 'x') + R"(\n"}, {"sleepMs": 30000}])",
         errorLine("The speech helper exceeded its message limit.")},
        {"exit 0 before the stop", R"([{"ready": {}}, {"exit": 0}])",
         errorLine("The speech helper exited unexpectedly (status 0).")},
        {"companion error then exit 3",
         R"([{"ready": {}}, {"line": {"type": "error", "message": "Speech recognition is busy."}}, {"exit": 3}])",
         R"({"message":"Speech recognition is busy.","type":"error"})"},
        {"never ready", R"([{"sleepMs": 30000}])",
         errorLine("On-device transcription did not become ready. Audio recording is continuing.")},
        {"no answer to the stop", R"([{"ready": {}}, {"stall": {}}])",
         errorLine("Speech finalization timed out. The available transcript has been kept."), false},
    };
    test::CompanionFixture fixture("ORVANE_SPEECH_SCENARIO");
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Emitted emitted;
        // Only the case about the start-up limit gets a short one; the others must not meet it on a busy machine.
        const double startupLimit = std::string(testCase.name) == "never ready" ? 2 : 30;
        auto session = startSession(fixture, emitted, testCase.steps, startupLimit);
        if (testCase.callStop) {
            ASSERT_TRUE(emitted.waitFor("\"error\""));
            session->stop(20);
        } else {
            ASSERT_TRUE(emitted.waitFor("ready"));
            const auto started = std::chrono::steady_clock::now();
            session->stop(1);
            // A guard against waiting for the stalled helper.
            EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        }
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(emitted.errors(), std::vector<std::string>{testCase.error});
        EXPECT_EQ(emitted.lines().back(), testCase.error);
        // No segment reached the listener, and a failed session sends no stop line.
        for (const auto& line : emitted.lines()) EXPECT_EQ(line.find("segment"), std::string::npos);
        if (testCase.callStop) {
            EXPECT_TRUE(fixture.logged("stdin").empty());
        }
    }
}

TEST(SpeechSession, FailedSourceAudioIsNoLongerWritten) {
    test::CompanionFixture fixture("ORVANE_SPEECH_SCENARIO");
    Emitted emitted;
    auto session = startSession(
        fixture, emitted,
        R"([{"ready": {}}, {"serve": {"sourceErrors": [{"source": "system-audio", "atMs": 1, "pauseMs": 500}]}}])");
    ASSERT_TRUE(emitted.waitFor("ready"));
    // Five lines queued at once; the companion fails the source after the first.
    session->send("system-audio", 48000, 1, 0, pcmBytes(5 * 96'000));
    ASSERT_TRUE(emitted.waitFor("source-error"));
    session->send("system-audio", 48000, 1, 5000, pcmBytes(96'000));
    EXPECT_TRUE(session->sendAndWait("microphone", 48000, 1, 0, pcmBytes(960), 10));
    session->stop(20);
    const auto computerAudio = fixture.logged("audio system-audio");
    EXPECT_GE(computerAudio.size(), 1u);
    EXPECT_LE(computerAudio.size(), 2u);
    EXPECT_EQ(fixture.logged("audio microphone"), std::vector<std::string>{"audio microphone 48000 1 0.0 960"});
    EXPECT_TRUE(emitted.errors().empty());
}

TEST(SpeechSession, QueuedAudioIsBounded) {
    test::CompanionFixture fixture("ORVANE_SPEECH_SCENARIO");
    Emitted emitted;
    auto session = startSession(fixture, emitted, R"([{"ready": {}}, {"stall": {}}])");
    ASSERT_TRUE(emitted.waitFor("ready"));
    session->send("microphone", 48000, 1, 0, pcmBytes(4'194'304));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(emitted.errors().empty());
    session->send("microphone", 48000, 1, 90'000, pcmBytes(2));
    EXPECT_EQ(emitted.errors(),
              std::vector<std::string>{
                  errorLine("Local transcription could not keep up with incoming audio. Recording is continuing; "
                            "the available transcript will be saved as incomplete.")});
    session->abandon();
    EXPECT_EQ(emitted.errors().size(), 1u);
}

TEST(SpeechSession, LaunchFailureAndAbandon) {
    Emitted emitted;
    auto session = SpeechSession::make("en-US", {}, emitted.sink());
    PosixHelperLauncher launcher;
    session->start(launcher, "/nonexistent/orvane-speech", 30);
    const auto started = std::chrono::steady_clock::now();
    session->stop(120);
    session->send("microphone", 48000, 1, 0, pcmBytes(960));
    // Far within the stop's 120 s, which a stop that waited for the helper it never had would take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(emitted.lines(), std::vector<std::string>{
                                   errorLine("Local transcription could not start. Audio recording is continuing.")});

    test::CompanionFixture fixture("ORVANE_SPEECH_SCENARIO");
    Emitted abandoned;
    auto running = startSession(fixture, abandoned, R"([{"ready": {}}, {"serve": {}}])");
    ASSERT_TRUE(abandoned.waitFor("ready"));
    running->abandon();
    EXPECT_EQ(abandoned.errors(),
              std::vector<std::string>{errorLine(
                  "Recording ended before transcription could finish. The available transcript has been kept.")});
}

}  // namespace
}  // namespace orvane
