/*
 * Tests the link between the meeting assistant and the recording session, with the shell's answers
 * and the core's methods both scripted in process. A start call keeps its admission under a
 * generated id, and the session reads it back through recheck() until the start ends, in success
 * or failure. Other tests cover state listeners, the access question, the journal link made on a
 * thread of its own, and a settings update that loses to another writer. The Bridge helper joins
 * these parts; its connect methods must run before a call that is meant to reach a handler.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Calendar/Assistant/SessionAssistantRecording.hpp"
#include "CoreDomain/Calendar/Assistant/StoreAssistantSettings.hpp"
#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Calendar/MeetingAssistantSettingsStore.hpp"
#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/Errors/RecordingError.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "support/CapturedLog.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"
#include "support/TestHandlers.hpp"
#include "support/BoundedWaits.hpp"
#include "support/WaitUntil.hpp"

namespace orvane {
namespace {

// Admission answers the session would read back during a start.
class FixedAdmission final : public AutomaticRecordingAdmission {
public:
    // Records the order of the questions as well as which were asked.
    std::vector<std::string> asked;
    bool recheck() override {
        asked.push_back("recheck");
        return true;
    }
    // Differs from recheck() on purpose of the comparison below: with equal answers, "allowed" and
    // "current" could be swapped unnoticed.
    bool isCurrent() override {
        asked.push_back("isCurrent");
        return false;
    }
    JSValue processing() override {
        asked.push_back("processing");
        return JSValue::obj({{"summary", true}});
    }
};

// A bridge whose shell questions are answered by `answer` as they are sent.
struct Bridge {
    // Runs inside the sending of the request, so an answer can arrive before the asker starts to
    // wait. Left empty, the request gets no answer at all.
    std::function<void(CoreMainRequests&, const std::string& id)> answer;
    std::shared_ptr<CoreMainRequests> requests;
    int ids = 0;
    std::shared_ptr<SessionAssistantRecording> bridge;

    Bridge() {
        // The callback holds a plain pointer to this Bridge, so a Bridge has to be used where it
        // was built; a copy would share requests that still call into the original.
        requests =
            std::make_shared<CoreMainRequests>("assistant", [this](std::string_view method, const JSValue& params) {
                if (method != "assistant.request" || !answer) return;
                answer(*requests, *params["requestId"]->string());
            });
        // The ids are counted per Bridge, which lets a test name them in advance: the first start
        // is "start-1", the next "start-2".
        bridge = std::make_shared<SessionAssistantRecording>(
            requests, [this] { return "start-" + std::to_string(++ids); }, 5, 0.2);
    }

    // In-core calls over a handler with the given ordered methods.
    void connect(std::vector<CoreMethod> methods) {
        // The handler knows just the methods given, so an empty list makes a core that is
        // connected but answers no call.
        auto handler = std::make_shared<testing::TestHandler>("test", std::move(methods));
        bridge->calls()->connect(
            std::make_shared<CoreLocalCalls>(std::vector<std::shared_ptr<CoreDomainHandler>>{handler}, nullptr));
    }
    void connectStart(std::function<JSValue(const JSValue& params)> body) {
        connect(
            {CoreMethod::ordered("recording.session.start", [body](JSValue params, std::shared_ptr<CoreReply> reply) {
                reply->answer([&] { return CoreMethodResult(body(params)); });
            })});
    }
};

// Returns nothing when the call succeeds. An exception of another type is not caught, so it fails
// the test that did not expect it.
template <typename Call>
std::optional<CalendarError> calendarFailure(Call&& call) {
    try {
        call();
    } catch (const CalendarError& error) {
        return error;
    }
    return std::nullopt;
}

// What recheck() gives for an id it does not hold, whether that id has been used up or was never
// issued.
const JSValue unknownAnswer = JSValue::obj({{"allowed", false}, {"current", false}, {"processing", nullptr}});

TEST(SessionAssistantRecordingTest, ReportedStateReachesListenersOnlyWhenItChanges) {
    Bridge b;
    // The bridge counts as locked before anything has been reported.
    EXPECT_TRUE(b.bridge->locked());
    EXPECT_EQ(b.bridge->state(), AssistantRecordingState{});
    std::vector<std::string> heard;
    auto first = b.bridge->subscribe([&](const AssistantRecordingState& s) { heard.push_back("1:" + s.phase); });
    auto second = b.bridge->subscribe([&](const AssistantRecordingState& s) { heard.push_back("2:" + s.phase); });

    AssistantRecordingState recording{"recording", "session-1", "selected-app", "us.zoom.xos"};
    b.bridge->set(false, recording);
    EXPECT_EQ(heard, (std::vector<std::string>{"1:recording", "2:recording"}));
    EXPECT_FALSE(b.bridge->locked());

    // The flag alone changes nobody's view of the recording.
    b.bridge->set(true, recording);
    EXPECT_TRUE(b.bridge->locked());
    EXPECT_EQ(heard.size(), 2u);

    // subscribe() returned the function that ends the subscription. The second call checks that
    // ending it twice does no harm to the other listener.
    first();
    first();
    // The phase stays "recording" and only the target is cleared, so the third entry shows that a
    // change in another field is reported too, and to the second listener alone.
    recording.captureTargetId = std::nullopt;
    b.bridge->set(true, recording);
    EXPECT_EQ(heard.back(), "2:recording");
    EXPECT_EQ(heard.size(), 3u);
    EXPECT_EQ(b.bridge->state(), recording);

    // The subscription is ended after the bridge is gone, so the returned function must not depend
    // on the bridge still existing.
    b.bridge.reset();
    second();
}

TEST(SessionAssistantRecordingTest, StartHoldsTheAdmissionOnlyWhileTheSessionStarts) {
    Bridge b;
    auto admission = std::make_shared<FixedAdmission>();
    JSValue during;
    JSValue sent;
    b.connectStart([&](const JSValue& params) {
        sent = params;
        // Asked from within the session's own start method, while start() is still waiting for it:
        // this is the time during which the admission is held.
        during = b.bridge->recheck(*params["automaticStartId"]->string());
        return JSValue::obj({{"session", JSValue::obj({{"id", "session-7"}})}});
    });
    EXPECT_EQ(b.bridge->start(JSValue::obj({{"title", "T"}}), admission), "session-7");
    // The compact text is compared, so the order of the members counts as well as their values.
    EXPECT_EQ(sent.compact(), R"({"request":{"title":"T"},"automaticStartId":"start-1"})");
    EXPECT_EQ(during.compact(), R"({"allowed":true,"current":false,"processing":{"summary":true}})");
    EXPECT_EQ(admission->asked, (std::vector<std::string>{"recheck", "isCurrent", "processing"}));
    // Once start() has returned, its id is treated just like one that was never issued.
    EXPECT_EQ(b.bridge->recheck("start-1").compact(), unknownAnswer.compact());
    EXPECT_EQ(b.bridge->recheck("never").compact(), unknownAnswer.compact());

    // The session refuses a target set to null: all-system goes without one.
    b.bridge->start(JSValue::obj({{"captureMode", "all-system"}, {"captureTarget", nullptr}}), admission);
    EXPECT_EQ(sent.compact(), R"({"request":{"captureMode":"all-system"},"automaticStartId":"start-2"})");
    // The counterpart of the case above: a target that is an object goes through, and the request
    // arrives unchanged.
    auto app =
        JSValue::obj({{"captureMode", "selected-app"}, {"captureTarget", JSValue::obj({{"id", "us.zoom.xos"}})}});
    b.bridge->start(app, admission);
    EXPECT_EQ(*sent["request"], app);
}

TEST(SessionAssistantRecordingTest, StartWithoutAUsableSessionIdFailsAndForgetsTheAdmission) {
    struct Case {
        const char* label;
        JSValue result;
    };
    // Each result fails at a different depth: no object, no session, a session of the wrong type,
    // then an id that is not text, empty or too long. The 513 characters are one over the limit
    // that the last check of this test accepts.
    const std::vector<Case> cases{
        {"no session", JSValue::obj({{"id", "session-1"}})},
        {"session not an object", JSValue::obj({{"session", "session-1"}})},
        {"id not text", JSValue::obj({{"session", JSValue::obj({{"id", 7}})}})},
        {"empty id", JSValue::obj({{"session", JSValue::obj({{"id", ""}})}})},
        {"513 units", JSValue::obj({{"session", JSValue::obj({{"id", std::string(513, 'a')}})}})},
        {"not an object", JSValue(nullptr)},
    };
    for (const auto& c : cases) {
        // A new Bridge restarts the id count, which is why each case can ask for "start-1"
        // afterwards.
        Bridge b;
        b.connectStart([&](const JSValue&) { return c.result; });
        auto failure =
            calendarFailure([&] { b.bridge->start(JSValue(JSObject()), std::make_shared<FixedAdmission>()); });
        ASSERT_TRUE(failure) << c.label;
        EXPECT_EQ(failure->message(), "Orvane did not answer. Try again.") << c.label;
        EXPECT_EQ(failure->rpcCode(), -32000) << c.label;
        // The failure is found after the session has answered, and the admission must be gone by
        // then too.
        EXPECT_EQ(b.bridge->recheck("start-1").compact(), unknownAnswer.compact()) << c.label;
    }
    // The upper edge: an id of 512 characters is still returned whole.
    Bridge longest;
    longest.connectStart([](const JSValue&) {
        return JSValue::obj({{"session", JSValue::obj({{"id", std::string(512, 'a')}})}});
    });
    EXPECT_EQ(longest.bridge->start(JSValue(JSObject()), std::make_shared<FixedAdmission>()).size(), 512u);
}

TEST(SessionAssistantRecordingTest, SessionFailuresReachTheServiceAsCalendarErrors) {
    // connect() is never called on this one, and the failure still has to be a CalendarError that
    // names the method.
    Bridge unconnected;
    for (auto [method, call] : std::vector<std::pair<std::string, std::function<void()>>>{
             {"recording.session.start",
              [&] { unconnected.bridge->start(JSValue(JSObject()), std::make_shared<FixedAdmission>()); }},
             {"recording.session.stop", [&] { unconnected.bridge->stop(); }}}) {
        auto failure = calendarFailure(call);
        ASSERT_TRUE(failure) << method;
        EXPECT_EQ(failure->message(), "The core has no method " + method + ".");
        EXPECT_EQ(failure->rpcCode(), -32000);
    }

    // A coded failure keeps its message under the assistant's code; any other
    // error passes unchanged; the admission goes either way.
    Bridge refused;
    refused.connect({CoreMethod::ordered("recording.session.start",
                                         [](JSValue, std::shared_ptr<CoreReply> reply) {
                                             // The code -32602 given here must not come through:
                                             // the checks below expect the same message under
                                             // -32000.
                                             reply->fail(RecordingError("Recording is already running.", -32602));
                                         }),
                     CoreMethod::ordered("recording.session.stop", [](JSValue, std::shared_ptr<CoreReply> reply) {
                         // Carries no code, so stop() is expected to rethrow it with its own type
                         // and not as a CalendarError.
                         reply->fail(std::make_exception_ptr(std::runtime_error("disk gone")));
                     })});
    auto failure =
        calendarFailure([&] { refused.bridge->start(JSValue(JSObject()), std::make_shared<FixedAdmission>()); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), "Recording is already running.");
    EXPECT_EQ(failure->rpcCode(), -32000);
    EXPECT_EQ(refused.bridge->recheck("start-1").compact(), unknownAnswer.compact());
    EXPECT_THROW(refused.bridge->stop(), std::runtime_error);

    Bridge stopped;
    std::string stopParams;
    stopped.connect(
        {CoreMethod::ordered("recording.session.stop", [&](JSValue params, std::shared_ptr<CoreReply> reply) {
            stopParams = params.compact();
            reply->succeed(CoreMethodResult(JSValue(nullptr)));
        })});
    stopped.bridge->stop();
    // stop() sends an empty object, not null, as its parameters.
    EXPECT_EQ(stopParams, "{}");
}

TEST(SessionAssistantRecordingTest, AccessIsGrantedOnlyByABooleanTrue) {
    struct Case {
        const char* label;
        std::function<void(CoreMainRequests&, const std::string&)> answer;
        bool granted;
    };
    // deliver() takes a result or an error, with null for the other one. The value is captured by
    // copy, so its address holds for the length of the call.
    auto result = [](JSValue value) {
        return [value](CoreMainRequests& r, const std::string& id) { r.deliver(id, &value, nullptr); };
    };
    const JSValue errorText("Not now");
    // Text and a bare true are refused like false: the answer has to be an object whose "granted"
    // is the boolean true. An error and silence also count as no.
    const std::vector<Case> cases{
        {"granted", result(JSValue::obj({{"granted", true}})), true},
        {"granted as text", result(JSValue::obj({{"granted", "yes"}})), false},
        {"refused", result(JSValue::obj({{"granted", false}})), false},
        {"not an object", result(JSValue(true)), false},
        {"error", [&](CoreMainRequests& r, const std::string& id) { r.deliver(id, nullptr, &errorText); }, false},
        {"no answer", nullptr, false},
    };
    for (const auto& c : cases) {
        Bridge b;
        b.answer = c.answer;
        EXPECT_EQ(b.bridge->accessGranted(), c.granted) << c.label;
        // The sources object must reach the same decision as the direct question, and it sends a
        // request of its own to do so.
        EXPECT_EQ(b.bridge->sources().access(), c.granted) << c.label;
        // Nothing may stay pending, not even in the case without an answer, where the request has
        // to be withdrawn once the wait is over.
        EXPECT_EQ(b.requests->pending(), 0u) << c.label;
    }
    Bridge closed;
    // With the requests closed the question ends as a refusal, not as an exception.
    closed.requests->close();
    EXPECT_FALSE(closed.bridge->accessGranted());
}

TEST(SessionAssistantRecordingTest, JournalLinkRunsOnItsOwnThreadAndOnlyLogsAFailure) {
    CalendarOccurrence occurrence{"cal",        "series",    1'800'000'000'000, 1'800'000'000'000, 1'800'003'600'000,
                                  "Sync",       true,        "confirmed",       "stable",          "accepted",
                                  std::nullopt, std::nullopt};
    Bridge b;
    // The handler writes the label and parameters on the link's thread while the test reads them
    // on its own.
    std::mutex lock;
    std::string label;
    std::string params;
    std::atomic<bool> called{false};
    b.connect({CoreMethod::ordered("journals.recordingStarted", [&](JSValue p, std::shared_ptr<CoreReply> reply) {
        {
            std::lock_guard guard(lock);
            label = WorkThread::currentLabel();
            params = p.compact();
        }
        // Set after both strings are stored and the lock is released, so once the test sees it,
        // the values are complete and the lock is not held by this block.
        called = true;
        reply->succeed(CoreMethodResult(JSValue(JSObject())));
    })});
    b.bridge->link("session-1", occurrence);
    ASSERT_TRUE(testing::cameWithin([&] { return called.load(); }, "the journals call"));
    std::lock_guard guard(lock);
    EXPECT_EQ(label, "orvane.journals.link");
    // Only part of the occurrence is sent: the ids, the start, the recurring flag and the title.
    // Its end time and status texts stay out.
    EXPECT_EQ(params, R"({"meetingId":"session-1","calendarId":"cal","seriesId":"series",)"
                      R"("occurrenceStartMs":1800000000000,"recurring":true,"title":"Sync"})");

    // Capturing begins before the failing link is made, so its line cannot be written too early to
    // be seen.
    testing::CapturedLog log;
    Bridge missing;
    // Connected without methods, so the journal call fails. link() itself must still return
    // normally, and the log line is the only sign of the failure.
    missing.connect({});
    missing.bridge->link("session-2", occurrence);
    auto lines = log.waitFor("journal_link_failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 2u);
    EXPECT_EQ(testing::CapturedLog::text(lines[0], "level"), "error");
}

TEST(StoreAssistantSettingsTest, UpdateRefusesADocumentChangedSinceItsRead) {
    test::TempFolder temp{"orvane-assistant-settings"};
    auto store = std::make_shared<MeetingAssistantSettingsStore>(temp.path().string(),
                                                                 std::make_shared<test::DelegatingFileSystem>());
    std::vector<MeetingAssistantPreferences> saved;
    // The callback collects what was saved, so the length of `saved` counts the updates that went
    // through.
    StoreAssistantSettings settings(store, [&](const MeetingAssistantPreferences& p) { saved.push_back(p); });

    auto on = settings.update([](MeetingAssistantPreferences p) {
        p.assistanceEnabled = true;
        return p;
    });
    EXPECT_TRUE(on.assistanceEnabled);
    ASSERT_EQ(saved.size(), 1u);

    auto failure = calendarFailure([&] {
        settings.update([&](MeetingAssistantPreferences p) {
            // Another writer saves between the read and the save.
            auto other = p;
            other.calendarEnabled = true;
            store->save(other.json(), std::nullopt);
            p.assistanceEnabled = false;
            return p;
        });
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), MeetingAssistantSettingsStore::saveMessage);
    // The refused update did not reach the callback.
    EXPECT_EQ(saved.size(), 1u);
    // The other writer's document stands whole: both flags are true, and the attempt to set
    // assistance to false left no trace.
    EXPECT_TRUE(settings.get().assistanceEnabled);
    EXPECT_TRUE(settings.get().calendarEnabled);

    // An exception from the transform reaches the caller unchanged and nothing is saved. The
    // return type is written out because a body that only throws would be deduced as void.
    EXPECT_THROW(settings.update([](MeetingAssistantPreferences) -> MeetingAssistantPreferences {
        throw std::runtime_error("transform failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(saved.size(), 1u);
}

}  // namespace
}  // namespace orvane
