/*
 * Checks what MainCalendarPresenter sends to the shell and how it reads the reply. present(),
 * open() and record() go out as calendar.request through the channel and need an answer, while
 * update() and hide() are notifications on the output. The fixture answers inside the send
 * callback, records both streams as text, and after each test checks the recorded params against
 * the wire schema.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Calendar/MainCalendarPresenter.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {
namespace main_calendar_presenter_tests {

// A shell that answers each request at once with the scripted answer.
class PresenterTest : public ::testing::Test {
protected:
    // The output's bytes go to /dev/null; the tests see notifications through the observers below.
    int sink = ::open("/dev/null", O_WRONLY);
    CoreOutput output{sink};
    std::vector<std::string> requests;
    std::vector<JSValue> sent;
    std::vector<std::string> notifications;
    std::optional<JSValue> answer;
    std::optional<std::string> error;
    std::shared_ptr<CoreMainRequests> channel = std::make_shared<CoreMainRequests>(
        "calendar",
        [this](std::string_view method, const JSValue& params) {
            requests.push_back(std::string(method) + " " + params.compact());
            sent.push_back(params);
            if (method != "calendar.request") return;
            const std::string id = *params["requestId"]->string();
            const JSValue errorValue = error ? JSValue(*error) : JSValue();
            // Two null pointers mean a reply without result or error. The answer is delivered
            // before the send returns, which is also why the one fixed id r1 can be used again and
            // again.
            channel->deliver(id, answer ? &*answer : nullptr, error ? &errorValue : nullptr);
        },
        [] { return std::string("r1"); });
    MainCalendarPresenter presenter{channel, output, 0.2};
    CoreOutput::Cancel cancel = output.observe([this](const CoreNotification& notification) {
        notifications.push_back(notification.method + " " + CoreOutput::encode(notification.params));
    });

    std::vector<JSONValue> updates;
    CoreOutput::Cancel keepUpdates = output.observe([this](const CoreNotification& notification) {
        if (notification.method == "calendar.reminderUpdate") updates.push_back(notification.params);
    });

    // Everything sent has the shape of the wire records the shell reads.
    void TearDown() override {
        WireSchemaValidator schema;
        for (const auto& params : sent) {
            if (params["method"]) {
                EXPECT_TRUE(schema.accepts(JSONValue::from(params), "CalendarMainRequest")) << params.compact();
            }
        }
        for (const auto& params : updates) EXPECT_TRUE(schema.accepts(params, "CalendarReminderUpdate"));
    }

    ~PresenterTest() override { ::close(sink); }
};

// The two empty optionals leave no key in the JSON, as the exact text in the first test shows.
// 300,000 ms is a lead of five minutes.
CalendarReminderNoticeView notice() {
    return {"n1", false, 5, 300'000, {{"e1", "Sync"}}, false, std::nullopt, std::nullopt};
}

TEST_F(PresenterTest, PresentIsTrueOnlyForJSONTrue) {
    struct Case {
        std::string label;
        std::optional<std::string> answer;  // JSON text, or none for no result
        std::optional<std::string> error;
        bool expected;
    };
    const std::vector<Case> cases{
        {"true", "true", std::nullopt, true},
        {"false", "false", std::nullopt, false},
        {"an object", R"({"ok":true})", std::nullopt, false},
        {"a text", R"("true")", std::nullopt, false},
        {"a number", "1", std::nullopt, false},
        {"null", std::nullopt, std::nullopt, false},
        {"an error", std::nullopt, "No window", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A missing text must become no result, not a JSON null, so that the fixture passes a null
        // pointer.
        answer = c.answer ? std::optional<JSValue>(JSValue::parse(*c.answer)) : std::nullopt;
        error = c.error;
        EXPECT_EQ(presenter.present(notice()), c.expected);
    }
    EXPECT_EQ(
        requests.front(),
        R"(calendar.request {"requestId":"r1","method":"present","params":{"notice":{"id":"n1","test":false,"startMs":5,"leadMs":300000,"occurrences":[{"id":"e1","title":"Sync"}],"pending":false}}})");

    // A closed channel: false at once, nothing sent.
    requests.clear();
    // Here a closed channel gives false, whereas record() throws on it.
    channel->close();
    EXPECT_FALSE(presenter.present(notice()));
    EXPECT_TRUE(requests.empty());
}

TEST_F(PresenterTest, HideOnlyAfterSomethingWasShown) {
    // The first hide() has nothing to take down and sends nothing. After an update one hide goes
    // out, and the next is swallowed because the first has reset the state.
    presenter.hide();
    EXPECT_TRUE(notifications.empty());
    presenter.update(notice());
    presenter.hide();
    presenter.hide();
    ASSERT_EQ(notifications.size(), 2u);
    EXPECT_TRUE(notifications[0].starts_with(R"(calendar.reminderUpdate {"notice":{"id":"n1")"));
    EXPECT_EQ(notifications[1], "calendar.reminderHide {}");

    // A refused presentation still counts: the shell may show it.
    answer = JSValue(false);
    presenter.present(notice());
    presenter.hide();
    EXPECT_EQ(notifications.back(), "calendar.reminderHide {}");
    EXPECT_EQ(notifications.size(), 3u);
}

TEST_F(PresenterTest, OpenAndRecordPassFailuresOn) {
    // An empty object is a good enough answer for open() and record(), while present() insists on
    // true.
    answer = JSValue(JSObject{});
    presenter.open("https://zoom.us/j/1");
    // The times are 1, 2 and 3, so a swap of two fields would show in the text.
    presenter.record({"work", "s", 1, 2, 3});
    EXPECT_EQ(requests[0],
              R"(calendar.request {"requestId":"r1","method":"open","params":{"url":"https://zoom.us/j/1"}})");
    EXPECT_EQ(
        requests[1],
        R"(calendar.request {"requestId":"r1","method":"record","params":{"occurrence":{"calendarId":"work","seriesId":"s","occurrenceStartMs":1,"startMs":2,"endMs":3}}})");
    // The answer is still set, so the reply carries both a result and an error; the error decides.
    error = "No window";
    EXPECT_THROW(presenter.open("https://zoom.us/j/1"), CalendarError);
    // Clearing the error leaves the closed channel as the only cause of the next failure.
    error.reset();
    channel->close();
    try {
        presenter.record({"work", "s", 1, 2, 3});
        FAIL() << "no failure";
    } catch (const CalendarError& failure) {
        EXPECT_EQ(failure.message(), "Orvane did not answer. Try again.");
    }
}

}  // namespace main_calendar_presenter_tests
}  // namespace orvane
