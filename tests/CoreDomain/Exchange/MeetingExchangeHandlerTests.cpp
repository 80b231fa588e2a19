/*
 * Sends JSON-RPC requests to the exchange handler and checks the replies, the order they arrive in
 * and the files left on disk. The fixture joins the handler to the other handlers over one
 * delegating file system, whose hook passes the path of an operation to a gate. To overlap two
 * requests, a test arms the gate on the import's source folder, sends the import, waits until it
 * is held, acts meanwhile and then releases it. This fixes the overlap without sleeps or luck.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "CoreDomain/Exchange/MeetingExchangeHandler.hpp"
#include "CoreDomain/Library/LibraryFixtures.hpp"
#include "CoreDomain/Playback/MeetingAudioFixtures.hpp"
#include "CoreDomain/Playback/PlaybackHandler.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "support/CoreShell.hpp"
#include "support/DelegatingFileSystem.hpp"

namespace orvane {
namespace {

using namespace library_fixtures;
using testing::CoreShell;

// A fixed clock in milliseconds, shared by the handlers, keeps the results independent of when the
// test runs.
constexpr std::int64_t kNow = 1'772'370'000'000;

// Holds the first file operation under a path prefix until released.
class FileGate {
public:
    // Must be called before the request that is to be held. Until then the prefix is empty and
    // operations pass freely.
    void hold(std::string prefix) {
        std::lock_guard guard(lock_);
        prefix_ = std::move(prefix);
    }
    // Returns false after 30 seconds without a held operation, so a test fails instead of hanging.
    bool waitEntered() {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return entered_; });
    }
    // The flag stays set, so a release that comes before the operation is not lost: the later wait
    // returns at once.
    void release() {
        std::lock_guard guard(lock_);
        released_ = true;
        changed_.notify_all();
    }
    void operator()(const std::string& target) {
        std::unique_lock guard(lock_);
        // Once one operation has entered, later ones under the same prefix pass too, so the gate
        // holds a single thread.
        if (prefix_.empty() || entered_ || target.rfind(prefix_, 0) != 0) return;
        entered_ = true;
        changed_.notify_all();
        // Waiting gives up the lock, which lets operations of other threads go through the gate
        // while this one is held.
        changed_.wait(guard, [&] { return released_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::string prefix_;
    bool entered_ = false;
    bool released_ = false;
};

// The exchange handler over the real library, revisions, speakers, analysis,
// playback and composition handlers, served by an in-process core; a saved
// meeting in the recordings folder and a finished one outside it to import.
class MeetingExchangeWire : public ::testing::Test {
protected:
    test::MeetingLibraryFixture source;
    test::TempFolder folder{"orvane-exchange-wire"};
    // canonical needs an existing path, so it is applied to the temporary folder and the name of
    // the folder still to be created is added afterwards.
    std::string root = fs::canonical(folder.path()).string() + "/recordings";
    std::shared_ptr<test::DelegatingFileSystem> files = std::make_shared<test::DelegatingFileSystem>();
    FileGate gate;
    CoreOutput notifications{-1};
    // Declared before the handlers, so it is destroyed after them; the speakers handler uses it
    // through a pointer that does not own it.
    PosixProcessRunner runner;
    // New ids start at uuid(700), well away from the uuid(1) of the saved meeting.
    int nextId = 700;
    std::shared_ptr<TranscriptCompositionHandler> composition;
    std::shared_ptr<MeetingExchangeHandler> handler;
    std::unique_ptr<CoreShell> shell;
    int id = 0;
    const std::string savedId = uuid(1);

    void SetUp() override {
        fs::create_directories(fs::path(root) / savedId);
        writeFile(fs::path(root) / savedId / "manifest.json", JSValue(manifestOf(savedId)).pretty() + "\n");
        writeFile(fs::path(root) / savedId / "transcript.json",
                  transcriptOf(savedId, {segment("1", 0, "Hello"), segment("2", 1000, "there")}).compact());
        // The audio is written first because the manifest's track entry needs the value this call
        // returns.
        const std::int64_t microphone = source.writeMicrophoneWebM(50);
        JSValue manifest = test::MeetingLibraryFixture::manifest({test::MeetingLibraryFixture::track(
            "microphone", "microphone.webm", "audio/webm;codecs=opus", microphone)});
        manifest.object()->set("title", JSValue(std::string("Weekly sync")));
        manifest.object()->set("captureMode", JSValue(std::string("all-system")));
        source.writeManifest(manifest);

        // The hook gets two strings and the gate looks at the second, the target path, so the kind
        // of operation does not matter.
        files->hook = [this](const std::string&, const std::string& target) { gate(target); };
        const auto now = [] { return kNow; };
        const auto makeID = [this] { return uuid(nextId++); };
        auto revisions = std::make_shared<TranscriptRevisionsHandler>(files, now, makeID);
        auto library = std::make_shared<MeetingLibraryHandler>(files, revisions, now, "/home/ana", makeID);
        auto playback = std::make_shared<PlaybackHandler>(files);
        SpeakersEnvironment environment;
        // The empty deleter keeps the shared pointer from destroying a member of the fixture.
        environment.runner = std::shared_ptr<PosixProcessRunner>(&runner, [](PosixProcessRunner*) {});
        environment.nowMs = now;
        environment.makeID = makeID;
        auto speakers = std::make_shared<SpeakersHandler>(environment, files, playback, library, notifications);
        auto analysis = std::make_shared<MeetingAnalysisRecordsHandler>(files, library);
        composition =
            std::make_shared<TranscriptCompositionHandler>(files, library, revisions, speakers, analysis, now);
        handler = std::make_shared<MeetingExchangeHandler>(files, library, revisions, speakers, analysis, composition,
                                                           now, makeID);
        shell = CoreShell::inProcess({handler, composition, analysis, speakers, library, revisions, playback});
        // The core sends one frame before any request. Reading it here makes the first reply()
        // return an answer to a request.
        ASSERT_TRUE(shell->frameText().has_value());
    }
    void TearDown() override {
        // A test that stopped at a failed assertion may leave an import waiting in the gate. It is
        // let go before the shell is destroyed.
        gate.release();
        shell.reset();
    }

    // Returns the id without waiting for the answer, so several requests can be under way. The
    // params are pasted in as they are and must already be valid JSON.
    int send(std::string_view method, const std::string& params) {
        shell->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" + std::string(method) +
                    R"(","params":)" + params + "}");
        return id;
    }
    JSValue reply() { return JSValue::parse(shell->frameText().value_or("null")); }

    int importSource() {
        return send("import.meeting",
                    R"({"root":")" + root + R"(","sourceDirectory":")" + source.meeting().string() + R"("})");
    }
    int exportSaved() {
        // The digest is taken straight from the composition handler, not over the wire, so no
        // extra reply frame appears. It makes the request name the transcript as it is saved now.
        const std::string digest = composition->perform(root, [&](TranscriptComposition& composed) {
            return *composed.get(JSObject{{"meetingId", JSValue(savedId)}}).get("transcriptSha256")->string();
        });
        return send("export.snapshot", R"({"root":")" + root + R"(","request":{"meetingId":")" + savedId +
                                           R"(","transcriptSha256":")" + digest +
                                           R"(","format":"text","content":"transcript"}})");
    }
};

TEST_F(MeetingExchangeWire, AnExportIsAnsweredWhileAnImportRuns) {
    // The prefix covers the source folder, not the recordings root, so the export can read the
    // saved meeting while the import is held.
    gate.hold(source.meeting().string());
    const int importing = importSource();
    ASSERT_TRUE(gate.waitEntered());
    const int exporting = exportSaved();
    const JSValue exported = reply();
    // The import is sent first with id 1 and the export second with id 2. Reading id 2 first shows
    // that the export did not queue behind the import.
    EXPECT_EQ(*exported["id"], JSValue(exporting));
    ASSERT_NE(exported["result"], nullptr) << exported.compact();
    EXPECT_NE(exported["result"]->object()->get("text")->string()->find("Hello"), std::string::npos);

    gate.release();
    const JSValue imported = reply();
    EXPECT_EQ(*imported["id"], JSValue(importing));
    ASSERT_NE(imported["result"], nullptr) << imported.compact();
    EXPECT_EQ(*(*imported["result"])["entry"]->object()->get("id"), JSValue(test::kMeetingId));
    EXPECT_TRUE(fs::exists(fs::path(root) / test::kMeetingId / "manifest.json"));
}

// Shutting down only raises the flag: the running import ends at its next
// check point, leaves nothing behind, and later exports are still answered.
TEST_F(MeetingExchangeWire, ShutdownStopsARunningImport) {
    gate.hold(source.meeting().string());
    const int importing = importSource();
    ASSERT_TRUE(gate.waitEntered());
    // This call has to return while the import is still held, because the gate is opened after it
    // on the same thread.
    handler->shutdown();
    gate.release();
    const JSValue stopped = reply();
    EXPECT_EQ(*stopped["id"], JSValue(importing));
    ASSERT_NE(stopped["error"], nullptr) << stopped.compact();
    EXPECT_EQ(*(*stopped["error"])["message"],
              JSValue("The import stopped because Orvane quit. Import the meeting again. The source files were not "
                      "changed."));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
    // An unfinished copy or a half-imported meeting would show up here as a second name.
    EXPECT_EQ(names, std::vector<std::string>{savedId});

    const int exporting = exportSaved();
    const JSValue exported = reply();
    EXPECT_EQ(*exported["id"], JSValue(exporting));
    EXPECT_NE(exported["result"], nullptr) << exported.compact();
}

// The root is checked before any store is asked for: a relative one reads nothing.
TEST_F(MeetingExchangeWire, ARelativeRootReadsNothing) {
    // Atomic because the hook may run on another thread than the test.
    std::atomic<int> operations = 0;
    // Replaces the gate's hook after SetUp, so the count starts with this request.
    files->hook = [&](const std::string&, const std::string&) { ++operations; };
    // The request is written out with a made-up digest because exportSaved() would read the
    // meeting's files to find the real one and so raise the count.
    const int exporting = send("export.snapshot", R"({"root":"recordings","request":{"meetingId":")" + savedId +
                                                      R"(","transcriptSha256":")" + std::string(64, 'a') +
                                                      R"(","format":"text","content":"transcript"}})");
    const JSValue refused = reply();
    EXPECT_EQ(*refused["id"], JSValue(exporting));
    ASSERT_NE(refused["error"], nullptr) << refused.compact();
    EXPECT_EQ(*(*refused["error"])["message"],
              JSValue("The export could not be completed. Check the saved meeting and destination folder, then try "
                      "again. Your meeting is unchanged."));
    EXPECT_EQ(operations.load(), 0);
}

}  // namespace
}  // namespace orvane
