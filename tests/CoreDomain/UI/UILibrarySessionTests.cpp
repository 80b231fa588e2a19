/*
 * Exercises opening and closing the meeting library of a window, and the audio stores that go with
 * it. An open checks its params, closes a different library that was open, lists the new one, asks
 * for a recovery for each listed meeting that has an id, and ends with one recovery for the root
 * alone, whose count it returns. The rig logs the calls by name and params, so several tests note
 * the log's size first and look at what was added after it. State kept on the gateway, such as
 * windowJobs and audio, is read and changed under its lock. The tests at the end cover the
 * settling of recordings cut short and the helper that runs closing tasks side by side.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "CoreDomain/UI/SessionAudio.hpp"
#include "CoreDomain/UI/UILibrarySession.hpp"
#include "CoreDomain/UI/UIGatewayRig.hpp"
#include "CoreDomain/Library/LibraryFixtures.hpp"
#include "CoreDomain/Library/RecordingLeftOpen.hpp"
#include "support/ManualClock.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane::ui_gateway_test {
namespace {

using ui_test::Async;
using ui_test::refusal;

// Upper case here and lower case in the two ids below, so a single open covers both ways of
// writing a UUID.
constexpr const char* kWindowStore = "6B1F2E2A-3C4D-4E5F-8A9B-0C1D2E3F4A5B";
constexpr const char* kBackgroundStore = "1d2c3b4a-5f6e-4d7c-8b9a-0f1e2d3c4b5a";
constexpr const char* kReprocessStore = "2e3d4c5b-6a7f-4e8d-9cab-1f2e3d4c5b6a";
constexpr const char* kMeetingA = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kMeetingB = "1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e";
constexpr const char* kGeneric =
    "Could not read or update the local meeting library. Check storage permissions and free space, then try again.";

// Just the window has a cache folder, which lets a test see that the member is left out for a
// store without one.
JSValue audioValue(const std::string& windowStore = kWindowStore) {
    return JSValue::obj(
        {{"window", JSValue::obj({{"store", JSValue(windowStore)}, {"cacheDirectory", JSValue("/c/w")}})},
         {"background", JSValue::obj({{"store", JSValue(kBackgroundStore)}})},
         {"reprocessing", JSValue::obj({{"store", JSValue(kReprocessStore)}})}});
}

// An argument that is not given leaves its member out altogether; it is not sent as null.
JSValue openParams(const std::string& root, std::optional<JSValue> audio = std::nullopt,
                   std::optional<std::string> message = std::nullopt) {
    JSObject params{{"root", JSValue(root)}};
    if (audio) params.set("audio", *audio);
    if (message) params.set("message", JSValue(*message));
    return JSValue(std::move(params));
}

TEST(SessionAudioTest, ParsesLenientlyAndGivesStoreParamsInOrder) {
    const JSValue valid = audioValue();
    const auto parsed = SessionAudio::parse(&valid);
    ASSERT_TRUE(parsed);
    // Params for a store are its id, then the root passed in, then the cache folder if there is
    // one. The comparison is on text, so this order is part of the check.
    EXPECT_EQ(JSValue(parsed->window.params("/lib")).compact(),
              R"({"store":"6B1F2E2A-3C4D-4E5F-8A9B-0C1D2E3F4A5B","root":"/lib","cacheDirectory":"/c/w"})");
    EXPECT_EQ(JSValue(parsed->background.params("/lib")).compact(),
              R"({"store":"1d2c3b4a-5f6e-4d7c-8b9a-0f1e2d3c4b5a","root":"/lib"})");

    struct Case {
        const char* name;
        std::optional<JSValue> value;
        bool parses;
    };
    JSValue numberCache = audioValue();
    // The getters return pointers into the value, so the cache folder is set in numberCache
    // itself.
    numberCache.object()->get("background")->object()->set("cacheDirectory", JSValue(3));
    JSValue missing = audioValue();
    // Setting a member to nullopt removes it.
    missing.object()->set("reprocessing", std::nullopt);
    const std::vector<Case> cases = {
        {"absent", std::nullopt, false},
        {"not an object", JSValue("audio"), false},
        {"window store not a UUID", audioValue("store-1"), false},
        {"a store missing", missing, false},
        {"a cache folder that is not text is ignored", numberCache, true},
    };
    for (const auto& c : cases) {
        // A null pointer is how an absent audio member reaches the parser.
        const auto result = SessionAudio::parse(c.value ? &*c.value : nullptr);
        EXPECT_EQ(result.has_value(), c.parses) << c.name;
        // In the one row with a number as cache folder the store itself is kept and the folder is
        // dropped, so the parse succeeds with an empty cacheDirectory.
        if (result && std::string(c.name).starts_with("a cache")) {
            EXPECT_FALSE(result->background.cacheDirectory);
        }
    }
}

// Every test gets a fresh rig and two folders of its own. The root strings are built from the
// folders, so they have to be declared after them.
class LibrarySessionTest : public ::testing::Test {
protected:
    GatewayRig rig;
    test::TempFolder a{"orvane-gw-a"};
    test::TempFolder b{"orvane-gw-b"};
    std::string rootA = a.path().string();
    std::string rootB = b.path().string();

    JSValue open(const JSValue& params) { return UILibrarySession::open(*rig.gateway, params); }
    // Called without an argument, a close gets null params, which are accepted like an empty
    // object.
    JSValue close(const JSValue& params = JSValue()) { return UILibrarySession::close(*rig.gateway, params); }
    std::vector<std::string> calls() { return rig.calls->methods(); }
};

TEST_F(LibrarySessionTest, RefusesOpenParamsThatDoNotNameAnAbsoluteRoot) {
    // Five ways to miss the expected shape: a relative path, a root that is a number, no root,
    // null params, and a good root beside a member that does not belong. They share one message,
    // the last one included.
    const std::vector<JSValue> refused = {
        openParams("relative/library"),
        JSValue::obj({{"root", JSValue(3)}}),
        JSValue(JSObject()),
        JSValue(),
        JSValue::obj({{"root", JSValue("/lib")}, {"extra", JSValue(true)}}),
    };
    for (const auto& params : refused) {
        EXPECT_EQ(refusal([&] { open(params); }),
                  std::make_pair(std::string("The meeting library directory must be absolute."), -32602))
            << params.compact();
    }
    // A refusal comes before any call is made and before a root is set on the gateway.
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(rig.gateway->openRoot());
}

// Params the open's record refuses, with an absolute root, get the same
// answer as a relative root; only a store id of text names its member.
TEST_F(LibrarySessionTest, ParamsItsRecordRefusesAreAnsweredAsARootThatIsNotAbsolute) {
    // Swaps in a store of any JSON type, which audioWithStore below cannot do because it takes
    // text.
    const auto withWindowStore = [](JSValue store) {
        JSValue audio = audioValue();
        audio.object()->get("window")->object()->set("store", std::move(store));
        return audio;
    };
    JSValue noBackground = audioValue();
    // Takes the whole background member away, not just its store id.
    noBackground.object()->set("background", std::nullopt);
    const std::vector<std::pair<const char*, JSValue>> refused = {
        {"a store that is a number", withWindowStore(JSValue(7))},
        {"a store that is null", withWindowStore(JSValue(nullptr))},
        {"a store that is an object", withWindowStore(JSValue(JSObject()))},
        {"no background", noBackground},
    };
    for (const auto& each : refused) {
        EXPECT_EQ(refusal([&] { open(openParams(rootA, each.second)); }),
                  std::make_pair(std::string("The meeting library directory must be absolute."), -32602))
            << each.first;
    }
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(rig.gateway->openRoot());
}

TEST_F(LibrarySessionTest, OpensAnEmptyLibraryWithStoresOfEitherCase) {
    EXPECT_EQ(open(openParams(rootA, audioValue(), "Moved")).compact(), R"({"unpersisted":0})");
    // The folder holds no meetings, so the listing is followed by the single recovery for the
    // root.
    EXPECT_EQ(calls(), (std::vector<std::string>{"library.list", "library.recoverInterruptedPreparation"}));
    const auto opened = rig.gateway->openAudio();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->first, rootA);
    // The id is kept as it was written, not turned to lower case.
    EXPECT_EQ(opened->second.window.store, kWindowStore) << "an upper-case UUID is one";
    EXPECT_EQ(opened->second.background.store, kBackgroundStore);
    EXPECT_EQ(opened->second.reprocessing.store, kReprocessStore);
}

// The audio value with one store's id replaced.
JSValue audioWithStore(const std::string& member, const std::string& id) {
    JSValue audio = audioValue();
    audio.object()->get(member)->object()->set("store", JSValue(id));
    return audio;
}

TEST_F(LibrarySessionTest, AStoreIdThatIsNotAUUIDIsRefusedNamingItsMemberAndChangesNothing) {
    open(openParams(rootA, audioValue()));
    // The first open has made its calls by now, so an unchanged size later means that the refused
    // opens made none.
    const std::size_t before = rig.calls->size();
    struct Case {
        std::string member;
        std::string id;
    };
    std::vector<Case> cases;
    // For each of the three stores, a word that is no UUID and an empty text, both of which must
    // be refused under that store's own name.
    for (const char* member : {"window", "background", "reprocessing"}) {
        cases.push_back({member, "window-1"});
        cases.push_back({member, ""});
    }
    // One digit short, and one digit that is not hexadecimal.
    cases.push_back({"window", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4"});
    cases.push_back({"background", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4g"});
    for (const Case& c : cases) {
        EXPECT_EQ(refusal([&] { open(openParams(rootB, audioWithStore(c.member, c.id))); }),
                  std::make_pair("The meeting audio store audio." + c.member + ".store must be a UUID.", -32602))
            << c.member << " \"" << c.id << '"';
    }
    // Both background and reprocessing are wrong here, and the wrong reprocessing id is set first.
    // Background is still the one named, because the stores are checked as window, background,
    // reprocessing.
    JSValue twoStray = audioWithStore("reprocessing", "r");
    twoStray.object()->get("background")->object()->set("store", JSValue("b"));
    EXPECT_EQ(refusal([&] { open(openParams(rootB, twoStray)); }).first,
              "The meeting audio store audio.background.store must be a UUID.")
        << "the first stray store in the record's order is named";

    EXPECT_EQ(rig.calls->size(), before) << "a refused open closes, lists and recovers nothing";
    // Root A and its stores are still in place although the refused opens all asked for root B.
    const auto still = rig.gateway->openAudio();
    ASSERT_TRUE(still);
    EXPECT_EQ(still->first, rootA);
    EXPECT_EQ(still->second.window.store, kWindowStore);
}

TEST_F(LibrarySessionTest, ReopeningTheOpenRootOnlyCountsAndKeepsTheWindowJobs) {
    open(openParams(rootA, audioValue()));
    {
        MutexLock guard(rig.gateway->lock);
        // The job is put straight into the gateway's set, so no reprocessing has to be started. It
        // shows later whether the reopen cleared the set.
        rig.gateway->windowJobs.reprocessing.insert("job-1");
    }
    const std::size_t before = rig.calls->size();
    // Same root, but no audio this time. No close and no listing follow, just the recovery for the
    // root that gives the count.
    EXPECT_EQ(open(openParams(rootA)).compact(), R"({"unpersisted":0})");
    const auto after = calls();
    EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()),
              (std::vector<std::string>{"library.recoverInterruptedPreparation"}));
    ASSERT_FALSE(rig.calls->params("library.recoverInterruptedPreparation").empty())
        << "library.recoverInterruptedPreparation was not called";
    EXPECT_EQ(rig.calls->params("library.recoverInterruptedPreparation").back().compact(),
              JSValue::obj({{"root", JSValue(rootA)}}).compact());
    MutexLock guard(rig.gateway->lock);
    EXPECT_EQ(rig.gateway->windowJobs.reprocessing.size(), 1u);
    // The jobs survive a reopen but the audio does not: it is replaced by what the new params
    // hold, here nothing.
    EXPECT_FALSE(rig.gateway->audio) << "the reopen replaced the audio with none";
}

TEST_F(LibrarySessionTest, OpeningAnotherRootClosesTheOldOneBeforeRecoveringTheNewOne) {
    open(openParams(rootA, audioValue()));
    {
        // One job of each kind is left running, so that the switch has something to cancel, and
        // one ended job is noted that must outlive it.
        MutexLock guard(rig.gateway->lock);
        rig.gateway->windowJobs.reprocessing.insert("re-1");
        rig.gateway->windowJobs.speakers.insert("sp-1");
        rig.gateway->windowJobs.ended.push_back("old");
    }
    const std::size_t before = rig.calls->size();
    open(openParams(rootB));
    auto log = calls();
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(before));
    // The new library's listing marks the end of the closing: what comes before it in the log was
    // done for root A. A close logged after it would be absent from the list compared below.
    const auto listing = std::find(log.begin(), log.end(), "library.list");
    ASSERT_NE(listing, log.end());
    std::vector<std::string> closing(log.begin(), listing);
    // Sorted because the parts of the closing have no fixed order among themselves; the one order
    // that is kept, that of the analysis closes, is checked apart.
    std::sort(closing.begin(), closing.end());
    EXPECT_EQ(closing, (std::vector<std::string>{"categories.close", "chapters.close", "cleanup.stop",
                                                 "speakers.job.cancel", "topics.close",
                                                 "transcription.reconcile.cancel", "transcription.reprocess.cancel"}));
    // The analysis closes go one after the other, in feature order.
    std::vector<std::string> analysis;
    for (const auto& name : log)
        if (name.ends_with(".close")) analysis.push_back(name);
    EXPECT_EQ(analysis, (std::vector<std::string>{"categories.close", "topics.close", "chapters.close"}));
    // The closes must name root A, the library being left, although the open under way is for root
    // B.
    const std::string rootOnly = JSValue::obj({{"root", JSValue(rootA)}}).compact();
    for (const char* name :
         {"categories.close", "topics.close", "chapters.close", "cleanup.stop", "transcription.reconcile.cancel"})
        EXPECT_EQ(rig.calls->params(name).at(0).compact(), rootOnly) << name;
    // A reprocessing job is cancelled by its id and a reason, with no root or store.
    EXPECT_EQ(rig.calls->params("transcription.reprocess.cancel").at(0).compact(),
              R"({"jobId":"re-1","reason":"closed"})");
    // The speaker job's cancel goes to the background store given when root A was opened, so the
    // old audio must still be known while the closing runs.
    EXPECT_EQ(rig.calls->params("speakers.job.cancel").at(0).compact(),
              JSValue::obj({{"store", JSValue(kBackgroundStore)},
                            {"root", JSValue(rootA)},
                            {"request", JSValue::obj({{"jobId", JSValue("sp-1")}})}})
                  .compact());
    ASSERT_FALSE(rig.calls->params("library.list").empty()) << "library.list was not called";
    EXPECT_EQ(rig.calls->params("library.list").back().compact(), JSValue::obj({{"root", JSValue(rootB)}}).compact());
    EXPECT_EQ(rig.gateway->openRoot(), rootB);
    MutexLock guard(rig.gateway->lock);
    // Both sets of running jobs are emptied, while the ended ones are carried over to the next
    // library.
    EXPECT_TRUE(rig.gateway->windowJobs.reprocessing.empty());
    EXPECT_TRUE(rig.gateway->windowJobs.speakers.empty());
    EXPECT_EQ(rig.gateway->windowJobs.ended, std::vector<std::string>{"old"});
}

TEST_F(LibrarySessionTest, ClosingWithoutAudioMakesOnlyTheAnalysisCloses) {
    open(openParams(rootA, std::nullopt, "Notice"));
    {
        MutexLock guard(rig.gateway->lock);
        // A job is noted although the library was opened without audio. The close below sends no
        // cancel for it, nor the cleanup stop.
        rig.gateway->windowJobs.reprocessing.insert("re-1");
    }
    const std::size_t before = rig.calls->size();
    EXPECT_EQ(close(JSValue(JSObject())).compact(), "{}");
    auto log = calls();
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(log, (std::vector<std::string>{"categories.close", "topics.close", "chapters.close"}));
    EXPECT_FALSE(rig.gateway->openRoot());
    MutexLock guard(rig.gateway->lock);
    EXPECT_EQ(rig.gateway->storageMessage, "Notice") << "the last notice stays after a close";
    // The successful close is counted once.
    EXPECT_EQ(rig.gateway->closes, 1);
}

TEST_F(LibrarySessionTest, ClosingWithNoLibraryCallsNothingAndRefusesParams) {
    // With nothing open, a close is no failure: it answers an empty object and calls nothing.
    EXPECT_EQ(close().compact(), "{}");
    EXPECT_EQ(close(JSValue(JSObject())).compact(), "{}");
    EXPECT_TRUE(calls().empty());
    // The params are checked even though there is no library to close. An object with any member
    // in it, a number and a text are refused.
    for (const JSValue& params : {JSValue::obj({{"request", JSValue(JSObject())}}), JSValue(3), JSValue("x")}) {
        EXPECT_EQ(refusal([&] { close(params); }), std::make_pair(std::string("Invalid params."), -32602));
    }
}

TEST_F(LibrarySessionTest, ACloseDuringTheRecoveryWinsAndTheOpenStillAnswers) {
    std::mutex turnsLock;
    std::vector<std::string> turns;
    // The hook hears of the opening and the closing of a library. The open runs on another thread
    // than the close, so the list has its own lock.
    rig.gateway->setLibraryTurn([&](const std::string& root, bool opened) {
        std::lock_guard hold(turnsLock);
        turns.push_back((opened ? "open " : "close ") + root);
    });
    // Holding the listing stops the open in the middle, after the root has been set and before the
    // recovery is through.
    const auto gate = rig.calls->hold("library.list");
    Async opening([&] { return open(openParams(rootA, audioValue())); });
    // The close must not start before the open has reached the listing, or it would find nothing
    // to close and the test would prove nothing.
    ASSERT_TRUE(gate->awaitWaiting());
    EXPECT_EQ(close().compact(), "{}");
    // Clearing the hold lets the open go on, now that its library has been closed.
    rig.calls->clear("library.list");
    // The open returns its usual answer, but it does not bring the closed root or its audio back.
    EXPECT_EQ(opening.value().compact(), R"({"unpersisted":0})");
    EXPECT_FALSE(rig.gateway->openRoot());
    EXPECT_FALSE(rig.gateway->openAudio());
    // The library the close found no session of is closed too: nothing of it waits.
    std::lock_guard hold(turnsLock);
    EXPECT_EQ(turns, (std::vector<std::string>{"open " + rootA, "close " + rootA}));
}

TEST_F(LibrarySessionTest, RecoveryGoesOnPastFailuresAndReturnsTheFinalCount) {
    // Four entries, two of them with an id. The object without one and the bare text are passed
    // over, so three recoveries are expected: meeting A, meeting B and the root.
    rig.calls->answer(
        "library.list",
        JSValue::obj({{"entries", JSValue(JSValue::Array{JSValue::obj({{"id", JSValue(kMeetingA)}}),
                                                         JSValue::obj({{"title", JSValue("no id")}}), JSValue("loose"),
                                                         JSValue::obj({{"id", JSValue(kMeetingB)}})})}}));
    auto seen = std::make_shared<std::atomic<int>>(0);
    rig.calls->onCall("library.recoverInterruptedPreparation", [seen] {
        // fetch_add returns the value before the addition, so the first call, the one for meeting
        // A, is the one that throws. The hook shares ownership of the counter and can use it as
        // long as it is kept.
        if (seen->fetch_add(1) == 0) throw CoreRPCFailure("The meeting is damaged.", -32000);
    });
    // The damaged meeting does not stop the others, and the count comes from the last recovery,
    // the one for the root.
    EXPECT_EQ(open(openParams(rootA)).compact(), R"({"unpersisted":0})");
    const auto recovered = rig.calls->params("library.recoverInterruptedPreparation");
    ASSERT_EQ(recovered.size(), 3u);
    EXPECT_EQ(recovered[0].compact(),
              JSValue::obj({{"meetingId", JSValue(kMeetingA)}, {"root", JSValue(rootA)}}).compact());
    EXPECT_EQ(recovered[1].compact(),
              JSValue::obj({{"meetingId", JSValue(kMeetingB)}, {"root", JSValue(rootA)}}).compact());
    EXPECT_EQ(recovered[2].compact(), JSValue::obj({{"root", JSValue(rootA)}}).compact());
}

TEST_F(LibrarySessionTest, RecoveryFailuresAndBadCountsGiveTheirMessages) {
    // A row has either an answer or a failure, with the failure given as its code and message.
    struct Case {
        const char* name;
        const char* method;
        std::optional<JSValue> answer;
        std::optional<std::pair<int, std::string>> failure;
        std::string expected;
    };
    const std::string longText(600, 'x');
    // A count has to be a whole number that is not negative: 1.5, -1 and a text fail, and so does
    // 2^63, which a signed 64-bit integer cannot hold. A -32000 message is passed on, cut from 600
    // characters to 512, and an empty one stays empty and does not become the general text. Any
    // other outcome here gives the general text.
    const std::vector<Case> cases = {
        {"count 1.5",
         "library.recoverInterruptedPreparation",
         JSValue::obj({{"unpersisted", JSValue(1.5)}}),
         {},
         kGeneric},
        {"count -1",
         "library.recoverInterruptedPreparation",
         JSValue::obj({{"unpersisted", JSValue(-1)}}),
         {},
         kGeneric},
        {"count 2^63",
         "library.recoverInterruptedPreparation",
         JSValue::obj({{"unpersisted", JSValue(9223372036854775808.0)}}),
         {},
         kGeneric},
        {"count as text",
         "library.recoverInterruptedPreparation",
         JSValue::obj({{"unpersisted", JSValue("1")}}),
         {},
         kGeneric},
        {"entries not an array", "library.list", JSValue::obj({{"entries", JSValue(JSObject())}}), {}, kGeneric},
        {"a -32000 listing failure passes, cut",
         "library.list",
         {},
         std::make_pair(-32000, longText),
         std::string(512, 'x')},
        {"an empty -32000 message passes as it is", "library.list", {}, std::make_pair(-32000, std::string()), ""},
        {"another code is generic",
         "library.list",
         {},
         std::make_pair(-32602, std::string("Invalid params.")),
         kGeneric},
    };
    for (const auto& c : cases) {
        // A new rig for each row, so that no scripted answer or open library is carried over. The
        // refusal's code is -32000 in all rows, also where the callee failed with -32602.
        GatewayRig fresh;
        if (c.answer) fresh.calls->answer(c.method, *c.answer);
        if (c.failure) fresh.calls->fail(c.method, c.failure->first, c.failure->second);
        EXPECT_EQ(refusal([&] { UILibrarySession::open(*fresh.gateway, openParams(rootA)); }),
                  std::make_pair(c.expected, -32000))
            << c.name;
        // An open that fails on the way leaves no root behind, although the root was already set
        // while the listing ran.
        EXPECT_FALSE(fresh.gateway->openRoot()) << c.name;
    }
    // A count at the top of the range is taken.
    GatewayRig large;
    large.calls->answer("library.recoverInterruptedPreparation", JSValue::obj({{"unpersisted", JSValue(4096)}}));
    EXPECT_EQ(UILibrarySession::open(*large.gateway, openParams(rootA)).compact(), R"({"unpersisted":4096})");
}

TEST_F(LibrarySessionTest, AFailedRecoveryAfterASwitchLeavesNoLibraryOpen) {
    open(openParams(rootA));
    // Set after the first open, so root A opens normally and just the listing of root B fails.
    rig.calls->fail("library.list", -32000, "The folder is gone.");
    EXPECT_EQ(refusal([&] { open(openParams(rootB)); }), std::make_pair(std::string("The folder is gone."), -32000));
    // Root A was closed before root B was listed, and the failure does not bring it back.
    EXPECT_FALSE(rig.gateway->openRoot());
}

TEST_F(LibrarySessionTest, ALibraryLargerThanTheRecoveryWindowRecoversEveryMeetingInListingOrder) {
    // Every third meeting was left preparing; the recoveries span several
    // windows of calls handed on together.
    const int meetings = static_cast<int>(UILibrarySession::recoverWindow) * 2 + 5;
    std::vector<std::string> ids;
    for (int n = 0; n < meetings; ++n) {
        char id[40];
        // 36 characters and the closing zero fit in the 40. The number is padded to eight
        // hexadecimal places, so the ids sort by n.
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", n);
        ids.emplace_back(id);
        std::filesystem::create_directory(a.path() / id);
        const std::string preparation =
            n % 3 == 0
                ? R"(,"preparation":{"firstUsableTranscriptAt":"2026-03-01T11:00:00.000Z","deadlineAt":"2026-03-01T11:05:00.000Z"})"
                : "";
        // The stream is a temporary, so the file is written out and closed at the end of this
        // statement, before the library is opened.
        std::ofstream(a.path() / id / "manifest.json")
            << R"({"schemaVersion":1,"id":")" << id
            << R"(","title":"Sync","startedAt":"2026-03-01T10:00:00.000Z","endedAt":null,"status":"completed")"
            << preparation << "}";
    }
    EXPECT_EQ(open(openParams(rootA)).compact(), R"({"unpersisted":0})");
    const auto recovered = rig.calls->params("library.recoverInterruptedPreparation");
    // One recovery for each meeting, prepared or not, and the last for the root.
    ASSERT_EQ(recovered.size(), ids.size() + 1);
    // The calls are handed on in groups, yet they must be logged in the order of the listing,
    // across the borders between groups too.
    for (std::size_t n = 0; n < ids.size(); ++n) {
        EXPECT_EQ(recovered[n].compact(),
                  JSValue::obj({{"meetingId", JSValue(ids[n])}, {"root", JSValue(rootA)}}).compact());
    }
    EXPECT_EQ(recovered.back().compact(), JSValue::obj({{"root", JSValue(rootA)}}).compact());
    // The same steps of three as when the files were written: just these had a preparation to
    // recover.
    for (int n = 0; n < meetings; n += 3) {
        std::ifstream saved(a.path() / ids[n] / "manifest.json");
        const JSValue manifest = JSValue::parse(std::string(std::istreambuf_iterator<char>(saved), {}));
        const JSValue* preparation = manifest["preparation"];
        ASSERT_NE(preparation, nullptr) << ids[n];
        // The recovery keeps the preparation and adds a failure to it. Without one, the comparison
        // is made with an empty text and fails plainly, with no null pointer followed.
        EXPECT_EQ((*preparation)["failure"] ? (*preparation)["failure"]->compact() : "", R"("unavailable")") << ids[n];
    }
}

// A recording cut short that the library's listing found not yet quiet
// waits to be settled; closing the library, or opening another in its place,
// drops it, and the next open of the library settles it.
TEST(LibrarySessionSettlingTest, AClosedLibraryIsNotWrittenAndItsNextOpenSettlesWhatWaited) {
    using namespace std::chrono_literals;
    // The ways to leave a library differ in one step, so that step is a function and the rest of
    // the test is shared.
    struct Case {
        const char* name;
        std::function<void(GatewayRig&, const std::string& other)> leave;
    };
    const std::vector<Case> cases = {
        {"closed", [](GatewayRig& rig, const std::string&) { UILibrarySession::close(*rig.gateway, JSValue()); }},
        {"another opened in its place",
         [](GatewayRig& rig, const std::string& other) { UILibrarySession::open(*rig.gateway, openParams(other)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder root{"orvane-gw-settle"};
        test::TempFolder other{"orvane-gw-other"};
        const std::string meetingId = "0c6a8f80-5d1b-4c8e-9b7a-2f3e4d5c6b7a";
        // Written by this process, so the quiet rule decides, as on a disk shared over a network.
        library_fixtures::recordingLeftOpen(PosixCoreFileSystem(), root.path(), meetingId);
        const std::filesystem::path manifest = root.path() / meetingId / "manifest.json";
        const double writtenMs = library_fixtures::lastChangeMs(root.path() / meetingId);
        // Time in the settling moves when the test says so. The gateway gets the same clock
        // through its options, so both see one time.
        auto clock = std::make_shared<testing::ManualClock>();
        GatewayOptions options;
        options.settling.emplace();
        options.settling->clock = clock;
        // File time is the meeting's last change plus what the manual clock has run. The recording
        // therefore looks just written at the first open, and its age grows by exactly what the
        // test advances.
        options.settling->fileClock = [clock, writtenMs] {
            return writtenMs + static_cast<double>(clock->elapsed().count());
        };
        GatewayRig rig(options);
        // Reads the manifest from disk again at each call, because what was written to the file is
        // the point here.
        const auto status = [&] { return *JSValue::parse(library_fixtures::readFile(manifest))["status"]->string(); };

        UILibrarySession::open(*rig.gateway, openParams(root.path().string()));
        ASSERT_EQ(status(), "recording");
        // Makes sure that the recovery is already waiting on the clock. Leaving the library sooner
        // could pass without a pending recording to drop.
        EXPECT_EQ(clock->waitForWaiter(10'050ms), "orvane.library.recovery");
        c.leave(rig, other.path().string());
        // Far enough for the recording to count as quiet, so a wait that had not been dropped
        // would now end and settle it.
        clock->advanceTo(20s);
        // A write that must not happen cannot be waited for, so this gives a leftover worker some
        // real time to make it.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(status(), "recording") << "settled after its library was " << c.name;

        // The clock has already run 20 seconds past the last change, so the recording is quiet
        // when the library is listed and is settled before the open returns.
        UILibrarySession::open(*rig.gateway, openParams(root.path().string()));
        EXPECT_EQ(status(), "interrupted");
    }
}

TEST(ConcurrentlyTest, RunsEveryTaskOnItsOwnCloseThreadAndWaitsForAll) {
    std::mutex lock;
    std::vector<std::string> labels;
    Gate together;
    std::atomic<int> arrived{0};
    std::vector<std::function<void()>> tasks;
    for (int k = 0; k < 3; ++k) {
        tasks.emplace_back([&] {
            {
                // The tasks run on different threads, so the list of labels needs a lock.
                std::lock_guard guard(lock);
                labels.push_back(WorkThread::currentLabel());
            }
            // Every task waits for the others: they run side by side.
            if (++arrived == 3) together.release();
            together.pass();
        });
    }
    UILibrarySession::concurrently(tasks);
    // The labels are read without the lock, which is right because the call above returns after
    // all three tasks have ended.
    EXPECT_EQ(labels, std::vector<std::string>(3, "orvane.ui.close"));
    // With no tasks there is nothing to wait for and the call simply returns.
    UILibrarySession::concurrently({});
}

}  // namespace
}  // namespace orvane::ui_gateway_test
