/*
 * Checks how a JSON start request becomes a recorder request, which text a failed start shows, and
 * how the task that carries such work keeps its outcome. RecordingStartInput is built from parsed
 * JSON and a clock time, and it either keeps the fields or throws a RecordingError. Its request()
 * then turns the kept fields into what the recorder receives, and a title can still be refused at
 * that point. The input tests share one fixed time and one calendar occurrence, while the refusal
 * and task tests stand on their own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Calls/LateLocalCalls.hpp"
#include "CoreDomain/Errors/RecordingError.hpp"
#include "CoreDomain/Recording/RecordingRefusal.hpp"
#include "CoreDomain/Recording/RecordingStartInput.hpp"
#include "CoreDomain/Recording/RecordingTask.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "support/BoundedWaits.hpp"

namespace orvane {
namespace start_input_tests {

using namespace std::chrono_literals;

// This is 2024-05-01 09:03:07.250 UTC, a little over three minutes after the occurrence below
// starts, so a title made from it can be written out exactly.
constexpr std::int64_t mayFirst = 1'714'554'187'250;
// Spliced as raw text into larger requests and later compared with compact(), so it has to stay
// free of spaces and keep its member order.
const std::string occurrence =
    R"({"calendarId":"c","seriesId":"s","occurrenceStartMs":1714554000000,"startMs":1714554000000,"endMs":1714557600000})";

// Returns the refusal's message, or "accepted" when the constructor throws nothing. An exception
// of another type is not caught here and fails the calling test. A wrong code is reported without
// leaving the function, so the message is still compared as well.
std::string refusalOf(const std::string& request) {
    try {
        RecordingStartInput input(JSValue::parse(request), mayFirst);
    } catch (const RecordingError& error) {
        EXPECT_EQ(error.rpcCode(), -32602) << request;
        return error.message();
    }
    return "accepted";
}

TEST(RecordingStartInputTest, RefusesRequestsInCheckOrder) {
    const std::string selection = RecordingStartInput::selectionMessage;
    const std::string calendar = RecordingStartInput::calendarMessage;
    const std::string language = RecordingStartInput::localeMessage;
    struct Case {
        std::string request;
        std::string message;
    };
    // The title rows fix the limit: 500 characters pass and 501 do not. A null captureTarget is
    // refused even for all-system, and a microphone id of spaces is refused although an empty one
    // is taken further down. The last two rows carry several faults at once: title is judged
    // before the calendar occurrence, and automaticBrief before the transcription and the title
    // origin. Moving a check in the constructor therefore changes which message comes back.
    std::vector<Case> cases{
        {"{}", selection},
        {"[]", selection},
        {R"({"captureMode":"all-system","captureTarget":null})", selection},
        {R"({"captureMode":"selected-app"})", selection},
        {R"({"captureMode":"selected-app","captureTarget":{"id":"","name":"Zoom"}})", selection},
        {R"({"captureMode":"selected-app","captureTarget":{"id":"-zoom","name":"Zoom"}})", selection},
        {R"({"captureMode":"selected-app","captureTarget":{"id":"us.zoom.xos","name":""}})", selection},
        {R"({"captureMode":"everything"})", selection},
        {R"({"captureMode":"all-system","title":7})", selection},
        {R"({"captureMode":"all-system","title":")" + std::string(501, 'a') + R"("})", selection},
        {R"({"captureMode":"all-system","title":")" + std::string(500, 'a') + R"("})", "accepted"},
        {R"({"captureMode":"all-system","microphoneDeviceId":"mic\u0001"})", selection},
        {R"({"captureMode":"all-system","microphoneDeviceId":"   "})", selection},
        {R"({"captureMode":"all-system","microphoneDeviceId":")" + std::string(501, 'm') + R"("})", selection},
        {R"({"captureMode":"all-system","calendarOccurrence":{}})", calendar},
        {R"({"captureMode":"all-system","useCalendarTitle":true})", calendar},
        {R"({"captureMode":"all-system","calendarOccurrence":)" + occurrence + R"(,"useCalendarTitle":1})", calendar},
        {R"({"captureMode":"all-system","automaticBrief":"yes"})",
         "Choose whether to create a brief for this recording."},
        {R"({"captureMode":"all-system","automaticAnalysis":null})",
         "Choose whether to analyze this recording automatically."},
        {R"({"captureMode":"all-system","transcription":{}})", language},
        {R"({"captureMode":"all-system","transcription":{"locale":"x"}})", language},
        {R"({"captureMode":"all-system","transcription":{"locale":"not a language"}})", language},
        {R"({"captureMode":"all-system","transcription":"en"})", "Invalid transcription options."},
        {R"({"captureMode":"all-system","titleOrigin":"generated"})",
         "Recording title origin must be user, detected, or placeholder."},
        {R"({"captureMode":"all-system","titleOrigin":"User"})",
         "Recording title origin must be user, detected, or placeholder."},
        // The earlier check wins.
        {R"({"captureMode":"all-system","titleOrigin":"generated","transcription":"en","automaticBrief":1})",
         "Choose whether to create a brief for this recording."},
        {R"({"captureMode":"all-system","title":false,"calendarOccurrence":{}})", selection},
    };
    for (auto& c : cases) EXPECT_EQ(refusalOf(c.request), c.message) << c.request;
}

TEST(RecordingStartInputTest, KeepsWhatWasGivenAndFillsTheRest) {
    // The constructor stores text as it came: the spaces around the title and the microphone name
    // stay, and so does the member "x" that no check asks for. Trimming the title is left to
    // request().
    RecordingStartInput full(
        JSValue::parse(R"({"captureMode":"selected-app","captureTarget":{"id":"us.zoom.xos","name":"Zoom","x":1},)"
                       R"("title":"  Weekly sync ","titleOrigin":"detected","microphoneDeviceId":" USB mic",)"
                       R"("transcription":{"locale":"en-US"},"automaticBrief":false,"automaticAnalysis":true,)"
                       R"("calendarOccurrence":)" +
                       occurrence + R"(,"useCalendarTitle":true})"),
        mayFirst);
    EXPECT_EQ(full.title, "  Weekly sync ");
    EXPECT_EQ(full.titleOrigin, RecordingStartRequestTitleOrigin::detected);
    EXPECT_EQ(full.captureTargetId, "us.zoom.xos");
    EXPECT_EQ(full.captureTarget->compact(), R"({"id":"us.zoom.xos","name":"Zoom","x":1})");
    EXPECT_EQ(full.microphoneId, " USB mic");
    EXPECT_EQ(full.transcriptionLocale, "en-US");
    EXPECT_EQ(full.automaticBrief, false);
    EXPECT_EQ(full.automaticAnalysis, true);
    EXPECT_EQ(full.calendarOccurrence->compact(), occurrence);
    EXPECT_EQ(full.useCalendarTitle, true);

    // These three values name no particular device, so each leaves microphoneId unset. The same
    // requests show that a title given without an origin leaves the origin unset too, and that no
    // locale is filled in.
    for (const char* microphone : {"default", "communications", ""}) {
        RecordingStartInput input(
            JSValue::parse(std::string(R"({"captureMode":"all-system","title":"T","microphoneDeviceId":")") +
                           microphone + "\"}"),
            mayFirst);
        EXPECT_FALSE(input.microphoneId) << microphone;
        EXPECT_FALSE(input.titleOrigin);
        EXPECT_FALSE(input.transcriptionLocale);
    }
}

TEST(RecordingStartInputTest, ABlankTitleBecomesThePlaceholder) {
    // U+FEFF is JavaScript white space; U+0085 is not.
    for (const char* title : {"   ", "\\ufeff\\t", ""}) {
        // The second title holds JSON escapes, doubled for C++, which the parser turns into U+FEFF
        // and a tab. The request claims the origin "user", yet the origin must end as placeholder
        // because the user's text was not used.
        RecordingStartInput input(
            JSValue::parse(std::string(R"({"captureMode":"all-system","titleOrigin":"user","title":")") + title +
                           "\"}"),
            mayFirst);
        EXPECT_TRUE(input.title.starts_with("Meeting \u00B7 ")) << input.title;
        // The constructor is given no locale or zone here, so the time text is only required to be
        // there. The exact wording is checked through placeholderTitle, which takes both.
        EXPECT_GT(input.title.size(), std::string("Meeting \u00B7 ").size());
        EXPECT_EQ(input.titleOrigin, RecordingStartRequestTitleOrigin::placeholder);
    }
    RecordingStartInput notBlank(JSValue::parse(R"({"captureMode":"all-system","title":"\u0085"})"), mayFirst);
    EXPECT_EQ(notBlank.title, "\u0085");
}

TEST(RecordingStartInputTest, PlaceholderTitlesFollowTheLocaleAndZone) {
    // Both spellings of the locale must give the same text. The milliseconds are dropped, and the
    // character before AM is U+202F, a narrow no-break space, so an ordinary space there would not
    // match.
    EXPECT_EQ(RecordingStartInput::placeholderTitle(mayFirst, "en_US", "UTC"),
              "Meeting \u00B7 5/1/2024, 9:03:07\u202FAM");
    EXPECT_EQ(RecordingStartInput::placeholderTitle(mayFirst, "en-US", "UTC"),
              "Meeting \u00B7 5/1/2024, 9:03:07\u202FAM");
    // Berlin is two hours ahead of UTC in May, so 09:03:07 becomes 11:03:07.
    EXPECT_EQ(RecordingStartInput::placeholderTitle(mayFirst, "de_DE", "Europe/Berlin"),
              "Meeting \u00B7 1.5.2024, 11:03:07");
}

TEST(RecordingStartInputTest, TheRecorderRequestNeedsAVisibleTitle) {
    RecordingStartInput input(
        JSValue::parse(R"({"captureMode":"selected-app","captureTarget":{"id":"us.zoom.xos","name":"Zoom"},)"
                       R"("title":" Sync\u0007 ","microphoneDeviceId":"usb","transcription":{"locale":"en-US"}})"),
        mayFirst);
    auto request = input.request(RememberedRecordingApplication("us.zoom.xos", "zoom.us"), "/lib");
    EXPECT_EQ(
        request.ordered().compact(),
        JSValue::parse(
            R"({"title":"Sync","captureMode":"selected-app","captureTarget":{"id":"us.zoom.xos","name":"zoom.us"},)"
            R"("microphoneId":"usb","transcriptionLocale":"en-US","libraryDirectory":"/lib"})")
            .compact());

    // U+0007 is not white space, so the constructor does not treat this title as blank and keeps
    // it. Nothing is left once request() removes the control characters, so the refusal comes
    // there, with the message and code of a bad selection.
    RecordingStartInput hidden(JSValue::parse(R"({"captureMode":"all-system","title":"\u0007\u0007"})"), mayFirst);
    try {
        hidden.request(std::nullopt, "/lib");
        ADD_FAILURE() << "a title with nothing visible was accepted";
    } catch (const RecordingError& error) {
        EXPECT_EQ(error.message(), RecordingStartInput::selectionMessage);
        EXPECT_EQ(error.rpcCode(), -32602);
    }
}

TEST(RecordingRefusalTest, JoinsWarningsAndPicksVisibleFailures) {
    struct Join {
        std::optional<std::string> existing, warning, joined;
    };
    // The limit of 2000 applies to a joined text only: a first warning of 2500 comes back whole,
    // while 1999 characters plus the space fill the limit and "bc" is cut off. An empty existing
    // text still counts as present, which gives " b", but an empty new warning adds nothing.
    std::vector<Join> joins{
        {std::nullopt, "x", "x"},
        {"a", "", "a"},
        {"a", std::nullopt, "a"},
        {"a", "b", "a b"},
        {"", "b", " b"},
        {std::nullopt, std::string(2500, 'w'), std::string(2500, 'w')},
        {std::string(1999, 'a'), "bc", std::string(1999, 'a') + " "},
    };
    for (auto& j : joins) EXPECT_EQ(addAutomationWarning(j.existing, j.warning), j.joined);
    // A surrogate pair cut at the limit becomes U+FFFD.
    auto cut = addAutomationWarning(std::string(1998, 'a'), "\xF0\x9F\x98\x80");
    // The limit counts UTF-16 units: 1998 letters and the space make 1999, which leaves room for
    // one half of the two-unit emoji.
    EXPECT_EQ(*cut, std::string(1998, 'a') + " \xEF\xBF\xBD");

    const std::string fallback = "Could not start.";
    // Of these errors only the one with code -32000 and a message is shown as it is. A request
    // error, an empty message, a plain runtime_error and a thrown int all give the fallback, so
    // internal wording does not reach the user.
    EXPECT_EQ(recordingRefusal(RecordingError("Busy.", -32000), fallback), "Busy.");
    EXPECT_EQ(recordingRefusal(RecordingError("Bad params.", -32602), fallback), fallback);
    EXPECT_EQ(recordingRefusal(RecordingError("", -32000), fallback), fallback);
    EXPECT_EQ(recordingRefusal(std::runtime_error("internal"), fallback), fallback);
    EXPECT_EQ(recordingRefusal(std::make_exception_ptr(42), fallback), fallback);

    LateLocalCalls calls;
    try {
        calls.call("library.get", JSValue(), 1);
        ADD_FAILURE() << "an unconnected call succeeded";
    } catch (const std::exception& error) {
        EXPECT_EQ(recordingRefusal(error, fallback), "The core has no method library.get.");
    }
}

TEST(RecordingTaskTest, RunsOnANamedThreadAndKeepsItsOutcome) {
    std::promise<void> release;
    // A shared future can be copied into the task's closure, which then holds its own handle on
    // the gate.
    auto gate = release.get_future().share();
    RecordingTask<std::string> task("orvane.recording.test", [gate] {
        EXPECT_TRUE(testing::heldUntil(gate)) << "the test never released the task";
        return WorkThread::currentLabel();
    });
    // The gate is still closed, so the task cannot have finished and the wait must run into its
    // deadline.
    EXPECT_FALSE(task.wait(std::chrono::steady_clock::now() + 20ms)) << "a deadline ends the wait, not the task";
    release.set_value();
    EXPECT_EQ(task.value(), "orvane.recording.test");
    RecordingTask<std::string> same = task;
    EXPECT_EQ(same.value(), "orvane.recording.test") << "the outcome stays for every waiter";

    RecordingTask<int> failing("orvane.recording.test", []() -> int { throw RecordingError("Stopped.", -32000); });
    EXPECT_THROW(failing.value(), RecordingError);
    // A task can also be made with its outcome already set, without any work to run.
    EXPECT_EQ(RecordingTask<int>::finished(7).value(), 7);
}

// Waiters on other threads each throw a copy of their own, so no thread
// reads an error object that another thread may be freeing.
TEST(RecordingTaskTest, EachWaiterThrowsItsOwnCopyOfTheError) {
    RecordingTask<int> failing("orvane.recording.test", []() -> int { throw RecordingError("Stopped.", -32001); });
    try {
        failing.value();
        FAIL() << "the task's error was not thrown";
    } catch (const RecordingError& first) {
        // The second wait is nested so that the first error is still alive. Were it already freed,
        // its address could be reused and comparing the two addresses would prove nothing.
        try {
            failing.value();
            FAIL() << "the task's error was not thrown again";
        } catch (const RecordingError& second) {
            EXPECT_NE(&first, &second) << "two waiters share one error object";
            EXPECT_STREQ(second.what(), first.what());
            EXPECT_EQ(second.rpcCode(), -32001);
        }
    }
}

}  // namespace start_input_tests
}  // namespace orvane
