#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "CoreDomain/UI/AssistantWindow.hpp"
#include "CoreDomain/UI/UIGatewayRig.hpp"
#include "CoreProtocol/Generated/AssistantWindow.hpp"
#include "support/BoundedWaits.hpp"
#include "support/StoppedShellPipe.hpp"

namespace orvane::ui_gateway_test {
namespace {

// The result or error of one reply frame, as compact text.
std::string outcome(const std::string& frame) {
    const JSValue parsed = JSValue::parse(frame);
    if (const JSValue* result = parsed["result"]) return "result " + result->compact();
    return "error " + parsed["error"]->compact();
}

std::string windowOutcome(const std::function<JSValue()>& body) {
    try {
        return "result " + body().compact();
    } catch (const CoreRPCFailure& failure) {
        return "error " +
               JSValue::obj({{"code", JSValue(failure.rpcCode())}, {"message", JSValue(failure.message())}}).compact();
    }
}

// Each window method hands its params to the window and answers what the
// window answers; the reading ones are compared with the window read directly.
TEST(GatewayAssistantWindowTest, MethodsAnswerWhatTheWindowAnswers) {
    WireRig rig({.calendar = true});
    AssistantWindow& window = *rig.core.gateway->assistant;
    using Operation = JSValue (AssistantWindow::*)(const JSValue*);
    const std::vector<std::pair<std::string, Operation>> rows = {
        {"ui.meetingAssistant.save", &AssistantWindow::save},
        {"ui.meetingAssistant.mutate", &AssistantWindow::mutate},
        {"ui.meetingAssistant.listOccurrences", &AssistantWindow::listOccurrences},
        {"ui.meetingAssistant.resolveReminder", &AssistantWindow::resolveReminder},
        {"ui.meetingAssistant.joinOccurrence", &AssistantWindow::joinOccurrence},
        {"ui.meetingAssistant.testReminder", &AssistantWindow::testReminder},
        {"ui.calendar.next", &AssistantWindow::nextMeeting},
        {"ui.calendar.calendars", &AssistantWindow::calendarChoices},
        {"ui.calendar.planner", &AssistantWindow::calendarPlanner},
        {"ui.calendar.plan", &AssistantWindow::calendarPlan},
    };
    const std::vector<JSValue> params = {JSValue::obj({{"request", JSValue(3)}}),
                                         JSValue::obj({{"other", JSValue(true)}}),
                                         JSValue::obj({{"request", JSValue::obj({{"startMs", JSValue(1)}})}})};
    for (const auto& [name, operation] : rows) {
        for (const JSValue& given : params) {
            const std::string wire = outcome(rig.call(name, JSONValue::from(given)));
            const std::string direct =
                windowOutcome([&, &operation = operation] { return (window.*operation)(&given); });
            EXPECT_EQ(wire, direct) << name << " " << given.compact();
        }
    }
}

TEST(GatewayAssistantWindowTest, GetAnswersASnapshotThatDecodes) {
    WireRig rig({.calendar = true});
    const std::optional<JSONValue> empty{JSONValue::Object{}};
    const JSValue reply = JSValue::parse(rig.call("ui.meetingAssistant.get", empty));
    const JSValue* result = reply["result"];
    ASSERT_NE(result, nullptr) << reply.compact();
    try {
        const auto decoded = AssistantWindowSnapshot::decode(JSONValue::from(*result));
        EXPECT_EQ(JSValue::parse(decoded.ordered().compact()).object()->count(), result->object()->count());
    } catch (const std::exception& error) {
        ADD_FAILURE() << "does not decode: " << error.what() << "\n" << result->compact();
    }
}

// The output's owner may release it once the handlers have shut down, while
// a window build queued before may still be running: what ends after the
// gateway's shutdown writes nothing.
TEST(GatewayAssistantWindowTest, ABuildEndingAfterShutdownWritesNothing) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    {
        CoreOutput output{ends[1]};
        CoreParts core;
        core.build(&output, {.calendar = true});
        const auto gate = core.calls->hold("assistant.preferences.get");
        core.gateway->assistant->checkChanged();  // a build that announces its snapshot
        ASSERT_TRUE(gate->awaitWaiting()) << "the build did not read the settings";
        core.gateway->shutdown();
        gate->release();
        core.gateway->assistant->finish();

        std::string written(1 << 16, '\0');
        const ssize_t count = ::read(ends[0], written.data(), written.size());
        written.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
        EXPECT_EQ(written.find("ui.meetingAssistant.changed"), std::string::npos) << written;
        core.stop();
    }
    ::close(ends[0]);
    ::close(ends[1]);
}

// A shell that stopped reading: the pipe is full and a write under way
// never ends. The shutdown lets nothing more through and returns after its
// bound instead of waiting for that write.
TEST(GatewayAssistantWindowTest, AWriteStuckOnAShellThatStoppedReadingDoesNotHoldTheShutdown) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ASSERT_TRUE(test::fillLikeAStoppedShell(ends[1]));
    {
        CoreOutput output{ends[1]};
        CoreParts core;
        core.build(&output);
        core.gateway->outputGate->closeSeconds = 0.3;
        // The output's observers run just before its write.
        std::promise<void> writing;
        auto watching = output.observe([&, first = true](const CoreNotification& note) mutable {
            if (note.method == "ui.meetings.transcriptChanged" && std::exchange(first, false)) writing.set_value();
        });
        std::thread stuck([&] {
            core.gateway->send("ui.meetings.transcriptChanged", JSValue::obj({{"meetingId", "m"}}));
        });
        EXPECT_TRUE(testing::readyWithin(writing.get_future(), "the notification to reach the output's write"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto started = std::chrono::steady_clock::now();
        auto closing = testing::aside([&] { core.gateway->shutdown(); });
        const bool closed = closing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(closed);
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));

        // The shell reads again: the stuck write ends, and nothing after it.
        std::string read;
        std::thread reader = test::drainPipe(ends[0], read);
        stuck.join();
        EXPECT_TRUE(testing::readyWithin(closing, "the shutdown to end"));
        core.gateway->send("ui.meetings.transcriptChanged", JSValue::obj({{"meetingId", "late"}}));
        core.stop();
        watching();
        ::close(ends[1]);
        reader.join();
        EXPECT_NE(read.find(R"("meetingId":"m")"), std::string::npos);
        EXPECT_EQ(read.find("late"), std::string::npos);
    }
    ::close(ends[0]);
}

}  // namespace
}  // namespace orvane::ui_gateway_test
