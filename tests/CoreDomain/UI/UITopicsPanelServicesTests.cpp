// The topics panel methods over the real analysis services, library,
// composition, speakers and playback handlers, with the analysis companion
// double as the topics provider.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AnalysisServiceFixtures.hpp"
#include "CoreDomain/AnalysisServices/MeetingAnalysisServicesHandler.hpp"
#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/TranscriptComposition/TranscriptCompositionHandler.hpp"
#include "CoreDomain/Playback/PlaybackHandler.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersServiceHandler.hpp"
#include "CoreDomain/Speakers/SpeakersHandler.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionsHandler.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/UI/SessionAudio.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/UI/UIMeetingsMethods.hpp"
#include "CoreDomain/UI/UIMethodRecordsCheck.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"

namespace orvane {
namespace topics_panel_services_tests {
namespace {

using namespace analysis_fixtures;

// Builds the handlers by hand and splits them over two call tables. The table member answers the
// service methods and is what the gateway calls into; the renderer table holds the gateway alone.
// A ui method called through renderer therefore passes the gateway, then table, then a service,
// while gateway->call asks a service method directly.
class TopicsPanelOverServices : public AnalysisServiceTest {
protected:
    // One AudioWork is shared by the speakers service, the analysis services and the gateway, so a
    // lease taken by one of them counts for the others.
    std::shared_ptr<AudioWork> work = std::make_shared<AudioWork>();
    // Handlers and the service table keep hold of this output, so it has to outlive them; TearDown
    // drops them before the members go.
    CoreOutput notifications{-1};
    std::optional<CoreOutput::Cancel> stopRecording;
    // Method names in the order they were sent. Guarded by eventsLock, since a notification can
    // arrive while the test thread is polling in ended().
    std::vector<std::string> sent;
    // The speakers environment gets this runner as a shared pointer that owns nothing, so the
    // fixture must keep it alive until the handlers are gone.
    PosixProcessRunner runner;
    // Kept so that TearDown can shut the handlers down one by one, in the order listed in SetUp.
    std::vector<std::shared_ptr<CoreDomainHandler>> handlers;
    std::shared_ptr<UIGatewayHandler> gateway;
    std::shared_ptr<CoreLocalCalls> table;
    std::shared_ptr<CoreLocalCalls> renderer;

    // The base set-up runs first because the steps below build on its state. Handlers then follow
    // in dependency order, each one made after those it is handed, with the gateway and its tables
    // last.
    void SetUp() override {
        AnalysisServiceTest::SetUp();
        companions.script("topics", "");
        // The tests of this fixture work on this one meeting; the correction test later replaces
        // the text of one of its segments.
        writeMeeting(meetingId, {"We planned the budget for next quarter.", "The budget review is on Friday."});
        stopRecording = notifications.observe([this](const CoreNotification& notification) {
            std::lock_guard guard(eventsLock);
            sent.push_back(notification.method);
        });
        // The deleter does nothing because the files belong to the fixture; a normal shared
        // pointer would delete a member when the last handler lets go.
        auto fileSystem =
            std::shared_ptr<const test::DelegatingFileSystem>(&files, [](const test::DelegatingFileSystem*) {});
        // Reads the clock at each call instead of copying its value, so the handlers that take it
        // share one time that follows the fixture's clock.
        const auto now = [this] { return clock.load(); };
        // A single counter feeds the handlers given this function and the gateway, so no two of
        // them are handed the same number.
        const auto makeID = [this] { return uuid(nextId++); };
        auto revisionsHandler = std::make_shared<TranscriptRevisionsHandler>(fileSystem, now, makeID);
        auto libraryHandler =
            std::make_shared<MeetingLibraryHandler>(fileSystem, revisionsHandler, now, "/home/ana", makeID);
        auto playback = std::make_shared<PlaybackHandler>(fileSystem);
        SpeakersEnvironment speakersEnvironment;
        // The same arrangement as for the files: the deleter is empty because the runner is a
        // member.
        speakersEnvironment.runner = std::shared_ptr<PosixProcessRunner>(&runner, [](PosixProcessRunner*) {});
        speakersEnvironment.nowMs = now;
        speakersEnvironment.makeID = makeID;
        auto speakers =
            std::make_shared<SpeakersHandler>(speakersEnvironment, fileSystem, playback, libraryHandler, notifications);
        // This service and the analysis services below both get an unconnected composition port.
        // The composition handler still takes part, as a handler of its own in the service table.
        auto speakersService =
            MeetingSpeakersServiceHandler::make(speakers, libraryHandler, revisionsHandler, playback, {},
                                                SpeakersCompositionPort::unconnected(), work, notifications, now);
        // The same records handler goes to the composition and to the analysis services, so both
        // work from one set of records.
        auto records = std::make_shared<MeetingAnalysisRecordsHandler>(fileSystem, libraryHandler);
        auto composition = std::make_shared<TranscriptCompositionHandler>(fileSystem, libraryHandler, revisionsHandler,
                                                                          speakers, records, now);
        // Works on a copy, so the base fixture's environment keeps its own clock and id functions;
        // everything but these two is taken over as it stands.
        AnalysisEnvironment chosen = environment;
        chosen.nowMs = now;
        chosen.makeID = makeID;
        auto services = std::make_shared<MeetingAnalysisServicesHandler>(chosen, libraryHandler, records,
                                                                         AnalysisCompositionPort::unconnected(),
                                                                         notifications, work, std::chrono::seconds(15));
        // This is also the shutdown order. The services come first and the library and revisions
        // handlers last, since most of the others hold on to those two.
        handlers = {services, records,  composition,    speakersService,
                    speakers, playback, libraryHandler, revisionsHandler};
        gateway = UIGatewayHandler::make(work, nullptr, std::nullopt, false, makeID);
        // The gateway holds its table weakly, as the core's own table owns it.
        table = std::make_shared<CoreLocalCalls>(handlers, &notifications);
        // Connecting has to wait until the table exists. The gateway is not in that table itself,
        // so the two do not keep each other alive.
        gateway->connect(table);
        // The entry point for ui methods: a table with nothing but the gateway in it, and no
        // notification output.
        renderer = std::make_shared<CoreLocalCalls>(std::vector<std::shared_ptr<CoreDomainHandler>>{gateway}, nullptr);
        // The gateway's fields are set under its own lock. The ui methods take no root in their
        // requests, so it has to be set here before a test calls them.
        MutexLock guard(gateway->lock);
        gateway->root = root;
    }

    // Both tables and the gateway go first so that no further call can enter. The handlers are
    // shut down while all of them still exist, and released only after the loop, because they
    // refer to one another and to members of this fixture.
    void TearDown() override {
        renderer.reset();
        table.reset();
        gateway.reset();
        for (auto& handler : handlers) handler->shutdown();
        handlers.clear();
    }

    // The hash is a parameter so that a test can ask about a transcript version other than the one
    // the library shows.
    JSValue request(const std::string& sha) {
        return JSObject{{"request", JSObject{{"meetingId", JSValue(meetingId)}, {"transcriptSha256", JSValue(sha)}}}};
    }
    // Stays true once the notification has come, because nothing clears the list between calls.
    bool ended() {
        std::lock_guard guard(eventsLock);
        for (const auto& method : sent)
            if (method == "topics.ended") return true;
        return false;
    }
    // Flattens the flags of all passages into one list, in topic order and then passage order: two
    // topics with two and one passages give three flags. The answer must hold the nested list and
    // a boolean in each passage, as the pointers are followed without a check.
    std::vector<bool> heres(const JSValue& answer) {
        std::vector<bool> out;
        // The outer member is an object that has its own topics array inside, hence the two
        // lookups.
        for (const auto& topic : *(*answer["topics"])["topics"]->array())
            for (const auto& passage : *topic["passages"]->array()) out.push_back(*passage["here"]->boolean());
        return out;
    }
};

// Runs one analysis for the shown transcript, waits for its end, then asks for the topics under
// two hashes. Only the flags may differ between the two answers.
TEST_F(TopicsPanelOverServices, AnalyzedTopicsAreHereOnlyForTheShownVersion) {
    // Asks the library service directly to learn the hash. Unlike a ui request, this one has to
    // name the root itself.
    const JSValue detail = *gateway->call(
        "library.get",
        JSValue(JSObject{{"root", JSValue(root)}, {"meetingId", JSValue(meetingId)}, {"preferCurrent", JSValue(true)}}),
        60)["detail"];
    const std::string sha = *detail["transcriptSha256"]->string();

    // The call answers while the analysis may still be running, so this answer is checked for its
    // shape only and the topics are asked for again after the end.
    const JSValue started = renderer->call("ui.meetingTopics.analyze", request(sha), 60);
    EXPECT_TRUE(gateway->schemas.accepts(JSONValue::from(started), "MeetingTopicsAnswer")) << started.compact();
    // Polls up to 600 times with 50 ms between, so it gives up after about 30 seconds but goes on
    // as soon as the notification is there.
    for (int i = 0; i < 600 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(ended());

    const JSValue shown = renderer->call("ui.meetingTopics.topics", request(sha), 60);
    EXPECT_TRUE(gateway->schemas.accepts(JSONValue::from(shown), "MeetingTopicsAnswer")) << shown.compact();
    const std::vector<bool> here = heres(shown);
    // An empty list would satisfy the count below, as zero equals zero, so it is ruled out first.
    ASSERT_FALSE(here.empty()) << shown.compact();
    EXPECT_EQ(std::count(here.begin(), here.end(), true), static_cast<long>(here.size())) << shown.compact();

    // Sixty-four characters is the length of a SHA-256 in hex, so the request is well formed but
    // names another version. The list must keep its length: the passages are still given, each
    // marked as not here.
    const std::vector<bool> elsewhere =
        heres(renderer->call("ui.meetingTopics.topics", request(std::string(64, 'f')), 60));
    EXPECT_EQ(elsewhere, std::vector<bool>(here.size(), false));

    // The state after a finished attempt: its tags are in effect.
    const JSValue state = renderer->call(
        "ui.meetingTopics.get", JSValue(JSObject{{"request", JSObject{{"meetingId", JSValue(meetingId)}}}}), 60);
    EXPECT_TRUE(gateway->schemas.accepts(JSONValue::from(state), "MeetingTopicsState")) << state.compact();
    // Stops the test on a missing member, since the next line follows the pointer.
    ASSERT_NE(state["effectiveTags"], nullptr) << state.compact();
    EXPECT_FALSE(state["effectiveTags"]->array()->empty()) << state.compact();
}

TEST_F(TopicsPanelOverServices, SpeakerReadinessWithoutAnInstalledHelperIsTheDefaultAnswer) {
    {
        // The braces release the lock before the calls below go into the same gateway.
        MutexLock guard(gateway->lock);
        gateway->audio = SessionAudio{{"00000000-0000-4000-8000-00000000000a", std::nullopt},
                                      {"00000000-0000-4000-8000-00000000000b", std::nullopt},
                                      {"00000000-0000-4000-8000-00000000000c", std::nullopt}};
    }
    // Without a profile the speaker runtime answers "unsupported", a status
    // the renderer never sees.
    EXPECT_EQ(*gateway->call("speakers.readiness", JSValue(JSObject()), 60)["status"], JSValue("unsupported"));
    // Compared as compact text, so the order of the members and the exact sentence count too. The
    // service's status becomes runtime-required on its way to the renderer.
    EXPECT_EQ(renderer->call("ui.meetingSpeakers.readiness", JSValue(nullptr), 60).compact(),
              R"({"status":"runtime-required","reason":"Local speaker analysis is unavailable. Check the installed )"
              R"(FluidAudio runtime and models."})");
}

// The analysis services check the requests the gateway passes on to them;
// their records hold to those checks (UIMethodRecordsCheck.hpp).
TEST_F(TopicsPanelOverServices, RequestsTheAnalysisServicesCheckAgreeWithTheirRecords) {
    // Three features with four verbs each give twelve method names, such as
    // ui.meetingTopics.start.
    std::set<std::string> methods;
    for (const char* feature : {"meetingCategories", "meetingTopics", "meetingChapters"})
        for (const char* verb : {"get", "start", "cancel", "update"})
            methods.insert("ui." + std::string(feature) + "." + verb);
    // The function passed in turns a refusal into its message and returns an empty string when the
    // call went through, leaving the result in answer. Exceptions of another type are not caught
    // here and fail the test.
    method_records_check::holdRecords(methods, gateway->schemas,
                                      [this](const std::string& method, const JSValue& params, JSValue& answer) {
                                          try {
                                              answer = renderer->call(method, params, 60);
                                          } catch (const CoreRPCFailure& failure) {
                                              return failure.message();
                                          }
                                          return std::string();
                                      });
    // Readiness takes no request, so it is left out of the set above; the three features answer
    // with one common record.
    for (const char* feature : {"meetingCategories", "meetingTopics", "meetingChapters"}) {
        const JSValue readiness = renderer->call("ui." + std::string(feature) + ".readiness", JSValue(nullptr), 60);
        EXPECT_TRUE(gateway->schemas.accepts(JSONValue::from(readiness), "MeetingAnalysisReadiness"))
            << feature << " " << readiness.compact();
    }
}

// The answers of a meeting's own calls, as the real library, composition and
// analysis and speakers services give them, against the rows' records.
TEST_F(TopicsPanelOverServices, AMeetingsAnswersAgreeWithTheirRecords) {
    // Puts the fields under a request member, the shape that the ui methods called here expect.
    const auto wrapped = [](JSObject request) { return JSValue(JSObject{{"request", JSValue(std::move(request))}}); };
    const JSValue detail = renderer->call(
        "ui.meetings.get", wrapped({{"meetingId", JSValue(meetingId)}, {"preferCurrent", JSValue(true)}}), 60);
    EXPECT_TRUE(gateway->schemas.accepts(JSONValue::from(detail), "MeetingDetail")) << detail.compact();
    // The correction further down follows this pointer, so the test cannot go on without a hash.
    ASSERT_NE(detail["transcriptSha256"], nullptr) << detail.compact();
    // A lookup gives a null pointer for a member that is not there: the renderer's detail carries
    // no transcript document.
    EXPECT_EQ(detail["transcriptDocument"], nullptr);

    // Pairs each feature with the record its state must fit. No step of this test has started an
    // analysis, so these are the states before any run.
    for (const auto& [feature, record] :
         {std::pair<const char*, const char*>{"meetingCategories", "MeetingCategoriesState"},
          {"meetingTopics", "MeetingTopicsState"},
          {"meetingChapters", "MeetingChaptersState"}}) {
        const JSValue state =
            renderer->call("ui." + std::string(feature) + ".get", wrapped({{"meetingId", JSValue(meetingId)}}), 60);
        EXPECT_TRUE(gateway->schemas.accepts(JSONValue::from(state), record)) << feature << " " << state.compact();
    }

    {
        MutexLock guard(gateway->lock);
        gateway->audio = SessionAudio{{"00000000-0000-4000-8000-00000000000a", std::nullopt},
                                      {"00000000-0000-4000-8000-00000000000b", std::nullopt},
                                      {"00000000-0000-4000-8000-00000000000c", std::nullopt}};
    }
    const JSValue speakers = renderer->call("ui.meetingSpeakers.get", wrapped({{"meetingId", JSValue(meetingId)}}), 60);
    EXPECT_TRUE(gateway->schemas.accepts(JSONValue::from(speakers), "MeetingSpeakersState")) << speakers.compact();

    // A correction publishes a revision: the detail then names it and its source.
    const JSValue corrected = renderer->call(
        "ui.meetings.correctTranscript",
        wrapped({{"meetingId", JSValue(meetingId)},
                 {"transcriptSha256", *detail["transcriptSha256"]},
                 {"corrections", JSValue(JSValue::Array{JSValue(JSObject{{"source", JSValue("microphone")},
                                                                         {"segmentId", JSValue("seg-1")},
                                                                         {"text", JSValue("We planned it.")}})})}}),
        60);
    // The correction names the hash read at the start, so it applies to the version this test has
    // seen. Its answer has the same shape as the detail.
    EXPECT_TRUE(gateway->schemas.accepts(JSONValue::from(corrected), "MeetingDetail")) << corrected.compact();
    EXPECT_NE(corrected["transcriptRevisionId"], nullptr) << corrected.compact();
}

// The topics panel, the speaker correction and the meetings' descriptions
// check the requests they read themselves; their records hold to those
// checks, a list of meetings that is not one refused with its own sentence.
TEST_F(TopicsPanelOverServices, RequestsThePanelsCheckAgreeWithTheirRecords) {
    {
        // Set before the requests are sent, and in a block of its own so that the lock is free
        // again by then.
        MutexLock guard(gateway->lock);
        gateway->audio = SessionAudio{{"00000000-0000-4000-8000-00000000000a", std::nullopt},
                                      {"00000000-0000-4000-8000-00000000000b", std::nullopt},
                                      {"00000000-0000-4000-8000-00000000000c", std::nullopt}};
    }
    // Gives the refusal message, or an empty string on success. It has a name because both checks
    // below use it.
    const auto send = [this](const std::string& method, const JSValue& params, JSValue& answer) {
        try {
            answer = renderer->call(method, params, 60);
        } catch (const CoreRPCFailure& failure) {
            return failure.message();
        }
        return std::string();
    };
    method_records_check::holdRecords(
        {"ui.meetingTopics.topics", "ui.meetingTopics.change", "ui.meetingTopics.stop", "ui.meetingSpeakers.correct"},
        gateway->schemas, send);
    // Checked apart from the others because the additional refusal sentence is allowed for this
    // method alone.
    method_records_check::holdRecords({"ui.meetings.describe"}, gateway->schemas, send,
                                      {UIMeetingsMethods::invalidDescribe});
}

}  // namespace
}  // namespace topics_panel_services_tests
}  // namespace orvane
