/*
 * Checks which kinds of audio work may run side by side, and who is told when that changes, on
 * AudioWork objects local to the tests. A lease comes from acquire, which throws Busy when
 * refused, or from tryAcquire, which then returns an empty optional. Leases are released by hand:
 * dropping the returned object leaves the work marked as held, and several tests rely on that. A
 * coming recording is announced with suspendForRecording, and prepareForRecording runs its hooks
 * only while such an intent is held. Observers collect the states that the assertions compare.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "WorkTestSupport.hpp"
#include "support/CapturedLog.hpp"
#include "support/ThreadTraits.hpp"

namespace orvane {
namespace {

using Kind = AudioWork::Kind;
using State = AudioWork::State;

// The refusal message, or none when the lease was granted (and then released
// again, so the table is as it was).
std::optional<std::string> attempt(AudioWork& work, Kind kind) {
    try {
        // Releases explicitly, since letting the returned lease go out of scope would leave it
        // held and spoil the state the caller compares.
        work.acquire(kind).release();
        return std::nullopt;
    } catch (const AudioWork::Busy& busy) {
        return busy.message();
    }
}

// One starting situation and the answer to each kind asked for in it. An empty entry means
// granted; otherwise it is the exact refusal sentence.
struct MatrixRow {
    const char* held;
    // Brings a new AudioWork into the situation. The leases it takes are discarded without a
    // release, so they are still held when the function returns.
    std::function<void(AudioWork&)> setUp;
    // recording, reprocessing, generation, library
    std::optional<std::string_view> expected[4];
};

// Seven situations times four kinds make 28 cases. Read by column, generation is refused only
// under a library lease, while a library lease needs everything else to be idle.
TEST(AudioWorkTest, LeaseMatrix) {
    const std::optional<std::string_view> granted;
    const std::vector<MatrixRow> rows{
        {"nothing", [](AudioWork&) {}, {granted, granted, granted, granted}},
        {"a library lease",
         [](AudioWork& work) { work.acquire(Kind::library); },
         {AudioWork::libraryChanging, AudioWork::libraryChanging, AudioWork::libraryChanging,
          AudioWork::libraryChanging}},
        {"a recording lease",
         [](AudioWork& work) { work.acquire(Kind::recording); },
         {AudioWork::recordingRefused, AudioWork::reprocessingRefused, granted, AudioWork::libraryInUse}},
        {"a reprocessing lease",
         [](AudioWork& work) { work.acquire(Kind::reprocessing); },
         {AudioWork::recordingRefused, AudioWork::reprocessingRefused, granted, AudioWork::libraryInUse}},
        {"generation leases only",
         [](AudioWork& work) {
             // Two leases of this kind are held at once: generation does not exclude itself, nor
             // recording or reprocessing.
             work.acquire(Kind::generation);
             work.acquire(Kind::generation);
         },
         {granted, granted, granted, AudioWork::libraryInUse}},
        {"recording intents only",
         [](AudioWork& work) { work.suspendForRecording(); },
         {granted, AudioWork::recordingStarting, granted, AudioWork::libraryInUse}},
        // The intent is checked before the owner, so reprocessing hears that a
        // recording is starting rather than that audio work runs.
        {"a recording lease and its intent",
         [](AudioWork& work) {
             work.suspendForRecording();
             work.acquire(Kind::recording);
         },
         {AudioWork::recordingRefused, AudioWork::recordingStarting, granted, AudioWork::libraryInUse}},
    };
    // The order has to match the columns of expected, as the loop uses one index for both.
    const Kind kinds[] = {Kind::recording, Kind::reprocessing, Kind::generation, Kind::library};
    for (const auto& row : rows) {
        for (int column = 0; column < 4; ++column) {
            // A new object for each case, so that nothing held in one case reaches the next.
            AudioWork work;
            row.setUp(work);
            // Neither a refusal nor a grant that is released again may change the state, so it is
            // compared before and after.
            const State before = work.state();
            auto refusal = attempt(work, kinds[column]);
            const std::optional<std::string> expected =
                row.expected[column] ? std::optional<std::string>(std::string(*row.expected[column])) : std::nullopt;
            EXPECT_EQ(refusal, expected) << "held " << row.held << ", asked " << AudioWork::rawValue(kinds[column]);
            EXPECT_EQ(work.state(), before) << "held " << row.held << ", asked " << AudioWork::rawValue(kinds[column]);
        }
    }
}

// With recording at id n, the refused reprocessing uses up n + 1 and generation gets n + 2. Under
// a library lease the refusal takes no id: held has n, and the next grant gets n + 1.
TEST(AudioWorkTest, RefusalsConsumeAnIdExceptUnderALibraryLease) {
    AudioWork work;
    auto recording = work.acquire(Kind::recording);
    EXPECT_THROW(work.acquire(Kind::reprocessing), AudioWork::Busy);
    EXPECT_EQ(work.acquire(Kind::generation).id(), recording.id() + 2);

    AudioWork library;
    auto held = library.acquire(Kind::library);
    EXPECT_THROW(library.acquire(Kind::generation), AudioWork::Busy);
    held.release();
    EXPECT_EQ(library.acquire(Kind::generation).id(), held.id() + 1);
}

// The library lease is refused while other work is held, granted once both leases are back, and
// from then on keeps out all four kinds, a second library lease included.
TEST(AudioWorkTest, LibraryLeaseAfterOthersAreReleasedThenRefusesEverything) {
    AudioWork work;
    auto recording = work.acquire(Kind::recording);
    auto generation = work.acquire(Kind::generation);
    EXPECT_EQ(attempt(work, Kind::library), std::string(AudioWork::libraryInUse));
    recording.release();
    generation.release();
    auto library = work.acquire(Kind::library);
    // The three flags are busy, recording active and library active, in that order.
    EXPECT_EQ(work.state(), (State{true, false, true}));
    for (Kind kind : {Kind::recording, Kind::reprocessing, Kind::generation, Kind::library}) {
        EXPECT_EQ(attempt(work, kind), std::string(AudioWork::libraryChanging));
        // The same refusal without an exception: the optional is empty.
        EXPECT_FALSE(work.tryAcquire(kind));
    }
    library.release();
    EXPECT_EQ(work.state(), State{});
}

// An intent alone already counts as an active recording, although no recording lease is held.
// Reprocessing sets only the busy flag.
TEST(AudioWorkTest, StateFlags) {
    AudioWork work;
    EXPECT_EQ(work.state(), (State{false, false, false}));
    auto intent = work.suspendForRecording();
    EXPECT_EQ(work.state(), (State{true, true, false}));
    intent.release();
    auto reprocessing = work.acquire(Kind::reprocessing);
    EXPECT_EQ(work.state(), (State{true, false, false}));
    reprocessing.release();
    auto recording = work.acquire(Kind::recording);
    EXPECT_TRUE(work.recordingActive());
    EXPECT_TRUE(work.busy());
    EXPECT_FALSE(work.libraryActive());
}

// Each kind must survive the way to its word and back. Words are matched with case, and an intent
// is not a kind.
TEST(AudioWorkTest, KindWords) {
    for (Kind kind : {Kind::recording, Kind::reprocessing, Kind::generation, Kind::library}) {
        EXPECT_EQ(AudioWork::kindFromRawValue(AudioWork::rawValue(kind)), kind);
    }
    EXPECT_FALSE(AudioWork::kindFromRawValue("Recording"));
    EXPECT_FALSE(AudioWork::kindFromRawValue("intent"));
}

// A copy stands for the same lease, so the first release ends it and the two later ones do
// nothing. Observers hear two states, held and free.
TEST(AudioWorkTest, ReleasingTwicePublishesOnce) {
    AudioWork work;
    std::vector<State> seen;
    work.observe([&](const State& state) { seen.push_back(state); });
    auto lease = work.acquire(Kind::generation);
    auto copy = lease;
    lease.release();
    copy.release();
    lease.release();
    EXPECT_EQ(seen, (std::vector<State>{{true, false, false}, {false, false, false}}));
}

// Observers hear changes of the flags, not of the number of leases. The second grant and the first
// release both leave busy set, so the count is one until the last lease goes.
TEST(AudioWorkTest, UnchangedStateIsNotDeliveredAgain) {
    AudioWork work;
    std::vector<State> seen;
    work.observe([&](const State& state) { seen.push_back(state); });
    auto first = work.acquire(Kind::generation);
    auto second = work.acquire(Kind::generation);
    first.release();
    EXPECT_EQ(seen.size(), 1u);
    second.release();
    EXPECT_EQ(seen.size(), 2u);
}

// The first observer takes an intent while it is being told of the generation lease. That change
// waits until the second observer has heard the current one, so both see the states in the same
// order, without and then with the recording.
TEST(AudioWorkTest, ObserverThatChangesStateInsideItsCallbackDoesNotRecurse) {
    AudioWork work;
    std::vector<std::string> order;
    int depth = 0;
    int deepest = 0;
    std::optional<AudioWork::Lease> intent;
    work.observe([&](const State& state) {
        ++depth;
        deepest = std::max(deepest, depth);
        order.push_back(std::string("A") + (state.recordingActive ? "+rec" : "-rec"));
        // Taken on the first call only; the delivery caused by this intent comes back here and
        // must not take another.
        if (!intent) intent = work.suspendForRecording();
        --depth;
    });
    work.observe(
        [&](const State& state) { order.push_back(std::string("B") + (state.recordingActive ? "+rec" : "-rec")); });
    auto generation = work.acquire(Kind::generation);
    // A depth of two would mean that the second delivery had started inside the first.
    EXPECT_EQ(deepest, 1);
    EXPECT_EQ(order, (std::vector<std::string>{"A-rec", "B-rec", "A+rec", "B+rec"}));
}

// A grant and its release are two changes, hence two calls. After the first stop the count must
// stay at two, and stopping again has no effect.
TEST(AudioWorkTest, StoppedObserverHearsNothingAndStopIsIdempotent) {
    AudioWork work;
    int calls = 0;
    auto stop = work.observe([&](const State&) { ++calls; });
    work.acquire(Kind::generation).release();
    EXPECT_EQ(calls, 2);
    stop();
    stop();
    work.acquire(Kind::generation).release();
    EXPECT_EQ(calls, 2);
}

// The AudioWork is destroyed at the end of the inner block while a lease and a stop action are
// still around. Using them afterwards must do nothing, so neither may count on the service being
// alive.
TEST(AudioWorkTest, LeasesAndStopActionsOutliveTheServiceHarmlessly) {
    std::optional<AudioWork::Lease> lease;
    AudioWork::StopAction stop;
    {
        AudioWork work;
        lease = work.acquire(Kind::recording);
        stop = work.observe([](const State&) {});
    }
    lease->release();
    stop();
}

// The first argument asks for a call at registration if a recording is active at that moment. With
// true and no recording there is no call; with true during a recording the observer hears it at
// once; with false it hears nothing until the next change.
TEST(AudioWorkTest, RecordingFlagObserver) {
    AudioWork work;
    std::vector<bool> quiet;
    work.onRecordingChanged(true, [&](bool active) { quiet.push_back(active); });
    EXPECT_TRUE(quiet.empty());

    auto recording = work.acquire(Kind::recording);
    EXPECT_EQ(quiet, std::vector<bool>{true});

    std::vector<bool> reported;
    work.onRecordingChanged(true, [&](bool active) { reported.push_back(active); });
    EXPECT_EQ(reported, std::vector<bool>{true});

    std::vector<bool> unreported;
    work.onRecordingChanged(false, [&](bool active) { unreported.push_back(active); });
    EXPECT_TRUE(unreported.empty());

    // A generation lease changes busy only: no flag callback.
    work.acquire(Kind::generation).release();
    // All three observers hear the end, whatever they were told at registration.
    recording.release();
    EXPECT_EQ(quiet, (std::vector<bool>{true, false}));
    EXPECT_EQ(reported, (std::vector<bool>{true, false}));
    EXPECT_EQ(unreported, std::vector<bool>{false});
}

// There is no argument for reporting at registration here, so the lease already held is not
// announced. Its release gives false, and the next grant and release give true and false.
TEST(AudioWorkTest, LibraryFlagObserverIsNeverCalledAtRegistration) {
    AudioWork work;
    auto library = work.acquire(Kind::library);
    std::vector<bool> seen;
    work.onLibraryChanged([&](bool active) { seen.push_back(active); });
    EXPECT_TRUE(seen.empty());
    library.release();
    work.acquire(Kind::library).release();
    EXPECT_EQ(seen, (std::vector<bool>{false, true, false}));
}

// The refusal has to come before the hooks run, which is why the counter is checked after each
// attempt.
TEST(AudioWorkTest, PreparationNeedsAnIntentAndRunsNoHookWithout) {
    AudioWork work;
    int runs = 0;
    work.onPrepareForRecording([&] { ++runs; });
    try {
        work.prepareForRecording();
        // Reached only if nothing was thrown; without it the missing exception would go unnoticed.
        FAIL() << "prepared without an intent";
    } catch (const AudioWork::Busy& busy) {
        EXPECT_EQ(busy.message(), AudioWork::preparationNeedsIntent);
    }
    EXPECT_EQ(runs, 0);

    // A recording lease alone is no intent.
    auto recording = work.acquire(Kind::recording);
    EXPECT_THROW(work.prepareForRecording(), AudioWork::Busy);
    EXPECT_EQ(runs, 0);
}

// An intent is enough; with no hooks registered there is nothing to wait for and nothing that
// could fail.
TEST(AudioWorkTest, PreparationWithoutHooksReturnsAtOnce) {
    AudioWork work;
    auto intent = work.suspendForRecording();
    EXPECT_NO_THROW(work.prepareForRecording());
}

// The hook is registered twice and each run waits until both have arrived. If they ran in turn,
// the first would time out and throw, and the preparation would fail.
TEST(AudioWorkTest, HooksRunTogetherOnNamedThreadsWithTheirStack) {
    AudioWork work;
    std::mutex lock;
    std::condition_variable changed;
    int arrived = 0;
    std::vector<std::string> labels;
    std::vector<std::string> osNames;
    std::vector<std::size_t> stacks;
    auto hook = [&] {
        // Name and stack size belong to the thread that runs the hook, so they have to be read in
        // here and not by the test.
        const std::string name = test::currentThreadName();
        const std::size_t stack = test::currentThreadStackBytes();
        std::unique_lock guard(lock);
        labels.push_back(WorkThread::currentLabel());
        osNames.push_back(name);
        stacks.push_back(stack);
        ++arrived;
        changed.notify_all();
        // Each hook waits for the other: both must run at the same time.
        if (!changed.wait_for(guard, testing::generousWait, [&] { return arrived == 2; })) {
            throw std::runtime_error("hooks ran one after the other");
        }
    };
    work.onPrepareForRecording(hook);
    work.onPrepareForRecording(hook);
    auto intent = work.suspendForRecording();
    EXPECT_NO_THROW(work.prepareForRecording());
    // The lists are read without the lock because the preparation has returned, so both hooks are
    // done. The label carries the full name; the name given to the system lacks the leading orvane
    // part.
    EXPECT_EQ(labels, (std::vector<std::string>{"orvane.work.prepare", "orvane.work.prepare"}));
    EXPECT_EQ(osNames, (std::vector<std::string>{"work.prepare", "work.prepare"}));
    // 1,048,576 bytes is 1024 times 1024, a stack of one mebibyte.
    EXPECT_EQ(stacks, (std::vector<std::size_t>{1'048'576, 1'048'576}));
}

// Two of the three hooks fail in different ways and the one between them succeeds. The caller
// still gets one Busy with the fixed sentence, even though one hook threw a Busy with words of its
// own.
TEST(AudioWorkTest, FailingHooksAreReportedOnceAfterAllReturned) {
    AudioWork work;
    std::mutex lock;
    int returned = 0;
    work.onPrepareForRecording([&] { throw std::runtime_error("disk busy"); });
    work.onPrepareForRecording([&] {
        std::lock_guard guard(lock);
        ++returned;
    });
    work.onPrepareForRecording([&] { throw AudioWork::Busy("other words"); });
    auto intent = work.suspendForRecording();
    try {
        work.prepareForRecording();
        FAIL() << "failing hooks were not reported";
    } catch (const AudioWork::Busy& busy) {
        EXPECT_EQ(busy.message(), AudioWork::audioStillSaving);
    }
    // The hook that succeeds ran to its end despite the failures beside it.
    EXPECT_EQ(returned, 1);
}

// The hook is taken back before the preparation starts, which then runs as if it had never been
// registered.
TEST(AudioWorkTest, StoppedHookIsNotRun) {
    AudioWork work;
    int runs = 0;
    auto stop = work.onPrepareForRecording([&] { ++runs; });
    stop();
    auto intent = work.suspendForRecording();
    work.prepareForRecording();
    EXPECT_EQ(runs, 0);
}

// A throwing observer neither undoes nor hides a grant: the lease is held and
// reported, the other observers hear the change, and the failure is logged.
TEST(AudioWorkTest, AThrowingObserverChangesNoLeaseState) {
    // Made before the AudioWork so that it is already capturing when the first observer fails.
    testing::CapturedLog log;
    AudioWork work;
    std::vector<State> heard;
    work.observe([](const State&) { throw std::runtime_error("observer broke"); });
    work.observe([&](const State& state) { heard.push_back(state); });
    // Throws an int, which is no std::exception, so a handler for that type alone would let it
    // through.
    auto stopFlag = work.onRecordingChanged(false, [](bool) { throw 7; });

    std::optional<AudioWork::Lease> generation;
    ASSERT_NO_THROW(generation = work.acquire(Kind::generation));
    EXPECT_TRUE(work.busy());
    // Granted beside the generation lease, as the matrix above has it, even though observers
    // failed on the change before.
    auto recording = work.tryAcquire(Kind::recording);
    ASSERT_TRUE(recording.has_value());
    EXPECT_TRUE(work.recordingActive());
    ASSERT_NO_THROW(recording->release());
    ASSERT_NO_THROW(generation->release());
    EXPECT_EQ(work.state(), State{});
    // Busy, then recording, then only busy again, then idle. The first observer throws on all four
    // and the flag observer on the two where the recording flag turns, which makes six failures in
    // the log.
    EXPECT_EQ(heard, (std::vector<State>{{true, false, false}, {true, true, false}, {true, false, false}, {}}));

    // Two observers failed on each of four changes; the flag observer on two.
    EXPECT_EQ(log.events("work_observer_failed").size(), 6u);
    for (const auto& line : log.events("work_observer_failed")) {
        EXPECT_EQ(testing::CapturedLog::text(line, "level"), "error");
    }
    // A library lease is granted afterwards: nothing was left held.
    auto library = work.tryAcquire(Kind::library);
    ASSERT_TRUE(library.has_value());
    library->release();

    // Reported at registration, the failure changes nothing either.
    auto recordingLease = work.acquire(Kind::recording);
    AudioWork::StopAction stop;
    // A recording is active, so the observer is called and throws during registration. The stop
    // action must still be returned, as the next line uses it.
    ASSERT_NO_THROW(stop = work.onRecordingChanged(true, [](bool) { throw std::runtime_error("at once"); }));
    // Stopped before the recording ends, so the release below no longer reaches this observer.
    stop();
    recordingLease.release();
    EXPECT_FALSE(work.busy());
}

}  // namespace
}  // namespace orvane
