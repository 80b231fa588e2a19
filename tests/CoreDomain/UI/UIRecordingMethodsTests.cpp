/*
 * Checks how the gateway answers the renderer's recording and transcription requests, and which
 * notifications it re-emits, without a real core behind it. A test scripts the port with answers,
 * failures or held calls, then sends a request through the table; the gateway turns to the port,
 * which records each call for later checks. Notifications take another path: they are sent to the
 * output, the gateway adds its own frame ahead of the original, and both are read back from a
 * pipe. Scripts have to be in place before the call that needs them, and frames left unread would
 * be counted by the next read.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/UI/AssistantWindowRig.hpp"
#include "CoreDomain/UI/RecordingWindow.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/UI/UIRecordingMethods.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "support/LineReader.hpp"

namespace orvane {
namespace {

using ui_test::TestCalls;
using Methods = UIRecordingMethods;

// The clock reading at the time the gateway is made, and so the base added to each revision:
// revision 3 goes out as 1700000000003.
constexpr std::int64_t kBase = 1'700'000'000'000;

// The gateway over the real in-process call table, with an empty core behind
// the call-table wrapper: what no handler serves answers the table's own
// "The core has no method …", and each case gives the answers it needs.
// Notifications go through a real writer whose frames the test reads.
struct Rig {
    // Element 0 is the read end, handed to the line reader, and element 1 the write end, handed to
    // the output. The output gets only the number, and the destructor closes that end itself.
    int pipe[2]{-1, -1};
    std::unique_ptr<CoreOutput> output;
    std::unique_ptr<testing::LineReader> frames;
    // Read by the gateway through a callback and moved forward by the tests. It is atomic because
    // calls can run on other threads.
    std::atomic<std::int64_t> nowMs{kBase};
    // The gateway's side towards the core: it gives the scripted answers and remembers the method
    // and params of each call.
    std::shared_ptr<TestCalls> port;
    std::shared_ptr<UIGatewayHandler> gateway;
    // The side the renderer's requests come in on. It shares ownership of the gateway, so
    // resetting the gateway pointer alone would not end the gateway.
    std::unique_ptr<CoreLocalCalls> table;

    // The order matters: the pipe must exist before its two users, the output before the gateway
    // that keeps a plain pointer to it, and the port must be connected before the table can pass
    // on a request.
    Rig() {
        EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
        output = std::make_unique<CoreOutput>(pipe[1]);
        frames = std::make_unique<testing::LineReader>(pipe[0]);
        // The clock callback captures this rig, so the gateway must not outlive it. Whatever nowMs
        // holds at this point becomes the revision base, which is why tests change it only
        // afterwards.
        gateway = UIGatewayHandler::make(
            std::make_shared<AudioWork>(), output.get(), std::nullopt, false,
            [] { return std::string("00000000-0000-4000-8000-000000000001"); }, 0.2, [this] { return nowMs.load(); },
            [] { return std::string("UTC"); });
        port = std::make_shared<TestCalls>(
            std::make_shared<CoreLocalCalls>(std::vector<std::shared_ptr<CoreDomainHandler>>{}, nullptr));
        gateway->connect(port);
        table =
            std::make_unique<CoreLocalCalls>(std::vector<std::shared_ptr<CoreDomainHandler>>{gateway}, output.get());
    }
    // Held calls are released first so that no thread stays blocked in the port. The table and the
    // gateway go next, since the gateway points to the output. The write end is closed before the
    // reader goes, so that a read still waiting meets the end of the stream.
    ~Rig() {
        port->releaseAll();
        table.reset();
        gateway.reset();
        output.reset();
        ::close(pipe[1]);
        frames.reset();
    }

    // Failures leave as exceptions. Tests that expect one go through failure() instead.
    JSValue call(const std::string& method, const std::string& params) {
        return table->call(method, JSValue::parse(params), 30);
    }
    // The -32000 message the call failed with.
    std::string failure(const std::string& method, const std::string& params) {
        try {
            const JSValue answer = call(method, params);
            // An unexpected success comes back as text too, so it shows in the comparison, and a
            // table of cases can mix answers and failures in one column.
            return "answered " + answer.compact();
        } catch (const CoreRPCFailure& failure) {
            // Checked here so that each test of a message also covers its code.
            EXPECT_EQ(failure.rpcCode(), -32000) << method;
            return failure.message();
        }
    }
    // A call that fails the way a time-out does: an error without a code.
    void timeOut(const std::string& method) {
        // The callback runs when the port is asked and throws in place of answering. It stays in
        // force, so a retry of the same method times out as well.
        port->onCall(method, [] { throw CoreLocalCalls::Timeout(); });
    }
    // Every frame written until the writer has been quiet for a moment.
    std::vector<std::string> written() {
        // Reading uses the lines up: a second call returns only what was written since. The list
        // ends after 200 ms of silence, and it holds the original notifications as well as the
        // re-emissions.
        std::vector<std::string> lines;
        while (auto line = frames->next(std::chrono::milliseconds(200))) lines.push_back(*line);
        return lines;
    }
    // Sends as a core handler would. The gateway's re-emission is triggered by the output itself,
    // so no request is needed.
    void notify(const std::string& method, const std::string& params) { output->send(method, JSValue::parse(params)); }
};

// A notification frame as the writer prints it (members of a re-emission
// go out in the wire value's order).
std::string frame(const std::string& method, const std::string& params) {
    // Uses the writer's own encoder, so expected and received lines can be compared as whole
    // strings, including the order of members.
    return CoreOutput::encode(
        JSONValue::parse(R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + "}"));
}

std::string repeated(const std::string& piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

TEST(UIRecordingMethodsTest, RefusedParamsFailWithTheMethodsOwnMessageAndCallNothing) {
    // A locale tag of 64 units that is valid, and one of 65.
    const std::string locale64 = "en-US-x" + repeated("-abcdefgh", 6) + "-ab";
    // The first tag is 7 units, six pieces of 9 and a last piece of 3, which makes 64. The extra
    // letter only lengthens the last subtag from two to three, which is still well formed, so the
    // length alone is what gets the second tag refused.
    const std::string locale65 = locale64 + "c";
    ASSERT_EQ(locale64.size(), 64u);
    struct Case {
        const char* method;
        std::string params;
        const char* message;
    };
    // The rows cover params that are no object, a missing request, an extra member and a value of
    // the wrong type. The keep method takes its two ids directly, so the same ids wrapped in a
    // request are refused.
    const std::vector<Case> cases{
        {"ui.recording.getHostedState", R"({"request":null})", Methods::recorderUnavailable},
        {"ui.recording.getHostedState", "[]", Methods::recorderUnavailable},
        {"ui.recording.startHosted", "{}", Methods::recorderUnavailable},
        {"ui.recording.startHosted", R"({"request":{},"x":1})", Methods::recorderUnavailable},
        {"ui.recording.stopHosted", R"({"x":1})", Methods::recordingNotSaved},
        {"ui.recording.keepHosted", R"({"request":{"sessionId":"s","noticeId":"n"}})", Methods::invalidKeep},
        {"ui.recording.keepHosted", R"({"sessionId":"s"})", Methods::invalidKeep},
        {"ui.recording.getPreferences", R"({"x":1})", Methods::preferencesUnavailable},
        {"ui.recording.setPreferredMicrophone", R"({"request":3})", Methods::invalidMicrophone},
        {"ui.recording.setPreferredMicrophone", "{}", Methods::invalidMicrophone},
        {"ui.recording.getCaptureSources", R"({"x":1})", Methods::sourcesUnavailable},
        {"ui.recording.listMicrophones", "7", Methods::microphonesUnavailable},
        {"ui.recording.getMeetingTitle", R"({"request":{"applicationId":"us.zoom.xos","x":1}})",
         Methods::invalidApplication},
        {"ui.recording.getMeetingTitle", R"({"request":{"applicationId":")" + std::string(256, 'a') + R"("}})",
         Methods::invalidApplication},
        {"ui.recording.getMeetingTitle", R"({"request":{"applicationId":"-zoom"}})", Methods::invalidApplication},
        {"ui.recording.getMeetingTitle", R"({"request":"us.zoom.xos"})", Methods::invalidApplication},
        {"ui.transcription.getAvailability", R"({"request":")" + locale65 + R"("})", Methods::invalidLanguage},
        {"ui.transcription.getAvailability", R"({"request":"en_US"})", Methods::invalidLanguage},
        {"ui.transcription.prepare", R"({"request":5})", Methods::invalidLanguage},
    };
    Rig rig;
    // One rig serves all rows, because none of them may leave a trace in the port. The single
    // count after the loop covers them together.
    for (const auto& c : cases) EXPECT_EQ(rig.failure(c.method, c.params), c.message) << c.method << " " << c.params;
    EXPECT_EQ(rig.port->size(), 0u) << "no refused request reaches the core";

    // Edges that pass: a 64-unit locale, a 255-unit id (no meeting client, so no call).
    rig.port->answer("transcription.availability", JSValue::parse(R"({"status":"available","locale":"x"})"));
    // The answer names the locale "x" and still passes, so the gateway does not compare it with
    // the locale it asked for.
    EXPECT_EQ(rig.call("ui.transcription.getAvailability", R"({"request":")" + locale64 + R"("})").compact(),
              R"({"status":"available","locale":"x"})");
    EXPECT_EQ(
        rig.call("ui.recording.getMeetingTitle", R"({"request":{"applicationId":")" + std::string(255, 'a') + R"("}})")
            .compact(),
        R"({"applicationId":")" + std::string(255, 'a') + R"(","status":"unsupported"})");
    // Only the availability request got through to the port: the title request was answered
    // "unsupported" without a call.
    EXPECT_EQ(rig.port->methods(), std::vector<std::string>{"transcription.availability"});
}

// A start that fails with code -32000 and a text passes that text on, cut to 1,000 units.
// Otherwise the gateway reads the session state and uses its error text, provided the phase is
// "error" and the text is not empty. If that yields nothing either, the fixed message stands.
TEST(UIRecordingMethodsTest, TheSessionRoadWordsFailures) {
    const std::string long1500 = repeated("abcde", 300);
    // 70 pieces of 17 units make 1,190, which is above the 1,000 at which the session's own
    // message is cut. It therefore shows that the text from the state is not cut.
    const std::string long1200 = repeated("Microphone lost. ", 70);
    struct Case {
        const char* label;
        std::function<void(Rig&)> given;
        std::string message;
    };
    const std::vector<Case> cases{
        {"time-out, the state shows an error: its text in full",
         [&](Rig& rig) {
             // Both calls are scripted, because the gateway asks for the state only after the
             // start has failed.
             rig.timeOut("recording.session.start");
             rig.port->answer("recording.session.state",
                              JSValue::obj({{"state", JSValue::obj({{"phase", "error"}, {"error", long1200}})}}));
         },
         long1200},
        {"time-out while the state shows a recording",
         [](Rig& rig) {
             rig.timeOut("recording.session.start");
             // The error text is there but the phase is not "error", so it must not be used.
             rig.port->answer("recording.session.state",
                              JSValue::parse(R"({"state":{"phase":"recording","error":"x"}})"));
         },
         Methods::recorderStopped},
        {"time-out, an error phase with an empty text",
         [](Rig& rig) {
             rig.timeOut("recording.session.start");
             rig.port->answer("recording.session.state", JSValue::parse(R"({"state":{"phase":"error","error":""}})"));
         },
         Methods::recorderStopped},
        {"time-out, and the state cannot be read either",
         [](Rig& rig) {
             rig.timeOut("recording.session.start");
             rig.timeOut("recording.session.state");
         },
         Methods::recorderStopped},
        {"the session's own long message is cut to 1,000",
         [&](Rig& rig) { rig.port->fail("recording.session.start", -32000, long1500); }, long1500.substr(0, 1000)},
        {"an empty -32000 message is no message",
         [](Rig& rig) {
             // An empty text would tell the user nothing, so it is handled like a failure without
             // a message and the state is asked.
             rig.port->fail("recording.session.start", -32000, "");
             rig.port->answer("recording.session.state",
                              JSValue::parse(R"({"state":{"phase":"error","error":"Disk full."}})"));
         },
         "Disk full."},
        {"another code is not passed", [](Rig& rig) { rig.port->fail("recording.session.start", -32603, "internal"); },
         Methods::recorderStopped},
        {"an answer without a session",
         [](Rig& rig) { rig.port->answer("recording.session.start", JSValue::parse("{}")); },
         Methods::recorderUnavailable},
    };
    for (const auto& c : cases) {
        // A fresh rig for each row, as scripts and recorded calls would otherwise carry over and
        // spoil the count of starts.
        Rig rig;
        c.given(rig);
        EXPECT_EQ(rig.failure("ui.recording.startHosted", R"({"request":{"title":"Sync"}})"), c.message) << c.label;
        // Exactly one start is expected even after a time-out, so a failed start is not repeated.
        // The renderer's request is passed on untouched, with askMicrophone added beside it.
        const auto starts = rig.port->params("recording.session.start");
        ASSERT_EQ(starts.size(), 1u) << c.label;
        EXPECT_EQ(starts[0].compact(), R"({"request":{"title":"Sync"},"askMicrophone":true})") << c.label;
    }

    Rig rig;
    rig.port->answer("recording.session.start", JSValue::parse(R"({"session":{"id":"s1","phase":"recording"}})"));
    // A null request is accepted and forwarded as null, whereas a missing one is refused. The
    // renderer gets the session itself, without the wrapper around it.
    EXPECT_EQ(rig.call("ui.recording.startHosted", R"({"request":null})").compact(),
              R"({"id":"s1","phase":"recording"})");
    EXPECT_EQ(rig.port->params("recording.session.start").back().compact(), R"({"request":null,"askMicrophone":true})");
    rig.port->answer("recording.session.stop", JSValue::parse(R"({"artifact":{"meetingId":"m"}})"));
    EXPECT_EQ(rig.call("ui.recording.stopHosted", "{}").compact(), R"({"meetingId":"m"})");
    rig.port->answer("recording.session.stop", JSValue::parse(R"({"artifact":null})"));
    // Params of null are accepted just like an empty object. The failure comes from the null
    // artifact: the core did answer, but with nothing saved.
    EXPECT_EQ(rig.failure("ui.recording.stopHosted", "null"), Methods::recordingNotSaved);
    rig.port->fail("recording.session.stop", -32000, "The recorder is busy.");
    // As with the start, a -32000 text from the session replaces the fixed message.
    EXPECT_EQ(rig.failure("ui.recording.stopHosted", "null"), "The recorder is busy.");
    EXPECT_EQ(Methods::startSeconds(), 630);
}

TEST(UIRecordingMethodsTest, RevisionsAreShiftedByTheBase) {
    Rig rig;
    // If the gateway read the clock on each call instead, the expected revisions would be 5,000
    // too high for these cases to pass.
    rig.nowMs = kBase + 5000;  // the base is the clock when the gateway was made
    const std::string base = std::to_string(kBase);
    struct Case {
        const char* answer;
        std::string expected;
    };
    // A missing revision counts as 0 and is added as the last member, and a revision given as text
    // is replaced by the base where it stands. A state that is null or absent is answered with
    // null and gets no revision.
    const std::vector<Case> states{
        {R"({"state":{"phase":"idle"}})", R"({"phase":"idle","revision":)" + base + "}"},
        {R"({"state":{"revision":3,"phase":"idle"}})",
         R"({"revision":)" + std::to_string(kBase + 3) + R"(,"phase":"idle"})"},
        {R"({"state":{"revision":"3","phase":"idle"}})", R"({"revision":)" + base + R"(,"phase":"idle"})"},
        {R"({"state":null})", "null"},
        {"{}", "null"},
    };
    for (const auto& c : states) {
        rig.port->answer("recording.session.state", JSValue::parse(c.answer));
        EXPECT_EQ(rig.call("ui.recording.getHostedState", "{}").compact(), c.expected) << c.answer;
    }
    // Empties the pipe, so that the counts of two lines below cover only the updates.
    rig.written();

    // Updates: the re-emission goes out before the notification it came from.
    const std::string shifted = std::to_string(kBase + 2);
    // The update and its state are shifted separately. A state that is no object passes unchanged,
    // and where both revisions are missing, each becomes the base.
    const std::vector<Case> updates{
        {R"({"revision":2,"state":{"phase":"recording","revision":2}})",
         R"({"update":{"revision":)" + shifted + R"(,"state":{"phase":"recording","revision":)" + shifted + "}}}"},
        {R"({"revision":2,"state":"x"})", R"({"update":{"revision":)" + shifted + R"(,"state":"x"}})"},
        {R"({"state":{}})", R"({"update":{"state":{"revision":)" + base + R"(},"revision":)" + base + "}}"},
    };
    for (const auto& c : updates) {
        rig.notify("recording.session.update", c.answer);
        const auto lines = rig.written();
        // One line is the re-emission and the other the notification that caused it, which still
        // goes out under its own name.
        ASSERT_EQ(lines.size(), 2u) << c.answer;
        EXPECT_EQ(lines[0], frame("ui.recording.hostedUpdate", c.expected)) << c.answer;
        EXPECT_EQ(JSValue::parse(lines[1])["method"]->compact(), R"("recording.session.update")");
    }
}

// Only a true boolean counts as kept. A text such as "yes", a time-out and a refusal all become
// false, so the renderer sees no error from this method once its params are accepted.
TEST(UIRecordingMethodsTest, KeepAnswersABareBoolean) {
    struct Case {
        const char* label;
        std::function<void(Rig&)> given;
        bool kept;
    };
    const std::vector<Case> cases{
        {"kept", [](Rig& rig) { rig.port->answer("recording.session.keep", JSValue::parse(R"({"kept":true})")); },
         true},
        {"not kept", [](Rig& rig) { rig.port->answer("recording.session.keep", JSValue::parse(R"({"kept":false})")); },
         false},
        {"not a boolean",
         [](Rig& rig) { rig.port->answer("recording.session.keep", JSValue::parse(R"({"kept":"yes"})")); }, false},
        {"timed out", [](Rig& rig) { rig.timeOut("recording.session.keep"); }, false},
        {"refused", [](Rig& rig) { rig.port->fail("recording.session.keep", -32000, "No such notice."); }, false},
    };
    for (const auto& c : cases) {
        Rig rig;
        c.given(rig);
        // Compared as a value, so an object that merely contains the boolean would not pass.
        EXPECT_EQ(rig.call("ui.recording.keepHosted", R"({"sessionId":"s1","noticeId":"n1"})"), JSValue(c.kept))
            << c.label;
        EXPECT_EQ(rig.port->params("recording.session.keep").at(0).compact(), R"({"sessionId":"s1","noticeId":"n1"})");
    }
}

TEST(UIRecordingMethodsTest, ThePreferencesRoadRetriesOnceAfterATimeOut) {
    const std::string unavailable = Methods::preferencesUnavailable;
    struct Case {
        const char* label;
        std::function<void(Rig&)> given;
        std::string outcome;
        // How often the port was asked: 2 means the gateway tried again.
        std::size_t calls;
    };
    const auto timeOutFirst = [](Rig& rig) {
        // The callback is kept by the port after this lambda has returned, so the flag is shared
        // and not captured by reference. The exchange yields true once: the first call throws, and
        // the second falls through to the answer set below.
        auto first = std::make_shared<std::atomic<bool>>(true);
        rig.port->onCall("recording.preferences.get", [first] {
            if (first->exchange(false)) throw CoreLocalCalls::Timeout();
        });
        rig.port->answer("recording.preferences.get", JSValue::parse(R"({"preferredMicrophoneId":"usb"})"));
    };
    // A failure without a usable message is tried a second time, which includes the unknown code 7
    // and not just time-outs. A -32000 message and an answer of the wrong shape are final after
    // one call.
    const std::vector<Case> cases{
        {"a time-out, then an answer", timeOutFirst, R"(answered {"preferredMicrophoneId":"usb"})", 2},
        {"two time-outs", [](Rig& rig) { rig.timeOut("recording.preferences.get"); }, unavailable, 2},
        {"another code, twice", [](Rig& rig) { rig.port->fail("recording.preferences.get", 7, "x"); }, unavailable, 2},
        {"a non-object answer", [](Rig& rig) { rig.port->answer("recording.preferences.get", JSValue::parse("[]")); },
         unavailable, 1},
        {"the handler's own message",
         [](Rig& rig) { rig.port->fail("recording.preferences.get", -32000, "Preferences are locked."); },
         "Preferences are locked.", 1},
    };
    for (const auto& c : cases) {
        Rig rig;
        c.given(rig);
        // The row that succeeds goes through failure() as well, which is why its outcome starts
        // with "answered".
        EXPECT_EQ(rig.failure("ui.recording.getPreferences", "null"), c.outcome) << c.label;
        EXPECT_EQ(rig.port->count("recording.preferences.get"), c.calls) << c.label;
    }
}

TEST(UIRecordingMethodsTest, ChoosingAMicrophoneAnnouncesThePreferencesOnce) {
    Rig rig;
    rig.port->answer("recording.preferences.setPreferredMicrophone",
                     JSValue::parse(R"({"preferredMicrophoneId":null})"));
    EXPECT_EQ(rig.call("ui.recording.setPreferredMicrophone", R"({"request":null})").compact(),
              R"({"preferredMicrophoneId":null})");
    // The renderer's bare request becomes the member preferredMicrophoneId. Null is a valid choice
    // here and is passed on as such.
    EXPECT_EQ(rig.port->params("recording.preferences.setPreferredMicrophone").at(0).compact(),
              R"({"preferredMicrophoneId":null})");
    // The whole list is compared, so a second announcement would fail the test too.
    EXPECT_EQ(rig.written(), std::vector<std::string>{frame(
                                 "ui.recording.preferencesEvent",
                                 R"({"event":{"status":"updated","preferences":{"preferredMicrophoneId":null}}})")});

    // No retry here, and nothing announced on failure.
    rig.timeOut("recording.preferences.setPreferredMicrophone");
    EXPECT_EQ(rig.failure("ui.recording.setPreferredMicrophone", R"({"request":"usb"})"),
              Methods::preferencesUnavailable);
    // The count includes the successful call above, so the time-out led to just one more. Reading
    // the preferences, by contrast, is tried twice.
    EXPECT_EQ(rig.port->count("recording.preferences.setPreferredMicrophone"), 2u);
    EXPECT_TRUE(rig.written().empty());
}

TEST(UIRecordingMethodsTest, CaptureSourcesCarryTheSuggestion) {
    // Stands in for the whole answer when the sources cannot be used. Its suggestion stays "none"
    // even though those rows do supply a last application.
    const std::string fallback =
        R"({"backend":"native-app-audio","sources":[],"unavailableReason":"Unable to list application audio sources. Orvane's local services did not answer.","suggestions":{"status":"none"}})";
    // The entry with a numeric id cannot be suggested, yet it has to come back in the list
    // unchanged. Chrome is listed after Zoom, so suggesting it shows that the last recorded
    // application wins over the order of the list.
    const std::string zoomAndChrome =
        R"({"backend":"native-app-audio","sources":[{"id":"us.zoom.xos","name":"Zoom"},{"id":"com.google.Chrome","name":"Google Chrome"},{"id":3}]})";
    const std::string chromeLast = R"({"lastApplication":{"id":"com.google.Chrome","name":"Google Chrome"}})";
    struct Case {
        const char* label;
        std::optional<std::string> sources;  // none: the call fails
        std::optional<std::string> preferences;
        std::string expected;
    };
    // An unsupported backend keeps its sources but gets no suggestion, although Zoom alone would
    // qualify as a meeting client.
    const std::vector<Case> cases{
        {"sources fail", std::nullopt, chromeLast, fallback},
        {"sources without a list", R"({"backend":"native-app-audio"})", chromeLast, fallback},
        {"sources not an object", "[]", chromeLast, fallback},
        {"backend unsupported", R"({"backend":"unsupported","sources":[{"id":"us.zoom.xos","name":"Zoom"}]})",
         chromeLast,
         R"({"backend":"unsupported","sources":[{"id":"us.zoom.xos","name":"Zoom"}],"suggestions":{"status":"none"}})"},
        {"the last recorded application first", zoomAndChrome, chromeLast,
         R"({"backend":"native-app-audio","sources":[{"id":"us.zoom.xos","name":"Zoom"},{"id":"com.google.Chrome","name":"Google Chrome"},{"id":3}],"suggestions":{"status":"suggested","suggestion":{"applicationId":"com.google.Chrome","reason":"last-recorded"}}})"},
        {"failed preferences drop only the last application", zoomAndChrome, std::nullopt,
         R"({"backend":"native-app-audio","sources":[{"id":"us.zoom.xos","name":"Zoom"},{"id":"com.google.Chrome","name":"Google Chrome"},{"id":3}],"suggestions":{"status":"suggested","suggestion":{"applicationId":"us.zoom.xos","reason":"meeting-client"}}})"},
    };
    for (const auto& c : cases) {
        Rig rig;
        if (c.sources)
            rig.port->answer("recording.sources", JSValue::parse(*c.sources));
        else
            rig.timeOut("recording.sources");
        // Here even a -32000 failure of the preferences stays hidden: the sources are still
        // answered, and the suggestion falls back to the meeting client.
        if (c.preferences)
            rig.port->answer("recording.preferences.get", JSValue::parse(*c.preferences));
        else
            rig.port->fail("recording.preferences.get", -32000, "Preferences are locked.");
        EXPECT_EQ(rig.call("ui.recording.getCaptureSources", "{}").compact(), c.expected) << c.label;
    }
}

TEST(UIRecordingMethodsTest, MicrophonesAnswerTheBareList) {
    Rig rig;
    rig.port->answer("recording.microphones",
                     JSValue::parse(R"({"microphones":[{"id":"a","name":"A","isDefault":true}]})"));
    // The renderer gets the array itself, without the object the core wraps it in.
    EXPECT_EQ(rig.call("ui.recording.listMicrophones", "{}").compact(), R"([{"id":"a","name":"A","isDefault":true}])");
    rig.port->answer("recording.microphones", JSValue::parse(R"({"microphones":{}})"));
    EXPECT_EQ(rig.failure("ui.recording.listMicrophones", "{}"), Methods::microphonesUnavailable);
    rig.port->fail("recording.microphones", -32000, "No devices.");
    // The core's text "No devices." is not passed on, unlike the -32000 messages of the session
    // and preferences methods.
    EXPECT_EQ(rig.failure("ui.recording.listMicrophones", "{}"), Methods::microphonesUnavailable);
}

TEST(UIRecordingMethodsTest, MeetingTitlesAreClassifiedByApplication) {
    struct Case {
        const char* label;
        const char* applicationId;
        std::optional<std::string> answer;  // none: the call fails
        std::string expected;
    };
    // "Weekly sync | Zoom Meeting" gives the title "Weekly sync", while a window title without
    // that ending gives none. Only "ambiguous" and "denied" are taken over from the core. Any
    // other status, an answer about another application or a failed call ends as "not-found" and
    // not as an error.
    const std::vector<Case> cases{
        {"a detected Zoom title", "us.zoom.xos",
         R"({"applicationId":"us.zoom.xos","status":"available","windowTitle":"Weekly sync | Zoom Meeting"})",
         R"({"applicationId":"us.zoom.xos","status":"detected","title":"Weekly sync"})"},
        {"a window without a meeting title", "us.zoom.xos",
         R"({"applicationId":"us.zoom.xos","status":"available","windowTitle":"Zoom Workplace"})",
         R"({"applicationId":"us.zoom.xos","status":"not-found"})"},
        {"available without a window title", "us.zoom.xos", R"({"applicationId":"us.zoom.xos","status":"available"})",
         R"({"applicationId":"us.zoom.xos","status":"not-found"})"},
        {"an answer about another application", "us.zoom.xos",
         R"({"applicationId":"com.microsoft.teams","status":"available","windowTitle":"Sync | Zoom Meeting"})",
         R"({"applicationId":"us.zoom.xos","status":"not-found"})"},
        {"ambiguous", "com.microsoft.teams", R"({"applicationId":"com.microsoft.teams","status":"ambiguous"})",
         R"({"applicationId":"com.microsoft.teams","status":"ambiguous"})"},
        {"denied", "com.google.Chrome", R"({"applicationId":"com.google.Chrome","status":"denied"})",
         R"({"applicationId":"com.google.Chrome","status":"denied"})"},
        {"another status", "com.google.Chrome",
         R"({"applicationId":"com.google.Chrome","status":"detected","title":"x"})",
         R"({"applicationId":"com.google.Chrome","status":"not-found"})"},
        {"the call fails", "com.apple.Safari", std::nullopt,
         R"({"applicationId":"com.apple.Safari","status":"not-found"})"},
    };
    for (const auto& c : cases) {
        Rig rig;
        if (c.answer)
            rig.port->answer("recording.meetingMetadata", JSValue::parse(*c.answer));
        else
            rig.timeOut("recording.meetingMetadata");
        EXPECT_EQ(rig.call("ui.recording.getMeetingTitle",
                           R"({"request":{"applicationId":")" + std::string(c.applicationId) + R"("}})")
                      .compact(),
                  c.expected)
            << c.label;
        // Reading the first recorded call throws if there was none, so this also shows that the
        // core was asked in each row.
        EXPECT_EQ(rig.port->params("recording.meetingMetadata").at(0).compact(),
                  R"({"applicationId":")" + std::string(c.applicationId) + R"("})");
    }
    Rig rig;
    // An application that is not a known meeting client is settled without asking the core, as the
    // empty port below confirms.
    EXPECT_EQ(
        rig.call("ui.recording.getMeetingTitle", R"({"request":{"applicationId":"com.apple.TextEdit"}})").compact(),
        R"({"applicationId":"com.apple.TextEdit","status":"unsupported"})");
    EXPECT_EQ(rig.port->size(), 0u);
}

TEST(UIRecordingMethodsTest, SpeechAnswersFallBackToAFixedAvailability) {
    const std::string fixed =
        R"({"providerId":"apple-speech","status":"unsupported","locale":"en-US","local":true,"message":"The speech readiness check could not finish. Try again after Orvane restarts its local services."})";
    struct Case {
        const char* label;
        std::optional<std::string> answer;
        std::string expected;
    };
    // A locale of null counts as present, and unknown members are kept. An answer without a locale
    // or with a status that is no text is replaced as a whole, not repaired.
    const std::vector<Case> cases{
        {"a full answer passes unchanged", R"({"status":"available","locale":null,"extra":1})",
         R"({"status":"available","locale":null,"extra":1})"},
        {"no locale", R"({"status":"available"})", fixed},
        {"no status text", R"({"status":1,"locale":"en-US"})", fixed},
        {"the call fails", std::nullopt, fixed},
    };
    // Both methods follow the same rules, so each row runs once for either of them.
    for (const char* method : {"availability", "prepare"}) {
        for (const auto& c : cases) {
            Rig rig;
            const std::string called = std::string("transcription.") + method;
            if (c.answer)
                rig.port->answer(called, JSValue::parse(*c.answer));
            else
                rig.port->fail(called, -32000, "Speech is not installed.");
            const std::string ui =
                std::string(method) == "prepare" ? "ui.transcription.prepare" : "ui.transcription.getAvailability";
            EXPECT_EQ(rig.call(ui, R"({"request":"EN-us"})").compact(), c.expected) << method << ": " << c.label;
            // "EN-us" reaches the core as "en-US", so the casing is settled before the call is
            // made.
            EXPECT_EQ(rig.port->params(called).at(0).compact(), R"({"locale":"en-US"})");
        }
    }
}

TEST(UIRecordingMethodsTest, ConcurrentPreparationsOfALocaleMakeOneCallAndRelayProgress) {
    Rig rig;
    // Set up before the first thread starts, so that its call stops inside the port and the
    // preparation stays in flight for as long as the test needs.
    auto held = rig.port->hold("transcription.prepare");
    rig.port->answer("transcription.prepare", JSValue::parse(R"({"status":"available","locale":"fr-FR"})"));
    // Each is written by one thread and read only after both have been joined, so no lock is
    // needed.
    JSValue first, second;
    std::thread a([&] { first = rig.call("ui.transcription.prepare", R"({"request":"fr-FR"})"); });
    ASSERT_TRUE(held->awaitWaiting());
    // Starts only once the first call is known to be waiting. The different casing leads to the
    // same locale key, and the loop below waits until this call has joined; releasing earlier
    // could let it make a second call of its own.
    std::thread b([&] { second = rig.call("ui.transcription.prepare", R"({"request":"fr-fr"})"); });
    while (rig.gateway->recordingWindow->prepares.joined("fr-FR") != 1) std::this_thread::yield();

    // Progress of the preparation in flight reaches the renderer once per change.
    const auto progress = [&](const std::string& locale, const std::string& completed, const std::string& total) {
        // The numbers are inserted as raw JSON, which lets a case below pass a quoted "1" where a
        // number belongs.
        rig.notify("transcription.prepareProgress", R"({"locale":")" + locale + R"(","completedUnits":)" + completed +
                                                        R"(,"totalUnits":)" + total + "}");
    };
    // These four must not be relayed: a total of zero, more units done than there are, a count
    // given as text, and a locale that nobody is preparing.
    progress("fr-FR", "0", "0");
    progress("fr-FR", "5", "4");
    progress("fr-FR", R"("1")", "4");
    progress("de-DE", "1", "4");
    rig.nowMs = kBase + 1000;
    progress("fr-FR", "1", "4");
    rig.nowMs = kBase + 2000;
    // One second later but still at 25 percent, so nothing is sent: a new percentage counts, not
    // the passing of time.
    progress("fr-FR", "1", "4");
    rig.nowMs = kBase + 3000;
    // All units are done, yet 99 percent is expected, because the preparation itself has not been
    // answered. This is why the list below ends with 99 and not 100.
    progress("fr-FR", "100", "100");
    std::vector<std::string> relayed;
    for (const auto& line : rig.written())
        if (line.find(R"("ui.)") != std::string::npos) relayed.push_back(line);
    EXPECT_EQ(relayed, (std::vector<std::string>{
                           frame("ui.transcription.prepareProgress",
                                 R"({"progress":{"locale":"fr-FR","percent":25,"remainingSeconds":null}})"),
                           frame("ui.transcription.prepareProgress",
                                 R"({"progress":{"locale":"fr-FR","percent":99,"remainingSeconds":null}})"),
                       }));

    // The release has to come before the joins, as both threads wait for the held call.
    held->release();
    a.join();
    b.join();
    EXPECT_EQ(rig.port->count("transcription.prepare"), 1u);
    EXPECT_EQ(first.compact(), R"({"status":"available","locale":"fr-FR"})");
    EXPECT_EQ(second, first);
    // 2 of 4 would be a new value of 50 percent, so only the end of the preparation can explain
    // its absence. The one line left is the original notification.
    progress("fr-FR", "2", "4");
    EXPECT_TRUE(rig.written().size() == 1u) << "progress after the answer is dropped";
}

TEST(UIRecordingMethodsTest, SessionPreferenceEventsAreRelayed) {
    struct Case {
        const char* params;
        std::optional<std::string> event;
    };
    // A saved event loses its message, while an error event carries one in each case, empty if it
    // was missing or not text. Without a textual sessionId or without a status there is no event
    // at all.
    const std::vector<Case> cases{
        {R"({"sessionId":"s1","status":"saved","message":"ignored"})",
         R"({"event":{"sessionId":"s1","status":"saved"}})"},
        {R"({"sessionId":"s1","status":"error"})", R"({"event":{"sessionId":"s1","status":"error","message":""}})"},
        {R"({"sessionId":"s1","status":"error","message":7})",
         R"({"event":{"sessionId":"s1","status":"error","message":""}})"},
        {R"({"sessionId":"s1","status":"error","message":"Disk full."})",
         R"({"event":{"sessionId":"s1","status":"error","message":"Disk full."}})"},
        {R"({"sessionId":1,"status":"saved"})", std::nullopt},
        {R"({"sessionId":"s1"})", std::nullopt},
    };
    // One rig is enough here, since each row reads all its lines before the next one is sent.
    Rig rig;
    for (const auto& c : cases) {
        rig.notify("recording.session.preferences", c.params);
        const auto lines = rig.written();
        if (c.event) {
            // Two lines mean the re-emission and its source. In the other branch the single line
            // is the source alone, which still goes out when nothing is relayed.
            ASSERT_EQ(lines.size(), 2u) << c.params;
            EXPECT_EQ(lines[0], frame("ui.recording.preferencesEvent", *c.event)) << c.params;
        } else {
            EXPECT_EQ(lines.size(), 1u) << c.params;
        }
    }
    // Non-object params reach no relay.
    rig.notify("recording.session.update", "[1]");
    // The array is written as it came, and no re-emission is added to it.
    EXPECT_EQ(rig.written().size(), 1u);
}

}  // namespace
}  // namespace orvane
