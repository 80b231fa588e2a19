#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Library/LibraryFixtures.hpp"
#include "CoreDomain/Library/MeetingLibraryError.hpp"
#include "CoreDomain/TranscriptComposition/TranscriptComposition.hpp"
#include "support/SpeakerFixtures.hpp"

namespace orvane {
namespace {

using namespace library_fixtures;

class LibrarySearchTest : public LibraryTest {
protected:
    std::shared_ptr<MeetingLibraryStore> library{&store, [](MeetingLibraryStore*) {}};
    std::shared_ptr<MeetingSpeakersStore> speakers = std::make_shared<MeetingSpeakersStore>(rootText, files, library);
    TranscriptComposition composition{rootText,
                                      files,
                                      library,
                                      revisions,
                                      speakers,
                                      std::make_shared<MeetingAnalysisStore<MeetingChaptersRecords>>(rootText, files, library),
                                      std::make_shared<MeetingAnalysisStore<MeetingTopicsRecords>>(rootText, files, library),
                                      [](const std::string&) -> JSValue { throw std::runtime_error("no audio here"); },
                                      [this] { return clock; }};
    std::vector<std::string> calls;

    void SetUp() override {
        files.hook = [this](const std::string& operation, const std::string&) { calls.push_back(operation); };
    }
    void writeSpoken(const std::string& id, std::string_view startedAt, std::string_view title, JSValue::Array segments) {
        JSObject manifest = manifestOf(id, startedAt);
        manifest.set("title", JSValue(title));
        writeManifest(id, manifest);
        writeTranscript(id, transcriptOf(id, std::move(segments)));
    }
    JSValue search(JSObject params, std::function<bool()> cancelled = [] { return false; }) {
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
    for (const char* key : {"total", "offset", "limit", "unavailableMeetings", "incompleteMeetings", "skippedMeetings"}) {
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
        {"two ids, one twice", query("a", {{"meetingIds", JSValue(JSValue::Array{JSValue("m"), JSValue("n"), JSValue("m")})}}),
         "", "0 20 - 2"},
        {"5,001 ids", query("a", {{"meetingIds", JSValue(tooMany)}}), page},
        {"an empty id", query("a", {{"meetingIds", JSValue(JSValue::Array{JSValue("")})}}), page},
        {"a numeric id", query("a", {{"meetingIds", JSValue(JSValue::Array{JSValue(1)})}}), page},
        {"a query with a control character", query("a\x01"), "Search must contain at most 200 characters of plain text."},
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
        {"third match alone", query("budget", {{"offset", JSValue(2)}, {"limit", JSValue(1)}}), "5 2 1 1 0 0 rows 1",
         {"1:0"}},
        {"title past the page", query("budget", {{"offset", JSValue(4)}, {"limit", JSValue(5)}}), "5 4 5 1 0 0 rows 1",
         {"4:title"}},
        {"one month", query("budget", {{"month", JSValue("2026-02")}}), "1 0 20 1 0 0 rows 1", {"4:title"}},
        {"chosen meetings", query("budget", {{"meetingIds", JSValue(JSValue::Array{JSValue(titled)})}}),
         "1 0 20 0 0 0 rows 1", {"2:title"}},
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
            rows.push_back(number + ":" + (match ? (*match)["highlights"]->array()->front()["start"]->compact() : "title"));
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
    speakers->update(meetingId, std::nullopt,
                     [&](const JSValue& current) { return sf::edited(current, {"attempts", 0}, attempt); });
    ASSERT_TRUE(composition.publish(store.preparePublication(meetingId, std::nullopt), "2026-03-04T12:00:00.000Z").published);
    const JSValue after = search(query("budget"));

    EXPECT_EQ(counters(before), "1 0 20 0 0 0 rows 1");
    EXPECT_EQ(counters(after), "2 0 20 0 0 0 rows 2");
    for (const JSValue& row : *after["results"]->array()) {
        EXPECT_EQ(row["transcriptSha256"]->compact(), JSValue(savedDigest(meetingId)).compact());
    }
}

}  // namespace
}  // namespace orvane
