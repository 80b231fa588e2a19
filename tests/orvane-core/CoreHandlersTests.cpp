/*
 * Checks the set of core handlers as a whole, and the clock and id helpers beside it. The handler
 * tests build CoreHandlers on a discarded output and an AudioWork, then hand its list to an
 * in-process server and, in two of them, to CoreLocalCalls, so requests go in as JSON frames or as
 * direct calls. The sink is declared before the handlers because they take its output, and connect
 * comes before the first local call. Tests that open a brief queue shut it down before they
 * return.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "CoreDomain/Briefs/BriefFixtures.hpp"
#include "CoreDomain/Briefs/BriefJobsError.hpp"
#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/Errors/RecordingError.hpp"
#include "CoreDomain/Shared/RememberedKeys.hpp"
#include "orvane-core/CoreClock.hpp"
#include "orvane-core/CoreHandlers.hpp"
#include "support/CoreShell.hpp"
#include "support/HeapBytes.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace {

// The profile folder is absent on purpose: answers about stored settings then come from defaults,
// and no test depends on what another left on disk.
CoreConfiguration configuration() {
    CoreConfiguration configuration;
    configuration.profile = "/nonexistent/profile";
    configuration.identity = CoreHelloIdentity::development;
    return configuration;
}

// Notifications of the handlers themselves go nowhere here.
struct NullOutput {
    // The order of these two members matters: members are initialised as declared, and the output
    // is built from the descriptor.
    int descriptor = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    CoreOutput output{descriptor};
    ~NullOutput() { ::close(descriptor); }
};

// The order is part of what is checked, so a handler that is added, removed or moved needs the
// same change in this list.
TEST(CoreHandlersTest, ListIsInTheServersOrder) {
    NullOutput sink;
    CoreHandlers handlers(configuration(), "/bin", std::make_shared<AudioWork>(), sink.output);
    std::vector<std::string> domains;
    for (const auto& handler : handlers.list()) domains.push_back(handler->domain());
    const std::vector<std::string> expected{"ui",
                                            "recording_session",
                                            "setup",
                                            "work",
                                            "secrets",
                                            "account",
                                            "appearance",
                                            "recording_preferences",
                                            "journals",
                                            "calendar",
                                            "recording",
                                            "brief_jobs",
                                            "analysis_jobs",
                                            "generation",
                                            "reconciliation",
                                            "transcription",
                                            "speakers",
                                            "cleanup",
                                            "analysis_services",
                                            "speakers_service",
                                            "exchange",
                                            "composition",
                                            "analysis",
                                            "transcript",
                                            "library",
                                            "playback"};
    // Comparing whole vectors catches a swap, a gap and a duplicate alike, and prints both lists
    // on failure.
    EXPECT_EQ(domains, expected);
    // Ties the declared count to the real list, which has 26 entries here; the two must change
    // together.
    EXPECT_EQ(domains.size(), CoreHandlers::count);
}

TEST(CoreHandlersTest, ServerAcceptsTheListAndLocalCallsReachIt) {
    NullOutput sink;
    CoreHandlers handlers(configuration(), "/bin", std::make_shared<AudioWork>(), sink.output);
    // No two handlers share a method name, or the server would refuse them.
    auto core = testing::CoreShell::inProcess(handlers.list());
    ASSERT_TRUE(core->frameText());  // hello

    // Local calls get the same list as the server, so a method can be reached without a frame
    // being written or parsed by the test.
    auto calls = std::make_shared<CoreLocalCalls>(handlers.list(), core->output());
    handlers.connect(calls);
    // Nothing has taken a lease on this fresh AudioWork, so all three flags are false.
    JSValue state = calls->call("work.state", JSValue(JSObject()), 30);
    ASSERT_NE(state.object(), nullptr);
    EXPECT_EQ(state.compact(), R"({"busy":false,"libraryActive":false,"recordingActive":false})");
    // This refusal arrives as a RecordingError, a C++ exception of its own type, where the
    // refusals below are caught as CoreRPCFailure.
    EXPECT_THROW(calls->call("recording.start", JSValue(JSObject()), 30), RecordingError);
    // The analysis records answer in process too.
    // A failure reaches an in-process caller as the core's failure of its code and message.
    const auto refusal = [&](std::string_view method, JSValue params) -> std::string {
        // Another type of exception is not caught here and fails the test. A call that succeeds
        // gives "answered", so a refusal that does not come shows up as a plain text mismatch.
        try {
            calls->call(method, std::move(params), 30);
        } catch (const CoreRPCFailure& failure) {
            return failure.message();
        }
        return "answered";
    };
    EXPECT_EQ(refusal("topics.read", JSValue::parse(R"({"root":"lib","meetingId":"m"})")),
              "The meeting topic directory must be absolute.");
    // Audio cleanup answers from its profile folder, which does not exist here.
    EXPECT_EQ(calls->call("cleanup.settings.get", JSValue(JSObject()), 30).compact(),
              R"({"schemaVersion":1,"enabled":true})");
    // With no stored journals, the answer is a full document with empty lists, not an error.
    EXPECT_EQ(calls->call("journals.get", JSValue(JSObject()), 30).compact(),
              R"({"schemaVersion":1,"journals":[],"calendarLinks":[],"stoppedSeries":[]})");
    // Reconciliation is built; with nothing running, a cancel answers at once.
    EXPECT_EQ(calls->call("transcription.reconcile.cancel", JSValue(JSObject()), 30).compact(), "{}");
    // The brief jobs answer a recording's brief choice of an open library in process.
    test::TempFolder briefs("orvane-handlers-briefs");
    // The library folder is made before the queue is opened on it; the settings folder named below
    // is not made by the test.
    std::filesystem::create_directories(briefs / "library");
    const JSValue root((briefs / "library").string());
    // Asked before briefJobs.open, so the refusal is expected. The same request after the open
    // answers with a null choice, which shows that the open made the difference.
    EXPECT_EQ(refusal("briefJobs.recordingChoice", JSValue::obj({{"root", root}})),
              "The meeting brief queue is closed.");
    const JSValue open = JSValue::obj({{"root", root},
                                       {"settingsDirectory", JSValue((briefs / "settings").string())},
                                       {"audio", JSValue::obj({{"store", JSValue("library")}, {"root", root}})},
                                       {"cloudProvidersEnabled", JSValue(false)}});
    EXPECT_EQ(calls->call("briefJobs.open", open, 30).compact(), "{}");
    EXPECT_EQ(calls->call("briefJobs.recordingChoice", JSValue::obj({{"root", root}}), 30).compact(),
              R"({"choice":null})");
    // The temporary folder is declared after the handlers and so is destroyed before them;
    // shutting down here ends the queue while that folder object still exists.
    handlers.briefJobs->shutdown();
}

// An id over the bound can name nothing that runs or is held, so a cancel,
// dispose or release of one answers as for any unknown id, and keeps nothing:
// sixteen rounds of 1 MiB ids, where any one method that kept them would hold
// twice the bound below, leave the heap where it was.
TEST(CoreHandlersTest, CancelsAndReleasesOfIdsOverTheBoundAnswerAsForUnknownIds) {
    NullOutput sink;
    CoreHandlers handlers(configuration(), "/bin", std::make_shared<AudioWork>(), sink.output);
    auto core = testing::CoreShell::inProcess(handlers.list());
    ASSERT_TRUE(core->frameText());  // hello
    using Params = std::function<JSONValue(const std::string&)>;
    // Makes a function that puts the id under one key and, if given, a fixed value under a second.
    // The closure copies the pointers, not the text, so the arguments must outlive it, as string
    // literals do. A second key needs a value that is not null.
    const auto with = [](const char* key, const char* other = nullptr, const char* value = nullptr) -> Params {
        return [=](const std::string& id) {
            JSONValue::Object params{{key, JSONValue(id)}};
            if (other) params.emplace(other, JSONValue(value));
            return JSONValue(std::move(params));
        };
    };
    struct Case {
        const char* name;
        const char* method;
        Params params;
    };
    // playback.cancel takes two ids, so it appears twice: the long id goes in one place while the
    // other holds a short one.
    const std::vector<Case> cases = {
        {"cleanup", "cleanup.cancel", with("operation")},
        {"generation", "generation.cancel", with("requestId")},
        {"playback session", "playback.cancel", with("store", "operation", "o")},
        {"playback operation", "playback.cancel", with("operation", "store", "s")},
        {"playback dispose", "playback.dispose", with("store")},
        {"work", "work.release", with("lease")},
    };
    std::string twoByteUnits;
    // The loop includes its upper limit and so adds maximumUnits + 1 characters of two bytes each.
    // With a limit of 4 that would be 5 characters in 10 bytes: over the bound by one in
    // characters, and by more in bytes.
    for (std::size_t n = 0; n <= RememberedKeys::maximumUnits; ++n) twoByteUnits += "\xC3\xA9";
    const std::vector<std::string> overBound = {std::string(RememberedKeys::maximumUnits + 1, 'x'), twoByteUnits,
                                                std::string(1 << 20, 'm')};
    int id = 0;
    // The counter is captured by reference, so successive requests carry the ids 1, 2, 3 and so
    // on.
    const auto answer = [&](const Case& c, const std::string& key) {
        const JSONValue reply = core->call(JSONValue(++id), c.method, c.params(key));
        const JSONValue* result = reply["result"];
        // Without a result the whole reply is returned, so a failed comparison prints the error
        // itself.
        return result ? CoreOutput::encode(*result) : CoreOutput::encode(reply);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& key : overBound) EXPECT_EQ(answer(c, key), "{}") << key.size() << " bytes";
    }
    // Measured after the first pass over the cases, so that what the handlers allocate once, on
    // first use, does not count as growth.
    const std::size_t before = test::liveHeapBytes();
    for (int round = 0; round < 16; ++round) {
        // The round number at the end makes the ids differ between rounds; with one repeated id, a
        // handler that kept a set would hold a single copy and go unnoticed.
        for (const Case& c : cases) EXPECT_EQ(answer(c, std::string(1 << 20, 'r') + std::to_string(round)), "{}");
    }
    const std::size_t after = test::liveHeapBytes();
    // The sizes are unsigned: if the heap shrank, a plain subtraction would wrap to a huge number,
    // so shrinking counts as 0. The limit is 8 MiB, against 16 MiB for one method that kept its
    // ids.
    EXPECT_LT(after > before ? after - before : 0, std::size_t{8} << 20);
}

// A library's brief queue opened while a recording runs starts no brief
// until the recording ends.
TEST(CoreHandlersTest, ABriefQueueOpenedDuringARecordingWaitsForIt) {
    NullOutput sink;
    // The test keeps its own pointer to the AudioWork it gives the handlers, so that a lease taken
    // here is one they see.
    auto work = std::make_shared<AudioWork>();
    CoreHandlers handlers(configuration(), "/bin", work, sink.output);
    auto core = testing::CoreShell::inProcess(handlers.list());
    ASSERT_TRUE(core->frameText());  // hello
    auto calls = std::make_shared<CoreLocalCalls>(handlers.list(), core->output());
    handlers.connect(calls);
    test::TempFolder briefs("orvane-handlers-briefs");
    std::filesystem::create_directories(briefs / "library");
    const std::string rootText = (briefs / "library").string();
    const JSValue root(rootText);
    const JSValue open = JSValue::obj({{"root", root},
                                       {"settingsDirectory", JSValue((briefs / "settings").string())},
                                       {"audio", JSValue::obj({{"store", JSValue("library")}, {"root", root}})},
                                       {"cloudProvidersEnabled", JSValue(false)}});
    // Taken before the queue opens, which is the order under test. The optional lets the lease end
    // in the middle of the test.
    std::optional<AudioWork::Lease> recording = work->acquire(AudioWork::Kind::recording);
    EXPECT_EQ(calls->call("briefJobs.open", open, 30).compact(), "{}");
    const auto queue = handlers.briefJobs->queueOf(rootText);
    ASSERT_NE(queue, nullptr);
    queue->jobs->queue().initialize();
    // The job is given the id of the opened library, read from its store, so that it belongs to
    // this queue.
    const std::string library = queue->jobs->dependencies().store->folder().libraryId();
    queue->jobs->queue().enqueue(test::briefs::job(1, "queued", library));
    // A job is waiting at this point, so a dispatch that starts nothing is not explained by an
    // empty queue.
    EXPECT_FALSE(queue->jobs->dispatch("task").started);
    // The job must also keep its place: being held back by the recording neither fails nor removes
    // it.
    EXPECT_EQ(*(*queue->jobs->list(JSValue(JSObject{}))[0]["state"]).string(), "queued");
    recording.reset();
    handlers.briefJobs->shutdown();
}

TEST(CoreClockTest, NowIsWholeEpochMilliseconds) {
    using namespace std::chrono;
    // All three readings drop the part below a millisecond, so they may be equal: 1000.2 and
    // 1000.9 both give 1000. A value in seconds or microseconds would fall outside the two.
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const auto now = CoreClock::now();
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST(CoreClockTest, MakeIDGivesDistinctLowerCaseUUIDs) {
    // xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx in lower-case hex.
    auto wellFormed = [](const std::string& id) {
        // The length is tested first, which keeps the reads at 14 and 19 inside the string. Index
        // 14 follows 8 + 1 + 4 + 1 characters and holds the version; 19 opens the next group but
        // one and holds the variant.
        if (id.size() != 36 || id[14] != '4' || std::string_view("89ab").find(id[19]) == std::string_view::npos)
            return false;
        for (std::size_t i = 0; i < id.size(); ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            const char c = id[i];
            // A dash is required at the four separators and refused elsewhere; upper-case hex
            // fails as well.
            if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        }
        return true;
    };
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = CoreClock::makeID();
        EXPECT_TRUE(wellFormed(id)) << id;
        seen.insert(id);
    }
    // A set drops repeats, so 200 entries after 200 inserts means that no id came twice.
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace orvane
