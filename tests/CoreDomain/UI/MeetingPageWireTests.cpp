/*
 * Runs the built core as a child process and asks it over its wire for one meeting of a library
 * written to disk. The test writes a manifest and a transcript, starts the core, and sends three
 * library.get requests in turn through ask. The first gives the transcript's digest, the second
 * cites a segment under that digest, and the third cites it under a wrong one. Later requests
 * depend on the first answer, so their order matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "CoreJS/JSValue.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "support/CoreShell.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

namespace orvane {
namespace meeting_page_wire_tests {

namespace fs = std::filesystem;

// The request's answer: its "result" (or "error") parsed in key order.
JSValue ask(testing::CoreShell& core, int id, std::string_view method, const JSValue& params) {
    // Requests must go one at a time: the loop drops frames with another id, so an answer to a
    // second open request would be lost.
    core.request(JSONValue(id), method, JSONValue::from(params));
    // The bound of 50 frames ends the wait when the core keeps sending frames but does not answer
    // this id.
    for (int frames = 0; frames < 50; ++frames) {
        const std::optional<std::string> text = core.frameText();
        if (!text) break;
        const JSValue frame = JSValue::parse(*text);
        const JSValue* answered = frame["id"];
        if (answered == nullptr || !(*answered == JSValue(id))) continue;
        // An error is returned in the same way as a result, so the caller's check on "detail" is
        // what fails and prints it.
        if (const JSValue* result = frame["result"]) return *result;
        return *frame["error"];
    }
    throw std::runtime_error("no answer");
}

TEST(MeetingPageWireTest, TheComposedReadAnswersTheBriefPassageOfACitedSegment) {
    test::TempFolder library{"orvane-page-wire"};
    test::TempFolder profile{"orvane-page-wire-profile"};
    const std::string id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    fs::create_directories(library.path() / id);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the core starts.
    std::ofstream(library.path() / id / "manifest.json")
        << R"({"schemaVersion":1,"id":")" << id
        << R"(","title":"Weekly","titleOrigin":"placeholder","startedAt":"2026-03-01T10:00:00.000Z",)"
           R"("endedAt":"2026-03-01T10:05:00.000Z","status":"completed","captureMode":"all-system"})";
    std::ofstream(library.path() / id / "transcript.json")
        << R"({"schemaVersion":1,"sessionId":")" << id
        << R"(","providerId":"apple-speech","locale":"en-US","startedAt":"2026-03-01T10:00:00.000Z","status":"completed",)"
           R"("segments":[{"id":"s1","source":"microphone","startMs":0,"endMs":900,"text":"Good morning.","isFinal":true},)"
           R"({"id":"s2","source":"system-audio","startMs":1000,"endMs":2000,"text":"Morning!","isFinal":true}]})";

    // Declared after both folders, so it is destroyed before they are.
    auto core = testing::CoreShell::process(test::builtPath(ORVANE_CORE),
                                            {"--profile", profile.path().string(), "--identity", "development"});
    core->frameText();  // hello
    const std::string root = library.path().string();
    const JSValue read =
        ask(*core, 1, "library.get",
            JSValue::obj({{"root", JSValue(root)}, {"meetingId", JSValue(id)}, {"preferCurrent", JSValue(true)}}));
    const JSValue* detail = read["detail"];
    ASSERT_NE(detail, nullptr) << read.compact();
    const JSValue* digest = (*detail)["transcriptSha256"];
    ASSERT_NE(digest, nullptr) << read.compact().substr(0, 500);

    const JSValue source = JSValue::parse(
        R"({"id":"S1","source":"microphone","segmentId":"s1","startMs":0,"endMs":900,"text":"Good morning."})");
    const JSValue cited =
        ask(*core, 2, "library.get",
            JSValue::obj({{"root", JSValue(root)},
                          {"meetingId", JSValue(id)},
                          {"briefSource", JSValue::obj({{"transcriptSha256", *digest}, {"source", source}})}}));
    const JSValue* passage = cited["detail"] ? (*cited["detail"])["briefPassage"] : nullptr;
    ASSERT_NE(passage, nullptr) << cited.compact().substr(0, 500);
    // A JSON null also gives a non-null pointer here, so this check is what tells a passage from
    // "no passage".
    ASSERT_NE(passage->object(), nullptr) << passage->compact();
    EXPECT_EQ((*passage)["segmentIds"]->compact(), R"(["s1"])");
    EXPECT_EQ(passage->object()->keys().back(), "segmentIds");
    // The cited source has six keys; segmentIds, in last place, makes seven.
    EXPECT_EQ(passage->object()->count(), 7u);

    // The same citation under a digest of 64 f's, which does not match the transcript: the meeting
    // is still answered, but its briefPassage is null.
    const JSValue moved =
        ask(*core, 3, "library.get",
            JSValue::obj({{"root", JSValue(root)},
                          {"meetingId", JSValue(id)},
                          {"briefSource",
                           JSValue::obj({{"transcriptSha256", JSValue(std::string(64, 'f'))}, {"source", source}})}}));
    ASSERT_NE(moved["detail"], nullptr) << moved.compact().substr(0, 500);
    EXPECT_EQ((*moved["detail"])["briefPassage"]->compact(), "null");
    core->closeInput();
    core->wait();
}

}  // namespace meeting_page_wire_tests
}  // namespace orvane
