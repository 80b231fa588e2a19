#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CoreJS/JSValue.hpp"
#include "support/CoreShell.hpp"
#include "support/OpenAICompatibleServer.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace brief_jobs_executable_tests {

using testing::CoreShell;
using test::OpenAICompatibleServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kMeeting = "0b0f7d8e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kFailed = "The generation operation failed.";
const std::string kClosed = "The meeting brief queue is closed.";

std::string briefsCore() { return (fs::read_symlink("/proc/self/exe").parent_path() / "orvane-core").string(); }

void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string quoted(const std::string& text) { return JSValue(text).compact(); }

// A core over a library with one finished meeting and a settings folder.
class BriefJobsWire : public ::testing::Test {
protected:
    test::TempFolder profile{"orvane-brief-jobs-profile"};
    test::TempFolder library{"orvane-brief-jobs-library"};
    fs::path settings = profile.path() / "brief-settings";
    std::unique_ptr<CoreShell> core;
    int nextId = 1;

    void SetUp() override {
        fs::create_directories(settings);
        fs::permissions(settings, fs::perms::owner_all);
        fs::create_directories(library.path() / kMeeting);
        write(library.path() / kMeeting / "manifest.json",
              R"({"schemaVersion":1,"id":")" + kMeeting +
                  R"(","title":"Weekly sync","titleOrigin":"placeholder","startedAt":"2026-03-01T10:00:00.000Z",)"
                  R"("endedAt":"2026-03-01T11:00:00.000Z","status":"completed","captureMode":"all-system"})");
        write(library.path() / kMeeting / "transcript.json",
              R"({"schemaVersion":1,"sessionId":")" + kMeeting +
                  R"(","providerId":"apple-speech","locale":"en-US","startedAt":"2026-03-01T10:00:00.000Z",)"
                  R"("status":"completed","segments":[{"id":"1","source":"microphone","startMs":0,"endMs":900,)"
                  R"("text":"We agreed to ship the release on Friday.","isFinal":true}]})");
        core = CoreShell::process(briefsCore(), {"--identity", "development", "--profile", profile.path().string()});
        ASSERT_TRUE(core->frameText());  // hello
    }

    std::string root() const { return library.path().string(); }
    std::string rootMember() const { return R"("root":)" + quoted(root()); }
    std::string openParams(const std::string& audio = "") const {
        return "{" + rootMember() + R"(,"settingsDirectory":)" + quoted(settings.string()) + R"(,"audio":)" +
               (audio.empty() ? R"({"store":"library","root":)" + quoted(root()) + "}" : audio) +
               R"(,"cloudProvidersEnabled":false})";
    }

    // The reply to one call (its "result" or "error" object), skipping notifications.
    JSValue call(const std::string& method, const std::string& params, std::chrono::milliseconds limit = 30s) {
        const int id = nextId++;
        core->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" +
                   params + "}");
        for (;;) {
            const std::optional<std::string> frame = core->frameText(limit);
            if (!frame) return JSValue("no reply");
            const JSValue value = JSValue::parse(*frame);
            if (value["method"] != nullptr) continue;
            if (const JSValue* result = value["result"]) return *result;
            return *value["error"];
        }
    }
    std::string failure(const std::string& method, const std::string& params) {
        const JSValue reply = call(method, params);
        const JSValue* message = reply["message"];
        return message && message->string() ? *message->string() : "ok: " + reply.compact();
    }
};

TEST_F(BriefJobsWire, RootsQueuesAndTheFailureFilter) {
    // A relative root fails before anything else, an open included.
    for (const char* method : {"briefJobs.open", "briefJobs.close", "briefJobs.capabilities", "briefJobs.respond",
                               "notes.listSummaries"})
        EXPECT_EQ(failure(method, R"({"root":"library","meetingId":")" + kMeeting + R"(","requestId":"r"})"), kFailed)
            << method;
    EXPECT_EQ(failure("briefJobs.open", R"({"root":"relative","settingsDirectory":"/s","audio":{"store":"library","root":"/r"},"cloudProvidersEnabled":false})"),
              kFailed);

    // Never opened: the queue methods refuse, the notes and close answer.
    EXPECT_EQ(failure("briefJobs.capabilities", "{" + rootMember() + "}"), kClosed);
    EXPECT_EQ(call("notes.listSummaries", "{" + rootMember() + R"(,"meetingId":")" + kMeeting + "\"}").compact(),
              R"({"summaries":[]})");
    EXPECT_EQ(call("briefJobs.close", "{" + rootMember() + "}").compact(), "{}");
    EXPECT_EQ(failure("notes.readMeeting",
                      "{" + rootMember() + R"(,"meetingId":")" + kMeeting + R"(","transcriptRevisionId":"nope"})"),
              "Invalid recording or summary identifier.");
    EXPECT_EQ(call("notes.readListDescription",
                   "{" + rootMember() + R"(,"meetingId":")" + kMeeting + R"(","transcriptSha256":")" + std::string(64, 'a') + "\"}").compact(),
              R"({"description":null})");

    // Opening again with the same settings is harmless; other settings are refused until closed.
    EXPECT_EQ(call("briefJobs.open", openParams()).compact(), "{}");
    EXPECT_EQ(call("briefJobs.open", openParams()).compact(), "{}");
    EXPECT_EQ(call("briefJobs.capabilities", "{" + rootMember() + "}").compact(), R"({"cloudProvidersEnabled":false})");
    const std::string reordered = R"({"root":)" + quoted(root()) + R"(,"store":"library"})";
    EXPECT_EQ(failure("briefJobs.open", openParams(reordered)),
              "Close the meeting brief queue before opening it with other settings.");
    EXPECT_EQ(call("briefJobs.close", "{" + rootMember() + "}").compact(), "{}");
    EXPECT_EQ(call("briefJobs.open", openParams(reordered)).compact(), "{}");

    // A relative settings folder fails at the preferences store and stores nothing.
    const std::string other = "/" + root().substr(1) + "/";
    EXPECT_NE(failure("briefJobs.open", R"({"root":)" + quoted(other) +
                                            R"(,"settingsDirectory":"relative","audio":{"store":"library","root":"/r"},"cloudProvidersEnabled":false})"),
              kFailed);
    EXPECT_EQ(failure("briefJobs.capabilities", R"({"root":)" + quoted(other) + "}"), kClosed);

    // Answers that hold nothing still have their key.
    EXPECT_EQ(call("briefJobs.recordingChoice", "{" + rootMember() + "}").compact(), R"({"choice":null})");
    EXPECT_EQ(call("briefJobs.finishRecording", "{" + rootMember() + R"(,"artifact":{"id":")" + kMeeting + "\"}}").compact(),
              "{}");
    EXPECT_EQ(call("briefJobs.status", "{" + rootMember() + R"(,"targetId":"local-openai-compatible"})").compact(),
              R"({"status":{"available":false,"message":"Set up Custom AI to connect it."}})");
    EXPECT_EQ(call("briefJobs.status", "{" + rootMember() + R"(,"targetId":"codex-cli"})")["status"]->compact(),
              R"({"available":false,"auth":"unknown","reason":"unavailable","message":"Cloud assistants are unavailable in this offline phase. Saved connection settings and briefs remain available."})");
    EXPECT_EQ(failure("briefJobs.enqueue", "{" + rootMember() + R"(,"request":{"meetingId":")" + kMeeting +
                                                R"(","targetId":"codex-cli","allowIncomplete":false}})"),
              "Cloud assistants are unavailable in this offline phase. Saved connection settings and briefs remain available.");
    // An unanswered respond changes nothing and answers.
    EXPECT_EQ(call("briefJobs.respond", "{" + rootMember() + R"(,"requestId":"unknown","result":1,"error":"no"})").compact(),
              "{}");
    core->closeInput();
    EXPECT_EQ(core->wait(), 0);
}

TEST_F(BriefJobsWire, ACustomAIBriefCompletesAndShutdownStopsARunningOne) {
    OpenAICompatibleServer server(profile.path());
    server.setModelIds({"Qwen3", "qwen3 ", "qwen3"});
    server.queueCompletions({OpenAICompatibleServer::text(
        R"({"schemaVersion":1,"summary":[{"text":"We ship on Friday.","references":["S1"]}],"decisions":[],"actionItems":[],"openQuestions":[],"suggestedTitle":"Release plan"})")});
    ASSERT_EQ(call("briefJobs.open", openParams()).compact(), "{}");

    const JSValue saved = call("briefJobs.saveCustomAI",
                               "{" + rootMember() + R"(,"request":{"endpoint":")" + server.endpoint() +
                                   R"(","model":"qwen3","contextWindowTokens":16384,"maxOutputTokens":2048,"apiKey":"sk-local-7"}})");
    ASSERT_NE(saved["settings"], nullptr) << saved.compact();
    // The first Custom AI set up becomes the Default AI.
    EXPECT_EQ((*call("briefJobs.getPreferences", "{" + rootMember() + "}")["preferences"])["automaticTargetId"]->compact(),
              R"("local-openai-compatible")");
    EXPECT_EQ(call("briefJobs.status", "{" + rootMember() + R"(,"targetId":"local-openai-compatible"})").compact(),
              R"({"status":{"available":true,"message":"Custom AI answered with qwen3."}})");

    const JSValue queued = call("briefJobs.enqueue", "{" + rootMember() + R"(,"request":{"meetingId":")" + kMeeting +
                                                         R"(","targetId":"local-openai-compatible","allowIncomplete":false}})");
    ASSERT_NE(queued["job"], nullptr) << queued.compact();
    const std::string jobId = *(*queued["job"])["id"]->string();
    const std::string attemptId = *(*queued["job"])["attemptId"]->string();
    const JSValue summary = call("briefJobs.wait", "{" + rootMember() + R"(,"jobId":")" + jobId + "\"}", 60s);
    ASSERT_NE(summary["summary"], nullptr) << summary.compact();
    EXPECT_EQ(*(*summary["summary"])["status"]->string(), "completed");
    EXPECT_EQ(*(*summary["summary"])["id"]->string(), attemptId);
    EXPECT_TRUE(fs::exists(library.path() / kMeeting / "notes" / (attemptId + ".json")));
    // The saved key went with the brief's request, and only there.
    ASSERT_FALSE(server.chatRequests().empty());
    EXPECT_EQ(server.chatRequests()[0].header("authorization").value_or("none"), "Bearer sk-local-7");
    EXPECT_EQ(saved.compact().find("sk-local-7"), std::string::npos);
    const JSValue listed = call("briefJobs.list", "{" + rootMember() + R"(,"request":{"meetingId":")" + kMeeting + "\"}}");
    ASSERT_EQ(listed["jobs"]->array()->size(), 1u) << listed.compact();
    const JSValue& job = (*listed["jobs"]->array())[0];
    EXPECT_EQ(*job["state"]->string(), "completed");
    EXPECT_EQ(*job["resultId"]->string(), attemptId);
    const JSValue summaries =
        call("briefJobs.listSummaries", "{" + rootMember() + R"(,"request":{"meetingId":")" + kMeeting + "\"}}");
    ASSERT_EQ(summaries["summaries"]->array()->size(), 1u) << summaries.compact();

    // A model listed only in other spacing or case is not the model.
    call("briefJobs.saveCustomAI", "{" + rootMember() + R"(,"request":{"endpoint":")" + server.endpoint() +
                                       R"(","model":"QWEN3","contextWindowTokens":16384,"maxOutputTokens":2048}})");
    EXPECT_EQ(call("briefJobs.status", "{" + rootMember() + R"(,"targetId":"local-openai-compatible"})").compact(),
              R"({"status":{"available":false,"message":"The server doesn’t list QWEN3. Load it on the server, then check again."}})");
    call("briefJobs.saveCustomAI", "{" + rootMember() + R"(,"request":{"endpoint":")" + server.endpoint() +
                                       R"(","model":"qwen3","contextWindowTokens":16384,"maxOutputTokens":2048}})");

    // A second brief whose model never answers: the end of input stops it and the core exits.
    OpenAICompatibleServer::Response stalled;
    stalled.stall = true;
    server.queueCompletions({stalled});
    const JSValue second = call("briefJobs.enqueue", "{" + rootMember() + R"(,"request":{"meetingId":")" + kMeeting +
                                                         R"(","targetId":"local-openai-compatible","allowIncomplete":false}})");
    ASSERT_NE(second["job"], nullptr) << second.compact();
    ASSERT_TRUE(server.http().waitForRequests("/v1/chat/completions", 2, 30s));
    const auto started = std::chrono::steady_clock::now();
    core->closeInput();
    EXPECT_EQ(core->wait(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_TRUE(server.http().waitForPeerClose("/v1/chat/completions", 1, 10s));

    // The next core finds the stopped brief settled, not running.
    core = CoreShell::process(briefsCore(), {"--identity", "development", "--profile", profile.path().string()});
    ASSERT_TRUE(core->frameText());
    ASSERT_EQ(call("briefJobs.open", openParams()).compact(), "{}");
    const JSValue after = call("briefJobs.list", "{" + rootMember() + R"(,"request":{}})");
    ASSERT_EQ(after["jobs"]->array()->size(), 2u) << after.compact();
    const std::string state = *(*after["jobs"]->array())[1]["state"]->string();
    EXPECT_TRUE(state == "cancelled" || state == "interrupted") << after.compact();
    core->closeInput();
    EXPECT_EQ(core->wait(), 0);
}

TEST_F(BriefJobsWire, ShutdownEndsAWaitForTheShellAtOnce) {
    const std::string params = openParams();
    ASSERT_EQ(call("briefJobs.open", params.substr(0, params.size() - 1) +
                                         R"(,"delegatedTargets":["apple-foundation-models"]})")
                  .compact(),
              "{}");
    core->send(R"({"jsonrpc":"2.0","id":99,"method":"briefJobs.status","params":{)" + rootMember() +
               R"(,"targetId":"apple-foundation-models"}})");
    const JSValue asked = JSValue::parse(core->frameText().value_or("{}"));
    ASSERT_EQ(asked["method"] ? *asked["method"]->string() : std::string(), "briefJobs.request") << asked.compact();
    EXPECT_EQ(*(*asked["params"])["root"]->string(), root());
    const auto started = std::chrono::steady_clock::now();
    core->closeInput();
    bool answered = false;
    while (const std::optional<std::string> frame = core->frameText(10s)) {
        const JSValue value = JSValue::parse(*frame);
        if (value["id"] && value["id"]->compact() == "99") {
            answered = true;
            EXPECT_EQ(*(*value["error"])["message"]->string(), "Orvane core is shutting down.") << value.compact();
        }
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(core->wait(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace brief_jobs_executable_tests
}  // namespace orvane
