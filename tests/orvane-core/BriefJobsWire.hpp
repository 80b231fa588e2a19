/*
 * Plays the desktop shell for a core process: it writes meetings into a temporary library, starts
 * the executable and exchanges JSON-RPC frames with it. The string helpers build parameters as raw
 * JSON text, which call sends under a fresh id before it reads frames until the matching reply
 * arrives. Notifications and other replies met on the way are set aside, so replyTo and notice can
 * each pick up what the other has read. Derived fixtures prepare their environment first and then
 * run the base SetUp, which starts the core.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CoreJS/JSValue.hpp"
#include "support/CoreShell.hpp"
#include "support/TempFiles.hpp"

// The brief jobs methods through the real executable: a core over a library
// with finished meetings written by the test and a settings folder, played
// by the test as the desktop shell.
namespace orvane::brief_jobs_executable_tests {

using testing::CoreShell;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves as the meeting's id and as the name of its folder in the library.
inline const std::string kMeeting = "0b0f7d8e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
inline const std::string kFailed = "The generation operation failed.";
inline const std::string kClosed = "The meeting brief queue is closed.";
inline const std::string kOffline =
    "Cloud assistants are unavailable in this offline phase. Saved connection settings and briefs remain available.";

// Finds the core next to the running test binary through Linux's /proc, so the working directory
// does not matter.
inline std::string briefsCore() { return (fs::read_symlink("/proc/self/exe").parent_path() / "orvane-core").string(); }

// Replaces what the file held. The folder has to exist already.
inline void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A file that cannot be opened reads as an empty string.
inline std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A JSON string with its quotes and escapes, for putting paths and free text into hand-built JSON.
inline std::string quoted(const std::string& text) { return JSValue(text).compact(); }

inline std::string textOf(const JSValue* value) { return value && value->string() ? *value->string() : "<none>"; }

// A final segment of the microphone.
inline std::string segment(int n, const std::string& text) {
    // Segment 1 has the id s1 and runs from 1000 to 1900 ms, which leaves 100 ms before segment 2.
    // Use each number once in a meeting, since it makes the id.
    return R"({"id":"s)" + std::to_string(n) + R"(","source":"microphone","startMs":)" + std::to_string(n * 1000) +
           R"(,"endMs":)" + std::to_string(n * 1000 + 900) + R"(,"text":)" + quoted(text) + R"(,"isFinal":true})";
}

class BriefJobsWire : public ::testing::Test {
protected:
    // The folders are declared before the core, so they are destroyed after it.
    test::TempFolder profile{"orvane-brief-jobs-profile"};
    test::TempFolder library{"orvane-brief-jobs-library"};
    fs::path settings = profile.path() / "brief-settings";
    std::unique_ptr<CoreShell> core;
    // Read by start() alone; a change made later reaches only the next core.
    std::map<std::string, std::string> variables;
    // Notifications read while waiting for replies, oldest first.
    std::vector<JSValue> notices;
    // Not reset by a restart, so no id is used twice within a test.
    int nextId = 1;

    void SetUp() override {
        fs::create_directories(settings);
        fs::permissions(settings, fs::perms::owner_all);
        // Written before the core starts, so every test begins with one finished meeting.
        writeMeeting(kMeeting, {segment(1, "We agreed to ship the release on Friday.")});
        start();
    }

    // A finished meeting of these segments; the statuses of its recording
    // and transcript as given.
    void writeMeeting(const std::string& id, const std::vector<std::string>& segments,
                      const std::string& recordingStatus = "completed",
                      const std::string& transcriptStatus = "completed") {
        // An existing folder is accepted, so a second call with the same id overwrites both files.
        fs::create_directories(library.path() / id);
        write(library.path() / id / "manifest.json",
              R"({"schemaVersion":1,"id":")" + id +
                  R"(","title":"Weekly sync","titleOrigin":"placeholder","startedAt":"2026-03-01T10:00:00.000Z",)"
                  R"("endedAt":"2026-03-01T11:00:00.000Z","status":")" +
                  recordingStatus + R"(","captureMode":"all-system"})");
        std::string list;
        // Puts a comma before each segment but the first; no segments leave an empty list.
        for (const std::string& one : segments) list += (list.empty() ? "" : ",") + one;
        write(library.path() / id / "transcript.json",
              R"({"schemaVersion":1,"sessionId":")" + id +
                  R"(","providerId":"apple-speech","locale":"en-US","startedAt":"2026-03-01T10:00:00.000Z",)"
                  R"("status":")" +
                  transcriptStatus + R"(","segments":[)" + list + "]}");
    }

    // A core on the same profile, the variables set in its environment.
    void start() {
        // The profile folder stays the same across calls, which is how a test restarts the core on
        // the state an earlier one left.
        core = CoreShell::process(briefsCore(), {"--identity", "development", "--profile", profile.path().string()},
                                  variables);
        // Takes the greeting off the stream, so that later reads meet only replies and
        // notifications.
        ASSERT_TRUE(core->frameText());  // hello
    }
    void stop() {
        // The end of input is the request to shut down. The core object is kept, so its logs can
        // still be read afterwards.
        core->closeInput();
        EXPECT_EQ(core->wait(60s), 0);
    }

    std::string root() const { return library.path().string(); }
    std::string rootMember() const { return R"("root":)" + quoted(root()); }
    std::string withRoot(const std::string& members = "") const {
        // With no members this is {"root":"/lib"}; with "jobId":"j" it is
        // {"root":"/lib","jobId":"j"}. Members come without braces or a leading comma.
        return "{" + rootMember() + (members.empty() ? "" : "," + members) + "}";
    }
    std::string request(const std::string& members) const { return withRoot(R"("request":{)" + members + "}"); }
    std::string openParams(const std::string& audio = "", bool cloud = false, const std::string& extra = "") const {
        return openParamsIn(settings, audio, cloud, extra);
    }
    std::string openParamsIn(const fs::path& folder, const std::string& audio, bool cloud,
                             const std::string& extra = "") const {
        // The audio text is a whole JSON object, the library store when empty. The extra text goes
        // in as it stands and must bring its own leading comma.
        return "{" + rootMember() + R"(,"settingsDirectory":)" + quoted(folder.string()) + R"(,"audio":)" +
               (audio.empty() ? R"({"store":"library","root":)" + quoted(root()) + "}" : audio) +
               R"(,"cloudProvidersEnabled":)" + (cloud ? "true" : "false") + extra + "}";
    }
    std::string enqueueParams(const std::string& target, const std::string& meeting = kMeeting) const {
        // Both ids are placed between quotes without escaping, so they must be plain text.
        return request(R"("meetingId":")" + meeting + R"(","targetId":")" + target + R"(","allowIncomplete":false)");
    }

    void sendCall(int id, const std::string& method, const std::string& params) {
        core->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" +
                   params + "}");
    }
    // The reply to the call of this id (its "result" or "error" object),
    // keeping the notifications and the replies of other ids.
    JSValue replyTo(int id, std::chrono::milliseconds limit = 30s) {
        // The reply may have been read already, while waiting for another call or a notice.
        for (auto at = replies.begin(); at != replies.end(); ++at) {
            if (at->first == id) {
                JSValue found = at->second;
                replies.erase(at);
                return found;
            }
        }
        // The limit applies to each frame, so notifications arriving in between extend the whole
        // wait.
        for (;;) {
            const std::optional<std::string> frame = core->frameText(limit);
            if (!frame) return JSValue("no reply");
            JSValue value = JSValue::parse(*frame);
            // Only notifications from the core carry a method; they are kept for notice().
            if (value["method"] != nullptr) {
                notices.push_back(std::move(value));
                continue;
            }
            const JSValue* result = value["result"];
            // Results and errors come back alike, and the caller tells them apart by their
            // members. A reply without a result must hold an error.
            JSValue answer = result ? *result : *value["error"];
            const JSValue* got = value["id"];
            if (got && got->number() && static_cast<int>(*got->number()) == id) return answer;
            if (got && got->number()) replies.emplace_back(static_cast<int>(*got->number()), std::move(answer));
        }
    }
    JSValue call(const std::string& method, const std::string& params, std::chrono::milliseconds limit = 30s) {
        const int id = nextId++;
        sendCall(id, method, params);
        return replyTo(id, limit);
    }
    // The message of a failed call, or "ok: " and the result.
    std::string failure(const std::string& method, const std::string& params) {
        return messageOf(call(method, params));
    }
    static std::string messageOf(const JSValue& reply) {
        // A success is prefixed, so it cannot be mistaken for the expected error text.
        const JSValue* message = reply["message"];
        return message && message->string() ? *message->string() : "ok: " + reply.compact();
    }
    // The first notification of this method not taken yet.
    JSValue notice(const std::string& method, std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Searched before the deadline is checked, so a notification already held is found
            // even with no time left.
            for (auto at = notices.begin(); at != notices.end(); ++at) {
                if (textOf((*at)["method"]) == method) {
                    JSValue found = *at;
                    notices.erase(at);
                    return found;
                }
            }
            if (std::chrono::steady_clock::now() > deadline) return JSValue("no notice");
            const std::optional<std::string> frame = core->frameText(limit);
            if (!frame) return JSValue("no notice");
            JSValue value = JSValue::parse(*frame);
            if (value["method"] != nullptr) {
                notices.push_back(std::move(value));
            } else if (const JSValue* got = value["id"]; got && got->number()) {
                const JSValue* result = value["result"];
                // A reply read here belongs to a call still to be collected, and replyTo finds it
                // in this list.
                replies.emplace_back(static_cast<int>(*got->number()), result ? *result : *value["error"]);
            }
        }
    }

    // The jobs the queue lists, in stored order.
    JSValue::Array jobs(const std::string& meeting = "") {
        const JSValue listed =
            call("briefJobs.list", meeting.empty() ? request("") : request(R"("meetingId":")" + meeting + "\""));
        const JSValue* all = listed["jobs"];
        // A failed call also ends up as an empty list, so tests that expect jobs check the size
        // first.
        return all && all->array() ? *all->array() : JSValue::Array{};
    }
    std::string stateOf(const std::string& jobId) {
        // Asks the core afresh on every call, which lets tests poll it.
        for (const JSValue& job : jobs())
            if (textOf(job["id"]) == jobId) return textOf(job["state"]);
        return "<missing>";
    }
    // The job file of the queue's library under a settings folder.
    static fs::path jobsFile(const fs::path& folder) {
        // Searches at any depth and takes the first match, which is enough with one library per
        // settings folder.
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.path().filename() == "jobs.json") return entry.path();
        return {};
    }
    JSValue savedSummary(const std::string& meeting, const std::string& id) const {
        const fs::path path = library.path() / meeting / "notes" / (id + ".json");
        // Before the core has written the file, the result is a default value instead of an
        // attempt to parse nothing.
        return fs::exists(path) ? JSValue::parse(readFile(path)) : JSValue();
    }

private:
    // Replies read while waiting for something else, with their ids; replyTo removes each as it is
    // claimed.
    std::vector<std::pair<int, JSValue>> replies;
};

}  // namespace orvane::brief_jobs_executable_tests
