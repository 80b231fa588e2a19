/*
 * Sends JSON-RPC requests through an in-process shell to a real journals handler, then compares
 * the exact reply text, the notifications that follow and the journals.json left on disk. Each
 * test starts with its own temporary folder, handler and shell, and the handler's clock stands
 * still so stored times can be compared exactly. Requests go through call(), which queues a second
 * request behind the one under test and gathers the frames between the two replies. Success cases
 * then read the file back through stored(), while refusal cases check that nothing was written or
 * that the bytes did not change.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Journals/JournalsHandler.hpp"
#include "CoreJS/JSText.hpp"
#include "JournalFixtures.hpp"
#include "support/CoreShell.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace journals_handler_tests {

using namespace journal_fixtures;
using testing::CoreShell;

// The handler gets this value from its clock on each reading, so creation and membership times in
// stored journals can be compared by equality.
constexpr std::int64_t now = 1714557600000;
const std::string meetingA = "aaaaaaaa-1111-4111-8111-111111111111";
const std::string meetingB = "bbbbbbbb-2222-4222-8222-222222222222";
// Compared as text, so the order of the keys and the compact spacing are part of what the tests
// hold fixed.
const std::string emptyDocument = R"({"schemaVersion":1,"journals":[],"calendarLinks":[],"stoppedSeries":[]})";
const std::string invalid = R"({"code":-32602,"message":"Invalid journal request."})";
const std::string badName = R"({"code":-32000,"message":"Name the journal with 1 to 100 characters on one line."})";
const std::string unreadable =
    R"({"code":-32000,"message":"The journals file could not be read. Orvane kept it as it is and will not change it."})";
// The whole frame, not just its method: an id or a filled params object would make the comparisons
// fail.
const std::string changed = R"({"jsonrpc":"2.0","method":"journals.changed","params":{}})";

// The text after "result": or "error": in a reply frame.
std::string member(const std::string& frame, std::string_view key) {
    const std::string marker = "\"" + std::string(key) + "\":";
    // The value is taken to run up to the frame's closing brace, so the key must be the last
    // member. For {"id":1,"result":{}} the marker starts at 8 and is 9 long, so substr(17, 20 - 1
    // - 8 - 9) gives the two characters {}.
    const std::size_t start = frame.find(marker);
    // The npos test comes first, so back() is never reached on an empty frame. A missing key gives
    // an empty string, which is how callers tell a result from an error.
    if (start == std::string::npos || frame.back() != '}') return "";
    return frame.substr(start + marker.size(), frame.size() - 1 - start - marker.size());
}

// Holds raw JSON text, with an empty string for whichever of result or error the reply lacks. Both
// are empty when no reply frame came.
struct Exchange {
    std::string result;
    std::string error;
    std::vector<std::string> notifications;
};

// Members are built in the order written, and each one below uses those above it: the paths need
// the folder, and the handler needs the settings path. The shell goes last and is destroyed first.
// The fixture only names the profile folder and does not create it, so tests can use its absence
// as proof that nothing was written.
struct JournalsWire : ::testing::Test {
    test::TempFolder folder{"orvane-journals-wire"};
    std::filesystem::path settings = folder / "profile";
    std::filesystem::path file = settings / "journals.json";
    std::shared_ptr<JournalsHandler> handler = std::make_shared<JournalsHandler>(
        settings.string(), std::make_shared<test::DelegatingFileSystem>(), [] { return now; });
    std::unique_ptr<CoreShell> shell;
    // Shared by all calls in a test and raised twice in each: the first call uses 1 and 2, the
    // next 3 and 4, so a reply's id points to one request.
    int id = 0;

    void SetUp() override {
        shell = CoreShell::inProcess({handler});
        // Takes the frame the shell sends before any request. Left in place, it would be read as
        // the reply to the first call.
        ASSERT_TRUE(shell->frameText().has_value());
    }

    // One call, its reply and the notifications written before the reply of
    // a "journals.get" queued behind it on the same worker.
    Exchange call(std::string_view method, const std::optional<std::string>& params = std::nullopt) {
        const int mine = ++id;
        shell->request(JSONValue(mine), method, params ? std::optional(JSONValue::parse(*params)) : std::nullopt);
        // The fence turns "no more notifications" into something observable: once its reply
        // arrives, whatever the first request sent has already been read, with no need to wait on
        // a timer.
        const int fence = ++id;
        shell->request(JSONValue(fence), "journals.get");
        Exchange seen;
        // The first frame is taken as the reply whatever it holds. A change notice sent ahead of
        // the reply would land here and leave result and error empty, so the order of reply and
        // notice is tested too.
        const std::string reply = shell->frameText().value_or("no frame");
        seen.result = member(reply, "result");
        seen.error = member(reply, "error");
        for (;;) {
            const std::string frame = shell->frameText().value_or("no frame");
            // Matches on the id alone, so the fence also works when its journals.get answers with
            // an error, as it does with an unreadable file. Running out of frames ends the loop as
            // well.
            if (frame == "no frame" || frame.find("\"id\":" + std::to_string(fence)) != std::string::npos) break;
            seen.notifications.push_back(frame);
        }
        return seen;
    }
    // Parses the file itself instead of asking the handler, so it shows what reached the disk.
    // Call it only after a request that wrote the file.
    JournalBook stored() { return *JournalStore::parse(JSValue::parse(slurp(file))); }
    // The name is pasted into the JSON unescaped, so it must hold no quotes or backslashes. The
    // creation has to succeed, since the id is taken from its result.
    std::string createOne(const std::string& name = "Team") {
        const Exchange made = call("journals.create", R"({"name":")" + name + R"(","theme":"orbit"})");
        return *JSValue::parse(made.result)["journalId"]->string();
    }
};

TEST_F(JournalsWire, GetTakesNoParamsAndCreatesNothing) {
    EXPECT_EQ(call("journals.get").result, emptyDocument);
    EXPECT_EQ(call("journals.get", "{}").result, emptyDocument);
    EXPECT_EQ(call("journals.get", R"({"x":1})").error, invalid);
    EXPECT_EQ(call("journals.get", "[]").error, invalid);
    // Covers the fence requests too, which are themselves journals.get calls without params.
    EXPECT_FALSE(std::filesystem::exists(settings));
}

// The wire refuses null params before any handler; in-process callers may pass it.
TEST_F(JournalsWire, GetTakesNullParamsInProcess) {
    for (auto& entry : handler->methods()) {
        if (entry.name != "journals.get") continue;
        std::promise<CoreReply::Outcome> answered;
        auto reply = std::make_shared<CoreReply>(
            [&answered](CoreReply::Outcome outcome) { answered.set_value(std::move(outcome)); });
        // Calls the handler's method directly, bypassing the shell and its check of params.
        // std::get throws if the method is not registered as an ordered one.
        std::get<CoreMethod::Ordered>(entry.body).call(JSValue(nullptr), reply);
        // Blocks until the reply callback has set the promise, so the test holds whether the
        // answer comes at once or later.
        CoreReply::Outcome outcome = answered.get_future().get();
        ASSERT_TRUE(std::holds_alternative<CoreMethodResult>(outcome));
        EXPECT_EQ(std::get<CoreMethodResult>(outcome).ordered->compact(), emptyDocument);
    }
}

TEST_F(JournalsWire, CreateAnswersTheNewIdAndAnnouncesTheChangeOnce) {
    const Exchange made =
        call("journals.create", R"({"name":"Team","theme":"orbit","meetingIds":[")" + meetingA + R"("]})");
    ASSERT_EQ(made.error, "");
    const JSValue result = JSValue::parse(made.result);
    ASSERT_EQ(result.object()->keys(), std::vector<std::string>{"journalId"});
    const std::string journalId = *result["journalId"]->string();
    EXPECT_TRUE(JSText::isUUID(journalId));
    // Ids must be written in lower case: one upper-case hex letter would be found here.
    EXPECT_EQ(journalId.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_EQ(made.notifications, std::vector<std::string>{changed});

    const JournalBook book = stored();
    ASSERT_EQ(book.journals.size(), 1u);
    // The meeting given at creation carries the same time as the journal itself.
    EXPECT_EQ(book.journals[0],
              (Journal{journalId, "Team", JournalTheme::orbit, now, std::nullopt, {{meetingA, now}}}));
    EXPECT_EQ(JSValue::parse(call("journals.get").result), JournalStore::json(book));
}

TEST_F(JournalsWire, RefusedRequestsWriteNothingAndNotifyNobody) {
    // No journal exists in this test, so this id is well formed but unknown. The rows that use it
    // still expect a params or name error, which shows that params are checked before the journal
    // is looked up.
    const std::string id = numberedID(7);
    // Each row is a method, its params and the exact error. The 101-character name is one over the
    // limit, and the same meeting twice in one list is refused, not merged. Inside the raw strings
    // \n and \t stay JSON escapes, so the handler sees a real line break or tab only after
    // parsing.
    const std::vector<std::tuple<const char*, std::string, std::string>> cases{
        {"journals.create", R"({"name":" Team","theme":"orbit"})", badName},
        {"journals.create", R"({"name":")" + std::string(101, 'x') + R"(","theme":"orbit"})", badName},
        {"journals.create", R"({"name":"Two\nlines","theme":"orbit"})", badName},
        // A bad name is reported even when the theme is bad too.
        {"journals.create", R"({"name":"Team ","theme":"Orbit"})", badName},
        {"journals.create", R"({"name":"Team","theme":"solid-lilac"})", invalid},
        {"journals.create", R"({"name":7,"theme":"orbit"})", invalid},
        {"journals.create",
         R"({"name":"Team","theme":"orbit","meetingIds":[")" + meetingA + R"(",")" + meetingA + R"("]})", invalid},
        {"journals.create", R"({"name":"Team","theme":"orbit","meetingIds":["m1"]})", invalid},
        {"journals.create", R"({"name":"Team","theme":"orbit","extra":1})", invalid},
        {"journals.rename", R"({"journalId":")" + id + R"(","name":"\tTeam"})", badName},
        {"journals.rename", R"({"journalId":"journal-1","name":"Team"})", invalid},
        {"journals.setTheme", R"({"journalId":")" + id + R"(","theme":"Orbit"})", invalid},
        {"journals.remove", "{}", invalid},
        {"journals.addMeetings", R"({"journalId":")" + id + R"(","meetingIds":"m"})", invalid},
        {"journals.removeMeeting", R"({"journalId":")" + id + R"(","meetingId":"m1"})", invalid},
        {"journals.recordingStarted",
         R"({"meetingId":")" + meetingA +
             R"(","calendarId":"c","seriesId":"s","occurrenceStartMs":1.5,"recurring":true,"title":"t"})",
         invalid},
        {"journals.recordingStarted",
         R"({"meetingId":")" + meetingA +
             R"(","calendarId":"c","seriesId":"s","occurrenceStartMs":-1,"recurring":true,"title":"t"})",
         invalid},
        {"journals.recordingStarted",
         R"({"meetingId":")" + meetingA +
             R"(","calendarId":"c","seriesId":"s","occurrenceStartMs":"5","recurring":true,"title":"t"})",
         invalid},
        {"journals.recordingStarted",
         R"({"meetingId":")" + meetingA +
             R"(","calendarId":"","seriesId":"s","occurrenceStartMs":5,"recurring":true,"title":"t"})",
         invalid},
        {"journals.recordingStarted",
         R"({"meetingId":"m1","calendarId":"c","seriesId":"s","occurrenceStartMs":5,"recurring":true,"title":"t"})",
         invalid},
    };
    for (const auto& [method, params, error] : cases) {
        const Exchange seen = call(method, params);
        EXPECT_EQ(seen.error, error) << method << " " << params;
        EXPECT_TRUE(seen.notifications.empty()) << method << " " << params;
    }
    // One check after the loop is enough, since a write by any row would have left the folder
    // behind.
    EXPECT_FALSE(std::filesystem::exists(settings));
}

TEST_F(JournalsWire, EditsAnswerEmptyAndAnnounceTheChange) {
    const std::string id = createOne();
    // The order matters: both meetings are added, the first is removed, and the same removal is
    // then repeated. Only the second meeting is left for the check below.
    const std::vector<std::pair<const char*, std::string>> edits{
        {"journals.rename", R"({"journalId":")" + id + R"(","name":"Renamed"})"},
        {"journals.setTheme", R"({"journalId":")" + id + R"(","theme":"solid-sage"})"},
        {"journals.addMeetings",
         R"({"journalId":")" + id + R"(","meetingIds":[")" + meetingA + R"(",")" + meetingB + R"("]})"},
        {"journals.removeMeeting", R"({"journalId":")" + id + R"(","meetingId":")" + meetingA + R"("})"},
        // Not a member: still a rewrite and a change.
        {"journals.removeMeeting", R"({"journalId":")" + id + R"(","meetingId":")" + meetingA + R"("})"},
    };
    for (const auto& [method, params] : edits) {
        const Exchange seen = call(method, params);
        EXPECT_EQ(seen.result, "{}") << method << seen.error;
        EXPECT_EQ(seen.notifications, std::vector<std::string>{changed}) << method;
    }
    const Journal journal = stored().journals.at(0);
    EXPECT_EQ(journal.name, "Renamed");
    EXPECT_EQ(journal.theme, JournalTheme::solidSage);
    EXPECT_EQ(journal.meetings, (std::vector<Journal::Member>{{meetingB, now}}));

    // Params are valid here, so the request gets as far as the lookup and fails there with a
    // different error from malformed params.
    const Exchange unknown = call("journals.rename", R"({"journalId":")" + numberedID(9) + R"(","name":"Other"})");
    EXPECT_EQ(unknown.error, R"({"code":-32000,"message":"That journal was removed. Open Journals again."})");
    EXPECT_TRUE(unknown.notifications.empty());

    const Exchange removedOne = call("journals.remove", R"({"journalId":")" + id + R"("})");
    EXPECT_EQ(removedOne.result, "{}");
    EXPECT_EQ(removedOne.notifications, std::vector<std::string>{changed});
    // Removing the last journal leaves a file that still parses, with an empty list.
    EXPECT_TRUE(stored().journals.empty());
}

TEST_F(JournalsWire, RecordingStartedNotifiesOnlyWhenAJournalChanged) {
    // Calendar, series and start time stay the same across calls, so only the meeting and the
    // recurring flag vary. The flag is spliced in without quotes to become a JSON boolean.
    auto started = [&](const std::string& meetingId, const char* recurring) {
        return call("journals.recordingStarted",
                    R"({"meetingId":")" + meetingId +
                        R"(","calendarId":"cal","seriesId":"weekly","occurrenceStartMs":1714557600000,"recurring":)" +
                        recurring + R"(,"title":" Weekly sync "})");
    };
    // A one-off recording stores a calendar link but no journal, so the file changes and yet
    // nothing is announced.
    const Exchange single = started(meetingA, "false");
    EXPECT_EQ(single.result, "{}");
    EXPECT_TRUE(single.notifications.empty());
    EXPECT_EQ(stored().links.size(), 1u);
    EXPECT_TRUE(stored().journals.empty());

    const Exchange recurring = started(meetingB, "true");
    EXPECT_EQ(recurring.result, "{}");
    EXPECT_EQ(recurring.notifications, std::vector<std::string>{changed});
    const JournalBook book = stored();
    ASSERT_EQ(book.journals.size(), 1u);
    // The title was sent with a space at each end. Here it is trimmed into a name, whereas
    // journals.create refuses such a name.
    EXPECT_EQ(book.journals[0].name, "Weekly sync");
    EXPECT_EQ(book.journals[0].series, (JournalSeries{"cal", "weekly"}));

    // Reporting the same meeting again changes no journal, so it stays silent.
    EXPECT_TRUE(started(meetingB, "true").notifications.empty());
}

TEST_F(JournalsWire, AnUnreadableFileFailsEveryCallWhoseParamsPass) {
    createOne();
    const std::string id = stored().journals.at(0).id;
    // The content remains valid JSON; what changes is that the file now has a second hard link,
    // and the handler must then treat it as unreadable. The link sits outside the settings folder
    // so that the folder listing at the end is not affected.
    std::filesystem::create_hard_link(file, folder / "second-link.json");
    const std::string before = slurp(file);
    // Every row has valid params, including the empty meeting list and the empty title, so the
    // error can only come from the file.
    const std::vector<std::pair<const char*, std::string>> calls{
        {"journals.get", "{}"},
        {"journals.create", R"({"name":"Team","theme":"orbit"})"},
        {"journals.rename", R"({"journalId":")" + id + R"(","name":"Other"})"},
        {"journals.setTheme", R"({"journalId":")" + id + R"(","theme":"orbit"})"},
        {"journals.remove", R"({"journalId":")" + id + R"("})"},
        {"journals.addMeetings", R"({"journalId":")" + id + R"(","meetingIds":[]})"},
        {"journals.removeMeeting", R"({"journalId":")" + id + R"(","meetingId":")" + meetingA + R"("})"},
        {"journals.recordingStarted",
         R"({"meetingId":")" + meetingA +
             R"(","calendarId":"c","seriesId":"s","occurrenceStartMs":5,"recurring":false,"title":""})"},
    };
    for (const auto& [method, params] : calls) {
        const Exchange seen = call(method, params);
        EXPECT_EQ(seen.error, unreadable) << method;
        EXPECT_TRUE(seen.notifications.empty()) << method;
    }
    EXPECT_EQ(slurp(file), before);
    // Also shows that no temporary or backup file was left beside the original.
    EXPECT_EQ(names(settings), std::vector<std::string>{"journals.json"});
}

}  // namespace journals_handler_tests
}  // namespace orvane
