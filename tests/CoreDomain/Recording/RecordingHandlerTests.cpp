/*
 * Drives the recording methods the way a client would: by name, with JSON parameters, and with an
 * answer that may come later. The fixture joins a real RecordingHandler to scripted helper
 * programs, a scripted microphone and a temporary library. Its call() finds the method, runs it
 * according to its kind and waits for the answer. The tests cover the refusal of bad parameters
 * before any work starts, the microphone list, and recordings that are started, then stopped or
 * interrupted.
 */
#include "CoreDomain/Recording/RecordingHandler.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CoreDomain/Recording/RecordingRig.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "support/BoundedWaits.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::Answer;

using test::captureDouble;
using test::speechDouble;

// Hands out live cleanups that never clean, and counts them.
struct CountingCleanup {
    int asked = 0;
    // Null is a valid answer: the recording must start all the same, just without live cleanup.
    std::unique_ptr<LiveEchoCleanup> liveEchoCleanup() {
        ++asked;
        return nullptr;
    }
};

// The members are set up in declaration order before the constructor body runs, so the scripts and
// the library exist when the handler is built from them.
class RecordingHandlerTest : public ::testing::Test {
protected:
    RecordingHandlerTest() {
        // The recording scenario reports its start and then holds until it is told to stop, so a
        // recording stays active between two calls of a test. The "list" part answers the request
        // for sources with one application.
        capture.scenario(
            R"("record": {"steps": [{"started": {}}, {"awaitStop": {}}, {"stopped": {}}]},)"
            R"( "list": {"output": {"type": "sources", "sources": [{"id": "us.zoom.xos", "name": "Zoom"}]}})");
        speech.scenario("");
        auto sources = std::make_shared<const CaptureSources>(captureDouble, ComputerAudioSupport::supported,
                                                              std::make_shared<PosixProcessRunner>(),
                                                              std::map<std::string, std::string>{});
        RecordingEnvironment environment(
            std::make_shared<PosixCoreFileSystem>(), std::make_shared<PosixHelperLauncher>(), captureDouble,
            speechDouble,
            [this]() -> std::unique_ptr<MicrophoneCapture> {
                // Counts the microphones made, so that a test can show a refused start never got
                // this far.
                ++script->made;
                return std::make_unique<test::ScriptedMicrophone>(script);
            },
            [] {
                // The first name is 250 characters long, past the limit of 200 that the handler
                // applies to its answer.
                return std::vector<MicrophoneDevice>{{"built-in", std::string(250, 'm'), true}, {"usb", "USB", false}};
            },
            {}, {}, sources);
        handler = std::make_shared<RecordingHandler>(std::move(environment), output, writes);
    }
    // Shutdown comes first, while the descriptor behind the output is still open. The members are
    // destroyed only after this body has run.
    ~RecordingHandlerTest() override {
        handler->shutdown();
        ::close(nowhere);
    }

    // Sends one request through the method table. Deferred and ordered methods get the reply
    // object and may answer after they return, so the result is read from a future and the wait
    // for it is bounded. A name that matches no method produces no reply, and an empty Answer is
    // the value to fall back on.
    Answer call(const std::string& name, const std::string& params) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        auto reply = test::replyInto(promise);
        for (const CoreMethod& method : handler->methods()) {
            if (method.name != name) continue;
            if (auto* deferred = std::get_if<CoreMethod::Deferred>(&method.body))
                deferred->call(JSONValue::parse(params), reply);
            if (auto* ordered = std::get_if<CoreMethod::Ordered>(&method.body))
                ordered->call(JSValue::parse(params), reply);
            // An immediate method returns its result directly. Wrapping the call in the reply
            // gives it the same route to the future as the other two kinds.
            if (auto* immediate = std::get_if<CoreMethod::Immediate>(&method.body)) {
                reply->answer([&] { return immediate->call(JSONValue::parse(params)); });
            }
        }
        return testing::valueWithin(future, "the answer to " + name, Answer{});
    }

    test::CompanionFixture capture{"ORVANE_CAPTURE_SCENARIO"};
    test::CompanionFixture speech{"ORVANE_SPEECH_SCENARIO"};
    test::TempFolder library{"orvane-recordings"};
    std::shared_ptr<test::MicrophoneScript> script = std::make_shared<test::MicrophoneScript>();
    // Has to stay above the output, which is initialised from this descriptor.
    int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    CoreOutput output{nowhere};
    TranscriptWrites writes;
    std::shared_ptr<RecordingHandler> handler;
};

TEST_F(RecordingHandlerTest, ParamsAreCheckedBeforeAnyWork) {
    // Three shapes are refused alike: an object with an unknown key, null, and an array. An empty
    // object is the accepted form.
    for (const char* params : {R"({"x":1})", "null", "[]"}) {
        const Answer refused = call("recording.sources", params);
        EXPECT_EQ(refused.message, "Invalid recording request.");
        EXPECT_EQ(refused.code, -32602);
    }
    EXPECT_EQ(call("recording.observationCapabilities", R"({"x":1})").message, "Invalid recording request.");
    const Answer sources = call("recording.sources", "{}");
    ASSERT_TRUE(sources.result) << sources.message;
    EXPECT_EQ(*(*sources.result)["backend"]->string(), "native-app-audio");

    // The library directory is missing. The count of microphones below shows that the refusal came
    // before one was created.
    const Answer noDirectory = call("recording.start", R"({"title":"Sync","captureMode":"all-system"})");
    EXPECT_EQ(noDirectory.message, "Invalid recording request.");
    EXPECT_EQ(noDirectory.code, -32602);
    EXPECT_EQ(script->made, 0);
    // A session id must be text, so a number is refused; the next line shows that an extra key
    // spoils an otherwise well-formed request.
    EXPECT_EQ(call("recording.stop", R"({"sessionId":1})").message, "Invalid recording request.");
    EXPECT_EQ(call("recording.interrupt", R"({"sessionId":"a","extra":true})").message, "Invalid recording request.");
}

TEST_F(RecordingHandlerTest, MicrophoneNamesAreCutToTwoHundredCharacters) {
    const Answer listed = call("recording.microphones", "{}");
    ASSERT_TRUE(listed.result) << listed.message;
    const auto& microphones = *(*listed.result)["microphones"]->array();
    ASSERT_EQ(microphones.size(), 2u);
    EXPECT_EQ(*microphones[0]["name"]->string(), std::string(200, 'm'));
    EXPECT_EQ(*microphones[0]["isDefault"]->boolean(), true);
    EXPECT_EQ(*microphones[1]["name"]->string(), "USB");
}

TEST_F(RecordingHandlerTest, RecordsThroughTheMethodsWithTheConnectedCleanup) {
    auto cleanup = std::make_shared<CountingCleanup>();
    handler->connect(cleanup);
    // The path of the temporary library is spliced into the JSON, so the recording lands in a
    // folder that belongs to this test.
    const std::string start =
        R"({"title":"Sync","captureMode":"all-system","transcriptionLocale":"en-US","libraryDirectory":")" +
        library.path().string() + "\"}";
    const Answer started = call("recording.start", start);
    ASSERT_TRUE(started.result) << started.message;
    // One start asks the connected object for a live cleanup exactly once.
    EXPECT_EQ(cleanup->asked, 1);
    const std::string id = *(*started.result)["id"]->string();
    const Answer stopped = call("recording.stop", R"({"sessionId":")" + id + "\"}");
    ASSERT_TRUE(stopped.result) << stopped.message;
    EXPECT_EQ(*(*stopped.result)["id"]->string(), id);

    // Once the cleanup handler is gone, recordings start without live cleanup.
    cleanup.reset();
    const Answer again = call("recording.start", start);
    ASSERT_TRUE(again.result) << again.message;
    // Without a session id the call interrupts the recording that is running. The second start
    // left one active, hence the answer true.
    const Answer interrupted = call("recording.interrupt", "{}");
    EXPECT_EQ(*(*interrupted.result)["interrupted"]->boolean(), true);
}

}  // namespace
}  // namespace orvane
