/*
 * Checks the calendar value types without any process or file: reading events and calendars from
 * JSON, writing them back, normalizing meeting keys, splitting links, and judging whether a link
 * and a key belong together. Most tests run a table of inputs that sit just inside or just outside
 * a rule. The parsing tests start from one valid JSON event and change single members, while the
 * link tests build the event directly so that they can pair values freely.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreDomain/Calendar/CalendarAccess.hpp"
#include "CoreDomain/Calendar/CalendarLink.hpp"
#include "CoreDomain/Calendar/CalendarMeetingLinks.hpp"
#include "CoreDomain/Calendar/CalendarOccurrence.hpp"
#include "CoreDomain/Calendar/CalendarValues.hpp"
#include "CoreDomain/Calendar/LocalCalendar.hpp"
#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {
namespace calendar_models_tests {

// An occurrence with its members replaced or added by `changes` (a member
// whose value is the text "<drop>" is removed).
std::string occurrenceText(const std::string& changes = "") {
    // The base is accepted as it stands, so a refusal is caused by the change applied to it.
    JSValue base =
        JSValue::parse(R"({"calendarId":"cal","seriesId":"s","occurrenceStartMs":1000,"startMs":1000,"endMs":2000,)"
                       R"("title":"Sync","isRecurring":false,"meetingKey":null,"joinUrl":null})");
    if (!changes.empty()) {
        JSValue extra = JSValue::parse(changes);
        for (auto [key, value] : extra.object()->entries()) {
            // Removing a member differs from setting it to null: a null meetingKey or joinUrl is
            // accepted, a missing one is refused.
            if (value.string() && *value.string() == "<drop>")
                base.object()->set(key, std::nullopt);
            else
                base.object()->set(key, value);
        }
    }
    return base.compact();
}

// The text must be valid JSON. Inputs such as [] and null pass the JSON parser, so their refusal
// comes from the occurrence rules.
std::optional<CalendarOccurrence> parsed(const std::string& text) {
    JSValue value = JSValue::parse(text);
    return CalendarOccurrence::parsing(&value);
}

// Skips the parser, so the link checks can be tried with any pair of link and key, including a
// link without a key.
CalendarOccurrence linked(std::optional<std::string> joinUrl, std::optional<std::string> meetingKey) {
    // The values are positional, so they have to follow the member order of CalendarOccurrence;
    // the empty braces leave the optional ones unset.
    CalendarOccurrence occurrence{"cal", "s", 1000, 1000, 2000, "Sync", false, {}, {}, {}, {}, {}};
    occurrence.joinUrl = std::move(joinUrl);
    occurrence.meetingKey = std::move(meetingKey);
    return occurrence;
}

TEST(CalendarOccurrenceTest, RefusesEveryValueOutsideTheRules) {
    // Several rows sit right at a limit. A start of 2000 equals the end, so an event needs some
    // length; 9007199254740992 is 2^53, one more than the largest accepted end; the long link has
    // 10 + 2040 = 2050 units against a limit of 2,048. The escapes stand in raw strings, so the
    // JSON parser is what turns them into a tab or a zero-width space.
    const std::vector<std::string> refused{
        occurrenceText(R"({"extra":1})"),
        occurrenceText(R"({"status":null})"),
        occurrenceText(R"({"status":"Confirmed"})"),
        occurrenceText(R"({"identityStatus":"reviewRequired"})"),
        occurrenceText(R"({"responseStatus":"maybe"})"),
        occurrenceText(R"({"startMs":2000})"),
        occurrenceText(R"({"startMs":1000.5})"),
        occurrenceText(R"({"occurrenceStartMs":-1})"),
        occurrenceText(R"({"endMs":9007199254740992})"),
        occurrenceText(R"({"meetingKey":""})"),
        occurrenceText(R"({"meetingKey":"<drop>"})"),
        occurrenceText(R"({"joinUrl":"<drop>"})"),
        occurrenceText(R"({"joinUrl":""})"),
        occurrenceText(R"({"joinUrl":"example"})"),
        occurrenceText(R"({"joinUrl":"https://zoom.us/j/%3G"})"),
        occurrenceText(R"({"joinUrl":"https://x/)" + std::string(2040, 'a') + R"("})"),
        occurrenceText(R"({"joinUrl":7})"),
        occurrenceText(R"({"title":"   "})"),
        occurrenceText(R"({"title":")" + std::string(201, 'x') + R"("})"),
        occurrenceText(R"({"title":"a\u200bb"})"),
        occurrenceText(R"({"isRecurring":0})"),
        occurrenceText(R"({"calendarId":"c\t"})"),
        occurrenceText(R"({"seriesId":")" + std::string(513, 's') + R"("})"),
        "[]",
        "null",
    };
    for (const auto& text : refused) EXPECT_FALSE(parsed(text)) << text;
    // A null pointer means that no value was given, and is refused without being read.
    EXPECT_FALSE(CalendarOccurrence::parsing(nullptr));
}

TEST(CalendarOccurrenceTest, AcceptsAndWritesBackInFieldOrder) {
    auto plain = parsed(occurrenceText(R"({"title":"  Weekly sync  "})"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->title, "Weekly sync");
    // A missing status stays missing instead of getting a default, and the writer below leaves the
    // member out rather than writing null.
    EXPECT_FALSE(plain->status);
    EXPECT_EQ(plain->json().compact(),
              R"({"calendarId":"cal","seriesId":"s","occurrenceStartMs":1000,"startMs":1000,"endMs":2000,)"
              R"("title":"Weekly sync","isRecurring":false,"meetingKey":null,"joinUrl":null})");

    // Bounds: 200 units after trimming, 2,048-unit links, an occurrence time
    // beyond the largest date (only identities are bound to dates).
    EXPECT_TRUE(parsed(occurrenceText(R"({"title":" )" + std::string(200, 'x') + R"( "})")));
    EXPECT_TRUE(parsed(occurrenceText(R"({"joinUrl":"https://x/)" + std::string(2048 - 10, 'a') + R"("})")));
    // The end is 2^53 - 1, the largest accepted value. The occurrence start may lie far after the
    // actual start of 1000, since only start and end are compared with each other.
    EXPECT_TRUE(parsed(occurrenceText(R"({"occurrenceStartMs":8640000000000001,"endMs":9007199254740991})")));

    // A Meet key with a mail link is accepted here: parsing checks each member by itself, and
    // whether the two agree is left to CalendarMeetingLinks.
    auto full =
        parsed(occurrenceText(R"({"identityStatus":"review-required","status":"canceled","responseStatus":"declined",)"
                              R"("meetingKey":"MEET:ABC-DEFG-HIJ","joinUrl":"mailto:a@b.c"})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->meetingKey, "MEET:ABC-DEFG-HIJ");  // kept as given
    std::string written = full->json().compact();
    // The input names identityStatus before status, but the writer has its own fixed order, so
    // equal events give equal text.
    EXPECT_EQ(written, R"({"calendarId":"cal","seriesId":"s","occurrenceStartMs":1000,"startMs":1000,"endMs":2000,)"
                       R"("title":"Sync","isRecurring":false,"status":"canceled","identityStatus":"review-required",)"
                       R"("responseStatus":"declined","meetingKey":"MEET:ABC-DEFG-HIJ","joinUrl":"mailto:a@b.c"})");
    EXPECT_EQ(parsed(written), full);

    // The domain writer and the wire record cannot drift apart.
    WireSchemaValidator schema;
    // One event without the optional members and one with all of them, so the schema is tried on
    // both shapes.
    for (const auto& occurrence : {*plain, *full})
        EXPECT_TRUE(schema.accepts(JSONValue::from(occurrence.json()), "LocalCalendarOccurrence"))
            << occurrence.json().compact();
}

TEST(CalendarOccurrenceTest, LocalCalendarsAndAccessTexts) {
    auto calendar = JSValue::parse(R"({"id":"work","title":" Work "})");
    // The title is trimmed, as it is for occurrences. An unknown member, an empty id or a missing
    // title makes the whole calendar unreadable.
    EXPECT_EQ(LocalCalendar::parsing(calendar), (LocalCalendar{"work", "Work"}));
    for (const char* text : {R"({"id":"work"})", R"({"id":"","title":"W"})", R"({"id":"w","title":"W","x":1})"})
        EXPECT_FALSE(LocalCalendar::parsing(JSValue::parse(text))) << text;

    // Goes through every case, so a case whose text cannot be read back fails here.
    for (auto access : calendarAccessAllCases) EXPECT_EQ(calendarAccessFromRawValue(rawValue(access)), access);
    // Pins the position as well as the text, so reordering the list of cases breaks this check.
    EXPECT_EQ(rawValue(calendarAccessAllCases[4]), "write-only");
    EXPECT_FALSE(calendarAccessFromRawValue("Full-access"));
}

TEST(MeetingKeyTest, NormalizesOnlyCanonicalForms) {
    struct Case {
        std::string key;
        std::optional<std::string> canonical;
    };
    // Only Meet keys may come in upper case, and they are lowered; Zoom:123456 is refused, not
    // corrected. Nothing is trimmed, so a trailing space is enough to fail. A Zoom number passes
    // with 6 digits but not with 5 or 16. The last row has the right form and is refused for its
    // length of 16 + 500 + 10 = 526 characters.
    const std::vector<Case> cases{
        {"MEET:ABC-DEFG-HIJ", "meet:abc-defg-hij"},
        {"meet:abc-defg-hij", "meet:abc-defg-hij"},
        {"meet:abc-defg-hij ", std::nullopt},
        {"meet:abcd-efg-hij", std::nullopt},
        {"zoom:123456", "zoom:123456"},
        {"zoom:12345", std::nullopt},
        {"zoom:1234567890123456", std::nullopt},
        {"Zoom:123456", std::nullopt},
        {"teams:meeting:12345678901234567890", "teams:meeting:12345678901234567890"},
        {"teams:meeting:12345", std::nullopt},
        {"teams:thread:19:abc_D-1@thread.v2", "teams:thread:19:abc_D-1@thread.v2"},
        {"teams:thread:19:@thread.v2", std::nullopt},
        {"teams:thread:19:a.b@thread.v2", std::nullopt},
        {"", std::nullopt},
        {"teams:thread:19:" + std::string(500, 'a') + "@thread.v2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MeetingKey::normalize(c.key), c.canonical) << c.key;
    EXPECT_FALSE(MeetingKey::normalize(std::nullopt));

    const std::string expected = "48af8535ffec3f0bdeedd3b3c2121a2a83b4fa327d6ce0adae74f57b53b18542";
    // Both spellings give one fingerprint because the key is normalized before it is hashed. A key
    // that cannot be normalized, such as zoom:1, has none.
    EXPECT_EQ(MeetingKey::fingerprint("MEET:ABC-DEFG-HIJ"), expected);
    EXPECT_EQ(MeetingKey::fingerprint("meet:abc-defg-hij"), expected);
    EXPECT_FALSE(MeetingKey::fingerprint("zoom:1"));
}

TEST(CalendarLinkTest, ParsesComponentsAndChecksHttps) {
    // The parts are kept as written: the case of scheme and host, the leading zero of the port and
    // the %20 in the path all survive. Only the https form below normalizes.
    auto parts = CalendarLink::parse("HTTPS://User:pw@Meet.Google.com:0443/a%20b/c?q#f");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "HTTPS");
    EXPECT_EQ(parts->userInfo, "User:pw");
    EXPECT_EQ(parts->host, "Meet.Google.com");
    EXPECT_EQ(parts->port, "0443");
    EXPECT_EQ(parts->path, "/a%20b/c");
    // Without // there is no host, and everything after the scheme is the path.
    EXPECT_EQ(CalendarLink::parse("mailto:a@b.c")->path, "a@b.c");
    for (const char* text : {"", "example", "/relative", "https://x/%3G", "https://x/a b", "://x"})
        EXPECT_FALSE(CalendarLink::parse(text)) << text;

    // The host is lowered and an empty path becomes a single slash, so callers can compare both
    // directly.
    EXPECT_EQ(CalendarLink::https("https://Meet.Google.com"), (CalendarLink{"meet.google.com", "/"}));
    // The port is compared as a number, so 0443 counts as 443; an empty port after the colon is
    // accepted too.
    EXPECT_EQ(CalendarLink::https("https://meet.google.com:0443/abc-defg-hij"),
              (CalendarLink{"meet.google.com", "/abc-defg-hij"}));
    EXPECT_EQ(CalendarLink::https("https://meet.google.com:/x/"), (CalendarLink{"meet.google.com", "/x/"}));
    // An @ is refused even with no user name before it. The last port ends in 443 but is too large
    // for 64 bits, so it must be refused rather than wrapped or cut short.
    for (const char* text :
         {"http://meet.google.com/x", "https://meet.google.com:8443/x", "https://u@zoom.us/j/1", "https://@zoom.us/j/1",
          "https:///x", "https:x", "https://meet.google.com:99999999999999999443/x"})
        EXPECT_FALSE(CalendarLink::https(text)) << text;
}

TEST(CalendarMeetingLinksTest, ValidAndSupportedAgreeOnlyWithTheirKey) {
    struct Case {
        std::optional<std::string> joinUrl;
        std::optional<std::string> meetingKey;
        // An event with neither link nor key is valid but not supported, since there is nothing to
        // join.
        bool valid;
        bool supported;
    };
    const std::string thread = "teams:thread:19:abc_D-1@thread.v2";
    // Rows where the two answers differ show the stricter side. An upper-case Meet path is
    // supported but not valid, and so is zoom:12345, whose key normalization refuses. The host
    // must be zoom.us or end in .zoom.us, so notzoom.us fails. In Teams links %3A and %40 are
    // decoded to : and @ before the comparison, and %FF fails because it is not valid UTF-8.
    const std::vector<Case> cases{
        {"https://meet.google.com/abc-defg-hij/", "meet:abc-defg-hij", true, true},
        {"https://meet.google.com/ABC-DEFG-HIJ", "meet:abc-defg-hij", false, true},
        {"https://meet.google.com/abc-defg-hij", "MEET:ABC-DEFG-HIJ", false, false},
        {"https://meet.google.com/abc-defg-hij/x", "meet:abc-defg-hij", false, false},
        {"https://zoom.us/j/12345", "zoom:12345", false, true},
        {"https://zoom.us/j/123456", "zoom:123456", true, true},
        {"https://acme.zoom.us/w/123456?pwd=x", "zoom:123456", true, true},
        {"https://notzoom.us/j/123456", "zoom:123456", false, false},
        {"https://zoom.us:8443/j/123456", "zoom:123456", false, false},
        {"https://me@zoom.us/j/123456", "zoom:123456", false, false},
        {"http://zoom.us/j/123456", "zoom:123456", false, false},
        {"https://teams.microsoft.com/l/meetup-join/19%3Aabc_D-1%40thread.v2/0", thread, true, true},
        {"https://teams.microsoft.com/l/meetup-join/19%3Aabc_D-1%40thread.v2%FF/0", thread, false, false},
        {"https://teams.microsoft.com/meet/12345678", "teams:meeting:12345678", true, true},
        {"mailto:a@b.c", "zoom:123456", false, false},
        {"mailto:a@b.c", std::nullopt, false, false},
        {std::nullopt, std::nullopt, true, false},
        {std::nullopt, "zoom:123456", false, false},
        {"https://zoom.us/j/123456", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        auto occurrence = linked(c.joinUrl, c.meetingKey);
        std::string label = c.joinUrl.value_or("-") + " " + c.meetingKey.value_or("-");
        EXPECT_EQ(CalendarMeetingLinks::valid(occurrence), c.valid) << label;
        EXPECT_EQ(CalendarMeetingLinks::supported(occurrence), c.supported) << label;
    }
}

TEST(CalendarValueChecksTest, FieldsAndCharacterTests) {
    auto object = JSValue::parse(R"({"a":1,"b":2})");
    // The first list names required members, the second optional ones. Here c may be missing; next
    // b fails for being in neither list, and then c fails for being required.
    EXPECT_TRUE(CalendarValues::fields(&object, {"a"}, {"b", "c"}));
    EXPECT_FALSE(CalendarValues::fields(&object, {"a"}, {}));
    EXPECT_FALSE(CalendarValues::fields(&object, {"a", "c"}, {"b"}));

    EXPECT_TRUE(CalendarValues::isMeetCode("abc-defg-hij"));
    // The last code has the right length of 12 but letters where the dashes belong, and
    // abc--efg-hij has a dash in place of a letter, so each position is checked.
    for (const char* code : {"abc-defg-hi", "abc-defg-hijk", "abc--efg-hij", "abc-dEfg-hij", "abcddefgxhij"})
        EXPECT_FALSE(CalendarValues::isMeetCode(code)) << code;
    // Empty text is refused even though the minimum given is 0.
    EXPECT_FALSE(CalendarValues::isDigits("", 0, 5));
    // The three characters take 9 bytes in UTF-8, which is within the bounds, so only the test of
    // the characters can refuse them.
    EXPECT_FALSE(CalendarValues::isDigits("１２３", 1, 9));  // full-width digits are not ASCII
    EXPECT_TRUE(CalendarValues::isTeamsThread("19:a@thread.v2"));
    EXPECT_FALSE(CalendarValues::isTeamsThread("19:é@thread.v2"));
}

}  // namespace calendar_models_tests
}  // namespace orvane
