/*
 * Checks how journals are joined with the meeting library for the pages that show them. Most tests
 * build a JournalBook in memory, serve it as the answer of journals.get, serve matching meetings
 * as library.list, and read the shelf or one journal's reading through the rig. The edits test
 * sets no such answers and lets the journals it creates come back through the memberships call.
 * Times hang on the rig's clock, which starts at kNow, so dates and planner ranges can be compared
 * exactly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreDomain/Journals/JournalStore.hpp"
#include "CoreDomain/UI/UIJournalsMethods.hpp"
#include "CoreDomain/UI/UIPageRig.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {
namespace ui_journals_tests {

using namespace ui_page_test;
using Self = UIJournalsMethods;

// Room for 36 characters and the closing zero. The first group is the digit and n as seven
// hexadecimal places, so uuid('c', 55) starts with "c0000037". The digit itself must be
// hexadecimal for the result to be a UUID, and the reading test takes n back out of those seven
// places.
std::string uuid(char digit, int n) {
    char text[37];
    std::snprintf(text, sizeof text, "%c%07x-0000-4000-8000-000000000000", digit, n);
    return text;
}

// The arguments go into the JSON as they are, so a quote or backslash in them would break it.
// Without a status the entry is one the shelf refuses.
std::string entry(const std::string& id, const std::string& startedAt, bool withStatus = true) {
    return R"({"id":")" + id + R"(","title":"Meeting )" + id.substr(0, 3) + R"(","startedAt":")" + startedAt + "\"" +
           (withStatus ? R"(,"recordingStatus":"completed")" : "") + "}";
}

JSValue entries(const std::vector<std::string>& list) {
    std::string joined;
    // The comma is set before every item but the first; an empty list gives an empty array.
    for (const std::string& item : list) joined += (joined.empty() ? "" : ",") + item;
    return json(R"({"entries":[)" + joined + "]}");
}

Journal journal(const std::string& id, std::int64_t createdAtMs, std::vector<std::string> meetings,
                std::optional<JournalSeries> series = std::nullopt, JournalTheme theme = JournalTheme::composition) {
    Journal made;
    made.id = id;
    // Two characters of the id make the name, so uuid('b', 1) and uuid('b', 2) are both called
    // "Journal b0" and have to be told apart by id.
    made.name = "Journal " + id.substr(0, 2);
    made.createdAtMs = createdAtMs;
    made.theme = theme;
    made.series = std::move(series);
    // Meetings are stamped one millisecond apart, starting at the journal's creation, in the order
    // they are passed.
    for (std::size_t at = 0; at < meetings.size(); ++at)
        made.meetings.push_back({meetings[at], createdAtMs + static_cast<std::int64_t>(at)});
    return made;
}

TEST(UIJournalsMethodsTest, TheShelfOrdersJournalsByTheirNewestListedMeeting) {
    Rig rig;
    const std::string gone = uuid('a', 1);
    const std::string kept = uuid('a', 2);
    const std::string undated = uuid('a', 3);
    JournalBook book;
    // This journal was created later, but its one meeting is not in the listing. It therefore
    // shows a count of 0 and no lastMeetingAt, and stands behind the older journal, which has a
    // listed meeting.
    book.journals.push_back(journal(uuid('b', 1), 5'000, {gone}));
    book.journals.push_back(journal(uuid('b', 2), 1'000, {kept, undated}));
    rig.calls->answer("journals.get", JournalStore::json(book));
    // The same id is listed twice and the first entry decides, hence 2026 and not 2020 in the
    // result. The meeting that started "yesterday" has no readable date and is left out, which
    // makes the count 1 and not 2.
    rig.calls->answer("library.list", entries({entry(kept, "2026-03-01T10:00:00.000Z"),
                                               entry(kept, "2020-01-01T00:00:00.000Z"), entry(undated, "yesterday")}));
    const JSValue shelf = rig.call("ui.journals.list", JSValue());
    EXPECT_EQ(shelf.compact(),
              R"({"nowMs":1700000000000,"journals":[)"
              R"({"id":")" +
                  uuid('b', 2) +
                  R"(","name":"Journal b0","theme":"composition","createdAt":"1970-01-01T00:00:01.000Z",)"
                  R"("meetingCount":1,"lastMeetingAt":"2026-03-01T10:00:00.000Z","follows":false},)"
                  R"({"id":")" +
                  uuid('b', 1) +
                  R"(","name":"Journal b0","theme":"composition","createdAt":"1970-01-01T00:00:05.000Z",)"
                  R"("meetingCount":0,"follows":false}]})");
    // No journal here follows a series, so the calendar is left alone.
    EXPECT_EQ(rig.calls->count("calendar.planner"), 0u);
    EXPECT_EQ(rig.refusal("ui.journals.list", json(R"({"x":1})")), kInvalid);

    // One entry without a recordingStatus makes the whole shelf fail; the entry is not skipped.
    rig.calls->answer("library.list", entries({entry(kept, "2026-03-01T10:00:00.000Z", false)}));
    EXPECT_EQ(rig.refusal("ui.journals.list", JSValue()), kGeneric);
}

TEST(UIJournalsMethodsTest, AFollowingJournalAsksThePlannerOnceAndCountsLinkedStartsAsRecorded) {
    Rig rig;
    const JournalSeries series{"cal-1", "series-1"};
    JournalBook book;
    book.journals.push_back(journal(uuid('b', 1), 1'000, {}, series));
    book.journals.push_back(journal(uuid('b', 2), 500, {}));
    rig.calls->answer("journals.get", JournalStore::json(book));
    rig.calls->answer("library.list", entries({}));
    // A calendar that is not ready does not fail the shelf: the journal still says which series it
    // follows, but "meets" and "next" are left out.
    rig.calls->answer("calendar.planner", json(R"({"state":"authorizing"})"));
    JSValue shelf = rig.call("ui.journals.list", JSValue());
    // Neither journal has a meeting, and the one created later, at 1,000 against 500, comes first.
    // The reference points into the shelf value and must not be used after shelf is assigned again
    // below.
    const JSValue& first = (*shelf["journals"]).array()->front();
    EXPECT_EQ(*first["follows"], JSValue(true));
    EXPECT_EQ(first["series"]->compact(), R"({"calendarId":"cal-1","seriesId":"series-1"})");
    EXPECT_EQ(first["meets"], nullptr);
    EXPECT_EQ(first["next"], nullptr);
    ASSERT_EQ(rig.calls->count("calendar.planner"), 1u);
    // The range runs from one day before now to 28 days after it: 1700000000000 less 86,400,000
    // and plus 2,419,200,000.
    EXPECT_EQ(rig.calls->params("calendar.planner")[0].compact(), R"({"startMs":1699913600000,"endMs":1702419200000})");

    // An occurrence that started ten minutes ago: the next meeting unless a
    // recording was made for it.
    const std::int64_t start = kNow - 600'000;
    const std::string occurrence =
        R"({"occurrence":{"calendarId":"cal-1","seriesId":"series-1","occurrenceStartMs":)" + std::to_string(start) +
        R"(,"startMs":)" + std::to_string(start) + R"(,"endMs":)" + std::to_string(start + 3'600'000) +
        R"(,"title":"Standup","isRecurring":true,"meetingKey":null,"joinUrl":null},"recorded":false})";
    rig.calls->answer("calendar.planner", json(R"({"state":"ready","meetings":[)" + occurrence + "]}"));
    shelf = rig.call("ui.journals.list", JSValue());
    ASSERT_NE((*shelf["journals"]).array()->front()["next"], nullptr) << shelf.compact();
    // The planner still says "recorded":false. It is the book's link, with the same series and the
    // same start, that marks this occurrence as recorded and takes it out of "next".
    book.links.push_back({uuid('a', 9), series, start, true, start});
    rig.calls->answer("journals.get", JournalStore::json(book));
    shelf = rig.call("ui.journals.list", JSValue());
    EXPECT_EQ((*shelf["journals"]).array()->front()["next"], nullptr) << shelf.compact();
}

TEST(UIJournalsMethodsTest, AReadingExaminesFiftyMembersAndAtMostThreePages) {
    Rig rig;
    std::vector<std::string> ids;
    std::vector<std::string> listed;
    for (int i = 0; i < 60; ++i) {
        ids.push_back(uuid('c', i));
        // Newest first: meeting 0 is the newest.
        listed.push_back(entry(ids.back(), JSText::iso(kNow - i * 60'000)));
    }
    JournalBook book;
    book.journals.push_back(journal(uuid('b', 1), 1'000, ids));
    rig.calls->answer("journals.get", JournalStore::json(book));
    rig.calls->answer("library.list", entries(listed));
    rig.scripted->script = [&](std::string_view method, const JSValue& params) -> std::optional<JSValue> {
        if (method != "briefJobs.listSummaries") return std::nullopt;
        const std::string id = *(*params["request"])["meetingId"]->string();
        // Seven hexadecimal places after the leading "c" give n back: "0000037" is 55. Meetings 0
        // to 54 have a failed summary and 55 to 59 a completed one, so the first brief lies beyond
        // the fifty newest.
        const int n = std::stoi(id.substr(1, 7), nullptr, 16);
        if (n < 55) return json(R"({"summaries":[{"id":"f","status":"failed"}]})");
        return json(
            R"({"summaries":[{"id":"s","providerId":"codex-cli","status":"completed","text":"## Action Items\n- Ship it","createdAt":"t"}]})");
    };
    const JSValue params = request(R"({"journalId":")" + uuid('b', 1) + R"("})");
    JSValue reading = rig.call("ui.journals.read", params);
    // The search stops at 50 of the 60 members. The five briefs after that are not found, so there
    // is no lastTime, while the list of meetings still holds all 60.
    EXPECT_EQ(rig.calls->count("briefJobs.listSummaries"), 50u);
    EXPECT_EQ(reading["withoutBrief"]->array()->size(), 50u);
    EXPECT_EQ(reading["lastTime"], nullptr);
    EXPECT_EQ(reading["earlier"]->compact(), "[]");
    EXPECT_EQ(reading["meetings"]->array()->size(), 60u);
    // The member lastTime is absent, not null, when no brief was found.
    EXPECT_EQ(reading.object()->keys(),
              (std::vector<std::string>{"nowMs", "journal", "meetings", "earlier", "withoutBrief"}));

    // Every member briefed: three pages, built from the summary text when the
    // detail cannot be read.
    rig.scripted->script = [](std::string_view method, const JSValue&) -> std::optional<JSValue> {
        if (method == "briefJobs.listSummaries") {
            return json(
                R"({"summaries":[{"id":"s","providerId":"codex-cli","status":"completed","text":"## Action Items\n- Ship it","createdAt":"t"}]})");
        }
        // Reading the meeting's detail fails here, yet the action item is still found, taken from
        // the summary text.
        if (method == "library.get") throw CoreRPCFailure("Gone.", -32000);
        return std::nullopt;
    };
    reading = rig.call("ui.journals.read", params);
    ASSERT_NE(reading["lastTime"], nullptr);
    // The newest meeting gives lastTime and the next two give "earlier", three pages in all.
    EXPECT_EQ((*reading["lastTime"])["meetingId"]->compact(), "\"" + ids[0] + "\"");
    EXPECT_EQ((*reading["lastTime"])["actionItems"]->array()->size(), 1u) << reading["lastTime"]->compact();
    EXPECT_EQ(reading["earlier"]->array()->size(), 2u);
    EXPECT_EQ(reading["withoutBrief"]->compact(), "[]");

    // A journalId that is no text is a bad request, while a well-formed id the book does not hold
    // is told apart as a removed journal.
    EXPECT_EQ(rig.refusal("ui.journals.read", request(R"({"journalId":5})")), Self::invalidJournalRequest);
    EXPECT_EQ(rig.refusal("ui.journals.read", request(R"({"journalId":")" + uuid('b', 7) + R"("})")),
              Self::journalRemoved);
}

TEST(UIJournalsMethodsTest, MembershipsAndEditsGoThroughTheJournalsHandler) {
    Rig rig;
    const std::string meeting = uuid('d', 1);
    const std::string removedFromLibrary = uuid('d', 2);
    // With no journal yet the answer is an empty object, not a failure.
    EXPECT_EQ(rig.call("ui.journals.memberships", JSValue()).compact(), R"({"meetings":{}})");
    const JSValue b = rig.call("ui.journals.create",
                               request(R"({"name":"Bravo","theme":"orbit","meetingIds":[")" + meeting + R"("]})"));
    ASSERT_NE(b["journalId"], nullptr) << b.compact();
    // Moving the clock on by a millisecond makes Alpha the later of the two, so their order in the
    // result does not rest on a tie.
    rig.clock->store(kNow + 1);
    const JSValue a = rig.call("ui.journals.create", request(R"({"name":"Alpha","theme":"terrazzo","meetingIds":[")" +
                                                             meeting + R"(",")" + removedFromLibrary + R"("]})"));
    const JSValue memberships = rig.call("ui.journals.memberships", json("{}"));
    // The shared meeting lists Bravo before Alpha, by creation and not by name, and takes the
    // theme of Bravo, the older one. The second meeting was never in a library listing and is
    // reported all the same.
    EXPECT_EQ(memberships.compact(), R"({"meetings":{")" + meeting + R"(":{"journalIds":[)" +
                                         b["journalId"]->compact() + "," + a["journalId"]->compact() +
                                         R"(],"theme":"orbit"},")" + removedFromLibrary + R"(":{"journalIds":[)" +
                                         a["journalId"]->compact() + R"(],"theme":"terrazzo"}}})");
    // 101 characters is one more than a name may have.
    EXPECT_EQ(rig.refusal("ui.journals.rename", request(R"({"journalId":)" + a["journalId"]->compact() +
                                                        R"(,"name":")" + std::string(101, 'n') + R"("})")),
              "Name the journal with 1 to 100 characters on one line.");
    const std::size_t before = rig.calls->size();
    EXPECT_EQ(rig.refusal("ui.journals.remove", json(R"({"request":"x"})")), Self::invalidJournalRequest);
    // A request that is no object is refused before any further call is made.
    EXPECT_EQ(rig.calls->size(), before);
}

TEST(UIJournalsMethodsTest, TheSeriesJournalsThemeWinsTheWindow) {
    JournalBook book;
    const std::string meeting = uuid('e', 1);
    // Both journals hold the meeting and were created at the same moment. The first has no series
    // and the second has one; the second's theme wins despite its later place.
    book.journals.push_back(journal(uuid('b', 1), 1'000, {meeting}, std::nullopt, JournalTheme::orbit));
    book.journals.push_back(journal(uuid('b', 2), 1'000, {meeting}, JournalSeries{"c", "s"}, JournalTheme::solidSky));
    EXPECT_EQ(*(*(*Self::memberships(book)["meetings"])[meeting])["theme"], JSValue("solid-sky"));
}

}  // namespace ui_journals_tests
}  // namespace orvane
