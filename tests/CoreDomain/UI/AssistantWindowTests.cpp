/*
 * Tests how the assistant window orders and shares its work: which get requests it accepts, when a
 * snapshot build is shared or newly queued, and when a change is announced. The ticket moves with
 * queued builds and the revision with changes, so the tests compare both with values taken
 * beforehand. A gate holds one call open while Async runs further requests alongside, which fixes
 * an order that would otherwise be left to chance. The later tests cover background checks,
 * closing, finishing, shell answers and step timing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/UI/AssistantWindowRig.hpp"
#include "CoreDomain/UI/BackgroundCheck.hpp"

namespace orvane::ui_test {
namespace {

const JSValue setupReady = JSValue::parse(R"({"captureMode":"all-system","microphoneLabel":null,"ready":true})");
const JSValue setupWaiting = JSValue::parse(R"({"captureMode":"all-system","microphoneLabel":null,"ready":false})");

std::int64_t revisionOf(const JSValue& snapshot) { return static_cast<std::int64_t>(*snapshot["revision"]->number()); }

TEST(AssistantWindowTest, GetAcceptsOnlyTheTwoRequestShapes) {
    WindowRig rig;
    rig.save(WindowRig::calendarOn());
    const std::string untrusted = AssistantWindow::untrusted;
    struct Case {
        const char* label;
        std::optional<std::string> params;  // none: absent params
        bool accepted;
    };
    const std::vector<Case> cases{
        {"empty", "{}", true},
        {"waits for setup", R"({"request":{"waitForRecordingSetup":true}})", true},
        {"false", R"({"request":{"waitForRecordingSetup":false}})", false},
        {"empty request", R"({"request":{}})", false},
        {"null request", R"({"request":null})", false},
        {"extra request key", R"({"request":{"waitForRecordingSetup":true,"other":1}})", false},
        {"extra params key", R"({"request":{},"other":1})", false},
        {"null params", "null", false},
        {"array params", "[]", false},
        {"absent params", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<JSValue> params;
        if (c.params) params = JSValue::parse(*c.params);
        // Absent params go in as a null pointer, which is not the same as the JSON value null of
        // another row; both are refused. refusal gives "ok" when nothing was thrown.
        const auto outcome = refusal([&] {
            const JSValue snapshot = rig.window->get(params ? &*params : nullptr);
            EXPECT_TRUE(snapshot["preferences"] != nullptr);
        });
        if (c.accepted)
            EXPECT_EQ(outcome.first, "ok");
        else
            EXPECT_EQ(outcome, std::make_pair(untrusted, -32000));
    }
}

// A build that has not started serves every request and publishes once if
// any asked for it; an announcing request never joins a started build.
TEST(AssistantWindowTest, RequestsShareBuildsThatHaveNotStarted) {
    WindowRig rig;
    rig.save(WindowRig::calendarOn());
    rig.settle();
    const auto sentBefore = rig.sent().size();
    const auto ticketBefore = rig.window->ticket();
    const auto revisionBefore = rig.window->revision();
    const auto readsBefore = rig.calls->count("assistant.preferences.get");

    auto gate = rig.calls->hold("assistant.preferences.get");
    Async first([&] { return rig.window->get(&rig.emptyParams); });
    ASSERT_TRUE(gate->awaitWaiting());
    // The running build is of the current revision: a plain get joins it.
    const auto joinedSignal = rig.calls->count("assistant.recordingSetup");
    Async joined([&] { return rig.window->get(&rig.emptyParams); });
    // A get also refreshes the setup check, so a new setup call shows that the second request has
    // entered the window. Joining a build moves no counter, so the sleep gives the request time to
    // get that far.
    ASSERT_TRUE(eventually([&] { return rig.calls->count("assistant.recordingSetup") > joinedSignal; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rig.window->ticket(), ticketBefore + 1);

    // Two runtime changes while a build runs: one new announced build.
    rig.window->runtimeChanged();
    rig.window->runtimeChanged();
    // Both changes raise the revision but share one queued build. From revision 5 and ticket 8,
    // the held build has ticket 9 and revision 5, and the announced one ticket 10 and revision 7.
    EXPECT_EQ(rig.window->ticket(), ticketBefore + 2);
    // Gets before that build starts share it.
    const auto queuedSignal = rig.calls->count("assistant.recordingSetup");
    Async second([&] { return rig.window->get(&rig.emptyParams); });
    Async third([&] { return rig.window->get(&rig.emptyParams); });
    ASSERT_TRUE(eventually([&] { return rig.calls->count("assistant.recordingSetup") >= queuedSignal + 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gate->release();

    EXPECT_EQ(revisionOf(first.value()), revisionBefore);
    EXPECT_EQ(joined.value(), first.value());
    const JSValue shared = second.value();
    EXPECT_EQ(revisionOf(shared), revisionBefore + 2);
    EXPECT_EQ(third.value(), shared);
    rig.settle();
    EXPECT_EQ(rig.calls->count("assistant.preferences.get"), readsBefore + 2 + 1);  // two builds, then settle's
    const auto sent = rig.sent();
    // One send for two builds: the first was asked for by plain gets and is not published.
    ASSERT_EQ(sent.size(), sentBefore + 1);
    EXPECT_EQ(sent.back(), shared);
}

TEST(AssistantWindowTest, AGetAfterAQueuedChangeGetsANewBuild) {
    WindowRig rig;
    rig.save(WindowRig::calendarOn());
    rig.settle();
    const auto ticketBefore = rig.window->ticket();
    const auto revisionBefore = rig.window->revision();

    auto gate = rig.calls->hold("assistant.preferences.get");
    Async first([&] { return rig.window->get(&rig.emptyParams); });
    ASSERT_TRUE(gate->awaitWaiting());
    rig.calls->answer("calendar.requestAccess", JSValue(JSObject()));
    Async change([&] { return rig.window->requestCalendarAccess(&rig.emptyParams); });
    // Waiting for the ticket makes sure that the access change is queued before the next get
    // arrives.
    ASSERT_TRUE(eventually([&] { return rig.window->ticket() == ticketBefore + 2; }));
    Async after([&] { return rig.window->get(&rig.emptyParams); });
    // Unlike a build announced by runtimeChanged, the one queued for the access change is not
    // shared by a later get, which takes a ticket of its own. Both report the same revision, since
    // nothing changed between them.
    ASSERT_TRUE(eventually([&] { return rig.window->ticket() == ticketBefore + 3; }));
    gate->release();

    EXPECT_EQ(revisionOf(first.value()), revisionBefore);
    EXPECT_EQ(revisionOf(change.value()), revisionBefore + 1);
    EXPECT_EQ(revisionOf(after.value()), revisionBefore + 1);
}

TEST(AssistantWindowTest, ChecksAnnounceOnlyChangedValues) {
    WindowRig rig;
    rig.save(WindowRig::calendarOn());
    rig.calls->answer("assistant.recordingSetup", setupReady);
    // No library open: the processing check reads absent without a call,
    // and that first read still counts as a change.
    rig.window->processing().refresh()->wait();
    // The revision moves in single steps through this test: 1 for the first processing read, 2 for
    // the first setup read, 3 for the changed setup, 4 for the open library's processing value.
    EXPECT_EQ(rig.window->revision(), 1);
    rig.window->setup().refresh()->wait();
    EXPECT_EQ(rig.window->revision(), 2);
    rig.window->get(&rig.emptyParams);
    const auto sent = rig.sent().size();
    // At least one and not two, as both announcements may have shared a build.
    EXPECT_GE(sent, 1u);
    EXPECT_EQ(rig.calls->count("briefJobs.calendarProcessing"), 0u);

    // The same values again: nothing changes, nothing is sent.
    rig.settle();
    rig.settle();
    EXPECT_EQ(rig.window->revision(), 2);
    EXPECT_EQ(rig.sent().size(), sent);

    // A new value announces one snapshot that carries it.
    rig.calls->answer("assistant.recordingSetup", setupWaiting);
    rig.settle();
    EXPECT_EQ(rig.window->revision(), 3);
    ASSERT_EQ(rig.sent().size(), sent + 1);
    EXPECT_EQ(*rig.sent().back()["recordingSetup"], setupWaiting);

    // An open library is read through the brief jobs.
    rig.openRoot("/library");
    rig.calls->answer("briefJobs.calendarProcessing",
                      JSValue::parse(R"({"processing":{"defaultBriefTarget":null,"briefTargets":[]}})"));
    rig.settle();
    ASSERT_GE(rig.calls->count("briefJobs.calendarProcessing"), 1u);
    EXPECT_EQ(rig.calls->params("briefJobs.calendarProcessing")[0].compact(), R"({"root":"/library"})");
    EXPECT_EQ(rig.window->revision(), 4);
    EXPECT_EQ(rig.sent().back()["processing"]->compact(), R"({"defaultBriefTarget":null,"briefTargets":[]})");
}

TEST(AssistantWindowTest, RefreshesDuringOneReadShareOneFollowUp) {
    auto gate = std::make_shared<Gate>();
    std::atomic<int> reads{0};
    std::atomic<int> changes{0};
    // The read returns its own number, so no two values are equal and each read counts as a
    // change. The first one alone stops at the gate. The callbacks hold references to the locals
    // above, so the test must not end while a read is running.
    auto check = BackgroundCheck::make(
        [&]() -> std::optional<JSValue> {
            const int read = ++reads;
            if (read == 1) gate->pass();
            return JSValue(read);
        },
        [&] { ++changes; });
    auto running = check->refresh();
    ASSERT_TRUE(gate->awaitWaiting());
    std::vector<std::shared_ptr<BackgroundCheck::Answer>> boxes;
    for (int i = 0; i < 10; ++i) boxes.push_back(check->refresh());
    // The ten refreshes get one and the same answer box, apart from that of the running read,
    // which began before they asked. Eleven refreshes thus cost two reads.
    for (const auto& box : boxes) EXPECT_EQ(box, boxes.front());
    EXPECT_NE(boxes.front(), running);
    gate->release();
    boxes.front()->wait();
    EXPECT_EQ(reads.load(), 2);
    // Both change callbacks must have run by the time the follow-up's box is answered.
    EXPECT_EQ(changes.load(), 2);
    EXPECT_EQ(check->reading().value, JSValue(2));
    EXPECT_TRUE(running->answered());
}

// A caller that waits for the setup never gets a value read before it came.
TEST(AssistantWindowTest, WaitingForSetupTakesTheFollowUpRead) {
    WindowRig rig;
    rig.save(WindowRig::calendarOn());
    rig.calls->answer("assistant.recordingSetup", setupWaiting);
    rig.settle();
    auto gate = rig.calls->hold("assistant.recordingSetup");
    auto early = rig.window->setup().refresh();
    ASSERT_TRUE(gate->awaitWaiting());
    rig.calls->answer("assistant.recordingSetup", setupReady);
    const JSValue wait = request(JSValue::parse(R"({"waitForRecordingSetup":true})"));
    Async waiting([&] { return rig.window->get(&wait); });
    // The get's refresh lands behind the held read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(early->answered());
    gate->release();
    EXPECT_EQ(*waiting.value()["recordingSetup"], setupReady);
}

TEST(AssistantWindowTest, AClosedWindowAnnouncesNothingButStillAnswers) {
    WindowRig rig;
    rig.save(WindowRig::calendarOn());
    rig.settle();
    const auto sent = rig.sent().size();
    const auto revision = rig.window->revision();
    rig.window->close();
    rig.window->runtimeChanged();
    rig.window->checkChanged();
    rig.calls->answer("assistant.recordingSetup", setupReady);
    rig.settle();
    // The setup did change after closing, but a closed window neither raises its revision nor
    // sends. The get below still builds a snapshot, with the new value in it.
    EXPECT_EQ(rig.window->revision(), revision);
    EXPECT_EQ(rig.sent().size(), sent);
    EXPECT_EQ(*rig.window->get(&rig.emptyParams)["recordingSetup"], setupReady);
}

// The owner's shutdown frees what the checks call through once finish()
// returns, so no read may still be on its way then, the follow-up's included.
TEST(AssistantWindowTest, FinishWaitsForTheChecksStillReading) {
    WindowRig rig;
    rig.save(WindowRig::calendarOn());
    rig.settle();
    auto gate = rig.calls->hold("assistant.recordingSetup");
    auto reading = rig.window->setup().refresh();
    ASSERT_TRUE(gate->awaitWaiting());
    auto followUp = rig.window->setup().refresh();
    rig.window->close();
    std::atomic<bool> finished{false};
    // finish blocks while a check is reading, so it runs apart from the test, and the flag tells
    // whether it has returned.
    Async finishing([&] {
        rig.window->finish();
        finished = true;
        return JSValue(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(finished.load());
    // The held call is already in this count. Clearing the handler lets it go, and the one call
    // added by the end is the follow-up's; finish starts no others.
    const auto reads = rig.calls->count("assistant.recordingSetup");
    rig.calls->clear("assistant.recordingSetup");
    finishing.value();
    EXPECT_TRUE(reading->answered());
    EXPECT_TRUE(followUp->answered());
    EXPECT_EQ(rig.calls->count("assistant.recordingSetup"), reads + 1);
}

TEST(AssistantWindowTest, ShellAnswersReachOnlyTheWaitingRequest) {
    WindowRig rig;
    // With no value, no error and the last flag set, the shell leaves the request open, so that
    // respond can answer it by hand.
    rig.shell.reply("probe", {std::nullopt, std::nullopt, true});
    Async asked([&] { return rig.channel->call("probe", JSValue(JSObject()), 30); });
    // The request has reached the shell.
    ASSERT_TRUE(eventually([&] { return !rig.shell.lastId().empty(); }));
    ASSERT_EQ(rig.channel->pending(), 1u);
    const JSValue result = JSValue::parse(R"({"ok":true})");
    const JSValue error("The shell refused.");
    // An unknown id is ignored and leaves the waiting request in place.
    rig.window->respond("no-such-request", &result, nullptr);
    EXPECT_EQ(rig.channel->pending(), 1u);
    // When both a result and an error come, the error wins and its text becomes the message of the
    // failure.
    rig.window->respond(rig.shell.lastId(), &result, &error);
    EXPECT_EQ(refusal([&] { asked.value(); }), std::make_pair(std::string("The shell refused."), -32000));
    // Answered once: a second answer for the same id is dropped.
    rig.window->respond(rig.shell.lastId(), &result, nullptr);
    EXPECT_EQ(rig.channel->pending(), 0u);
}

TEST(AssistantWindowTest, TimingReportsEachStepWhenAsked) {
    WindowRig rig({.timing = true});
    rig.save(WindowRig::calendarOn());
    rig.settle();
    std::vector<std::string> names;
    for (const auto& [name, ms] : rig.steps()) {
        names.push_back(name);
        EXPECT_GE(ms, 0.0);
    }
    // Checks that these names occur, not their order or number, so extra or repeated steps do no
    // harm.
    for (const char* step : {"settings", "calendars", "queue wait", "snapshot", "recording setup", "AI processing"})
        EXPECT_NE(std::find(names.begin(), names.end(), step), names.end()) << step;

    // Timing is off by default, and then no steps are reported.
    WindowRig quiet;
    quiet.settle();
    EXPECT_TRUE(quiet.steps().empty());
}

}  // namespace
}  // namespace orvane::ui_test
