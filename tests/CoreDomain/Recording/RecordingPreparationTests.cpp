#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CoreDomain/Recording/Gate.hpp"
#include "CoreDomain/Recording/LocalCallStandIn.hpp"
#include "CoreDomain/Recording/RecordingPreparation.hpp"
#include "CoreDomain/Calls/LateLocalCalls.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreJS/JSText.hpp"
#include <thread>

namespace orvane {
namespace preparation_tests {

using testing::LocalCallStandIn;
using Preparation = RecordingPreparation;

const std::vector<std::pair<std::string, std::vector<std::string>>> preparationDomains{
    {"composition",
     {"library.get", "library.beginPreparation", "library.failPreparation", "library.publishCurrentTranscript"}},
    {"cleanup", {"cleanup.settings.get", "cleanup.process", "cleanup.state"}},
    {"analysis_jobs", {"analysisJobs.list"}},
};

// A transcript that counts as usable: completed, with a 64-character digest, a revision and two
// final segments, in line with the segment count of the record below.
std::string usableDetail(const std::string& revision) {
    return R"({"recordingStatus":"completed","transcriptSha256":")" + std::string(64, 'a') +
           R"(","transcriptRevisionId":")" + revision +
           R"(","transcript":{"status":"completed","segments":[{"isFinal":true,"text":"Hello"},{"isFinal":true,"text":"there"}]}})";
}
// The opposite case: the recording itself completed, but the transcript is incomplete, has no
// segments and no revision, and its digest is empty.
const std::string unusableDetail =
    R"({"recordingStatus":"completed","transcriptSha256":"","transcript":{"status":"incomplete","segments":[]}})";

// Two source files are what makes a recording eligible for cleanup. This value type writes its
// keys in the order given, unlike JSONValue, whose output is sorted, so the expected strings in
// the tests differ in key order.
const JSValue twoTracks =
    JSValue::parse(R"({"id":"m1","titleOrigin":"user","files":[{"source":"microphone"},{"source":"system-audio"}],)"
                   R"("transcript":{"status":"completed","segmentCount":2}})");

// What the bookkeeping callbacks were handed, by kind. Shared with the
// callbacks, since the title task may outlive the preparation.
struct Handed : std::enable_shared_from_this<Handed> {
    // Guards the three lists, which the callbacks fill from the preparation's threads while a test
    // may be reading them.
    std::mutex lock;
    std::vector<std::string> analysis, brief, title;
    std::atomic<int> interrupted{0};
    // Set by a test before the run. The callbacks hold pointers to these and read them when
    // called, so the value at that moment is the one returned.
    std::optional<std::string> analysisWarning, briefWarning;

    // The object has to be owned by a shared_ptr, because shared_from_this throws otherwise. Each
    // closure keeps that ownership, which is what keeps the captured list reference and warning
    // pointer valid after a test has let go of its own pointer.
    Preparation::Bookkeeping callbacks() {
        auto self = shared_from_this();
        auto keep = [self](std::vector<std::string>& into, const std::optional<std::string>* warning) {
            return [self, &into, warning](const JSValue& record) -> Preparation::Warning {
                {
                    std::lock_guard guard(self->lock);
                    into.push_back(record.compact());
                }
                // Sent after the inner block has released the mutex, so a woken waiter can take it
                // at once.
                self->changed.notify_all();
                return warning ? *warning : std::nullopt;
            };
        };
        // The title callback has no warning to give, so it passes null and returns nullopt.
        return {keep(analysis, &analysisWarning), keep(brief, &briefWarning), keep(title, nullptr),
                [self] { ++self->interrupted; }};
    }
    // Returns a copy made under the lock, so the caller can compare it while callbacks still run.
    // The list passed in must be one of this object's own, since this mutex guards no other.
    std::vector<std::string> of(std::vector<std::string>& list) {
        std::lock_guard guard(lock);
        return list;
    }
    // The title is handed over on a task nobody waits for.
    std::size_t titles() {
        std::unique_lock guard(lock);
        // The predicate covers a title that arrived before the wait began as well as a spurious
        // wake-up. After 20 seconds the wait gives up and the count of 0 fails the test instead of
        // hanging it.
        changed.wait_for(guard, std::chrono::seconds(20), [&] { return !title.empty(); });
        return title.size();
    }
    std::condition_variable changed;
};

struct PreparationFixture : ::testing::Test {
    LocalCallStandIn stand{preparationDomains};
    std::shared_ptr<AudioWork> work = std::make_shared<AudioWork>();
    std::shared_ptr<Handed> owned = std::make_shared<Handed>();
    Handed& handed = *owned;
    // Built without an output, so it announces nothing. The test about notifications makes its own
    // preparation with one.
    Preparation preparation{stand.calls(), work, nullptr, Preparation::Options{{}, 0.02, 30, 30, {}}};
    Preparation::Library library{"/lib", JSValue::parse(R"({"store":"s1","root":"/lib","cacheDirectory":"/cache"})")};

    void SetUp() override {
        // Answers with the revision asked for, or rev-1 if none was named, so a later read of the
        // cleaned revision looks consistent.
        stand.answer("library.get", [](const JSONValue& params) {
            const JSONValue* revision = params["transcriptRevisionId"];
            return JSONValue::parse(R"({"detail":)" + usableDetail(revision ? *revision->string() : "rev-1") + "}");
        });
        // Echoes the requested deadline, which leaves the preparation's own choice in force unless
        // a test answers another one.
        stand.answer("library.beginPreparation", [](const JSONValue& params) {
            return JSONValue::parse(R"({"detail":{"preparation":{"deadlineAt":")" + *params["deadlineAt"]->string() +
                                    R"("}}})");
        });
        stand.answer("library.publishCurrentTranscript", [](const JSONValue& params) {
            const JSONValue* revision = params["preferredRevisionId"];
            return JSONValue::parse(R"({"published":true,"detail":)" +
                                    usableDetail(revision ? *revision->string() : "rev-1") + "}");
        });
        stand.answer("library.failPreparation", R"({"detail":{}})");
        stand.answer("cleanup.settings.get", R"({"enabled":true})");
        // The cleaned revision is rev-2 while the original is rev-1, so a published revision tells
        // which transcript was chosen.
        stand.answer("cleanup.process",
                     R"({"snapshot":{"meetingId":"m1","status":"completed","transcriptRevisionId":"rev-2"}})");
        stand.answer("cleanup.state", R"({"snapshot":{"meetingId":"m1","status":"completed"}})");
        stand.answer("analysisJobs.list", R"({"jobs":[]})");
    }
    // Blocks until the task has ended and returns its joined warning, or nullopt when there is
    // nothing to report.
    Preparation::Warning run(const JSValue& record = twoTracks) {
        return preparation.finishRecording(record, library, handed.callbacks()).value();
    }
    std::vector<std::string> published() {
        std::vector<std::string> revisions;
        // A publication that names no preferred revision appears as "(none)", which keeps the
        // number and order of publications visible.
        for (auto& params : stand.calls("library.publishCurrentTranscript")) {
            const JSONValue* revision = params["preferredRevisionId"];
            revisions.push_back(revision ? *revision->string() : "(none)");
        }
        return revisions;
    }
    // "library.get" answers only once the returned gate opens.
    std::shared_ptr<Gate> holdLibraryGet() {
        auto release = std::make_shared<Gate>();
        // Blocks the thread that makes the call. The lambda shares ownership of the gate, and a
        // test using it has to open the gate for the task to end.
        stand.answer("library.get", [release](const JSONValue&) {
            release->wait();
            return JSONValue::parse(R"({"detail":)" + usableDetail("rev-1") + "}");
        });
        return release;
    }
    // The deadline the library answers: `offsetMs` from now.
    void deadlineIn(double offsetMs) {
        stand.answer("library.beginPreparation", [offsetMs](const JSONValue&) {
            // Computed when the call arrives, so time spent on setting up the test does not eat
            // into the offset.
            auto at = JSText::iso(JSText::nowMs() + static_cast<std::int64_t>(offsetMs));
            return JSONValue::parse(R"({"detail":{"preparation":{"deadlineAt":")" + at + R"("}}})");
        });
    }
};

TEST_F(PreparationFixture, AUsableTranscriptIsEnrichedThenPublishedWithTheCleanedRevision) {
    EXPECT_EQ(run(), std::nullopt);
    auto begin = stand.calls("library.beginPreparation");
    ASSERT_FALSE(begin.empty());
    auto first = JSText::epochMs(*begin[0]["firstUsableTranscriptAt"]->string());
    auto deadline = JSText::epochMs(*begin[0]["deadlineAt"]->string());
    // The requested deadline lies five minutes, or 300,000 ms, after the transcript was first
    // usable.
    EXPECT_EQ(*deadline - *first, 300'000);
    // The library's store, root and cache directory are merged with the meeting, and the request
    // is marked automatic.
    EXPECT_EQ(stand.calls("cleanup.process")[0].serialized(),
              R"({"automatic":true,"cacheDirectory":"/cache","meetingId":"m1","root":"/lib","store":"s1"})");
    EXPECT_EQ(published(), std::vector<std::string>{"rev-2"});
    // Waits for the title first, because the end of the run does not guarantee that it has been
    // handed over.
    EXPECT_EQ(handed.titles(), 1u);
    // The record arrives as it was, with the cleaned revision appended as its last key.
    EXPECT_EQ(
        handed.of(handed.analysis),
        std::vector<std::string>{
            R"({"id":"m1","titleOrigin":"user","files":[{"source":"microphone"},{"source":"system-audio"}],"transcript":{"status":"completed","segmentCount":2},"transcriptRevisionId":"rev-2"})"});
    EXPECT_EQ(
        handed.of(handed.brief),
        std::vector<std::string>{
            R"({"id":"m1","titleOrigin":"user","files":[{"source":"microphone"},{"source":"system-audio"}],"transcript":{"status":"completed","segmentCount":2},"transcriptRevisionId":"rev-2"})"});
    EXPECT_EQ(handed.interrupted, 0);
}

TEST_F(PreparationFixture, TwoFinishesOfOneRecordingShareOneTask) {
    // Holding the first read keeps the first task unfinished while the second request is made,
    // which is the situation where the two must share it.
    auto release = holdLibraryGet();
    auto first = preparation.finishRecording(twoTracks, library, handed.callbacks());
    auto second = preparation.finishRecording(twoTracks, library, handed.callbacks());
    EXPECT_TRUE(first == second);
    stand.waitFor("library.get");
    release->open();
    first.value();
    EXPECT_EQ(published().size(), 1u);
}

TEST_F(PreparationFixture, CleanupRunsOnlyWhenEnabledForTwoTracks) {
    struct Case {
        const char* name;
        std::string settings;
        JSValue record;
    };
    std::vector<Case> cases{
        {"disabled", R"({"enabled":false})", twoTracks},
        {"enabled as text", R"({"enabled":"true"})", twoTracks},
        {"one track", R"({"enabled":true})",
         JSValue::parse(
             R"({"id":"m1","files":[{"source":"microphone"}],"transcript":{"status":"completed","segmentCount":2}})")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each row, so that its list holds the record of that row alone.
        auto shared = std::make_shared<Handed>();
        Handed& local = *shared;
        stand.answer("cleanup.settings.get", c.settings);
        EXPECT_EQ(preparation.finishRecording(c.record, library, local.callbacks()).value(), std::nullopt);
        // Calls add up over the rows, so this also shows that no earlier row started a cleanup.
        // The text "true" does not count as enabled; the setting has to be a boolean.
        EXPECT_TRUE(stand.calls("cleanup.process").empty());
        EXPECT_EQ(local.of(local.analysis), std::vector<std::string>{c.record.compact()})
            << "the record passes unchanged";
    }
}

TEST_F(PreparationFixture, TheDeadlineTheLibraryAnswersIsTheOneUsed) {
    // An earlier stored deadline, already past: the jobs are not waited for.
    deadlineIn(-1000);
    // The category task stays in the running state for good, so a run that waited for jobs would
    // find them unsettled here.
    stand.answer(
        "analysisJobs.list",
        R"({"jobs":[{"origin":"automatic","tasks":{"category":{"state":"running"},"topics":{"state":"completed"},"chapters":{"state":"completed"},"speakers":{"state":"completed"}}}]})");
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_FALSE(published().empty());
    EXPECT_TRUE(stand.calls("analysisJobs.list").empty()) << "a past deadline waits for no job";
}

TEST_F(PreparationFixture, ABadPreparationAnswerNeedsAttention) {
    // In turn: a detail without a preparation, a deadline that is no date, and an answer without a
    // detail.
    for (const char* answer :
         {R"({"detail":{}})", R"({"detail":{"preparation":{"deadlineAt":"tomorrow"}}})", R"({"nodetail":1})"}) {
        SCOPED_TRACE(answer);
        auto shared = std::make_shared<Handed>();
        Handed& local = *shared;
        stand.answer("library.beginPreparation", answer);
        auto before = stand.calls("library.failPreparation").size();
        EXPECT_EQ(preparation.finishRecording(twoTracks, library, local.callbacks()).value(),
                  Preparation::needsAttention);
        auto failed = stand.calls("library.failPreparation");
        ASSERT_EQ(failed.size(), before + 1);
        EXPECT_EQ(failed.back().serialized(), R"({"meetingId":"m1","reason":"unavailable","root":"/lib"})");
        // Here the bookkeeping is told of the interruption, unlike after a cancellation.
        EXPECT_EQ(local.interrupted, 1);
        EXPECT_TRUE(published().empty());
    }
}

TEST_F(PreparationFixture, APublicationAtTheDeadlineIsImprovedOnceTheCleanupEnds) {
    auto release = std::make_shared<Gate>();
    stand.answer("cleanup.process", [release](const JSONValue&) {
        release->wait();
        return JSONValue::parse(
            R"({"snapshot":{"meetingId":"m1","status":"completed","transcriptRevisionId":"rev-2"}})");
    });
    // The deadline passes after about 100 ms while the gate still holds the cleanup, so the first
    // publication has to go out without a cleaned revision.
    deadlineIn(100);
    auto task = preparation.finishRecording(twoTracks, library, handed.callbacks());
    ASSERT_TRUE(stand.waitFor("library.publishCurrentTranscript"));
    EXPECT_EQ(published(), std::vector<std::string>{"(none)"});
    release->open();
    EXPECT_EQ(task.value(), std::nullopt);
    // Waits for the second publication itself, so the test does not depend on whether it came
    // before the task's result.
    ASSERT_TRUE(stand.waitFor("library.publishCurrentTranscript", 2));
    // Give a second improvement the chance to show up if it wrongly would.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(published(), (std::vector<std::string>{"(none)", "rev-2"}));
}

TEST_F(PreparationFixture, OnlyAutomaticJobsAreWaitedFor) {
    // Counts the polls: the chapters task is running in answers 1 and 2 and skipped from answer 3
    // on, so exactly three polls are expected. The manual job keeps running throughout and must
    // not prolong the wait. Completed, failed, skipped and cancelled all count as settled.
    auto rounds = std::make_shared<std::atomic<int>>(0);
    stand.answer("analysisJobs.list", [rounds](const JSONValue&) {
        const char* state = ++*rounds < 3 ? "running" : "skipped";
        return JSONValue::parse(
            std::string(R"({"jobs":[{"origin":"manual","tasks":{"category":{"state":"running"}}},)") +
            R"({"origin":"automatic","tasks":{"category":{"state":"completed"},"topics":{"state":"failed"},"chapters":{"state":")" +
            state + R"("},"speakers":{"state":"cancelled"}}}]})");
    });
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_EQ(*rounds, 3);
    EXPECT_EQ(stand.calls("analysisJobs.list")[0].serialized(), R"({"request":{"meetingId":"m1"},"root":"/lib"})");
    EXPECT_EQ(published(), std::vector<std::string>{"rev-2"});
}

TEST_F(PreparationFixture, ATranscriptNeverUsableFailsOnceTheJobsSettle) {
    stand.answer("library.get", R"({"detail":)" + unusableDetail + "}");
    handed.analysisWarning = "Analysis later.";
    // The first answer lists an automatic job with no tasks, and later ones hold text where the
    // list should be. The run has to end in spite of both.
    auto rounds = std::make_shared<std::atomic<int>>(0);
    stand.answer("analysisJobs.list", [rounds](const JSONValue&) {
        return JSONValue::parse(++*rounds < 2 ? R"({"jobs":[{"origin":"automatic","tasks":{}}]})"
                                              : R"({"jobs":"none"})");
    });
    EXPECT_EQ(run(), "Analysis later.");
    // The deadline counts from the first usable transcript, so without one no preparation is
    // begun.
    EXPECT_TRUE(stand.calls("library.beginPreparation").empty());
    EXPECT_EQ(stand.calls("library.failPreparation").back().serialized(),
              R"({"meetingId":"m1","reason":"unavailable","root":"/lib"})");
    EXPECT_TRUE(published().empty());
    // The brief is still handed its record although nothing was published.
    EXPECT_EQ(handed.of(handed.brief).size(), 1u);
}

TEST_F(PreparationFixture, ChangedSourceAudioEndsAsUnavailableSource) {
    stand.answer("cleanup.state", R"({"snapshot":{"meetingId":"m1","status":"fallback","reason":"source-changed"}})");
    stand.answer("cleanup.process", R"({"snapshot":{"meetingId":"m1","status":"fallback","reason":"source-changed"}})");
    EXPECT_EQ(run(), Preparation::sourceChanged);
    // The reason differs from the "unavailable" given for other failures, so the library can tell
    // that the source audio was the cause.
    EXPECT_EQ(stand.calls("library.failPreparation").back().serialized(),
              R"({"meetingId":"m1","reason":"source-unavailable","root":"/lib"})");
    EXPECT_TRUE(published().empty());
    // The original record says completed with two segments. What is handed on must be rewritten to
    // incomplete with none, so that later steps do not rely on a transcript of audio that has
    // changed.
    const std::string incomplete = R"("transcript":{"status":"incomplete","segmentCount":0})";
    ASSERT_EQ(handed.of(handed.analysis).size(), 1u);
    EXPECT_NE(handed.of(handed.analysis)[0].find(incomplete), std::string::npos) << handed.of(handed.analysis)[0];
    ASSERT_EQ(handed.of(handed.brief).size(), 1u);
    EXPECT_NE(handed.of(handed.brief)[0].find(incomplete), std::string::npos);
}

TEST_F(PreparationFixture, WarningsAreJoinedOnceEach) {
    stand.fail("cleanup.process");
    handed.analysisWarning = "Queues are busy.";
    handed.briefWarning = "Queues are busy.";
    // The two empty file entries are enough to count as two tracks, as the cleanup is attempted
    // and its failure reported.
    auto record = JSValue::parse(
        R"({"id":"m1","automationWarning":"Calendar was skipped.","files":[{},{}],"transcript":{"status":"completed","segmentCount":2}})");
    // The record's own warning comes first, then the cleanup's, then those of the callbacks.
    // Analysis and brief return the same text, which appears once.
    EXPECT_EQ(run(record),
              std::string("Calendar was skipped. ") + Preparation::cleanupUnfinished + " Queues are busy.");
    EXPECT_EQ(published(), std::vector<std::string>{"(none)"}) << "the cleanup gave no revision";
}

TEST_F(PreparationFixture, TheRendererHearsOfFallbacksAndPublications) {
    // Observers hear every notification before the writer, which has no stream here.
    CoreOutput output(-1);
    std::mutex lock;
    std::vector<std::string> heard;
    // Notifications may come from the preparation's threads, hence the lock around the list.
    auto stop = output.observe([&](const CoreNotification& notification) {
        std::lock_guard guard(lock);
        heard.push_back(notification.method + " " + notification.params.serialized());
    });
    Preparation announcing{stand.calls(), work, &output, Preparation::Options{{}, 0.02, 30, 30, {}}};
    stand.fail("cleanup.process");
    EXPECT_EQ(announcing.finishRecording(twoTracks, library, handed.callbacks()).value(),
              Preparation::cleanupUnfinished);
    std::lock_guard guard(lock);
    // The order matters as well: the failed cleanup is announced before the publication. The
    // publication names the meeting and the root but carries no transcript.
    EXPECT_EQ(
        heard,
        (std::vector<std::string>{
            R"(cleanup.changed {"root":"/lib","snapshot":{"meetingId":"m1","message":"Audio cleanup did not finish. Original audio and transcript are still available.","status":"fallback"}})",
            R"(library.transcriptPublished {"meetingId":"m1","root":"/lib"})"}));
    stop();
}

TEST_F(PreparationFixture, CancelPendingReturnsWithinItsLimit) {
    auto release = holdLibraryGet();
    auto task = preparation.finishRecording(twoTracks, library, handed.callbacks());
    // Makes sure the task is inside the held call, so the cancellation meets work that cannot stop
    // at once.
    ASSERT_TRUE(stand.waitFor("library.get"));
    auto started = std::chrono::steady_clock::now();
    preparation.cancelPending(0.3);
    // The held call never answers on its own: a guard against waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_FALSE(task.isFinished()) << "still inside the call";
    // Opened after the check above, since from here on the task can finish.
    release->open();
    EXPECT_EQ(task.value(), std::nullopt);
    EXPECT_EQ(handed.interrupted, 0) << "an abort interrupts no bookkeeping";
    // The released read delivers a usable transcript, yet a cancelled task must not go on to
    // publish it.
    EXPECT_TRUE(published().empty());
}

TEST_F(PreparationFixture, UnconnectedCallsNeedAttention) {
    // These calls were never connected to anything that answers. Unlike a cancellation, this ends
    // with a warning and one interruption.
    Preparation unconnected{std::make_shared<LateLocalCalls>(), work, nullptr,
                            Preparation::Options{{}, 0.02, 30, 30, {}}};
    EXPECT_EQ(unconnected.finishRecording(twoTracks, library, handed.callbacks()).value(), Preparation::needsAttention);
    EXPECT_EQ(handed.interrupted, 1);
}

}  // namespace preparation_tests
}  // namespace orvane
