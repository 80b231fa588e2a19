#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "CoreDomain/TranscriptComposition/TranscriptCompositionHandler.hpp"
#include "CoreDomain/Errors/CoreBusy.hpp"
#include "CoreDomain/Threads/CoreForeground.hpp"
#include "CoreDomain/Threads/CoreThreadName.hpp"
#include "CoreDomain/Playback/PlaybackHandler.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "CoreDomain/Library/LibraryFixtures.hpp"
#include "support/CoreShell.hpp"
#include "support/BoundedWaits.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/RefusedThreads.hpp"
#include "support/WaitUntil.hpp"

namespace orvane {
namespace {

using namespace library_fixtures;
using testing::CoreShell;

constexpr std::int64_t kNow = 1'772'370'000'000;  // 2026-03-01T13:00:00.000Z

// Holds the first file operation under a path prefix until released, and
// counts the operations under it.
class FileGate {
public:
    void hold(std::string prefix) {
        std::lock_guard guard(lock_);
        prefix_ = std::move(prefix);
        armed_ = true;
        entered_ = released_ = false;
    }
    void count(std::string prefix) {
        std::lock_guard guard(lock_);
        counted_ = std::move(prefix);
        touched_ = 0;
    }
    bool waitEntered() {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return entered_; });
    }
    void release() {
        std::lock_guard guard(lock_);
        released_ = true;
        armed_ = false;
        changed_.notify_all();
    }
    int touched() {
        std::lock_guard guard(lock_);
        return touched_;
    }
    void operator()(const std::string& target) {
        std::unique_lock guard(lock_);
        if (!counted_.empty() && target.rfind(counted_, 0) == 0) ++touched_;
        if (!armed_ || entered_ || target.rfind(prefix_, 0) != 0) return;
        entered_ = true;
        changed_.notify_all();
        changed_.wait(guard, [&] { return released_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::string prefix_;
    std::string counted_;
    bool armed_ = false;
    bool entered_ = false;
    bool released_ = false;
    int touched_ = 0;
};

// A call a user waits on, counted on a thread of its own from construction
// until released.
class HeldCall {
public:
    HeldCall() {
        thread_ = std::thread([this] {
            const CoreForeground::Call call;
            std::unique_lock guard(lock_);
            counted_ = true;
            changed_.notify_all();
            // Ends at the latest as this goes.
            changed_.wait(guard, [&] { return released_; });
        });
        std::unique_lock guard(lock_);
        if (!changed_.wait_for(guard, testing::generousWait, [&] { return counted_; }))
            ADD_FAILURE() << "waited " << testing::generousWait.count() << " s for a held call to be counted";
    }
    ~HeldCall() {
        release();
        thread_.join();
    }
    HeldCall(const HeldCall&) = delete;
    HeldCall& operator=(const HeldCall&) = delete;
    void release() {
        std::lock_guard guard(lock_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool counted_ = false;
    bool released_ = false;
    std::thread thread_;
};

// The handler over the real library, revisions, speakers, analysis-records
// and playback handlers of two library folders, served by an in-process core.
class CompositionWire : public ::testing::Test {
protected:
    // A reading ahead runs at the lowest priority, which a busy machine may
    // leave it for seconds on end: only a hang ends a wait for it.
    static constexpr std::chrono::seconds readingAheadGuard{60};
    test::TempFolder folder{"orvane-composition-wire"};
    std::string rootA = fs::canonical(folder.path()).string() + "/a";
    std::string rootB = fs::canonical(folder.path()).string() + "/b";
    std::shared_ptr<test::DelegatingFileSystem> files = std::make_shared<test::DelegatingFileSystem>();
    FileGate gate;
    CoreOutput notifications{-1};
    PosixProcessRunner runner;
    int nextId = 700;
    std::shared_ptr<TranscriptRevisionsHandler> revisions;
    std::shared_ptr<MeetingLibraryHandler> library;
    std::shared_ptr<PlaybackHandler> playback;
    std::shared_ptr<SpeakersHandler> speakers;
    std::shared_ptr<MeetingAnalysisRecordsHandler> analysis;
    std::shared_ptr<std::promise<void>> handlerEnded = std::make_shared<std::promise<void>>();
    std::shared_ptr<TranscriptCompositionHandler> handler;
    std::unique_ptr<CoreShell> shell;
    int id = 0;
    const std::string meetingId = uuid(1);

    void SetUp() override {
        for (const std::string& root : {rootA, rootB}) writeMeeting(root, meetingId);
        files->hook = [this](const std::string&, const std::string& target) { gate(target); };
        const auto now = [] { return kNow; };
        const auto makeID = [this] { return uuid(nextId++); };
        revisions = std::make_shared<TranscriptRevisionsHandler>(files, now, makeID);
        library = std::make_shared<MeetingLibraryHandler>(files, revisions, now, "/home/ana", makeID);
        playback = std::make_shared<PlaybackHandler>(files);
        SpeakersEnvironment environment;
        environment.runner = std::shared_ptr<PosixProcessRunner>(&runner, [](PosixProcessRunner*) {});
        environment.nowMs = now;
        environment.makeID = makeID;
        speakers = std::make_shared<SpeakersHandler>(environment, files, playback, library, notifications);
        analysis = std::make_shared<MeetingAnalysisRecordsHandler>(files, library);
        handler = std::shared_ptr<TranscriptCompositionHandler>(
            new TranscriptCompositionHandler(files, library, revisions, speakers, analysis, now),
            [ended = handlerEnded](TranscriptCompositionHandler* gone) {
                delete gone;
                ended->set_value();
            });
        shell = CoreShell::inProcess({handler, analysis, speakers, library, revisions, playback});
        ASSERT_TRUE(shell->frameText().has_value());
    }
    void TearDown() override {
        gate.release();
        endHandler();
    }
    // The handler's end waits for every reading ahead it started, and those
    // call the hook with what the fixture holds: it goes first. A search's
    // thread may hold it a moment after its answer.
    void endHandler() {
        shell.reset();
        if (!handler) return;
        const std::future<void> ended = handlerEnded->get_future();
        handler.reset();
        EXPECT_EQ(ended.wait_for(readingAheadGuard), std::future_status::ready)
            << "waited " << readingAheadGuard.count() << " s for the handler and its readings ahead to end";
    }

    static void writeMeeting(const std::string& root, const std::string& id) {
        fs::create_directories(fs::path(root) / id);
        writeFile(fs::path(root) / id / "manifest.json", JSValue(manifestOf(id)).pretty() + "\n");
        writeFile(fs::path(root) / id / "transcript.json",
                  transcriptOf(id, {segment("1", 0, "Hello"), segment("2", 1000, "there")}).compact());
    }
    std::string manifestText(const std::string& root = "") const {
        return readFile(fs::path(root.empty() ? rootA : root) / meetingId / "manifest.json");
    }
    JSValue currentTranscript(const std::string& root = "") const {
        const JSValue manifest = json(manifestText(root));
        return manifest["currentTranscript"] ? *manifest["currentTranscript"] : JSValue(nullptr);
    }

    // Sends a request and returns its id; the reply is read separately.
    int send(std::string_view method, const std::string& params) {
        shell->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" + std::string(method) +
                    R"(","params":)" + params + "}");
        return id;
    }
    JSValue reply() {
        const auto frame = shell->frameText();
        return frame ? json(*frame) : JSValue("no frame");
    }
    JSValue call(std::string_view method, const std::string& params) {
        send(method, params);
        return reply();
    }
    // The error message of a reply, or "ok".
    static std::string outcome(const JSValue& frame) {
        if (const JSValue* error = frame["error"]) return (*error)["message"] ? *(*error)["message"]->string() : "?";
        return frame["result"] ? "ok" : frame.compact();
    }
    std::string meeting(const std::string& root, const std::string& rest = "") const {
        return R"({"root":")" + root + R"(","meetingId":")" + meetingId + "\"" + rest + "}";
    }
    std::string digestOf(const std::string& root) const {
        return TranscriptRevisionStore::sha256(readFile(fs::path(root) / meetingId / "transcript.json"));
    }
};

int idOf(const JSValue& frame) {
    return frame["id"] && frame["id"]->number() ? static_cast<int>(*frame["id"]->number()) : -1;
}

TEST_F(CompositionWire, MethodsAndRequestChecks) {
    std::vector<std::string> names;
    for (const CoreMethod& method : handler->methods()) names.push_back(method.name);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "library.get", "library.captureTranscriptSnapshot", "library.publishCurrentTranscript",
                         "library.refreshCurrentTranscript", "library.correctTranscript", "library.beginPreparation",
                         "library.ensureCurrentTranscript", "library.failPreparation", "library.search"}));

    const std::string invalid = "Invalid meeting library request.";
    const std::string relative = "The meeting library directory must be absolute.";
    struct Case {
        const char* method;
        std::string params;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"library.get", R"({"root":"lib","meetingId":")" + meetingId + "\"}", relative},
        {"library.search", R"({"root":"lib","query":"hello"})", relative},
        {"library.get", R"({"meetingId":")" + meetingId + "\"}", invalid},
        {"library.get", R"({"root":")" + rootA + R"(","meetingId":7})", invalid},
        {"library.get", R"(["root"])", invalid},
        {"library.search", R"({"query":"hello"})", invalid},
        {"library.captureTranscriptSnapshot", meeting(rootA, R"(,"preferCurrent":"yes")"), invalid},
        {"library.publishCurrentTranscript", meeting(rootA, R"(,"publishedAt":5)"), invalid},
        {"library.refreshCurrentTranscript", meeting(rootA), invalid},
        {"library.correctTranscript", meeting(rootA, R"(,"transcriptSha256":"x")"), invalid},
        {"library.beginPreparation", meeting(rootA, R"(,"firstUsableTranscriptAt":"x")"), invalid},
        {"library.failPreparation", meeting(rootA, R"(,"reason":"tired")"), invalid},
        {"library.ensureCurrentTranscript", R"({"root":")" + rootA + R"(","meetingId":null})", invalid},
    };
    gate.count(rootA);
    for (const Case& c : cases) EXPECT_EQ(outcome(call(c.method, c.params)), c.message) << c.method << " " << c.params;
    EXPECT_EQ(gate.touched(), 0);
}

TEST_F(CompositionWire, WorkerMethodsRunInArrivalOrderWhileSearchesRunBeside) {
    gate.hold(rootA + "/");
    const int first = send("library.get", meeting(rootA));
    ASSERT_TRUE(gate.waitEntered());
    const int search = send("library.search", R"({"root":")" + rootB + R"(","query":"hello"})");
    const int second = send("library.get", meeting(rootB));
    const JSValue searched = reply();
    EXPECT_EQ(idOf(searched), search) << searched.compact();
    EXPECT_EQ((*searched["result"])["total"]->compact(), "1") << searched.compact();
    gate.release();
    const JSValue a = reply();
    const JSValue b = reply();
    EXPECT_EQ(idOf(a), first);
    EXPECT_EQ(idOf(b), second);
    EXPECT_EQ(outcome(a), "ok");
    EXPECT_EQ(outcome(b), "ok");
}

TEST_F(CompositionWire, ANewerSearchReplacesTheOlderOneOfAnyRoot) {
    gate.hold(rootA + "/");
    const int older = send("library.search", R"({"root":")" + rootA + R"(","query":"hello"})");
    ASSERT_TRUE(gate.waitEntered());
    const int newer = send("library.search", R"({"root":")" + rootB + R"(","query":"there"})");
    const JSValue answered = reply();
    EXPECT_EQ(idOf(answered), newer);
    EXPECT_EQ(outcome(answered), "ok");
    gate.release();
    const JSValue replaced = reply();
    EXPECT_EQ(idOf(replaced), older);
    EXPECT_EQ(outcome(replaced), "A newer search replaced this request.");
}

// A search still reading when the core ends and lets go of the handler goes
// on with what it shares, answers, and then lets go of it.
TEST_F(CompositionWire, ASearchOutlivesTheHandler) {
    std::optional<CoreMethod> search;
    for (CoreMethod& method : handler->methods())
        if (method.name == "library.search") search = method;
    ASSERT_TRUE(search);
    auto answered = std::make_shared<std::promise<bool>>();
    auto outcome = answered->get_future();
    auto reply = std::make_shared<CoreReply>(
        [answered](CoreReply::Outcome result) { answered->set_value(result.index() == 0); });
    gate.hold(rootA + "/");
    std::get<CoreMethod::Ordered>(search->body).call(json(R"({"root":")" + rootA + R"(","query":"hello"})"), reply);
    reply.reset();
    search.reset();
    ASSERT_TRUE(gate.waitEntered());
    shell.reset();
    // Watched through the file system: a weak pointer would keep the handler's memory.
    handler.reset();
    revisions.reset();
    library.reset();
    playback.reset();
    speakers.reset();
    analysis.reset();
    gate.release();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(outcome.get());
    // Every owner of the file system but this test lets go once the search has ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (files.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(files.use_count(), 1);
}

TEST_F(CompositionWire, PublicationRefreshAndPreparation) {
    // Without a publication the pin has no snapshot: the library's detail as it is.
    const JSValue pinned = call("library.ensureCurrentTranscript", meeting(rootA));
    ASSERT_EQ(outcome(pinned), "ok") << pinned.compact();
    EXPECT_EQ((*pinned["result"])["detail"]->object()->get("transcriptDocument"), nullptr);

    const std::string at = "2026-03-02T08:00:00.000Z";
    const JSValue published =
        call("library.publishCurrentTranscript", meeting(rootA, R"(,"publishedAt":")" + at + "\""));
    ASSERT_EQ(outcome(published), "ok") << published.compact();
    EXPECT_EQ((*published["result"])["published"]->compact(), "true");
    EXPECT_EQ(published["result"]->compact().rfind(R"({"detail":{)", 0), 0u);
    EXPECT_EQ(*currentTranscript()["publishedAt"]->string(), at);
    const std::string snapshot = *currentTranscript()["transcriptSnapshotId"]->string();

    // With a snapshot, the pin answers the verified snapshot view.
    const JSValue verified = call("library.ensureCurrentTranscript", meeting(rootA));
    const JSObject& view = *(*verified["result"])["detail"]->object();
    EXPECT_TRUE(view.get("transcriptDocument"));
    EXPECT_EQ(view.get("transcriptSnapshotId")->compact(), JSValue(snapshot).compact());
    EXPECT_EQ(view.get("transcriptSnapshotUnavailable"), nullptr);

    // A digest that is no longer current: the current detail, nothing committed.
    const std::string before = manifestText();
    const JSValue stale = call("library.refreshCurrentTranscript",
                               meeting(rootA, R"(,"transcriptSha256":")" + std::string(64, 'e') + "\""));
    ASSERT_EQ(outcome(stale), "ok") << stale.compact();
    EXPECT_EQ((*stale["result"])["published"]->compact(), "false");
    EXPECT_EQ(*(*(*stale["result"])["detail"])["transcriptSha256"]->string(), digestOf(rootA));
    EXPECT_EQ(manifestText(), before);
    EXPECT_FALSE(handler->refreshCurrentTranscript(rootA, meetingId, std::string(64, 'e'), std::nullopt));
    EXPECT_EQ(manifestText(), before);
    EXPECT_THROW(handler->refreshCurrentTranscript(rootA, uuid(99), digestOf(rootA), std::nullopt),
                 MeetingLibraryError);

    // In process the composition's clock gives the time.
    const auto inProcess = handler->publishCurrentTranscript(rootB, meetingId, std::nullopt);
    EXPECT_TRUE(inProcess.published);
    EXPECT_EQ(*currentTranscript(rootB)["publishedAt"]->string(), "2026-03-01T13:00:00.000Z");
    EXPECT_EQ(inProcess.detail.get("transcriptSnapshotId")->compact(),
              currentTranscript(rootB)["transcriptSnapshotId"]->compact());

    // The same digest again republishes: a refresh of the current transcript commits.
    EXPECT_TRUE(handler->refreshCurrentTranscript(rootB, meetingId, digestOf(rootB), std::nullopt));
}

TEST_F(CompositionWire, ACorrectionOfAMalformedMeetingSavesNothingAndLeavesTheLockFree) {
    const JSValue refused =
        call("library.correctTranscript", R"({"root":")" + rootA + R"(","meetingId":"abc","transcriptSha256":")" +
                                              digestOf(rootA) + R"(","corrections":[]})");
    EXPECT_EQ(outcome(refused), "Invalid meeting identifier.");
    EXPECT_FALSE(fs::exists(fs::path(rootA) / meetingId / "transcript-revisions"));
    // The store's lock was let go: its next operation runs.
    const JSValue read = call(
        "library.beginPreparation",
        meeting(rootA,
                R"(,"firstUsableTranscriptAt":"2026-03-01T12:00:00.000Z","deadlineAt":"2026-03-01T12:05:00.000Z")"));
    EXPECT_EQ(outcome(read), "ok") << read.compact();
    EXPECT_EQ((*(*(*read["result"])["detail"])["preparation"])["deadlineAt"]->compact(),
              R"("2026-03-01T12:05:00.000Z")");
    const JSValue failed = call("library.failPreparation", meeting(rootA, R"(,"reason":"unavailable")"));
    EXPECT_EQ(outcome(failed), "ok") << failed.compact();
}

TEST_F(CompositionWire, CompositionsPerRootTextAndNoWaitOnTheWorkerItself) {
    EXPECT_NE(handler->composition(rootA), handler->composition(rootA + "/"));
    EXPECT_EQ(handler->composition(rootA), handler->composition(rootA));
    EXPECT_THROW(handler->composition("a"), MeetingLibraryError);

    const JSObject params{{"meetingId", JSValue(meetingId)}};
    EXPECT_THROW(handler->perform(rootA, [&](TranscriptComposition&) { return handler->detail(rootA, params); }),
                 std::logic_error);
    // The worker goes on after the refusal.
    EXPECT_EQ(handler->detail(rootA, params).get("id")->compact(), JSValue(meetingId).compact());
}

// Eight meetings of the first folder, each corrected once and published.
class WarmedSearchWire : public CompositionWire {
protected:
    static constexpr int meetings = 8;
    // The file operations under the first folder's revision folders seen
    // since `counting` was set.
    std::atomic<bool> counting{false};
    std::atomic<int> revisionReads{0};
    // The first folder's names read.
    std::atomic<int> rootNamings{0};
    // While set, every reading that names the first folder waits there;
    // `namingsHeld` counts those waiting.
    std::mutex namingLock;
    std::condition_variable namingChanged;
    bool holdNamings = false;
    int namingsHeld = 0;

    void SetUp() override {
        CompositionWire::SetUp();
        // What a search keeps is read below the open folder.
        files->relativeOpens = true;
        for (int n = 2; n <= meetings; ++n) writeMeeting(rootA, uuid(n));
        for (int n = 1; n <= meetings; ++n) {
            const std::string digest =
                TranscriptRevisionStore::sha256(readFile(fs::path(rootA) / uuid(n) / "transcript.json"));
            const JSValue corrected =
                call("library.correctTranscript",
                     R"({"root":")" + rootA + R"(","meetingId":")" + uuid(n) + R"(","transcriptSha256":")" + digest +
                         R"(","corrections":[{"source":"microphone","segmentId":"1","text":"Hello again"}]})");
            ASSERT_EQ(outcome(corrected), "ok") << corrected.compact();
        }
        // Files whose times lie further back than the file systems' step are
        // taken as their looks say.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // Only the first folder holds these meetings. The reading ahead names
        // them before it reads any: that is held by the gate when it is armed.
        files->hook = [this](const std::string& operation, const std::string& target) {
            if (operation == "entries" && target == rootA) {
                ++rootNamings;
                gate(target);
                std::unique_lock guard(namingLock);
                ++namingsHeld;
                namingChanged.notify_all();
                namingChanged.wait(guard, [this] { return !holdNamings; });
                --namingsHeld;
                namingChanged.notify_all();
            }
            if (!ownMeeting(target)) return;
            if (counting && target.find("/transcript-revisions") != std::string::npos) ++revisionReads;
        };
    }
    // A test that failed while the namings were held lets them go, so that
    // the readings can end.
    void TearDown() override {
        {
            std::lock_guard guard(namingLock);
            holdNamings = false;
        }
        namingChanged.notify_all();
        CompositionWire::TearDown();
    }
    static bool ownMeeting(const std::string& target) {
        for (int n = 2; n <= meetings; ++n) {
            if (target.find(uuid(n)) != std::string::npos) return true;
        }
        return false;
    }
    std::size_t kept() { return handler->composition(rootA)->searched().size(); }
    // Whether the reading ahead came to keep every corrected meeting.
    static ::testing::AssertionResult allKept(TranscriptComposition& composition) {
        if (testing::waitUntil([&] { return composition.searched().size() == meetings; }, readingAheadGuard,
                               std::chrono::milliseconds(10)))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "waited " << readingAheadGuard.count() << " s for the reading ahead to keep all " << meetings
               << " meetings; " << composition.searched().size() << " kept";
    }
    ::testing::AssertionResult allKept() { return allKept(*handler->composition(rootA)); }
    // What was read ahead serves a search: every corrected meeting is kept,
    // and a search then scans each kept transcript instead of reading it.
    void expectReadAhead() {
        ASSERT_TRUE(allKept());
        const std::size_t scans = handler->composition(rootA)->searched().scans();
        const JSValue found = call("library.search", R"({"root":")" + rootA + R"(","query":"hello","limit":50})");
        ASSERT_NE(found["result"], nullptr) << found.compact();
        EXPECT_EQ(handler->composition(rootA)->searched().scans() - scans, static_cast<std::size_t>(meetings))
            << "the search scanned what was kept of every meeting";
    }
};

// The open reads ahead what a search keeps of every corrected meeting; the
// close stops that reading at its next meeting and lets go of what it kept;
// a search accepted meanwhile reads what is left itself.
TEST_F(WarmedSearchWire, TheOpenReadsAheadUntilTheCloseOrASearch) {
    // Read to the end, then closed: nothing of the folder stays kept.
    handler->libraryOpened(rootA);
    ASSERT_TRUE(allKept());
    const std::string search = R"({"root":")" + rootA + R"(","query":"hello","limit":50})";
    const std::size_t scans = handler->composition(rootA)->searched().scans();
    const JSValue warmed = call("library.search", search);
    EXPECT_EQ(handler->composition(rootA)->searched().scans() - scans, static_cast<std::size_t>(meetings));
    handler->libraryClosed(rootA);
    EXPECT_EQ(kept(), 0u);
    // Its answer is the one of a search that found nothing kept.
    EXPECT_EQ(call("library.search", search)["result"]->compact(), warmed["result"]->compact());
    handler->libraryClosed(rootA);
    EXPECT_EQ(kept(), 0u);

    struct Case {
        const char* name;
        std::function<void()> stop;
    };
    const std::vector<Case> cases{
        {"a close", [&] { handler->libraryClosed(rootA); }},
        {"another open", [&] { handler->libraryOpened(rootB); }},
        // Answered once accepted: the reading sees it at its next meeting.
        {"a search", [&] { call("library.search", R"({"root":")" + rootB + R"(","query":"hello"})"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handler->libraryClosed(rootA);
        gate.hold("");
        handler->libraryOpened(rootA);
        // Held before any meeting is read.
        ASSERT_TRUE(gate.waitEntered());
        counting = true;
        revisionReads = 0;
        std::promise<void> stopped;
        std::thread stopping([&] {
            c.stop();
            stopped.set_value();
        });
        // The reading is let go only once the stop has run; it waits for no meeting.
        EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        gate.release();
        stopping.join();
        // Each lets the reading end at its next meeting, on its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        handler->libraryClosed(rootB);
        handler->libraryClosed(rootA);
        EXPECT_EQ(revisionReads.load(), 0);
        EXPECT_EQ(kept(), 0u);
        counting = false;
    }
}

// A search's count drops before its reply is written: whoever reads the
// answer finds no call a user waits on still running for it.
TEST_F(CompositionWire, ASearchsCountDropsBeforeItsReplyIsWritten) {
    std::optional<CoreMethod> search;
    for (CoreMethod& method : handler->methods())
        if (method.name == "library.search") search = method;
    ASSERT_TRUE(search);
    auto answered = std::make_shared<std::promise<std::pair<bool, bool>>>();
    auto outcome = answered->get_future();
    auto reply = std::make_shared<CoreReply>([answered](CoreReply::Outcome result) {
        answered->set_value({result.index() == 0, CoreForeground::busy()});
    });
    std::get<CoreMethod::Ordered>(search->body).call(json(R"({"root":")" + rootA + R"(","query":"hello"})"), reply);
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto [answeredWithResult, busyAsWritten] = outcome.get();
    EXPECT_TRUE(answeredWithResult);
    EXPECT_FALSE(busyAsWritten);
}

// In a child whose thread creation the kernel refuses: 0 when a search,
// which runs on a thread of its own, is refused as busy, as any call the core
// has no thread for, and not failed as an internal error.
int refusedForLoad(TranscriptCompositionHandler& handler, const std::string& root) {
    std::optional<CoreMethod> search;
    for (CoreMethod& method : handler.methods())
        if (method.name == "library.search") search = method;
    if (!search) return 2;
    if (!test::refuseNewThreads()) return 3;
    std::optional<CoreReply::Outcome> outcome;
    auto reply = std::make_shared<CoreReply>([&](CoreReply::Outcome result) { outcome = std::move(result); });
    std::get<CoreMethod::Ordered>(search->body).call(json(R"({"root":")" + root + R"(","query":"hello"})"), reply);
    // Answered at once, on this thread.
    if (!outcome || outcome->index() != 1) return 4;
    const CoreRPCFailure* failure = std::get<CoreFailure>(*outcome).rpc();
    if (failure == nullptr) return 5;
    return failure->rpcCode() == CoreBusy::code && failure->message() == CoreBusy::text ? 0 : 6;
}

TEST_F(CompositionWire, ASearchThatFindsNoThreadIsRefusedAsBusy) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(refusedForLoad(*handler, rootA)), ::testing::ExitedWithCode(0), "");
}

// A search is a call a user waits on, also sent on its own: the work nobody
// waits on stands aside for each of its reads.
TEST_F(WarmedSearchWire, ASearchCountsAsACallAUserWaitsOnWhileItReads) {
    std::atomic<int> reads{0};
    std::atomic<int> aside{0};
    files->hook = [&](const std::string&, const std::string& target) {
        if (!ownMeeting(target)) return;
        ++reads;
        if (CoreForeground::busy()) ++aside;
    };
    const JSValue found = call("library.search", R"({"root":")" + rootA + R"(","query":"hello","limit":50})");
    files->hook = {};
    ASSERT_NE(found["result"], nullptr) << found.compact();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(aside.load(), reads.load());
    EXPECT_FALSE(CoreForeground::busy());
}

// The reading ahead begins once no call a user waits on runs: not even the
// folder's names are read before. The core's first open is the one it does
// not wait for, so that a search sent as that open answers finds it read; a
// later open, of the same library or another, it waits for.
TEST_F(WarmedSearchWire, TheReadingAheadWaitsForTheCallsAUserWaitsOnButTheCoresFirstOpen) {
    {
        const CoreForeground::Call first;
        handler->libraryOpened(rootA);
        expectReadAhead();
        handler->libraryClosed(rootA);
    }
    const auto nothingReadFor300ms = [&] {
        const int named = rootNamings.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(rootNamings.load(), named);
        EXPECT_EQ(kept(), 0u);
    };
    {
        std::optional<CoreForeground::Call> later;
        later.emplace();
        handler->libraryOpened(rootA);
        nothingReadFor300ms();
        later.reset();
        expectReadAhead();
        handler->libraryClosed(rootA);
    }
    HeldCall other;
    handler->libraryOpened(rootA);
    nothingReadFor300ms();
    other.release();
    expectReadAhead();
    handler->libraryClosed(rootA);
}

// Nobody waits on the reading ahead: every thread of it reads at the lowest
// priority, the helpers it starts as well as its own.
TEST_F(WarmedSearchWire, TheReadingAheadRunsAtTheLowestPriority) {
    if (::getpriority(PRIO_PROCESS, 0) >= 19) GTEST_SKIP() << "the tests run at the lowest priority already";
    std::mutex seenLock;
    std::map<pid_t, int> readers;
    files->hook = [&](const std::string&, const std::string& target) {
        if (!ownMeeting(target)) return;
        const pid_t thread = ::gettid();
        const int priority = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
        std::lock_guard guard(seenLock);
        readers[thread] = priority;
    };
    handler->libraryOpened(rootA);
    const ::testing::AssertionResult keptAll = allKept();
    // No reading calls the hook once the handler is gone.
    endHandler();
    ASSERT_TRUE(keptAll);
    std::lock_guard guard(seenLock);
    EXPECT_FALSE(readers.empty());
    for (const auto& [thread, priority] : readers) EXPECT_EQ(priority, 19) << "thread " << thread;
}

// A close, or the open of another library, does not wait for the meeting
// the reading holds: it stops at its next one, and what it kept after the
// close is let go at its end.
TEST_F(WarmedSearchWire, AnOpenOrACloseDoesNotWaitForTheMeetingBeingRead) {
    for (const bool close : {true, false}) {
        SCOPED_TRACE(close ? "a close" : "another open");
        gate.hold("");
        handler->libraryOpened(rootA);
        ASSERT_TRUE(gate.waitEntered());
        counting = true;
        revisionReads = 0;
        auto stopped = testing::aside([&] { close ? handler->libraryClosed(rootA) : handler->libraryOpened(rootB); });
        // Never done while the meeting is held, if it waited for it.
        const bool waited = stopped.wait_for(readingAheadGuard) != std::future_status::ready;
        gate.release();
        stopped.get();
        EXPECT_FALSE(waited);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(revisionReads.load(), 0);
        EXPECT_EQ(kept(), 0u);
        counting = false;
        handler->libraryClosed(rootB);
        handler->libraryClosed(rootA);
    }
}

// A library opened again, as a switch back to it does, keeps what its new
// reading ahead reads, though the reading its close stopped ends after that:
// what it lets go of at its end is then the open library's.
TEST_F(WarmedSearchWire, AReopenedLibraryKeepsWhatItsReadingAheadRead) {
    const std::string held = uuid(5);
    files->hook = [this, held](const std::string&, const std::string& target) {
        if (target.find(held) != std::string::npos) gate(held);
    };
    struct Case {
        const char* name;
        std::function<void(TranscriptCompositionHandler&)> between;
    };
    const std::vector<Case> cases{
        {"at once", [](TranscriptCompositionHandler&) {}},
        {"after another library",
         [&](TranscriptCompositionHandler& reading) {
             reading.libraryOpened(rootB);
             reading.libraryClosed(rootB);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A handler of its own, whose end waits for every reading it started.
        auto reading = std::make_shared<TranscriptCompositionHandler>(files, library, revisions, speakers, analysis,
                                                                      [] { return kNow; });
        const std::shared_ptr<TranscriptComposition> composition = reading->composition(rootA);
        gate.hold(held);
        reading->libraryOpened(rootA);
        // The first reading holds inside a meeting as the library closes.
        ASSERT_TRUE(gate.waitEntered()) << "waited for the first reading to reach a meeting";
        reading->libraryClosed(rootA);
        c.between(*reading);
        reading->libraryOpened(rootA);
        EXPECT_TRUE(allKept(*composition));
        gate.release();
        reading.reset();
        EXPECT_EQ(composition->searched().size(), static_cast<std::size_t>(meetings));
    }
}

// The threads of this process of the system name `name`, each with its
// state: 'S' while it sleeps.
std::map<pid_t, char> threadStates(const std::string& name) {
    std::map<pid_t, char> states;
    std::error_code failed;
    for (const auto& task : fs::directory_iterator("/proc/self/task", failed)) {
        std::ifstream comm(task.path() / "comm");
        std::string seen;
        if (!std::getline(comm, seen) || seen != name) continue;
        std::ifstream stat(task.path() / "stat");
        std::string text;
        // A thread that ended meanwhile has none.
        if (!std::getline(stat, text)) continue;
        const std::size_t named = text.rfind(')');
        if (named == std::string::npos || named + 2 >= text.size()) continue;
        states[static_cast<pid_t>(std::stol(task.path().filename().string()))] = text[named + 2];
    }
    return states;
}

// Opens while a call a user waits on runs, each stopping a reading that
// stands aside for it, return while the call is held: a stopped reading is
// woken to end, and the open that waits for the oldest does not wait for
// the call.
TEST_F(WarmedSearchWire, OpensWhileACallRunsReturnWhileItIsHeld) {
    const std::string name = CoreThreadName::system("orvane.library.search.warm");
    HeldCall call;
    for (std::size_t n = 1; n <= TranscriptCompositionHandler::maximumStopped + 2; ++n) {
        SCOPED_TRACE("open " + std::to_string(n));
        std::set<pid_t> before;
        for (const auto& [thread, state] : threadStates(name)) before.insert(thread);
        auto opening = testing::aside([&] { handler->libraryOpened(rootA); });
        // The open may wait for the oldest stopped reading to end, at the lowest priority.
        const bool returned = opening.wait_for(readingAheadGuard) == std::future_status::ready;
        // Let go, so that the open ends and this test with it.
        if (!returned) call.release();
        ASSERT_TRUE(returned) << "waited " << readingAheadGuard.count() << " s for the open while the call was held";
        // Its reading stands aside, asleep, before the next open stops it: on
        // two looks in a row, so that a thread waiting a moment on a lock is
        // not taken for it.
        std::set<pid_t> asleep;
        const auto newAsleep = [&] {
            std::set<pid_t> now;
            for (const auto& [thread, state] : threadStates(name))
                if (state == 'S' && !before.contains(thread)) now.insert(thread);
            const bool again = !now.empty() && now == asleep;
            asleep = std::move(now);
            return again;
        };
        ASSERT_TRUE(testing::waitUntil(newAsleep, readingAheadGuard, std::chrono::milliseconds(20)))
            << "waited " << readingAheadGuard.count() << " s for the new reading to stand aside";
    }
    call.release();
    expectReadAhead();
    handler->libraryClosed(rootA);
}

// Opens in a quick row, each stopping a reading that cannot end yet, leave
// only a few stopped readings behind: a later open waits for the oldest.
TEST_F(WarmedSearchWire, OpensInARowLeaveOnlyAFewStoppedReadingsBehind) {
    {
        std::lock_guard guard(namingLock);
        holdNamings = true;
    }
    const auto heldAtLeast = [&](int count) {
        std::unique_lock guard(namingLock);
        return namingChanged.wait_for(guard, readingAheadGuard, [&] { return namingsHeld >= count; });
    };
    std::atomic<int> opened{0};
    auto opening = testing::aside([&] {
        for (int n = 1; n <= 20; ++n) {
            handler->libraryOpened(rootA);
            ++opened;
            // The first readings reach the folder before the next open stops
            // them: a fifth stopped before it began would end at once.
            if (n <= 5 && !heldAtLeast(n)) return;
        }
    });
    // Four readings stopped while they cannot end; the fifth open's reading
    // is stopped by the sixth open, which waits for the oldest.
    EXPECT_TRUE(heldAtLeast(5)) << "waited " << readingAheadGuard.count() << " s for five readings to name the folder";
    EXPECT_EQ(opening.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    {
        std::lock_guard guard(namingLock);
        EXPECT_LE(namingsHeld, 5);
        EXPECT_EQ(opened.load(), 5);
        holdNamings = false;
    }
    namingChanged.notify_all();
    ASSERT_EQ(opening.wait_for(readingAheadGuard), std::future_status::ready)
        << "waited " << readingAheadGuard.count() << " s for the opens once the readings went on";
    EXPECT_EQ(opened.load(), 20);
    expectReadAhead();
    handler->libraryClosed(rootA);
}

}  // namespace
}  // namespace orvane
