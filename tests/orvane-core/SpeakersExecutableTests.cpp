/*
 * Drives one speaker analysis through the core executable with hand-written JSON-RPC text, from
 * the start of the job to a label edit. The job's reply and notifications are gathered in a single
 * loop until both the answer and the end have come. After that each request is sent alone and its
 * reply read before the next one. The edit depends on the earlier steps: it takes the speaker's id
 * from the state reply and the attempt's id from the record the job left on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "CoreDomain/Speakers/SpeakerMeetings.hpp"
#include "CoreJS/JSValue.hpp"
#include "support/CoreShell.hpp"
#include "support/SpeakerRuntimeInstall.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

namespace orvane {
namespace speakers_executable_tests {

using testing::CoreShell;
namespace fs = std::filesystem;

std::string speakersCore() { return (fs::read_symlink("/proc/self/exe").parent_path() / "orvane-core").string(); }

// A string gives its own text and another value its compact JSON, so the number 1 compares as "1".
// A missing member gives "<absent>", which shows up in a failed comparison instead of a null
// dereference.
std::string textOf(const JSValue* value) {
    if (value == nullptr) return "<absent>";
    return value->string() ? *value->string() : value->compact();
}

// A meeting with saved audio and a completed transcript, analysed by the
// diarizer double installed in the profile the way a user installs a runtime.
TEST(SpeakersExecutable, APanelJobRunsToItsStateAndALabelEdit) {
    test::SpeakerRuntimeInstall install(test::builtPath(ORVANE_FAKE_DIARIZER));
    // Two half-second segments with different speaker ids, which the checks below meet again as
    // two labels and two results.
    install.runScenario(
        R"({"segments":[{"startSeconds":0,"endSeconds":0.5,"speakerId":"A"},{"startSeconds":0.5,"endSeconds":1,"speakerId":"B"}]})");
    test::TempFolder library("orvane-speakers-library");
    test::TempFolder cache("orvane-speakers-cache");
    const std::string meetingId = "0b0f7d8e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
    const std::string root = fs::canonical(library.path()).string();
    speaker_meetings::writeMeeting(fs::path(root) / meetingId, meetingId);
    auto core = CoreShell::process(speakersCore(), {"--identity", "development", "--profile", install.profile()});
    ASSERT_TRUE(core->frameText());  // hello
    // A run of members without braces, spliced into the params of each request ahead of "request".
    // The paths go in unescaped, so they must hold no quotes or backslashes.
    const std::string session =
        R"("root":")" + root + R"(","store":"e2e","cacheDirectory":")" + fs::canonical(cache.path()).string() + "\"";

    core->send(R"({"jsonrpc":"2.0","id":1,"method":"speakers.job.start","params":{)" + session +
               R"(,"request":{"meetingId":")" + meetingId + R"("}}})");
    // The answer and the job's notifications, in the order they come.
    std::optional<JSValue> started;
    std::optional<JSValue> ended;
    std::vector<std::string> notifications;
    // The reply and the end of the job are awaited together, so neither has to come first.
    while (!started || !ended) {
        // The 60 seconds are for each frame, not for the whole job.
        const auto frame = core->frameText(std::chrono::seconds(60));
        ASSERT_TRUE(frame);
        const JSValue value = JSValue::parse(*frame);
        if (const JSValue* method = value["method"]) {
            // Left out of the list, so that the exact comparison below does not depend on how
            // often or when it comes.
            if (*method->string() == "work.changed") continue;
            notifications.push_back(*method->string());
            if (*method->string() == "speakers.ended") ended = *value["params"];
        } else {
            // A frame without a method can only answer request 1, the one request sent so far. An
            // error ends the test here.
            ASSERT_NE(value["result"], nullptr) << *frame;
            started = *value["result"];
        }
    }
    EXPECT_EQ(started->object()->keys(), (std::vector<std::string>{"jobId", "meetingId"}));
    EXPECT_EQ(textOf((*started)["meetingId"]), meetingId);
    // The finished speakers are published with the meeting's current transcript.
    EXPECT_EQ(notifications,
              (std::vector<std::string>{"speakers.handedOff", "library.transcriptPublished", "speakers.ended"}));
    EXPECT_EQ(textOf((*ended)["attempt"]->object()->get("status")), "completed");

    // The next reply, past any notification.
    const auto reply = [&core] {
        for (;;) {
            const auto frame = core->frameText(std::chrono::seconds(60));
            if (!frame) return JSValue("no frame");
            JSValue value = JSValue::parse(*frame);
            if (value["method"] == nullptr) return value;
        }
    };
    core->send(R"({"jsonrpc":"2.0","id":2,"method":"speakers.state","params":{)" + session +
               R"(,"request":{"meetingId":")" + meetingId + R"("}}})");
    const JSValue state = reply();
    const JSValue* speakers = state["result"] ? (*state["result"])["state"] : nullptr;
    ASSERT_NE(speakers, nullptr) << state.compact();
    // A reference into `state`, used again for the edit, so `state` has to stay alive until then.
    const JSValue::Array& list = *(*speakers)["speakers"]->array();
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(textOf(list[0]["label"]), "Speaker 1");
    EXPECT_EQ(textOf(list[1]["label"]), "Speaker 2");
    EXPECT_FALSE((*speakers)["annotations"]->array()->empty());

    const JSValue record =
        JSValue::parse(library_fixtures::readFile(fs::path(root) / meetingId / "meeting-speakers.json"));
    // The last attempt in the file is taken as the job's own, and its id goes into the edit below.
    const JSValue& attempt = record["attempts"]->array()->back();
    EXPECT_EQ(textOf(attempt["status"]), "completed");
    EXPECT_EQ(attempt["results"]->array()->size(), 2u);

    // The edit expects label version 0, as no label has been changed yet. The state it returns
    // must then show version 1.
    const JSValue update = JSValue::obj({{"meetingId", JSValue(meetingId)},
                                         {"attemptId", *attempt["id"]},
                                         {"speakerId", *list[0]["id"]},
                                         {"label", JSValue("Ana")},
                                         {"expectedLabelVersion", JSValue(0)}});
    // The two closing braces end the params and the message, since `update` brings its own.
    core->send(R"({"jsonrpc":"2.0","id":3,"method":"speakers.update","params":{)" + session + R"(,"request":)" +
               update.compact() + "}}");
    const std::optional<JSValue> edited = reply();
    ASSERT_NE((*edited)["result"], nullptr) << edited->compact();
    EXPECT_EQ(textOf((*(*edited)["result"])["state"]->object()->get("labelVersion")), "1");
}

}  // namespace speakers_executable_tests
}  // namespace orvane
