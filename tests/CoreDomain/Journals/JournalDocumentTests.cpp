/*
 * Checks the text form of a journals book in both directions: builders splice raw JSON pieces into
 * a document, read() passes the text to the parser, and JournalStore::json prints the result for
 * comparison. The builders write members in the printed order, so a valid document can be compared
 * with its printed form byte for byte. The refusal cases carry one defect each, so a failure
 * points at a single rule. The tests work on text in memory and touch no journals file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreDomain/Journals/JournalStore.hpp"
#include "JournalFixtures.hpp"

namespace orvane {
namespace journal_document_tests {

using journal_fixtures::numberedID;

const std::string idA = "0b6f3c1e-2a4d-4f6e-8b1a-9c3d5e7f9a1b";
const std::string idB = "1c7a4d2f-3b5e-4a7f-9c2b-0d4e6f8a0b2c";
const std::string meeting1 = "aaaaaaaa-1111-4111-8111-111111111111";
const std::string meeting2 = "bbbbbbbb-2222-4222-8222-222222222222";

// series and meetings are raw JSON, spliced in unescaped. An empty series leaves the whole key
// out, which is how a hand-made journal is written; a null in its place is refused by a case
// below.
std::string journal(const std::string& id, const std::string& series, const std::string& meetings,
                    const std::string& name = "Team") {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","theme":"orbit","createdAt":"2024-05-01T10:00:00.000Z",)" +
           (series.empty() ? "" : R"("series":)" + series + ",") + R"("meetings":[)" + meetings + "]}";
}
std::string member(const std::string& meetingId, const std::string& joinedAt = "2024-05-01T10:05:00.000Z") {
    return R"({"meetingId":")" + meetingId + R"(","joinedAt":")" + joinedAt + R"("})";
}
// start is pasted without quotes, so a caller can pass 1.5, -1 or a quoted text to reach the
// number checks. extra goes in before the closing brace and must bring its own leading comma.
std::string link(const std::string& meetingId, const std::string& start = "1714557600000",
                 const std::string& extra = "") {
    return R"({"meetingId":")" + meetingId + R"(","calendarId":"cal","seriesId":"s1","occurrenceStartMs":)" + start +
           R"(,"recurring":true,"linkedAt":"2024-05-01T10:00:00.000Z")" + extra + "}";
}
std::string document(const std::string& journals, const std::string& links = "", const std::string& stopped = "") {
    return R"({"schemaVersion":1,"journals":[)" + journals + R"(],"calendarLinks":[)" + links +
           R"(],"stoppedSeries":[)" + stopped + "]}";
}

// Each link gets its own meeting id, since two links for one meeting are refused by themselves and
// would hide what the count does.
std::string links(std::size_t count) {
    std::string joined;
    for (std::size_t i = 0; i < count; ++i) joined += (i ? "," : "") + link(numberedID(i));
    return joined;
}
std::string stoppedSeries(std::size_t count) {
    std::string joined;
    // The separator is made a std::string first because two string literals cannot be added.
    for (std::size_t i = 0; i < count; ++i)
        joined += std::string(i ? "," : "") + R"({"calendarId":"c","seriesId":")" + std::to_string(i) + R"("})";
    return joined;
}

// Two stages: JSValue::parse turns the text into a value, then JournalStore::parse checks it as a
// journals document. The texts used here are well-formed JSON, so an empty result means the second
// stage refused the document.
std::optional<JournalBook> read(const std::string& text) { return JournalStore::parse(JSValue::parse(text)); }

const std::string series1 = R"({"calendarId":"cal","seriesId":"s1"})";

TEST(JournalDocumentTest, TheEmptyBookPrintsCompactlyAndReadsBack) {
    EXPECT_EQ(JournalStore::json(JournalBook{}).compact(),
              R"({"schemaVersion":1,"journals":[],"calendarLinks":[],"stoppedSeries":[]})");
    // The same four members in reverse order still read as an empty book: order matters for
    // printing, not for reading.
    const auto empty = read(R"({"stoppedSeries":[],"calendarLinks":[],"journals":[],"schemaVersion":1})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, JournalBook{});
}

TEST(JournalDocumentTest, AFullDocumentRoundTripsToTheSameText) {
    // Written in the exact member order of the printer, since the last check compares text with
    // text. createdAt at 10:00 is 1714557600000, and joinedAt at 10:05 is 300,000 more.
    const std::string text = document(journal(idA, series1, member(meeting1) + "," + member(meeting2)) + "," +
                                          journal(idB, "", member(meeting1), "Own notes"),
                                      link(meeting1), R"({"calendarId":"cal","seriesId":"s2"})");
    const auto book = read(text);
    ASSERT_TRUE(book);
    ASSERT_EQ(book->journals.size(), 2u);
    EXPECT_EQ(book->journals[0].series, (JournalSeries{"cal", "s1"}));
    EXPECT_EQ(book->journals[0].createdAtMs, 1714557600000);
    EXPECT_EQ(book->journals[0].meetings[1], (Journal::Member{meeting2, 1714557900000}));
    // The same meeting in two journals is fine; the hand-made one has no series.
    EXPECT_FALSE(book->journals[1].series);
    EXPECT_EQ(book->links.at(0).occurrenceStartMs, 1714557600000);
    EXPECT_EQ(book->stopped.at(0), (JournalSeries{"cal", "s2"}));
    EXPECT_EQ(JournalStore::json(*book).compact(), text);
}

TEST(JournalDocumentTest, UpperCaseIdsAreAcceptedAndKept) {
    const std::string upper = "0B6F3C1E-2A4D-4F6E-8B1A-9C3D5E7F9A1B";
    const auto book = read(document(journal(upper, "", member("AAAAAAAA-1111-4111-8111-111111111111"))));
    ASSERT_TRUE(book);
    // Ids are not folded to lower case, so a book read from a file prints back with the ids it
    // had.
    EXPECT_EQ(book->journals[0].id, upper);
    EXPECT_EQ(book->journals[0].meetings[0].meetingId, "AAAAAAAA-1111-4111-8111-111111111111");
}

TEST(JournalDocumentTest, TheLimitsThemselvesAreAccepted) {
    std::string journals;
    for (std::size_t i = 0; i < 500; ++i) journals += (i ? "," : "") + journal(numberedID(i), "", "");
    EXPECT_TRUE(read(document(journals)));
    std::string members;
    for (std::size_t i = 0; i < 5'000; ++i) members += (i ? "," : "") + member(numberedID(i));
    EXPECT_TRUE(read(document(journal(idA, "", members))));
    // Links and stopped series stand here without a single journal, so a link does not depend on a
    // journal that holds its meeting.
    EXPECT_TRUE(read(document("", links(20'000), stoppedSeries(500))));
}

TEST(JournalDocumentTest, InvalidDocumentsAreRefusedWhole) {
    std::string journals501;
    for (std::size_t i = 0; i < 501; ++i) journals501 += (i ? "," : "") + journal(numberedID(i), "", "");
    std::string members5001;
    for (std::size_t i = 0; i < 5'001; ++i) members5001 += (i ? "," : "") + member(numberedID(i));
    // It has no members, so the id, the name and .000Z occur once each and replaced() hits the
    // intended place.
    const std::string valid = document(journal(idA, "", ""));
    // Swaps the first occurrence. from has to be present: find would otherwise return npos and
    // replace would throw std::out_of_range.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = valid;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The line separator case sits in a raw string, so the escape reaches the JSON parser and
    // becomes the character U+2028 inside the name. The count cases are one past the limits
    // accepted above: 501 against 500, 5,001 against 5,000 and 20,001 against 20,000.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"version 2", R"({"schemaVersion":2,"journals":[],"calendarLinks":[],"stoppedSeries":[]})"},
        {"version as text", R"({"schemaVersion":"1","journals":[],"calendarLinks":[],"stoppedSeries":[]})"},
        {"fifth member", R"({"schemaVersion":1,"journals":[],"calendarLinks":[],"stoppedSeries":[],"x":1})"},
        {"no stopped series", R"({"schemaVersion":1,"journals":[],"calendarLinks":[]})"},
        {"not an object", "[]"},
        {"series null", replaced(R"("meetings")", R"("series":null,"meetings")")},
        {"series with a third member",
         replaced(R"("meetings")", R"("series":{"calendarId":"c","seriesId":"s","x":1},"meetings")")},
        {"unknown journal member", replaced(R"("meetings")", R"("notes":"x","meetings")")},
        {"no meetings", replaced(R"(,"meetings":[])", "")},
        {"createdAt without milliseconds", replaced(".000Z", "Z")},
        {"createdAt with an offset", replaced(".000Z", ".000+00:00")},
        {"name with a trailing blank", replaced(R"("Team")", R"("Team ")")},
        {"empty name", replaced(R"("Team")", R"("")")},
        {"name with a line separator", replaced(R"("Team")", R"("Te\u2028am")")},
        {"theme in capitals", replaced(R"("orbit")", R"("Orbit")")},
        {"id not a UUID", replaced(idA, "journal-1")},
        {"two journals on one series", document(journal(idA, series1, "") + "," + journal(idB, series1, ""))},
        {"two journals with one id", document(journal(idA, "", "") + "," + journal(idA, "", ""))},
        {"a meeting twice in a journal", document(journal(idA, "", member(meeting1) + "," + member(meeting1)))},
        {"a member with a third key",
         document(
             journal(idA, "", R"({"meetingId":")" + meeting1 + R"(","joinedAt":"2024-05-01T10:05:00.000Z","x":1})"))},
        {"a member time without milliseconds", document(journal(idA, "", member(meeting1, "2024-05-01T10:05:00Z")))},
        {"two links for one meeting", document("", link(meeting1) + "," + link(meeting1))},
        {"occurrence start 1.5", document("", link(meeting1, "1.5"))},
        {"occurrence start -1", document("", link(meeting1, "-1"))},
        {"occurrence start as text", document("", link(meeting1, "\"5\""))},
        {"a link with a seventh member", document("", link(meeting1, "1", R"(,"title":"x")"))},
        {"a link without a UUID", document("", link("m1"))},
        {"a stopped series twice", document("", "", series1 + "," + series1)},
        {"a stopped series with an empty id", document("", "", R"({"calendarId":"","seriesId":"s"})")},
        {"501 journals", document(journals501)},
        {"5,001 members", document(journal(idA, "", members5001))},
        {"20,001 links", document("", links(20'001))},
        {"501 stopped series", document("", "", stoppedSeries(501))},
    };
    for (const auto& [name, text] : cases) EXPECT_FALSE(read(text)) << name;
}

// Only a time text that prints back exactly as it is written is accepted.
TEST(JournalDocumentTest, MemberTimesMustBeInTheirPrintedForm) {
    // Years 0 to 9999 print with four digits and others with a sign and six, so +002024 is refused
    // although the year is fine. +275760-09-13T00:00:00.000Z is the last instant of an ECMAScript
    // date, and one millisecond later is out. 24:00 is refused because that midnight prints as
    // 00:00 of the next day.
    const std::vector<std::pair<std::string, bool>> cases{
        {"2024-02-29T23:59:59.999Z", true},     {"0000-01-01T00:00:00.000Z", true},
        {"9999-12-31T23:59:59.999Z", true},     {"-000001-01-01T00:00:00.000Z", true},
        {"+010000-01-01T00:00:00.000Z", true},  {"+275760-09-13T00:00:00.000Z", true},
        {"+275760-09-13T00:00:00.001Z", false}, {"+002024-05-01T10:05:00.000Z", false},
        {"-000000-01-01T00:00:00.000Z", false}, {"+000000-01-01T00:00:00.000Z", false},
        {"2023-02-29T10:05:00.000Z", false},    {"2024-05-01T24:00:00.000Z", false},
        {"2024-05-01T10:60:00.000Z", false},    {"2024-13-01T10:05:00.000Z", false},
        {"2024-05-01T10:05:00.0000Z", false},   {"2024-05-01 10:05:00.000Z", false},
    };
    for (const auto& [time, accepted] : cases) {
        // joinedAt alone varies; createdAt keeps a valid time, so the outcome depends on the
        // member time.
        const auto book = read(document(journal(idA, "", member(meeting1, time))));
        EXPECT_EQ(book.has_value(), accepted) << time;
        if (book) {
            // Comparing the full text proves that an accepted time survives the trip through
            // milliseconds, signed years and years before 1970 included.
            EXPECT_EQ(JournalStore::json(*book).compact(), document(journal(idA, "", member(meeting1, time)))) << time;
        }
    }
}

}  // namespace journal_document_tests
}  // namespace orvane
