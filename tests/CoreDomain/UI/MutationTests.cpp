/*
 * Checks how Mutation::parsing turns a JSON change into a typed payload or refuses it with a
 * message. Small builders put together the JSON text of rules, reminders, processing rules and
 * calendar selections, so that a case varies one part of a valid change. The first test compares
 * only the outcome, the second reads the parsed variant, and the third covers settings patches,
 * which have messages of their own.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/UI/Mutation.hpp"

namespace orvane {
namespace {

// The five keys of a valid occurrence, with the end (200) after the start (100). The builders
// below splice it in as raw JSON.
const std::string occurrence = R"({"calendarId":"c","seriesId":"s","occurrenceStartMs":100,"startMs":100,"endMs":200})";
// A well-formed fingerprint: 64 lower-case hex digits. The cases show that 63 digits or upper case
// are refused.
const std::string print(64, 'a');

// Reduces a parse to one string, "ok" or the failure's message, so that tables can compare it
// directly. Another kind of exception is not caught and fails the test.
std::string outcome(const std::string& text) {
    try {
        Mutation::parsing(JSValue::parse(text));
        return "ok";
    } catch (const CoreRPCFailure& failure) {
        // EXPECT rather than ASSERT, as ASSERT can only be used in a function that returns void.
        EXPECT_EQ(failure.rpcCode(), -32000);
        return failure.message();
    }
}

// The tail goes in just before the closing brace, so it must be empty or start with a comma.
// Consent is true and the fingerprint null; cases that need other values write out their JSON in
// full.
std::string rule(const std::string& scope, const std::string& action, const std::string& tail = "") {
    return R"({"type":"rule","scope":")" + scope + R"(","action":")" + action + R"(","occurrence":)" + occurrence +
           R"(,"consentConfirmed":true,"expectedMeetingKeyFingerprint":null)" + tail + "}";
}

// The setup is raw JSON: "null" gives a JSON null, not the text "null".
std::string withSetup(const std::string& setup) {
    return rule("occurrence", "record", R"(,"expectedRecordingSetup":)" + setup);
}

// Unlike a recording rule, a reminder rule has no consentConfirmed key.
std::string reminder(const std::string& scope, const std::string& action) {
    return R"({"type":"reminder-rule","scope":")" + scope + R"(","action":")" + action + R"(","occurrence":)" +
           occurrence + R"(,"expectedMeetingKeyFingerprint":null})";
}

// The fingerprint is raw JSON, so a text value must bring its own quotes, while the target is
// quoted here. The scope is fixed to a series.
std::string processing(const std::string& action, const std::string& target, const std::string& fingerprint = "null") {
    return R"({"type":"processing-rule","scope":"series","action":")" + action + R"(","occurrence":)" + occurrence +
           R"(,"expectedMeetingKeyFingerprint":)" + fingerprint + R"(,"briefTarget":")" + target + R"("})";
}

// The id is raw JSON with its quotes, which lets a case pass escapes such as \t through to the
// parser.
std::string selection(const std::string& calendarId) {
    return R"({"type":"calendar-selection","calendarId":)" + calendarId + R"(,"selected":true})";
}

// The table also pins down where "inherit" may stand. Recording and reminder rules take it for an
// occurrence but not for a series. A processing rule takes it for a series, but then its
// briefTarget must be "inherit" too; the action "set" may also name that target.
TEST(MutationTest, ChangesHaveExactShapes) {
    const std::string invalid = Mutation::invalidMessage;
    // The limit counts UTF-16 units, not bytes or characters. The emoji in the cases below is four
    // bytes in UTF-8 but two units: 510 + 2 = 512 passes, though it is 514 bytes, and 511 + 2 =
    // 513 is refused, though it is only 512 characters.
    const std::string units512(512, 'x');
    struct Case {
        const char* label;
        std::string change;
        std::string expected;
    };
    // An expected setup may be left out but may not be null, and its microphoneLabel must be
    // present, as null or as non-empty text. The literal with the zero-width joiner is split in
    // two because a hex escape takes in each hex digit that follows, and the "b" would become part
    // of it.
    const std::vector<Case> cases{
        {"pause", R"({"type":"pause","paused":true})", "ok"},
        {"pause with a number", R"({"type":"pause","paused":1})", invalid},
        {"pause with an extra key", R"({"type":"pause","paused":true,"extra":0})", invalid},
        {"not an object", "[]", invalid},
        {"empty", "{}", invalid},
        {"type not text", R"({"type":1})", invalid},
        {"unknown type", R"({"type":"rename","id":"x"})", invalid},
        {"remove rule", R"({"type":"remove-rule","id":"r1"})", "ok"},
        {"remove reminder rule without id", R"({"type":"remove-reminder-rule"})", invalid},
        {"associate", R"({"type":"associate-manual-recording","callId":"c1","sessionId":"s1"})", "ok"},
        {"associate without session", R"({"type":"associate-manual-recording","callId":"c1"})", invalid},
        {"calendar id of 512 units", selection("\"" + units512 + "\""), "ok"},
        {"calendar id of 513 units", selection("\"" + units512 + "x\""), invalid},
        {"calendar id of 512 units ending in a pair", selection("\"" + std::string(510, 'x') + "\xF0\x9F\x98\x80\""),
         "ok"},
        {"calendar id of 513 units ending in a pair", selection("\"" + std::string(511, 'x') + "\xF0\x9F\x98\x80\""),
         invalid},
        {"empty calendar id", selection(R"("")"), invalid},
        {"calendar id with a tab", selection(R"("a\tb")"), invalid},
        {"calendar id with a zero-width joiner",
         selection("\"a\xE2\x80\x8D"
                   "b\""),
         invalid},
        {"calendar id untrimmed", selection(R"(" work ")"), "ok"},
        {"selection not boolean", R"({"type":"calendar-selection","calendarId":"c","selected":"yes"})", invalid},
        // Rules.
        {"the series rule example",
         rule("series", "record", R"(,"expectedRecordingSetup":{"captureMode":"all-system","microphoneLabel":null})"),
         "ok"},
        {"inherit for a series", rule("series", "inherit"), invalid},
        {"inherit for an occurrence", rule("occurrence", "inherit"), "ok"},
        {"unknown action", rule("occurrence", "always"), invalid},
        {"unknown scope", rule("week", "skip"), invalid},
        {"fingerprint absent",
         R"({"type":"rule","scope":"occurrence","action":"skip","occurrence":)" + occurrence +
             R"(,"consentConfirmed":true})",
         invalid},
        {"fingerprint of 64 digits",
         R"({"type":"rule","scope":"occurrence","action":"skip","occurrence":)" + occurrence +
             R"(,"consentConfirmed":true,"expectedMeetingKeyFingerprint":")" + print + R"("})",
         "ok"},
        {"fingerprint in upper case",
         R"({"type":"rule","scope":"occurrence","action":"skip","occurrence":)" + occurrence +
             R"(,"consentConfirmed":true,"expectedMeetingKeyFingerprint":")" + std::string(64, 'A') + R"("})",
         invalid},
        {"fingerprint of 63 digits",
         R"({"type":"rule","scope":"occurrence","action":"skip","occurrence":)" + occurrence +
             R"(,"consentConfirmed":true,"expectedMeetingKeyFingerprint":")" + std::string(63, 'a') + R"("})",
         invalid},
        {"consent not boolean",
         R"({"type":"rule","scope":"occurrence","action":"skip","occurrence":)" + occurrence +
             R"(,"consentConfirmed":"yes","expectedMeetingKeyFingerprint":null})",
         invalid},
        {"setup null", withSetup("null"), invalid},
        {"setup without a label", withSetup(R"({"captureMode":"all-system"})"), invalid},
        {"setup with an empty label", withSetup(R"({"captureMode":"all-system","microphoneLabel":""})"), invalid},
        {"setup of one app", withSetup(R"({"captureMode":"selected-app","microphoneLabel":null})"), "ok"},
        {"setup of another mode", withSetup(R"({"captureMode":"microphone","microphoneLabel":null})"), invalid},
        {"setup on a reminder",
         R"({"type":"reminder-rule","scope":"occurrence","action":"skip","occurrence":)" + occurrence +
             R"(,"expectedMeetingKeyFingerprint":null,"expectedRecordingSetup":{"captureMode":"all-system","microphoneLabel":null}})",
         invalid},
        {"dismiss", R"({"type":"dismiss","callId":"c"})", "ok"},
        {"reminder inherit for a series", reminder("series", "inherit"), invalid},
        {"reminder inherit for an occurrence", reminder("occurrence", "inherit"), "ok"},
        {"reminder record", reminder("occurrence", "record"), invalid},
        {"processing inherit with off", processing("inherit", "off"), invalid},
        {"processing inherit with inherit", processing("inherit", "inherit"), "ok"},
        {"processing set with inherit", processing("set", "inherit"), "ok"},
        {"processing of an unknown target", processing("set", "gpt"), invalid},
        {"processing with a fingerprint", processing("set", "claude-cli", "\"" + print + "\""), "ok"},
    };
    for (const auto& c : cases) {
        // Names the case in the output of failures inside outcome too, where the label is not at
        // hand.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(outcome(c.change), c.expected) << c.change;
    }

    // Occurrences: equal times or a sixth key break the identity.
    for (const auto& broken :
         {std::string(R"({"calendarId":"c","seriesId":"s","occurrenceStartMs":100,"startMs":100,"endMs":100})"),
          std::string(
              R"({"calendarId":"c","seriesId":"s","occurrenceStartMs":100,"startMs":100,"endMs":200,"x":1})")}) {
        // Written out because reminder() can only splice in the valid occurrence. With
        // "occurrenceStartMs", "startMs" and "endMs" all 100, the meeting has no length and is
        // refused.
        const std::string change = R"({"type":"reminder-rule","scope":"occurrence","action":"skip","occurrence":)" +
                                   broken + R"(,"expectedMeetingKeyFingerprint":null})";
        EXPECT_EQ(outcome(change), invalid) << change;
    }
}

// The parsed change is a variant. std::get throws if it holds another type, so each read also
// checks that the "type" text chose the right payload.
TEST(MutationTest, ParsedCasesCarryTheirPayloads) {
    const auto example = Mutation::parsing(JSValue::parse(
        rule("series", "record", R"(,"expectedRecordingSetup":{"captureMode":"all-system","microphoneLabel":null})")));
    const auto* recording = std::get_if<Mutation::RecordingRule>(&example.change);
    ASSERT_NE(recording, nullptr);
    EXPECT_EQ(recording->scope, Mutation::Scope::series);
    // A fingerprint of JSON null is read as an empty optional. The key itself must still be there,
    // as the "fingerprint absent" case above shows.
    EXPECT_EQ(recording->fingerprint, std::nullopt);
    // ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(recording->expectedSetup);
    EXPECT_EQ(*recording->expectedSetup, (Mutation::ExpectedSetup{"all-system", std::nullopt}));
    EXPECT_EQ(recording->occurrence.endMs, 200);
    EXPECT_TRUE(recording->consentConfirmed);
    const auto plain = Mutation::parsing(JSValue::parse(rule("occurrence", "skip")));
    // A setup that was left out stays empty and is not filled with a default.
    EXPECT_FALSE(std::get<Mutation::RecordingRule>(plain.change).expectedSetup);

    EXPECT_EQ(
        std::get<Mutation::Pause>(Mutation::parsing(JSValue::parse(R"({"type":"pause","paused":true})")).change).paused,
        true);
    // Both changes have the same shape, a type and a callId, so only the type text tells them
    // apart.
    const auto dismiss = Mutation::parsing(JSValue::parse(R"({"type":"dismiss","callId":"c1"})"));
    const auto keep = Mutation::parsing(JSValue::parse(R"({"type":"keep-recording","callId":"c1"})"));
    EXPECT_EQ(std::get<Mutation::Dismiss>(dismiss.change).callId, "c1");
    EXPECT_EQ(std::get<Mutation::KeepRecording>(keep.change).callId, "c1");

    // Both processing changes here carry the target "inherit". The set flag is what keeps "set to
    // inherit" apart from "inherit".
    const auto setInherit = Mutation::parsing(JSValue::parse(processing("set", "inherit")));
    EXPECT_TRUE(std::get<Mutation::ProcessingRule>(setInherit.change).set);
    EXPECT_EQ(std::get<Mutation::ProcessingRule>(setInherit.change).briefTarget, "inherit");
    EXPECT_FALSE(
        std::get<Mutation::ProcessingRule>(Mutation::parsing(JSValue::parse(processing("inherit", "inherit"))).change)
            .set);
}

// A patch is refused in three ways: a key that may not be set gives unsupportedSetting, even
// beside a valid key; a bad value for a known key gives the Calendar message; a patch that is not
// an object gives the general message. An empty patch is accepted.
TEST(MutationTest, SettingsPatchesAreCheckedButKeptAsGiven) {
    struct Case {
        std::string patch;
        std::string expected;
    };
    const std::vector<Case> cases{
        {R"({"launchAtLogin":true})", "ok"},
        {R"({})", "ok"},
        {R"({"selectedCalendarIds":["b","a"],"calendarEnabled":true})", "ok"},
        {R"({"pausedUntilMs":5})", Mutation::unsupportedSetting},
        {R"({"launchAtLogin":true,"schemaVersion":1})", Mutation::unsupportedSetting},
        {R"({"calendarEnabled":"yes"})", "Choose valid Calendar settings. Nothing was saved."},
        {R"({"calendarReminderPolicy":"sometimes"})", "Choose valid Calendar settings. Nothing was saved."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        // The patch is spliced in as raw JSON, so its key order reaches the parser as written.
        const std::string change = R"({"type":"settings","patch":)" + c.patch + "}";
        EXPECT_EQ(outcome(change), c.expected);
        if (c.expected == "ok") {
            // Compares text, so the patches in the table must be written without spaces. The one
            // with "b" before "a" shows that neither the list nor the keys are sorted.
            EXPECT_EQ(
                JSValue(std::get<Mutation::Settings>(Mutation::parsing(JSValue::parse(change)).change).patch).compact(),
                c.patch);
        }
    }
    // An array is not a patch, so this fails as a malformed change and not as an unsupported
    // setting.
    EXPECT_EQ(outcome(R"({"type":"settings","patch":[]})"), Mutation::invalidMessage);
}

}  // namespace
}  // namespace orvane
