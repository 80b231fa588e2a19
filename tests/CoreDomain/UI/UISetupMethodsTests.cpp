/*
 * Drives the gateway's setup requests as a renderer would and checks the answer as well as the
 * traffic behind it. A call goes in through `rig.ui`, or through `rig.refused` when a message and
 * code are expected back. What it passes on shows up in `rig.calls` for in-process core methods
 * and in `rig.shell` for questions to the shell. Both sides can be scripted to fail, and the shell
 * can also be left silent, so failures, retries and timeouts can be produced at will. Scripted
 * behaviour and call counts last as long as a rig does, so later expectations in a test build on
 * earlier calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/UI/SharedAnswer.hpp"
#include "CoreDomain/UI/UISetupMethods.hpp"
#include "UIGatewayFamiliesRig.hpp"

namespace orvane::ui_test {
namespace {

// A waiter thread may reach `wait()` before or after `finish()` runs, and the test holds for both
// orders. The failure offered second must not replace the value already given, whichever threads
// are still waiting at that moment.
TEST(SharedAnswerTest, EveryWaiterGetsTheFirstAnswerAndLaterOnesAreDropped) {
    SharedAnswer value;
    // Sized before the threads start, because they keep references to its elements and growing the
    // vector would invalidate them.
    std::vector<std::string> seen(3);
    std::vector<std::thread> waiters;
    for (auto& slot : seen) waiters.emplace_back([&value, &slot] { slot = value.wait().compact(); });
    value.finish(parse(R"({"microphone":"granted"})"));
    value.finish(CoreFailure::of(UIGatewayError("late")));
    // Joining first makes the writes to `seen` visible here and leaves no thread writing while the
    // texts are compared.
    for (auto& waiter : waiters) waiter.join();
    for (const auto& text : seen) EXPECT_EQ(text, R"({"microphone":"granted"})");
    EXPECT_TRUE(value.done.isOpen());

    SharedAnswer failure;
    failure.finish(CoreFailure::of(UIGatewayError("denied")));
    // Two waits on one failed answer: the failure is thrown again on the second, so reading it
    // does not use it up.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(refusal([&] { failure.wait(); }).first, "denied");
}

// Absent params and an empty object are equally good, and both reach the core method of the same
// name. Anything else is refused before a core call is made, including a well-formed `request`
// wrapper, which other setup methods need.
TEST(UISetupMethodsTest, OnboardingVerbsTakeNoParamsAndReachTheirOwnMethod) {
    FamiliesRig rig;
    for (const std::string verb : {"get", "skip", "complete", "restart"}) {
        for (const JSValue& params : {JSValue(), JSValue(JSObject())}) {
            const JSValue snapshot = rig.ui("ui.onboarding." + verb, params);
            EXPECT_NE(snapshot["status"], nullptr) << verb;
        }
        EXPECT_EQ(rig.calls->count("onboarding." + verb), 2u) << verb;
        // Index 0 is the call made without params, so this shows that absent params are turned
        // into an empty object on the way.
        EXPECT_EQ(rig.calls->params("onboarding." + verb)[0].compact(), "{}");
        // Taken after the two accepted calls. Comparing the total size, not the count for one
        // verb, also catches a refused request that reaches some other core method.
        const std::size_t before = rig.calls->size();
        for (const char* params : {R"({"request":{}})", R"({"page":"ai"})", "[]", "3"})
            EXPECT_EQ(rig.refused("ui.onboarding." + verb, parse(params)).first, "Invalid setup request.") << params;
        EXPECT_EQ(rig.calls->size(), before);
    }
}

// The renderer's `request` string is sent on under the name `page`. The core call is built from
// that one value, so a stray `page` beside it is refused instead of being merged or ignored.
TEST(UISetupMethodsTest, SelectPageSendsOnlyAPageName) {
    FamiliesRig rig;
    const JSValue snapshot = rig.ui("ui.onboarding.selectPage", parse(R"({"request":"calendar"})"));
    EXPECT_EQ(*snapshot["page"]->string(), "calendar");
    ASSERT_EQ(rig.calls->count("onboarding.selectPage"), 1u);
    EXPECT_EQ(rig.calls->params("onboarding.selectPage")[0].compact(), R"({"page":"calendar"})");
    // The spelling must match exactly: `calendar` passes above, while `Calendar` is refused here.
    // The page name inside an object and a missing request fail with the same message and code.
    for (const char* params : {R"({"request":3})", R"({"request":{"page":"calendar"}})", R"({"request":"Calendar"})",
                               R"({"request":"calendar","page":"ai"})", "{}", "null"})
        EXPECT_EQ(rig.refused("ui.onboarding.selectPage", parse(params)),
                  std::make_pair(std::string("Invalid setup page."), -32000))
            << params;
    // Still the one call from the accepted request, so none of the refused params got through.
    EXPECT_EQ(rig.calls->count("onboarding.selectPage"), 1u);
}

// A core message is shown to the user if it comes with code -32000 and is not empty. Other codes
// and empty messages are replaced by the generic sentence, and a long message is cut, here from
// 1200 characters to 1000.
TEST(UISetupMethodsTest, SetupFailuresPassOnlyAWordedMessage) {
    struct Case {
        int code;
        std::string message;
        std::string expected;
    };
    const std::string generic = "Setup progress could not be read. Try again.";
    const std::vector<Case> cases{
        {-32000, "The setup file is damaged.", "The setup file is damaged."},
        {-32000, "", generic},
        {-32602, "Invalid params.", generic},
        {-32000, std::string(1200, 'x'), std::string(1000, 'x')},
    };
    for (const auto& item : cases) {
        // A fresh rig for each case keeps one scripted failure from reaching the next.
        FamiliesRig rig;
        rig.calls->fail("onboarding.complete", item.code, item.message);
        EXPECT_EQ(rig.refused("ui.onboarding.complete").first, item.expected) << item.message;
    }
}

// The reporter gets the same empty object whether its report was recorded, ignored or refused, so
// reporting a renderer problem cannot itself raise an error in the renderer.
TEST(UISetupMethodsTest, RendererHealthReportAlwaysAnswersAnEmptyObject) {
    FamiliesRig rig;
    const JSValue event = parse(R"({"kind":"render-process-gone","reason":"crashed","exitCode":1})");
    // The number is how many core calls the params cause. Having a `request` key is what counts,
    // not its content: a string and even null are forwarded, while an object with `event` in its
    // place is dropped without a call.
    const std::vector<std::pair<JSValue, std::size_t>> cases{
        {JSValue(), 0},
        {JSValue(JSObject()), 0},
        {parse(R"({"event":{}})"), 0},
        {parse("7"), 0},
        {JSValue::obj({{"request", event}}), 1},
        {parse(R"({"request":"not an event"})"), 1},
        {parse(R"({"request":null})"), 1},
    };
    // A running total, because the rig and its counts are shared by the cases. It stays at 0
    // through the first four and ends at 3.
    std::size_t calls = 0;
    for (const auto& [params, made] : cases) {
        EXPECT_EQ(rig.ui("ui.rendererHealth.report", params).compact(), "{}") << params.compact();
        calls += made;
        EXPECT_EQ(rig.calls->count("rendererHealth.record"), calls) << params.compact();
    }
    ASSERT_FALSE(rig.calls->params("rendererHealth.record").empty()) << "rendererHealth.record was not called";
    // The first recorded call belongs to the first case that has a `request`, so it must carry
    // that event, renamed from `request` to `event`.
    EXPECT_EQ(rig.calls->params("rendererHealth.record")[0].compact(), JSValue::obj({{"event", event}}).compact());

    // A refusal by the core is swallowed here, although code -32000 with a message is passed on by
    // the other setup methods.
    rig.calls->fail("rendererHealth.record", -32000, "Refused.");
    EXPECT_EQ(rig.ui("ui.rendererHealth.report", JSValue::obj({{"request", event}})).compact(), "{}");
}

// Reads and writes differ on failure: a failed read is repeated once, while a failed write is
// reported straight away, so a change is not sent twice. The renderer's `request` object becomes
// the core params as it stands, without a wrapper.
TEST(UISetupMethodsTest, AppearanceReadTriesTwiceAndWritesGoOutOnceUnwrapped) {
    FamiliesRig rig;
    // The first read fails; the second reaches the appearance handler.
    rig.calls->fail("appearance.get", -32000, "The appearance file is busy.");
    // The hook runs as the first read arrives and lifts the failure for the read after it. The
    // count of 2 below proves that the first read still failed.
    rig.calls->onCall("appearance.get", [&rig] { rig.calls->clear("appearance.get"); });
    const JSValue snapshot = rig.ui("ui.appearance.get");
    EXPECT_EQ(rig.calls->count("appearance.get"), 2u);
    ASSERT_NE(snapshot["revision"], nullptr) << snapshot.compact();

    // Both reads failing: the second failure is the one reported.
    rig.calls->fail("appearance.get", -32000, "first");
    // The same arrangement swaps the message between the reads, so the text that comes back tells
    // which attempt was reported.
    rig.calls->onCall("appearance.get", [&rig] { rig.calls->fail("appearance.get", -32000, "second"); });
    EXPECT_EQ(rig.refused("ui.appearance.get").first, "second");
    rig.calls->clear("appearance.get");
    EXPECT_EQ(rig.refused("ui.appearance.get", parse(R"({"request":{}})")).first,
              "The appearance request has an invalid argument count.");

    // Uses the revision just read, so the request names the current state and is not refused for
    // being out of date.
    const JSValue recover = JSValue::obj({{"expectedRevision", *snapshot["revision"]}});
    // The appearance handler refuses a recovery with nothing to recover; its
    // sentence passes.
    EXPECT_EQ(refusal([&] { rig.ui("ui.appearance.recover", JSValue::obj({{"request", recover}})); }).second, -32000);
    ASSERT_EQ(rig.calls->count("appearance.recover"), 1u);
    EXPECT_EQ(rig.calls->params("appearance.recover")[0].compact(), recover.compact());

    // As with setup progress, the core's own words pass for code -32000 with text. An empty
    // message or another code gives the fixed sentence.
    for (const auto& [code, message, expected] : std::vector<std::tuple<int, std::string, std::string>>{
             {-32000, "", "Appearance settings could not be accessed. Try again."},
             {-32000, "The appearance changed elsewhere.", "The appearance changed elsewhere."},
             {-32603, "Internal error.", "Appearance settings could not be accessed. Try again."}}) {
        rig.calls->fail("appearance.save", code, message);
        // Read again in each round because the count carries over between them. An increase of
        // exactly one shows that the failed save was not retried.
        const std::size_t before = rig.calls->count("appearance.save");
        EXPECT_EQ(rig.refused("ui.appearance.save", JSValue::obj({{"request", recover}})).first, expected);
        EXPECT_EQ(rig.calls->count("appearance.save"), before + 1);
    }
    for (const char* params : {"{}", "null", R"({"appearance":{}})"})
        EXPECT_EQ(rig.refused("ui.appearance.save", parse(params)).first,
                  "The appearance request has an invalid argument count.")
            << params;
}

// The snapshot joins two sources: access comes from the shell, and whether the introduction was
// dismissed comes from the core. Values from the shell are checked before use, so `limited`, which
// is not an accepted microphone state, becomes `unknown`.
TEST(UIRecordingSetupTest, SnapshotReadsTheShellAndTheIntroduction) {
    FamiliesRig rig;
    rig.answerAccess(parse(R"({"supported":true,"microphone":"limited"})"));
    EXPECT_EQ(rig.ui("ui.recordingSetup.get").compact(),
              R"({"microphone":"unknown","computerAudio":"unknown","supported":true,"introductionDismissed":false})");
    // `supported` must be a real boolean. The string `yes` counts as false, and the valid
    // microphone state beside it is still kept.
    rig.answerAccess(parse(R"({"supported":"yes","microphone":"denied"})"));
    EXPECT_EQ(rig.ui("ui.recordingSetup.get").compact(),
              R"({"microphone":"denied","computerAudio":"unknown","supported":false,"introductionDismissed":false})");

    EXPECT_TRUE(rig.ui("ui.recordingSetup.dismissIntroduction").isNull());
    rig.answerAccess(parse(R"({"supported":true,"microphone":"granted"})"));
    EXPECT_EQ(*rig.ui("ui.recordingSetup.get")["introductionDismissed"]->boolean(), true);

    // An introduction that cannot be read counts as dismissed.
    rig.calls->fail("setup.recordingIntroduction.get", -32000, "Unreadable.");
    EXPECT_EQ(*rig.ui("ui.recordingSetup.get")["introductionDismissed"]->boolean(), true);

    rig.calls->fail("setup.recordingIntroduction.dismiss", -32000, "");
    EXPECT_EQ(rig.refused("ui.recordingSetup.dismissIntroduction").first,
              "The setup introduction could not be remembered. You can still record or browse meetings.");
    // These methods take no argument, so even a `request` holding null is refused.
    for (const char* method :
         {"ui.recordingSetup.get", "ui.recordingSetup.requestMicrophone", "ui.recordingSetup.dismissIntroduction"})
        EXPECT_EQ(rig.refused(method, parse(R"({"request":null})")).first,
                  "The recording setup request has invalid arguments.");
}

TEST(UIRecordingSetupTest, ASilentShellGivesAnUnknownUnsupportedSnapshotAfterItsTimeout) {
    // Long enough that a loaded machine still starts both calls within it.
    FamiliesRig rig({.shellTimeout = 20.0});
    rig.silent("recordingAccess");
    const auto started = Clock::now();
    // Two calls back to back wait side by side, not one after the other: both ask the shell while the first still
    // waits, as a second queued behind it would ask only once the first had timed out.
    std::atomic<bool> firstReturned{false};
    // `firstReturned` is set after the answer has arrived, so if it is still false once both
    // questions are out, the two waits overlapped.
    Async first([&rig, &firstReturned] {
        JSValue value = rig.ui("ui.recordingSetup.get");
        firstReturned = true;
        return value;
    });
    Async second([&rig] { return rig.ui("ui.recordingSetup.get"); });
    // The 60 second limit keeps a missing second question from hanging the test. The expectation
    // after the loop then reports it.
    while (rig.shell.params("recordingAccess").size() < 2 && Clock::now() - started < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(rig.shell.params("recordingAccess").size(), 2u);
    EXPECT_FALSE(firstReturned) << "the second call waited for the first";
    for (Async* call : {&first, &second})
        EXPECT_EQ(
            call->value().compact(),
            R"({"microphone":"unknown","computerAudio":"unknown","supported":false,"introductionDismissed":false})");
    // Shows that the snapshot came from waiting out the 20 second timeout and not from an early
    // failure. The bound sits 0.1 seconds lower to leave a little slack in the timing.
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(19'900));
}

TEST(UIRecordingSetupTest, AGatewayWithoutOutputOrCallsStillAnswers) {
    FamiliesRig rig;
    // Neither connected nor given an output: shell requests are never
    // delivered and in-process calls find no method.
    auto lone = UIGatewayHandler::make(
        rig.work, nullptr, rig.profile, false, [] { return std::string("id"); }, 0.2, [] { return kNow; },
        [] { return std::string("UTC"); });
    // The rig lends this gateway its audio work and profile, but not its shell or its core
    // methods.
    CoreLocalCalls renderer({lone}, nullptr);
    // Access falls back to unknown and unsupported after the 0.2 second timeout. The introduction
    // reads as dismissed because its core method cannot be found, which counts as unreadable.
    EXPECT_EQ(renderer.call("ui.recordingSetup.get", JSValue(), 30).compact(),
              R"({"microphone":"unknown","computerAudio":"unknown","supported":false,"introductionDismissed":true})");
    // A missing method is reported with code -32000 and a text, so its sentence passes through
    // like any other worded failure.
    EXPECT_EQ(refusal([&] { renderer.call("ui.onboarding.get", JSValue(), 30); }),
              std::make_pair(std::string("The core has no method onboarding.get."), -32000));
    EXPECT_EQ(refusal([&] { renderer.call("ui.appearance.get", JSValue(), 30); }).first,
              "The core has no method appearance.get.");
    EXPECT_EQ(rig.shell.methods().size(), 0u);
}

// Callers that arrive while a prompt is open wait for its answer instead of opening another. The
// question stays unanswered until the test delivers a reply, which keeps that window open.
TEST(UIRecordingSetupTest, ConcurrentMicrophoneRequestsShareOneShellQuestion) {
    FamiliesRig rig;
    rig.silent("requestMicrophone");
    std::vector<std::unique_ptr<Async>> callers;
    for (int i = 0; i < 3; ++i)
        callers.push_back(std::make_unique<Async>([&rig] { return rig.ui("ui.recordingSetup.requestMicrophone"); }));
    ASSERT_TRUE(eventually([&] { return rig.asked("requestMicrophone") == 1; }));
    // The prompt holds the library, so nothing else can start meanwhile.
    EXPECT_TRUE(rig.work->state().libraryActive);
    EXPECT_FALSE(rig.work->tryAcquire(AudioWork::Kind::recording).has_value());
    // Gives the remaining callers time to arrive before the reply. One that came later would ask a
    // question of its own, and one that wrongly asked now would show in the count below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rig.deliver(parse(R"({"supported":true,"microphone":"denied"})"));
    for (auto& caller : callers)
        EXPECT_EQ(
            caller->value().compact(),
            R"({"microphone":"denied","computerAudio":"unknown","supported":true,"introductionDismissed":false})");
    EXPECT_EQ(rig.asked("requestMicrophone"), 1u);
    EXPECT_FALSE(rig.work->state().busy);

    // A later call asks again; a failure reaches every caller alike.
    rig.fail("requestMicrophone", "Microphone access is managed by your organisation.");
    callers.clear();
    for (int i = 0; i < 2; ++i)
        callers.push_back(std::make_unique<Async>([&rig] { return rig.ui("ui.recordingSetup.requestMicrophone"); }));
    for (auto& caller : callers)
        EXPECT_EQ(refusal([&] { caller->value(); }).first, "Microphone access is managed by your organisation.");
    // A lower bound, because the two callers may overlap and share one question, for a total of 2,
    // or run one after the other, for a total of 3.
    EXPECT_GE(rig.asked("requestMicrophone"), 2u);
    EXPECT_FALSE(rig.work->state().busy);
}

TEST(UIRecordingSetupTest, AnUnansweredMicrophoneRequestGivesItsOwnMessage) {
    FamiliesRig rig;
    rig.silent("requestMicrophone");
    Async caller([&rig] { return rig.ui("ui.recordingSetup.requestMicrophone"); });
    ASSERT_TRUE(eventually([&] { return rig.asked("requestMicrophone") == 1; }));
    // The channel ends the wait as a time-out does: "did not answer".
    rig.gateway->shell->close();
    EXPECT_EQ(refusal([&] { caller.value(); }).first, "The microphone request could not finish. Try again.");
    // The lease taken for the prompt must be given back on this path too, or later recordings
    // would find the audio work busy.
    EXPECT_FALSE(rig.work->state().busy);
}

TEST(UIRecordingSetupTest, MicrophoneRequestNeedsSupportAndIdleAudioWork) {
    FamiliesRig rig;
    const AudioWork::Lease recording = rig.work->acquire(AudioWork::Kind::recording);
    EXPECT_EQ(rig.refused("ui.recordingSetup.requestMicrophone").first,
              "Finish recording or processing before changing recording access.");
    // Released so that the next refusal can come from the missing support alone and not from busy
    // audio work.
    recording.release();
    rig.answerAccess(parse(R"({"supported":false,"microphone":"granted"})"));
    EXPECT_EQ(rig.refused("ui.recordingSetup.requestMicrophone").first,
              "Recording permission setup is available on macOS.");
    // Both refusals came before the prompt, so the user was not asked in vain.
    EXPECT_EQ(rig.asked("requestMicrophone"), 0u);
}

// The table fixes the order of the checks as well as their messages. Support comes first, then
// idle audio work, then the target: `calendar` without support gets the support message, and the
// number 3 during a recording gets the busy one. Apple Intelligence has its own support message
// and may be opened while recording.
TEST(UIRecordingSetupTest, OpenSettingsChecksTheTargetAndTheAudioWork) {
    struct Case {
        const char* params;
        bool supported;
        bool recording;
        std::string expected;  // "ok" when the settings page opens
    };
    const std::string choose = "Choose microphone, computer audio or Apple Intelligence settings.";
    const std::string busy = "Finish recording or processing before changing recording access.";
    const std::vector<Case> cases{
        {R"({"request":"apple-intelligence"})", true, true, "ok"},
        {R"({"request":"microphone"})", true, true, busy},
        {R"({"request":"computer-audio"})", true, false, "ok"},
        {R"({"request":"calendar"})", true, false, choose},
        {R"({"request":null})", true, false, choose},
        {R"({"request":3})", true, true, busy},
        {R"({"request":"apple-intelligence"})", false, false, "Apple Intelligence settings are available on macOS."},
        {R"({"request":"microphone"})", false, false, "Recording permission setup is available on macOS."},
        {R"({"request":"calendar"})", false, false, "Recording permission setup is available on macOS."},
        {"{}", true, false, "The recording setup request has invalid arguments."},
        {R"({"request":"microphone","x":1})", true, false, "The recording setup request has invalid arguments."},
    };
    for (const auto& item : cases) {
        FamiliesRig rig;
        rig.answerAccess(JSValue::obj({{"supported", JSValue(item.supported)}, {"microphone", JSValue("granted")}}));
        // Optional because some cases run without a recording. The lease is taken before the
        // request and held until its outcome has been checked.
        std::optional<AudioWork::Lease> recording;
        if (item.recording) recording = rig.work->acquire(AudioWork::Kind::recording);
        const auto outcome =
            refusal([&] { EXPECT_TRUE(rig.ui("ui.recordingSetup.openSettings", parse(item.params)).isNull()); });
        EXPECT_EQ(outcome.first, item.expected) << item.params;
        const auto opened = rig.shell.params("openSystemSettings");
        EXPECT_EQ(opened.size(), item.expected == "ok" ? 1u : 0u) << item.params;
        if (!opened.empty()) {
            // The shell receives the accepted name unchanged, under the key `target`.
            EXPECT_EQ(opened[0].compact(), JSValue::obj({{"target", *parse(item.params)["request"]}}).compact());
        }
        if (recording) recording->release();
    }
}

TEST(UIRecordingSetupTest, ShellFailuresOfOpenSettingsAreWorded) {
    FamiliesRig rig;
    rig.fail("openSystemSettings", "The settings page is missing.");
    EXPECT_EQ(rig.refused("ui.recordingSetup.openSettings", parse(R"({"request":"microphone"})")).first,
              "The settings page is missing.");
    // This text marks a question that got no reply. It is replaced with advice the user can
    // follow, while a failure the shell worded itself is passed on as above.
    rig.fail("openSystemSettings", std::string(CoreMainRequests::unanswered));
    EXPECT_EQ(rig.refused("ui.recordingSetup.openSettings", parse(R"({"request":"microphone"})")).first,
              "System Settings could not be opened. Open it from the Apple menu.");
}

}  // namespace
}  // namespace orvane::ui_test
