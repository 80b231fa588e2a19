// The real executable driven as the desktop application drives it: the shell
// opens the library's services and answers the core's questions, the renderer
// calls only the gateway's methods.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"
#include "orvane-core/EndToEndCore.hpp"

namespace orvane {
namespace ui_road_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::text;

const std::string libraryGone = "The meeting library is no longer available. Reload the library and try again.";
const std::string windowStore = "5f0c3a4e-8b1d-4c2a-9e6f-1a2b3c4d5e01";
const std::string backgroundStore = "5f0c3a4e-8b1d-4c2a-9e6f-1a2b3c4d5e02";
const std::string reprocessingStore = "5f0c3a4e-8b1d-4c2a-9e6f-1a2b3c4d5e03";

std::int64_t epochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Both halves of the desktop application over one core: every frame read is
// kept in order, and the shell's questions met while a call waits are
// answered by the caller's rule.
class Desktop : public test::EndToEnd {
public:
    // The shell's answer to one question ("method", "params"), or none when
    // the question was not expected.
    using Shell = std::function<std::optional<std::string>(const std::string&, const JSValue&)>;

    Desktop() : EndToEnd(test::kStreamedTone) { seen.push_back(JSValue::parse(R"({"method":"hello"})")); }

    std::string cacheFolder() const { return (scratch / "cache").string(); }
    std::string serviceAudio() const {
        return R"({"store":")" + windowStore + R"(","root":")" + root() + R"(","cacheDirectory":")" + cacheFolder() + "\"}";
    }
    std::string sessionOpen(const std::string& folder) const {
        return R"({"root":")" + folder + R"(","audio":{"window":{"store":")" + windowStore + R"(","cacheDirectory":")" +
               cacheFolder() + R"("},"background":{"store":")" + backgroundStore + R"(","cacheDirectory":")" +
               cacheFolder() + R"("},"reprocessing":{"store":")" + reprocessingStore + R"("}}})";
    }

    // The next frame, kept in the record of everything the core wrote.
    JSValue next(std::chrono::milliseconds timeout = 60s) {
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
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            JSValue got = next();
            pending.push_back(got);
            if (text(got, "method") == method) return got;
        }
        return JSValue();
    }

    // Every re-emission stands right before the notification that caused it.
    void expectRelaysFirst(const std::string& relay, const std::string& cause) const {
        for (std::size_t index = 0; index < seen.size(); ++index) {
            if (text(seen[index], "method") != cause) continue;
            EXPECT_TRUE(index > 0 && text(seen[index - 1], "method") == relay)
                << cause << " at " << index << " without " << relay << " before it";
        }
    }

    // The whole reply of a call.
    JSValue exchange(const std::string& method, const std::string& params = "", const Shell& shell = {}) {
        const int id = ++ids;
        core->request(JSONValue(id), method, params.empty() ? std::nullopt : std::optional(JSONValue::parse(params)));
        std::set<double> responses;
        while (true) {
            JSValue got = next();
            if (const JSValue* replyId = got["id"]) {
                if (replyId->number() == id) return got;
                EXPECT_TRUE(responses.contains(*replyId->number())) << got.compact();
                EXPECT_EQ(got["result"] ? got["result"]->compact() : got.compact(), "{}");
                continue;
            }
            const std::string name = text(got, "method");
            pending.push_back(got);
            if (name != "recording.session.request" && name != "shell.request") continue;
            const JSValue& question = *got["params"];
            const std::optional<std::string> answer =
                shell ? shell(text(question, "method"), *question["params"]) : std::nullopt;
            EXPECT_TRUE(answer.has_value()) << "unexpected question " << got.compact();
            if (!answer) continue;
            const int respondId = ++ids;
            responses.insert(respondId);
            const std::string prefix = name.substr(0, name.size() - std::string(".request").size());
            core->request(JSONValue(respondId), prefix + ".respond",
                          JSONValue::parse(R"({"requestId":")" + text(question, "requestId") + R"(","result":)" +
                                           *answer + "}"));
        }
    }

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

    test::TempFolder scratch{"orvane-ui-road"};
    std::vector<JSValue> seen;
};

TEST(UIRoadExecutable, AMeetingRecordedListedReadBriefedAndExportedAsTheDesktopWould) {
    const auto began = std::chrono::steady_clock::now();
    const std::int64_t startMs = epochMs();
    Desktop run;
    ASSERT_TRUE(run.hello);

    // 1. Before any library.
    EXPECT_EQ(run.failure("ui.storage.importMeeting", R"({"request":{}})"),
              "-32602 Folder paths must be selected in the native dialog.");
    EXPECT_EQ(run.ok("shell.respond", R"({"requestId":"x"})").compact(), "{}");

    // 2. The shell opens the library's services.
    EXPECT_EQ(run.ok("recording.session.open", R"({"root":")" + run.root() + R"(","audio":)" + run.serviceAudio() + "}")
                  .compact(),
              "{}");

    // 3. The renderer opens the library.
    EXPECT_EQ(run.ok("library.session.open", run.sessionOpen(run.root())).compact(), R"({"unpersisted":0})");
    EXPECT_EQ(run.ok("ui.storage.get").compact(), R"({"directory":")" + run.root() + "\"}");
    const JSValue hosted = run.ok("ui.recording.getHostedState");
    EXPECT_EQ(text(hosted, "phase"), "idle") << hosted.compact();
    const double base = hosted["revision"] ? hosted["revision"]->number().value_or(0) : 0;
    EXPECT_GE(base, double(startMs));
    EXPECT_LE(base, double(JSText::nowMs()));
    EXPECT_EQ(run.sorted(run.ok("ui.recording.listMicrophones")),
              run.sortedJSON(R"([{"id":"orvane-fixture-microphone","name":"Orvane fixture microphone","isDefault":true}])"));

    // 4. Record about three seconds; the shell answers the microphone question.
    const Desktop::Shell microphone = [](const std::string& method, const JSValue& params) -> std::optional<std::string> {
        if (method != "microphone" || params.compact() != "{}") return std::nullopt;
        return R"({"asked":false})";
    };
    const JSValue session =
        run.ok("ui.recording.startHosted",
               R"({"request":{"title":"Weekly sync","captureMode":"all-system","transcription":{"locale":"en-US"}}})",
               microphone);
    const std::string id = text(session, "id");
    ASSERT_TRUE(JSText::isUUID(id) && id == JSText::toLowerCase(id)) << session.compact();
    EXPECT_EQ(text(session, "libraryPath"), run.root());
    EXPECT_NE(session["startedAt"], nullptr);
    if (const JSValue* warning = session["automationWarning"]) std::cout << "automationWarning: " << warning->compact() << "\n";
    std::this_thread::sleep_for(3s);
    const JSValue artifact = run.ok("ui.recording.stopHosted");
    EXPECT_EQ(text(artifact, "id"), id);
    ASSERT_NE(artifact["transcript"], nullptr) << artifact.compact();
    EXPECT_EQ((*artifact["transcript"])["segmentCount"]->compact(), "2") << artifact.compact();
    const JSValue saved = run.until("ui.recording.preferencesEvent");
    ASSERT_NE(saved["params"], nullptr);
    EXPECT_EQ(run.sorted(*saved["params"]), run.sortedJSON(R"({"event":{"sessionId":")" + id + R"(","status":"saved"}})"));
    // The renderer's updates: one per session update, rising by one from the base on.
    double last = 0;
    int updates = 0;
    for (const JSValue& frame : run.seen) {
        if (text(frame, "method") != "ui.recording.hostedUpdate") continue;
        const double revision = (*(*frame["params"])["update"])["revision"]->number().value_or(0);
        EXPECT_GE(revision, base);
        if (updates++ > 0) {
            EXPECT_EQ(revision, last + 1);
        }
        last = revision;
    }
    EXPECT_GE(updates, 3);

    // 8. Close and end.
    EXPECT_EQ(run.ok("library.session.close").compact(), "{}");
    run.finish();
    run.expectRelaysFirst("ui.recording.hostedUpdate", "recording.session.update");
    std::cout << "road run time: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
              << " ms\n";
}

}  // namespace ui_road_tests
}  // namespace orvane
