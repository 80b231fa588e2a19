/*
 * Checks when AutomaticRecordingSources turns the core's answers into a recording request and when
 * it gives none. Scene starts with answers under which prepare() succeeds, and a case then changes
 * one of them, so a refusal has a single cause. ScriptedCalls stands in for the core and logs each
 * call with its parameters, which lets a test check the order too. Access and preferences are read
 * more than once within one prepare(), so their answers are queues that can change between reads.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoreDomain/Calendar/Assistant/AutomaticRecordingSources.hpp"
#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {
namespace {

// In-core answers by method; a method may answer differently on each call
// (its last answer repeats). A missing method fails as an unknown one.
class ScriptedCalls final : public CoreLocalCalling {
public:
    // A listed method needs at least one answer, since call() takes the front without checking. To
    // make a method fail, erase its entry instead of emptying it.
    std::map<std::string, std::deque<JSValue>> answers;
    std::vector<std::pair<std::string, std::string>> calls;

    JSValue call(std::string_view method, JSValue params, double timeout) override {
        // Every call has to pass a timeout of 30; another value is reported as a failure, but the
        // call still gets its answer.
        EXPECT_EQ(timeout, 30);
        calls.emplace_back(std::string(method), params.compact());
        auto found = answers.find(std::string(method));
        if (found == answers.end()) throw CalendarError("The core has no method " + std::string(method) + ".", -32000);
        // Copied before the pop. With two answers queued, the first call gets the first one and
        // every later call the second, because the last entry is never removed.
        auto answer = found->second.front();
        if (found->second.size() > 1) found->second.pop_front();
        return answer;
    }
};

JSValue microphones(std::vector<JSValue> list) { return JSValue::obj({{"microphones", JSValue(std::move(list))}}); }
// Default unless told otherwise, so a list of two plain microphones is a list with two defaults.
JSValue microphone(std::string name, bool isDefault = true) {
    return JSValue::obj({{"name", std::move(name)}, {"isDefault", isDefault}});
}
JSValue sources(std::string backend = "native-app-audio", std::optional<JSValue> reason = std::nullopt,
                std::vector<JSValue> list = {JSValue::obj({{"id", "us.zoom.xos"}, {"name", "Zoom"}})}) {
    auto answer = JSValue::obj({{"backend", std::move(backend)}, {"sources", JSValue(std::move(list))}});
    // Without a reason the key is left out altogether, while JSValue(nullptr) writes it with a
    // null. Both forms are accepted as no reason.
    if (reason) answer.object()->set("unavailableReason", *reason);
    return answer;
}

// `calls` and `grants` are declared before `sources`, which is built from the one and reads the
// other through `this`. For the same reason a Scene must stay where it was created and not be
// copied or moved.
struct Scene {
    std::shared_ptr<ScriptedCalls> calls = std::make_shared<ScriptedCalls>();
    std::deque<bool> grants{true};
    AutomaticRecordingSources sources{calls, [this] {
                                          // Works like the scripted answers: {true, false} grants
                                          // the first question and refuses all later ones.
                                          bool granted = grants.front();
                                          if (grants.size() > 1) grants.pop_front();
                                          return granted;
                                      }};

    explicit Scene(std::string mode = "selected-app") {
        calls->answers["recording.preferences.get"] = {JSValue::obj({{"captureMode", mode}})};
        calls->answers["recording.microphones"] = {microphones({microphone("Built-in Microphone")})};
        calls->answers["transcription.availability"] = {JSValue::obj({{"status", "ready"}})};
        // Qualified because the member `sources` hides the helper function of the same name in
        // here.
        calls->answers["recording.sources"] = {orvane::sources()};
    }
};

TEST(AutomaticRecordingSourcesTest, PreparesTheRequestOnlyWhenEverythingHolds) {
    struct Case {
        std::string label;
        // Runs after the constructor, so it replaces the working defaults before prepare() is
        // called.
        std::function<void(Scene&)> change;
        bool prepared;
    };
    // The UTF-8 bytes of U+200D, a character that shows nothing on screen, so the name looks like
    // plain "Mic".
    const std::string zwj = "\xE2\x80\x8D";
    const std::vector<Case> cases{
        {"everything ready", [](Scene&) {}, true},
        {"access refused", [](Scene& s) { s.grants = {false}; }, false},
        {"access refused at the end",
         [](Scene& s) {
             // The first question about access is granted and the next refused. No request comes
             // out, so prepare() has to ask again after its first check.
             s.grants = {true, false};
         },
         false},
        {"two default microphones",
         [](Scene& s) {
             // Two defaults leave it open which one would record, and this is refused just like
             // having none.
             s.calls->answers["recording.microphones"] = {microphones({microphone("A"), microphone("B")})};
         },
         false},
        {"no default microphone",
         [](Scene& s) { s.calls->answers["recording.microphones"] = {microphones({microphone("A", false)})}; }, false},
        {"tab in the name",
         [](Scene& s) { s.calls->answers["recording.microphones"] = {microphones({microphone("Mic\t1")})}; }, false},
        {"zero-width joiner in the name",
         [&](Scene& s) { s.calls->answers["recording.microphones"] = {microphones({microphone("Mic" + zwj)})}; },
         false},
        {"empty name", [](Scene& s) { s.calls->answers["recording.microphones"] = {microphones({microphone("")})}; },
         false},
        {"200-unit name",
         [](Scene& s) {
             // The length limit is inclusive: 200 is accepted and 201, in the next case, is not.
             s.calls->answers["recording.microphones"] = {microphones({microphone(std::string(200, 'm'))})};
         },
         true},
        {"201-unit name",
         [](Scene& s) {
             s.calls->answers["recording.microphones"] = {microphones({microphone(std::string(201, 'm'))})};
         },
         false},
        {"download required",
         [](Scene& s) {
             s.calls->answers["transcription.availability"] = {JSValue::obj({{"status", "download-required"}})};
         },
         false},
        {"unsupported backend", [](Scene& s) { s.calls->answers["recording.sources"] = {sources("unsupported")}; },
         false},
        {"unavailable reason",
         [](Scene& s) {
             // A reason given as text withholds the request even though the backend and the
             // application are fine.
             s.calls->answers["recording.sources"] = {sources("native-app-audio", JSValue("permission-denied"))};
         },
         false},
        {"null unavailable reason",
         [](Scene& s) { s.calls->answers["recording.sources"] = {sources("native-app-audio", JSValue(nullptr))}; },
         true},
        {"application missing",
         [](Scene& s) { s.calls->answers["recording.sources"] = {sources("native-app-audio", std::nullopt, {})}; },
         false},
        {"application listed twice",
         [](Scene& s) {
             // The two entries are identical, and still the request is refused: the application
             // has to match exactly one source.
             auto zoom = JSValue::obj({{"id", "us.zoom.xos"}, {"name", "Zoom"}});
             s.calls->answers["recording.sources"] = {sources("native-app-audio", std::nullopt, {zoom, zoom})};
         },
         false},
        {"source without a text name",
         [](Scene& s) {
             // The id matches, but the name is the number 1. The request carries the name in
             // captureTarget, so a match by id is not enough.
             s.calls->answers["recording.sources"] = {
                 sources("native-app-audio", std::nullopt, {JSValue::obj({{"id", "us.zoom.xos"}, {"name", 1}})})};
         },
         false},
        {"capture mode switched between the reads",
         [](Scene& s) {
             // The first read says selected-app and the second all-system. Comparing the two keeps
             // prepare() from returning a request built for a mode that has since changed.
             s.calls->answers["recording.preferences.get"] = {JSValue::obj({{"captureMode", "selected-app"}}),
                                                              JSValue::obj({{"captureMode", "all-system"}})};
         },
         false},
        {"preferences unavailable", [](Scene& s) { s.calls->answers.erase("recording.preferences.get"); }, false},
    };
    for (const auto& c : cases) {
        // A new scene for each case, as prepare() uses up queued answers and grants.
        Scene scene;
        c.change(scene);
        EXPECT_EQ(scene.sources.prepare("us.zoom.xos").has_value(), c.prepared) << c.label;
    }
}

TEST(AutomaticRecordingSourcesTest, RequestNamesTheTargetOnlyForOneApplication) {
    Scene app;
    auto request = app.sources.prepare("us.zoom.xos");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->compact(),
              R"({"captureMode":"selected-app","captureTarget":{"id":"us.zoom.xos","name":"Zoom"},)"
              R"("microphoneDeviceId":"default","title":"Calendar meeting","titleOrigin":"detected",)"
              R"("transcription":{"locale":"en-US"}})");
    EXPECT_EQ(app.calls->calls.front().second, "{}");

    Scene system("all-system");
    auto everything = system.sources.prepare("us.zoom.xos");
    ASSERT_TRUE(everything);
    // The key has to be present with a null value; a missing key is not what the request promises
    // for all-system.
    EXPECT_TRUE(everything->object()->get("captureTarget")->isNull());
    // The application must still be a capture source.
    EXPECT_FALSE(system.sources.prepare("com.microsoft.teams2"));

    // One prepare() makes these five calls. Preferences come first and last, enclosing the other
    // reads, so a mode switched in between is noticed.
    std::vector<std::string> order;
    for (const auto& [method, params] : app.calls->calls) order.push_back(method);
    EXPECT_EQ(order, (std::vector<std::string>{"recording.preferences.get", "recording.microphones",
                                               "transcription.availability", "recording.sources",
                                               "recording.preferences.get"}));
}

TEST(AutomaticRecordingSourcesTest, SetupReadings) {
    Scene twoDefaults;
    twoDefaults.calls->answers["recording.microphones"] = {microphones({microphone("A"), microphone("B")})};
    // With two defaults there is no microphone to name, so the label becomes null. The readiness
    // is passed in by the caller and not worked out from the other two values.
    auto setup = AutomaticRecordingSources::setup("all-system", twoDefaults.sources.defaultMicrophone(), false);
    EXPECT_EQ(setup.compact(), R"({"captureMode":"all-system","microphoneLabel":null,"ready":false})");
    WireSchemaValidator schema;
    EXPECT_TRUE(schema.accepts(JSONValue::from(setup), "AssistantRecordingSetup"));

    Scene broken;
    // A mode of "window" is not accepted, and captureMode() throws, whereas prepare() answered
    // unavailable preferences with no request.
    broken.calls->answers["recording.preferences.get"] = {JSValue::obj({{"captureMode", "window"}})};
    try {
        broken.sources.captureMode();
        FAIL() << "no error";
    } catch (const CalendarError& error) {
        EXPECT_EQ(error.message(), "Recording preferences are unavailable.");
        EXPECT_EQ(error.rpcCode(), -32000);
    }
    // The scripted call now throws, and transcriptionReady() reports that as false instead of
    // passing the error on.
    broken.calls->answers.erase("transcription.availability");
    EXPECT_FALSE(broken.sources.transcriptionReady());

    struct Answer {
        std::optional<JSValue> answer;
        bool recordable;
    };
    // An absent answer is passed as a null pointer and is not recordable, nor is one whose backend
    // is missing or not text. A reason that is the number 1 does not block recording, unlike the
    // text reason in the first test.
    for (const auto& [answer, recordable] : {Answer{std::nullopt, false}, Answer{JSValue(JSObject()), false},
                                             Answer{JSValue::obj({{"backend", 1}}), false}, Answer{sources(), true},
                                             Answer{sources("native-app-audio", JSValue(1)), true}})
        EXPECT_EQ(AutomaticRecordingSources::recordable(answer ? &*answer : nullptr), recordable)
            << (answer ? answer->compact() : "none");
}

}  // namespace
}  // namespace orvane
