// A recording driven through the renderer's gateway of the real executable,
// with the capture double and the fixture microphone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"
#include "orvane-core/SessionCore.hpp"

namespace orvane {
namespace ui_recording_executable_tests {

using namespace std::chrono_literals;

std::string text(const JSValue* value, const char* key) {
    const JSValue* member = value != nullptr ? (*value)[key] : nullptr;
    return member != nullptr && member->string() != nullptr ? *member->string() : "<none>";
}
// Keeps an absent or non-numeric member apart from 0, which the revision checks need: a missing
// revision must not pass for the first one.
std::optional<double> number(const JSValue* value, const char* key) {
    const JSValue* member = value != nullptr ? (*value)[key] : nullptr;
    return member != nullptr ? member->number() : std::nullopt;
}

TEST(UIRecordingExecutable, ARecordingStartedAndStoppedThroughTheGatewayReachesTheRenderer) {
    test::SessionCore run(
        R"({"record": {"steps": [{"started": {}}, {"stream": {"realtime": true, "chunkFrames": 4800}}, {"stopped": {}}]}})");
    // The revision base is the wall clock when the gateway is made.
    const std::int64_t before = JSText::nowMs();
    run.start();
    ASSERT_TRUE(run.hello);
    // Together with the time taken before the start, this brackets the moment the gateway was
    // made. The base found in the updates has to lie between the two.
    const std::int64_t after = JSText::nowMs();
    const std::string root = run.library.path().string();

    EXPECT_EQ(run.result("library.session.open", R"({"root":")" + root + R"("})").compact(), R"({"unpersisted":0})");
    EXPECT_EQ(run.result("recording.session.open",
                         R"({"root":")" + root + R"(","audio":{"store":"ui","root":")" + root + R"("}})")
                  .compact(),
              "{}");

    // The session asks the shell about the microphone on the way.
    const int startId = ++run.ids;
    // Sent without waiting for the reply, because the core asks its own question first. The loop
    // below has to answer that question before the start can complete.
    run.core->request(
        JSONValue(startId), "ui.recording.startHosted",
        JSONValue::parse(R"({"request":{"captureMode":"all-system","title":"Sync","titleOrigin":"user"}})"));
    JSValue started;
    int asked = 0;
    // Sorts the frames three ways until the start is answered: replies are matched by id, the
    // microphone question is answered on the spot, and the rest is kept for the checks further
    // down.
    while (true) {
        JSValue frame = run.frame();
        if (const JSValue* id = frame["id"]) {
            if (id->number() == startId) {
                started = frame;
                break;
            }
            continue;  // the answers of "recording.session.respond"
        }
        if (text(&frame, "method") == "recording.session.request") {
            const JSValue* params = frame["params"];
            EXPECT_EQ(text(params, "method"), "microphone");
            ++asked;
            // The answer quotes the core's requestId and goes out under a fresh id, so its own
            // reply cannot be mistaken for the reply to the start.
            run.core->request(
                JSONValue(++run.ids), "recording.session.respond",
                JSONValue::parse(R"({"requestId":")" + text(params, "requestId") + R"(","result":{"asked":false}})"));
            continue;
        }
        // Arrival order is kept, since the update checks compare positions in this list.
        run.pending.push_back(std::move(frame));
    }
    EXPECT_EQ(asked, 1);
    ASSERT_NE(started["result"], nullptr) << started.compact();
    const std::string sessionId = text(started["result"], "id");
    EXPECT_TRUE(JSText::isUUID(sessionId)) << started.compact();
    EXPECT_EQ(text(started["result"], "libraryPath"), root);

    // Lets the realtime stream run for a while before the stop, as at least two updates are
    // expected below.
    std::this_thread::sleep_for(1500ms);
    const JSValue artifact = run.result("ui.recording.stopHosted");
    EXPECT_EQ(text(&artifact, "id"), sessionId) << artifact.compact();

    // The saved preferences of the session follow the stop.
    std::optional<JSValue> saved;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The frames already set aside are searched first, and new ones are read only when those run
    // out. Because seen lives outside the inner loop, no frame is looked at twice.
    for (std::size_t seen = 0; !saved && std::chrono::steady_clock::now() < deadline;) {
        for (; seen < run.pending.size(); ++seen) {
            if (text(&run.pending[seen], "method") == "ui.recording.preferencesEvent") saved = run.pending[seen];
        }
        if (!saved) run.pending.push_back(run.frame(30s));
    }
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(test::SessionCore::sorted(*(*saved)["params"]),
              test::SessionCore::sortedJSON(R"({"event":{"sessionId":")" + sessionId + R"(","status":"saved"}})"));

    // Each update reaches the renderer just before the session's own, its
    // revisions and its state's shifted by one base from the gateway's start.
    std::vector<std::size_t> relayed, sources;
    // Positions are collected instead of frames, so that the order between a re-emission and its
    // source can be compared.
    for (std::size_t index = 0; index < run.pending.size(); ++index) {
        const std::string method = text(&run.pending[index], "method");
        if (method == "ui.recording.hostedUpdate") relayed.push_back(index);
        if (method == "recording.session.update") sources.push_back(index);
    }
    // The loop below pairs the two lists by index, so unequal lengths have to end the test here.
    ASSERT_EQ(relayed.size(), sources.size());
    std::optional<double> base;
    int pairs = 0;
    for (std::size_t k = 0; k < relayed.size(); ++k) {
        EXPECT_LT(relayed[k], sources[k]) << "the re-emission goes first";
        const JSValue* update = (*run.pending[relayed[k]]["params"])["update"];
        const JSValue* original = run.pending[sources[k]]["params"];
        const auto shifted = number(update, "revision");
        const auto revision = number(original, "revision");
        ASSERT_TRUE(shifted && revision) << run.pending[relayed[k]].compact();
        // The first pair sets the base and the later pairs must agree with it. Millisecond clock
        // values are far below 2^53, so the subtraction of doubles is exact.
        if (!base) base = *shifted - *revision;
        EXPECT_EQ(*shifted - *revision, *base);
        // A shifted revision above the base means that the source revision was above zero.
        EXPECT_GT(*shifted, *base);
        // The state carries a revision of its own, checked only when the state is an object. One
        // without a revision counts as 0, so the base itself is then expected.
        if (const JSValue* state = (*original)["state"]; state != nullptr && state->object() != nullptr) {
            EXPECT_EQ(number((*update)["state"], "revision"), number(state, "revision").value_or(0) + *base);
        }
        ++pairs;
    }
    EXPECT_GE(pairs, 2);
    ASSERT_TRUE(base.has_value());
    EXPECT_GE(*base, static_cast<double>(before));
    EXPECT_LE(*base, static_cast<double>(after));

    // A chosen microphone is announced before the reply that saved it.
    run.pending.clear();
    const JSValue chosen =
        run.call("ui.recording.setPreferredMicrophone", R"({"request":"orvane-fixture-microphone"})");
    ASSERT_NE(chosen["result"], nullptr) << chosen.compact();
    EXPECT_EQ(text(chosen["result"], "preferredMicrophoneId"), "orvane-fixture-microphone");
    // Notifications of the stopped recording (its cleanup, say) may still
    // come in between.
    const JSValue* preferencesEvent = nullptr;
    // The list was emptied before the call, so an announcement found here belongs to this choice
    // and not to the recording.
    for (const JSValue& frame : run.pending) {
        if (text(&frame, "method") != "ui.recording.preferencesEvent") continue;
        EXPECT_EQ(preferencesEvent, nullptr) << "announced once";
        // Points into run.pending, so nothing may be added to or removed from that list until the
        // last use below.
        preferencesEvent = &frame;
    }
    ASSERT_NE(preferencesEvent, nullptr);
    const JSValue& announced = *preferencesEvent;
    // The announcement has to carry the same preferences as the reply, not merely some update.
    EXPECT_EQ(test::SessionCore::sorted(*announced["params"]),
              test::SessionCore::sorted(JSValue::obj(
                  {{"event", JSValue::obj({{"status", "updated"}, {"preferences", *chosen["result"]}})}})));

    // Closing the input is what asks the core to end. An exit code of 0 shows that it shut down
    // normally after the recording.
    run.core->closeInput();
    EXPECT_EQ(run.core->wait(90s), 0);
}

TEST(UIRecordingExecutable, PreparationProgressAndCaptureSourcesComeFromTheRealHandlers) {
    // The first script holds the companion's answers for the source list and the window title, the
    // second the steps of the speech double.
    test::SessionCore run(
        R"({"list": {"output": {"type": "sources", "sources": [{"id": "us.zoom.xos", "name": "Zoom"}]}},)"
        R"( "meeting-metadata": {"output": {"type": "meeting-metadata", "schemaVersion": 1, "applicationId": "us.zoom.xos",)"
        R"( "status": "available", "windowTitle": "Weekly sync | Zoom Meeting"}}})",
        R"({"prepare": {"steps": [{"progress": [1, 4]}, {"progress": [1, 4]}, {"progress": [3, 4]}, {"availability": {}}]}})");
    run.start();
    ASSERT_TRUE(run.hello);

    // The speech double's progress reaches the renderer once per change,
    // before the preparation answers.
    const JSValue prepared = run.result("ui.transcription.prepare", R"({"request":"EN-us"})");
    EXPECT_EQ(text(&prepared, "status"), "ready") << prepared.compact();
    // The request said "EN-us", so the answer also shows that the tag is brought to its usual
    // casing.
    EXPECT_EQ(text(&prepared, "locale"), "en-US");
    std::vector<std::string> progress;
    for (const JSValue& frame : run.pending) {
        if (text(&frame, "method") == "ui.transcription.prepareProgress")
            progress.push_back(test::SessionCore::sorted(*(*frame["params"])["progress"]));
    }
    // Three steps give two notifications: 1 of 4 is 25 percent, the repeated 1 of 4 changes
    // nothing and is dropped, and 3 of 4 is 75 percent.
    EXPECT_EQ(progress, (std::vector<std::string>{
                            test::SessionCore::sortedJSON(R"({"locale":"en-US","percent":25,"remainingSeconds":null})"),
                            test::SessionCore::sortedJSON(R"({"locale":"en-US","percent":75,"remainingSeconds":null})"),
                        }));

    // The renderer's sources carry the suggestion under the record's key.
    const JSValue sources = run.result("ui.recording.getCaptureSources");
    // The compact text is compared as it stands, so the order of the members is checked along with
    // their values.
    EXPECT_EQ(
        sources.compact(),
        R"({"backend":"native-app-audio","sources":[{"id":"us.zoom.xos","name":"Zoom"}],)"
        R"("suggestions":{"status":"suggested","suggestion":{"applicationId":"us.zoom.xos","reason":"meeting-client"}}})");

    // The meeting title is read from the window title the companion reports.
    EXPECT_EQ(run.result("ui.recording.getMeetingTitle", R"({"request":{"applicationId":"us.zoom.xos"}})").compact(),
              R"({"applicationId":"us.zoom.xos","status":"detected","title":"Weekly sync"})");

    run.core->closeInput();
    EXPECT_EQ(run.core->wait(90s), 0);
}

}  // namespace ui_recording_executable_tests
}  // namespace orvane
