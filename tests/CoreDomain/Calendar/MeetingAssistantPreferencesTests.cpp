/*
 * Checks how MeetingAssistantPreferences reads, migrates and writes its JSON document. The helpers
 * build document text from small pieces, so that most cases differ from a valid document in one
 * place; parsing() then either returns a full value or throws a CalendarError with one fixed
 * message. Reading also folds the legacy seriesRules into calendarRules, and json() writes that
 * legacy list empty. For this reason the round trip compares parsed values and not the input text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Calendar/MeetingAssistantPreferences.hpp"
#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {
namespace assistant_preferences_tests {

using Preferences = MeetingAssistantPreferences;

// A fingerprint that passes: 64 lower-case hex digits. Upper case and 63 digits are refused below.
const std::string kPrint(64, 'a');

// The seven required keys, then `extra` members ("k":v,... without braces).
std::string documentText(const std::string& extra = "", const std::string& seriesRules = "[]",
                         const std::string& selected = "[]") {
    // schemaVersion must stay the first key: the schema cases replace the character at index 17,
    // which is the 1 after one brace, 15 characters of quoted key and one colon.
    std::string text = R"({"schemaVersion":1,"assistanceEnabled":true,"launchAtLogin":false,"calendarEnabled":true,)"
                       R"("selectedCalendarIds":)" +
                       selected + R"(,"automaticRecordingEnabled":false,"seriesRules":)" + seriesRules;
    if (!extra.empty()) text += "," + extra;
    return text + "}";
}

std::string rule(const std::string& id, const std::string& seriesId, const std::string& scope, std::int64_t ms,
                 const std::string& print = kPrint) {
    // The scope decides the name of the time key; an occurrence rule with the series time key is
    // refused.
    const std::string timeKey = scope == "series" ? "fromOccurrenceStartMs" : "occurrenceStartMs";
    return R"({"id":")" + id + R"(","calendarId":"c","seriesId":")" + seriesId +
           R"(","enabled":true,"meetingKeyFingerprint":")" + print + R"(","scope":")" + scope + R"(",")" + timeKey +
           R"(":)" + std::to_string(ms) + "}";
}

// print is inserted as raw JSON, so the caller passes null or a text with its quotes. withPrintKey
// = false leaves the key out, which is refused even though null is allowed.
std::string processing(const std::string& print, const std::string& target, bool withPrintKey = true) {
    std::string text = R"({"id":"p","calendarId":"c","seriesId":"s",)";
    if (withPrintKey) text += R"("meetingKeyFingerprint":)" + print + ",";
    return text + R"("briefTarget":")" + target + R"(","scope":"occurrence","occurrenceStartMs":5})";
}

// Legacy rules carry the meeting key itself where the newer rules carry its fingerprint. The
// calendar and series are fixed, so several of these in one document compete for the same series.
std::string legacy(const std::string& id, const std::string& key = "meet:abc-defg-hij") {
    return R"({"id":")" + id + R"(","calendarId":"c","seriesId":"s","meetingKey":")" + key + R"(","enabled":true})";
}

std::string many(std::size_t count, const std::function<std::string(std::size_t)>& make) {
    std::string list = "[";
    for (std::size_t i = 0; i < count; ++i) list += (i ? "," : "") + make(i);
    return list + "]";
}

// Only a CalendarError counts as a refusal, and it must bear the same message and code whatever
// was wrong. The result therefore shows that a document was refused, not which check refused it.
std::optional<Preferences> parsedOrNothing(const std::string& text) {
    try {
        return Preferences::parsing(JSValue::parse(text));
    } catch (const CalendarError& error) {
        EXPECT_EQ(error.message(), Preferences::invalidMessage);
        EXPECT_EQ(error.rpcCode(), -32000);
        return std::nullopt;
    }
}

TEST(MeetingAssistantPreferencesTest, EdgeCasesOfTheDocument) {
    struct Case {
        std::string label;
        std::string text;
        bool accepted;
    };
    // Each rule gets its own id and its own series, so the count is the only limit these documents
    // can break.
    auto rules = [](const std::string& key, std::size_t count) {
        return documentText("\"" + key + "\":" + many(count, [](std::size_t i) {
                                return rule("r" + std::to_string(i), "s" + std::to_string(i), "occurrence", 1);
                            }));
    };
    // All of these share one series and would fold into a single rule, yet 257 are refused, so the
    // limit of 256 applies to the list as read.
    auto legacies = [](std::size_t count) {
        return documentText("", many(count, [](std::size_t i) { return legacy("l" + std::to_string(i)); }));
    };
    auto ids = [](std::size_t count) {
        return documentText("", "[]", many(count, [](std::size_t i) { return "\"cal" + std::to_string(i) + "\""; }));
    };
    // Limits are inclusive: 32 calendars, 512 reminder rules, 256 legacy rules. Calendar ids that
    // differ only in Unicode composition (one accented scalar, or e with a combining accent) count
    // as repeated. Reminder rules for one series collide when scope and time are both equal: two
    // series rules from 1000 are refused, but 1000 with 2000, or an occurrence rule beside a
    // series rule at 1000, may stand. Rule ids need to be unique within their list only. An
    // unknown key refuses the whole document.
    const std::vector<Case> cases{
        {"empty object", "{}", false},
        {"array", "[]", false},
        {"string", "\"x\"", false},
        {"schema 2", documentText().replace(17, 1, "2"), false},
        {"schema text", documentText().replace(17, 1, "\"1\""), false},
        {"unknown key", documentText(R"("theme":1)"), false},
        {"seriesRules missing",
         R"({"schemaVersion":1,"assistanceEnabled":true,"launchAtLogin":false,)"
         R"("calendarEnabled":true,"selectedCalendarIds":[],"automaticRecordingEnabled":false})",
         false},
        {"reminders not a boolean", documentText(R"("calendarRemindersEnabled":null)"), false},
        {"policy other", documentText(R"("calendarReminderPolicy":"some")"), false},
        {"32 calendars", ids(32), true},
        {"33 calendars", ids(33), false},
        {"repeated calendar", documentText("", "[]", R"(["a","a"])"), false},
        {"composed and decomposed calendar", documentText("", "[]", "[\"\xC3\xA9\",\"e\xCC\x81\"]"), false},
        {"empty calendar id", documentText("", "[]", R"([""])"), false},
        {"513-unit calendar id", documentText("", "[]", "[\"" + std::string(513, 'x') + "\"]"), false},
        {"tab in calendar id", documentText("", "[]", R"(["a\tb"])"), false},
        {"512 reminder rules", rules("calendarReminderRules", 512), true},
        {"513 reminder rules", rules("calendarReminderRules", 513), false},
        {"256 legacy rules", legacies(256), true},
        {"257 legacy rules", legacies(257), false},
        {"repeated legacy id", documentText("", "[" + legacy("l") + "," + legacy("l") + "]"), false},
        {"pause null", documentText(R"("pausedUntilMs":null)"), true},
        {"pause -1", documentText(R"("pausedUntilMs":-1)"), false},
        {"pause 1.5", documentText(R"("pausedUntilMs":1.5)"), false},
        {"pause 2^53", documentText(R"("pausedUntilMs":9007199254740992)"), false},
        {"pause later", documentText(R"("pausedUntilMs":"later")"), false},
        {"upper-case fingerprint",
         documentText("\"calendarRules\":[" + rule("a", "s", "series", 0, std::string(64, 'A')) + "]"), false},
        {"63-digit fingerprint",
         documentText("\"calendarRules\":[" + rule("a", "s", "series", 0, std::string(63, 'a')) + "]"), false},
        {"processing rule with null fingerprint",
         documentText("\"calendarProcessingRules\":[" + processing("null", "codex-cli") + "]"), true},
        {"processing rule without fingerprint key",
         documentText("\"calendarProcessingRules\":[" + processing("null", "off", false) + "]"), false},
        {"brief target default", documentText("\"calendarProcessingRules\":[" + processing("null", "default") + "]"),
         false},
        {"series rules from 1000 and 2000",
         documentText("\"calendarReminderRules\":[" + rule("a", "s", "series", 1000) + "," +
                      rule("b", "s", "series", 2000) + "]"),
         true},
        {"two series rules from 1000",
         documentText("\"calendarReminderRules\":[" + rule("a", "s", "series", 1000) + "," +
                      rule("b", "s", "series", 1000) + "]"),
         false},
        {"occurrence and series rule at 1000",
         documentText("\"calendarReminderRules\":[" + rule("a", "s", "occurrence", 1000) + "," +
                      rule("b", "s", "series", 1000) + "]"),
         true},
        {"repeated rule id",
         documentText("\"calendarRules\":[" + rule("a", "s", "occurrence", 1) + "," + rule("a", "t", "occurrence", 1) +
                      "]"),
         false},
        {"one id in two lists",
         documentText("\"calendarRules\":[" + rule("a", "s", "occurrence", 1) + "],\"calendarReminderRules\":[" +
                      rule("a", "s", "occurrence", 1) + "]"),
         true},
        {"occurrence rule with the series time key",
         documentText(R"("calendarRules":[{"id":"a","calendarId":"c","seriesId":"s","enabled":true,)"
                      R"("meetingKeyFingerprint":")" +
                      kPrint + R"(","scope":"occurrence","fromOccurrenceStartMs":1}])"),
         false},
        {"512 recording rules and one folded",
         documentText("\"calendarRules\":" + many(512,
                                                  [](std::size_t i) {
                                                      // These take series s0 to s511. The legacy rule
                                                      // belongs to series s, so it is not dropped as
                                                      // covered but folds into a 513th rule: the limit of
                                                      // 512 holds after folding too.
                                                      return rule("r" + std::to_string(i), "s" + std::to_string(i),
                                                                  "occurrence", 1);
                                                  }),
                      "[" + legacy("new") + "]"),
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(parsedOrNothing(c.text).has_value(), c.accepted) << c.label;
}

TEST(MeetingAssistantPreferencesTest, DefaultsAndPauses) {
    // A document without the policy key reads as all-supported, while a default-constructed value
    // has selected-meetings. Making the two defaults equal would change the meaning of stored
    // documents that lack the key.
    auto minimal = Preferences::parsing(JSValue::parse(documentText()));
    EXPECT_FALSE(minimal.calendarRemindersEnabled);
    EXPECT_EQ(minimal.calendarReminderPolicy, "all-supported");
    EXPECT_TRUE(minimal.calendarRules.empty() && minimal.calendarReminderRules.empty() &&
                minimal.calendarProcessingRules.empty());
    EXPECT_EQ(minimal.pausedUntilMs, Preferences::Pause::none());
    EXPECT_EQ(Preferences().calendarReminderPolicy, "selected-meetings");

    struct PauseCase {
        std::string value;
        Preferences::Pause pause;
    };
    for (const auto& c : std::vector<PauseCase>{{"null", Preferences::Pause::none()},
                                                {"\"until-resumed\"", Preferences::Pause::untilResumed()},
                                                {"0", Preferences::Pause::until(0)}}) {
        EXPECT_EQ(Preferences::parsing(JSValue::parse(documentText("\"pausedUntilMs\":" + c.value))).pausedUntilMs,
                  c.pause)
            << c.value;
    }
    Preferences document;
    EXPECT_FALSE(document.paused(0));
    document.pausedUntilMs = Preferences::Pause::until(5000);
    // The end is exclusive: a pause until 5000 still holds at 4999 and is over at 5000. By the
    // same rule until(0) does not pause at time 0.
    EXPECT_TRUE(document.paused(4999));
    EXPECT_FALSE(document.paused(5000));
    document.pausedUntilMs = Preferences::Pause::until(0);
    EXPECT_FALSE(document.paused(0));
    document.pausedUntilMs = Preferences::Pause::untilResumed();
    EXPECT_TRUE(document.paused(9'007'199'254'740'991));
}

TEST(MeetingAssistantPreferencesTest, FoldsLegacySeriesRules) {
    auto document = Preferences::parsing(JSValue::parse(documentText("", "[" + legacy("a") + "]")));
    ASSERT_EQ(document.calendarRules.size(), 1u);
    // The id, calendar and series are kept, the key is replaced with its fingerprint and the scope
    // becomes the series from 0. The fourth value is false although the legacy text has enabled
    // true, so folding does not copy that flag.
    EXPECT_EQ(document.calendarRules[0],
              (Preferences::Rule{"a", "c", "s", false, *MeetingKey::fingerprint("meet:abc-defg-hij"),
                                 Preferences::Rule::Scope::series(0)}));
    // The legacy list is emptied on reading but still written as [], because parsing() refuses a
    // document without the key.
    EXPECT_TRUE(document.seriesRules.empty());
    std::string written = document.json().compact();
    EXPECT_NE(written.find(R"("seriesRules":[])"), std::string::npos) << written;

    // Beside a series rule from 0 of the same series the legacy rule is dropped.
    auto beside = Preferences::parsing(JSValue::parse(
        documentText("\"calendarRules\":[" + rule("x", "s", "series", 0) + "]", "[" + legacy("a") + "]")));
    // The fingerprints differ, so the series and the start alone decide that the legacy rule is
    // covered.
    ASSERT_EQ(beside.calendarRules.size(), 1u);
    EXPECT_EQ(beside.calendarRules[0].id, "x");

    // A key that is no supported meeting gets the zero fingerprint; a second
    // legacy rule of the same series is dropped behind the first.
    auto unsupported =
        Preferences::parsing(JSValue::parse(documentText("", "[" + legacy("a", "webex:1") + "," + legacy("b") + "]")));
    ASSERT_EQ(unsupported.calendarRules.size(), 1u);
    EXPECT_EQ(unsupported.calendarRules[0].meetingKeyFingerprint, std::string(64, '0'));
}

TEST(MeetingAssistantPreferencesTest, WritesEveryKeyAndRoundTrips) {
    // One legacy rule and each of the optional keys are filled in, so a value lost in writing
    // breaks the comparison below.
    const std::string full = documentText(
        "\"calendarRemindersEnabled\":true,\"calendarReminderPolicy\":\"selected-meetings\","
        "\"calendarReminderRules\":[" +
            rule("r", "s", "occurrence", 7) +
            "],"
            "\"calendarProcessingRules\":[" +
            processing("\"" + kPrint + "\"", "claude-cli") +
            "],"
            "\"calendarRules\":[" +
            rule("k", "s", "series", 9) + "],\"pausedUntilMs\":\"until-resumed\"",
        "[" + legacy("l", "zoom:123456") + "]", R"(["work","home"])");
    auto document = Preferences::parsing(JSValue::parse(full));
    JSValue written = document.json();
    EXPECT_EQ(written.object()->keys(),
              (std::vector<std::string>{"schemaVersion", "assistanceEnabled", "launchAtLogin", "calendarEnabled",
                                        "selectedCalendarIds", "calendarRemindersEnabled", "calendarReminderPolicy",
                                        "calendarReminderRules", "calendarProcessingRules", "automaticRecordingEnabled",
                                        "seriesRules", "calendarRules", "pausedUntilMs"}));
    // Equality also shows that the folded rule is read back as an ordinary calendar rule and is
    // not folded a second time.
    EXPECT_EQ(Preferences::parsing(JSValue::parse(written.compact())), document);
    EXPECT_EQ((*written["calendarProcessingRules"]->array())[0].compact(),
              R"({"id":"p","calendarId":"c","seriesId":"s","meetingKeyFingerprint":")" + kPrint +
                  R"(","briefTarget":"claude-cli","scope":"occurrence","occurrenceStartMs":5})");

    // The domain writer and the wire record cannot drift apart.
    WireSchemaValidator schema;
    // Three documents are tried, a filled one, a default-constructed one and one read from the
    // required keys alone, because their defaults differ.
    for (const auto& each : {document, Preferences(), Preferences::parsing(JSValue::parse(documentText()))})
        EXPECT_TRUE(schema.accepts(JSONValue::from(each.json()), "CalendarAssistantPreferences"))
            << each.json().compact();
}

}  // namespace assistant_preferences_tests
}  // namespace orvane
