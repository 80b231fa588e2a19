/*
 * Drives RecordingCoordinator through opening, starting, stopping, closing and recovery, and
 * checks the updates it publishes, the calls it makes and the errors it throws. The first group
 * calls static functions and a State on plain values. The remaining tests use a SessionRig, first
 * built, then opened, with its recorder, shell and stand scripted to answer, fail or block as the
 * case needs. SessionRig::failure gives the text of a thrown error, or "none" when the call
 * succeeds, so both outcomes fit in one table. Where threads must overlap, a Gate holds one of
 * them inside a scripted call, and the test must open that gate before it joins the thread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Recording/SessionRig.hpp"
#include "support/BoundedWaits.hpp"

namespace orvane {
namespace recording_coordinator_tests {

using test::ScriptedRecorder;
using test::SessionRig;
using State = RecordingCoordinator::State;

// --- The static rules of the session state ---

TEST(RecordingCoordinatorRules, ReduceKeepsTheTranscriptOrderedAndFinalSegmentsFixed) {
    // The source is the same for each segment and the end lies 500 ms after the start, so in this
    // test segments differ by id, start, text and finality.
    auto segment = [](const std::string& id, double startMs, const std::string& text, bool isFinal) {
        return JSValue::obj({{"id", JSValue(id)},
                             {"source", JSValue("microphone")},
                             {"startMs", JSValue(startMs)},
                             {"endMs", JSValue(startMs + 500)},
                             {"text", JSValue(text)},
                             {"isFinal", JSValue(isFinal)}});
    };
    // Each text is followed by a comma, the last one too, which is why the expected strings end in
    // one.
    auto texts = [](const std::vector<JSValue>& list) {
        std::string joined;
        for (const auto& item : list) joined += *item["text"]->string() + ",";
        return joined;
    };
    // reduce changes this list in place, so each expectation below builds on the calls before it.
    std::vector<JSValue> transcript;
    RecordingCoordinator::reduce(transcript, segment("b", 2000, "second", false));
    // Arrives second but starts at 1000, before "b" at 2000. The list is therefore ordered by
    // startMs and not by arrival.
    RecordingCoordinator::reduce(transcript, segment("a", 1000, "first", true));
    RecordingCoordinator::reduce(transcript, segment("c", 3000, "third", false));
    EXPECT_EQ(texts(transcript), "first,second,third,");
    // The same source and id replace the segment and move it to its new place.
    RecordingCoordinator::reduce(transcript, segment("b", 3500, "second again", false));
    // "b" moved from 2000 to 3500 and so passes "c" at 3000. The order is now 1000, 3000, 3500,
    // with no second entry for "b".
    EXPECT_EQ(texts(transcript), "first,third,second again,");
    // A final segment never changes.
    RecordingCoordinator::reduce(transcript, segment("a", 100, "changed", false));
    // Both the text and the start of "a" differed. At 100 it would still sort first, so the
    // unchanged word "first" is what shows that the update was dropped.
    EXPECT_EQ(texts(transcript), "first,third,second again,");
}

// Covers three helpers that reduce loose input to a known form: processing filters a JSON value,
// message picks the text of an exception, and sourceEnded builds a sentence from a source name and
// a reason.
TEST(RecordingCoordinatorRules, ProcessingMessageAndSourceEnded) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> processed;
    };
    // An unknown or non-string briefTarget rejects the whole value, while a warning of the wrong
    // type, such as 7, is merely left out. Other keys are dropped, and the result has briefTarget
    // before warning even when the input had them the other way round.
    for (const Case& c : std::vector<Case>{
             {R"({"briefTarget":"custom-ai"})", R"({"briefTarget":"custom-ai"})"},
             {R"({"warning":"Slow.","briefTarget":"claude","other":1})",
              R"({"briefTarget":"claude","warning":"Slow."})"},
             {R"({"briefTarget":"claude","warning":7})", R"({"briefTarget":"claude"})"},
             {R"({"briefTarget":"gpt"})", std::nullopt},
             {R"({"briefTarget":1})", std::nullopt},
             {R"("off")", std::nullopt},
             {std::nullopt, std::nullopt},
         }) {
        std::optional<JSValue> value;
        if (c.value) value = JSValue::parse(*c.value);
        // An absent value is passed as a null pointer and gives the same empty result as a
        // rejected one. The parsed value lives in the optional above, so the pointer stays valid
        // during the call.
        auto processed = RecordingCoordinator::processing(value ? &*value : nullptr);
        EXPECT_EQ(processed ? std::optional<std::string>(processed->compact()) : std::nullopt, c.processed)
            << c.value.value_or("absent");
    }

    // The text of a general exception, here "disk", does not reach the user.
    EXPECT_EQ(RecordingCoordinator::message(std::make_exception_ptr(std::runtime_error("disk"))), "Recording failed.");
    // A RecordingError normally shows its own words, but an empty one falls back to the general
    // sentence, so the user never sees a blank error.
    EXPECT_EQ(RecordingCoordinator::message(std::make_exception_ptr(RecordingError("", -32000))), "Recording failed.");
    EXPECT_EQ(RecordingCoordinator::message(std::make_exception_ptr(RecordingError("Mic gone.", -32000))), "Mic gone.");
    EXPECT_EQ(RecordingCoordinator::message(std::make_exception_ptr(AudioWork::Busy("Busy now."))), "Busy now.");

    // Whitespace and line breaks around the reason are trimmed before it is appended.
    EXPECT_EQ(RecordingCoordinator::Text::sourceEnded("Microphone", " \n unplugged \n"),
              "Microphone ended unexpectedly. unplugged");
    // A reason made of whitespace alone counts as no reason, and the sentence ends without a
    // trailing space.
    EXPECT_EQ(RecordingCoordinator::Text::sourceEnded("Microphone", "  \n "), "Microphone ended unexpectedly.");
}

// The flag given to json decides whether "transcript" appears, even as an empty list. Unset
// optional fields get no key at all, not a null. The comparison is on compact text, so the order
// of the keys is checked as well.
TEST(RecordingCoordinatorRules, StateJsonLeavesOutAbsentKeysAndTheTranscriptUnlessAsked) {
    State state;
    state.revision = 7;
    state.title = "Sync";
    state.error = "Broken.";
    EXPECT_EQ(state.json(false).compact(), R"({"revision":7,"phase":"idle","title":"Sync","error":"Broken."})");
    EXPECT_EQ(state.json(true).compact(),
              R"({"revision":7,"phase":"idle","title":"Sync","transcript":[],"error":"Broken."})");
}

// --- Opening, closing, lock and events ---

TEST(RecordingCoordinator, OpenKeepsTheSameRootRefusesAnotherWhileRecordingAndStaleTickets) {
    SessionRig rig;
    rig.build();
    rig.open();
    // Opening publishes one update. This has to be an ASSERT, because the next line reads element
    // 0.
    ASSERT_EQ(rig.updates().size(), 1u);
    const auto revision = *(*rig.updates()[0]["state"])["revision"]->number();

    // The same root again changes the threshold only: no update.
    rig.open(5000);
    EXPECT_EQ(rig.updates().size(), 1u);

    rig.start();
    // A different root is refused while a recording runs, whereas the repeated open above, with
    // the same root, was accepted.
    EXPECT_EQ(SessionRig::failure([&] { rig.open(std::nullopt, "/elsewhere"); }), RecordingCoordinator::alreadyRunning);
    rig.coordinator->stop();

    // A ticket read before a close is stale once the close finished.
    const auto ticket = rig.coordinator->epoch();
    rig.coordinator->close();
    // close moves the epoch on, so the earlier ticket no longer matches and open throws
    // hostStopped. No recording runs at this point, so the refusal cannot come from the rule for a
    // second root.
    EXPECT_EQ(SessionRig::failure([&] {
                  rig.coordinator->open({"/elsewhere", JSValue(), std::nullopt}, ticket);
              }),
              RecordingCoordinator::hostStopped);

    // A reopen continues the revision: its first update is one above the last.
    const auto before = rig.updates();
    // Taken after the close, so it includes whatever the start, the stop and the close published.
    const auto last = *before.back()["revision"]->number();
    rig.open(std::nullopt, "/elsewhere");
    const auto after = rig.updates();
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(*after.back()["revision"]->number(), last + 1);
    // Makes sure the recording really moved the counter; otherwise a counter that began again on
    // reopening could pass the check above.
    EXPECT_GT(last, revision);
    EXPECT_EQ(*(*after.back()["state"])["phase"]->string(), "idle");
}

TEST(RecordingCoordinator, LevelsAreClampedAndOnlyTheRunningSessionsAreSent) {
    SessionRig rig;
    rig.build();
    rig.open();
    rig.start();
    struct Case {
        std::string session;
        double microphone;
        double systemAudio;
        // Empty when the event must produce no update.
        std::optional<std::pair<double, double>> sent;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Finite values are clamped to 0 through 1: 1.7 becomes 1.0 and -0.2 becomes 0.0. One channel
    // that is NaN or infinite drops the whole event, even if the other is valid. The last case is
    // dropped for its session, since "rec-1" is the one running.
    for (const Case& c : std::vector<Case>{{"rec-1", 1.7, -0.2, std::pair{1.0, 0.0}},
                                           {"rec-1", 0.25, 0.5, std::pair{0.25, 0.5}},
                                           {"rec-1", nan, 0.5, std::nullopt},
                                           {"rec-1", 0.5, std::numeric_limits<double>::infinity(), std::nullopt},
                                           {"rec-2", 0.5, 0.5, std::nullopt}}) {
        // Counted anew for each case, because the rig and its updates are shared by the whole
        // table.
        const auto before = rig.updates("levels").size();
        rig.recorder->emit(ScriptedRecorder::levels(c.session, c.microphone, c.systemAudio));
        const auto levels = rig.updates("levels");
        if (!c.sent) {
            EXPECT_EQ(levels.size(), before) << c.session << " " << c.microphone;
            continue;
        }
        ASSERT_EQ(levels.size(), before + 1);
        // Exact comparison is fine here: 0, 0.25, 0.5 and 1 have exact binary forms.
        EXPECT_EQ(*levels.back()["microphone"]->number(), c.sent->first);
        EXPECT_EQ(*levels.back()["systemAudio"]->number(), c.sent->second);
    }
    // Every update, of whatever kind, counts on from the one before.
    const auto all = rig.updates();
    // State and level updates share one counter. A step of exactly one also shows that the dropped
    // level events used up no revision.
    for (std::size_t index = 1; index < all.size(); ++index)
        EXPECT_EQ(*all[index]["revision"]->number(), *all[index - 1]["revision"]->number() + 1);
}

TEST(RecordingCoordinator, EventsDuringAStartAreBufferedBoundedAndPublishedAfterTheRecordingState) {
    SessionRig rig;
    rig.build();
    rig.open();
    // duringStart runs while the recorder is still starting, so these events arrive before the
    // start has finished.
    rig.recorder->change([&](ScriptedRecorder::Script& script) {
        script.duringStart = [&](const std::string& id) {
            rig.recorder->emit(ScriptedRecorder::levels(id, 0.5, 0.5));
            // More than the 2000 events that are kept. Each carries its index as n, which shows
            // afterwards which ones were lost: 0 to 1999 come through and 2000 to 2099 do not.
            for (int index = 0; index < 2100; ++index) {
                rig.recorder->emit(ScriptedRecorder::transcription(
                    id, R"({"type":"status","status":"listening","n":)" + std::to_string(index) + "}"));
            }
        };
    });
    rig.start(R"({"captureMode":"all-system","transcription":{"locale":"en-US"}})");
    const auto updates = rig.updates();
    // Starts one past the last index, so a transcription met before the "recording" state fails
    // the comparison below.
    std::size_t recordingAt = updates.size();
    std::vector<double> order;
    for (std::size_t index = 0; index < updates.size(); ++index) {
        const std::string kind = *updates[index]["kind"]->string();
        if (kind == "state" && *(*updates[index]["state"])["phase"]->string() == "recording") recordingAt = index;
        if (kind == "transcription") {
            EXPECT_GT(index, recordingAt);
            order.push_back(*(*updates[index]["event"])["n"]->number());
        }
        // The level event sent during the start is never published. It also takes none of the 2000
        // places, since that many transcription events still come out.
        EXPECT_NE(kind, "levels");
    }
    ASSERT_EQ(order.size(), 2000u);
    // ASSERT stops at the first wrong index; EXPECT could report up to 2000 failures for a single
    // shift.
    for (std::size_t index = 0; index < order.size(); ++index) ASSERT_EQ(order[index], static_cast<double>(index));
    // Events held back during the start still feed the state once they are released.
    EXPECT_EQ(*rig.state()["transcriptStatus"]->string(), "listening");
}

TEST(RecordingCoordinator, TheAssistantHearsEachDistinctContextOnce) {
    SessionRig rig;
    rig.build();
    rig.open();
    // Flushed before the base count is taken, so that contexts belonging to the open are not
    // counted with the two expected below.
    rig.coordinator->flushAssistantContext(std::nullopt);
    const auto opened = rig.stand.calls("assistant.context").size();
    rig.coordinator->recover("old-1");
    rig.coordinator->recover("old-2");  // another state update, the same context
    rig.coordinator->setLocked(true);
    rig.coordinator->setLocked(true);
    const auto contexts = rig.stand.calls("assistant.context");
    // Four calls give two contexts. The first recover changes the phase to "error" and the first
    // setLocked changes the lock; the repeats leave the content as it was and send nothing.
    ASSERT_EQ(contexts.size(), opened + 2);
    EXPECT_EQ(CoreLocalCalls::value(contexts[opened]).compact(),
              R"({"recording":{"phase":"error"},"sessionLocked":false})");
    EXPECT_EQ(CoreLocalCalls::value(contexts[opened + 1]).compact(),
              R"({"recording":{"phase":"error"},"sessionLocked":true})");
}

TEST(RecordingCoordinator, RecoverLeavesTheRunningSessionAloneAndMarksAnOldOne) {
    SessionRig rig;
    rig.build();
    rig.open();
    rig.start();
    const auto before = rig.updates().size();
    // The id is that of the running session, so the call does nothing: no update, no change of
    // phase and no interrupted title job.
    rig.coordinator->recover("rec-1");
    EXPECT_EQ(rig.updates().size(), before);
    EXPECT_EQ(rig.phase(), "recording");
    EXPECT_TRUE(rig.stand.calls("analysisJobs.interruptTitleRecording").empty());

    rig.coordinator->stop();
    rig.coordinator->recover("old");
    EXPECT_EQ(rig.phase(), "error");
    EXPECT_EQ(*rig.state()["error"]->string(),
              "The recorder stopped unexpectedly. Partial audio may be available in the library.");
    // The artifact of the earlier stop survives, although recover has put the state into "error".
    EXPECT_NE(rig.state()["lastArtifact"], nullptr);
}

TEST(RecordingCoordinator, ASecondCloseWaitsForTheFirst) {
    SessionRig rig;
    rig.build();
    rig.open();
    rig.start();
    auto stopGate = std::make_shared<Gate>();
    // Scripted after the start, so that it is the close's own stop that blocks in the recorder.
    rig.recorder->change([&](ScriptedRecorder::Script& script) { script.stopGate = stopGate; });
    std::thread first([&] { rig.coordinator->close(); });
    ASSERT_TRUE(rig.recorder->waitForCalls(2));  // the start, then the close's stop
    // Started only once the first close is known to be inside the recorder's stop, so it must find
    // a close in progress.
    std::thread second([&] { rig.coordinator->close(); });
    ASSERT_TRUE(rig.waitFor([&] {
        // The test points are added by the closing threads, so they are read under the rig's lock
        // while waiting.
        std::lock_guard guard(rig.lock);
        return !rig.testPoints.empty();
    }));
    // One entry for two closes: only the second had to wait.
    EXPECT_EQ(rig.testPoints, std::vector<std::string>{"close.waiting"});
    // Must come before the joins, because the first close cannot return while the recorder's stop
    // is held.
    stopGate->open();
    first.join();
    second.join();
    // Closing a running recording ends like a normal stop, in "idle" and with the artifact kept.
    EXPECT_EQ(rig.phase(), "idle");
    EXPECT_NE(rig.state()["lastArtifact"], nullptr);
}

// --- Starting ---

TEST(RecordingCoordinatorStart, TheMicrophoneDecision) {
    struct Case {
        std::string name;
        std::function<void(SessionRig&)> shell;
        std::string failure;
    };
    const std::string notGranted =
        "Microphone access was not granted. Allow Orvane in your microphone privacy settings, then try again.";
    // A start is refused only when the user was asked and the status is "denied" or "restricted".
    // "denied" without having asked lets the start go on, and so does a shell that fails to
    // answer.
    for (const Case& c : std::vector<Case>{
             {"denied", [](SessionRig& rig) { rig.shell->answer("microphone", R"({"asked":true,"status":"denied"})"); },
              notGranted},
             {"restricted",
              [](SessionRig& rig) { rig.shell->answer("microphone", R"({"asked":true,"status":"restricted"})"); },
              notGranted},
             {"granted",
              [](SessionRig& rig) { rig.shell->answer("microphone", R"({"asked":true,"status":"granted"})"); }, "none"},
             {"not asked",
              [](SessionRig& rig) { rig.shell->answer("microphone", R"({"asked":false,"status":"denied"})"); }, "none"},
             {"shell failed", [](SessionRig& rig) { rig.shell->fail("microphone", "No window."); }, "none"},
         }) {
        SessionRig rig;
        rig.build();
        rig.open();
        c.shell(rig);
        const auto before = rig.updates().size();
        // With the third argument true, the start puts one microphone question to the shell.
        EXPECT_EQ(SessionRig::failure([&] { rig.start(SessionRig::allSystem, std::nullopt, true); }), c.failure)
            << c.name;
        EXPECT_EQ(rig.shell->count("microphone"), 1u) << c.name;
        if (c.failure != "none") {
            // The refusal is thrown before anything is published, so there is neither a
            // "preparing" nor an "error" state, unlike failures later in the start.
            EXPECT_EQ(rig.updates().size(), before) << c.name;  // the state is untouched
            EXPECT_EQ(rig.phase(), "idle");
        } else {
            EXPECT_EQ(rig.phase(), "recording") << c.name;
        }
    }
}

TEST(RecordingCoordinatorStart, LockingDuringTheMicrophonePromptFailsEvenAfterUnlocking) {
    SessionRig rig;
    rig.build();
    rig.open();
    std::string failure;
    // The start blocks while the question is open, so it needs its own thread while the test
    // changes the lock.
    std::thread starting(
        [&] { failure = SessionRig::failure([&] { rig.start(SessionRig::allSystem, std::nullopt, true); }); });
    // Without this wait the lock could be set and released before the start began, and the case
    // would test nothing.
    ASSERT_TRUE(rig.shell->waitForQuestion("microphone"));
    rig.coordinator->setLocked(true);
    // The lock is off again by now. A check of the current lock alone would miss the change, so
    // the start has to notice that a lock happened in between.
    rig.coordinator->setLocked(false);
    // The join also makes it correct to read failure here, since the other thread writes it
    // without a mutex.
    starting.join();
    EXPECT_EQ(failure, RecordingCoordinator::lockedDuringStart);
    EXPECT_EQ(rig.phase(), "idle");
    // Locked, a start is refused at once.
    rig.coordinator->setLocked(true);
    EXPECT_EQ(SessionRig::failure([&] { rig.start(); }), RecordingCoordinator::unlockFirst);
}

TEST(RecordingCoordinatorStart, AutomaticStartsAskTheAssistantAgain) {
    {
        SessionRig rig;
        rig.build();
        rig.open();
        // Allowed but no longer current, which counts as a start that came too late.
        rig.stand.answer("assistant.admission.recheck", R"({"allowed":true,"current":false})");
        EXPECT_EQ(SessionRig::failure([&] { rig.start(SessionRig::allSystem, "auto-1"); }),
                  RecordingCoordinator::automaticTimeout);
        // Unlike a refused microphone, this failure is published: the phase is "error" and the
        // state carries the same text that was thrown.
        EXPECT_EQ(rig.phase(), "error");
        EXPECT_EQ(*rig.state()["error"]->string(), RecordingCoordinator::automaticTimeout);
        EXPECT_EQ(CoreLocalCalls::value(rig.stand.calls("assistant.admission.recheck")[0]).compact(),
                  R"({"startId":"auto-1"})");
    }
    {
        // No processing in the answer: briefs are off.
        SessionRig rig;
        rig.build();
        rig.open();
        rig.stand.answer("assistant.admission.recheck", R"({"allowed":true,"current":true})");
        rig.start(SessionRig::allSystem, "auto-1");
        EXPECT_EQ(CoreLocalCalls::value(rig.stand.calls("briefJobs.recordingChoice")[0]).compact(),
                  R"({"calendarTarget":"off","root":"/recordings"})");
        // An automatic start does not go through the preparation used for a manual Calendar
        // association.
        EXPECT_TRUE(rig.stand.calls("assistant.manual.prepare").empty());
    }
    {
        SessionRig rig;
        rig.build();
        rig.open();
        rig.stand.answer("assistant.admission.recheck", R"({"allowed":true,"current":true})");
        // The event lasts 1714557600000 - 1714554000000 = 3600000 ms, one hour.
        const std::string occurrence =
            R"({"calendarId":"c","seriesId":"s","occurrenceStartMs":1714554000000,"startMs":1714554000000,"endMs":1714557600000})";
        EXPECT_EQ(SessionRig::failure([&] {
                      rig.start(R"({"captureMode":"all-system","calendarOccurrence":)" + occurrence + "}", "auto-1");
                  }),
                  "Automatic recording cannot use a manual Calendar association.");
        // The contradictory request is turned down before the state changes, so the phase stays
        // "idle" and not "error".
        EXPECT_EQ(rig.phase(), "idle");
    }
}

TEST(RecordingCoordinatorStart, CalendarAssociation) {
    const std::string occurrence =
        R"({"calendarId":"c","seriesId":"s","occurrenceStartMs":1714554000000,"startMs":1714554000000,"endMs":1714557600000})";
    const std::string request = R"({"captureMode":"all-system","calendarOccurrence":)" + occurrence + "}";
    // 254 characters: 250 letters with two spaces on each side. Trimming must come before the cut
    // to 200; the other way round would leave two spaces and 198 letters.
    const std::string longTitle = "  " + std::string(250, 't') + "  ";
    {
        // The event's title replaces a placeholder, cut to 200 units; the
        // association hears of the started session.
        SessionRig rig;
        rig.build();
        rig.open();
        // The association id from this answer is sent back later, with either
        // "assistant.manual.started" or "assistant.manual.failed".
        rig.stand.answer("assistant.manual.prepare", R"({"associationId":"as-1"})");
        rig.stand.answer("assistant.manual.beforeDispatch",
                         R"({"title":")" + longTitle + R"(","processing":{"briefTarget":"codex"}})");
        rig.start(request);
        EXPECT_EQ(*rig.state()["title"]->string(), std::string(200, 't'));
        // The recorder receives the final title too, so the replacement and the cut happen before
        // it is asked to start.
        EXPECT_EQ(rig.recorder->titles(), std::vector<std::string>{std::string(200, 't')});
        EXPECT_EQ(CoreLocalCalls::value(rig.stand.calls("assistant.manual.started")[0]).compact(),
                  R"({"associationId":"as-1","sessionId":"rec-1"})");
        // The briefTarget from the beforeDispatch answer is passed on as the calendar's choice for
        // briefs.
        EXPECT_EQ(CoreLocalCalls::value(rig.stand.calls("briefJobs.recordingChoice")[0]).compact(),
                  R"({"calendarTarget":"codex","root":"/recordings"})");
    }
    {
        // A user title stays; a failed creation is reported as dispatched.
        SessionRig rig;
        rig.build();
        rig.open();
        rig.stand.answer("assistant.manual.prepare", R"({"associationId":"as-1"})");
        // Offers a title that must lose against "Mine", because the request marks its title as
        // coming from the user.
        rig.stand.answer("assistant.manual.beforeDispatch", R"({"title":"Planning"})");
        rig.recorder->change([](ScriptedRecorder::Script& script) { script.startFailure = "Microphone is busy."; });
        EXPECT_EQ(
            SessionRig::failure([&] {
                rig.start(R"({"captureMode":"all-system","title":"Mine","titleOrigin":"user","calendarOccurrence":)" +
                          occurrence + "}");
            }),
            "Microphone is busy.");
        EXPECT_EQ(rig.recorder->titles(), std::vector<std::string>{"Mine"});
        // dispatched is true because the recorder had already been asked, even though it then
        // failed.
        EXPECT_EQ(CoreLocalCalls::value(rig.stand.calls("assistant.manual.failed")[0]).compact(),
                  R"({"associationId":"as-1","dispatched":true})");
    }
    {
        // A refusal before creation: not dispatched; the assistant's own words reach the user.
        SessionRig rig;
        rig.build();
        rig.open();
        rig.stand.answer("assistant.manual.prepare", R"({"associationId":"as-1"})");
        rig.stand.fail("assistant.manual.beforeDispatch", "The selected event changed or is unavailable.");
        // The report of the failure fails as well. The user then sees the first message followed
        // by the warning about the safeguards, and neither hides the other.
        rig.stand.fail("assistant.manual.failed", "Down.");
        EXPECT_EQ(SessionRig::failure([&] { rig.start(request); }),
                  "The selected event changed or is unavailable. Calendar recording safeguards could not be updated. "
                  "Pause automatic recording before trying again.");
        // false here, because the refusal came before the recorder was asked. The call is recorded
        // even though its answer is an error.
        EXPECT_EQ(CoreLocalCalls::value(rig.stand.calls("assistant.manual.failed")[0]).compact(),
                  R"({"associationId":"as-1","dispatched":false})");
        EXPECT_EQ(*rig.state()["error"]->string(),
                  "The selected event changed or is unavailable. Calendar recording safeguards could not be updated. "
                  "Pause automatic recording before trying again.");
    }
    {
        // A prepare answer without an association id.
        SessionRig rig;
        rig.build();
        rig.open();
        // The id is a number and not a string, so the answer is unusable and the start ends with
        // the general sentence.
        rig.stand.answer("assistant.manual.prepare", R"({"associationId":7})");
        EXPECT_EQ(SessionRig::failure([&] { rig.start(request); }), "Orvane could not finish that. Try again.");
        // Without a usable id there is no association whose failure could be reported.
        EXPECT_TRUE(rig.stand.calls("assistant.manual.failed").empty());
    }
}

TEST(RecordingCoordinatorStart, AutomationChoicesOnlyAddWarnings) {
    struct Case {
        std::string name;
        std::function<void(SessionRig&)> setup;
        std::string warning;
    };
    // In each case the recording itself starts; the failed helper only leaves a sentence in the
    // session. When both choices are late the two sentences are joined, the brief's first.
    for (const Case& c : std::vector<Case>{
             {"brief failed", [](SessionRig& rig) { rig.stand.fail("briefJobs.recordingChoice"); },
              "Automatic briefs are unavailable. You can still record and generate a brief manually afterward."},
             {"analysis failed", [](SessionRig& rig) { rig.stand.fail("analysisJobs.recordingChoice"); },
              "Automatic meeting analysis is unavailable. You can still record and analyze the meeting manually "
              "afterward."},
             {"both late",
              [](SessionRig& rig) {
                  auto release = rig.release;
                  // Neither choice answers until release is opened, which this test does not do
                  // before the start returns. The start must therefore go on without them when the
                  // grace time is over.
                  auto hold = [release](const JSONValue&) -> JSONValue {
                      release->wait();
                      return JSONValue::parse("{}");
                  };
                  rig.stand.answer("briefJobs.recordingChoice", hold);
                  rig.stand.answer("analysisJobs.recordingChoice", hold);
              },
              "Automatic brief settings could not be checked in time. This recording will not create a brief "
              "automatically; generate one manually afterward. Automatic analysis settings could not be checked in "
              "time. This recording will not be analyzed automatically."},
             {"title enrollment failed", [](SessionRig& rig) { rig.stand.fail("analysisJobs.enrollTitleRecording"); },
              "Recording started, but its conversation title could not be scheduled. You can rename the meeting "
              "yourself."},
         }) {
        SessionRig rig;
        // Kept short, because the late case has to wait it out.
        rig.build([](RecordingCoordinator::Options& options) { options.grace = 0.5; });
        rig.open();
        c.setup(rig);
        const JSValue session = rig.start();
        // Checked with ASSERT before the text is read, since an absent key gives a null pointer.
        ASSERT_NE(session["automationWarning"], nullptr) << c.name << session.compact();
        EXPECT_EQ(*session["automationWarning"]->string(), c.warning) << c.name;
        EXPECT_EQ(rig.phase(), "recording");
    }
}

TEST(RecordingCoordinatorStart, FailuresAfterAcceptanceEndInTheErrorPhase) {
    {
        // A deadline already past: cleanup is never asked to stop.
        SessionRig rig;
        rig.build();
        rig.open();
        // Moves the rig's clock on by 700000 ms, or 11 minutes 40 seconds, while the start is
        // fetching the analysis choice. The deadline has thus passed before the next step, which
        // would be stopping the cleanup.
        rig.stand.answer("analysisJobs.recordingChoice", [&rig](const JSONValue&) {
            rig.skewMs = 700'000;
            return JSONValue::parse(R"({"analyze":true})");
        });
        EXPECT_EQ(SessionRig::failure([&] { rig.start(); }), RecordingCoordinator::manualTimeout);
        EXPECT_TRUE(rig.stand.calls("cleanup.stop").empty());
        EXPECT_EQ(rig.phase(), "error");
        EXPECT_FALSE(rig.work->state().busy);
    }
    {
        struct Case {
            std::string name;
            std::function<void(SessionRig&)> setup;
            std::string failure;
        };
        // Each case fails at a different step. The error code matters for cleanup: a plain refusal
        // shows its own words, while the failure with -32602 is replaced by a general sentence.
        for (const Case& c : std::vector<Case>{
                 {"cleanup refused", [](SessionRig& rig) { rig.stand.fail("cleanup.stop", "Cleanup is saving."); },
                  "Cleanup is saving."},
                 {"cleanup broke", [](SessionRig& rig) { rig.stand.fail("cleanup.stop", "Bad params.", -32602); },
                  "Audio cleanup could not finish. Your original recording is unchanged."},
                 {"recorder failed",
                  [](SessionRig& rig) {
                      rig.recorder->change(
                          [](ScriptedRecorder::Script& script) { script.startFailure = "No microphone."; });
                  },
                  "No microphone."},
                 {"capture ended before the start returned",
                  [](SessionRig& rig) {
                      // Two ends arrive before the start returns and the first one decides the
                      // error. Its reason is used as it stands, without the "ended unexpectedly"
                      // wording that a running recording gets.
                      rig.recorder->change([&rig](ScriptedRecorder::Script& script) {
                          script.duringStart = [&rig](const std::string& id) {
                              rig.recorder->emit(ScriptedRecorder::ended(id, "system-audio", "Capture stopped."));
                              rig.recorder->emit(ScriptedRecorder::ended(id, std::nullopt, "Second end."));
                          };
                      });
                  },
                  "Capture stopped."},
             }) {
            SessionRig rig;
            rig.build();
            rig.open();
            c.setup(rig);
            EXPECT_EQ(SessionRig::failure([&] { rig.start(); }), c.failure) << c.name;
            EXPECT_EQ(rig.phase(), "error") << c.name;
            EXPECT_EQ(*rig.state()["error"]->string(), c.failure) << c.name;
            EXPECT_EQ(rig.state()["session"], nullptr);
            // Neither the intent nor the recording lease outlives the failure.
            EXPECT_FALSE(rig.work->state().busy) << c.name;
            // The caller learns of the end from the failed start and the state, so no separate
            // "capture-ended" update is sent.
            EXPECT_TRUE(rig.updates("capture-ended").empty()) << c.name;
            // After a failure the next start is accepted again.
            rig.recorder->change([](ScriptedRecorder::Script& script) {
                // Clears the failure or callback of this case, so that the next start runs
                // normally; the new id keeps that session apart from the failed one.
                script = ScriptedRecorder::Script();
                script.nextId = "rec-2";
            });
            // Two of the cases made this call fail, so it must answer again before the retry.
            rig.stand.answer("cleanup.stop", "{}");
            EXPECT_EQ(SessionRig::failure([&] { rig.start(); }), "none") << c.name;
        }
    }
}

TEST(RecordingCoordinatorStart, ACloseDuringTheStartInterruptsTheRecorder) {
    SessionRig rig;
    rig.build();
    rig.open();
    // Declared outside the callback, because the thread starts while the recorder is starting and
    // is joined only after the start has failed.
    std::thread closing;
    rig.recorder->change([&](ScriptedRecorder::Script& script) {
        script.duringStart = [&](const std::string&) {
            const auto epoch = rig.coordinator->epoch();
            // The close needs a thread of its own, since the recorder's start is held up until
            // this callback returns.
            closing = std::thread([&] { rig.coordinator->close(); });
            // Holds the recorder until the close has changed the epoch. Without it the start could
            // finish first, and the close would merely stop a running recording.
            EXPECT_TRUE(testing::cameWithin([&] { return rig.coordinator->epoch() != epoch; },
                                            "the close to begin a new epoch"));
        };
    });
    EXPECT_EQ(SessionRig::failure([&] { rig.start(); }), RecordingCoordinator::setupInterrupted);
    closing.join();
    const auto interrupts = rig.recorder->interrupts();
    // The recorder had already given the session an id, so it must be told to interrupt that
    // session even though the start never succeeded.
    EXPECT_NE(std::find(interrupts.begin(), interrupts.end(), std::optional<std::string>("rec-1")), interrupts.end());
    // An interrupted start ends in "error", whereas closing a running recording ends in "idle".
    EXPECT_EQ(rig.phase(), "error");
    EXPECT_FALSE(rig.work->state().busy);
}

// --- Stopping and ending ---

TEST(RecordingCoordinatorStop, ConcurrentStopsShareOneArtifact) {
    SessionRig rig;
    rig.build();
    rig.open();
    rig.start();
    auto stopGate = std::make_shared<Gate>();
    rig.recorder->change([&](ScriptedRecorder::Script& script) { script.stopGate = stopGate; });
    JSValue first;
    JSValue second;
    std::thread a([&] { first = rig.coordinator->stop(); });
    // The start and the first stop make two calls. From here on, thread a is known to be inside
    // the recorder's stop.
    ASSERT_TRUE(rig.recorder->waitForCalls(2));
    std::thread b([&] { second = rig.coordinator->stop(); });
    // An end while the stop runs is ignored.
    rig.recorder->emit(ScriptedRecorder::ended("rec-1", "microphone", "gone"));
    // Gives thread b time to enter its stop while the first is still held. A stop that begins
    // after the recording has ended throws noActiveRecording instead of sharing the artifact.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stopGate->open();
    a.join();
    b.join();
    EXPECT_EQ(first.compact(), second.compact());
    // The recorder was stopped once, and both callers received that one result.
    EXPECT_EQ(rig.recorder->stops(), 1);
    const auto phases = rig.phases();
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "stopping"), 1);
    EXPECT_EQ(phases.back(), "idle");
    // The end sent during the stop left no update behind, and the recording still finished in
    // "idle".
    EXPECT_TRUE(rig.updates("capture-ended").empty());
    EXPECT_EQ(rig.state()["lastArtifact"]->compact(), first.compact());
    EXPECT_FALSE(rig.work->state().recordingActive);
}

TEST(RecordingCoordinatorStop, OnlyARunningRecordingStops) {
    SessionRig rig;
    rig.build();
    rig.open();
    EXPECT_EQ(SessionRig::failure([&] { rig.coordinator->stop(); }), RecordingCoordinator::noActiveRecording);
    auto startGate = std::make_shared<Gate>();
    // Keeps the recorder's start from returning, so that the phase stays "preparing" while a stop
    // is tried.
    rig.recorder->change([&](ScriptedRecorder::Script& script) { script.startGate = startGate; });
    std::thread starting([&] { rig.start(); });
    ASSERT_TRUE(rig.recorder->waitForCalls(1));
    EXPECT_EQ(rig.phase(), "preparing");
    // A recording that is still being prepared cannot be stopped, and the refusal does not disturb
    // the start, which then completes.
    EXPECT_EQ(SessionRig::failure([&] { rig.coordinator->stop(); }), RecordingCoordinator::noActiveRecording);
    startGate->open();
    starting.join();
    // A failed stop ends in "error" with the recorder's words.
    rig.recorder->change([](ScriptedRecorder::Script& script) { script.stopFailure = "Disk full."; });
    EXPECT_EQ(SessionRig::failure([&] { rig.coordinator->stop(); }), "Disk full.");
    EXPECT_EQ(rig.phase(), "error");
    // The recording lease is given back even when the recorder could not stop properly; otherwise
    // the work would stay marked as recording.
    EXPECT_FALSE(rig.work->state().recordingActive);
}

TEST(RecordingCoordinatorStop, ShortRecordingsAreOfferedForDiscarding) {
    struct Case {
        std::int64_t durationMs;
        std::optional<std::string> shellAnswer;
        bool offered;
        bool discarded;
    };
    // The threshold is 5000 ms. 4000 is below it and is offered, while exactly 5000 is not short
    // and the shell is not asked. The recording counts as discarded only if the shell answers
    // trashed as true; a false or a failed question keeps it.
    for (const Case& c : std::vector<Case>{{4000, R"({"trashed":true})", true, true},
                                           {4000, R"({"trashed":false})", true, false},
                                           {4000, std::nullopt, true, false},
                                           {5000, R"({"trashed":true})", false, false}}) {
        SessionRig rig;
        rig.build();
        rig.open(5000);
        if (c.shellAnswer) {
            rig.shell->answer("discard", *c.shellAnswer);
        } else {
            rig.shell->fail("discard", "No window.");
        }
        rig.recorder->change([&](ScriptedRecorder::Script& script) { script.durationMs = c.durationMs; });
        rig.start();
        const JSValue artifact = rig.coordinator->stop();
        const std::string name = std::to_string(c.durationMs) + " " + c.shellAnswer.value_or("failed");
        EXPECT_EQ(rig.shell->count("discard"), c.offered ? 1u : 0u) << name;
        if (c.discarded) {
            ASSERT_NE(artifact["discarded"], nullptr) << name;
            EXPECT_EQ(artifact["discarded"]->compact(), R"({"reason":"short","thresholdMs":5000})");
            // "discarded" is appended after the artifact's other keys.
            EXPECT_EQ(artifact.object()->keys().back(), "discarded");
            // A discarded recording is not read back from the library. For a kept one the branch
            // below expects "library.get", and waits for it because the call may come after stop
            // has returned.
            EXPECT_TRUE(rig.stand.calls("library.get").empty()) << name;
            EXPECT_TRUE(rig.stand.waitFor("analysisJobs.interruptTitleRecording")) << name;
        } else {
            EXPECT_EQ(artifact["discarded"], nullptr) << name;
            EXPECT_TRUE(rig.stand.waitFor("library.get")) << name;
        }
    }
}

TEST(RecordingCoordinatorStop, TheSourceIsRememberedAndOnlyTheLatestResultAnnounced) {
    SessionRig rig;
    rig.build();
    rig.open();
    // Holds the first save back until the second session's result has been announced, so that the
    // older result becomes the late one.
    auto firstWrite = std::make_shared<Gate>();
    // Atomic, because the save handler counts here while the test thread reads it.
    std::atomic<int> writes{0};
    rig.stand.answer("recording.preferences.rememberSelection", [&writes, firstWrite](const JSONValue&) {
        // Only the first save waits; the second goes straight through.
        if (++writes == 1) firstWrite->wait();
        return JSONValue::parse("{}");
    });
    rig.recorder->change(
        [](ScriptedRecorder::Script& script) { script.captureTarget = R"({"id":"us.zoom.xos","name":"Zoom"})"; });
    rig.start(R"({"captureMode":"selected-app","captureTarget":{"id":"us.zoom.xos","name":"Zoom"}})");
    rig.coordinator->stop();
    ASSERT_TRUE(rig.stand.waitFor("recording.preferences.rememberSelection"));
    rig.recorder->change([](ScriptedRecorder::Script& script) {
        script.nextId = "rec-2";
        // Without this the second session would still report the application of the first, though
        // it was started for the whole system.
        script.captureTarget.reset();
    });
    rig.start();
    rig.coordinator->stop();
    // Must succeed while the first save is still held, since the gate opens only on the next line.
    ASSERT_TRUE(rig.waitFor([&] { return !rig.notified("recording.session.preferences").empty(); }));
    firstWrite->open();
    ASSERT_TRUE(rig.waitFor([&] { return writes == 2; }));
    // That something does not happen cannot be waited for, so this leaves time for a late
    // announcement of "rec-1" to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto announced = rig.notified("recording.session.preferences");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].compact(), R"({"sessionId":"rec-2","status":"saved"})");
    const auto selections = rig.stand.calls("recording.preferences.rememberSelection");
    ASSERT_EQ(selections.size(), 2u);
    // The capture target of the session is saved under the key "application". The whole-system
    // recording below has no such key.
    EXPECT_EQ(CoreLocalCalls::value(selections[0]).compact(),
              R"({"application":{"id":"us.zoom.xos","name":"Zoom"},"captureMode":"selected-app"})");
    EXPECT_EQ(CoreLocalCalls::value(selections[1]).compact(), R"({"captureMode":"all-system"})");
}

TEST(RecordingCoordinatorStop, LiveTranscriptionFeedsTheState) {
    SessionRig rig;
    rig.build();
    rig.open();
    rig.start(R"({"captureMode":"all-system","transcription":{"locale":"en-US"}})");
    const std::string segment =
        R"({"type":"segment","segment":{"id":"s1","source":"microphone","startMs":0,"endMs":900,"text":"Hi","isFinal":false}})";
    rig.recorder->emit(ScriptedRecorder::transcription("rec-1", segment));
    // Belongs to a session that is not running, so it must change neither the transcript nor the
    // updates.
    rig.recorder->emit(ScriptedRecorder::transcription("rec-2", segment));
    rig.recorder->emit(ScriptedRecorder::transcription("rec-1", R"({"type":"status","status":"error"})"));
    const JSValue state = rig.state();
    EXPECT_EQ(state["transcript"]->array()->size(), 1u);
    EXPECT_EQ(*state["transcriptStatus"]->string(), "error");
    // A transcription error only adds a warning to the state; the recording goes on and is stopped
    // normally below.
    EXPECT_EQ(*state["transcriptWarning"]->string(), "Local transcription stopped. Audio recording continues.");
    const auto events = rig.updates("transcription");
    // Three events were sent and two published: the segment and the status for "rec-1".
    ASSERT_EQ(events.size(), 2u);
    // The emitted JSON had no sessionId; it is added to the event before publishing.
    EXPECT_EQ(*(*events[1]["event"])["sessionId"]->string(), "rec-1");
    // A state update carries "transcript": [] only while the list is empty.
    rig.coordinator->stop();
    // The states up to "recording" were published before any segment came, so they carry the empty
    // list. From "stopping" on the list has one entry and the key is left out. The first "idle"
    // state has no artifact yet and is not checked.
    for (const auto& update : rig.updates("state")) {
        const JSValue& published = *update["state"];
        const std::string phase = *published["phase"]->string();
        if (phase == "preparing" || phase == "recording") {
            EXPECT_EQ(published["transcript"]->compact(), "[]") << phase;
        } else if (phase != "idle" || published["lastArtifact"]) {
            EXPECT_EQ(published["transcript"], nullptr) << published.compact();
        }
    }
    // The segment is still there: reading the state directly returns the full transcript that the
    // published updates leave out.
    EXPECT_EQ(rig.state()["transcript"]->array()->size(), 1u);
}

TEST(RecordingCoordinatorStop, ACaptureEndNamesItsSource) {
    struct Case {
        std::string request;
        // Empty when the end concerns the capture as a whole. It then arrives as "capture-error"
        // and not as "capture-ended".
        std::optional<std::string> source;
        std::string reason;
        std::string error;
        std::string update;
    };
    const std::string app = R"({"captureMode":"selected-app","captureTarget":{"id":"us.zoom.xos","name":"Zoom"}})";
    // The name depends on the mode: "system-audio" reads as "Computer audio" for the whole system
    // but as "Application audio" for a selected app. With a source the reason is trimmed and
    // appended; without one it is the entire message and keeps its spaces.
    for (const Case& c : std::vector<Case>{
             {SessionRig::allSystem, "microphone", "  unplugged\n", "Microphone ended unexpectedly. unplugged",
              R"("source":"microphone")"},
             {SessionRig::allSystem, "system-audio", "", "Computer audio ended unexpectedly.",
              R"("source":"system-audio")"},
             {app, "system-audio", " quit ", "Application audio ended unexpectedly. quit",
              R"("source":"system-audio")"},
             {SessionRig::allSystem, std::nullopt, " Storage failed. ", " Storage failed. ",
              R"("message":" Storage failed. ")"},
         }) {
        SessionRig rig;
        rig.build();
        rig.open();
        rig.start(c.request);
        rig.recorder->emit(ScriptedRecorder::ended("rec-1", c.source, c.reason));
        // The end is handled after emit, so the test has to wait. It accepts either kind of
        // update, so that a wrong kind fails at the count below and not as a timeout.
        ASSERT_TRUE(rig.waitFor(
            [&] { return !rig.updates("capture-ended").empty() || !rig.updates("capture-error").empty(); }));
        EXPECT_EQ(rig.phase(), "error");
        EXPECT_EQ(*rig.state()["error"]->string(), c.error);
        const auto ended = rig.updates(c.source ? "capture-ended" : "capture-error");
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_NE(ended[0].compact().find(c.update), std::string::npos) << ended[0].compact();
        EXPECT_FALSE(rig.work->state().recordingActive);
        const auto interrupts = rig.recorder->interrupts();
        // The recorder is told to interrupt the session after its capture has ended.
        EXPECT_EQ(interrupts.back(), std::optional<std::string>("rec-1"));
        // The end has already closed the session, so a later stop finds nothing to stop.
        EXPECT_EQ(SessionRig::failure([&] { rig.coordinator->stop(); }), RecordingCoordinator::noActiveRecording);
    }
}

}  // namespace recording_coordinator_tests
}  // namespace orvane
