#include "CoreDomain/Recording/SystemAudioCapture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Recording/CompanionFixture.hpp"
#include "CoreDomain/Errors/RecordingError.hpp"
#include "CorePlatform/Processes/PosixHelperLauncher.hpp"
#include "CorePlatform/Processes/SpawnFailure.hpp"
#include "support/BuildPaths.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Chunk = SystemAudioCapture::Chunk;

const std::string captureDouble = test::builtPath(ORVANE_CAPTURE_DOUBLE);

struct CaptureRun {
    std::optional<std::string> startError;
    std::optional<std::string> failed;
    std::optional<std::string> stopError;
    std::vector<Chunk> chunks;
    std::optional<SystemAudioCapture::Started> started;
};

enum class ConsumerFault { none, recordingError, otherError };

struct CaptureCase {
    const char* name;
    std::string steps;
    // Waits for the failure callback before asking for the stop.
    bool failsWhileRunning = false;
    std::optional<std::string> startError;
    std::optional<std::string> failed;
    std::optional<std::string> stopError;
    ConsumerFault fault = ConsumerFault::none;
};

CaptureRun runCapture(test::CompanionFixture& fixture, const CaptureCase& testCase,
                      SystemAudioCapture::Selection selection = SystemAudioCapture::Selection::allSystem(),
                      double startLimit = 30, double idleLimit = 5) {
    fixture.scenario("\"record\": {\"steps\": " + testCase.steps + "}");
    CaptureRun result;
    std::mutex lock;
    std::condition_variable changed;
    auto capture = SystemAudioCapture::make(
        selection,
        [&](const Chunk& chunk) {
            if (testCase.fault == ConsumerFault::recordingError) {
                throw RecordingError(
                    "The WAV recording reached the 4 GB RIFF limit. Stop this recording and start a new one.", -32602);
            }
            if (testCase.fault == ConsumerFault::otherError) throw std::runtime_error("disk full");
            std::lock_guard guard(lock);
            result.chunks.push_back(chunk);
        },
        [&](const std::string& message) {
            std::lock_guard guard(lock);
            result.failed = message;
            changed.notify_all();
        });
    PosixHelperLauncher launcher;
    try {
        result.started = capture->start(launcher, captureDouble, startLimit);
    } catch (const RecordingError& error) {
        EXPECT_EQ(error.rpcCode(), -32000);
        result.startError = error.message();
        return result;
    }
    if (testCase.failsWhileRunning) {
        std::unique_lock guard(lock);
        changed.wait_for(guard, 20s, [&] { return result.failed.has_value(); });
    }
    try {
        capture->stop(idleLimit, 60);
    } catch (const RecordingError& error) {
        EXPECT_EQ(error.rpcCode(), -32000);
        result.stopError = error.message();
    }
    EXPECT_TRUE(capture->process()->waitForExit(10));
    std::lock_guard guard(lock);
    return result;
}

CaptureCase succeeds(const char* name, std::string steps) {
    return {name, std::move(steps), false, std::nullopt, std::nullopt, std::nullopt, ConsumerFault::none};
}
CaptureCase failsAtStart(const char* name, std::string steps, std::string message) {
    return {name, std::move(steps), false, message, std::nullopt, std::nullopt, ConsumerFault::none};
}
// Reported to the owner while running, and thrown again by the stop.
// The companion pauses after "started", so the start has returned before the fault.
CaptureCase failsRunning(const char* name, std::string steps, std::string message,
                         ConsumerFault fault = ConsumerFault::none) {
    const auto started = steps.find("{\"started\"");
    if (started != std::string::npos) steps.insert(steps.find("}}", started) + 2, ", {\"sleepMs\": 400}");
    return {name, std::move(steps), true, std::nullopt, message, message, fault};
}
CaptureCase failsAtStop(const char* name, std::string steps, std::string message) {
    return {name, std::move(steps), false, std::nullopt, std::nullopt, message, ConsumerFault::none};
}

std::string framesOf(int bytes) { return std::string(static_cast<std::size_t>(bytes / 3 * 4), 'A'); }

TEST(SystemAudioCapture, RecordProtocolAgainstTheDouble) {
    const std::string noncontiguous =
        "The native recorder returned noncontiguous audio frame positions. Recording stopped to preserve timing.";
    const std::string outside = "The native recorder returned audio outside its declared stream format.";
    const std::string invalidData = "The native recorder returned invalid audio data.";
    const std::string unsupported = "The native recorder returned an unsupported PCM format.";
    const std::string unknown = "The native recorder returned an unknown message.";
    const std::vector<CaptureCase> cases = {
        succeeds("silence then contiguous audio",
                 R"([{"started": {}}, {"silence": {"frames": 480}}, {"audio": {"frames": 480, "startFrame": 480}},
                   {"awaitStop": {}}, {"stopped": {}}])"),
        failsRunning(
            "audio one frame early",
            R"([{"started": {}}, {"silence": {"frames": 480}}, {"audio": {"startFrame": 479}}, {"sleepMs": 30000}])",
            noncontiguous),
        failsRunning("6 bytes of stereo PCM",
                     R"([{"started": {}}, {"audio": {"data": "AAAAAAAA"}}, {"sleepMs": 30000}])", outside),
        failsAtStart("audio before started", R"([{"audio": {}}, {"started": {}}, {"sleepMs": 30000}])", outside),
        succeeds("peak of full scale",
                 R"([{"started": {}}, {"audio": {"peak": 1.0}}, {"awaitStop": {}}, {"stopped": {}}])"),
        failsRunning("peak above full scale", R"([{"started": {}}, {"audio": {"peak": 1.01}}, {"sleepMs": 30000}])",
                     invalidData),
        failsRunning(
            "data of 524,292 characters",
            R"([{"started": {"channels": 1}}, {"audio": {"data": ")" + framesOf(393219) + R"("}}, {"sleepMs": 30000}])",
            invalidData),
        succeeds("data of 524,288 characters", R"([{"started": {"channels": 1}}, {"audio": {"data": ")" +
                                                   framesOf(393216) + R"("}}, {"awaitStop": {}}, {"stopped": {}}])"),
        failsRunning("data without padding", R"([{"started": {}}, {"audio": {"data": "AAAAAA"}}, {"sleepMs": 30000}])",
                     invalidData),
        failsAtStart("7,999 Hz", R"([{"started": {"sampleRate": 7999}}, {"sleepMs": 30000}])", unsupported),
        failsAtStart("9 channels", R"([{"started": {"channels": 9}}, {"sleepMs": 30000}])", unsupported),
        failsAtStart("start time past the largest",
                     R"([{"started": {"captureStartedAtMs": 8640000000000001}}, {"sleepMs": 30000}])",
                     "The native recorder returned an invalid capture start time."),
        failsRunning("second started", R"([{"started": {}}, {"sleepMs": 500}, {"started": {}}, {"sleepMs": 30000}])",
                     "The native recorder restarted unexpectedly."),
        failsAtStop(
            "wrong total",
            R"([{"started": {}}, {"audio": {"frames": 999}}, {"awaitStop": {}}, {"stopped": {"totalFrames": 1000}}, {"sleepMs": 30000}])",
            "The native recorder's final frame count does not match the received audio. Partial audio has been "
            "kept."),
        failsRunning("stopped before the stop line", R"([{"started": {}}, {"stopped": {}}, {"sleepMs": 30000}])",
                     "Application audio stopped unexpectedly. Restart the recording."),
        failsRunning("exit 0 right after started", R"([{"started": {}}, {"exit": 0}])",
                     "Application audio exited unexpectedly (status 0). Partial audio has been kept."),
        failsAtStart("exit before started", R"([{"exit": 3}])",
                     "Application audio exited unexpectedly (status 3). Partial audio has been kept."),
        failsRunning(
            "error line",
            R"([{"started": {}}, {"line": {"type": "error", "message": "Screen capture was denied."}}, {"sleepMs": 30000}])",
            "Screen capture was denied."),
        failsAtStart("error line without a message",
                     R"([{"line": {"type": "error", "message": ""}}, {"sleepMs": 30000}])", unknown),
        failsRunning("malformed line", R"([{"started": {}}, {"raw": "not json\n"}, {"sleepMs": 30000}])", unknown),
        failsRunning("unknown type", R"([{"started": {}}, {"line": {"type": "paused"}}, {"sleepMs": 30000}])", unknown),
        failsRunning("oversized line",
                     R"([{"started": {}}, {"raw": ")" + std::string(786433, 'x') + R"(\n"}, {"sleepMs": 30000}])",
                     "The native recorder exceeded its message size limit."),
        failsRunning("consumer's recording error keeps its message",
                     R"([{"started": {}}, {"audio": {}}, {"sleepMs": 30000}])",
                     "The WAV recording reached the 4 GB RIFF limit. Stop this recording and start a new one.",
                     ConsumerFault::recordingError),
        failsRunning("consumer's other error", R"([{"started": {}}, {"audio": {}}, {"sleepMs": 30000}])",
                     "Audio storage failed. Recording stopped; partial audio has been kept.",
                     ConsumerFault::otherError),
        failsAtStop("ignores the stop, only keep-alives", R"([{"started": {}}, {"idleForever": {"everyMs": 100}}])",
                    "The native recorder did not stop cleanly. Partial audio has been kept."),
    };
    test::CompanionFixture fixture("ORVANE_CAPTURE_SCENARIO");
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto started = std::chrono::steady_clock::now();
        const CaptureRun run = runCapture(fixture, testCase);
        EXPECT_EQ(run.startError, testCase.startError);
        EXPECT_EQ(run.failed, testCase.failed);
        EXPECT_EQ(run.stopError, testCase.stopError);
        const bool idle = std::string(testCase.name).starts_with("ignores");
        if (idle) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    }
}

TEST(SystemAudioCapture, StreamsContiguousChunksUntilStopped) {
    test::CompanionFixture fixture("ORVANE_CAPTURE_SCENARIO");
    const CaptureCase streaming =
        succeeds("stream", R"([{"started": {"sampleRate": 16000, "channels": 1, "captureStartedAtMs": 1714554187250}},
                    {"stream": {"chunkFrames": 160, "realtime": true, "silenceEvery": 3, "idleEvery": 4}},
                    {"stopped": {}}])");
    fixture.scenario("\"record\": {\"steps\": " + streaming.steps + "}");
    std::vector<Chunk> chunks;
    std::mutex lock;
    std::condition_variable arrived;
    auto capture = SystemAudioCapture::make(
        SystemAudioCapture::Selection::application("us.zoom.xos"),
        [&](const Chunk& chunk) {
            std::lock_guard guard(lock);
            chunks.push_back(chunk);
            arrived.notify_all();
        },
        [](const std::string& message) { ADD_FAILURE() << message; });
    PosixHelperLauncher launcher;
    const auto started = capture->start(launcher, captureDouble, 30);
    EXPECT_EQ(started.captureStartedAtMs, 1'714'554'187'250);
    EXPECT_EQ(started.format, PcmWaveFormat(1, 16000));
    {
        // Enough chunks for both kinds and the idle pauses between them.
        std::unique_lock guard(lock);
        arrived.wait_for(guard, 20s, [&] { return chunks.size() >= 12; });
    }
    capture->stop(5, 60);
    std::lock_guard guard(lock);
    ASSERT_GE(chunks.size(), 12u);
    std::int64_t next = 0;
    bool sawSilence = false;
    for (const auto& chunk : chunks) {
        EXPECT_EQ(chunk.startFrame, next);
        EXPECT_EQ(chunk.frames, 160);
        if (chunk.kind == Chunk::Kind::audio) {
            EXPECT_EQ(chunk.pcm.size(), 320u);
            EXPECT_DOUBLE_EQ(chunk.peak, 0.25);
        } else {
            sawSilence = true;
            EXPECT_TRUE(chunk.pcm.empty());
        }
        next += chunk.frames;
    }
    EXPECT_TRUE(sawSilence);
    EXPECT_EQ(fixture.logged("args"), std::vector<std::string>{"args record --bundle-id us.zoom.xos"});
    EXPECT_EQ(fixture.logged("stdin"), std::vector<std::string>{"stdin stop"});
}

TEST(SystemAudioCapture, StartLimitAndCancel) {
    test::CompanionFixture fixture("ORVANE_CAPTURE_SCENARIO");
    struct Case {
        SystemAudioCapture::Selection selection;
        std::string message;
        std::string arguments;
    };
    const std::vector<Case> cases = {
        {SystemAudioCapture::Selection::application("com.example.app"),
         "Audio from the selected app did not start within two minutes. Review any macOS request for system audio "
         "access and check the selected app, then try again.",
         "args record --bundle-id com.example.app"},
        {SystemAudioCapture::Selection::allSystem(),
         "Computer audio recording did not start within two minutes. Review any macOS request for system audio "
         "access, then try again.",
         "args record --all-system"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.arguments);
        const CaptureRun run =
            runCapture(fixture, succeeds("silent", R"([{"sleepMs": 30000}])"), testCase.selection, 2);
        EXPECT_EQ(run.startError, testCase.message);
        EXPECT_EQ(fixture.logged("args"), std::vector<std::string>{testCase.arguments});
    }

    fixture.scenario(R"("record": {"steps": [{"started": {}}, {"stream": {"realtime": true}}]})");
    std::optional<std::string> failed;
    auto capture = SystemAudioCapture::make(
        SystemAudioCapture::Selection::allSystem(), [](const Chunk&) {},
        [&](const std::string& message) { failed = message; });
    PosixHelperLauncher launcher;
    capture->start(launcher, captureDouble, 30);
    capture->cancel();
    EXPECT_TRUE(capture->process()->waitForExit(5));
    EXPECT_EQ(failed, std::nullopt);
    try {
        capture->stop(5, 60);
        ADD_FAILURE() << "stop after cancel succeeded";
    } catch (const RecordingError& error) {
        EXPECT_EQ(error.message(), "Recording was cancelled.");
    }
    // Nothing was asked of the companion after the cancel.
    EXPECT_TRUE(fixture.logged("stdin").empty());

    auto missing = SystemAudioCapture::make(
        SystemAudioCapture::Selection::allSystem(), [](const Chunk&) {}, [](const std::string&) {});
    EXPECT_THROW(missing->start(launcher, "/nonexistent/orvane-capture", 1), SpawnFailure);
}

}  // namespace
}  // namespace orvane
