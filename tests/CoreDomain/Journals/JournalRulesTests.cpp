/*
 * Checks the rules for meeting patterns, the next meeting, brief sections and the window theme,
 * mostly with tables of named cases. The loops turn results into short text, with absent standing
 * for an empty one, so a mismatch prints both sides readably. A pattern and a next meeting are
 * also decoded with the generated protocol types, which ties the rules to the protocol. The
 * current time and the citation times are passed in, so the results do not depend on a clock or a
 * file.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Journals/JournalRules.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreProtocol/Generated/JournalSchedule.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {
namespace journal_rules_tests {

// Expects a text that parses, as the optional is dereferenced unchecked; meant for the literals in
// the tables.
std::int64_t at(const char* iso) { return *JSText::epochMs(iso); }
std::string text(const std::optional<JSValue>& value) { return value ? value->compact() : "absent"; }

TEST(JournalRulesTest, MeetingPatterns) {
    struct Case {
        const char* name;
        std::vector<const char*> starts;
        const char* zone;
        std::string expected;
    };
    const std::string tuesday = std::to_string(at("2024-05-07T09:00:00.000Z"));
    // Weekdays count from Sunday as 1, so Tuesday is 3 and Monday with Wednesday is 2 and 4.
    // startMs is the earliest start, not the first in the input: the first case lists 21 May first
    // and expects 7 May. Ten seconds of drift are tolerated there, the half hour in the 09:30 case
    // is not. Gaps of 7 days give a weekly pattern, gaps of 14 on one weekday every other week,
    // and a mix of both gives nothing.
    const std::vector<Case> cases{
        {"three Tuesdays",
         {"2024-05-21T09:00:00.000Z", "2024-05-07T09:00:00.000Z", "2024-05-14T09:00:10.000Z"},
         "UTC",
         R"({"weekdays":[3],"startMs":)" + tuesday + R"(,"everyOtherWeek":false})"},
        {"every other Tuesday",
         {"2024-05-07T09:00:00.000Z", "2024-05-21T09:00:00.000Z", "2024-06-04T09:00:00.000Z"},
         "UTC",
         R"({"weekdays":[3],"startMs":)" + tuesday + R"(,"everyOtherWeek":true})"},
        {"one and two weeks apart",
         {"2024-05-07T09:00:00.000Z", "2024-05-14T09:00:00.000Z", "2024-05-28T09:00:00.000Z"},
         "UTC",
         "absent"},
        {"a Monday and a Wednesday",
         {"2024-05-08T09:00:00.000Z", "2024-05-06T09:00:00.000Z"},
         "UTC",
         R"({"weekdays":[2,4],"startMs":)" + std::to_string(at("2024-05-06T09:00:00.000Z")) +
             R"(,"everyOtherWeek":false})"},
        {"weekly on two weekdays",
         {"2024-05-06T09:00:00.000Z", "2024-05-08T09:00:00.000Z", "2024-05-13T09:00:00.000Z",
          "2024-05-15T09:00:00.000Z"},
         "UTC",
         R"({"weekdays":[2,4],"startMs":)" + std::to_string(at("2024-05-06T09:00:00.000Z")) +
             R"(,"everyOtherWeek":false})"},
        {"a single start", {"2024-05-07T09:00:00.000Z"}, "UTC", "absent"},
        {"the same start twice", {"2024-05-07T09:00:00.000Z", "2024-05-07T09:00:00.000Z"}, "UTC", "absent"},
        {"09:00 and 09:30",
         {"2024-05-07T09:00:00.000Z", "2024-05-14T09:30:00.000Z", "2024-05-21T09:00:00.000Z"},
         "UTC",
         "absent"},
        {"every other Monday and Thursday",
         {"2024-05-06T09:00:00.000Z", "2024-05-20T09:00:00.000Z", "2024-05-09T09:00:00.000Z",
          "2024-05-23T09:00:00.000Z"},
         "UTC",
         "absent"},
        // 09:00 local across the start of daylight saving time on 10 March.
        {"weekly across a daylight-saving change",
         {"2024-03-05T14:00:00.000Z", "2024-03-12T13:00:00.000Z", "2024-03-19T13:00:00.000Z"},
         "America/New_York",
         R"({"weekdays":[3],"startMs":)" + std::to_string(at("2024-03-05T14:00:00.000Z")) +
             R"(,"everyOtherWeek":false})"},
        // The same instants are not one clock time in UTC.
        {"the same instants in UTC", {"2024-03-05T14:00:00.000Z", "2024-03-12T13:00:00.000Z"}, "UTC", "absent"},
        // Tuesday 23:30 in UTC is Wednesday 08:30 in Tokyo.
        {"weekdays of the zone",
         {"2024-05-07T23:30:00.000Z", "2024-05-14T23:30:00.000Z"},
         "Asia/Tokyo",
         R"({"weekdays":[4],"startMs":)" + std::to_string(at("2024-05-07T23:30:00.000Z")) +
             R"(,"everyOtherWeek":false})"},
    };
    for (const auto& c : cases) {
        std::vector<std::int64_t> starts;
        for (const char* start : c.starts) starts.push_back(at(start));
        // The zone matters because clock times and weekdays are compared after conversion: 14:00Z
        // before the change and 13:00Z after it are both 09:00 in New York.
        const std::optional<JSValue> pattern = JournalRules::meets(starts, c.zone);
        EXPECT_EQ(text(pattern), c.expected) << c.name;
        if (pattern) {
            // The pattern must also satisfy the decoder of the protocol type; comparing text alone
            // would not notice the two drifting apart.
            EXPECT_NO_THROW(JournalMeets::decode(JSONValue::from(*pattern))) << c.name;
        }
    }
}

// startMs doubles as occurrenceStartMs, so these entries stand at their original place in the
// series. status and responseStatus keep their defaults, and a test sets them where they matter.
JournalRules::OccurrenceEntry entry(std::string title, std::int64_t startMs, std::int64_t endMs,
                                    bool recorded = false) {
    JournalRules::OccurrenceEntry made;
    made.occurrence.calendarId = "cal";
    made.occurrence.seriesId = "weekly";
    made.occurrence.occurrenceStartMs = startMs;
    made.occurrence.startMs = startMs;
    made.occurrence.endMs = endMs;
    made.occurrence.title = std::move(title);
    made.recorded = recorded;
    return made;
}

// Joins state and title, as in "soon m", so one string checks which entry was chosen and how near
// it is. The title sits in the nested meeting object.
std::string nextTitle(const std::vector<JournalRules::OccurrenceEntry>& entries, std::int64_t nowMs) {
    const std::optional<JSValue> found = JournalRules::next(entries, nowMs);
    if (!found) return "absent";
    return *(*found)["state"]->string() + " " + *(*(*found)["meeting"])["title"]->string();
}

TEST(JournalRulesTest, TheNextMeeting) {
    constexpr std::int64_t now = 1'000'000'000;
    // Seven days in milliseconds: 7 times 86,400,000.
    constexpr std::int64_t week = 604'800'000;
    struct Case {
        const char* name;
        std::vector<JournalRules::OccurrenceEntry> entries;
        std::string expected;
    };
    // The cancelled and the declined entry start 20 ms before the tentative one, so a missing
    // filter would let one of them win.
    auto cancelled = entry("cancelled", now + 10, now + 20);
    cancelled.occurrence.status = "canceled";
    auto declined = entry("declined", now + 10, now + 20);
    declined.occurrence.responseStatus = "declined";
    auto tentative = entry("tentative", now + 30, now + 40);
    tentative.occurrence.status = "tentative";
    // The bounds: an entry whose end equals now is over; a start at exactly now + 604,800,000 is
    // still in view; one at exactly 300,000 ms ahead is already soon; a start equal to now is
    // started. A recorded entry is offered until it starts, then it is passed over and the
    // following one is shown.
    const std::vector<Case> cases{
        {"ended exactly now",
         {entry("past", now - 100, now), entry("later", now + week, now + week + 1)},
         "later later"},
        {"a week ahead", {entry("edge", now + week, now + week + 10)}, "later edge"},
        {"a week and a millisecond", {entry("beyond", now + week + 1, now + week + 10)}, "absent"},
        {"five minutes ahead", {entry("m", now + 300'000, now + 400'000)}, "soon m"},
        {"five minutes and a millisecond", {entry("m", now + 300'001, now + 400'000)}, "later m"},
        {"at the start", {entry("m", now, now + 1)}, "started m"},
        {"recorded, not started",
         {entry("recorded", now + 5, now + 10, true), entry("next", now + 6, now + 10)},
         "soon recorded"},
        {"recorded and started",
         {entry("recorded", now, now + 10, true), entry("next", now + 6, now + 10)},
         "soon next"},
        {"cancelled and declined", {cancelled, declined, tentative}, "soon tentative"},
        {"earliest first, ties in input order",
         {entry("third", now + 9, now + 10), entry("first", now + 5, now + 10), entry("second", now + 5, now + 10)},
         "soon first"},
        {"nothing", {}, "absent"},
    };
    for (const auto& c : cases) EXPECT_EQ(nextTitle(c.entries, now), c.expected) << c.name;

    auto titled = entry("Weekly", now + 10, now + 20);
    titled.calendarTitle = "Work";
    const std::optional<JSValue> found = JournalRules::next({titled}, now);
    ASSERT_TRUE(found);
    // Pins the member order and the nesting: state comes first, and calendarTitle, which belongs
    // to the entry and not to the occurrence, comes last.
    EXPECT_EQ(found->compact(),
              R"({"state":"soon","meeting":{"calendarId":"cal","seriesId":"weekly","occurrenceStartMs":1000000010,)"
              R"("startMs":1000000010,"endMs":1000000020,"title":"Weekly","calendarTitle":"Work"}})");
    EXPECT_NO_THROW(JournalNextMeeting::decode(JSONValue::from(*found)));
}

std::string items(const JSValue::Array& list) { return JSValue(list).compact(); }

TEST(JournalRulesTest, BriefSections) {
    struct Case {
        const char* name;
        std::string markdown;
        std::string actions;
        std::string questions;
    };
    // Citations such as [S3] leave the text and are looked up for a time, so S3 yields 1500. In an
    // action item the dash followed by Owner: splits off the detail. Markdown allows at most nine
    // digits in an ordered marker, so the line with ten is no item. An escaped star loses its
    // backslash, while q keeps it because it is not punctuation.
    const std::vector<Case> cases{
        {"action with owner and time", "## Action Items\n- Send the notes [S3] \xE2\x80\x94 Owner: Finance",
         R"([{"text":"Send the notes","detail":"Owner: Finance","startMs":1500}])", "[]"},
        {"ordered question without time", "## Open Questions\n1) Who signs the contract? [S9]", "[]",
         R"([{"text":"Who signs the contract?"}])"},
        {"ten digits are no marker, two are", "# open questions\n1234567890. No\n12. Yes", "[]", R"([{"text":"Yes"}])"},
        {"escaped brackets stay without citation", "## Action Items\n- Keep \\[S1\\] and [draft] here",
         R"([{"text":"Keep [S1] and [draft] here"}])", "[]"},
        {"another heading ends the section", "## Action Items\n- one\n### Notes\n- two", R"([{"text":"one"}])", "[]"},
        {"no headings without a space or past six marks", "## Action Items\n#Title\n- one\n####### Seven\n\n- two",
         R"([{"text":"one"},{"text":"two"}])", "[]"},
        {"items outside a section are ignored", "- loose\n## Action Items\n-tight\n- kept", R"([{"text":"kept"}])",
         "[]"},
        {"the owner split only in action items; an item of citations only is dropped",
         "## Open Questions\n* Who? \xE2\x80\x94 Owner: Ana\n## Action Items\n+ [S3]  [S2]", "[]",
         "[{\"text\":\"Who? \xE2\x80\x94 Owner: Ana\"}]"},
        {"the first citation with a time", "## Action Items\n- Do it [S1] [S2] [S3]",
         R"([{"text":"Do it","startMs":2500}])", "[]"},
        {"other line breaks", "## Action Items\r\n- a\r- b\xE2\x80\xA8- c\xC2\x85- d\f- e\v- f",
         R"([{"text":"a"},{"text":"b"},{"text":"c"},{"text":"d"},{"text":"e"},{"text":"f"}])", "[]"},
        {"spaces collapse and escapes go", "## ACTION ITEMS ##\n-   Ship   \\*now\\*  \\q",
         R"([{"text":"Ship *now* \\q"}])", "[]"},
    };
    // S1 has no entry, so an item citing S1, S2 and S3 takes 2500 from S2, the first with a time.
    // S1x would catch a lookup by prefix, which would give 1. S9 is absent, and its question gets
    // no startMs.
    const JournalRules::CitationTimes times{{"S3", 1500}, {"S2", 2500}, {"S1x", 1}};
    for (const auto& c : cases) {
        const auto sections = JournalRules::briefSections(c.markdown, times);
        EXPECT_EQ(items(sections.actionItems), c.actions) << c.name;
        EXPECT_EQ(items(sections.openQuestions), c.questions) << c.name;
    }
}

TEST(JournalRulesTest, BriefListsAndTextsAreBounded) {
    std::string markdown = "## Action Items\n";
    // One item past the limit of 200. The first ones stay, so the last kept is item 199.
    for (int i = 0; i < 201; ++i) markdown += "- item " + std::to_string(i) + "\n";
    markdown += "## Open Questions\n- " + std::string(5'000, 'q') + " \xE2\x80\x94 Owner: x";
    const auto sections = JournalRules::briefSections(markdown, {});
    ASSERT_EQ(sections.actionItems.size(), 200u);
    EXPECT_EQ(*sections.actionItems.back()["text"]->string(), "item 199");
    ASSERT_EQ(sections.openQuestions.size(), 1u);
    // A question is not split at Owner:, but here that part lies past the cut at 4,000 and goes
    // with the rest of the q run.
    EXPECT_EQ(*sections.openQuestions[0]["text"]->string(), std::string(4'000, 'q'));

    // A cut through a surrogate pair leaves U+FFFD; a long detail is cut at 1,000.
    std::string astral;
    // Each emoji takes four UTF-8 bytes but two UTF-16 units, and the limits count units. With the
    // leading a the text has 1 + 4,002 units; the cut at 4,000 keeps the a and 1,999 whole emoji,
    // 3,999 units, and splits the next pair.
    for (int i = 0; i < 2'001; ++i) astral += "\xF0\x9F\x98\x80";
    const auto cut = JournalRules::briefSections(
        "## Action Items\n- a" + astral + " \xE2\x80\x94 Owner: " + std::string(1'500, 'o'), {});
    ASSERT_EQ(cut.actionItems.size(), 1u);
    const std::string& textCut = *cut.actionItems[0]["text"]->string();
    EXPECT_EQ(JSText::length(textCut), 4'000);
    // The lone half becomes U+FFFD, three bytes but one unit, which keeps the length at exactly
    // 4,000.
    EXPECT_EQ(textCut.substr(textCut.size() - 3), "\xEF\xBF\xBD");
    // The label counts too: "Owner: " and 1,500 letters make 1,507 characters, cut to 1,000.
    EXPECT_EQ(JSText::length(*cut.actionItems[0]["detail"]->string()), 1'000);

    // Many open brackets cost one pass.
    const auto brackets = JournalRules::briefSections("## Action Items\n- " + std::string(1'000'000, '['), {});
    ASSERT_EQ(brackets.actionItems.size(), 1u);
}

TEST(JournalRulesTest, WindowTheme) {
    Journal a{"a", "A", JournalTheme::orbit, 0, std::nullopt, {}};
    Journal b{"b", "B", JournalTheme::doodles, 0, JournalSeries{"c", "1"}, {}};
    Journal c{"c", "C", JournalTheme::solidInk, 0, JournalSeries{"c", "2"}, {}};
    // a stands first but follows no series, so b wins as the first journal that does.
    EXPECT_EQ(JournalRules::windowTheme({a, b, c}), JournalTheme::doodles);
    c.series.reset();
    // With no series in the list the first journal decides; an empty list has no theme to give.
    EXPECT_EQ(JournalRules::windowTheme({a, c}), JournalTheme::orbit);
    EXPECT_EQ(JournalRules::windowTheme({}), std::nullopt);
}

}  // namespace journal_rules_tests
}  // namespace orvane
