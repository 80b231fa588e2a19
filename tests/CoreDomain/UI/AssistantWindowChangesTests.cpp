/*
 * Checks how the window changes stored preferences, both by saving a whole document and by sending
 * single mutations. A change of preferences takes a calendar hold, reads the stored document,
 * merges the change, saves, has the assistant adopt it, publishes a snapshot and releases the
 * hold. The tests observe this path through the calls, shell requests and snapshots recorded by
 * the rig, and break it at chosen points with failing answers, hooks and gates. Baseline counts
 * are often taken after settle(), because publishing may still be under way when a change returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "CoreDomain/UI/AssistantWindowRig.hpp"

namespace orvane::ui_test {
namespace {

// Parentheses are needed: with braces this would be a string of two characters instead of 64.
const std::string fingerprintA(64, 'a');

// Parses the mutation from its JSON text, so the tests send the same shape a caller would.
JSValue change(const std::string& text) { return request(JSValue::parse(text)); }

// Rules made here differ only in their ids, the series id derived from them and the calendar. For
// "r1" the series is "s-r1".
MeetingAssistantPreferences::Rule storedRule(const std::string& id, const std::string& calendarId = "work") {
    MeetingAssistantPreferences::Rule rule;
    rule.id = id;
    rule.calendarId = calendarId;
    rule.seriesId = "s-" + id;
    rule.enabled = true;
    rule.meetingKeyFingerprint = fingerprintA;
    rule.scope = MeetingAssistantPreferences::Rule::Scope::occurrence(kNow);
    return rule;
}

TEST(AssistantWindowSaveTest, SavesOnlyThePlainSettings) {
    WindowRig rig;
    auto stored = WindowRig::calendarOn();
    stored.calendarRules = {storedRule("r1")};
    rig.save(stored);
    rig.settle();
    const auto revision = rig.window->revision();
    const auto sent = rig.sent().size();

    // Asks for two plain changes, the selection and assistance, together with different rules and
    // a pause. A full save must take the first two and leave rules and pause as stored, since
    // those have mutations of their own.
    auto asked = WindowRig::calendarOn({"work", "home"});
    asked.assistanceEnabled = true;
    asked.calendarRules = {storedRule("other")};
    asked.pausedUntilMs = MeetingAssistantPreferences::Pause::untilResumed();
    const JSValue params = request(asked.json());
    const JSValue answered = rig.window->save(&params);

    const auto now = rig.stored();
    EXPECT_TRUE(now.assistanceEnabled);
    EXPECT_EQ(now.selectedCalendarIds, (std::vector<std::string>{"work", "home"}));
    EXPECT_EQ(now.calendarRules, stored.calendarRules);
    EXPECT_EQ(now.pausedUntilMs, MeetingAssistantPreferences::Pause::none());
    EXPECT_EQ(*answered["revision"]->number(), static_cast<double>(revision + 1));
    // The answer holds the document as stored after the merge, not the one that was sent.
    EXPECT_EQ(answered["preferences"]->compact(), now.json().compact());
    rig.settle();
    ASSERT_EQ(rig.sent().size(), sent + 1);
    EXPECT_EQ(rig.sent()[sent], answered);
    // Unchanged launch at login: the shell is not asked to change it.
    EXPECT_TRUE(rig.shell.params("setLoginItem").empty());

    // The effects of one save, in order.
    rig.clearEffects();
    // Without launch at login changing, the shell was not asked at all. This reply lets the next
    // mutation, which does change it, go through.
    rig.shell.reply("setLoginItem", {JSValue(JSObject()), std::nullopt, false});
    const JSValue launch = change(R"({"type":"settings","patch":{"launchAtLogin":true}})");
    rig.window->mutate(&launch);
    std::vector<std::string> effects;
    // Recording setup and brief job calls are left out because their place in the sequence is not
    // part of what is checked.
    for (const auto& effect : rig.effects())
        if (effect.rfind("assistant.recordingSetup", 0) != 0 && effect.rfind("briefJobs", 0) != 0)
            effects.push_back(effect);
    // The hold comes before anything is read. The shell is asked whether login items are available
    // before the first read, and the login item is changed before the save. The second read
    // follows the shell's reply, so a document saved by someone else in the meantime is the one
    // merged into.
    const std::vector<std::string> order{
        "calendar.hold",      "shell loginItem",           "assistant.preferences.get",
        "shell setLoginItem", "assistant.preferences.get", "assistant.preferences.save",
        "assistant.adopt"};
    // Protects the iterator range of seven and the look at the last two entries below. Other
    // effects may stand between adoption and publishing.
    ASSERT_GE(effects.size(), order.size() + 2);
    EXPECT_EQ(std::vector<std::string>(effects.begin(), effects.begin() + 7), order);
    // The release comes after the snapshot is published, so the hold covers the whole change.
    EXPECT_EQ(effects.back(), "calendar.release");
    EXPECT_EQ(effects[effects.size() - 2], "publish");
    EXPECT_EQ(rig.shell.params("setLoginItem").back().compact(), R"({"openAtLogin":true})");
    EXPECT_TRUE(rig.stored().launchAtLogin);

    const JSValue none{JSObject()};
    EXPECT_EQ(refusal([&] { rig.window->save(&none); }).first, std::string(AssistantWindow::untrusted));
    // The request is present but has a text where a boolean belongs. This gets the message about
    // invalid settings, while the params without a request above were refused as untrusted.
    const JSValue broken = request(JSValue::parse(R"({"schemaVersion":1,"calendarEnabled":"yes"})"));
    EXPECT_EQ(refusal([&] { rig.window->save(&broken); }).first, "Choose valid Calendar settings. Nothing was saved.");
}

TEST(AssistantWindowSaveTest, LaunchAtLoginFollowsTheShell) {
    const std::string unavailable = AssistantWindow::loginItemUnavailable;
    // The two ways in which the shell can fail to offer a login item: saying so, or not answering
    // within the timeout. Both must lead to the same refusal.
    struct Case {
        const char* label;
        TestShell::Reply loginItem;
        double shellTimeout;
    };
    const std::vector<Case> cases{
        {"unavailable", {JSValue::parse(R"({"available":false,"active":false})"), std::nullopt, false}, 2.0},
        // Only the silence counts here, not how long the wait is.
        {"silent past the wait", {std::nullopt, std::nullopt, true}, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The timeout is set per case so that the silent one ends after half a second instead of
        // two.
        WindowRig rig({.shellTimeout = c.shellTimeout});
        rig.save(WindowRig::calendarOn());
        rig.settle();
        rig.shell.reply("loginItem", c.loginItem);
        const auto reads = rig.calls->count("assistant.preferences.get");
        const JSValue on = change(R"({"type":"settings","patch":{"launchAtLogin":true}})");
        EXPECT_EQ(refusal([&] { rig.window->mutate(&on); }), std::make_pair(unavailable, -32000));
        // The refusal comes from asking the shell, before the preferences are read, so nothing can
        // have been merged or saved.
        EXPECT_EQ(rig.calls->count("assistant.preferences.get"), reads);
        // Launch at login is already off, so this patch does not change it. The other setting is
        // saved even though login items are still unavailable, and the shell is not told to set
        // anything.
        const JSValue off = change(R"({"type":"settings","patch":{"launchAtLogin":false,"assistanceEnabled":true}})");
        rig.window->mutate(&off);
        EXPECT_TRUE(rig.stored().assistanceEnabled);
        EXPECT_TRUE(rig.shell.params("setLoginItem").empty());
    }
}

TEST(AssistantWindowSaveTest, AFailedSavePutsTheLoginItemBack) {
    WindowRig rig;
    rig.save(WindowRig::calendarOn());
    rig.shell.reply("setLoginItem", {JSValue(JSObject()), std::nullopt, false});
    // The login item is set before the save, so a save that fails leaves the shell ahead of the
    // stored document unless the window undoes it.
    rig.calls->fail("assistant.preferences.save", -32000, "The disk is full.");
    const auto revision = rig.window->revision();
    const JSValue on = change(R"({"type":"settings","patch":{"launchAtLogin":true}})");
    EXPECT_EQ(refusal([&] { rig.window->mutate(&on); }), std::make_pair(std::string("The disk is full."), -32000));
    const auto asked = rig.shell.params("setLoginItem");
    // The first request turns the login item on and the second, made after the failed save,
    // restores the stored value.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].compact(), R"({"openAtLogin":true})");
    EXPECT_EQ(asked[1].compact(), R"({"openAtLogin":false})");
    // A failed change does not count as a new revision.
    EXPECT_EQ(rig.window->revision(), revision);

    // A shell that refuses the change: nothing saved.
    rig.calls->clear("assistant.preferences.save");
    // The shell's own text reaches the caller here. The save is no longer set to fail, so the
    // refusal comes from the shell alone.
    rig.shell.reply("setLoginItem", {std::nullopt, std::string("Login items are managed elsewhere."), false});
    EXPECT_EQ(refusal([&] { rig.window->mutate(&on); }).first, "Login items are managed elsewhere.");
    EXPECT_FALSE(rig.stored().launchAtLogin);
}

TEST(AssistantWindowSaveTest, TheMergeTakesTheNewestDocument) {
    // Outlives the rig: the window's background build may still read while the rig closes.
    int reads = 0;
    WindowRig rig;
    rig.save(WindowRig::calendarOn());
    // Another writer saves between the two reads of the save.
    rig.calls->onCall("assistant.preferences.get", [&] {
        // Runs on the second read only, however many follow. The other writer's document is thus
        // stored after the first read and before the save.
        if (++reads == 2) rig.save(WindowRig::calendarOn({"home"}));
    });
    const JSValue patch = change(R"({"type":"settings","patch":{"assistanceEnabled":true}})");
    rig.window->mutate(&patch);
    const auto now = rig.stored();
    EXPECT_TRUE(now.assistanceEnabled);
    // A merge based on the first read would have brought "work" back. Having both the new
    // selection and assistance turned on shows that the patch was applied to the later document.
    EXPECT_EQ(now.selectedCalendarIds, std::vector<std::string>{"home"});
}

TEST(AssistantWindowChangeTest, ParamsAndParseComeBeforeAnyCall) {
    WindowRig rig;
    const std::string invalid = Mutation::invalidMessage;
    const auto calls = rig.calls->size();
    const JSValue empty{JSObject()};
    // A request key that is present but null or empty is an invalid mutation, while params without
    // the key are untrusted. The two are refused with different messages.
    const JSValue nullRequest = request(JSValue());
    const JSValue emptyRequest = request(JSValue(JSObject()));
    // A pause has its own mutation, so the settings patch does not accept the field.
    const JSValue badPatch = change(R"({"type":"settings","patch":{"pausedUntilMs":5}})");
    EXPECT_EQ(refusal([&] { rig.window->mutate(&empty); }),
              std::make_pair(std::string(AssistantWindow::untrusted), -32000));
    EXPECT_EQ(refusal([&] { rig.window->mutate(&nullRequest); }), std::make_pair(invalid, -32000));
    EXPECT_EQ(refusal([&] { rig.window->mutate(&emptyRequest); }), std::make_pair(invalid, -32000));
    EXPECT_EQ(refusal([&] { rig.window->mutate(&badPatch); }).first, Mutation::unsupportedSetting);
    // Refusals of this kind make no handler call and, as checked next, no shell request, so no
    // hold is taken either.
    EXPECT_EQ(rig.calls->size(), calls);
    EXPECT_TRUE(rig.shell.methods().empty());
}

TEST(AssistantWindowChangeTest, CalendarSelection) {
    WindowRig rig;
    auto preferences = WindowRig::calendarOn();
    preferences.calendarRemindersEnabled = true;
    rig.save(preferences);
    rig.settle();
    const auto revision = rig.window->revision();
    const auto sent = rig.sent().size();
    // Sends one selection change and returns the answered snapshot.
    auto select = [&](const std::string& id, bool selected) {
        const JSValue params = request(JSValue::obj(
            {{"type", JSValue("calendar-selection")}, {"calendarId", JSValue(id)}, {"selected", JSValue(selected)}}));
        return rig.window->mutate(&params);
    };

    // Already selected: saved unchanged, still adopted and published.
    const auto adopts = rig.calls->count("assistant.adopt");
    const JSValue same = select("work", true);
    EXPECT_EQ(rig.stored().selectedCalendarIds, std::vector<std::string>{"work"});
    EXPECT_EQ(rig.calls->count("assistant.adopt"), adopts + 1);
    // Selecting a calendar that is already selected still raises the revision by one, so callers
    // can count on a new snapshot after each accepted change.
    EXPECT_EQ(*same["revision"]->number(), static_cast<double>(revision + 1));
    rig.settle();
    EXPECT_EQ(rig.sent().size(), sent + 1);

    // The last one off: Calendar and its reminders off.
    select("work", false);
    auto now = rig.stored();
    EXPECT_TRUE(now.selectedCalendarIds.empty());
    EXPECT_FALSE(now.calendarEnabled);
    EXPECT_FALSE(now.calendarRemindersEnabled);
    // A first one on: Calendar on, reminders as they were.
    select("home", true);
    now = rig.stored();
    EXPECT_EQ(now.selectedCalendarIds, std::vector<std::string>{"home"});
    EXPECT_TRUE(now.calendarEnabled);
    // Reminders were on at the start but were stored as off when the last calendar went. Selecting
    // a calendar again does not bring the earlier value back.
    EXPECT_FALSE(now.calendarRemindersEnabled);
    select("work", true);
    // A newly selected calendar goes to the end of the list, so the order follows the choices made
    // and not the alphabet or the listing.
    EXPECT_EQ(rig.stored().selectedCalendarIds, (std::vector<std::string>{"home", "work"}));

    // Without full access, or for a calendar not listed: refused before any read.
    const std::string unavailable = AssistantWindow::calendarUnavailable;
    const auto reads = rig.calls->count("assistant.preferences.get");
    // Access is full at this point, so the refusal is due only to "travel" missing from the listed
    // calendars.
    EXPECT_EQ(refusal([&] { select("travel", true); }).first, unavailable);
    rig.events({}, "denied");
    // "work" is selected already, but asking to select it still needs full access.
    EXPECT_EQ(refusal([&] { select("work", true); }).first, unavailable);
    EXPECT_EQ(rig.calls->count("assistant.preferences.get"), reads);
    // Deselecting asks nothing of the calendar.
    const auto accessReads = rig.calls->count("calendar.access");
    select("home", false);
    // Access is denied here, yet the calendar can be taken off the list, because deselecting does
    // not check access.
    EXPECT_EQ(rig.calls->count("calendar.access"), accessReads);
    EXPECT_EQ(rig.stored().selectedCalendarIds, std::vector<std::string>{"work"});
}

TEST(AssistantWindowChangeTest, PausesAndRemovals) {
    WindowRig rig;
    auto preferences = WindowRig::calendarOn();
    // The store keeps rule ids distinct within a list, so one id names at
    // most one rule per list.
    preferences.calendarRules = {storedRule("r1"), storedRule("keep")};
    // The same id stands in both lists on purpose: each kind of removal must touch only its own
    // list.
    preferences.calendarReminderRules = {storedRule("r1")};
    preferences.pausedUntilMs = MeetingAssistantPreferences::Pause::until(kNow + kHour);
    rig.save(preferences);

    // Resuming clears a timed pause as well as an open one. The stored pause would otherwise have
    // lasted another hour.
    const JSValue resume = change(R"({"type":"pause","paused":false})");
    rig.window->mutate(&resume);
    EXPECT_EQ(rig.stored().pausedUntilMs, MeetingAssistantPreferences::Pause::none());
    const JSValue pause = change(R"({"type":"pause","paused":true})");
    rig.window->mutate(&pause);
    // The mutation has no end time, so a pause made by it lasts until it is resumed.
    EXPECT_EQ(rig.stored().pausedUntilMs, MeetingAssistantPreferences::Pause::untilResumed());

    const JSValue remove = change(R"({"type":"remove-rule","id":"r1"})");
    rig.window->mutate(&remove);
    auto now = rig.stored();
    ASSERT_EQ(now.calendarRules.size(), 1u);
    EXPECT_EQ(now.calendarRules[0].id, "keep");
    // Removing the processing rule leaves the reminder rule with the same id in place.
    EXPECT_EQ(now.calendarReminderRules.size(), 1u);

    const auto saves = rig.calls->count("assistant.preferences.save");
    const auto revision = rig.window->revision();
    // An id that names no rule is not an error. The document is saved with the same content, and
    // the revision still goes up by one.
    const JSValue unknown = change(R"({"type":"remove-reminder-rule","id":"nothing"})");
    rig.window->mutate(&unknown);
    EXPECT_EQ(rig.calls->count("assistant.preferences.save"), saves + 1);
    EXPECT_EQ(rig.window->revision(), revision + 1);
    EXPECT_EQ(rig.stored().json(), now.json());
    const JSValue removeReminder = change(R"({"type":"remove-reminder-rule","id":"r1"})");
    rig.window->mutate(&removeReminder);
    EXPECT_TRUE(rig.stored().calendarReminderRules.empty());
}

TEST(AssistantWindowChangeTest, JoinedCallChangesTakeNoLease) {
    WindowRig rig;
    rig.save(WindowRig::calendarOn());
    rig.settle();
    // Each case scripts its handler answer through arrange, then states the expected outcome and
    // whether a calendar hold is taken. Changes to a joined call go straight to the assistant and
    // need none; changes to the preferences do.
    struct Case {
        const char* label;
        std::string change;
        std::function<void(TestCalls&)> arrange;
        std::string expected;  // "ok" or the message
        bool leased;
    };
    // An association counts only if the answer has the boolean true: false and the text "yes" both
    // give the message that nothing was linked. Failures with -32603 are replaced by a message
    // that depends on the kind of change, while those with -32000 keep their text. Pausing and
    // resuming are the changes that take the hold, with success, a failing save and a failing
    // adoption.
    const std::vector<Case> cases{
        {"associated", R"({"type":"associate-manual-recording","callId":"c1","sessionId":"s1"})",
         [](TestCalls& c) { c.answer("assistant.associate", JSValue::parse(R"({"associated":true})")); }, "ok", false},
        {"not associated", R"({"type":"associate-manual-recording","callId":"c1","sessionId":"s1"})",
         [](TestCalls& c) { c.answer("assistant.associate", JSValue::parse(R"({"associated":false})")); },
         AssistantWindow::notLinked, false},
        {"association of another shape", R"({"type":"associate-manual-recording","callId":"c1","sessionId":"s1"})",
         [](TestCalls& c) { c.answer("assistant.associate", JSValue::parse(R"({"associated":"yes"})")); },
         AssistantWindow::notLinked, false},
        {"dismissed", R"({"type":"dismiss","callId":"c1"})",
         [](TestCalls& c) { c.answer("assistant.dismiss", JSValue(JSObject())); }, "ok", false},
        {"dismiss failing", R"({"type":"dismiss","callId":"c1"})",
         [](TestCalls& c) { c.fail("assistant.dismiss", -32603, "Internal."); }, AssistantWindow::unfinished, false},
        {"kept", R"({"type":"keep-recording","callId":"c1"})",
         [](TestCalls& c) { c.answer("assistant.keepRecording", JSValue(JSObject())); }, "ok", false},
        {"keep failing", R"({"type":"keep-recording","callId":"c1"})",
         [](TestCalls& c) { c.fail("assistant.keepRecording", -32000, "No recording to keep."); },
         "No recording to keep.", false},
        {"paused", R"({"type":"pause","paused":true})", [](TestCalls&) {}, "ok", true},
        {"a held change that fails", R"({"type":"pause","paused":true})",
         [](TestCalls& c) { c.fail("assistant.preferences.save", -32603, "Internal."); }, AssistantWindow::saveFailed,
         true},
        {"adoption failing", R"({"type":"pause","paused":false})",
         [](TestCalls& c) { c.fail("assistant.adopt", -32000, "The assistant is busy."); }, "The assistant is busy.",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.arrange(*rig.calls);
        // The counts are read anew for each case because all of them share one rig.
        const auto holds = rig.calls->count("calendar.hold");
        const auto releases = rig.calls->count("calendar.release");
        const auto revision = rig.window->revision();
        const auto sent = rig.sent().size();
        const JSValue params = change(c.change);
        EXPECT_EQ(refusal([&] { rig.window->mutate(&params); }).first, c.expected);
        EXPECT_EQ(rig.calls->count("calendar.hold"), holds + (c.leased ? 1 : 0));
        // The hold is released exactly once in the failing cases too. A hold left behind would
        // outlast the change it was taken for.
        EXPECT_EQ(rig.calls->count("calendar.release"), releases + (c.leased ? 1 : 0));
        if (c.leased) {
            ASSERT_FALSE(rig.calls->params("calendar.hold").empty()) << "calendar.hold was not called";
            // Hold and release carry equal params, so what is released is the hold this change
            // took.
            EXPECT_EQ(rig.calls->params("calendar.hold").back(), rig.calls->params("calendar.release").back());
        }
        rig.settle();
        const bool ok = c.expected == "ok";
        // Only a completed change raises the revision and publishes. Adoption comes after the
        // save, and a failure there gives neither.
        EXPECT_EQ(rig.window->revision(), revision + (ok ? 1 : 0));
        EXPECT_EQ(rig.sent().size(), sent + (ok ? 1 : 0));
        // Removes the scripted answers so that a failure set for one case does not reach the next.
        // The recorded params survive this, which the checks after the loop depend on.
        for (const char* method : {"assistant.associate", "assistant.dismiss", "assistant.keepRecording",
                                   "assistant.preferences.save", "assistant.adopt"})
            rig.calls->clear(method);
    }
    ASSERT_FALSE(rig.calls->params("assistant.keepRecording").empty()) << "assistant.keepRecording was not called";
    EXPECT_EQ(rig.calls->params("assistant.keepRecording").back().compact(), R"({"callId":"c1"})");
    ASSERT_FALSE(rig.calls->params("assistant.associate").empty()) << "assistant.associate was not called";
    // The mutation's type is dropped and only the two ids are passed to the assistant.
    EXPECT_EQ(rig.calls->params("assistant.associate").back().compact(), R"({"callId":"c1","sessionId":"s1"})");
}

TEST(AssistantWindowChangeTest, AStaleSaveIsRefusedAndTheOtherWriterStays) {
    WindowRig rig;
    rig.save(WindowRig::calendarOn());
    bool once = false;
    // Saves another document at the moment the window's own save is called, after both of its
    // reads. No merge can pick this one up, so the save itself has to notice that its base is out
    // of date.
    rig.calls->onCall("assistant.preferences.save", [&] {
        if (once) return;
        // Set before the inner save, so the hook cannot do its work a second time.
        once = true;
        rig.save(WindowRig::calendarOn({"home"}));
    });
    const JSValue pause = change(R"({"type":"pause","paused":true})");
    const auto outcome = refusal([&] { rig.window->mutate(&pause); });
    EXPECT_EQ(outcome.second, -32000);
    // The exact text is left open; only the code and the fact of a refusal are fixed here.
    EXPECT_NE(outcome.first, "ok");
    const auto now = rig.stored();
    EXPECT_EQ(now.selectedCalendarIds, std::vector<std::string>{"home"});
    // The pause is not stored, and the other writer's selection is: the refused save changed
    // nothing.
    EXPECT_EQ(now.pausedUntilMs, MeetingAssistantPreferences::Pause::none());
}

TEST(AssistantWindowChangeTest, ReadsGoOnWhileAChangeWaits) {
    WindowRig rig;
    rig.events({meeting("a")});
    rig.save(WindowRig::calendarOn());
    // Holds the change at adoption, which comes after the save, so the change is still unfinished
    // while the listing runs.
    auto gate = rig.calls->hold("assistant.adopt");
    const JSValue pause = change(R"({"type":"pause","paused":true})");
    Async changing([&] { return rig.window->mutate(&pause); });
    ASSERT_TRUE(gate->awaitWaiting());
    // Runs on this thread while the change is stopped. If listings had to wait for a running
    // change, this line would not return, because the gate opens only afterwards.
    EXPECT_EQ(rig.window->listOccurrences(&rig.emptyParams).array()->size(), 1u);
    gate->release();
    EXPECT_TRUE(changing.value()["revision"] != nullptr);
}

TEST(AssistantWindowChangeTest, BriefTargetsNeedAnOpenLibrary) {
    WindowRig rig;
    auto event = meeting("a");
    // The rule below covers a series, so the meeting is made a recurring one.
    event.isRecurring = true;
    rig.events({event});
    rig.save(WindowRig::calendarOn());
    const std::string fingerprint = *MeetingKey::fingerprint(*event.meetingKey);
    // Asks for a processing rule on the whole series, naming the meeting by its identity and the
    // fingerprint of its key, and adds a brief target, which is the part that depends on an open
    // library.
    const JSValue params = request(
        JSValue::obj({{"type", JSValue("processing-rule")},
                      {"scope", JSValue("series")},
                      {"action", JSValue("set")},
                      {"occurrence", CalendarOccurrenceIdentity{event.calendarId, event.seriesId,
                                                                event.occurrenceStartMs, event.startMs, event.endMs}
                                         .json()},
                      {"expectedMeetingKeyFingerprint", JSValue(fingerprint)},
                      {"briefTarget", JSValue("claude-cli")}}));
    EXPECT_EQ(refusal([&] { rig.window->mutate(&params); }).first, AssistantWindow::processingUnavailable);
    // With no library open there is no root to check the target against, so the change is refused
    // without asking.
    EXPECT_EQ(rig.calls->count("briefJobs.assertCalendarBriefTarget"), 0u);

    rig.openRoot("/library");
    // A library is open now but the check itself fails. The caller gets the same message as
    // before, not the internal text.
    rig.calls->fail("briefJobs.assertCalendarBriefTarget", -32603, "Internal.");
    EXPECT_EQ(refusal([&] { rig.window->mutate(&params); }).first, AssistantWindow::processingUnavailable);
    rig.calls->answer("briefJobs.assertCalendarBriefTarget", JSValue(JSObject()));
    rig.calls->clear("briefJobs.assertCalendarBriefTarget");
    rig.calls->answer("briefJobs.assertCalendarBriefTarget", JSValue(JSObject()));
    rig.window->mutate(&params);
    ASSERT_FALSE(rig.calls->params("briefJobs.assertCalendarBriefTarget").empty())
        << "briefJobs.assertCalendarBriefTarget was not called";
    // The root comes from the open library and not from the request; the target id is the brief
    // target the request named.
    EXPECT_EQ(rig.calls->params("briefJobs.assertCalendarBriefTarget").back().compact(),
              R"({"root":"/library","targetId":"claude-cli"})");
    // The two refused attempts stored nothing, so the accepted one leaves a single rule.
    ASSERT_EQ(rig.stored().calendarProcessingRules.size(), 1u);
    EXPECT_EQ(rig.stored().calendarProcessingRules[0].briefTarget, "claude-cli");
}

}  // namespace
}  // namespace orvane::ui_test
