/*
 * Checks how a dispatcher turns kicks, task ends, due retries and lease changes in a shared
 * AudioWork into task starts on its lanes. The fixture's callbacks record what the dispatcher
 * reports under one mutex, and `answer` decides whether a start reports a running task, idleness
 * or a failure. Starts arrive on the dispatch thread, so a test waits for a count before it reads
 * them. Retry delays and the preparation limit run on a ManualClock that the test moves, while
 * real time bounds the waits and shows that nothing happens. A task reported as started occupies
 * its lane until ended() gets its id.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Work/QueueDispatcher.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "WorkTestSupport.hpp"
#include "support/BoundedWaits.hpp"
#include "support/CapturedLog.hpp"
#include "support/ThreadTraits.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Kind = AudioWork::Kind;
using Outcome = QueueDispatcher::Outcome;
using testing::generousWait;

// Long enough for a wrongly started thread to show itself; only used to
// check that something does not happen.
constexpr auto quietPeriod = 150ms;

// One call of the start callback. `at` is manual clock time, so it stays 0 ms until a test
// advances the clock; `label` and `osName` are read on the calling thread and so show which thread
// made the start.
struct StartCall {
    std::string lane;
    std::string taskId;
    bool hasAudio;
    std::chrono::milliseconds at;
    std::string label;
    std::string osName;
};

// A job queue over a dispatcher: records every start and answers with
// `answer` (by default: the lane is idle, no retry).
class DispatcherTest : public ::testing::Test {
protected:
    // Builds the dispatcher with a retry delay of 5000 ms after a failed start and a limit of 30
    // seconds on recording preparation. Task ids count up from "task-1" and go on counting if a
    // test calls this again, so a test can choose its answer by id.
    void make(std::vector<std::string> lanes, std::set<std::string> audioLanes = {}) {
        dispatcher = std::make_unique<QueueDispatcher>(
            work, std::move(lanes), std::move(audioLanes), "analysis-jobs",
            [this] { return "task-" + std::to_string(++nextTask); }, 5000, 30,
            [this](bool active) {
                std::lock_guard guard(lock);
                recording.push_back(active);
                changed.notify_all();
            },
            [this](const std::string& lane, const std::string& id, bool hasAudio) {
                // Copied under the lock but called outside it: an answer may block on a gate or
                // call back into the dispatcher, and the test thread must still be able to read
                // `starts` meanwhile.
                std::function<Outcome(const StartCall&)> respond;
                StartCall call{
                    lane, id, hasAudio, clock->elapsed(), WorkThread::currentLabel(), test::currentThreadName()};
                {
                    std::lock_guard guard(lock);
                    respond = answer;
                    // Recorded before the answer is given, so waitForStarts() can return while
                    // this start is still under way. An ended() sent straight after it may
                    // therefore reach the dispatcher before the start has returned.
                    starts.push_back(call);
                    changed.notify_all();
                }
                return respond ? respond(call) : Outcome::idle();
            },
            clock);
    }

    // Applies from the next start on; a start already under way keeps the copy it took.
    void answerWith(std::function<Outcome(const StartCall&)> respond) {
        std::lock_guard guard(lock);
        answer = std::move(respond);
    }

    // Waits for at least `count` starts, counted over the whole test. A test that needs an exact
    // number checks startCount() again after a quiet period.
    bool waitForStarts(std::size_t count) {
        return testing::eventually(lock, changed, [&] { return starts.size() >= count; });
    }
    std::size_t startCount() {
        std::lock_guard guard(lock);
        return starts.size();
    }
    std::vector<StartCall> startCalls() {
        std::lock_guard guard(lock);
        return starts;
    }
    // Polls because the leases are freed after the start callback has returned, a moment that no
    // fixture callback signals. Gives false if `work` is still busy after generousWait.
    bool waitUntilIdle() {
        auto deadline = std::chrono::steady_clock::now() + generousWait;
        while (work->busy()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    std::shared_ptr<AudioWork> work = std::make_shared<AudioWork>();
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    std::mutex lock;
    std::condition_variable changed;
    std::vector<StartCall> starts;
    std::vector<bool> recording;
    std::function<Outcome(const StartCall&)> answer;
    int nextTask = 0;
    // Declared last so that it is destroyed first: its callbacks use the mutex, the vectors and
    // the clock above.
    std::unique_ptr<QueueDispatcher> dispatcher;
};

TEST_F(DispatcherTest, PumpsLanesInOrderOnANamedDispatchThread) {
    make({"apple", "speakers"}, {"speakers"});
    dispatcher->kick();
    ASSERT_TRUE(waitForStarts(2));
    auto calls = startCalls();
    // Lanes start in the order given to make(), not by name or by audio need. Only "speakers" is
    // in the audio set, so only its start is told that it has audio.
    EXPECT_EQ(calls[0].lane, "apple");
    EXPECT_FALSE(calls[0].hasAudio);
    EXPECT_EQ(calls[1].lane, "speakers");
    EXPECT_TRUE(calls[1].hasAudio);
    EXPECT_NE(calls[0].taskId, calls[1].taskId);
    EXPECT_EQ(calls[0].label, "orvane.analysis-jobs.dispatch");
    // The system keeps at most 15 characters of a thread name on Linux, so
    // "analysis-jobs.dispatch" is cut to "analysis-jobs.d"; the label above keeps the full text.
    EXPECT_EQ(calls[0].osName, "analysis-jobs.d");
    // Idle answers free the leases they were asked under.
    EXPECT_TRUE(waitUntilIdle());
}

TEST_F(DispatcherTest, RecordingStopsTasksUntilItEnds) {
    // Taken before the dispatcher exists, so no later change will announce this recording. The
    // constructor itself has to report the current state, which is why `true` is expected right
    // after make() without a wait.
    auto lease = work->acquire(Kind::recording);
    make({"apple"});
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(recording, std::vector<bool>{true});
    }
    dispatcher->kick();
    std::this_thread::sleep_for(quietPeriod);
    EXPECT_EQ(startCount(), 0u);

    lease.release();
    ASSERT_TRUE(waitForStarts(1));
    std::lock_guard guard(lock);
    // Read with no further wait after the start, so the end of the recording must be reported
    // before the lanes are pumped. No second kick was needed either.
    EXPECT_EQ(recording, (std::vector<bool>{true, false}));
}

TEST_F(DispatcherTest, LibraryChangeSkipsLanesAndItsEndPumpsThem) {
    make({"apple"});
    auto library = work->acquire(Kind::library);
    dispatcher->kick();
    std::this_thread::sleep_for(quietPeriod);
    EXPECT_EQ(startCount(), 0u);
    // The kick made during the library change started nothing, and no other follows: the release
    // alone has to pump the lanes.
    library.release();
    ASSERT_TRUE(waitForStarts(1));
}

TEST_F(DispatcherTest, RunsOneTaskPerLaneUnderItsLeasesUntilEnded) {
    make({"speakers"}, {"speakers"});
    answerWith([](const StartCall&) { return Outcome::startedTask(); });
    dispatcher->kick();
    ASSERT_TRUE(waitForStarts(1));
    const std::string task = startCalls()[0].taskId;
    // Generation and audio leases held: another reprocessing run is refused.
    EXPECT_TRUE(work->busy());
    EXPECT_FALSE(work->tryAcquire(Kind::reprocessing));

    // The lane still has its task, so this kick must not start a second one on it.
    dispatcher->kick();
    std::this_thread::sleep_for(quietPeriod);
    EXPECT_EQ(startCount(), 1u);

    dispatcher->audioReleased(task);
    // acquire() throws AudioWork::Busy when refused, so this line passes only if audioReleased()
    // has given the audio lease back before the task has ended.
    auto reprocessing = work->acquire(Kind::reprocessing);
    reprocessing.release();

    // Changed before ended(), which pumps the lane at once. With the old answer the second start
    // would leave another task running, and the work would never become idle.
    answerWith([](const StartCall&) { return Outcome::idle(); });
    dispatcher->ended(task);
    ASSERT_TRUE(waitForStarts(2));
    EXPECT_TRUE(waitUntilIdle());

    // A second end, or an unknown id, changes nothing and pumps nothing.
    dispatcher->ended(task);
    dispatcher->ended("no-such-task");
    dispatcher->audioReleased("no-such-task");
    std::this_thread::sleep_for(quietPeriod);
    EXPECT_EQ(startCount(), 2u);
}

TEST_F(DispatcherTest, RefusedAudioLeaseStartsTheTaskWithoutAudio) {
    // Conflicts with the audio lease that "speakers" asks for. The start must go ahead without
    // audio instead of waiting for this lease to end.
    auto reprocessing = work->acquire(Kind::reprocessing);
    make({"speakers"}, {"speakers"});
    dispatcher->kick();
    ASSERT_TRUE(waitForStarts(1));
    EXPECT_FALSE(startCalls()[0].hasAudio);
    reprocessing.release();
    EXPECT_TRUE(waitUntilIdle());
}

TEST_F(DispatcherTest, TaskEndedInsideStartIsRemovedAndTheLanesArePumpedAgain) {
    make({"apple"});
    answerWith([this](const StartCall& call) {
        if (call.taskId == "task-1") {
            // The end arrives before the start has said that a task is running. The dispatcher has
            // to remember it; otherwise the `startedTask` answer below would occupy the lane for
            // good and "task-2" would never start.
            dispatcher->ended(call.taskId);
            return Outcome::startedTask();
        }
        return Outcome::idle();
    });
    dispatcher->kick();
    ASSERT_TRUE(waitForStarts(2));
    EXPECT_EQ(startCalls()[1].label, "orvane.analysis-jobs.dispatch");
    EXPECT_TRUE(waitUntilIdle());
}

TEST_F(DispatcherTest, FailedStartsRetryAfterFiveSecondsEach) {
    make({"apple"});
    answerWith([](const StartCall& call) -> Outcome {
        // An exception counts as a failed start and brings the constructor's 5000 ms delay, unlike
        // an idle answer, which names its own delay or none.
        if (call.taskId == "task-1" || call.taskId == "task-2") throw std::runtime_error("store unavailable");
        return Outcome::idle();
    });
    dispatcher->kick();
    ASSERT_TRUE(waitForStarts(1));
    // The retry must be registered before the clock moves, because its deadline counts from the
    // time of the failure. Scheduled only after the step to 4999 ms, it would fall due at 9999 ms.
    // The second failure, at 5000 ms, gives 10000 ms in the same way.
    EXPECT_EQ(clock->waitForWaiter(5000ms), "orvane.analysis-jobs.retry");
    clock->advanceTo(4999ms);
    clock->advanceTo(5000ms);
    ASSERT_TRUE(waitForStarts(2));
    EXPECT_EQ(clock->waitForWaiter(10000ms), "orvane.analysis-jobs.retry");
    clock->advanceTo(10000ms);
    ASSERT_TRUE(waitForStarts(3));

    auto calls = startCalls();
    EXPECT_EQ(calls[0].at, 0ms);
    EXPECT_EQ(calls[1].at, 5000ms);
    EXPECT_EQ(calls[2].at, 10000ms);
    EXPECT_EQ(calls[1].label, "orvane.analysis-jobs.dispatch");

    // An idle answer without a delay schedules nothing.
    clock->advanceTo(60000ms);
    std::this_thread::sleep_for(quietPeriod);
    EXPECT_EQ(startCount(), 3u);
    EXPECT_TRUE(waitUntilIdle());
}

TEST_F(DispatcherTest, LaterLongerRetryPostponesAnEarlierOne) {
    make({"apple", "briefs"});
    answerWith([](const StartCall& call) {
        if (call.taskId == "task-1") return Outcome::idle(1000);
        if (call.taskId == "task-2") return Outcome::idle(3000);
        return Outcome::idle();
    });
    dispatcher->kick();
    ASSERT_TRUE(waitForStarts(2));
    // Both lanes share one pending retry. "apple" asks for 1000 ms, then "briefs" for 3000 ms, and
    // the later request replaces the earlier one. So nothing starts at 1500 ms, and at 3000 ms
    // both lanes are pumped, which makes four starts.
    EXPECT_NE(clock->waitForWaiter(3000ms), "(none)");
    clock->advanceTo(1500ms);
    std::this_thread::sleep_for(quietPeriod);
    EXPECT_EQ(startCount(), 2u);
    clock->advanceTo(3000ms);
    ASSERT_TRUE(waitForStarts(4));
    auto calls = startCalls();
    EXPECT_EQ(calls[2].at, 3000ms);
    EXPECT_EQ(calls[3].at, 3000ms);
}

TEST_F(DispatcherTest, RecordingPreparationWaitsForTheAudioLease) {
    make({"speakers"}, {"speakers"});
    answerWith([](const StartCall&) { return Outcome::startedTask(); });
    dispatcher->kick();
    ASSERT_TRUE(waitForStarts(1));
    const std::string task = startCalls()[0].taskId;

    auto intent = work->suspendForRecording();
    // Blocks until the audio lease is free or the limit passes, so it runs on a thread of its own
    // while the test goes on to release the lease.
    auto prepared = testing::aside([this] { work->prepareForRecording(); });
    // The clock still stands at 0, so the 30-second limit is a deadline of 30000 ms.
    EXPECT_EQ(clock->waitForWaiter(30000ms), "orvane.work.prepare");
    EXPECT_EQ(prepared.wait_for(quietPeriod), std::future_status::timeout);

    dispatcher->audioReleased(task);
    ASSERT_EQ(prepared.wait_for(generousWait), std::future_status::ready);
    EXPECT_NO_THROW(prepared.get());
    // Granted although the task has not ended: a recording conflicts with the task's audio lease,
    // not with the task merely running.
    auto recording = work->acquire(Kind::recording);
    recording.release();
    intent.release();
    dispatcher->ended(task);
}

TEST_F(DispatcherTest, RecordingPreparationEndsWhenTheTaskEnds) {
    make({"speakers"}, {"speakers"});
    answerWith([](const StartCall&) { return Outcome::startedTask(); });
    dispatcher->kick();
    ASSERT_TRUE(waitForStarts(1));
    auto intent = work->suspendForRecording();
    auto prepared = testing::aside([this] { work->prepareForRecording(); });
    // Makes sure the preparation is really waiting, so that ended() has to wake it and does not
    // simply come first.
    clock->waitForWaiter(30000ms);
    // audioReleased() was never called for this task, so its end must free the audio lease as
    // well.
    dispatcher->ended(startCalls()[0].taskId);
    ASSERT_EQ(prepared.wait_for(generousWait), std::future_status::ready);
    EXPECT_NO_THROW(prepared.get());
    // The intent keeps the lanes still.
    std::this_thread::sleep_for(quietPeriod);
    EXPECT_EQ(startCount(), 1u);
    intent.release();
}

TEST_F(DispatcherTest, RecordingPreparationGivesUpAfterThirtySeconds) {
    make({"speakers"}, {"speakers"});
    answerWith([](const StartCall&) { return Outcome::startedTask(); });
    // Moves the clock off zero to show that the limit counts from the start of the preparation:
    // 1000 + 30000 = 31000 ms, with the wait still on at 30999 ms.
    clock->advanceTo(1000ms);
    dispatcher->kick();
    ASSERT_TRUE(waitForStarts(1));
    auto intent = work->suspendForRecording();
    auto prepared = testing::aside([this] { work->prepareForRecording(); });
    clock->waitForWaiter(31000ms);
    clock->advanceTo(30999ms);
    EXPECT_EQ(prepared.wait_for(quietPeriod), std::future_status::timeout);
    clock->advanceTo(31000ms);
    ASSERT_EQ(prepared.wait_for(generousWait), std::future_status::ready);
    // Running out of time is not an error here. The preparation returns normally, and the refusal
    // comes from acquire() below, since the task still holds its audio lease.
    EXPECT_NO_THROW(prepared.get());
    try {
        work->acquire(Kind::recording);
        FAIL() << "recording granted beside a task's audio lease";
    } catch (const AudioWork::Busy& busy) {
        EXPECT_EQ(busy.message(), AudioWork::recordingRefused);
    }
    intent.release();
    dispatcher->ended(startCalls()[0].taskId);
}

// "briefs" is not in the audio set, so its running task gives the preparation nothing to wait for.
TEST_F(DispatcherTest, DispatcherWithoutAudioLanesDoesNotDelayPreparation) {
    make({"briefs"});
    answerWith([](const StartCall&) { return Outcome::startedTask(); });
    dispatcher->kick();
    ASSERT_TRUE(waitForStarts(1));
    auto intent = work->suspendForRecording();
    // Without a hook nothing waits on the clock, which never moves here.
    EXPECT_NO_THROW(work->prepareForRecording());
    intent.release();
    dispatcher->ended(startCalls()[0].taskId);
}

TEST_F(DispatcherTest, AfterCloseNothingStarts) {
    make({"apple"});
    answerWith([](const StartCall&) { return Outcome::idle(1000); });
    dispatcher->kick();
    ASSERT_TRUE(waitForStarts(1));
    // The retry has to be pending before close(), or there would be nothing for close() to cancel.
    clock->waitForWaiter(1000ms);
    dispatcher->close();
    // Three triggers that would each pump an open dispatcher: a retry falling due, a kick, and the
    // end of a recording.
    clock->advanceTo(5000ms);
    dispatcher->kick();
    // Takes and frees the lease in one statement. An observer still registered would report `true`
    // and then `false`, so the empty list below shows that it has gone, and also that the
    // constructor reports nothing when no recording is active.
    work->acquire(Kind::recording).release();
    std::this_thread::sleep_for(quietPeriod);
    EXPECT_EQ(startCount(), 1u);
    {
        std::lock_guard guard(lock);
        // The recording observer was removed by close().
        EXPECT_TRUE(recording.empty());
    }
    // The destructor closes the dispatcher too, so closing one that is already closed must be
    // harmless.
    dispatcher.reset();
}

TEST_F(DispatcherTest, RunningTaskIsStillEndedAfterClose) {
    make({"speakers"}, {"speakers"});
    answerWith([](const StartCall&) { return Outcome::startedTask(); });
    dispatcher->kick();
    ASSERT_TRUE(waitForStarts(1));
    dispatcher->close();
    EXPECT_TRUE(work->busy());
    // After close() this still frees the task's leases but no longer pumps the lane, so the count
    // stays at one.
    dispatcher->ended(startCalls()[0].taskId);
    EXPECT_TRUE(waitUntilIdle());
    std::this_thread::sleep_for(quietPeriod);
    EXPECT_EQ(startCount(), 1u);
}

// A start that returns after close() schedules nothing, so a destructor that
// waits for the dispatch thread never waits out the retry delay as well (5 s
// after a failure, up to about 24.8 days after an idle answer).
TEST_F(DispatcherTest, AStartReturningAfterCloseSchedulesNoRetry) {
    struct Case {
        const char* name;
        std::function<Outcome()> answer;
    };
    const Case cases[] = {
        {"failed start", []() -> Outcome { throw std::runtime_error("store unavailable"); }},
        {"idle with the longest delay", [] { return Outcome::idle(2'147'483'647.0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pass has its own gate. The answer holds a copy of the shared future and blocks on
        // it until the test sets the promise.
        std::promise<void> startMayReturn;
        std::shared_future<void> gate = startMayReturn.get_future().share();
        make({"apple"});
        answerWith([gate, answer = c.answer](const StartCall&) {
            EXPECT_TRUE(testing::heldUntil(gate)) << "the test never let the start return";
            return answer();
        });
        // `starts` is not cleared between the cases, so the second pass begins at 1 and waits for
        // 2.
        const std::size_t before = startCount();
        dispatcher->kick();
        ASSERT_TRUE(waitForStarts(before + 1));
        // The destructor closes the dispatcher and waits for the start under way.
        auto destroyed = testing::aside([this] { dispatcher.reset(); });
        // Still running after the quiet period: the destructor really waits for the held start and
        // does not abandon it at once.
        EXPECT_EQ(destroyed.wait_for(quietPeriod), std::future_status::timeout);
        startMayReturn.set_value();
        // Five seconds of real time, while a retry would wait on the manual clock, which nobody
        // moves. A destructor that waited for a retry therefore cannot finish by itself. The
        // result is kept instead of asserted, so that the branch below can free it before the test
        // leaves.
        const bool quick = destroyed.wait_for(5s) == std::future_status::ready;
        EXPECT_TRUE(quick) << "the destructor waited for a retry";
        if (!quick) {
            // Let the retry run out so the test can go on.
            clock->advanceTo(clock->elapsed() + 2'147'483'648ms);
            EXPECT_TRUE(testing::readyWithin(destroyed, "the destructor to end once the retry ran out"));
        }
        EXPECT_EQ(startCount(), before + 1);
        EXPECT_TRUE(waitUntilIdle());
    }
}

// Destroying a dispatcher inside an observer of `work` while its dispatch
// thread is freeing a task's leases (which publishes, and so waits for the
// observer to return) must not deadlock.
TEST_F(DispatcherTest, DestroyedInsideAnObserverWhileItsThreadPublishes) {
    std::promise<void> startMayReturn;
    std::shared_future<void> gate = startMayReturn.get_future().share();
    make({"apple"});
    answerWith([gate](const StartCall&) {
        EXPECT_TRUE(testing::heldUntil(gate)) << "the test never let the start return";
        return Outcome::idle(1000);
    });
    dispatcher->kick();
    ASSERT_TRUE(waitForStarts(1));

    // Only the first delivery may act: the later state changes call the observer again, and a
    // second set_value() on the promise would throw.
    std::atomic<bool> armed{true};
    auto stop = work->observe([&](const AudioWork::State&) {
        if (!armed.exchange(false)) return;
        startMayReturn.set_value();
        // Long enough for the dispatch thread to reach the publication of
        // its lease release, which waits for this delivery to end.
        std::this_thread::sleep_for(100ms);
        dispatcher.reset();
    });
    // The change of state that triggers the observer is made on a side thread, so a deadlock shows
    // up as a timeout here and does not hang the test body. The start is let go and the dispatcher
    // destroyed inside that one delivery.
    auto changed = testing::aside([this] {
        auto intent = work->suspendForRecording();
        intent.release();
    });
    const bool returned = changed.wait_for(10s) == std::future_status::ready;
    ASSERT_TRUE(returned) << "deadlock: the destructor waits for a thread that waits for it";
    changed.get();
    // Removes the observer while the locals it refers to still exist.
    stop();
    EXPECT_TRUE(waitUntilIdle());
    // Closed before the idle answer came back: no retry was scheduled.
    clock->advanceTo(5000ms);
    std::this_thread::sleep_for(quietPeriod);
    EXPECT_EQ(startCount(), 1u);
}

// A start that blocks past the destruction: the destructor stops waiting
// after closeWait, and the dispatch thread, sharing the dispatcher's state,
// still ends cleanly and lets go of the start and the leases once the start
// returns.
TEST_F(DispatcherTest, DestroyedWhileAStartIsBlockedStopsWaitingAndTheThreadEndsLater) {
    using Clock = std::chrono::steady_clock;
    std::promise<void> startMayReturn;
    std::shared_future<void> gate = startMayReturn.get_future().share();
    auto entered = std::make_shared<std::promise<void>>();
    std::future<void> inStart = entered->get_future();
    auto starts = std::make_shared<std::atomic<int>>(0);
    // The start holds all it uses, so only the dispatcher's state keeps it.
    auto start = [gate, entered, starts](const std::string&, const std::string&, bool) {
        // A promise can be set only once, so only the first start reports its arrival.
        if (starts->fetch_add(1) == 0) entered->set_value();
        EXPECT_TRUE(testing::heldUntil(gate)) << "the test never let the start return";
        return Outcome::idle(1000);
    };
    // Watches the counter without keeping it alive, and so shows when the start callback has been
    // destroyed.
    const std::weak_ptr<std::atomic<int>> held = starts;
    // Built by hand because the callbacks from make() refer to the fixture. This start is moved
    // in, which leaves no copy of its captures in the test.
    dispatcher = std::make_unique<QueueDispatcher>(
        work, std::vector<std::string>{"apple"}, std::set<std::string>{}, "analysis-jobs", [] { return "task"; }, 5000,
        30, [](bool) {}, std::move(start), clock);
    // Drops the test's own references. From here on the start callback alone owns the counter, so
    // `held` expires exactly when the callback is destroyed.
    entered.reset();
    starts.reset();
    dispatcher->kick();
    ASSERT_EQ(inStart.wait_for(generousWait), std::future_status::ready);
    EXPECT_TRUE(work->busy()) << "the start runs under its generation lease";

    std::atomic<bool> destroyed{false};
    const auto began = Clock::now();
    std::thread ending([&] {
        dispatcher.reset();
        destroyed = true;
    });
    while (!destroyed && Clock::now() - began < QueueDispatcher::closeWait + 3s) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(destroyed.load()) << "the destructor still waits for the blocked start";
    // The wait is bounded from both sides: the destructor must give the start the full closeWait,
    // and the loop above allows it 3 seconds more.
    EXPECT_GE(Clock::now() - began, QueueDispatcher::closeWait);
    EXPECT_FALSE(held.expired()) << "the dispatch thread still holds the state";

    // Done before the join, so that the destructor's thread can end even if it is still waiting
    // for the start.
    startMayReturn.set_value();
    ending.join();
    EXPECT_TRUE(waitUntilIdle()) << "the thread frees the leases after the dispatcher is gone";
    const auto deadline = Clock::now() + generousWait;
    while (!held.expired() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // A retry thread would hold it too: closed, the idle answer scheduled none.
    EXPECT_TRUE(held.expired()) << "the dispatch thread never let go of the state";
}

// An observer of `work` that throws on the dispatch thread neither ends the
// process nor keeps tasks from starting and their leases from being freed.
TEST_F(DispatcherTest, AThrowingObserverLeavesDispatchingIntact) {
    testing::CapturedLog log;
    // Registered before make(), so it is in place for each lease change that the dispatch thread
    // publishes.
    auto stop = work->observe([](const AudioWork::State&) { throw std::runtime_error("observer broke"); });
    make({"speakers"}, {"speakers"});
    // Only the first task runs: an end that overtakes its start pumps again.
    answerWith(
        [](const StartCall& call) { return call.taskId == "task-1" ? Outcome::startedTask() : Outcome::idle(); });
    dispatcher->kick();
    ASSERT_TRUE(waitForStarts(1));
    const StartCall call = startCalls()[0];
    EXPECT_TRUE(call.hasAudio);
    // May overtake the return of the start, which is recorded before it answers. The leases must
    // be freed in either order, even though the observer throws on each publication.
    dispatcher->ended(call.taskId);
    EXPECT_TRUE(waitUntilIdle());
    EXPECT_FALSE(log.waitFor("work_observer_failed").empty());
    stop();
}

// A failing setRecording is the user's failure: the lanes are still pumped
// when the recording ends.
TEST_F(DispatcherTest, AThrowingSetRecordingStillPumpsWhenTheRecordingEnds) {
    testing::CapturedLog log;
    // Built by hand for the throwing recording callback; the start keeps the fixture's bookkeeping
    // and answers idle.
    dispatcher = std::make_unique<QueueDispatcher>(
        work, std::vector<std::string>{"apple"}, std::set<std::string>{}, "analysis-jobs",
        [this] { return "task-" + std::to_string(++nextTask); }, 5000, 30,
        [](bool) { throw std::runtime_error("store broke"); },
        [this](const std::string& lane, const std::string& id, bool hasAudio) {
            std::lock_guard guard(lock);
            starts.push_back(StartCall{lane, id, hasAudio, clock->elapsed(), WorkThread::currentLabel(), ""});
            changed.notify_all();
            return Outcome::idle();
        },
        clock);
    // Publishes `true`, so the callback throws, yet the lease is still granted. The release below
    // publishes `false` and makes it throw again, which gives the two log entries expected at the
    // end.
    auto recording = work->acquire(Kind::recording);
    dispatcher->kick();
    recording.release();
    ASSERT_TRUE(waitForStarts(1));
    EXPECT_EQ(log.waitFor("work_observer_failed", 2).size(), 2u);
    EXPECT_TRUE(waitUntilIdle());
}

}  // namespace
}  // namespace orvane
