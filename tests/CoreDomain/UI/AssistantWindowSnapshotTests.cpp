/*
 * Tests the JSON snapshot that the assistant window builds: which readings go into it, what stands
 * in for a reading that fails, and which failure refuses the snapshot outright. A test sets up a
 * WindowRig, scripts the answers of its call handlers and its shell, and then takes a snapshot
 * from a request or from the list of sent ones. expectWireSnapshot checks that the generated wire
 * record accepts the result without losing a value and that the keys keep their order. Where
 * timing matters, a gate holds one call open while the test changes state around it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "CoreDomain/UI/AssistantWindowRig.hpp"
#include "CoreProtocol/Generated/AssistantWindow.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane::ui_test {
namespace {

// A snapshot may leave keys out, but those present must follow this order, and a key missing from
// the list counts as out of order. A new snapshot key therefore has to be added here, at its
// place.
const std::vector<std::string> tableOrder{"revision",
                                          "preferences",
                                          "calendarAccess",
                                          "calendars",
                                          "joinedValidatedSurfaces",
                                          "endedValidatedSurfaces",
                                          "idleValidatedSurfaces",
                                          "identityValidatedSurfaces",
                                          "installedValidatedSurfaces",
                                          "automationAvailable",
                                          "launchAtLoginAvailable",
                                          "launchAtLoginActive",
                                          "recordingSetup",
                                          "recordingSetupPending",
                                          "processing",
                                          "processingPending",
                                          "runtime"};

// The value with every object's keys sorted, for comparing free objects.
std::string sortedText(const JSValue& value) {
    // Arrays keep their order and only object keys are sorted, so {"b":[2,1],"a":3} becomes
    // {"a":3,"b":[2,1]}. In both loops a text longer than the opening bracket means that an
    // element came before, so a comma is due.
    if (const auto* array = value.array()) {
        std::string text = "[";
        for (const auto& element : *array) text += (text.size() > 1 ? "," : "") + sortedText(element);
        return text + "]";
    }
    if (const auto* object = value.object()) {
        std::vector<std::string> keys = object->keys();
        std::sort(keys.begin(), keys.end());
        std::string text = "{";
        for (const auto& key : keys)
            text += (text.size() > 1 ? "," : "") + JSValue(key).compact() + ":" + sortedText(*object->get(key));
        return text + "}";
    }
    return value.compact();
}

// Decodes with the wire record, and the keys keep the window's order.
void expectWireSnapshot(const JSValue& snapshot) {
    const std::string text = snapshot.compact();
    std::string decoded;
    try {
        decoded = AssistantWindowSnapshot::decode(JSONValue::parse(text)).ordered().compact();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "does not decode: " << error.what() << "\n" << text;
        return;
    }
    // The record writes the two login keys the other way round; every key
    // and value must still survive the round trip.
    const JSValue back = JSValue::parse(decoded);
    // The loop below walks the decoded keys and would not notice one that the record had dropped;
    // the equal counts cover that. A failure here ends this helper, not the test that called it.
    ASSERT_EQ(back.object()->count(), snapshot.object()->count()) << decoded;
    for (const auto& key : back.object()->keys()) EXPECT_EQ(sortedText(*back[key]), sortedText(*snapshot[key])) << key;
    // The position moves forward and stays on the last match. For revision, preferences and
    // runtime it goes 0, 1, 16, skipping the absent keys between. A key that comes too late finds
    // no match ahead, runs the position to 17 and fails, and so do the keys after it.
    std::size_t position = 0;
    for (const auto& key : snapshot.object()->keys()) {
        while (position < tableOrder.size() && tableOrder[position] != key) ++position;
        EXPECT_LT(position, tableOrder.size()) << key << " out of order";
    }
}

// Builds an assistant.current answer from two JSON texts, which are pasted in as they are and so
// must be valid arrays. The joined list is given apart from the other four because the cases vary
// it against them. The null snapshot means that the surfaces come without a runtime.
JSValue detectionWith(const std::string& joined, const std::string& others) {
    return JSValue::parse(R"({"snapshot":null,"validatedDetection":{"joinedSurfaces":)" + joined +
                          R"(,"endedSurfaces":)" + others + R"(,"idleSurfaces":)" + others + R"(,"identitySurfaces":)" +
                          others + R"(,"installedSurfaces":)" + others + "}}");
}

// The surface lists of the running assistant, as the runtime itself answers
// them, reach the snapshot and decide whether automation is available.
TEST(AssistantWindowSnapshotTest, TheRuntimesValidatedSurfacesArrive) {
    RigOptions options;
    const std::vector<MeetingSurface> zoom{MeetingSurface::zoomDesktop};
    // The same surface goes into all five lists, since one that is joined but missing from the
    // others does not make automation available.
    options.detection = ValidatedMeetingDetection{zoom, zoom, zoom, zoom, zoom};
    WindowRig rig(options);
    rig.save(WindowRig::calendarOn());
    EXPECT_EQ(rig.window->get(&rig.emptyParams)["automationAvailable"]->boolean(), false);
    rig.local->call("assistant.start", JSValue(JSObject()), 30);
    const JSValue snapshot = rig.window->get(&rig.emptyParams);
    for (const char* key : {"joinedValidatedSurfaces", "endedValidatedSurfaces", "idleValidatedSurfaces",
                            "identityValidatedSurfaces", "installedValidatedSurfaces"})
        EXPECT_EQ(snapshot[key]->compact(), R"(["zoom-desktop"])") << key;
    EXPECT_EQ(snapshot["automationAvailable"]->boolean(), true);
    ASSERT_TRUE(snapshot["runtime"] != nullptr);
    EXPECT_TRUE(snapshot["runtime"]->object() != nullptr);
}

TEST(AssistantWindowSnapshotTest, ReadingsFallBackQuietly) {
    // One row of the table: arrange runs after the preferences are saved and before the snapshot
    // is built, and expect sees the result. wire is off for the two rows whose joined list holds
    // "unknown" and 7.
    struct Case {
        const char* label;
        std::function<void(WindowRig&)> arrange;
        std::function<void(const JSValue&)> expect;
        bool wire = true;
    };
    const std::string all = R"(["meet-chrome","zoom-desktop","teams-desktop"])";
    const std::vector<Case> cases{
        {"the calendar list and runtime as read",
         [](WindowRig& rig) { rig.local->call("assistant.start", JSValue(JSObject()), 30); },
         [](const JSValue& s) {
             EXPECT_EQ(*s["calendarAccess"]->string(), "full-access");
             EXPECT_EQ(s["calendars"]->compact(), R"([{"id":"work","title":"Work"},{"id":"home","title":"Home"}])");
             EXPECT_TRUE(s["runtime"] != nullptr);
             EXPECT_EQ(s["launchAtLoginAvailable"]->boolean(), true);
             EXPECT_EQ(s["launchAtLoginActive"]->boolean(), false);
             EXPECT_EQ(s["preferences"]->compact(), WindowRig::calendarOn().json().compact());
         }},
        {"a runtime not started", [](WindowRig&) {}, [](const JSValue& s) { EXPECT_EQ(s["runtime"], nullptr); }},
        {"calendars failing", [](WindowRig& rig) { rig.calls->fail("calendar.calendars", -32000, "No calendars."); },
         [](const JSValue& s) {
             EXPECT_EQ(*s["calendarAccess"]->string(), "unavailable");
             EXPECT_EQ(s["calendars"]->compact(), "[]");
         }},
        {"calendars answering another shape",
         [](WindowRig& rig) { rig.calls->answer("calendar.calendars", JSValue::parse(R"({"access":"full-access"})")); },
         [](const JSValue& s) {
             // The answer says full-access but lacks the calendars list. It is turned down as a
             // whole, so its access value is not used either.
             EXPECT_EQ(*s["calendarAccess"]->string(), "unavailable");
             EXPECT_EQ(s["calendars"]->compact(), "[]");
         }},
        {"runtime failing", [](WindowRig& rig) { rig.calls->fail("assistant.current", -32603, "Broken."); },
         [](const JSValue& s) {
             EXPECT_EQ(s["runtime"], nullptr);
             for (const char* key : {"joinedValidatedSurfaces", "endedValidatedSurfaces", "idleValidatedSurfaces",
                                     "identityValidatedSurfaces", "installedValidatedSurfaces"})
                 EXPECT_EQ(s[key]->compact(), "[]") << key;
             EXPECT_EQ(s["automationAvailable"]->boolean(), false);
         }},
        {"foreign surfaces copied, not counted",
         [&](WindowRig& rig) {
             rig.calls->answer("assistant.current", detectionWith(R"(["zoom-desktop","unknown",7])", all));
         },
         [](const JSValue& s) {
             // Entries are copied unchanged, even a number. Automation is on because zoom-desktop
             // stands in the joined list and in the other four; the foreign entries beside it do
             // not block it.
             EXPECT_EQ(s["joinedValidatedSurfaces"]->compact(), R"(["zoom-desktop","unknown",7])");
             EXPECT_EQ(s["automationAvailable"]->boolean(), true);
             EXPECT_EQ(s["runtime"], nullptr);
         },
         false},
        {"no joined surface that counts",
         [&](WindowRig& rig) {
             // None of these three entries appears in the other four lists, so automation stays
             // off although no list is empty.
             rig.calls->answer("assistant.current", detectionWith(R"(["unknown",7,"meet-safari"])", all));
         },
         [](const JSValue& s) { EXPECT_EQ(s["automationAvailable"]->boolean(), false); }, false},
        {"missing lists are empty",
         [](WindowRig& rig) {
             rig.calls->answer("assistant.current",
                               JSValue::parse(R"({"validatedDetection":{"joinedSurfaces":["teams-desktop"]}})"));
         },
         [](const JSValue& s) {
             EXPECT_EQ(s["joinedValidatedSurfaces"]->compact(), R"(["teams-desktop"])");
             EXPECT_EQ(s["endedValidatedSurfaces"]->compact(), "[]");
             // A surface in the joined list alone is not enough: teams-desktop is missing from the
             // four lists that the answer left out.
             EXPECT_EQ(s["automationAvailable"]->boolean(), false);
         }},
        {"login item without active",
         [](WindowRig& rig) {
             rig.shell.reply("loginItem", {JSValue::parse(R"({"available":true})"), {}, false});
         },
         [](const JSValue& s) {
             // The reply needs both members. With active missing, the stated available of true is
             // dropped and both values read false.
             EXPECT_EQ(s["launchAtLoginAvailable"]->boolean(), false);
             EXPECT_EQ(s["launchAtLoginActive"]->boolean(), false);
         }},
        {"login item active",
         [](WindowRig& rig) {
             rig.shell.reply("loginItem", {JSValue::parse(R"({"available":true,"active":true})"), {}, false});
         },
         [](const JSValue& s) {
             EXPECT_EQ(s["launchAtLoginAvailable"]->boolean(), true);
             EXPECT_EQ(s["launchAtLoginActive"]->boolean(), true);
         }},
        {"login item not available but active",
         [](WindowRig& rig) {
             // An active login item is shown only when it is available too, so this true comes out
             // as false.
             rig.shell.reply("loginItem", {JSValue::parse(R"({"available":false,"active":true})"), {}, false});
         },
         [](const JSValue& s) { EXPECT_EQ(s["launchAtLoginActive"]->boolean(), false); }},
        {"login item failing",
         [](WindowRig& rig) {
             rig.shell.reply("loginItem", {std::nullopt, std::string("No."), false});
         },
         [](const JSValue& s) { EXPECT_EQ(s["launchAtLoginAvailable"]->boolean(), false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WindowRig rig;
        rig.save(WindowRig::calendarOn());
        c.arrange(rig);
        const JSValue snapshot = rig.window->get(&rig.emptyParams);
        c.expect(snapshot);
        if (c.wire) expectWireSnapshot(snapshot);
    }
}

TEST(AssistantWindowSnapshotTest, PublishedSnapshotsAreWireRecords) {
    WindowRig rig;
    rig.save(WindowRig::calendarOn());
    rig.local->call("assistant.start", JSValue(JSObject()), 30);
    // Without an open library the processing check makes no call, and the last expectation would
    // find no value.
    rig.openRoot("/library");
    rig.calls->answer("briefJobs.calendarProcessing",
                      JSValue::parse(R"({"processing":{"defaultBriefTarget":"codex-cli","briefTargets":[]}})"));
    rig.calls->answer("calendar.requestAccess", JSValue(JSObject()));
    rig.settle();
    expectWireSnapshot(rig.window->requestCalendarAccess(&rig.emptyParams));
    rig.window->runtimeChanged();
    const JSValue pause = request(JSValue::parse(R"({"type":"pause","paused":true})"));
    expectWireSnapshot(rig.window->mutate(&pause));
    rig.settle();
    const auto sent = rig.sent();
    // A lower bound, because announcements can share a build that has not started. It also keeps
    // back() below from reading an empty list.
    ASSERT_GE(sent.size(), 3u);
    for (const auto& snapshot : sent) expectWireSnapshot(snapshot);
    EXPECT_EQ(sent.back()["processing"]->compact(), R"({"defaultBriefTarget":"codex-cli","briefTargets":[]})");
}

TEST(AssistantWindowSnapshotTest, ASilentShellCostsTheShortTimeOut) {
    WindowRig rig;
    rig.shell.reply("loginItem", {std::nullopt, std::nullopt, true});
    const auto start = Clock::now();
    const JSValue snapshot = rig.window->snapshot();
    const auto spent = Clock::now() - start;
    // The lower bound shows that the snapshot really waited for the shell, and the upper one that
    // it gave up by itself. The login values then read false instead of failing the call.
    EXPECT_GE(spent, std::chrono::milliseconds(1'900));
    EXPECT_LT(spent, std::chrono::seconds(10));
    EXPECT_EQ(snapshot["launchAtLoginAvailable"]->boolean(), false);
    EXPECT_EQ(snapshot["launchAtLoginActive"]->boolean(), false);
    expectWireSnapshot(snapshot);
}

TEST(AssistantWindowSnapshotTest, PendingMarkersUntilTheFirstReads) {
    WindowRig rig;
    auto gate = rig.calls->hold("assistant.recordingSetup");
    rig.window->setup().refresh();
    ASSERT_TRUE(gate->awaitWaiting());
    const JSValue pending = rig.window->snapshot();
    EXPECT_EQ(pending["recordingSetupPending"]->boolean(), true);
    EXPECT_EQ(pending["recordingSetup"], nullptr);
    EXPECT_EQ(pending["processingPending"]->boolean(), true);
    expectWireSnapshot(pending);

    rig.calls->fail("assistant.recordingSetup", -32000, "Unavailable.");
    gate->release();
    rig.settle();
    const JSValue read = rig.window->snapshot();
    // A failed read still counts as the first read. The marker is gone rather than false and the
    // value stays absent, so an absent value without a marker means that the read is over and
    // brought nothing.
    EXPECT_EQ(read["recordingSetupPending"], nullptr);
    EXPECT_EQ(read["recordingSetup"], nullptr);
    EXPECT_EQ(read["processingPending"], nullptr);
    EXPECT_EQ(read["processing"], nullptr);
    expectWireSnapshot(read);
}

TEST(AssistantWindowSnapshotTest, RevisionIsTheOneReadAtTheStart) {
    WindowRig rig;
    rig.settle();
    const auto revision = rig.window->revision();
    // The build is stopped at its calendar read, after it has taken its revision, and the change
    // arrives in that gap. With a revision of 2, the held build still reports 2 and the announced
    // one reports 3.
    auto gate = rig.calls->hold("calendar.calendars");
    Async building([&] { return rig.window->get(&rig.emptyParams); });
    ASSERT_TRUE(gate->awaitWaiting());
    rig.window->runtimeChanged();
    gate->release();
    EXPECT_EQ(*building.value()["revision"]->number(), static_cast<double>(revision));
    rig.settle();
    EXPECT_EQ(*rig.sent().back()["revision"]->number(), static_cast<double>(revision + 1));
}

TEST(AssistantWindowSnapshotTest, UnreadablePreferencesFailTheSnapshot) {
    // Preferences have no fallback value, unlike the other readings: when they cannot be read, get
    // throws. message is the text that the caller must see.
    struct Case {
        const char* label;
        std::function<void(TestCalls&)> arrange;
        std::string message;
    };
    // Expected where the failure brings no text to pass on: an internal error code or an empty
    // message. A -32000 failure with a text keeps that text.
    const std::string fallback = AssistantWindow::settingsUnreadable;
    const std::vector<Case> cases{
        {"the handler's own text",
         [](TestCalls& c) { c.fail("assistant.preferences.get", -32000, "Settings are locked."); },
         "Settings are locked."},
        {"an internal failure", [](TestCalls& c) { c.fail("assistant.preferences.get", -32603, "Internal."); },
         fallback},
        {"an empty text", [](TestCalls& c) { c.fail("assistant.preferences.get", -32000, ""); }, fallback},
        {"a document that does not parse",
         [](TestCalls& c) {
             c.answer("assistant.preferences.get",
                      JSValue::parse(R"({"preferences":{"schemaVersion":9},"revision":"r"})"));
         },
         "Choose valid Calendar settings. Nothing was saved."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WindowRig rig;
        rig.settle();
        const auto sent = rig.sent().size();
        c.arrange(*rig.calls);
        // The code is -32000 in all rows, even where the handler failed with -32603.
        EXPECT_EQ(refusal([&] { rig.window->get(&rig.emptyParams); }), std::make_pair(c.message, -32000));
        // A failed announced build publishes nothing.
        rig.window->runtimeChanged();
        // Settling gives the announced build time to run; without it an unchanged count would
        // prove nothing.
        rig.settle();
        EXPECT_EQ(rig.sent().size(), sent);
    }
}

}  // namespace
}  // namespace orvane::ui_test
