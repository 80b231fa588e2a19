/*
 * Drives the recording session methods over a pipe-connected server, as the shell would, and
 * checks the replies, the questions put to the shell and the behaviour on lock and shutdown. A
 * start or stop can pause on a question, which appears in the rig's notifications and is answered
 * by a separate respond request. Replies can therefore arrive out of order, so HandlerRig keeps
 * frames read too early and looks through them first. Requests that pause are sent without waiting
 * and collected later with reply(); the others go through call().
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Recording/RecordingSessionHandler.hpp"
#include "CoreDomain/Recording/SessionRig.hpp"
#include "support/CoreShell.hpp"

namespace orvane {
namespace recording_session_handler_tests {

using namespace std::chrono_literals;
using testing::CoreShell;

// The session handler behind a server on pipes; its notifications, the shell
// questions among them, go to the rig's output, and the test answers them
// over the wire with "recording.session.respond".
class HandlerRig {
public:
    // The handler is given the address of the rig's output and is then served by an in-process
    // shell. The first frame is read here, so that later reads begin with replies.
    HandlerRig() {
        handler = std::make_shared<RecordingSessionHandler>(rig.recorder, nullptr, rig.work, &rig.output,
                                                            rig.stand.calls(), rig.options());
        shell = CoreShell::inProcess({handler});
        hello = shell->frameText().has_value();
    }

    // Sends a request and reads frames up to its reply.
    JSValue call(const std::string& method, const std::optional<std::string>& params = std::nullopt) {
        const int id = ++ids;
        shell->request(JSONValue(id), method,
                       params ? std::optional<JSONValue>(JSONValue::parse(*params)) : std::nullopt);
        return reply(id);
    }
    // A reply may come before the reply of a later call that caused it (the
    // answer to a shell question wakes the waiting start before the respond
    // call's own reply is written), so look at the frames already read first.
    JSValue reply(int id) {
        for (auto it = early.begin(); it != early.end(); ++it) {
            if (const JSValue* got = (*it)["id"]; got && got->number() == id) {
                JSValue frame = std::move(*it);
                early.erase(it);
                return frame;
            }
        }
        while (true) {
            auto frame = CoreLocalCalls::value(shell->frame());
            const JSValue* got = frame["id"];
            if (got && got->number() == id) return frame;
            // Kept in order of arrival for a later reply() call. Dropping it would leave that call
            // waiting for a frame that has already been read.
            early.push_back(std::move(frame));
        }
    }
    // The request id of the latest shell question of that method.
    std::string question(const std::string& method) {
        EXPECT_TRUE(rig.waitFor([&] {
            for (const auto& sent : rig.notified("recording.session.request"))
                if (*sent["method"]->string() == method) return true;
            return false;
        }));
        std::string id;
        for (const auto& sent : rig.notified("recording.session.request"))
            if (*sent["method"]->string() == method) id = *sent["requestId"]->string();
        return id;
    }

    // Declared first and so destroyed last: the handler uses this rig's output, recorder and work
    // queue.
    test::SessionRig rig;
    std::shared_ptr<RecordingSessionHandler> handler;
    std::unique_ptr<CoreShell> shell;
    bool hello = false;
    int ids = 0;
    std::vector<JSValue> early;
};

// Folds a reply into one string, so a table can hold both kinds, such as "{}" or "error -32000
// There is no active recording.".
std::string outcome(const JSValue& reply) {
    if (const JSValue* result = reply["result"]) return result->compact();
    return "error " + (*reply["error"])["code"]->compact() + " " + *(*reply["error"])["message"]->string();
}

TEST(RecordingSessionHandler, MethodsWithoutARecording) {
    HandlerRig rig;
    ASSERT_TRUE(rig.hello);
    struct Case {
        std::string method;
        std::optional<std::string> params;
        std::string outcome;
    };
    // The rows run in order on one rig, so their order matters: the first expects the untouched
    // idle state at revision 0, and recover changes the state for the rows after it. Failures
    // caused by the state carry -32000, malformed parameters -32602. An answer to an unknown
    // question is accepted with "{}".
    for (const Case& c : std::vector<Case>{
             {"recording.session.state", std::nullopt, R"({"state":{"phase":"idle","revision":0,"transcript":[]}})"},
             {"recording.session.respond", R"({"requestId":"unknown","result":{"trashed":true}})", "{}"},
             {"recording.session.respond", R"({"requestId":"unknown","error":"No."})", "{}"},
             {"recording.session.keep", R"({"sessionId":"other","noticeId":"n"})", R"({"kept":false})"},
             {"recording.session.checkSafeguards", std::nullopt, "{}"},
             {"recording.session.recover", R"({"sessionId":"old"})", "{}"},
             {"recording.session.stop", std::nullopt, "error -32000 There is no active recording."},
             {"recording.session.start", R"({"request":{"captureMode":"all-system"}})",
              "error -32000 A recording is already starting or running."},
             {"recording.session.open", R"({"root":"/recordings"})", "error -32602 Invalid recording request."},
             {"recording.session.keep", R"({"sessionId":"other"})", "error -32602 Invalid recording request."},
             {"recording.session.setLocked", R"({"locked":"yes"})", "error -32602 Invalid recording request."},
             {"recording.session.start", R"({"request":null,"askMicrophone":1})",
              "error -32602 Invalid recording request."},
             {"recording.session.close", std::nullopt, "{}"},
         }) {
        EXPECT_EQ(outcome(rig.call(c.method, c.params)), c.outcome) << c.method << " " << c.params.value_or("");
    }
    // A recover marked the old session's interruption.
    EXPECT_EQ(*(*(*rig.call("recording.session.state")["result"])["state"])["phase"]->string(), "error");
}

TEST(RecordingSessionHandler, ARecordingThroughTheShellQuestions) {
    HandlerRig rig;
    EXPECT_EQ(
        outcome(rig.call(
            "recording.session.open",
            R"({"root":"/recordings","audio":{"store":"library","root":"/recordings"},"discardShortRecordingsMs":120000})")),
        "{}");
    // Sent without waiting, because the reply depends on the microphone question that this thread
    // answers next. Using call() here would block before the answer could be sent.
    rig.shell->request(
        JSONValue(100), "recording.session.start",
        JSONValue::parse(R"({"request":{"captureMode":"all-system","title":"Sync"},"askMicrophone":true})"));
    const std::string microphone = rig.question("microphone");
    EXPECT_EQ(outcome(rig.call("recording.session.respond",
                               R"({"requestId":")" + microphone + R"(","result":{"asked":true,"status":"granted"}})")),
              "{}");
    // The start's reply may already have been read while call() was waiting for the respond reply;
    // reply() then takes it from the stored frames.
    const JSValue started = rig.reply(100);
    ASSERT_NE(started["result"], nullptr) << started.compact();
    EXPECT_EQ(*(*(*started["result"])["session"])["id"]->string(), "rec-1");
    EXPECT_EQ(*(*(*rig.call("recording.session.state")["result"])["state"])["phase"]->string(), "recording");

    // The recording is shorter than the threshold: the shell is asked, says no.
    rig.shell->request(JSONValue(200), "recording.session.stop");
    const std::string discard = rig.question("discard");
    EXPECT_EQ(outcome(rig.call("recording.session.respond",
                               R"({"requestId":")" + discard + R"(","result":{"trashed":false}})")),
              "{}");
    const JSValue stopped = rig.reply(200);
    ASSERT_NE(stopped["result"], nullptr) << stopped.compact();
    // As the shell did not trash the recording, the stop returns the artifact of the session that
    // was started, without a "discarded" field.
    EXPECT_EQ(*(*(*stopped["result"])["artifact"])["id"]->string(), "rec-1");
    EXPECT_EQ((*(*stopped["result"])["artifact"])["discarded"], nullptr);
    // A second answer for the same question changes nothing.
    EXPECT_EQ(outcome(rig.call("recording.session.respond", R"({"requestId":")" + discard + R"(","error":"late"})")),
              "{}");
}

TEST(RecordingSessionHandler, TheLockFlushNeverHoldsTheReaderThread) {
    HandlerRig rig;
    // Shared with the answering function, so the gate lives as long as the rig that may call it,
    // although the rig is destroyed after this local pointer.
    auto context = std::make_shared<Gate>();
    rig.rig.stand.answer("assistant.context", [context](const JSONValue&) {
        context->wait();
        return JSONValue::parse("{}");
    });
    rig.shell->request(JSONValue(1), "recording.session.setLocked", JSONValue::parse(R"({"locked":true})"));
    // The context call is stuck at the gate. If the lock were handled on the reader thread, the
    // ping would not be read and this call would wait without end.
    const auto pinged = rig.call("health.ping");
    EXPECT_NE(pinged["result"], nullptr);
    EXPECT_TRUE(rig.early.empty());  // setLocked has not answered yet
    context->open();
    EXPECT_EQ(outcome(rig.reply(1)), "{}");
    EXPECT_EQ(outcome(rig.call("recording.session.setLocked", R"({"locked":true})")), "{}");
    // The second lock changed no context: one call in all.
    EXPECT_EQ(rig.rig.stand.calls("assistant.context").size(), 1u);
    // Locked, a start is refused.
    rig.call("recording.session.open", R"({"root":"/recordings","audio":{"store":"library","root":"/recordings"}})");
    EXPECT_EQ(outcome(rig.call("recording.session.start", R"({"request":{"captureMode":"all-system"}})")),
              "error -32000 Unlock your Mac before starting a recording.");
}

TEST(RecordingSessionHandler, ShutdownEndsWaitingShellQuestionsAtOnce) {
    HandlerRig rig;
    rig.call("recording.session.open", R"({"root":"/recordings","audio":{"store":"library","root":"/recordings"}})");
    std::string direct = "waiting";
    // Asks a question directly on its own thread, since the call blocks for up to 60 seconds.
    // Together with the start below, two different kinds of waiter are pending when shutdown
    // arrives.
    std::thread asking([&] {
        try {
            rig.handler->requests()->call("discard", JSValue::obj({{"meetingId", JSValue("m1")}}), 60);
            direct = "answered";
        } catch (const CoreRPCFailure& failure) {
            direct = failure.message();
        }
    });
    rig.shell->request(JSONValue(7), "recording.session.start",
                       JSONValue::parse(R"({"request":{"captureMode":"all-system"},"askMicrophone":true})"));
    // Waits until the start has really put its question, so that shutdown meets a waiting start
    // and not one still on its way.
    rig.question("microphone");
    const auto began = std::chrono::steady_clock::now();
    rig.shell->request(JSONValue(8), "shutdown");
    const JSValue start = rig.reply(7);
    // The join must come before `direct` is read: it is a plain string written by the other
    // thread.
    asking.join();
    // Far below the direct call's 60 s: a guard against waiting it out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    EXPECT_EQ(direct, "Orvane did not answer. Try again.");
    EXPECT_EQ(outcome(start), "error -32000 " + std::string(RecordingCoordinator::hostStopped));
    // The interrupted question is not taken as a permission: the recorder was not asked to record
    // anything.
    EXPECT_TRUE(rig.rig.recorder->titles().empty());
}

}  // namespace recording_session_handler_tests
}  // namespace orvane
