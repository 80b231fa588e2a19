#pragma once

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvane-core/SessionCore.hpp"

namespace orvane::test {

// The standard output of a command, or "failed" when it did not exit 0.
inline std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return "failed";
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    return ::pclose(pipe) == 0 ? out : "failed";
}

inline std::string fileText(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline const std::string& text(const JSValue& value, const char* key) {
    static const std::string none = "<none>";
    const JSValue* member = value[key];
    return member && member->string() ? *member->string() : none;
}

// One core over fresh folders: the capture double records a stereo tone in
// real time, the speech double answers with two final segments, one per
// source, after a provisional one. Both log their process ids. `prepare`
// adds to the fixture and profile folders before the core starts.
class EndToEnd : public SessionCore {
public:
    explicit EndToEnd(const std::string& captureSteps, const std::function<void(EndToEnd&)>& prepare = {},
                      const std::filesystem::path& disk = {})
        : SessionCore("{}", "", disk) {
        std::ofstream(fixture / "orvane-capture.json") << R"({"log": ")" << (fixture / "capture.log").string()
                                                       << R"(", "record": {"steps": )" << captureSteps << "}}";
        std::ofstream(fixture / "orvane-speech.json") << R"({"log": ")" << (fixture / "speech.log").string()
                                                      << R"(", "run": {"steps": [{"ready": {}}, {"serve": {"segments": [
            {"id": "m1", "source": "microphone", "startMs": 100, "endMs": 500, "text": "Good", "isFinal": false},
            {"id": "m1", "source": "microphone", "startMs": 100, "endMs": 700, "text": "Good morning", "isFinal": true},
            {"id": "s1", "source": "system-audio", "startMs": 800, "endMs": 1400, "text": "Hello from the call", "isFinal": true}
        ]}}]}})";
        if (prepare) prepare(*this);
        start();
    }

    std::string root() const { return library.path().string(); }
    std::string cache() const { return (std::filesystem::path(profile.path()) / "cache").string(); }
    std::string audio() const {
        return R"({"store":"e2e","root":")" + root() + R"(","cacheDirectory":")" + cache() + "\"}";
    }

    // Starts a recording, answering the microphone question on the way.
    JSValue startRecording() {
        const int id = ++ids;
        core->request(JSONValue(id), "recording.session.start",
                      JSONValue::parse(R"({"request":{"title":"Weekly sync","captureMode":"all-system",)"
                                       R"("transcription":{"locale":"en-US"}},"askMicrophone":true})"));
        int respondId = 0;
        while (true) {
            JSValue frame = this->frame();
            if (const JSValue* got = frame["id"]) {
                if (got->number() == id) return frame;
                EXPECT_EQ(frame.compact(),
                          R"({"jsonrpc":"2.0","id":)" + std::to_string(respondId) + R"(,"result":{}})");
                continue;
            }
            if (text(frame, "method") == "recording.session.request") {
                const JSValue& params = *frame["params"];
                EXPECT_EQ(text(params, "method"), "microphone");
                EXPECT_EQ(params["params"]->compact(), "{}");
                respondId = ++ids;
                core->request(JSONValue(respondId), "recording.session.respond",
                              JSONValue::parse(R"({"requestId":")" + text(params, "requestId") +
                                               R"(","result":{"asked":false}})"));
                continue;
            }
            pending.push_back(std::move(frame));
        }
    }

    // Notifications until one of this method, keeping the others.
    JSValue waitFor(const std::string& method, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        for (std::size_t index = 0; index < pending.size(); ++index) {
            if (text(pending[index], "method") == method) return pending[index];
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            JSValue frame = this->frame(timeout);
            pending.push_back(frame);
            if (text(frame, "method") == method) return frame;
        }
        return JSValue();
    }

    // A meeting recorded for two seconds and stopped; its id.
    std::string recordAndStop() {
        result("recording.session.open", R"({"root":")" + root() + R"(","audio":)" + audio() + "}");
        const JSValue started = startRecording();
        EXPECT_NE(started["result"], nullptr) << started.compact();
        if (started["result"] == nullptr) return {};
        const std::string id = text(*(*started["result"])["session"], "id");
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        result("recording.session.stop");
        return id;
    }

    // The n-th notification of a method, reading frames until it comes;
    // null after a minute.
    JSValue nth(const std::string& method, int n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (true) {
            int seen = 0;
            for (const JSValue& earlier : pending) {
                if (text(earlier, "method") == method && ++seen == n) return earlier;
            }
            if (std::chrono::steady_clock::now() > deadline) return JSValue();
            pending.push_back(frame(std::chrono::seconds(60)));
        }
    }

    // Reads frames until the work state turns idle after the first
    // notification of `method`; false when none comes within a minute.
    bool idleAfter(const std::string& method) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool seen = false;
        for (std::size_t index = 0;; ++index) {
            while (index >= pending.size()) {
                if (std::chrono::steady_clock::now() > deadline) return false;
                pending.push_back(frame(std::chrono::seconds(60)));
            }
            const JSValue& next = pending[index];
            if (text(next, "method") == method) {
                seen = true;
            } else if (seen && text(next, "method") == "work.changed") {
                const JSValue* busy = (*next["params"])["busy"];
                if (busy && busy->boolean() == std::optional<bool>(false)) return true;
            }
        }
    }

    // The process ids the doubles logged.
    std::vector<int> companions() const {
        std::vector<int> found;
        for (const char* name : {"capture.log", "speech.log"}) {
            std::istringstream lines(fileText(fixture / name));
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("pid ", 0) == 0) found.push_back(std::stoi(line.substr(4)));
            }
        }
        return found;
    }

    // Ends the core and checks what every run must hold.
    void finish() {
        core->closeInput();
        EXPECT_TRUE(core->waitForLog("core_stopped", std::chrono::seconds(90)).has_value());
        EXPECT_EQ(core->wait(std::chrono::seconds(90)), 0);
        for (const JSONValue& line : core->logs()) {
            const JSONValue* level = line["level"];
            const JSONValue* event = line["event"];
            EXPECT_FALSE(level && level->string() && *level->string() == "error") << CoreOutput::encode(line);
            const std::string name = event && event->string() ? *event->string() : "";
            EXPECT_FALSE(name.size() >= 17 && name.ends_with("_operation_failed")) << name;
        }
        // The core's end kills its companions, which a loaded machine may take
        // a moment to carry out; a zombie has ended.
        for (const int pid : companions()) {
            const auto gone = [pid] {
                if (::kill(pid, 0) != 0) return true;
                std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
                const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
                const auto close = stat.rfind(')');
                return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
            };
            const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!gone() && std::chrono::steady_clock::now() < guard)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(gone()) << "companion " << pid << " outlived the core by 30 s";
        }
    }
};

inline const char* const kStreamedTone =
    R"([{"started": {}}, {"stream": {"realtime": true, "chunkFrames": 4800}}, {"stopped": {}}])";

// The recording service's open of `root`, its audio kept there.
inline std::string sessionOpen(const std::string& root) {
    return R"({"root":")" + root + R"(","audio":{"store":"e2e","root":")" + root + R"("}})";
}

// Starts a recording of the streamed tone into `root`; its id.
inline std::string startInto(EndToEnd& run, const std::string& root) {
    run.result("recording.session.open", sessionOpen(root));
    const JSValue started = run.startRecording();
    EXPECT_NE(started["result"], nullptr) << started.compact();
    const JSValue* result = started["result"];
    const JSValue* session = result && result->object() ? (*result)["session"] : nullptr;
    return session ? text(*session, "id") : std::string();
}

// How a recording cut short by signals ended: the doubles a killed core
// leaves are ended.
struct Ended {
    std::string id;
    int status = -1;
    bool stopped = false;  // logged "core_stopped"
    std::vector<int> companionsLeft;
};

// Records the streamed tone into `root` until `ready` holds of the meeting's
// folder (a hang guard of a minute ends the wait with a failure), sends
// `signals` and waits for the core to end.
inline Ended recordThenSignal(const std::string& root, const std::function<bool(const std::filesystem::path&)>& ready,
                              const std::vector<int>& signals) {
    Ended ended;
    EndToEnd run(kStreamedTone);
    EXPECT_TRUE(run.hello);
    ended.id = startInto(run, root);
    if (ended.id.empty()) return ended;
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready(std::filesystem::path(root) / ended.id) && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ready(std::filesystem::path(root) / ended.id)) << "the recording never reached what the cut needs";
    for (const int signal : signals) EXPECT_EQ(::kill(run.core->pid(), signal), 0);
    ended.status = run.core->wait(std::chrono::seconds(90));
    ended.stopped = run.core->waitForLog("core_stopped", std::chrono::milliseconds(100)).has_value();
    for (const int pid : run.companions()) {
        if (::kill(pid, 0) != 0) continue;
        ended.companionsLeft.push_back(pid);
        ::kill(pid, SIGKILL);
    }
    return ended;
}

// The same, `after` a while of recording.
inline Ended recordThenSignal(const std::string& root, std::chrono::milliseconds after,
                              const std::vector<int>& signals) {
    const auto cut = std::chrono::steady_clock::now() + after;
    return recordThenSignal(
        root, [cut](const std::filesystem::path&) { return std::chrono::steady_clock::now() >= cut; }, signals);
}

// The same, once `after` has passed and both of the fixture's lines (the
// microphone's "m1" and the computer's "s1") are in the meeting's record: a
// loaded machine may take longer than `after` to hear them, and a cut before
// them leaves a meeting the case does not mean.
inline Ended recordHeardThenSignal(const std::string& root, std::chrono::milliseconds after,
                                   const std::vector<int>& signals) {
    const auto cut = std::chrono::steady_clock::now() + after;
    return recordThenSignal(
        root,
        [cut](const std::filesystem::path& meeting) {
            if (std::chrono::steady_clock::now() < cut) return false;
            std::ifstream in(meeting / "transcript.lines", std::ios::binary);
            const std::string record{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            return record.find("\"m1\"") != std::string::npos && record.find("\"s1\"") != std::string::npos;
        },
        signals);
}

}  // namespace orvane::test
