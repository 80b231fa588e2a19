#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Library/MeetingLibraryError.hpp"
#include "CoreDomain/Threads/CoreForeground.hpp"
#include "CoreDomain/TranscriptComposition/ComposedLibraryTest.hpp"
#include "support/InPlaceRewrite.hpp"
#include "support/SpeakerFixtures.hpp"
#include "support/BoundedWaits.hpp"
#include "support/WaitUntil.hpp"

namespace orvane {
namespace {

using namespace library_fixtures;

class LibrarySearchTest : public ComposedLibraryTest {
protected:
    std::vector<std::string> calls;
    std::mutex callsLock;  // meetings are read on several threads

    void SetUp() override {
        files.hook = [this](const std::string& operation, const std::string&) {
            std::lock_guard hold(callsLock);
            calls.push_back(operation);
        };
    }
    void writeSpoken(const std::string& id, std::string_view startedAt, std::string_view title,
                     JSValue::Array segments) {
        JSObject manifest = manifestOf(id, startedAt);
        manifest.set("title", JSValue(title));
        writeManifest(id, manifest);
        writeTranscript(id, transcriptOf(id, std::move(segments)));
    }
    JSValue search(
        JSObject params, std::function<bool()> cancelled = [] { return false; }) {
        return composition.search(params, cancelled);
    }
};

JSObject query(std::string text, std::initializer_list<JSObject::Pair> more = {}) {
    JSObject made{{"query", JSValue(std::move(text))}};
    for (const auto& [key, value] : more) made.set(key, value);
    return made;
}

std::string counters(const JSValue& response) {
    std::string out;
    for (const char* key :
         {"total", "offset", "limit", "unavailableMeetings", "incompleteMeetings", "skippedMeetings"}) {
        out += (out.empty() ? "" : " ") + response[key]->compact();
    }
    return out + " rows " + std::to_string(response["results"]->array()->size());
}

TEST_F(LibrarySearchTest, RequestChecks) {
    const std::string page = "Choose a valid search page and calendar month.";
    JSValue::Array tooMany(5'001, JSValue("x"));
    struct Case {
        const char* name;
        JSObject params;
        std::string failure;
        std::string shown = {};  // offset limit month ids
    };
    const std::vector<Case> cases = {
        {"defaults", query("a"), "", "0 20 - -"},
        {"null offset", query("a", {{"offset", JSValue(nullptr)}, {"limit", JSValue(50)}}), "", "0 50 - -"},
        {"limit 0", query("a", {{"limit", JSValue(0)}}), page},
        {"limit 51", query("a", {{"limit", JSValue(51)}}), page},
        {"offset -1", query("a", {{"offset", JSValue(-1)}}), page},
        {"offset 1.5", query("a", {{"offset", JSValue(1.5)}}), page},
        {"offset as text", query("a", {{"offset", JSValue("1")}}), page},
        {"offset true", query("a", {{"offset", JSValue(true)}}), page},
        {"offset past 2^53", query("a", {{"offset", JSValue(9007199254740992.0)}}), page},
        {"month 2026-3", query("a", {{"month", JSValue("2026-3")}}), page},
        {"month 2026/03", query("a", {{"month", JSValue("2026/03")}}), page},
        {"month 2026-13", query("a", {{"month", JSValue("2026-13")}}), page},
        {"month null", query("a", {{"month", JSValue(nullptr)}}), page},
        {"month", query("a", {{"month", JSValue("2026-03")}}), "", "0 20 2026-03 -"},
        {"no ids", query("a", {{"meetingIds", JSValue(JSValue::Array{})}}), "", "0 20 - 0"},
        {"two ids, one twice",
         query("a", {{"meetingIds", JSValue(JSValue::Array{JSValue("m"), JSValue("n"), JSValue("m")})}}), "",
         "0 20 - 2"},
        {"5,001 ids", query("a", {{"meetingIds", JSValue(tooMany)}}), page},
        {"an empty id", query("a", {{"meetingIds", JSValue(JSValue::Array{JSValue("")})}}), page},
        {"a numeric id", query("a", {{"meetingIds", JSValue(JSValue::Array{JSValue(1)})}}), page},
        {"a query with a control character", query("a\x01"),
         "Search must contain at most 200 characters of plain text."},
        {"no query", JSObject{}, "Search must contain at most 200 characters of plain text."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TranscriptComposition::SearchRequest request;
        EXPECT_EQ(libraryMessage([&] { request = TranscriptComposition::searchRequest(c.params); }), c.failure);
        if (!c.failure.empty()) continue;
        const std::string shown = std::to_string(request.offset) + " " + std::to_string(request.limit) + " " +
                                  request.month.value_or("-") + " " +
                                  (request.meetingIds ? std::to_string(request.meetingIds->size()) : "-");
        EXPECT_EQ(shown, c.shown);
    }

    // Blank queries answer at once without touching the library.
    calls.clear();
    EXPECT_EQ(counters(search(query("   "))), "0 0 20 0 0 0 rows 0");
    EXPECT_TRUE(calls.empty());
}

TEST_F(LibrarySearchTest, MonthsFollowTheZone) {
    const std::string late = "2026-03-31T23:30:00.000Z";
    EXPECT_EQ(TranscriptComposition::meetingMonth(late, "UTC"), "2026-03");
    EXPECT_EQ(TranscriptComposition::meetingMonth(late, "America/New_York"), "2026-03");
    EXPECT_EQ(TranscriptComposition::meetingMonth(late, "Asia/Tokyo"), "2026-04");
    EXPECT_EQ(TranscriptComposition::meetingMonth("yesterday", "UTC"), std::nullopt);
}

TEST_F(LibrarySearchTest, PagesRunOverMeetingsNewestFirst) {
    // Newest first: three transcript matches, a title match, nothing, an
    // unreadable revision history with a title match.
    const std::string matches = uuid(1), titled = uuid(2), quiet = uuid(3), broken = uuid(4);
    writeSpoken(matches, "2026-03-04T10:00:00.000Z", "Weekly sync",
                {segment("1", 0, "The budget is late."), segment("2", 60'000, "No budget yet."),
                 segment("3", 120'000, "Budget tomorrow then.")});
    writeSpoken(titled, "2026-03-03T10:00:00.000Z", "Budget review", {segment("1", 0, "Hello there")});
    writeSpoken(quiet, "2026-03-02T10:00:00.000Z", "Standup", {segment("1", 0, "Hello there")});
    writeSpoken(broken, "2026-02-01T10:00:00.000Z", "Budget planning", {segment("1", 0, "Hello there")});
    fs::create_directories(meeting(broken) / "transcript-revisions");
    writeFile(meeting(broken) / "transcript-revisions" / (uuid(90) + ".json"), "{");

    struct Case {
        const char* name;
        JSObject params;
        std::string counted;
        std::vector<std::string> rows;  // meeting number and match start of each row, "title" without match
    };
    const std::vector<Case> cases = {
        {"first page", query("budget"), "5 0 20 1 0 0 rows 5", {"1:4", "1:3", "1:0", "2:title", "4:title"}},
        {"third match alone",
         query("budget", {{"offset", JSValue(2)}, {"limit", JSValue(1)}}),
         "5 2 1 1 0 0 rows 1",
         {"1:0"}},
        {"title past the page",
         query("budget", {{"offset", JSValue(4)}, {"limit", JSValue(5)}}),
         "5 4 5 1 0 0 rows 1",
         {"4:title"}},
        {"one month", query("budget", {{"month", JSValue("2026-02")}}), "1 0 20 1 0 0 rows 1", {"4:title"}},
        {"chosen meetings",
         query("budget", {{"meetingIds", JSValue(JSValue::Array{JSValue(titled)})}}),
         "1 0 20 0 0 0 rows 1",
         {"2:title"}},
        {"no meetings", query("budget", {{"meetingIds", JSValue(JSValue::Array{})}}), "0 0 20 0 0 0 rows 0", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JSValue response = search(c.params);
        EXPECT_EQ(counters(response), c.counted);
        std::vector<std::string> rows;
        for (const JSValue& row : *response["results"]->array()) {
            const std::string id = *(*row["entry"])["id"]->string();
            const std::string number = id.substr(id.size() - 1);
            const JSValue* match = row["match"];
            rows.push_back(number + ":" +
                           (match ? (*match)["highlights"]->array()->front()["start"]->compact() : "title"));
            std::vector<std::string> keys = row.object()->keys();
            EXPECT_EQ(keys.front(), "entry");
            EXPECT_EQ(keys.back(), "titleHighlights");
            if (number == "4") {
                EXPECT_EQ((*row["entry"])["transcriptStatus"]->compact(), "\"unavailable\"");
                EXPECT_EQ((*row["entry"])["segmentCount"]->compact(), "0");
            }
        }
        EXPECT_EQ(rows, c.rows);
    }

    // A meeting folder removed after the listing is skipped.
    const std::string manifest = (meeting(titled) / "manifest.json").string();
    int reads = 0;
    // New times keep the listing from reusing the entry it remembers, so the
    // listing reads the manifest once and the search a second time.
    fs::last_write_time(meeting(titled) / "manifest.json", fs::file_time_type::clock::now());
    files.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "openRead" && target == manifest && ++reads == 2) fs::remove_all(meeting(titled));
    };
    EXPECT_EQ(counters(search(query("budget"))), "4 0 20 1 0 1 rows 4");
    EXPECT_EQ(reads, 2);

    // A newer search stops this one.
    EXPECT_EQ(libraryMessage([&] { search(query("budget"), [] { return true; }); }),
              "A newer search replaced this request.");
}

TEST_F(LibrarySearchTest, MeetingsPastAFullPageAreJudgedByTheirSavedDigest) {
    // Newest first: a match that fills a page of one, enough quiet meetings
    // that the rest are taken by searching threads only after the page is
    // full, then two meetings whose current-transcript pointers name the
    // saved transcript's digest or another.
    const std::string first = uuid(1), named = uuid(2), stale = uuid(3);
    writeSpoken(first, "2026-03-04T10:00:00.000Z", "Weekly sync", {segment("1", 0, "The budget is late.")});
    for (int n = 10; n < 60; ++n) {
        char startedAt[40];
        std::snprintf(startedAt, sizeof startedAt, "2026-03-03T%02d:%02d:00.000Z", 10 + n / 60, n % 60);
        writeSpoken(uuid(n), startedAt, "Standup", {segment("1", 0, "Hello there")});
    }
    for (const auto& [id, startedAt] :
         {std::pair{named, "2026-03-02T10:00:00.000Z"}, {stale, "2026-03-01T10:00:00.000Z"}}) {
        writeSpoken(id, startedAt, "Weekly sync", {segment("1", 0, "No budget yet.")});
        JSObject manifest = *manifestOnDisk(id).object();
        manifest.set("title", JSValue("Weekly sync"));
        const std::string digest = id == named ? savedDigest(id) : std::string(64, 'b');
        manifest.set("currentTranscript",
                     JSValue(JSObject{{"schemaVersion", JSValue(1)}, {"transcriptSha256", JSValue(digest)}}));
        writeManifest(id, manifest);
    }
    for (const int limit : {1, 50}) {
        SCOPED_TRACE(limit);
        const JSValue response = search(query("budget", {{"limit", JSValue(limit)}}));
        EXPECT_EQ(counters(response), "2 0 " + std::to_string(limit) + " 1 0 0 rows " + (limit == 1 ? "1" : "2"));
    }
}

// Past a full page a meeting's total is counted over views of its saved
// transcript; passages that start together need the collator and are
// searched in full: the totals are those of a page that takes every row.
TEST_F(LibrarySearchTest, MeetingsPastAFullPageCountPassagesThatStartTogether) {
    writeSpoken(uuid(1), "2026-03-04T10:00:00.000Z", "Weekly sync", {segment("1", 0, "The budget is late.")});
    for (int n = 10; n < 60; ++n) {
        char startedAt[40];
        std::snprintf(startedAt, sizeof startedAt, "2026-03-03T%02d:%02d:00.000Z", 10 + n / 60, n % 60);
        writeSpoken(uuid(n), startedAt, "Standup", {segment("1", 0, "Hello there")});
    }
    JSValue::Array together;
    for (const char* source : {"system-audio", "microphone"}) {
        JSValue made = segment(source[0] == 'm' ? "1" : "2", 0, std::string("The budget from the ") + source);
        made.object()->set("source", JSValue(source));
        together.push_back(std::move(made));
    }
    writeSpoken(uuid(2), "2026-03-02T10:00:00.000Z", "Weekly sync", std::move(together));
    writeSpoken(uuid(3), "2026-03-01T10:00:00.000Z", "Weekly sync",
                {segment("1", 0, "A BUDGET"), segment("2", 1'000, "and a\u00A0budget"), segment("3", 9'000, "budget")});
    for (const int limit : {1, 50}) {
        SCOPED_TRACE(limit);
        const JSValue response = search(query("budget", {{"limit", JSValue(limit)}}));
        EXPECT_EQ(counters(response), "5 0 " + std::to_string(limit) + " 0 0 0 rows " + (limit == 1 ? "1" : "5"));
    }
}

TEST_F(LibrarySearchTest, SearchesAtMostTenThousandMeetings) {
    files.hook = nullptr;
    // Each a title match, so that every searched meeting counts once.
    for (int n = 1; n <= 10'005; ++n) {
        JSObject manifest = manifestOf(uuid(n), "2026-03-01T10:00:00.000Z");
        manifest.set("title", JSValue("Budget review"));
        writeManifest(uuid(n), manifest);
        writeTranscript(uuid(n), transcriptOf(uuid(n), {segment("1", 0, "Hello")}));
    }
    EXPECT_EQ(counters(search(query("budget", {{"limit", JSValue(1)}}))), "10000 0 1 0 0 5 rows 1");
}

// Answers over a varied library, recorded from the search that read and
// searched one meeting after another: matches in several meetings, starts
// shared by several meetings, title-only results, incomplete, unavailable and
// skipped meetings, a current revision, pages across meeting boundaries.
TEST_F(LibrarySearchTest, AnswersOverAVariedLibrary) {
    files.hook = nullptr;
    std::mt19937 random(11);
    const auto pick = [&](std::uint32_t below) { return static_cast<std::uint32_t>(random() % below); };
    static const char* const words[] = {"we", "review", "the", "numbers", "budget", "plan", "Budget", "team", "σίγμα"};
    for (int n = 1; n <= 40; ++n) {
        const std::string id = uuid(n);
        char startedAt[40];
        std::snprintf(startedAt, sizeof startedAt, "2026-%02d-%02dT10:00:00.000Z", 2 + (n / 3) % 2, 1 + n / 3);
        JSObject manifest = manifestOf(id, startedAt, n % 9 == 4 ? "interrupted" : "completed");
        manifest.set("title", JSValue(n % 5 == 2   ? "Budget review"
                                      : n % 7 == 3 ? "Weekly budget sync"
                                                   : "Weekly sync"));
        if (n == 37) manifest.set("schemaVersion", JSValue(2));  // skipped by the listing
        writeManifest(id, manifest);
        if (n == 23) continue;  // no transcript
        JSValue::Array segments;
        const int count = 2 + static_cast<int>(pick(7));
        double start = 0;
        for (int s = 0; s < count; ++s) {
            std::string text;
            for (std::uint32_t w = 0, words_ = 3 + pick(9); w < words_; ++w) {
                if (w) text += pick(11) == 0 ? "  " : " ";
                text += words[pick(std::size(words))];
            }
            JSValue made = segment(std::to_string(s + 1), start, text, n % 11 != 6 || s != 1);
            made.object()->set("source", JSValue(pick(3) == 0 ? "system-audio" : "microphone"));
            segments.push_back(std::move(made));
            start += pick(4) == 0 ? 500 : 1'000 + pick(3) * 400;
        }
        writeTranscript(id, transcriptOf(id, std::move(segments)));
    }
    writeReprocessing(uuid(8), uuid(208), "2026-03-05T10:00:00.000Z");
    fs::create_directories(meeting(uuid(14)) / "transcript-revisions");
    writeFile(meeting(uuid(14)) / "transcript-revisions" / (uuid(214) + ".json"), "{");

    struct Case {
        const char* name;
        JSObject params;
        std::string expected;  // counters, rows (meeting:match start or title), digest of the answer
    };
    std::vector<JSValue> some;
    for (int n : {2, 5, 8, 14, 23, 31}) some.emplace_back(uuid(n));
    const std::vector<Case> cases = {
        {"first page", query("budget", {{"limit", JSValue(50)}}),
         "109 0 50 3 9 1 rows 50 | 39:0 39:1900 40:0 40:1800 33:0 33:3600 33:4100 33:5900 34:0 34:6200 34:6700 35:1900 "
         "35:3700 35:6000 27:0 27:1000 27:2800 27:3300 27:3800 27:5600 27:6600 28:0 28:4600 29:0 29:3600 21:0 21:1800 "
         "21:2800 22:0 22:2800 22:3800 15:0 15:1400 16:1400 17:5000 17:5500 17:6900 9:0 10:0 10:2800 11:0 11:500 "
         "11:1900 11:3800 11:5600 3:0 3:3200 3:6400 3:9200 4:0 | 34b5b1f297d233b3"},
        {"one row", query("budget", {{"limit", JSValue(1)}}), "109 0 1 3 9 1 rows 1 | 39:0 | 463561dbc0acdcba"},
        {"pages across meetings", query("budget", {{"offset", JSValue(5)}, {"limit", JSValue(7)}}),
         "109 5 7 3 9 1 rows 7 | 33:3600 33:4100 33:5900 34:0 34:6200 34:6700 35:1900 | 2942a86717fa8429"},
        {"a later page", query("budget", {{"offset", JSValue(13)}, {"limit", JSValue(3)}}),
         "109 13 3 3 9 1 rows 3 | 35:6000 27:0 27:1000 | f0464bf6387db05c"},
        {"past the end", query("budget", {{"offset", JSValue(400)}, {"limit", JSValue(50)}}),
         "109 400 50 3 9 1 rows 0 | | ffb1f4a30f2bbd02"},
        {"two words", query("the  Budget", {{"limit", JSValue(50)}}),
         "29 0 50 3 9 1 rows 29 | 33:3600 35:6000 27:3300 27:3800 29:1800 29:3600 22:0 22:3800 17:5000 17:6900 10:1000 "
         "3:5000 3:10200 4:0 36:1400 36:1900 36:2900 38:3700 24:1000 24:4300 18:0 18:3200 20:1800 20:2300 7:0 7:3300 "
         "1:500 1:3700 2:1500 | 26cf16509c838d4d"},
        {"sigma", query("ΣΊΓΜΑ", {{"limit", JSValue(20)}}),
         "70 0 20 3 9 1 rows 20 | 40:0 40:1800 40:4100 33:0 34:1000 34:6200 35:0 35:3700 35:6000 27:0 28:0 28:2800 "
         "29:0 29:3600 21:1800 22:0 15:0 16:1400 17:0 17:5500 | 4c6d2d0af4ff1a4b"},
        {"titles only", query("weekly", {{"offset", JSValue(2)}, {"limit", JSValue(30)}}),
         "32 2 30 3 9 1 rows 30 | 33:title 34:title 35:title 28:title 29:title 21:title 23:title 15:title 16:title "
         "9:title 10:title 11:title 3:title 4:title 5:title 36:title 38:title 30:title 31:title 24:title 25:title "
         "26:title 18:title 19:title 20:title 13:title 14:title 6:title 8:title 1:title | e9125001e281873d"},
        {"one month", query("budget", {{"month", JSValue("2026-02")}, {"limit", JSValue(50)}}),
         "53 0 50 2 3 1 rows 50 | 36:0 36:1400 36:1900 36:2900 36:4800 38:0 38:1800 38:3700 30:0 30:500 31:0 31:1000 "
         "32:0 32:2800 32:4200 24:0 24:4300 25:0 26:1800 18:0 18:3200 18:4600 18:7400 18:9200 19:1000 20:0 20:1800 "
         "20:2300 12:0 12:500 13:0 13:1800 13:2300 13:3300 13:5700 13:6200 6:0 6:1900 7:0 7:1000 7:1500 7:3300 1:0 "
         "1:500 1:3700 1:4200 1:5600 2:0 2:500 2:1500 | c65040221ee93459"},
        {"chosen meetings", query("budget", {{"meetingIds", JSValue(some)}, {"limit", JSValue(50)}}),
         "14 0 50 3 1 1 rows 14 | 5:0 5:500 5:1000 5:2400 5:4200 5:4700 31:0 31:1000 2:0 2:500 2:1500 2:3400 2:4400 "
         "2:5400 | d8ea63f59071705e"},
        {"nothing", query("zzz"), "0 0 20 3 9 1 rows 0 | | b1026a968d1c088c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JSValue response = search(c.params);
        std::string shown = counters(response) + " |";
        for (const JSValue& row : *response["results"]->array()) {
            const std::string id = *(*row["entry"])["id"]->string();
            const JSValue* match = row["match"];
            shown += " " + std::to_string(std::stoi(id.substr(id.size() - 3))) + ":" +
                     (match ? (*match)["startMs"]->compact() : "title");
        }
        shown += " | " + TranscriptRevisionStore::sha256(response.compact()).substr(0, 16);
        EXPECT_EQ(shown, c.expected);
    }
}

// The same answers whether a search opens each meeting's files below the
// root it opened once or reads them by path: meetings whose saved
// transcript is read in place, one left to the full parse (an id beyond
// ASCII), with a byte-order mark, a message and an incomplete status, a
// current revision, a pointer to the saved transcript, an unreadable
// history, a linked or a missing transcript, a linked meeting folder.
TEST_F(LibrarySearchTest, OpeningBelowTheRootAnswersAsReadingByPaths) {
    files.hook = nullptr;
    const auto spoken = [&](int n, const char* title, JSValue::Array segments) {
        char startedAt[40];
        std::snprintf(startedAt, sizeof startedAt, "2026-03-%02dT10:00:00.000Z", n);
        writeSpoken(uuid(n), startedAt, title, std::move(segments));
    };
    spoken(1, "Weekly sync", {segment("1", 0, "The budget is late."), segment("2", 1'000, "No  budget\tyet.")});
    spoken(2, "Budget review", {segment("\u00e91", 0, "A budget here"), segment("2", 1'000, "and Budget there")});
    spoken(3, "Weekly sync", {segment("1", 0, "budget"), segment("2", 500, "budget", false)});
    writeFile(meeting(uuid(3)) / "transcript.json", "\xEF\xBB\xBF" + readFile(meeting(uuid(3)) / "transcript.json"));
    {
        JSValue transcript =
            transcriptOf(uuid(4), {segment("1", 0, "  "), segment("2", 900, "\"budget\" \u03c3")}, "incomplete");
        transcript.object()->set("message", JSValue("Stopped early."));
        writeManifest(uuid(4), manifestOf(uuid(4), "2026-03-04T10:00:00.000Z"));
        writeTranscript(uuid(4), transcript);
    }
    spoken(5, "Weekly sync", {segment("1", 0, "The old budget"), segment("2", 5'000, "and more budget")});
    writeReprocessing(uuid(5), uuid(205), "2026-03-05T10:00:00.000Z");
    spoken(6, "Weekly sync", {segment("1", 0, "Pointed budget")});
    {
        JSObject manifest = *manifestOnDisk(uuid(6)).object();
        manifest.set("currentTranscript", JSValue(JSObject{{"schemaVersion", JSValue(1)},
                                                           {"transcriptSha256", JSValue(savedDigest(uuid(6)))}}));
        writeManifest(uuid(6), manifest);
    }
    spoken(7, "Budget history", {segment("1", 0, "budget")});
    fs::create_directories(meeting(uuid(7)) / "transcript-revisions");
    writeFile(meeting(uuid(7)) / "transcript-revisions" / (uuid(207) + ".json"), "{");
    spoken(8, "Budget link", {segment("1", 0, "budget")});
    fs::rename(meeting(uuid(8)) / "transcript.json", folder.path() / "linked.json");
    fs::create_symlink(folder.path() / "linked.json", meeting(uuid(8)) / "transcript.json");
    writeManifest(uuid(9), manifestOf(uuid(9), "2026-03-09T10:00:00.000Z"));
    spoken(10, "Budget folder", {segment("1", 0, "budget")});
    fs::rename(meeting(uuid(10)), folder.path() / "moved");
    fs::create_directory_symlink(folder.path() / "moved", meeting(uuid(10)));

    const std::vector<JSObject> asked{
        query("budget", {{"limit", JSValue(50)}}), query("budget", {{"limit", JSValue(1)}}),
        query("budget", {{"offset", JSValue(3)}, {"limit", JSValue(2)}}), query("weekly"), query("\u03a3")};
    const auto answers = [&](bool below) {
        files.relativeOpens = below;
        std::string out;
        for (const JSObject& params : asked) out += search(params).compact() + "\n";
        return out;
    };
    const std::string byPaths = answers(false);
    files.hook = [this](const std::string& operation, const std::string&) {
        std::lock_guard hold(callsLock);
        calls.push_back(operation);
    };
    const std::string below = answers(true);
    EXPECT_EQ(below, byPaths);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "openReadBelow"), calls.end());
    EXPECT_EQ(counters(search(query("budget", {{"limit", JSValue(50)}}))), "9 0 50 3 2 1 rows 9");
}

TEST_F(LibrarySearchTest, PublishedSpeakersGroupMatchesByTurn) {
    namespace sf = speaker_fixtures;
    ASSERT_EQ(meetingId, sf::fixtureMeetingId);
    writeSpoken(meetingId, "2026-03-04T10:00:00.000Z", "Weekly sync",
                {segment("1", 0, "Budget first."), segment("2", 1000, "Budget second.")});
    const JSValue before = search(query("budget"));

    // A completed attempt in which A says the first passage and B the second.
    JSValue attempt = sf::attempt(sf::speakerUUID(21), "completed",
                                  {sf::placedResult("r-mic", {"A", "B"}, {{"A", 0, 900}, {"B", 1000, 1900}})});
    attempt.object()->set("transcriptSha256", JSValue(savedDigest(meetingId)));
    speakers->update(meetingId, std::nullopt, [&](const JSValue& current) {
        return sf::edited(current, {"attempts", 0}, attempt);
    });
    ASSERT_TRUE(
        composition.publish(store.preparePublication(meetingId, std::nullopt), "2026-03-04T12:00:00.000Z").published);
    const JSValue after = search(query("budget"));

    EXPECT_EQ(counters(before), "1 0 20 0 0 0 rows 1");
    EXPECT_EQ(counters(after), "2 0 20 0 0 0 rows 2");
    for (const JSValue& row : *after["results"]->array()) {
        EXPECT_EQ(row["transcriptSha256"]->compact(), JSValue(savedDigest(meetingId)).compact());
    }
    // Below the root, where its snapshot is first looked at on its bytes.
    files.relativeOpens = true;
    EXPECT_EQ(search(query("budget")).compact(), after.compact());
}

// Searches opened below the root over meetings whose corrections were
// published, which keep what they read of them once their files settled.
class KeptSearchTest : public LibrarySearchTest {
protected:
    std::vector<std::string> opened;
    // Runs before each file operation of the search (on its threads, one at
    // a time): to change a file in the middle of a read.
    std::function<void(const std::string& operation, const std::string& target)> during;

    void SetUp() override {
        files.relativeOpens = true;
        files.hook = [this](const std::string& operation, const std::string& target) {
            std::lock_guard hold(callsLock);
            if (operation == "openReadBelow" || operation == "openRead") opened.push_back(target);
            if (during) during(operation, target);
        };
    }
    // The files opened since the last call, by their place below the
    // meeting's folder (the meeting's number first), in order.
    std::vector<std::string> takeOpened() {
        std::lock_guard hold(callsLock);
        std::vector<std::string> out;
        for (const std::string& path : opened) {
            const std::size_t at = path.find("00000000-0000-4000-8000-");
            out.push_back(at == std::string::npos
                              ? path
                              : std::to_string(std::stoi(path.substr(at + 24, 12))) + path.substr(at + 36));
        }
        opened.clear();
        std::sort(out.begin(), out.end());
        return out;
    }
    // `count` corrections of the meeting's first segment, each made from the
    // one before and published as its current transcript; the revision ids.
    std::vector<std::string> correctChain(const std::string& id, int count, const std::string& text) {
        std::vector<std::string> made;
        std::optional<std::string> revision;
        std::string digest = savedDigest(id);
        for (int n = 0; n < count; ++n) {
            const JSValue corrections(JSValue::Array{JSValue(JSObject{{"source", JSValue("microphone")},
                                                                      {"segmentId", JSValue("1")},
                                                                      {"text", JSValue(text + std::to_string(n))}})});
            const TranscriptComposition::Published published =
                composition.publish(store.correctTranscript(id, revision, digest, corrections), std::nullopt);
            EXPECT_TRUE(published.published);
            revision = *published.detail.get("transcriptRevisionId")->string();
            digest = *published.detail.get("transcriptSha256")->string();
            made.push_back(*revision);
        }
        return made;
    }
    fs::path revisionFile(int n, const std::string& revision) const {
        return meeting(uuid(n)) / "transcript-revisions" / (revision + ".json");
    }
    // Files whose times lie further back than the file systems' step are
    // taken as their looks say.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }
    // The search of stores and a composition made afresh, which keep nothing yet.
    std::string fresh(const JSObject& params) {
        auto freshRevisions = std::make_shared<TranscriptRevisionStore>(
            rootText, files, [this] { return clock; }, [this] { return uuid(nextId++); });
        auto freshLibrary = std::make_shared<MeetingLibraryStore>(
            rootText, files, freshRevisions, [this] { return clock; }, [this] { return uuid(nextId++); });
        TranscriptComposition made{
            rootText,
            files,
            freshLibrary,
            freshRevisions,
            std::make_shared<MeetingSpeakersStore>(rootText, files, freshLibrary),
            std::make_shared<MeetingAnalysisStore<MeetingChaptersRecords>>(rootText, files, freshLibrary),
            std::make_shared<MeetingAnalysisStore<MeetingTopicsRecords>>(rootText, files, freshLibrary),
            [](const std::string&) -> JSValue { throw std::runtime_error("no audio here"); },
            [this] { return clock; }};
        return made.search(params, [] { return false; }).compact();
    }
    // A library of a saved meeting, one corrected three times, one whose
    // lineage lost a file and one whose reprocessing is current unpublished.
    std::vector<std::string> writeLibrary() {
        writeSpoken(uuid(1), "2026-03-01T10:00:00.000Z", "Weekly sync",
                    {segment("1", 0, "The budget is late."), segment("2", 1'000, "No budget yet.")});
        writeSpoken(uuid(2), "2026-03-02T10:00:00.000Z", "Budget review",
                    {segment("1", 0, "A budget here"), segment("2", 1'000, "and \"Budget\" there")});
        const std::vector<std::string> chain = correctChain(uuid(2), 3, "The fixed budget ");
        writeSpoken(uuid(3), "2026-03-03T10:00:00.000Z", "Weekly sync", {segment("1", 0, "budget")});
        fs::remove(revisionFile(3, correctChain(uuid(3), 2, "budget ").front()));
        writeSpoken(uuid(4), "2026-03-04T10:00:00.000Z", "Weekly sync",
                    {segment("1", 0, "budget \u03c3"), segment("2", 2'000, "budget")});
        writeReprocessing(uuid(4), uuid(204), "2026-03-04T12:00:00.000Z");
        return chain;
    }
};

const std::vector<JSObject>& keptQueries() {
    static const std::vector<JSObject> queries{
        query("budget", {{"limit", JSValue(50)}}), query("fixed budget 2", {{"limit", JSValue(50)}}),
        query("budget", {{"offset", JSValue(2)}, {"limit", JSValue(2)}}), query("weekly"), query("zzz")};
    return queries;
}

// What reads the library before the searches that find its meetings kept:
// a search of each query, or the warm-up an open starts.
struct FirstRead {
    const char* name;
    std::function<void()> read;
};

TEST_F(KeptSearchTest, ARepeatedSearchReadsOnlyTheCurrentTranscripts) {
    const std::vector<std::string> chain = writeLibrary();
    settle();
    // The first searches' answers, when searches read first.
    std::vector<std::string> first;
    const std::vector<FirstRead> reads{
        {"searches",
         [&] {
             for (const JSObject& params : keptQueries()) first.push_back(search(params).compact());
         }},
        {"the warm-up", [&] { composition.warmSearch([] { return false; }); }},
    };
    for (const FirstRead& read : reads) {
        SCOPED_TRACE(read.name);
        composition.searched().clear();
        first.clear();
        read.read();
        EXPECT_EQ(composition.searched().size(), 3u);
        takeOpened();
        for (std::size_t at = 0; at < keptQueries().size(); ++at) {
            SCOPED_TRACE(at);
            const std::string answer = search(keptQueries()[at]).compact();
            // The saved meeting as before; of the others, the file of the current transcript.
            EXPECT_EQ(takeOpened(), (std::vector<std::string>{"1/manifest.json", "1/transcript.json",
                                                              "2/transcript-revisions/" + chain.back() + ".json",
                                                              "4/transcript-revisions/" + uuid(204) + ".json"}));
            EXPECT_EQ(answer, fresh(keptQueries()[at]));
            if (!first.empty()) {
                EXPECT_EQ(first[at], answer);
            }
            if (at == 0) {
                EXPECT_EQ(counters(json(answer)), "4 0 50 1 0 0 rows 4");
            }
            takeOpened();
        }
    }
}

// The revision files the warm-up reads serve no later search, which finds
// the meetings kept: what it alone read of them is let go, and what a read
// before it kept stays.
TEST_F(KeptSearchTest, TheWarmUpLeavesTheRevisionFilesKeptAsItFoundThem) {
    writeLibrary();
    settle();
    const auto forgetAll = [&] {
        for (int n = 1; n <= 4; ++n) revisions->forget(uuid(n));
    };
    forgetAll();
    ASSERT_EQ(revisions->keptRevisions(), 0u);
    composition.warmSearch([] { return false; });
    EXPECT_EQ(composition.searched().size(), 3u);
    EXPECT_EQ(revisions->keptRevisions(), 0u) << "the warm-up kept what it read";
    // A search reads and keeps them as before.
    composition.searched().clear();
    search(query("budget"));
    const std::size_t searched = revisions->keptRevisions();
    EXPECT_GT(searched, 0u);
    composition.searched().clear();
    composition.warmSearch([] { return false; });
    EXPECT_EQ(revisions->keptRevisions(), searched) << "the warm-up let go of what a search kept";
    // The answers are those of a search that kept nothing.
    for (const JSObject& params : keptQueries()) EXPECT_EQ(search(params).compact(), fresh(params));
}

// A file changed behind the search, at the same size and with its
// modification time put back, is read again: each answer is the one of a
// search that kept nothing.
TEST_F(KeptSearchTest, AFileChangedBehindTheSearchIsReadAgain) {
    const std::vector<std::string> chain = writeLibrary();
    const auto snapshot = [&] {
        const JSValue manifest = manifestOnDisk(uuid(2));
        const std::string* id = (*manifest["currentTranscript"]).stringMember("transcriptSnapshotId");
        return meeting(uuid(2)) / "transcript-snapshots" / (*id + ".json");
    };
    // The second round of reads puts each edit back.
    bool back = false;
    const auto edited = [&back](const fs::path& path, std::string from, std::string to) {
        if (back) std::swap(from, to);
        std::string bytes = readFile(path);
        const std::size_t at = bytes.find(from);
        if (at == std::string::npos || from.size() != to.size()) throw std::runtime_error("nothing to edit");
        test::rewriteInPlace(path, bytes.replace(at, from.size(), to));
    };
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Case> cases{
        {"the current revision", [&] { edited(revisionFile(2, chain.back()), "fixed budget 2", "fixed budgeT 2"); }},
        {"the current snapshot", [&] { edited(snapshot(), "\"id\"", "\"iD\""); }},
        {"the manifest", [&] { edited(meeting(uuid(2)) / "manifest.json", "Budget review", "Budget reView"); }},
        {"an older revision", [&] { edited(revisionFile(2, chain.front()), "fixed budget 0", "fixed budgeT 0"); }},
        {"the saved transcript", [&] { edited(meeting(uuid(2)) / "transcript.json", "A budget", "A budgeT"); }},
        {"the reprocessing", [&] { edited(revisionFile(4, uuid(204)), "budget", "budgeT"); }},
    };
    const std::vector<FirstRead> reads{
        {"searches",
         [&] {
             for (const JSObject& params : keptQueries()) search(params);
         }},
        {"the warm-up", [&] { composition.warmSearch([] { return false; }); }},
    };
    for (const FirstRead& read : reads) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(read.name) + ", " + c.name);
            settle();
            composition.searched().clear();
            read.read();
            const bool kept = composition.searched().find(uuid(2)) && composition.searched().find(uuid(4));
            c.change();
            for (const JSObject& params : keptQueries()) EXPECT_EQ(search(params).compact(), fresh(params));
            // The reads before the change had kept the meetings.
            EXPECT_TRUE(kept);
        }
        back = !back;
    }
}

// A file that changes while the first search or the warm-up reads its meeting leaves
// nothing kept that a later search would trust: each answer after it is the
// one of a search that kept nothing. Only one meeting is searched, so the
// file operations come in the order of its read.
TEST_F(KeptSearchTest, AFileChangedDuringTheFirstSearchIsNotTrustedLater) {
    writeSpoken(uuid(2), "2026-03-02T10:00:00.000Z", "Budget review",
                {segment("1", 0, "A budget here"), segment("2", 1'000, "and \"Budget\" there")});
    const std::vector<std::string> chain = correctChain(uuid(2), 3, "The fixed budget ");
    const fs::path current = revisionFile(2, chain.back());
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Case> cases{
        // A change time that moves never settles within the read; only the
        // comparison of the looks before and after the read sees a file go.
        {"the saved transcript removed", [&] { fs::remove(meeting(uuid(2)) / "transcript.json"); }},
        {"the current revision rewritten at its size, its modification time put back",
         [&] {
             std::string bytes = readFile(current);
             test::rewriteInPlace(current, bytes.replace(bytes.find("fixed budget 2"), 14, "fixed xxxxxx 2"));
         }},
    };
    const std::vector<FirstRead> reads{
        {"a search",
         [&] {
             search(query("budget", {{"limit", JSValue(50)}}));
         }},
        {"the warm-up", [&] { composition.warmSearch([] { return false; }); }},
    };
    for (const FirstRead& read : reads) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(read.name) + ", " + c.name);
            const std::string saved = readFile(meeting(uuid(2)) / "transcript.json");
            const std::string revision = readFile(current);
            settle();
            composition.searched().forget(uuid(2));
            // The snapshot is the last file the read opens, after every file it
            // checks and before it looks at them all again.
            bool changed = false;
            during = [&](const std::string& operation, const std::string& target) {
                if (!changed && operation == "openReadBelow" &&
                    target.find("/transcript-snapshots/") != std::string::npos) {
                    changed = true;
                    c.change();
                }
            };
            read.read();
            during = nullptr;
            EXPECT_TRUE(changed);
            for (const JSObject& params : keptQueries()) EXPECT_EQ(search(params).compact(), fresh(params));
            writeFile(meeting(uuid(2)) / "transcript.json", saved);
            writeFile(current, revision);
        }
    }
}

// A repeated search reads the current transcript of a kept meeting only
// while the file looks as it did; one rewritten at the same size while it is
// read, its modification time put back, is read again with its lineage.
TEST_F(KeptSearchTest, AFileRewrittenWhileARepeatedSearchReadsItIsReadAgain) {
    writeSpoken(uuid(2), "2026-03-02T10:00:00.000Z", "Budget review",
                {segment("1", 0, "A budget here"), segment("2", 1'000, "and \"Budget\" there")});
    const std::vector<std::string> chain = correctChain(uuid(2), 3, "The fixed budget ");
    const fs::path current = revisionFile(2, chain.back());
    settle();
    const JSObject params = query("budget", {{"limit", JSValue(50)}});
    search(params);
    ASSERT_TRUE(composition.searched().find(uuid(2)));
    bool opening = false;
    bool changed = false;
    during = [&](const std::string& operation, const std::string& target) {
        if (operation == "openReadBelow") opening = target.find(chain.back()) != std::string::npos;
        if (!changed && opening && operation == "read") {
            changed = true;
            std::string bytes = readFile(current);
            test::rewriteInPlace(current, bytes.replace(bytes.find("fixed budget 2"), 14, "fixed xxxxxx 2"));
        }
    };
    const std::string answer = search(params).compact();
    during = nullptr;
    EXPECT_TRUE(changed);
    EXPECT_EQ(answer, fresh(params));
}

// A kept meeting's current transcript is scanned only when its bytes may
// hold the query (plain ASCII here: an escape or a byte past ASCII may spell
// anything, and is always scanned).
TEST_F(KeptSearchTest, AQueryNoMeetingHoldsScansNoKeptTranscript) {
    for (const int n : {2, 5}) {
        writeSpoken(uuid(n), "2026-03-02T10:00:00.000Z", "Budget review",
                    {segment("1", 0, "A budget here"), segment("2", 1'000, "and a budget there")});
        correctChain(uuid(n), 2, "The fixed budget ");
    }
    settle();
    search(query("budget"));
    ASSERT_TRUE(composition.searched().find(uuid(2)) && composition.searched().find(uuid(5)));
    const std::size_t before = composition.searched().scans();
    EXPECT_EQ(search(query("zzz")).compact(), fresh(query("zzz")));
    EXPECT_EQ(composition.searched().scans(), before);
    // The two kept meetings hold the word.
    search(query("budget"));
    EXPECT_EQ(composition.searched().scans(), before + 2);
}

// The warm-up stands aside while a call a user waits on runs, and goes on
// once none does; the call that started it it passes over.
TEST_F(KeptSearchTest, TheWarmUpWaitsWhileACallAUserWaitsOnRuns) {
    writeLibrary();
    settle();
    std::optional<CoreForeground::Call> call;
    call.emplace();
    std::thread warming([&] { composition.warmSearch([] { return false; }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(composition.searched().size(), 0u);
    call.reset();
    warming.join();
    EXPECT_EQ(composition.searched().size(), 3u);

    composition.searched().clear();
    call.emplace();
    const std::shared_ptr<const std::atomic<bool>> starter = CoreForeground::current();
    std::atomic<bool> done{false};
    std::thread started([&] {
        composition.warmSearch([] { return false; }, starter.get());
        done = true;
    });
    EXPECT_TRUE(testing::cameWithin([&] { return done.load(); }, "the warming to end"));
    EXPECT_EQ(composition.searched().size(), 3u);
    call.reset();
    started.join();
}

// The warm-up reads the meetings while a listing holds the library: it
// starts with the open, whose own listing would otherwise hold it back.
// The searches then answer as ones that kept nothing.
TEST_F(KeptSearchTest, TheWarmUpGoesOnWhileAListingHoldsTheLibrary) {
    writeLibrary();
    settle();
    std::atomic<bool> done{false};
    std::optional<std::thread> warming;
    store.withMetadataLock([&] {
        warming.emplace([&] {
            composition.warmSearch([] { return false; });
            done = true;
        });
        EXPECT_TRUE(testing::cameWithin([&] { return done.load(); }, "the warming to end"));
        EXPECT_EQ(composition.searched().size(), 3u);
    });
    warming->join();
    for (const JSObject& params : keptQueries()) EXPECT_EQ(search(params).compact(), fresh(params));
}

}  // namespace
}  // namespace orvane
