#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"
#include "orvane-core/SessionCore.hpp"

namespace orvane {
namespace recording_session_executable_tests {

namespace fs = std::filesystem;

// The core with a capture double that streams in real time and the safeguard clock file.
struct ClockedSession : test::SessionCore {
    ClockedSession(std::int64_t wallMs, std::int64_t monotonicMs)
        : SessionCore(R"({"record": {"steps": [{"started": {"captureStartedAtMs": )" + std::to_string(wallMs) +
                      R"(}}, {"stream": {"realtime": true, "chunkFrames": 4800}}, {"stopped": {}}]}})") {
        clock(wallMs, monotonicMs);
        start();
    }
};

TEST(RecordingSessionExecutable, TheFixtureClockDrivesTheDurationNoticeAndKeepExtendsIt) {
    const std::int64_t wall = JSText::nowMs();
    const std::int64_t monotonic = 5'000'000;
    ClockedSession session(wall, monotonic);
    ASSERT_TRUE(session.hello);
    const std::string root = session.library.path().string();
    EXPECT_EQ(session
                  .result("recording.session.open",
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
    const std::string noticeId = std::to_string(wall) + ":duration-limit:" + std::to_string(wall + 7'200'000);
    EXPECT_EQ(test::SessionCore::sorted(*state["safeguard"]),
              R"({"deadlineMs":)" + std::to_string(wall + 7'200'000) + R"(,"noticeId":")" + noticeId +
                  R"(","reason":"duration-limit","remainingSeconds":120,"sessionId":")" + id + R"("})");

    EXPECT_EQ(
        session.result("recording.session.keep", R"({"sessionId":"other","noticeId":")" + noticeId + R"("})").compact(),
        R"({"kept":false})");
    EXPECT_EQ(
        session.result("recording.session.keep", R"({"sessionId":")" + id + R"(","noticeId":")" + noticeId + R"("})")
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
