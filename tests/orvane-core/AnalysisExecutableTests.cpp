/*
 * Runs the orvane-core executable as a child process and checks its meeting analysis over JSON-RPC
 * frames, with test doubles standing in for the companion programs. The fixture lays out a library
 * with one finished meeting, copies the wanted doubles beside their settings and then launches the
 * core, so whatever a companion needs must be written before start(). The tests send requests with
 * rising ids, sort replies from notifications that may overtake them, and compare both with the
 * files saved in the meeting's folder. Publications of the transcript are counted along the way.
 * Closing the core's input ends it, after which the remaining frames are drained and the exit code
 * is checked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CoreJS/JSValue.hpp"
#include "support/CoreShell.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

namespace orvane {
namespace analysis_executable_tests {

using testing::CoreShell;
namespace fs = std::filesystem;

// The core is looked up beside the running test binary through /proc/self/exe, so the working
// directory does not matter, but both executables have to be built into the same folder.
std::string analysisCore() { return (fs::read_symlink("/proc/self/exe").parent_path() / "orvane-core").string(); }

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before a core or companion can open it. Earlier content is replaced, and the parent folder has
// to exist already.
void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
// Takes the whole file unchanged, line ends included, because one test compares the saved bytes
// with a fresh rendering. A file that cannot be opened gives an empty string.
std::string read(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The next frame that is no work state change and no publication; each
// publication of the meeting's transcript is counted.
std::string nextFrame(CoreShell& core, int* publications = nullptr) {
    // The end of the stream or a timeout becomes the text "none". It matches neither filter, so it
    // leaves the loop, and callers compare with it to stop reading.
    for (;;) {
        std::string frame = core.frameText().value_or("none");
        if (frame.find(R"("method":"library.transcriptPublished")") != std::string::npos) {
            if (publications) ++*publications;
            continue;
        }
        if (frame.find(R"("method":"work.changed")") == std::string::npos) return frame;
    }
}

// One meeting with a one-segment transcript in a fresh library, and the core
// started with the named companion doubles in its fixture folder.
class AnalysisExecutable : public ::testing::Test {
protected:
    // The core is launched last, when its companions and the meeting are in place. The assertion
    // at the end returns from this helper alone, which is why the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    void start(std::initializer_list<const char*> companions) {
        for (const char* name : companions) {
            fs::copy_file(test::builtPath(ORVANE_ANALYSIS_DOUBLE), fixture / name);
            // Sets the mode to 0700 whatever the built double had, so the core can execute the
            // copy.
            fs::permissions(fixture / name, fs::perms::owner_all);
        }
        fs::create_directories(library / meetingId);
        write(library / meetingId / "manifest.json",
              R"({"schemaVersion":1,"id":")" + meetingId +
                  R"(","title":"Weekly sync","titleOrigin":"placeholder","startedAt":"2026-03-01T10:00:00.000Z",)"
                  R"("endedAt":"2026-03-01T11:00:00.000Z","status":"completed","captureMode":"all-system"})");
        // The wording of this one segment matters beyond this file: the title test expects a title
        // cut from its first words.
        write(library / meetingId / "transcript.json",
              R"({"schemaVersion":1,"sessionId":")" + meetingId +
                  R"(","providerId":"apple-speech","locale":"en-US","startedAt":"2026-03-01T10:00:00.000Z",)"
                  R"("status":"completed","segments":[{"id":"1","source":"microphone","startMs":0,"endMs":900,)"
                  R"("text":"We planned the budget for next quarter.","isFinal":true}]})");
        core = CoreShell::process(analysisCore(), {"--recording-fixture", fixture.path().string(), "--identity",
                                                   "development", "--profile", profile.path().string()});
        // The greeting is taken off the stream here, so that the first frame a test reads belongs
        // to its own requests.
        ASSERT_TRUE(core->frameText());  // hello
    }

    // Members are built in this order and destroyed in reverse: root needs library to exist, and
    // core, declared last, goes before the folders it works in.
    test::TempFolder fixture{"orvane-analysis-fixture"};
    test::TempFolder profile{"orvane-analysis-profile"};
    test::TempFolder library{"orvane-analysis-library"};
    const std::string meetingId = "0b0f7d8e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
    const std::string root = library.path().string();
    std::unique_ptr<CoreShell> core;
};

TEST_F(AnalysisExecutable, EachFeatureRunsAgainstItsCompanionInTheFixtureFolder) {
    ASSERT_NO_FATAL_FAILURE(start({"orvane-meeting-categories", "orvane-meeting-topics", "orvane-meeting-chapters"}));
    struct Feature {
        std::string name;
        std::string attemptId;
        std::string effective;
    };
    // The name serves three uses: "topics" gives the methods topics.start and topics.get, the
    // notification topics.ended and the file meeting-topics.json. The attempt ids differ in their
    // last digit, so a notification left over from another feature could not pass for the current
    // one.
    const std::vector<Feature> features{{"categories", "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d", "effectiveCategory"},
                                        {"topics", "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8e", "effectiveTags"},
                                        {"chapters", "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8f", "effectiveChapters"}};
    int id = 0;
    // Saved topics and chapters each republish the current transcript they
    // enrich; categories do not enrich it.
    int published = 0;
    for (const Feature& feature : features) {
        const std::string& attemptId = feature.attemptId;
        core->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" + feature.name +
                   R"(.start","params":{"root":")" + root + R"(","attemptId":")" + attemptId +
                   R"(","request":{"meetingId":")" + meetingId + R"("}}})");
        // The run may end before its start is answered: both frames come, in either order.
        std::optional<JSValue> started;
        std::string ended;
        // Anything that is not the ended notification is taken as the reply to start. If the
        // stream ends first, the loop breaks with started still empty and the assertion below
        // reports the feature by name.
        while (!started || ended.empty()) {
            const std::string frame = nextFrame(*core, &published);
            if (frame == "none") break;
            if (frame.find(R"("method":")" + feature.name + R"(.ended")") != std::string::npos) {
                ended = frame;
            } else {
                started = JSValue::parse(frame);
            }
        }
        ASSERT_TRUE(started.has_value()) << feature.name;
        // Looking up a member gives a pointer that is null when the member is absent, so it is
        // checked before the chained dereferences below.
        ASSERT_NE((*started)["result"], nullptr) << started->compact();
        const JSValue& state = *(*(*started)["result"])["state"];
        // The reply describes the moment the run was accepted. It has to say "processing" even
        // when the ended notification was read before it.
        EXPECT_EQ(*(*state["attempts"]->array())[0]["status"], JSValue("processing")) << feature.name;
        EXPECT_EQ(*state["activeAttemptId"], JSValue(attemptId)) << feature.name;
        // The whole frame is compared as text, so an added, missing or reordered member fails here
        // too.
        EXPECT_EQ(ended, R"({"jsonrpc":"2.0","method":")" + feature.name + R"(.ended","params":{"attemptId":")" +
                             attemptId + R"(","meetingId":")" + meetingId + R"(","root":")" + root + R"("}})");
        // The final state is asked for after the ended notification was seen, when the outcome
        // should already be readable.
        core->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" + feature.name +
                   R"(.get","params":{"root":")" + root + R"(","request":{"meetingId":")" + meetingId + R"("}}})");
        const JSValue got = JSValue::parse(nextFrame(*core, &published));
        ASSERT_NE(got["result"], nullptr) << got.compact();
        const JSValue& after = *(*got["result"])["state"];
        EXPECT_EQ(*(*after["attempts"]->array())[0]["status"], JSValue("completed")) << feature.name;
        const JSValue* effective = after[feature.effective];
        ASSERT_NE(effective, nullptr) << feature.name;
        // One check covers the differing shapes of the results: either a text, or an array with at
        // least one entry.
        EXPECT_TRUE(effective->string() != nullptr || (effective->array() != nullptr && !effective->array()->empty()))
            << after.compact();
        // Saved two-space indented, with its version raised by every write.
        const std::string saved = read(library / meetingId / ("meeting-" + feature.name + ".json"));
        const JSValue record = JSValue::parse(saved);
        // Parsing the file and rendering it again must reproduce it byte for byte, with a single
        // line feed at the end.
        EXPECT_EQ(saved, record.pretty() + "\n") << feature.name;
        // The state given over the wire and the record on disk must be the same write, not merely
        // similar content.
        EXPECT_EQ(*record["version"], *after["version"]) << feature.name;
        EXPECT_GE(*record["version"]->number(), 3.0) << feature.name;
    }
    // Ending the input lets the core finish. Reading on to "none" also counts publications that
    // were still on their way, so the total of 2, one for topics and one for chapters, is exact.
    core->closeInput();
    EXPECT_EQ(nextFrame(*core, &published), "none");
    EXPECT_EQ(published, 2);
    EXPECT_EQ(core->wait(), 0);
}

TEST_F(AnalysisExecutable, ATitleSuggestionRunsThroughTheJobQueueAgainstTheTitlesCompanion) {
    // The double's settings carry the companion's name with .json added and lie in the same
    // folder. They are written before start() so that they are there when the companion first
    // runs.
    write(fixture / "orvane-meeting-titles.json", R"({"log":")" + (fixture / "titles.log").string() + "\"}");
    ASSERT_NO_FATAL_FAILURE(start(
        {"orvane-meeting-categories", "orvane-meeting-topics", "orvane-meeting-chapters", "orvane-meeting-titles"}));
    core->send(R"({"jsonrpc":"2.0","id":1,"method":"analysisJobs.open","params":{"root":")" + root +
               R"(","settingsDirectory":")" + (profile / "settings").string() +
               R"(","audio":{"store":"jobs","root":")" + root + R"("},"titles":true}})");
    EXPECT_EQ(nextFrame(*core), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    core->send(R"({"jsonrpc":"2.0","id":2,"method":"analysisJobs.suggestTitle","params":{"root":")" + root +
               R"(","meetingId":")" + meetingId + R"("}})");
    std::optional<JSValue> answer, applied, finished;
    // The finish is announced first, then the applied title.
    while (!answer || !finished || !applied) {
        const std::string frame = nextFrame(*core);
        if (frame == "none") break;
        // No frame may mention analysisJobs.dispatch while the title is being made; one that does
        // fails the test at once.
        EXPECT_EQ(frame.find("analysisJobs.dispatch"), std::string::npos) << frame;
        const JSValue parsed = JSValue::parse(frame);
        const JSValue* method = parsed["method"];
        // A frame without a method is a reply, and a single request is outstanding here, so its id
        // need not be compared.
        if (method == nullptr)
            answer = parsed;
        else if (*method == JSValue("analysisJobs.titleApplied"))
            applied = *parsed["params"];
        else if (*method == JSValue("analysisJobs.titleFinished"))
            finished = *parsed["params"];
    }
    ASSERT_TRUE(answer && applied && finished);
    // The outer result belongs to JSON-RPC, the inner one is a member of the method's own answer.
    const JSValue& result = *(*(*answer)["result"])["result"];
    EXPECT_EQ(*result["status"], JSValue("queued"));
    EXPECT_EQ(*(*applied)["meetingId"], JSValue(meetingId));
    EXPECT_EQ(*(*applied)["root"], JSValue(root));
    EXPECT_EQ(*(*finished)["status"], JSValue("applied"));
    // The shared attempt id shows that the finished run is the one this request queued.
    EXPECT_EQ(*(*finished)["attemptId"], *result["attemptId"]);
    const JSValue manifest = JSValue::parse(read(library / meetingId / "manifest.json"));
    // These are the first six words of the segment "We planned the budget for next quarter." that
    // start() wrote.
    EXPECT_EQ(*manifest["title"], JSValue("We planned the budget for next"));
    EXPECT_EQ(*manifest["titleOrigin"], JSValue("generated"));

    // The transcript's analysis job runs its on-device tasks against the
    // companions; with no speaker runtime installed its speaker task is unavailable.
    core->send(R"({"jsonrpc":"2.0","id":3,"method":"analysisJobs.prepareTranscript","params":{"root":")" + root +
               R"(","request":{"meetingId":")" + meetingId + R"("}}})");
    std::map<std::string, std::string> states;
    // Ids 1 to 3 are used up by the requests above, so the first list request goes out as 4.
    int id = 3;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Unsuccessful ends are listed as well: a task that failed stops the polling and shows up in
    // the comparison below, instead of using up the 120 seconds.
    const std::set<std::string> finalStates{"completed", "incomplete",  "unavailable", "failed",
                                            "cancelled", "interrupted", "skipped"};
    for (bool done = false; !done && std::chrono::steady_clock::now() < deadline;) {
        core->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                   R"(,"method":"analysisJobs.list","params":{"root":")" + root + R"("}})");
        for (;;) {
            const std::string frame = nextFrame(*core);
            if (frame == "none") return;
            const JSValue parsed = JSValue::parse(frame);
            // The reply to prepareTranscript and notifications can arrive between the list
            // replies; frames that do not carry the current id are passed over.
            if (parsed["id"] == nullptr || *parsed["id"] != JSValue(id)) continue;
            const JSValue::Array& jobs = *(*parsed["result"])["jobs"]->array();
            // An empty list means the job is not there yet. The inner loop ends with done still
            // false, so the list is asked for again after a pause.
            if (jobs.empty()) break;
            // Assumed done until a task says otherwise: with category "completed" and topics still
            // running, done falls back to false and the next round reads the four states afresh.
            done = true;
            for (const char* kind : {"category", "topics", "chapters", "speakers"}) {
                states[kind] = *(*(*jobs.back()["tasks"])[kind])["state"]->string();
                if (!finalStates.contains(states[kind])) done = false;
            }
            break;
        }
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(states, (std::map<std::string, std::string>{{"category", "completed"},
                                                          {"topics", "completed"},
                                                          {"chapters", "completed"},
                                                          {"speakers", "unavailable"}}));
    core->closeInput();
    EXPECT_EQ(core->wait(), 0);
}

// The publication a settled job asks for comes from the job itself: a category
// task enriches no transcript, so its service publishes nothing of its own.
TEST_F(AnalysisExecutable, ASettledJobRepublishesTheCurrentTranscript) {
    ASSERT_NO_FATAL_FAILURE(start({"orvane-meeting-categories"}));
    const std::string published = R"({"jsonrpc":"2.0","method":"library.transcriptPublished","params":{"meetingId":")" +
                                  meetingId + R"(","root":")" + root + R"("}})";
    int publications = 0;
    // The reply to a call; publications before it are counted.
    int id = 0;
    // Sends one request and reads until its reply. Unlike nextFrame it looks at raw frames,
    // because a publication counts here only when its full text names this meeting and root. Other
    // notifications are dropped, and a stream that ends gives an empty value.
    const auto call = [&](const std::string& method, const std::string& params) {
        core->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" + method + R"(","params":)" +
                   params + "}");
        for (;;) {
            const std::string frame = core->frameText().value_or("none");
            if (frame == "none") return JSValue();
            if (frame == published) {
                ++publications;
                continue;
            }
            const JSValue parsed = JSValue::parse(frame);
            if (parsed["id"] && *parsed["id"] == JSValue(id)) return parsed;
        }
    };
    const std::string inMeeting = R"({"root":")" + root + R"(","meetingId":")" + meetingId + "\"}";
    // Asks for one publication directly, before the job queue is opened.
    ASSERT_NE(call("library.publishCurrentTranscript", inMeeting)["result"], nullptr);
    ASSERT_NE(call("analysisJobs.open", R"({"root":")" + root + R"(","settingsDirectory":")" +
                                            (profile / "settings").string() + R"(","audio":{"store":"jobs","root":")" +
                                            root + R"("},"titles":false})")["result"],
              nullptr);
    // The count is taken after that explicit publication and the opening of the queue, so the
    // difference at the end belongs to the job alone.
    const int before = publications;
    const JSValue enqueued = call("analysisJobs.enqueue", R"({"root":")" + root + R"(","request":{"meetingId":")" +
                                                              meetingId + R"(","kinds":["category"]}})");
    ASSERT_NE(enqueued["result"], nullptr) << enqueued.compact();
    std::string state;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Each list call also counts the publications that arrive ahead of its reply, so polling loses
    // none of them.
    while (state != "completed" && std::chrono::steady_clock::now() < deadline) {
        const JSValue listed = call("analysisJobs.list", R"({"root":")" + root + "\"}");
        ASSERT_NE(listed["result"], nullptr) << listed.compact();
        const JSValue::Array& jobs = *(*listed["result"])["jobs"]->array();
        // Requires exactly one job, so jobs[0] below is the job that was enqueued here.
        ASSERT_EQ(jobs.size(), 1u) << listed.compact();
        state = *(*(*jobs[0]["tasks"])["category"])["state"]->string();
        if (state != "completed") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(state, "completed");
    core->closeInput();
    // Publications can still follow the reply that reported "completed". Reading to the end of the
    // stream adds 1 for each matching frame, and a second republication would be caught as well.
    for (std::string frame; (frame = core->frameText().value_or("none")) != "none";) publications += frame == published;
    // One settled task, one republication of the transcript it was made from.
    EXPECT_EQ(publications - before, 1);
    EXPECT_EQ(core->wait(), 0);
}

}  // namespace analysis_executable_tests
}  // namespace orvane
