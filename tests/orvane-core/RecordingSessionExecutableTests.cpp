#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "CoreDomain/CoreLocalCalls.hpp"
#include "CoreDomain/Recording/FixtureWave.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"
#include "support/CoreShell.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace recording_session_executable_tests {

using testing::CoreShell;
namespace fs = std::filesystem;

std::string sessionCore() { return (fs::read_symlink("/proc/self/exe").parent_path() / "orvane-core").string(); }

// The core as a child over a fixture folder with the companion doubles, a
// fixture microphone and the safeguard clock file.
class SessionCore {
public:
    SessionCore(std::int64_t wallMs, std::int64_t monotonicMs) {
        fs::copy_file(ORVANE_CAPTURE_DOUBLE, fixture / "orvane-capture");
        fs::copy_file(ORVANE_SPEECH_DOUBLE, fixture / "orvane-speech");
        std::ofstream(fixture / "orvane-capture.json")
            << R"({"record": {"steps": [{"started": {"captureStartedAtMs": )" << wallMs
            << R"(}}, {"stream": {"realtime": true, "chunkFrames": 4800}}, {"stopped": {}}]}})";
        test::writeFixtureWave(fixture / "microphone.wav", 48'000);
        clock(wallMs, monotonicMs);
        core = CoreShell::process(sessionCore(), {"--recording-fixture", fixture.path().string(), "--identity",
                                                  "development", "--profile", profile.path().string()});
        hello = core->frameText().has_value();
    }

    void clock(std::int64_t wallMs, std::int64_t monotonicMs) {
        const auto path = fixture / "recording-clock.json";
        std::ofstream(path.string() + ".new") << R"({"wallMs": )" << wallMs << R"(, "monotonicMs": )" << monotonicMs << "}";
        fs::rename(path.string() + ".new", path);
    }

    // The reply of a call as an ordered value, notifications before it skipped.
    JSValue call(const std::string& method, const std::string& params = "") {
        const int id = ++ids;
        core->request(JSONValue(id), method, params.empty() ? std::nullopt : std::optional(JSONValue::parse(params)));
        while (true) {
            JSValue frame = CoreLocalCalls::value(core->frame());
            if (const JSValue* got = frame["id"]; got && got->number() == id) return frame;
        }
    }
    JSValue result(const std::string& method, const std::string& params = "") {
        JSValue reply = call(method, params);
        EXPECT_NE(reply["result"], nullptr) << method << " " << reply.compact();
        return reply["result"] ? *reply["result"] : JSValue();
    }

    test::TempFolder profile{"orvane-session-profile"};
    test::TempFolder fixture{"orvane-session-fixture"};
    test::TempFolder library{"orvane-session-library"};
    std::unique_ptr<CoreShell> core;
    bool hello = false;
    int ids = 0;
};

TEST(RecordingSessionExecutable, TheFixtureClockDrivesTheDurationNoticeAndKeepExtendsIt) {
    const std::int64_t wall = JSText::nowMs();
    const std::int64_t monotonic = 5'000'000;
    SessionCore session(wall, monotonic);
    ASSERT_TRUE(session.hello);
    const std::string root = session.library.path().string();
    EXPECT_EQ(session.result("recording.session.open",
                             R"({"root":")" + root + R"(","audio":{"store":"library","root":")" + root + R"("}})")
                  .compact(),
              "{}");
    const JSValue started = session.result(
        "recording.session.start", R"({"request":{"captureMode":"all-system","title":"Sync","titleOrigin":"user"}})");
    ASSERT_NE(started["session"], nullptr);
    const std::string id = *(*started["session"])["id"]->string();
    EXPECT_EQ(*(*started["session"])["startedAt"]->string(), JSText::iso(wall));
    EXPECT_EQ(*(*started["session"])["libraryPath"]->string(), root);

    // Nothing to say yet; the same answer without a recording.
    EXPECT_EQ(session.result("recording.session.checkSafeguards").compact(), "{}");
    EXPECT_EQ((*session.result("recording.session.state")["state"])["safeguard"], nullptr);

    // 1 h 58 min later on both clocks: two minutes are left.
    session.clock(wall + 7'080'000, monotonic + 7'080'000);
    EXPECT_EQ(session.result("recording.session.checkSafeguards").compact(), "{}");
    const JSValue state = *session.result("recording.session.state")["state"];
    ASSERT_NE(state["safeguard"], nullptr) << state.compact();
    const std::string noticeId =
        std::to_string(wall) + ":duration-limit:" + std::to_string(wall + 7'200'000);
    EXPECT_EQ(state["safeguard"]->compact(),
              R"({"deadlineMs":)" + std::to_string(wall + 7'200'000) + R"(,"noticeId":")" + noticeId +
                  R"(","reason":"duration-limit","remainingSeconds":120,"sessionId":")" + id + R"("})");

    EXPECT_EQ(session.result("recording.session.keep", R"({"sessionId":"other","noticeId":")" + noticeId + R"("})")
                  .compact(),
              R"({"kept":false})");
    EXPECT_EQ(session.result("recording.session.keep",
                             R"({"sessionId":")" + id + R"(","noticeId":")" + noticeId + R"("})")
                  .compact(),
              R"({"kept":true})");
    EXPECT_EQ((*session.result("recording.session.state")["state"])["safeguard"], nullptr);

    const JSValue stopped = session.result("recording.session.stop");
    ASSERT_NE(stopped["artifact"], nullptr);
    EXPECT_EQ(*(*stopped["artifact"])["id"]->string(), id);
    EXPECT_TRUE(fs::exists(session.library / id / "manifest.json"));
    session.core->closeInput();
    EXPECT_EQ(session.core->wait(), 0);
}

}  // namespace recording_session_executable_tests
}  // namespace orvane
