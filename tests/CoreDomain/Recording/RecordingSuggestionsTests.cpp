/*
 * Checks two pure decisions: which running application to suggest for recording, and which meeting
 * title can be read from a window title. suggest() takes the running sources and the last recorded
 * id, and its result is compared as compact JSON, so member order and list order count.
 * meetingTitle() takes the raw window title together with the kind of application that owns it,
 * because the same text can be a meeting in one and nothing in another. Both are driven by tables
 * in which each row stands alone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Recording/RecordingSuggestions.hpp"

namespace orvane {
namespace suggestions_tests {

using namespace RecordingSuggestions;

// Gives each source a name that differs from its id, so a result that carried the name in place of
// the id would not match.
std::vector<Source> running(std::initializer_list<const char*> ids) {
    std::vector<Source> sources;
    for (const char* id : ids) sources.push_back({id, std::string("name of ") + id});
    return sources;
}

TEST(RecordingSuggestionsTest, SuggestsByLastUseThenKind) {
    struct Case {
        std::vector<Source> sources;
        std::optional<std::string> last;
        std::string json;
    };
    // The last recorded application wins if it is still running, even over a meeting client.
    // Otherwise one meeting client is suggested, and a browser only where no client runs. Several
    // of the same rank are ambiguous and listed in sorted order, whatever order they were given
    // in. An id listed twice counts once, and ids are compared with their case, so "US.ZOOM.XOS"
    // is no client.
    std::vector<Case> cases{
        {running({"com.apple.Safari", "us.zoom.xos"}), std::nullopt,
         R"({"status":"suggested","suggestion":{"applicationId":"us.zoom.xos","reason":"meeting-client"}})"},
        {running({"com.microsoft.teams2", "com.apple.FaceTime", "com.microsoft.teams"}), std::nullopt,
         R"({"status":"ambiguous","applicationIds":["com.apple.FaceTime","com.microsoft.teams","com.microsoft.teams2"]})"},
        {running({"com.apple.Safari", "org.example.notes"}), std::nullopt,
         R"({"status":"suggested","suggestion":{"applicationId":"com.apple.Safari","reason":"browser"}})"},
        {running({"com.google.Chrome", "com.apple.Safari"}), std::nullopt,
         R"({"status":"ambiguous","applicationIds":["com.apple.Safari","com.google.Chrome"]})"},
        {running({"us.zoom.xos", "org.example.notes"}), std::string("org.example.notes"),
         R"({"status":"suggested","suggestion":{"applicationId":"org.example.notes","reason":"last-recorded"}})"},
        {running({"us.zoom.xos"}), std::string("org.example.gone"),
         R"({"status":"suggested","suggestion":{"applicationId":"us.zoom.xos","reason":"meeting-client"}})"},
        {running({"us.zoom.xos", "us.zoom.xos"}), std::nullopt,
         R"({"status":"suggested","suggestion":{"applicationId":"us.zoom.xos","reason":"meeting-client"}})"},
        {running({"org.example.notes", "US.ZOOM.XOS"}), std::nullopt, R"({"status":"none"})"},
        {{}, std::nullopt, R"({"status":"none"})"},
    };
    for (auto& c : cases) EXPECT_EQ(suggest(c.sources, c.last).json().compact(), c.json);
}

TEST(RecordingSuggestionsTest, ReadsMeetingTitlesFromWindowTitles) {
    using enum WindowApplication;
    struct Case {
        std::string window;
        WindowApplication application;
        std::optional<std::string> title;
    };
    // A title of 200 characters is taken, while 201 or the two of "ab" are not. Meeting codes,
    // numbers, web addresses and invisible or control characters give no title, and a newline is
    // refused although trimming could have removed it.
    std::vector<Case> cases{
        {"Quarterly planning  |  Microsoft Teams", teams, "Quarterly planning"},
        {"Quarterly planning | Microsoft Teams", browser, "Quarterly planning"},
        {"Google Meet - Design review - Google Chrome", browser, "Design review"},
        {"Design review \u2014 Google Meet \u2013 Safari", browser, "Design review"},
        {"Google Meet - abc-defg-hij - Google Chrome", browser, std::nullopt},
        {"Zoom Meeting - Zoom Meeting", zoom, std::nullopt},
        {"Weekly sync - Zoom Meeting", zoom, "Weekly sync"},
        {"Weekly sync - Zoom Meeting", teams, std::nullopt},
        {"851 2345 6789 - Zoom Meeting", zoom, std::nullopt},
        {"ab | Microsoft Teams", teams, std::nullopt},
        {std::string(201, 'x') + " | Microsoft Teams", teams, std::nullopt},
        {std::string(200, 'x') + " | Microsoft Teams", teams, std::string(200, 'x')},
        {"See https://example.com | Microsoft Teams", teams, std::nullopt},
        {"www.example.com | Microsoft Teams", teams, std::nullopt},
        {"Join teams.microsoft.com/l/x | Microsoft Teams", teams, std::nullopt},
        {"Sync\n | Microsoft Teams", teams, std::nullopt},
        {"Sync\u200b | Microsoft Teams", teams, std::nullopt},
        {"Weekly sync - Zoom Meeting", other, std::nullopt},
        {"Weekly sync | microsoft teams", teams, "Weekly sync"},
    };
    for (auto& c : cases) EXPECT_EQ(meetingTitle(c.window, c.application), c.title) << c.window;

    // A window title of 501 units is refused before trimming or any pattern.
    std::string sync = "Sync | Microsoft Teams";
    // The text has 22 characters, so 478 spaces bring it to exactly 500.
    EXPECT_EQ(meetingTitle(sync + std::string(500 - sync.size(), ' '), teams), "Sync");
    EXPECT_FALSE(meetingTitle(sync + std::string(501 - sync.size(), ' '), teams));

    // The two classifications are separate: FaceTime counts as a meeting client for suggestions,
    // yet its windows are "other", for which no title is read.
    EXPECT_EQ(windowApplication("com.apple.FaceTime"), WindowApplication::other);
    EXPECT_EQ(kind("com.apple.FaceTime"), ApplicationKind::meetingClient);
}

}  // namespace suggestions_tests
}  // namespace orvane
