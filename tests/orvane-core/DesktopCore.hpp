#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CoreJS/JSValue.hpp"
#include "orvane-core/EndToEndCore.hpp"
#include "support/OpenAICompatibleServer.hpp"
#include "support/TempFiles.hpp"

namespace orvane::test {

// The playback stores the desktop shell opens a library with.
inline const std::string windowStore = "5f0c3a4e-8b1d-4c2a-9e6f-1a2b3c4d5e01";
inline const std::string backgroundStore = "5f0c3a4e-8b1d-4c2a-9e6f-1a2b3c4d5e02";
inline const std::string reprocessingStore = "5f0c3a4e-8b1d-4c2a-9e6f-1a2b3c4d5e03";

// Both halves of the desktop application over one core: every frame read is
// kept in order, and the shell's questions met while a call waits are
// answered by the caller's rule.
class Desktop : public EndToEnd {
public:
    // The shell's answer to one question ("method", "params"), or none when
    // the question was not expected.
    using Shell = std::function<std::optional<std::string>(const std::string&, const JSValue&)>;

    // `disk`: the folder the profile and the library are made in, the
    // system's temporary folder when empty.
    explicit Desktop(const std::function<void(EndToEnd&)>& prepare = {}, const std::filesystem::path& disk = {})
        : EndToEnd(kStreamedTone, prepare, disk) {
        seen.push_back(JSValue::parse(R"({"method":"hello"})"));
    }

    std::string cacheFolder() const { return (scratch / "cache").string(); }
    std::string serviceAudio() const {
        return R"({"store":")" + windowStore + R"(","root":")" + root() + R"(","cacheDirectory":")" + cacheFolder() +
               "\"}";
    }
    std::string sessionOpen(const std::string& folder) const {
        return R"({"root":")" + folder + R"(","audio":{"window":{"store":")" + windowStore + R"(","cacheDirectory":")" +
               cacheFolder() + R"("},"background":{"store":")" + backgroundStore + R"(","cacheDirectory":")" +
               cacheFolder() + R"("},"reprocessing":{"store":")" + reprocessingStore + R"("}}})";
    }

    // The next frame, kept in the record of everything the core wrote.
    JSValue next(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        JSValue got = frame(timeout);
        seen.push_back(got);
        return got;
    }

    // The first notification of a method read so far or from now on; null
    // after a minute.
    JSValue until(const std::string& method) {
        for (const JSValue& frame : seen) {
            if (text(frame, "method") == method) return frame;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            JSValue got = next();
            pending.push_back(got);
            if (text(got, "method") == method) return got;
        }
        return JSValue();
    }

    // Every re-emission is written before the notification that caused it.
    // Other threads' frames may come between the two, so each cause takes
    // the oldest re-emission not yet taken.
    void expectRelaysFirst(const std::string& relay, const std::string& cause) const {
        std::size_t untaken = 0;
        for (std::size_t index = 0; index < seen.size(); ++index) {
            const std::string method = text(seen[index], "method");
            if (method == relay) ++untaken;
            if (method != cause) continue;
            EXPECT_GT(untaken, 0u) << cause << " at " << index << " without " << relay << " before it";
            if (untaken > 0) --untaken;
        }
    }

    // The whole reply of a call.
    JSValue exchange(const std::string& method, const std::string& params = "", const Shell& shell = {}) {
        const int id = ++ids;
        core->request(JSONValue(id), method, params.empty() ? std::nullopt : std::optional(JSONValue::parse(params)));
        while (true) {
            JSValue got = next();
            if (const JSValue* replyId = got["id"]) {
                if (replyId->number() == id) return got;
                if (sent.contains(*replyId->number())) {
                    late.emplace(*replyId->number(), got);
                    continue;
                }
                EXPECT_TRUE(responses.contains(*replyId->number())) << got.compact();
                EXPECT_EQ(got["result"] ? got["result"]->compact() : got.compact(), "{}");
                continue;
            }
            const std::string name = text(got, "method");
            pending.push_back(got);
            // The assistant's questions are answered only where a test
            // expects them; elsewhere they run out on their own.
            const bool assistant = name == "assistant.request";
            if (name != "recording.session.request" && name != "shell.request" && !assistant) continue;
            const JSValue& question = *got["params"];
            const std::optional<std::string> answer =
                shell ? shell(text(question, "method"), *question["params"]) : std::nullopt;
            EXPECT_TRUE(answer.has_value() || assistant) << "unexpected question " << got.compact();
            if (!answer) continue;
            const int respondId = ++ids;
            responses.insert(respondId);
            const std::string prefix = name.substr(0, name.size() - std::string(".request").size());
            core->request(
                JSONValue(respondId), prefix + ".respond",
                JSONValue::parse(R"({"requestId":")" + text(question, "requestId") + R"(","result":)" + *answer + "}"));
        }
    }

    // A call whose reply is read later, by `reply`, while other calls go on.
    int send(const std::string& method, const std::string& params) {
        const int id = ++ids;
        sent.insert(id);
        core->request(JSONValue(id), method, JSONValue::parse(params));
        return id;
    }

    // The reply of a call made by `send`; null after a minute without it.
    JSValue reply(int id) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!late.contains(id) && std::chrono::steady_clock::now() < deadline) {
            JSValue got = next();
            const JSValue* replyId = got["id"];
            if (replyId != nullptr && sent.contains(*replyId->number())) {
                late.emplace(*replyId->number(), got);
            } else if (replyId == nullptr) {
                pending.push_back(got);
            }
        }
        if (!late.contains(id)) return JSValue();
        return late.at(id);
    }

    // Whether a call made by `send` has been answered among the frames read so far.
    bool answered(int id) const { return late.contains(id); }

    JSValue ok(const std::string& method, const std::string& params = "", const Shell& shell = {}) {
        const JSValue reply = exchange(method, params, shell);
        EXPECT_NE(reply["result"], nullptr) << method << " " << reply.compact();
        return reply["result"] ? *reply["result"] : JSValue();
    }

    // "code message" of a call that must fail.
    std::string failure(const std::string& method, const std::string& params = "", const Shell& shell = {}) {
        const JSValue reply = exchange(method, params, shell);
        const JSValue* error = reply["error"];
        if (error == nullptr) return "no error: " + reply.compact();
        return (*error)["code"]->compact() + " " + text(*error, "message");
    }

    // The turns' lines of a reading's transcript as "source text" with their segment ids.
    static std::vector<std::pair<std::string, std::string>> lines(const JSValue& transcript) {
        std::vector<std::pair<std::string, std::string>> found;
        if (transcript["turns"] == nullptr || transcript["turns"]->array() == nullptr) return found;
        for (const JSValue& turn : *transcript["turns"]->array()) {
            for (const JSValue& line : *turn["lines"]->array()) {
                found.emplace_back(text(line, "source") + " " + text(line, "text"), text(line, "segmentId"));
            }
        }
        return found;
    }

    // The shell opens the brief queue the way it does for an opened library.
    void openBriefs() {
        ok("briefJobs.open", R"({"root":")" + root() + R"(","settingsDirectory":")" + profile.path().string() +
                                 R"(","audio":)" + serviceAudio() + R"(,"cloudProvidersEnabled":false})");
    }

    // The Custom AI provider pointed at the model server and allowed.
    void useServer(OpenAICompatibleServer& server) {
        const std::string settings = R"({"endpoint":")" + server.endpoint() + R"(","model":")" + model +
                                     R"(","contextWindowTokens":32768,"maxOutputTokens":4096,)"
                                     R"("outputBudgetMode":"automatic","thinkingMode":"server-default"})";
        const JSValue saved = ok("ui.generation.saveSettings", R"({"request":)" + settings + "}");
        EXPECT_EQ(text(saved, "endpoint"), server.endpoint()) << saved.compact();
        EXPECT_EQ(text(saved, "model"), model);
        const JSValue models =
            ok("ui.generation.testConnection", R"({"request":{"endpoint":")" + server.endpoint() + "\"}}");
        EXPECT_NE(models.compact().find("\"" + model + "\""), std::string::npos) << models.compact();
        const std::string preferences = R"({"schemaVersion":4,"automaticTargetId":"local-openai-compatible",)"
                                        R"("processingAuthorizations":{"codex-cli":false,"claude-cli":false}})";
        EXPECT_EQ(sorted(ok("ui.generation.saveBriefPreferences", R"({"request":)" + preferences + "}")),
                  sortedJSON(preferences));
    }

    // A brief of the transcript revision the renderer shows.
    static std::string generate(const std::string& id, const std::string& revision) {
        return R"({"request":{"meetingId":")" + id +
               R"(","targetId":"local-openai-compatible","transcriptRevisionId":")" + revision +
               R"(","allowIncomplete":false}})";
    }

    // A recording through the gateway, stopped once the renderer has been
    // shown the speech double's last passage and `atLeast` has passed: the
    // session and the artifact. `started` runs once the start has answered,
    // `heard` on every notification read while it records.
    std::pair<JSValue, JSValue> record(std::chrono::milliseconds atLeast = std::chrono::milliseconds(0),
                                       const std::function<void()>& started = {},
                                       const std::function<void(const JSValue&)>& heard = {}) {
        const auto began = std::chrono::steady_clock::now();
        const Shell microphone = [](const std::string& method, const JSValue& params) -> std::optional<std::string> {
            if (method != "microphone" || params.compact() != "{}") return std::nullopt;
            return R"({"asked":false})";
        };
        const JSValue session =
            ok("ui.recording.startHosted",
               R"({"request":{"title":"Weekly sync","captureMode":"all-system","transcription":{"locale":"en-US"}}})",
               microphone);
        if (started) started();
        bool shown = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!shown && std::chrono::steady_clock::now() < deadline) {
            JSValue got = next();
            if (const JSValue* replyId = got["id"]) {
                EXPECT_TRUE(responses.contains(*replyId->number())) << got.compact();
                continue;
            }
            pending.push_back(got);
            if (heard) heard(got);
            shown = text(got, "method") == "ui.recording.hostedUpdate" &&
                    got.compact().find("Hello from the call") != std::string::npos;
        }
        EXPECT_TRUE(shown);
        std::this_thread::sleep_until(began + atLeast);
        return {session, ok("ui.recording.stopHosted")};
    }

    // The services and the library open, one meeting recorded and its
    // cleaned transcript current: the meeting's id.
    std::string recorded(std::chrono::milliseconds atLeast = std::chrono::milliseconds(0)) {
        ok("recording.session.open", R"({"root":")" + root() + R"(","audio":)" + serviceAudio() + "}");
        openBriefs();
        ok("library.session.open", sessionOpen(root()));
        const std::string id = text(record(atLeast).first, "id");
        EXPECT_NE(until("library.transcriptPublished")["params"], nullptr);
        return id;
    }

    // The library's services in the desktop shell's opening order.
    void openEveryService() {
        ok("recording.session.open", R"({"root":")" + root() + R"(","audio":)" + serviceAudio() + "}");
        openBriefs();
        ok("analysisJobs.open", R"({"root":")" + root() + R"(","settingsDirectory":")" + profile.path().string() +
                                    R"(","audio":)" + serviceAudio() + R"(,"titles":false})");
        ok("library.session.open", sessionOpen(root()));
    }

    // The analysis queue's jobs once every task of theirs has ended and no
    // work runs; null when that took longer than two minutes.
    JSValue settledAnalysis() {
        const std::set<std::string> settled{"completed", "incomplete",  "unavailable", "failed",
                                            "cancelled", "interrupted", "skipped"};
        const std::string inRoot = R"({"root":")" + root() + "\"}";
        JSValue jobs;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (bool busy = true; busy && std::chrono::steady_clock::now() < deadline;) {
            jobs = ok("analysisJobs.list", inRoot);
            const JSValue::Array* listed = jobs["jobs"] ? jobs["jobs"]->array() : nullptr;
            busy = listed == nullptr || listed->empty();
            for (const JSValue& job : listed ? *listed : JSValue::Array()) {
                for (const auto [kind, task] : job["tasks"]->object()->entries())
                    busy = busy || !settled.contains(text(task, "state"));
            }
            busy = busy || ok("work.state")["busy"]->boolean() != std::optional<bool>(false);
            if (busy) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (std::chrono::steady_clock::now() < deadline) return jobs;
        ADD_FAILURE() << "the analysis did not settle: " << jobs.compact() << " " << ok("work.state").compact();
        return JSValue();
    }
    // The meeting's speaker record as saved: each attempt's tracks and how it ended.
    std::string speakerRecord(const std::string& id) const {
        return fileText(std::filesystem::path(root()) / id / "meeting-speakers.json");
    }
    // The kinds some job completed.
    static std::set<std::string> completed(const JSValue& jobs) {
        std::set<std::string> found;
        for (const JSValue& job : *jobs["jobs"]->array()) {
            for (const auto [kind, task] : job["tasks"]->object()->entries())
                if (text(task, "state") == "completed") found.insert(std::string(kind));
        }
        return found;
    }
    // A line for each task of the jobs that ended neither completed nor skipped.
    static std::string unfinished(const JSValue& jobs) {
        std::string found;
        for (const JSValue& job : *jobs["jobs"]->array()) {
            for (const auto [kind, task] : job["tasks"]->object()->entries()) {
                const std::string state = text(task, "state");
                if (state == "completed" || state == "skipped") continue;
                found += "\n  job " + text(job, "id") + " (" + text(job, "origin") + "): " + std::string(kind) + " " +
                         state + ", error " + (task["error"] ? task["error"]->compact() : "none");
            }
        }
        return found;
    }

    static inline const std::string model = "orvane-brief-model";
    TempFolder scratch{"orvane-ui-road"};
    // Ids of the shell's answers; their replies may come after the call's own.
    std::set<double> responses;
    // Ids of the calls made by `send`, and their replies as read.
    std::set<double> sent;
    std::map<double, JSValue> late;
    std::vector<JSValue> seen;
};

}  // namespace orvane::test
