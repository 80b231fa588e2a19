/*
 * Drives MeetingAnalysisJobsHandler with JSON-RPC requests through an in-process CoreShell and
 * checks its replies, its notifications and what it leaves on disk. The fixture makes the
 * handler's neighbours in SetUp, and each fixture test then calls build() once, after choosing the
 * title provider and the shutdown bound it needs. Replies are read one frame per request, while
 * the outcome of queued work arrives later and apart from them, in lists that are guarded by locks
 * and waited on or polled. Gates and file system hooks stop a call or a title step at a known
 * point, so that shutdown, overload and recording can be tested against work that is surely
 * running. One plain test needs no fixture and checks which failure texts may reach a caller.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Analysis/AnalysisCompanions.hpp"
#include "CoreDomain/Analysis/AnalysisFixtures.hpp"
#include "CoreDomain/Jobs/AnalysisJobDomain.hpp"
#include "CoreDomain/Jobs/MeetingAnalysisJobsHandler.hpp"
#include "CoreDomain/Library/LibraryFixtures.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionsHandler.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"
#include "support/BuildPaths.hpp"
#include "CorePlatform/Analysis/AnalysisPlatformEnvironment.hpp"
#include "CorePlatform/Audio/LibOpusDecoding.hpp"
#include "support/BusyCallBurst.hpp"
#include "support/CoreShell.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/Gate.hpp"
#include "support/TimedEnd.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace analysis_jobs_handler_tests {

namespace fs = std::filesystem;
using library_fixtures::uuid;
using testing::CoreShell;

// Gives the exact compact text of an error object, code first and message second, because the
// tests compare whole strings. The message goes in unescaped, so it must hold no quote, backslash
// or control character.
std::string errorOf(std::string_view message) { return R"({"code":-32000,"message":")" + std::string(message) + "\"}"; }

// A title provider that answers one completed title per step.
class FixedTitles final : public MeetingTitleProvider {
public:
    // Mutable because suggest is const, and atomic because the queue runs the step while the
    // test's own thread reads the count.
    mutable std::atomic<int> calls{0};
    JSValue suggest(const JSValue& request, AnalysisRun&) const override {
        ++calls;
        // The evidence of the title is the reference of the request's first segment, so the answer
        // always cites something that was really asked about. The request must hold at least one
        // segment.
        const JSValue& first = (*request["segments"]->array())[0];
        return JSValue::obj({{"schemaVersion", JSValue(1)},
                             {"task", JSValue("meeting-titles")},
                             {"providerId", JSValue("apple-foundation-models")},
                             {"processingLocation", JSValue("on-device")},
                             {"durationMs", JSValue(1)},
                             {"status", JSValue("completed")},
                             {"title", JSValue("Budget planning")},
                             {"evidenceReferences", JSValue(JSValue::Array{*first["reference"]})}});
    }
};

using test::Gate;

// A title provider whose step waits on a gate, whatever the run's abort says.
class HeldTitles final : public MeetingTitleProvider {
public:
    // Keeps only a reference: the gate has to outlive this provider and so the handler that shares
    // it.
    explicit HeldTitles(Gate& gate) : gate_(gate) {}
    JSValue suggest(const JSValue& request, AnalysisRun& run) const override {
        // The wait comes before the run is looked at, so closing the queue cannot cut this step
        // short; only opening the gate lets it end.
        gate_.pass();
        return titles_.suggest(request, run);
    }

private:
    Gate& gate_;
    FixedTitles titles_;
};

// The handler with its real neighbours, served by an in-process core; its
// notifications are recorded as they are sent.
class AnalysisJobsWire : public ::testing::Test {
protected:
    test::TempFolder folder{"orvane-analysis-jobs-handler"};
    // Resolved to the canonical path because the tests compare the root as text with what the
    // handler sends back, and a temporary folder may be reached through a symbolic link.
    std::string base = fs::canonical(folder.path()).string();
    std::string root = base + "/library";
    std::string settings = base + "/settings";
    std::shared_ptr<test::DelegatingFileSystem> files = std::make_shared<test::DelegatingFileSystem>();
    analysis_fixtures::Companions companions;
    // Counts up from 700, which keeps generated ids apart from the low numbers the tests pick
    // themselves, such as uuid(1) for the meeting and uuid(99) for a job that does not exist. The
    // neighbours share this one counter, hence atomic.
    std::atomic<int> nextId{700};
    CoreOutput notifications{-1};
    std::optional<CoreOutput::Cancel> stopRecording;
    // Guards the list of sent notifications and goes with sentChanged; the observer fills the list
    // while a test may be waiting on it.
    std::mutex sentLock;
    std::condition_variable sentChanged;
    // Method name and parsed params of each notification, oldest first. It is never emptied, so
    // waitFor also finds what arrived before it was called.
    std::vector<std::pair<std::string, JSValue>> sent;
    std::shared_ptr<AudioWork> work = std::make_shared<AudioWork>();
    std::shared_ptr<MeetingLibraryHandler> library;
    std::shared_ptr<PlaybackHandler> playback = std::make_shared<PlaybackHandler>(files);
    std::shared_ptr<AudioCleanupHandler> cleanup;
    std::shared_ptr<SpeakersHandler> speakers;
    std::shared_ptr<MeetingSpeakersServiceHandler> speakersService;
    std::shared_ptr<MeetingAnalysisServicesHandler> analysisServices;
    std::shared_ptr<MeetingAnalysisJobsHandler> handler;
    std::unique_ptr<CoreShell> shell;
    std::mutex refreshLock;
    std::vector<std::string> refreshes;
    // What the refresh callback answers: true stands for a republished transcript. A test may flip
    // it while the callback is in use by the queue, hence atomic.
    std::atomic<bool> republishes{true};
    // Copied into the handler's parts by build(), so a test that wants a shorter bound has to set
    // it before that call.
    std::chrono::milliseconds shutdownWait = MeetingAnalysisJobsHandler::shutdownWait;
    // Id of the last request made by call(), which counts it up first, so the first request is
    // number 1.
    int id = 0;

    void SetUp() override {
        fs::create_directories(root);
        fs::create_directories(base + "/profile");
        // The params are turned into a value of their own under the lock, and each arrival wakes
        // the waiters, which then count again from the start of the list.
        stopRecording = notifications.observe([this](const CoreNotification& notification) {
            std::lock_guard guard(sentLock);
            sent.emplace_back(notification.method, JSValue::parse(testing::text(notification.params)));
            sentChanged.notify_all();
        });
        // A clock that stands still, shared by the parts that take one here, so times they record
        // do not vary between runs.
        const auto now = [] { return std::int64_t{1'772'370'000'000}; };
        auto revisions = std::make_shared<TranscriptRevisionsHandler>(files, now, [this] { return uuid(nextId++); });
        library = std::make_shared<MeetingLibraryHandler>(files, revisions, now, "/home/ana",
                                                          [this] { return uuid(nextId++); });
        cleanup = std::make_shared<AudioCleanupHandler>(
            AudioCleanupEnvironment(base + "/profile", std::make_shared<LibOpusDecoding>()), files, playback, work,
            notifications);
        // No speaker runtime is installed: speaker tasks end unavailable.
        SpeakersEnvironment speakerEnvironment;
        speakerEnvironment.manifestPath = base + "/profile/speaker-runtime/manifest.json";
        speakerEnvironment.scratchDirectory = base + "/profile/speaker-scratch";
        speakerEnvironment.opus = std::make_shared<LibOpusDecoding>();
        speakerEnvironment.runner = std::make_shared<PosixProcessRunner>();
        speakerEnvironment.nowMs = now;
        speakerEnvironment.makeID = [this] { return uuid(nextId++); };
        speakers = std::make_shared<SpeakersHandler>(speakerEnvironment, files, playback, library, notifications);
        speakersService =
            MeetingSpeakersServiceHandler::make(speakers, library, revisions, playback, {},
                                                SpeakersCompositionPort::unconnected(), work, notifications, now);
        for (const char* feature : {"categories", "topics", "chapters", "titles"}) companions.script(feature, "");
        // Gets its own copy of the environment; build() makes another for the handler. Both draw
        // ids from the same counter, so the two cannot hand out the same id.
        analysisServices = std::make_shared<MeetingAnalysisServicesHandler>(
            environment(), library, std::make_shared<MeetingAnalysisRecordsHandler>(files, library),
            AnalysisCompositionPort::unconnected(), notifications, work);
    }
    void TearDown() override {
        // The order matters: the shell goes first so that no further request comes in, then the
        // handler, which uses the services below it, then those services. The handler is null if a
        // test has already dropped it, and one that a test has already shut down is shut down a
        // second time here.
        shell.reset();
        if (handler) handler->shutdown();
        analysisServices->shutdown();
        speakers->shutdown();
        cleanup->shutdown();
    }

    // The companions' environment with its id source replaced by the fixture's counter, so ids are
    // predictable in form and never clash with those of the library or the speakers.
    AnalysisEnvironment environment() {
        AnalysisEnvironment environment = companions.environment();
        environment.makeID = [this] { return uuid(nextId++); };
        return environment;
    }
    void build(std::shared_ptr<const MeetingTitleProvider> titleProvider = nullptr, bool standIn = false) {
        MeetingAnalysisJobsHandler::Parts parts;
        parts.fileSystem = files;
        parts.environment = environment();
        if (standIn) {
            parts.environment.platform = AnalysisPlatform{};
            parts.environment.standIns.insert("titles");
        }
        parts.processes = AnalysisPlatformEnvironment::processes();
        parts.library = library;
        parts.playback = playback;
        parts.cleanup = cleanup;
        parts.speakers = speakers;
        parts.speakersService = speakersService;
        parts.analysisServices = analysisServices;
        // Stands for the composition step after a job settles. Each call leaves one line made of
        // root, meeting id, the first six characters of the digest and the revision, or a dash
        // without one, for example "/tmp/x/library <id> 3fa9c1 -". The line is stored before the
        // answer is given, which the republication test relies on.
        parts.refresh = [this](const std::string& at, const std::string& meeting, const std::string& sha,
                               const std::optional<std::string>& revision) {
            std::lock_guard guard(refreshLock);
            refreshes.push_back(at + " " + meeting + " " + sha.substr(0, 6) + " " + revision.value_or("-"));
            return republishes.load();
        };
        parts.work = work;
        parts.titleProvider = std::move(titleProvider);
        parts.shutdownWait = shutdownWait;
        handler = MeetingAnalysisJobsHandler::make(std::move(parts), notifications);
        shell = CoreShell::inProcess({handler, library, playback});
        // The shell sends one frame before any request. Taking it here keeps the frames in step,
        // so that the next one read by call() is the reply to that call.
        ASSERT_TRUE(shell->frameText().has_value());
    }

    // Sends one request and takes the next frame as its reply without comparing ids, so no other
    // request may be outstanding. Tests that hold a call back therefore send it through the shell
    // directly and read its frame themselves.
    JSValue call(std::string_view method, const std::string& params) {
        shell->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" + std::string(method) +
                    R"(","params":)" + params + "}");
        const auto frame = shell->frameText();
        return frame ? JSValue::parse(*frame) : JSValue("no frame");
    }
    // Falls back to the whole reply when the call succeeded, so a failed comparison prints what
    // really came back.
    std::string error(std::string_view method, const std::string& params) {
        const JSValue reply = call(method, params);
        return reply["error"] ? reply["error"]->compact() : reply.compact();
    }
    std::string result(std::string_view method, const std::string& params) {
        const JSValue reply = call(method, params);
        return reply["result"] ? reply["result"]->compact() : reply.compact();
    }
    // The extra text must begin with its own comma, since it is placed right behind the root:
    // ,"titles":true gives {"root":"<root>","titles":true}.
    std::string rootParams(const std::string& extra = "") const { return R"({"root":")" + root + "\"" + extra + "}"; }
    // The first ROOT in the audio text is replaced by the library path, so a test can write the
    // audio object literally, even with its members in another order. Without a settings folder
    // the fixture's own is used.
    std::string openParams(const std::string& audio = R"({"store":"jobs","root":"ROOT"})", bool titles = false,
                           const std::string& settingsFolder = "") const {
        std::string text = audio;
        const auto at = text.find("ROOT");
        if (at != std::string::npos) text.replace(at, 4, root);
        return rootParams(R"(,"settingsDirectory":")" + (settingsFolder.empty() ? settings : settingsFolder) +
                          R"(","audio":)" + text + R"(,"titles":)" + (titles ? "true" : "false"));
    }
    // Writes the manifest and transcript straight to disk, as a meeting the library finds there.
    // The texts become seg-1, seg-2 and so on, with 0, 1000 and so on as their positions.
    void writeMeeting(const std::string& meeting, const std::vector<std::string>& texts) {
        fs::create_directories(fs::path(root) / meeting);
        library_fixtures::writeFile(fs::path(root) / meeting / "manifest.json",
                                    JSValue(library_fixtures::manifestOf(meeting)).pretty() + "\n");
        JSValue::Array segments;
        for (std::size_t i = 0; i < texts.size(); ++i)
            segments.push_back(library_fixtures::segment("seg-" + std::to_string(i + 1), static_cast<double>(i) * 1000,
                                                         texts[i], true));
        library_fixtures::writeFile(fs::path(root) / meeting / "transcript.json",
                                    library_fixtures::transcriptOf(meeting, std::move(segments)).compact());
    }
    // Waits up to 60 seconds for the nth notification of that method, counting from 1 over all
    // that were ever sent. With nth 2 the first match only raises the count and the second is
    // returned. The value is copied under the lock, and an empty result means the time ran out.
    std::optional<JSValue> waitFor(const std::string& method, std::size_t nth = 1) {
        std::unique_lock guard(sentLock);
        std::optional<JSValue> found;
        sentChanged.wait_for(guard, std::chrono::seconds(60), [&] {
            std::size_t count = 0;
            for (const auto& [name, params] : sent)
                if (name == method && ++count == nth) {
                    found = params;
                    return true;
                }
            return false;
        });
        return found;
    }
    // Returns a copy of the names, so the caller can loop over them without holding the lock the
    // observer needs.
    std::vector<std::string> sentMethods() {
        std::lock_guard guard(sentLock);
        std::vector<std::string> names;
        for (const auto& entry : sent) names.push_back(entry.first);
        return names;
    }
    fs::path jobFile() const { return fs::path(settings) / "meeting-analysis"; }
};

// The names are compared as an ordered list, so adding, removing or moving a method changes this
// test too.
TEST_F(AnalysisJobsWire, TheMethodTableAndTheRequestChecks) {
    build();
    std::vector<std::string> names;
    for (const CoreMethod& method : handler->methods()) names.push_back(method.name);
    EXPECT_EQ(names, (std::vector<std::string>{"analysisJobs.open",
                                               "analysisJobs.initialize",
                                               "analysisJobs.close",
                                               "analysisJobs.getPreferences",
                                               "analysisJobs.savePreferences",
                                               "analysisJobs.list",
                                               "analysisJobs.hasPendingWork",
                                               "analysisJobs.enqueue",
                                               "analysisJobs.prepareTranscript",
                                               "analysisJobs.retry",
                                               "analysisJobs.run",
                                               "analysisJobs.cancel",
                                               "analysisJobs.recordingChoice",
                                               "analysisJobs.enrollRecording",
                                               "analysisJobs.finishRecording",
                                               "analysisJobs.interruptRecording",
                                               "analysisJobs.enrollTitleRecording",
                                               "analysisJobs.finishTitleRecording",
                                               "analysisJobs.interruptTitleRecording",
                                               "analysisJobs.suggestTitle"}));
    EXPECT_EQ(handler->domain(), "analysis_jobs");

    const std::string generic = errorOf(MeetingAnalysisJobsHandler::genericMessage);
    const std::string stopped = errorOf(MeetingAnalysisJobs::stoppedMessage);
    // Params that do not fit the method, such as an array or a list request with an unknown
    // member, get the generic message, while a well-formed request for a root without a queue gets
    // the stopped message. A relative root has its own sentence in list; the open case, which also
    // has an empty audio object, gets the generic one. Closing a root that was never opened
    // succeeds.
    struct Case {
        const char* method;
        std::string params;
        std::string expected;
    } cases[] = {
        {"analysisJobs.list", R"({"root":"library"})", errorOf("The meeting library directory must be absolute.")},
        {"analysisJobs.open", R"({"root":"library","settingsDirectory":"/s","audio":{},"titles":false})", generic},
        {"analysisJobs.list", "[]", generic},
        {"analysisJobs.list", R"({"root":"/never/opened","extra":1})", generic},
        {"analysisJobs.list", R"({"root":"/never/opened"})", stopped},
        {"analysisJobs.initialize", R"({"root":"/never/opened"})", stopped},
        {"analysisJobs.close", R"({"root":"/never/opened"})", "{}"},
    };
    for (const Case& c : cases) {
        const JSValue reply = call(c.method, c.params);
        const std::string got = reply["error"] ? reply["error"]->compact() : reply["result"]->compact();
        EXPECT_EQ(got, c.expected) << c.method << " " << c.params;
    }
}

TEST_F(AnalysisJobsWire, OpeningIsOncePerRootAndSettingsMustMatch) {
    build();
    writeMeeting(uuid(1), {"We planned the budget."});
    ASSERT_EQ(result("analysisJobs.open", openParams()), "{}");
    // Kept to show by pointer that a second open with equal settings gives back the same queue and
    // does not replace it.
    const auto first = handler->queueOf(root);
    ASSERT_TRUE(first);
    EXPECT_EQ(result("analysisJobs.open", openParams()), "{}");
    EXPECT_EQ(handler->queueOf(root), first);
    const std::string other = errorOf(MeetingAnalysisJobsHandler::otherSettingsMessage);
    // The same two audio members in the other order already count as other settings, so a caller
    // that opens a root again has to send the audio object in the same form. The next two lines
    // change only the titles flag and only the settings folder, and each difference alone is
    // enough for the refusal.
    EXPECT_EQ(error("analysisJobs.open", openParams(R"({"root":"ROOT","store":"jobs"})")), other);
    EXPECT_EQ(error("analysisJobs.open", openParams(R"({"store":"jobs","root":"ROOT"})", true)), other);
    EXPECT_EQ(error("analysisJobs.open", openParams(R"({"store":"jobs","root":"ROOT"})", false, base + "/other")),
              other);
    // The refused open with titles switched on must leave no trace on the queue that was opened
    // without them.
    EXPECT_EQ(first->titleJobs, nullptr);

    // No initialize first: the first gated call recovers the file.
    EXPECT_EQ(result("analysisJobs.list", rootParams()), R"({"jobs":[]})");
    // An upper-case meeting id is stored lower-cased; a bad one is refused.
    std::string upper = uuid(1);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char may hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(result("analysisJobs.enrollRecording", rootParams(R"(,"meetingId":")" + upper + "\"")), "{}");
    const JSValue listed = JSValue::parse(result("analysisJobs.list", rootParams()));
    EXPECT_EQ(*(*listed["jobs"]->array())[0]["meetingId"], JSValue(uuid(1)));
    EXPECT_EQ(error("analysisJobs.enrollRecording", rootParams(R"(,"meetingId":"abc")")),
              errorOf(MeetingAnalysisJobs::identityInvalidMessage));

    // The runtime's own messages pass unchanged.
    EXPECT_EQ(error("analysisJobs.cancel", rootParams(R"(,"request":{"jobId":")" + uuid(99) + "\"}")),
              errorOf(MeetingAnalysisJobs::jobNotFoundMessage));

    // A gated call on a runtime closed meanwhile gets the generic message.
    first->jobs->close();
    EXPECT_EQ(error("analysisJobs.initialize", rootParams()), errorOf(MeetingAnalysisJobsHandler::genericMessage));
    // Until this call the handler still knew the closed queue, which is why the line above gets
    // the generic message. Once the queue is removed, the same root gets the stopped message, as
    // if it had never been opened.
    EXPECT_EQ(result("analysisJobs.close", rootParams()), "{}");
    EXPECT_EQ(handler->queueOf(root), nullptr);
    EXPECT_EQ(error("analysisJobs.list", rootParams()), errorOf(MeetingAnalysisJobs::stoppedMessage));
}

// With titles off, a recording still goes through the title methods, so they have to answer with
// success and do nothing, not fail.
TEST_F(AnalysisJobsWire, WithoutTitlesTheTitleMethodsTouchNothing) {
    build();
    ASSERT_EQ(result("analysisJobs.open", openParams()), "{}");
    const std::string meeting = R"(,"meetingId":")" + uuid(1) + "\"";
    EXPECT_EQ(result("analysisJobs.enrollTitleRecording", rootParams(meeting)), "{}");
    EXPECT_EQ(result("analysisJobs.interruptTitleRecording", rootParams(meeting)), "{}");
    // Checked between the title calls and those of the ordinary recording methods, so that it
    // speaks for enrolling and interrupting a title alone.
    EXPECT_FALSE(fs::exists(jobFile()));
    const std::string artifact = R"(,"artifact":{"id":")" + uuid(1) + "\"}";
    EXPECT_EQ(result("analysisJobs.finishTitleRecording", rootParams(artifact)), "{}");
    // Unavailable is an ordinary result with a status, not an error, so a caller can tell it from
    // a failed request.
    EXPECT_EQ(result("analysisJobs.suggestTitle", rootParams(meeting)), R"({"result":{"status":"unavailable"}})");
    // The wire record requires the artifact.
    EXPECT_EQ(error("analysisJobs.finishRecording", rootParams()), errorOf(MeetingAnalysisJobsHandler::genericMessage));
    EXPECT_EQ(result("analysisJobs.finishRecording", rootParams(artifact)), "{}");
    EXPECT_EQ(result("analysisJobs.recordingChoice", rootParams(R"(,"override":false)")), R"({"analyze":false})");
}

// A missing file and a damaged one are told apart: without a file the defaults are answered, but a
// file that cannot be parsed is reported and not silently replaced by defaults.
TEST_F(AnalysisJobsWire, PreferencesThatCannotBeReadAreReported) {
    build();
    ASSERT_EQ(result("analysisJobs.open", openParams()), "{}");
    EXPECT_EQ(JSValue::parse(result("analysisJobs.getPreferences", rootParams()))["preferences"]->compact(),
              AnalysisJobDomain::defaultPreferences().compact());
    // Neither SetUp nor writeMeeting makes the settings folder, so it has to exist before the
    // damaged file can be written.
    fs::create_directories(settings);
    const auto path = handler->queueOf(root)->preferences->path();
    library_fixtures::writeFile(path, "{not json");
    EXPECT_EQ(error("analysisJobs.getPreferences", rootParams()),
              errorOf(MeetingAnalysisJobsHandler::preferencesUnreadableMessage));
}

// The reply to suggestTitle only says that the title was queued. The outcome comes as two
// notifications, titleApplied and then titleFinished, and both carry the root so that a listener
// with several libraries can tell them apart.
TEST_F(AnalysisJobsWire, TitlesRunThroughTheQueueAndAreAnnouncedForTheRoot) {
    auto provider = std::make_shared<FixedTitles>();
    build(provider);
    writeMeeting(uuid(1), {"We planned the budget."});
    ASSERT_EQ(result("analysisJobs.open", openParams(R"({"store":"jobs","root":"ROOT"})", true)), "{}");
    ASSERT_TRUE(handler->queueOf(root)->titleJobs);
    const JSValue queued =
        JSValue::parse(result("analysisJobs.suggestTitle", rootParams(R"(,"meetingId":")" + uuid(1) + "\"")));
    ASSERT_EQ(*(*queued["result"])["status"], JSValue("queued")) << queued.compact();
    const auto applied = waitFor("analysisJobs.titleApplied");
    ASSERT_TRUE(applied);
    EXPECT_EQ(*(*applied)["root"], JSValue(root));
    EXPECT_EQ(*(*applied)["meetingId"], JSValue(uuid(1)));
    // Counting the keys pins the exact shape: besides the two members checked above nothing else
    // may be sent. The same is done below for the four members of titleFinished.
    EXPECT_EQ(applied->object()->keys().size(), 2u);
    const auto finished = waitFor("analysisJobs.titleFinished");
    ASSERT_TRUE(finished);
    EXPECT_EQ(*(*finished)["root"], JSValue(root));
    EXPECT_EQ(*(*finished)["meetingId"], JSValue(uuid(1)));
    // The attempt id ties the notification to the reply, so a caller can tell its own attempt from
    // an earlier or later one for the same meeting.
    EXPECT_EQ(*(*finished)["attemptId"], *(*queued["result"])["attemptId"]);
    EXPECT_EQ(*(*finished)["status"], JSValue("applied"));
    EXPECT_EQ(finished->object()->keys().size(), 4u);
    EXPECT_EQ(provider->calls.load(), 1);
    // The names of these two dispatch events must not turn up among the notifications. The list is
    // read after titleFinished, so it covers the whole way of this title up to its end.
    for (const std::string& name : sentMethods()) {
        EXPECT_NE(name, "analysisJobs.dispatchEnded");
        EXPECT_NE(name, "analysisJobs.dispatchAudioReleased");
    }
}

TEST_F(AnalysisJobsWire, TheTitleHelperOfAStandInRunsAsOnTheOtherPlatform) {
    build(nullptr, true);
    EXPECT_EQ(handler->titlePlatform(), (AnalysisPlatform{true, 25, true}));
    writeMeeting(uuid(1), {"We planned the budget for spring."});
    ASSERT_EQ(result("analysisJobs.open", openParams(R"({"store":"jobs","root":"ROOT"})", true)), "{}");
    // The reply is left unread on purpose: the status in titleFinished and the manifest below
    // decide the test.
    result("analysisJobs.suggestTitle", rootParams(R"(,"meetingId":")" + uuid(1) + "\""));
    const auto finished = waitFor("analysisJobs.titleFinished");
    ASSERT_TRUE(finished);
    EXPECT_EQ(*(*finished)["status"], JSValue("applied"));
    // Read without any further wait, so the handler has to have written the manifest by the time
    // it sends titleFinished. The title is the full text of the single segment, marked as
    // generated.
    const JSValue manifest = JSValue::parse(library_fixtures::readFile(fs::path(root) / uuid(1) / "manifest.json"));
    EXPECT_EQ(*manifest["title"], JSValue("We planned the budget for spring."));
    EXPECT_EQ(*manifest["titleOrigin"], JSValue("generated"));
}

// After a job settles, the refresh callback runs, and only its answer decides whether
// library.transcriptPublished is sent. The first half lets it answer true, the second false.
TEST_F(AnalysisJobsWire, ASettledJobRepublishesItsTranscriptOnlyWithADigest) {
    build();
    writeMeeting(uuid(1), {"We planned the budget."});
    ASSERT_EQ(result("analysisJobs.open", openParams()), "{}");
    const std::string request = R"(,"request":{"meetingId":")" + uuid(1) + R"(","kinds":["category"]})";
    ASSERT_NE(result("analysisJobs.enqueue", rootParams(request)).find("\"job\""), std::string::npos);
    const auto published = waitFor("library.transcriptPublished");
    ASSERT_TRUE(published);
    EXPECT_EQ(*(*published)["root"], JSValue(root));
    EXPECT_EQ(*(*published)["meetingId"], JSValue(uuid(1)));
    {
        std::lock_guard guard(refreshLock);
        ASSERT_FALSE(refreshes.empty());
        // Compares only the root, one space and the 36 characters of the meeting id; the digest
        // and the revision behind them are left out.
        EXPECT_EQ(refreshes.front().substr(0, root.size() + 1 + 36), root + " " + uuid(1));
    }
    // Composition reporting no republication sends nothing.
    republishes = false;
    ASSERT_NE(result("analysisJobs.enqueue",
                     rootParams(R"(,"request":{"meetingId":")" + uuid(1) + R"(","kinds":["topics"]})"))
                  .find("\"job\""),
              std::string::npos);
    // No notification is expected this time, so there is nothing for waitFor to wait on; the list
    // of refreshes is polled until it holds a second entry.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard guard(refreshLock);
            if (refreshes.size() >= 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The callback records its line before it returns its answer, so a publication sent by mistake
    // would come shortly after the second entry. The pause gives it time to show up in the count,
    // which has to stay at the one from the first job.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::size_t publications = 0;
    for (const std::string& name : sentMethods())
        if (name == "library.transcriptPublished") ++publications;
    EXPECT_EQ(publications, 1u);
}

// Shutdown is final: a root cannot be opened again on the same handler, while closing one still
// succeeds. TearDown then calls shutdown once more, so a repeated call has to be harmless.
TEST_F(AnalysisJobsWire, AfterShutdownEveryQueueIsGone) {
    build();
    ASSERT_EQ(result("analysisJobs.open", openParams()), "{}");
    handler->shutdown();
    const std::string stopped = errorOf(MeetingAnalysisJobs::stoppedMessage);
    EXPECT_EQ(error("analysisJobs.list", rootParams()), stopped);
    EXPECT_EQ(error("analysisJobs.open", openParams()), stopped);
    EXPECT_EQ(handler->queueOf(root), nullptr);
    EXPECT_EQ(result("analysisJobs.close", rootParams()), "{}");
}

// A call stuck in the file system does not hold the close past its bound: the
// call still answers once it goes on, and the handler then goes without a
// call of it left running.
TEST_F(AnalysisJobsWire, ShutdownWaitsForABlockedCallOnlyItsBound) {
    using namespace std::chrono_literals;
    // Set before build(), which copies it. It is short enough to keep the test quick and is the
    // lower limit expected for the shutdown below.
    shutdownWait = 300ms;
    build();
    ASSERT_EQ(result("analysisJobs.open", openParams()), "{}");
    const std::string preferences = settings + "/" + AnalysisPreferencesStore::fileName;
    Gate gate;
    // Installed after the open, so only the request below can be caught. Both the folder and the
    // file are matched, so the call stops at whichever it touches first.
    files->hook = [&](const std::string&, const std::string& target) {
        if (target == settings || target == preferences) gate.pass();
    };
    // Sent directly, since call() would wait for a reply that cannot come while the gate is shut.
    // The id 99 is checked when the frame is read at last.
    shell->send(R"({"jsonrpc":"2.0","id":99,"method":"analysisJobs.getPreferences","params":)" + rootParams() + "}");
    // Shutdown must not start before the call is inside the gate; otherwise it could find nothing
    // running and return at once.
    ASSERT_TRUE(gate.awaitWaiting()) << "the call never read the preferences";

    // The hook holds the call during the shutdown, so what ends the wait has to be the bound of
    // 300 ms and not the call. The release is handed over as well, so that a shutdown without a
    // working bound does not leave the test hanging.
    const auto end = test::endWithin(
        60s, [this] { handler->shutdown(); }, [&gate] { gate.release(); });
    gate.release();
    ASSERT_TRUE(test::endedAfter(end, 300ms, 30s)) << "shutdown waited for the blocked call";

    // Shutdown has returned, yet the call that was let go must still deliver its frame, and with
    // the real preferences, not with an error.
    const auto frame = shell->frameText();
    ASSERT_TRUE(frame.has_value()) << "the blocked call never answered";
    const JSValue reply = JSValue::parse(*frame);
    EXPECT_EQ(reply["id"]->compact(), "99");
    ASSERT_NE(reply["result"], nullptr) << *frame;
    EXPECT_NE(reply["result"]->object()->get("preferences"), nullptr) << *frame;
    // The hook refers to the local gate, so it is taken away before the gate goes out of scope.
    // The shell and then the handler are dropped here too, while the gate still exists; TearDown
    // accepts both being gone.
    files->hook = nullptr;
    shell.reset();
    handler.reset();
}

// A call past those running and those waiting for a thread is refused as
// busy, not as a failed call, and none of the calls taken is lost.
TEST_F(AnalysisJobsWire, ACallPastTheWaitingOnesIsRefusedAsBusy) {
    build();
    ASSERT_EQ(result("analysisJobs.open", openParams()), "{}");
    // This file and its folder are where getPreferences touches the disk, so the hook can hold the
    // call there while it runs.
    const std::string preferences = settings + "/" + AnalysisPreferencesStore::fileName;
    // Shared with the hook: calls reach it until the hook is taken away.
    const auto gate = std::make_shared<Gate>();
    files->hook = [this, gate, preferences](const std::string&, const std::string& target) {
        if (target == settings || target == preferences) gate->pass();
    };
    // The first call reads the preferences in the gate; the other held ones wait for the store's lock it holds.
    ASSERT_NO_FATAL_FAILURE(test::busyCallBurst(
        *shell, *gate, 1,
        [this](int callId) {
            // The burst chooses the ids and has several requests outstanding at once, so call()
            // cannot be used: it has its own counter and waits for each reply before the next
            // request.
            return R"({"jsonrpc":"2.0","id":)" + std::to_string(callId) +
                   R"(,"method":"analysisJobs.getPreferences","params":)" + rootParams() + "}";
        },
        [this] { return handler->callsRunning(); }));
    files->hook = nullptr;
}

// A title step that ignores the close holds its lane past the bound as well:
// shutdown returns at the bound, the step still ends, its lane gives the lease
// back, and the handler then goes with no lane of it left running.
TEST_F(AnalysisJobsWire, ShutdownWaitsForARunningLaneOnlyItsBound) {
    using namespace std::chrono_literals;
    shutdownWait = 300ms;
    // Declared before build(), because the provider made there keeps a reference to it. Resetting
    // the handler at the end of the test, still within the life of the gate, ends that use.
    Gate gate;
    build(std::make_shared<HeldTitles>(gate));
    writeMeeting(uuid(1), {"We planned the budget."});
    ASSERT_EQ(result("analysisJobs.open", openParams(R"({"store":"jobs","root":"ROOT"})", true)), "{}");
    // Taken now because queueOf gives null once the handler is shut down, while the lease still
    // has to be watched after that.
    const fs::path lease = handler->queueOf(root)->store->folder().leasePath();
    const JSValue queued =
        JSValue::parse(result("analysisJobs.suggestTitle", rootParams(R"(,"meetingId":")" + uuid(1) + "\"")));
    ASSERT_EQ(*(*queued["result"])["status"], JSValue("queued")) << queued.compact();
    // The queued reply does not mean that the step runs yet. Only a step that has reached the gate
    // makes the shutdown meet a busy lane.
    ASSERT_TRUE(gate.awaitWaiting()) << "the title step never ran";

    const auto end = test::endWithin(
        60s, [this] { handler->shutdown(); }, [&gate] { gate.release(); });
    ASSERT_TRUE(test::endedAfter(end, 300ms, 30s)) << "shutdown waited for the running lane";
    // The step has not ended, so its lane may still write into the job folder. Giving the lease
    // back at the bound would free the folder for another holder while this one is still at work.
    EXPECT_TRUE(fs::exists(lease)) << "the lane still writes under the lease";

    gate.release();
    // The lane gives the lease back on its own after the step ends, with no notification to wait
    // for, so the file is polled for up to 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (fs::exists(lease) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(fs::exists(lease)) << "the lane never gave the lease back";
    shell.reset();
    // With the lease returned, the handler is dropped here and not in TearDown, because the held
    // provider refers to the gate of this test.
    handler.reset();
}

}  // namespace analysis_jobs_handler_tests
}  // namespace orvane

namespace orvane {
namespace analysis_jobs_handler_tests {

// A failure passes unchanged only if it has the handler's own error type, is at most 512 UTF-16
// units long and is free of line breaks and invisible characters; otherwise the caller sees the
// generic message.
TEST(AnalysisJobsFailures, OnlyShortPrintableOwnMessagesReachTheCaller) {
    // Throws the mapped failure again to look at its type. A result of any other type gives
    // "<other>", which no case expects, so the mapping must always end in a
    // MeetingAnalysisJobsError.
    const auto seen = [](std::exception_ptr failure) {
        try {
            std::rethrow_exception(MeetingAnalysisJobsHandler::mapped(failure));
        } catch (const MeetingAnalysisJobsError& error) {
            return error.message();
        } catch (...) {
        }
        return std::string("<other>");
    };
    const auto own = [](std::string message) { return std::make_exception_ptr(MeetingAnalysisJobsError(message)); };
    const std::string generic = MeetingAnalysisJobsHandler::genericMessage;
    std::string pairs;  // 256 surrogate pairs: 512 UTF-16 units
    // Each character is one code point, two UTF-16 units and four UTF-8 bytes, so the text has 256
    // code points, 512 units and 1024 bytes. A limit counted in bytes would refuse it, and one
    // counted in code points would let the 513 units of the next case through; only counting units
    // gives both expected results.
    for (int n = 0; n < 256; ++n) pairs += "\U0001F600";
    // The lengths are tried on both sides of the limit, once in plain letters and once in pairs.
    // U+2028 and U+200B are no ASCII control characters, so a check for those alone would miss
    // them. The store's error has a harmless sentence and is still replaced, because its type
    // decides and not its text.
    struct Case {
        const char* name;
        std::exception_ptr failure;
        std::string expected;
    } cases[] = {
        {"an own sentence", own("The meeting analysis job was not found."), "The meeting analysis job was not found."},
        {"512 units", own(std::string(512, 'a')), std::string(512, 'a')},
        {"513 units", own(std::string(513, 'a')), generic},
        {"512 units in pairs", own(pairs), pairs},
        {"513 units with pairs", own(pairs + "a"), generic},
        {"a line feed", own("Stopped.\nRetry."), generic},
        {"a line separator", own("Stopped.\u2028Retry."), generic},
        {"a format character", own("Stopped.\u200BRetry."), generic},
        {"the store's error", std::make_exception_ptr(AnalysisJobError("Automatic meeting analysis has stopped.")),
         generic},
        {"a foreign error", std::make_exception_ptr(std::runtime_error("disk")), generic},
    };
    for (const Case& c : cases) EXPECT_EQ(seen(c.failure), c.expected) << c.name;
}

TEST_F(AnalysisJobsWire, AQueueOpenedDuringARecordingWaitsForItsEnd) {
    build();
    writeMeeting(uuid(1), {"We planned the budget."});
    // Taken before the queue exists, so the new queue has to learn of a recording that is already
    // under way and cannot rely on being told when one starts.
    const AudioWork::Lease recording = work->suspendForRecording();
    ASSERT_EQ(result("analysisJobs.open", openParams()), "{}");
    const std::string request = R"(,"request":{"meetingId":")" + uuid(1) + R"(","kinds":["category"]})";
    ASSERT_NE(result("analysisJobs.enqueue", rootParams(request)).find("\"queued\""), std::string::npos);
    // Enough time for a queue that ignored the recording to start the task, which the two checks
    // below would then notice.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Asks for the list anew on each call and reads the category task of the first job, the only
    // one enqueued here.
    const auto state = [&] {
        const JSValue listed = JSValue::parse(result("analysisJobs.list", rootParams()));
        return *(*(*(*listed["jobs"]->array())[0]["tasks"])["category"])["state"]->string();
    };
    // Whether the category task was ever started.
    const auto started = [&] {
        // The start time separates a task that was begun from one that was only given a final
        // state, which the state alone would not show.
        const JSValue listed = JSValue::parse(result("analysisJobs.list", rootParams()));
        return (*(*(*listed["jobs"]->array())[0]["tasks"])["category"])["startedAt"] ? std::string("startedAt")
                                                                                     : std::string();
    };
    EXPECT_EQ(state(), "queued");
    EXPECT_EQ(started(), "");
    recording.release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The states in which the task is still waiting or at work; the loop ends at the first state
    // outside this set or after 60 seconds.
    const std::set<std::string> running{"queued", "starting", "processing"};
    while (running.contains(state()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The attempt starts once the recording ended; the services of this
    // fixture refuse it, which is all the test needs.
    EXPECT_EQ(state(), "failed");
    // Together with the empty value before the release, this shows that the attempt began only
    // after the recording had ended.
    EXPECT_EQ(started(), "startedAt");
}

}  // namespace analysis_jobs_handler_tests
}  // namespace orvane

namespace orvane {
namespace analysis_jobs_handler_tests {

// A recording may not begin while a speaker preparation is still at work. The preparation is
// stopped half way, the recording start is shown to wait for it, and once it goes on the start
// succeeds and the task ends as interrupted.
TEST_F(AnalysisJobsWire, ARecordingStartWaitsForARunningSpeakerPreparation) {
    // The preparation is held inside the speaker start, where it looks for
    // the meeting's saved audio versions.
    std::atomic<bool> armed{false}, held{false}, letGo{false};
    files->hook = [&](const std::string&, const std::string& target) {
        // The order of the conditions matters: held is set only by a call that comes after arming
        // and touches an audio-revisions path. Of those, exchange lets just the first one see
        // false and stay; later ones pass freely.
        if (!armed || !target.ends_with("/audio-revisions") || held.exchange(true)) return;
        while (!letGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    build();
    writeMeeting(uuid(1), {"We planned the budget."});
    ASSERT_EQ(result("analysisJobs.open", openParams()), "{}");
    // Armed only after the meeting is written and the queue is open, so that the setup itself
    // cannot be caught by the hook.
    armed = true;
    const std::string request = R"(,"request":{"meetingId":")" + uuid(1) + R"(","kinds":["speakers"]})";
    ASSERT_NE(result("analysisJobs.enqueue", rootParams(request)).find("\"job\""), std::string::npos);
    // Polls every 5 ms and asks once more after the deadline, so a condition that turns true at
    // the last moment still counts.
    const auto until = [](const std::function<bool()>& condition, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return condition();
    };
    // From here on the preparation is known to be inside the speaker start, so the recording below
    // surely meets it there.
    ASSERT_TRUE(until([&] { return held.load(); }, std::chrono::seconds(30)));

    // The suspension is announced first and the waiting comes second, as its own step. The
    // announcement returns even though the preparation is still running.
    const AudioWork::Lease intent = work->suspendForRecording();
    std::atomic<bool> prepared{false}, refused{false};
    // Runs in its own thread because prepareForRecording is expected to block until the
    // preparation is let go, and that is done from this one.
    std::thread start([&] {
        try {
            work->prepareForRecording();
        } catch (...) {
            refused = true;
        }
        // Set after a refusal as well, so prepared means only that the call has ended; refused
        // tells how. It is written last, so whoever sees prepared also sees the final value of
        // refused.
        prepared = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Between the start of the thread and its join only EXPECT checks are used: an ASSERT would
    // leave the function with the thread still joinable, and destroying it would end the whole
    // process.
    EXPECT_FALSE(prepared.load());
    letGo = true;
    EXPECT_TRUE(until([&] { return prepared.load(); }, std::chrono::seconds(30)));
    start.join();
    EXPECT_FALSE(refused.load());
    const JSValue listed = JSValue::parse(result("analysisJobs.list", rootParams()));
    const JSValue& speakersTask = *(*(*listed["jobs"]->array())[0]["tasks"])["speakers"];
    // The task is marked as interrupted and not as failed, so the recording is recorded as the
    // reason and not an error of the speaker service.
    EXPECT_EQ(*speakersTask["state"], JSValue("interrupted")) << speakersTask.compact();
    intent.release();
}

// The gateway passes these requests on as they are, so the queue's checks
// are what their records say: every accepted example gets past the queue's
// refusal of a malformed request, every refused example gets exactly it, and
// the preferences answered are a record of them.
TEST_F(AnalysisJobsWire, RequestsTheWindowPassesOnAgreeWithTheirRecords) {
    build();
    ASSERT_EQ(result("analysisJobs.open", openParams()), "{}");
    std::ifstream file(test::builtPath(ORVANE_WIRE_EXAMPLES), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    const JSONValue examples = JSONValue::parse(text.str());
    const WireSchemaValidator schemas;
    // One request to compare: the method, the member of its params that holds the value, and the
    // record in the wire schema that describes this value.
    struct Row {
        const char* method;
        const char* key;
        const char* record;
    };
    for (const Row& row : {Row{"analysisJobs.enqueue", "request", "MeetingAnalysisEnqueueRequest"},
                           Row{"analysisJobs.retry", "request", "MeetingAnalysisRetryRequest"},
                           Row{"analysisJobs.savePreferences", "preferences", "MeetingAnalysisPreferences"}}) {
        SCOPED_TRACE(row.method);
        // The value goes in as raw JSON text, so malformed examples reach the handler just as they
        // are written.
        const auto send = [&](const std::string& value) {
            return call(row.method, rootParams(",\"" + std::string(row.key) + "\":" + value));
        };
        // A bare number fits none of the three records, so its reply shows how this method refuses
        // a malformed request. That text is the yardstick for the examples below and is taken anew
        // for each method.
        const JSValue probe = send("7");
        ASSERT_NE(probe["error"], nullptr) << probe.compact();
        const std::string refusal = probe["error"]->compact();
        const JSONValue* sets = examples[row.record];
        ASSERT_NE(sets, nullptr);
        for (const JSONValue& example : *(*sets)["accepted"]->array()) {
            SCOPED_TRACE("accepted " + example.serialized());
            const JSValue reply = send(example.serialized());
            // An accepted example may still fail for another reason, since it can name a meeting
            // or job that does not exist here. Only the refusal for a malformed request would
            // contradict the record.
            if (const JSValue* error = reply["error"]) {
                EXPECT_NE(error->compact(), refusal);
            } else if (std::string_view(row.key) == "preferences") {
                EXPECT_TRUE(schemas.accepts(JSONValue::from(*(*reply["result"])["preferences"]), row.record))
                    << reply.compact();
            }
        }
        for (const JSONValue& example : *(*sets)["refused"]->array()) {
            SCOPED_TRACE("refused " + example.serialized());
            const JSValue reply = send(example.serialized());
            // An example that is wrongly taken has no error, so the whole reply is compared
            // instead; it differs from the refusal and is printed.
            EXPECT_EQ(reply["error"] ? reply["error"]->compact() : reply.compact(), refusal);
        }
    }
    // Read once more after the saved and the refused examples, so what the store now holds has to
    // be a valid record too, and not only the replies to the saves.
    const JSValue read = call("analysisJobs.getPreferences", rootParams());
    ASSERT_NE(read["result"], nullptr) << read.compact();
    EXPECT_TRUE(schemas.accepts(JSONValue::from(*(*read["result"])["preferences"]), "MeetingAnalysisPreferences"))
        << read.compact();
}

}  // namespace analysis_jobs_handler_tests
}  // namespace orvane
