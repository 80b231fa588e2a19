#include <atomic>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Shared/BoundedRootCache.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Library/MeetingLibraryHandler.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreDomain/Recovery/RecordingRecovery.hpp"
#include "LibraryFixtures.hpp"
#include "RecordingLeftOpen.hpp"
#include "support/CoreShell.hpp"
#include "support/BoundedWaits.hpp"
#include "support/Gate.hpp"
#include "support/ManualClock.hpp"

namespace orvane {
namespace {

using namespace library_fixtures;
using testing::CoreShell;

constexpr const char* kInvalid = R"({"code":-32000,"message":"Invalid meeting library request."})";

// The text after "result": or "error": in a reply frame.
std::string member(const std::string& frame, std::string_view key) {
    const std::string marker = "\"" + std::string(key) + "\":";
    const std::size_t start = frame.find(marker);
    if (start == std::string::npos || frame.back() != '}') return "";
    return frame.substr(start + marker.size(), frame.size() - 1 - start - marker.size());
}

class LibraryWire : public ::testing::Test {
protected:
    void SetUp() override {
        auto fileSystem = std::shared_ptr<const CoreDirectoryFileSystem>(&files, [](const CoreDirectoryFileSystem*) {});
        revisions = std::make_shared<TranscriptRevisionsHandler>(
            fileSystem, [] { return std::int64_t{1'772'370'000'000}; }, [this] { return uuid(700 + next++); });
        handler = std::make_shared<MeetingLibraryHandler>(
            fileSystem, revisions, [] { return std::int64_t{1'772'370'000'000}; }, "/home/ana",
            [this] { return uuid(800 + next++); });
        shell = CoreShell::inProcess({handler});
        ASSERT_TRUE(shell->frameText().has_value());
        writeFile(root / "placeholder", "");
        fs::remove(root / "placeholder");
    }

    std::string call(std::string_view method, const std::string& params) {
        shell->request(JSONValue(static_cast<double>(++id)), method, JSONValue::parse(params));
        return shell->frameText().value_or("no frame");
    }
    std::string withRoot(const std::string& rest = "") const {
        return R"({"root":")" + root.path().string() + "\"" + rest + "}";
    }
    void writeMeeting(const std::string& meetingId) {
        fs::create_directories(root / meetingId);
        writeFile(root / meetingId / "manifest.json", JSValue(manifestOf(meetingId)).pretty());
        writeFile(root / meetingId / "transcript.json", transcriptOf(meetingId, {segment("1", 0, "Hello")}).compact());
    }

    test::TempFolder root{"orvane-library-wire"};
    test::DelegatingFileSystem files;
    std::shared_ptr<TranscriptRevisionsHandler> revisions;
    std::shared_ptr<MeetingLibraryHandler> handler;
    std::unique_ptr<CoreShell> shell;
    int id = 0;
    int next = 0;
};

TEST_F(LibraryWire, ParamsAreCheckedBeforeAnyFileIsTouched) {
    int touched = 0;
    files.hook = [&](const std::string&, const std::string&) { ++touched; };
    EXPECT_EQ(member(call("library.list", "{}"), "error"), kInvalid);
    EXPECT_EQ(member(call("library.list", R"({"root":5})"), "error"), kInvalid);
    EXPECT_EQ(member(call("library.list", withRoot(R"(,"extra":1)")), "error"), kInvalid);
    EXPECT_EQ(member(call("library.read", withRoot(R"(,"meetingId":"x","source":"Current")")), "error"), kInvalid);
    EXPECT_EQ(member(call("library.checkDeletion", R"({"ticket":"t"})"), "error"), kInvalid);
    EXPECT_EQ(touched, 0);
    EXPECT_EQ(member(call("library.list", R"({"root":"lib/x"})"), "error"),
              R"({"code":-32000,"message":"The meeting library directory must be absolute."})");
    EXPECT_EQ(
        member(call("library.storage.load", R"({"settingsDirectory":"settings","defaultDirectory":"/d"})"), "error"),
        R"({"code":-32000,"message":"The settings directory must be absolute."})");
}

TEST_F(LibraryWire, ListingReadingAndTickets) {
    const std::string meetingId = uuid(1);
    EXPECT_EQ(member(call("library.list", withRoot()), "result"), R"({"entries":[],"skipped":0})");
    writeMeeting(meetingId);
    const std::string listed = member(call("library.list", withRoot()), "result");
    EXPECT_EQ(
        listed.rfind(R"({"entries":[{"id":")" + meetingId + R"(","title":"Weekly sync","captureMode":"all-system")", 0),
        0u)
        << listed;
    EXPECT_NE(listed.find(R"("segmentCount":1}],"skipped":0})"), std::string::npos) << listed;

    const std::string read =
        member(call("library.read", withRoot(R"(,"meetingId":")" + meetingId + R"(","source":"original")")), "result");
    EXPECT_EQ(read.rfind(R"({"detail":{"id":")", 0), 0u) << read;
    EXPECT_EQ(read.find("transcriptSnapshotId"), std::string::npos);

    const std::string renamed =
        member(call("library.rename", withRoot(R"(,"meetingId":")" + meetingId + R"(","title":" Plan ")")), "result");
    // The entry read before the write, with the written members set (a new one appended).
    EXPECT_NE(renamed.find(R"("title":"Plan","captureMode":"all-system","titleOrigin":"user",)"), std::string::npos)
        << renamed;
    EXPECT_TRUE(renamed.ends_with(R"("segmentCount":1,"titleRevision":1})")) << renamed;
    EXPECT_EQ(member(call("library.applyGeneratedTitle",
                          withRoot(R"(,"meetingId":")" + meetingId + R"(","title":"T","snapshot":null,"attemptId":")" +
                                   uuid(5) + R"(","transcriptSha256":")" + std::string(64, 'a') + "\"")),
                     "result"),
              R"({"status":"preserved"})");
    EXPECT_EQ(member(call("library.recoverInterruptedPreparation", withRoot()), "result"), R"({"unpersisted":0})");

    const std::string prepared =
        member(call("library.prepareDeletion", withRoot(R"(,"meetingId":")" + meetingId + "\"")), "result");
    const JSValue ticket = json(prepared);
    EXPECT_EQ(ticket.object()->keys(), (std::vector<std::string>{"ticket", "title", "path"}));
    const std::string ticketParams = withRoot(R"(,"ticket":")" + *ticket["ticket"]->string() + "\"");
    EXPECT_EQ(member(call("library.checkDeletion", ticketParams), "result"), "{}");
    EXPECT_EQ(member(call("library.endDeletion", ticketParams), "result"), "{}");
    EXPECT_EQ(member(call("library.checkDeletion", ticketParams), "error"),
              R"({"code":-32000,"message":"The meeting changed while deleting. Reload it and try again."})");
}

TEST_F(LibraryWire, StoresOfManyRootsAreBoundedWhileAHeldStoreStaysTheRootsOne) {
    const auto held = handler->store("/x/held");
    std::weak_ptr<MeetingLibraryStore> released = handler->store("/x/released");
    for (std::size_t index = 0; index < BoundedRootCache<MeetingLibraryStore>::defaultCapacity; ++index) {
        handler->store("/x/other/" + std::to_string(index));
    }
    // Nothing else held the released root's store, so it is gone; the held
    // one is still what its root answers.
    EXPECT_TRUE(released.expired());
    EXPECT_EQ(handler->store("/x/held"), held);
}

TEST_F(LibraryWire, ReadOnlyStorageAnswersItsText) {
    writeMeeting(uuid(1));
    files.hook = [](const std::string& operation, const std::string&) {
        if (operation == "createExclusive") throw CoreFileError(CoreFileError::readOnly);
    };
    EXPECT_EQ(
        member(call("library.rename", withRoot(R"(,"meetingId":")" + uuid(1) + R"(","title":"Plan")")), "error"),
        R"({"code":-32000,"message":"The recordings folder is on read-only storage. Open Settings > Meeting storage and use )"
        R"(Choose recordings folder to select a writable folder. Existing recordings will not be moved."})");
    files.hook = nullptr;
    fs::remove(root / uuid(1) / "transcript.json");
    fs::resize_file(root / uuid(1) / "manifest.json", 3);
    EXPECT_NE(
        member(call("library.read", withRoot(R"(,"meetingId":")" + uuid(1) + R"(","source":"original")")), "error")
            .find("Could not read or update the local meeting library."),
        std::string::npos);
}

TEST_F(LibraryWire, StorageMethods) {
    const std::string settings = (root / "settings").string();
    EXPECT_EQ(
        member(call("library.storage.load", R"({"settingsDirectory":")" + settings + R"(","defaultDirectory":"/d/"})"),
               "result"),
        R"({"directory":"/d/"})");
    EXPECT_EQ(member(call("library.storage.save",
                          R"({"settingsDirectory":")" + settings + R"(","directory":"/lib/x","bookmark":"QQ=="})"),
                     "result"),
              "{}");
    EXPECT_EQ(
        member(call("library.storage.load", R"({"settingsDirectory":")" + settings + R"(","defaultDirectory":"/d/"})"),
               "result"),
        R"({"directory":"/lib/x","bookmark":"QQ=="})");
    EXPECT_EQ(
        member(call("library.storage.check", R"({"directory":")" + (root / "settings").string() + "\"}"), "result"),
        "{}");
    EXPECT_EQ(
        member(call("library.storage.check", R"({"directory":"/home/ana"})"), "error"),
        R"({"code":-32000,"message":"Choose a dedicated recordings folder, not your home folder or the entire drive."})");
}

TEST_F(LibraryWire, RootsAreKeptAsExactTexts) {
    const auto plain = handler->store("/x/lib");
    EXPECT_EQ(handler->store("/x/lib"), plain);
    EXPECT_NE(handler->store("/x/lib/"), plain);
    EXPECT_NO_THROW(handler->store("/"));
    EXPECT_EQ(libraryMessage([&] { handler->store("lib/x"); }), "The meeting library directory must be absolute.");
    EXPECT_EQ(libraryMessage([] { libraryString(json(R"({"a":5})"), "a"); }), "Invalid meeting library request.");
    EXPECT_EQ(libraryString(json(R"({"a":""})"), "a"), "");
}

// A library handler whose timer runs on a manual clock and whose stores'
// file clock moves with it from when the recording's files last changed.
class LibrarySettling : public ::testing::Test {
protected:
    void SetUp() override {
        recordingLeftOpen(realFiles, root.path(), meetingId);
        writtenMs = lastChangeMs(root / meetingId);
        auto revisions = std::make_shared<TranscriptRevisionsHandler>(
            fileSystem, [] { return std::int64_t{0}; }, [] { return uuid(700); });
        shell = CoreShell::inProcessWith(
            [&](CoreOutput& output) -> std::vector<std::shared_ptr<CoreDomainHandler>> {
                MeetingLibraryHandler::Settling settling;
                settling.output = &output;
                settling.clock = clock;
                settling.fileClock = [this] { return writtenMs + static_cast<double>(clock->elapsed().count()); };
                handler = std::make_shared<MeetingLibraryHandler>(
                    fileSystem, revisions, [] { return std::int64_t{0}; }, "/home/ana", [] { return uuid(800); },
                    std::move(settling));
                return {handler};
            },
            {});
        ASSERT_TRUE(shell->frameText().has_value());
    }
    std::string list() {
        shell->request(JSONValue(static_cast<double>(++id)), "library.list",
                       JSONValue::parse(R"({"root":")" + root.path().string() + "\"}"));
        return shell->frameText().value_or("no frame");
    }
    // What the library says once it settled the meeting.
    std::string published() const {
        return R"({"jsonrpc":"2.0","method":"library.transcriptPublished","params":{"meetingId":")" + meetingId +
               R"(","root":")" + root.path().string() + R"("}})";
    }
    std::string statusIn(const std::string& frame) {
        const JSValue reply = json(frame);
        const JSValue* result = reply["result"];
        if (!result || !(*result)["entries"] || (*result)["entries"]->array()->size() != 1) return frame;
        return *(*(*result)["entries"]->array())[0]["recordingStatus"]->string();
    }

    test::TempFolder root{"orvane-library-settling"};
    PosixCoreFileSystem realFiles;
    // The library's own, whose hook stands for a failing disk.
    std::shared_ptr<test::DelegatingFileSystem> fileSystem = std::make_shared<test::DelegatingFileSystem>();
    std::string meetingId = uuid(1);
    double writtenMs = 0;
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    std::shared_ptr<MeetingLibraryHandler> handler;
    std::unique_ptr<CoreShell> shell;
    int id = 0;
};

TEST_F(LibrarySettling, ARecordingAListingFoundNotYetQuietIsSettledWhenItIsAndAnnounced) {
    using namespace std::chrono_literals;
    clock->advanceTo(5s);
    EXPECT_EQ(statusIn(list()), "recording");
    // Quiet ten seconds after its files last changed, with the timer's margin.
    EXPECT_EQ(clock->waitForWaiter(10'050ms), "orvane.library.recovery");
    clock->advanceTo(10'050ms);
    EXPECT_EQ(shell->frameText().value_or("no frame"), published());
    EXPECT_EQ(*json(readFile(root / meetingId / "manifest.json"))["status"]->string(), "interrupted");
    EXPECT_EQ(statusIn(list()), "interrupted");
}

TEST_F(LibrarySettling, ATranscriptAStopLeftRecordingIsSettledWhenQuietAndAnnounced) {
    using namespace std::chrono_literals;
    fs::remove_all(root / meetingId);
    transcriptLeftOpen(realFiles, root.path(), meetingId);
    writtenMs = lastChangeMs(root / meetingId);
    const std::string manifest = readFile(root / meetingId / "manifest.json");
    const auto transcriptStatus = [&] {
        const JSValue reply = json(list());
        const JSValue* entries = reply["result"] ? (*reply["result"])["entries"] : nullptr;
        if (!entries || !entries->array() || entries->array()->size() != 1) return reply.compact();
        return *(*entries->array())[0]["transcriptStatus"]->string();
    };
    clock->advanceTo(5s);
    EXPECT_EQ(transcriptStatus(), "unavailable");
    EXPECT_EQ(clock->waitForWaiter(10'050ms), "orvane.library.recovery");
    clock->advanceTo(10'050ms);
    EXPECT_EQ(shell->frameText().value_or("no frame"), published());
    EXPECT_EQ(*json(readFile(root / meetingId / "transcript.json"))["status"]->string(), "incomplete");
    EXPECT_EQ(readFile(root / meetingId / "manifest.json"), manifest);
    EXPECT_EQ(transcriptStatus(), "incomplete");
}

// A settling whose record of final lines failed to go leaves it beside an
// ended manifest and a transcript that holds its lines. A listing before the
// folder is quiet does not answer the next ones from itself: with its timer
// gone (the library closed meanwhile), the next listing once it is quiet
// drops the record.
TEST_F(LibrarySettling, ARecordLeftBesideAnEndedMeetingGoesAtALaterListingWithoutItsTimer) {
    using namespace std::chrono_literals;
    fs::remove_all(root / meetingId);
    transcriptLeftOpen(realFiles, root.path(), meetingId, "interrupted");
    const fs::path transcript = root / meetingId / "transcript.json";
    std::string settled = readFile(transcript);
    settled.replace(settled.find(R"("status":"recording")"), 20, R"("status":"incomplete")");
    std::ofstream(transcript, std::ios::trunc) << settled;
    std::ofstream(root / meetingId / "transcript.lines")
        << R"({"id":"1","source":"microphone","startMs":0,"endMs":400,"text":"Budget first.","isFinal":true})"
        << "\n";
    writtenMs = lastChangeMs(root / meetingId);
    clock->advanceTo(5s);
    EXPECT_EQ(statusIn(list()), "interrupted");
    EXPECT_TRUE(fs::exists(root / meetingId / "transcript.lines"));
    EXPECT_EQ(clock->waitForWaiter(10'050ms), "orvane.library.recovery");
    handler->libraryClosed(root.path().string());
    clock->advanceTo(11s);
    EXPECT_EQ(statusIn(list()), "interrupted");
    EXPECT_FALSE(fs::exists(root / meetingId / "transcript.lines"));
    EXPECT_EQ(readFile(transcript), settled);
}

TEST_F(LibrarySettling, NoFolderIsSettledByTheTimerOnceTheLibraryStops) {
    using namespace std::chrono_literals;
    clock->advanceTo(5s);
    EXPECT_EQ(statusIn(list()), "recording");
    EXPECT_EQ(clock->waitForWaiter(10'050ms), "orvane.library.recovery");
    handler->shutdown();
    clock->advanceTo(10'050ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(*json(readFile(root / meetingId / "manifest.json"))["status"]->string(), "recording");
    // The reply comes first: nothing was announced.
    EXPECT_EQ(statusIn(list()), "interrupted");
}

// A stop while the timer settles a folder returns once that settling ended:
// the process that ends after it leaves none of its temporaries behind.
TEST_F(LibrarySettling, AStopWaitsForTheSettlingUnderWayAndLeavesNoTemporary) {
    using namespace std::chrono_literals;
    const auto temporaries = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(root / meetingId))
            if (CoreTemporaryFile::writerOf(entry.path().filename().string()))
                found.push_back(entry.path().filename().string());
        return found;
    };
    clock->advanceTo(5s);
    EXPECT_EQ(statusIn(list()), "recording");
    EXPECT_EQ(clock->waitForWaiter(10'050ms), "orvane.library.recovery");
    // The settling is held once its manifest's temporary is made. The hook
    // owns what it reads: it runs on the timer's thread, which may outlive
    // this case's body.
    const auto held = std::make_shared<test::Gate>();
    // However the case ends, the settling goes on before the handler's end
    // waits for it.
    const std::shared_ptr<void> releaser(nullptr, [held](void*) { held->release(); });
    const auto created = std::make_shared<std::atomic<bool>>(false);
    fileSystem->hook = [held, created](const std::string& operation, const std::string& target) {
        if (*created) held->passOnce();
        if (operation.starts_with("createExclusive") && target.find(".manifest.json.") != std::string::npos)
            *created = true;
    };
    clock->advanceTo(10'050ms);
    ASSERT_TRUE(held->awaitWaiting()) << testing::waitedFor("the settling");
    ASSERT_FALSE(temporaries().empty());
    std::atomic<bool> stopped = false;
    std::vector<std::string> leftAtStop;
    std::thread stopping([&] {
        handler->shutdown();
        leftAtStop = temporaries();
        stopped = true;
    });
    // A stop that does not wait returns while the settling is held; one that
    // waits is still waiting when this gives up.
    (void)testing::waitUntil([&] { return stopped.load(); }, 200ms);
    held->release();
    stopping.join();
    EXPECT_EQ(leftAtStop, std::vector<std::string>{});
    // The settling's announcement: after a stop that did not wait, the case
    // waits here for the settling to end, so that it ends with its message
    // rather than race the settling with its teardown.
    EXPECT_EQ(shell->frameText().value_or("no frame"), published());
    EXPECT_EQ(*json(readFile(root / meetingId / "manifest.json"))["status"]->string(), "interrupted");
}

// A full disk fails the settling for six seconds. The first listing that
// meets it plans the next try half a second later, doubled each time; the
// renderer's listings meanwhile, ten a second, fail as well but move no
// planned try, so the folder settles as soon after the error passes as with
// no listing at all.
TEST_F(LibrarySettling, ListingsDuringAPassingErrorDoNotDelayTheSettlingOnceItPasses) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool listing;
    };
    std::vector<std::chrono::milliseconds> settledAfter;
    for (const Case& c : {Case{"no listing", false}, Case{"ten listings a second", true}}) {
        SCOPED_TRACE(c.name);
        if (c.listing) {
            fs::remove_all(root / meetingId);
            recordingLeftOpen(realFiles, root.path(), meetingId);
            writtenMs = lastChangeMs(root / meetingId) - static_cast<double>(clock->elapsed().count());
        }
        std::atomic<bool> failing = true;
        fileSystem->hook = [&](const std::string& operation, const std::string& target) {
            if (failing && operation == "openReadWrite" && target.find(meetingId) != std::string::npos)
                throw CoreFileError::fromErrno(ENOSPC);
        };
        const auto start = clock->elapsed() + 60s;
        clock->advanceTo(start);
        EXPECT_EQ(statusIn(list()), "recording");
        // Frames until the listing's reply, or a short while; whether the settling was announced.
        bool announced = false;
        const auto drain = [&](bool reply, std::chrono::milliseconds wait = 5ms) {
            while (auto frame = shell->frameText(reply ? 20s : wait)) {
                if (*frame == published()) announced = true;
                if (frame->find("\"result\"") != std::string::npos) break;
            }
        };
        // Each look due by now ends before the clock moves on, however slow the machine: the timer's thread
        // waits again for a later try.
        const auto nextTry = [&] {
            const auto next = clock->waitForIdle("orvane.library.recovery");
            EXPECT_TRUE(next.has_value()) << "the timer planned no try";
            return next.value_or(clock->elapsed());
        };
        for (auto at = start + 100ms; at <= start + 6s; at += 100ms) {
            clock->advanceTo(at);
            if (c.listing) {
                shell->request(JSONValue(static_cast<double>(++id)), "library.list",
                               JSONValue::parse(R"({"root":")" + root.path().string() + "\"}"));
                drain(true);
            }
            nextTry();
            drain(false);
        }
        EXPECT_FALSE(announced);
        failing = false;
        const auto passed = clock->elapsed();
        // The first try planned once the error passed settles the folder, the clock held at it.
        const auto settling = nextTry();
        clock->advanceTo(settling);
        while (!announced) {
            const auto frame = shell->frameText(20s);
            if (!frame) break;
            announced = *frame == published();
        }
        ASSERT_TRUE(announced);
        settledAfter.push_back(settling - passed);
        fileSystem->hook = {};
        EXPECT_EQ(*json(readFile(root / meetingId / "manifest.json"))["status"]->string(), "interrupted");
    }
    ASSERT_EQ(settledAfter.size(), 2u);
    std::cerr << "settled " << settledAfter[0].count() << " ms after the error passed with no listing, "
              << settledAfter[1].count() << " ms with ten listings a second\n";
    // The tries at half a second, 1.5 s, 3.5 s and 7.5 s after the first failure.
    EXPECT_LE(settledAfter[0], 2500ms);
    EXPECT_LE(settledAfter[1], settledAfter[0] + 500ms);
}

// A stop of this core whose manifest a full disk refused: no one else writes
// the folder, so the quiet rule does not keep it. The first listing, while
// the disk is still full, plans the next try half a second later; the error
// passes 0.65 s after the stop, and the folder is settled and announced
// within 2 s of that, not once its files have been quiet for ten seconds.
TEST_F(LibrarySettling, ARefusedStopOfThisCoreIsSettledSoonAfterTheErrorPassesNotOnceQuiet) {
    using namespace std::chrono_literals;
    // A meeting of its own: what this process stopped is told for good.
    fs::remove_all(root / meetingId);
    meetingId = uuid(3);
    {
        test::DelegatingFileSystem writerFiles;
        const auto writer = recordingLeftOpen(writerFiles, root.path(), meetingId);
        writerFiles.hook = [](const std::string& operation, const std::string& target) {
            if (operation == "createExclusive" && target.find(".manifest.json.") != std::string::npos)
                throw CoreFileError(CoreFileError::noSpace);
        };
        EXPECT_THROW(writer->interrupt(leftOpenStartMs + 1'000), CoreFileError);
    }
    // As the recording's controller tells it once the refused stop has closed every file.
    RecordingRecovery::stoppedHere(meetingId);
    writtenMs = lastChangeMs(root / meetingId) - static_cast<double>(clock->elapsed().count());
    std::atomic<bool> failing = true;
    fileSystem->hook = [&](const std::string& operation, const std::string& target) {
        if (failing && operation == "openReadWrite" && target.find(meetingId) != std::string::npos)
            throw CoreFileError::fromErrno(ENOSPC);
    };
    clock->advanceTo(300ms);
    EXPECT_EQ(statusIn(list()), "recording");
    clock->advanceTo(650ms);
    failing = false;
    bool announced = false;
    auto at = clock->elapsed();
    for (; !announced && at <= 15s; at += 100ms) {
        clock->advanceTo(at);
        // Long enough for a look due now to end, so that it is counted at its own step.
        while (auto frame = shell->frameText(100ms)) {
            if (*frame == published()) announced = true;
        }
        if (announced) break;
    }
    fileSystem->hook = {};
    ASSERT_TRUE(announced);
    EXPECT_LE(at - 650ms, 2s);
    EXPECT_EQ(*json(readFile(root / meetingId / "manifest.json"))["status"]->string(), "interrupted");
    EXPECT_EQ(statusIn(list()), "interrupted");
}

// The copy of a meeting's audio that a stop killed while a version was being
// built goes soon after the library is opened, with no call of the audio
// cleanup or any other store; a folder no writer of the core uses is not
// read, whatever it holds.
TEST_F(LibrarySettling, AnOpenedLibraryLosesADeadWritersAudioCopySoonAfterWithoutAnyCall) {
    using namespace std::chrono_literals;
    const fs::path building =
        root / meetingId / "audio-revisions" / ("." + uuid(2) + "-" + uuid(3) + ".orvane-4194305-1.tmp");
    fs::create_directories(building);
    std::ofstream(building / "microphone.wav") << std::string(4096, 'x');
    const fs::path users = root / meetingId / "attachments" / ".draft.orvane-4194305-1.tmp";
    fs::create_directories(users.parent_path());
    std::ofstream(users) << "the user's";
    handler->libraryOpened(root.path().string());
    EXPECT_EQ(clock->waitForWaiter(MeetingLibraryHandler::sweepDelay), "orvane.library.sweep");
    EXPECT_TRUE(fs::exists(building / "microphone.wav")) << "swept before the open's own work";
    clock->advanceTo(MeetingLibraryHandler::sweepDelay);
    const auto until = std::chrono::steady_clock::now() + testing::generousWait;
    while (fs::exists(building) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(fs::exists(building));
    EXPECT_TRUE(fs::exists(root / meetingId / "manifest.json"));
    // Done once a later library's sweep waits on the same serial queue.
    test::TempFolder later{"orvane-library-later"};
    handler->libraryOpened(later.path().string());
    EXPECT_EQ(clock->waitForWaiter(MeetingLibraryHandler::sweepDelay * 2), "orvane.library.sweep");
    EXPECT_TRUE(fs::exists(users));
    handler->libraryClosed(later.path().string());
    handler->libraryClosed(root.path().string());
}

}  // namespace
}  // namespace orvane
