/*
 * Drives a native desktop meeting observer against a scripted backend, so each answer follows from
 * the processes, flags and reply the test sets. The fixture supplies a settable clock, one
 * validation record and a reply that reads as joined; a test alters these, builds an observer from
 * them and compares what observe() returns with an expected value. Refusals are compared as whole
 * values, timestamp included. The later tests call observe() from other threads to check how a
 * probe expires, is shared by callers and outlives its observer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Calendar/Assistant/Observers/NativeDesktopMeetingObserver.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/NativeMeetingText.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/NativeDesktopDoubles.hpp"
#include "support/BoundedWaits.hpp"
#include "support/ManualClock.hpp"

namespace orvane {
namespace native_desktop_observer_tests {

using namespace observer_fixtures;
using namespace std::chrono_literals;
using State = MeetingObservation::State;

// Copies the id and instance from the process it is given, so handing it another process than the
// one probed is how a test makes a reply that does not match.
JSValue processReply(const NativeMeetingProcess& process, JSValue observation) {
    return JSObject{{"schemaVersion", 1},
                    {"processId", process.processId},
                    {"processInstanceId", JSValue(process.processInstanceId)},
                    {"observation", std::move(observation)}};
}

struct ObserverTest : ::testing::Test {
    // Milliseconds, atomic because the scripted reply reads it while a probe runs, which can be on
    // another thread than the test's. The start value leaves room to subtract the ages used below
    // without going negative.
    std::atomic<std::int64_t> clock{2'000'000};
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    std::vector<NativeMeetingValidation> validation{zoomRecord()};

    ObserverTest() {
        // The clock is read when the reply is asked for, not when it is installed, so the default
        // reading is 100 ms old whatever the test has set the clock to.
        backend->reply = [this](const NativeMeetingProcess& process) {
            return processReply(process, nativeObservationJSON("zoom-desktop", "us.zoom.xos", "joined", clock - 100));
        };
    }
    // Takes backend and validation as they stand at the call, so a test has to set both before it
    // builds the observer. The timeout is in seconds.
    std::shared_ptr<NativeDesktopMeetingObserver> observer(double timeout = 10) {
        return std::make_shared<NativeDesktopMeetingObserver>(
            NativeDesktopMeetingSurface::zoomDesktop, backend, validation, [this] { return clock.load(); }, timeout);
    }
    MeetingObservation unavailable(std::int64_t at) const {
        return MeetingObservation::unavailable(MeetingSurface::zoomDesktop, std::nullopt, at);
    }
};

TEST_F(ObserverTest, NothingToProbeIsUnavailableAtOnce) {
    NativeDesktopMeetingObserver none(
        NativeDesktopMeetingSurface::zoomDesktop, nullptr, validation, [this] { return clock.load(); }, 10);
    EXPECT_EQ(none.observe(), unavailable(clock));
    // From here the backend is present and working, so the zero call count below shows that these
    // records alone keep the observer from asking it.
    validation = NativeMeetingValidation::production();
    EXPECT_EQ(observer()->observe(), unavailable(clock));
    // A clock below zero is reported as 0: the reading dated -5 has to equal unavailable(0). The
    // production records are still in place, so this checks the timestamp and nothing about the
    // probe.
    clock = -5;
    EXPECT_EQ(observer()->observe(), unavailable(0));
    EXPECT_EQ(backend->calls, 0);
    EXPECT_EQ(observer()->surface(), MeetingSurface::zoomDesktop);
}

TEST_F(ObserverTest, AdmitsOnlyFullyValidatedWellFormedRecords) {
    // Starts from a record that is admitted and applies one change, so a refusal can be put down
    // to that one field.
    auto changed = [](auto change) {
        auto record = zoomRecord();
        change(record);
        return record;
    };
    // The text cases cover a capital letter, a leading hyphen or dot, and 257 characters, one more
    // than the longest id admitted below. The rest clear one flag each or name the other surface.
    const std::vector<NativeMeetingValidation> refused{
        changed([](auto& r) { r.helperProfileId = "Zoom.semantic"; }),
        changed([](auto& r) { r.helperProfileId = "-zoom"; }),
        changed([](auto& r) { r.evidenceId = std::string(257, 'e'); }),
        changed([](auto& r) { r.installedAppEvidenceId = ".installed"; }),
        changed([](auto& r) { r.idle = false; }),
        changed([](auto& r) { r.exactMeetingIdentity = false; }),
        changed([](auto& r) { r.version = ".1"; }),
        changed([](auto& r) { r.surface = NativeDesktopMeetingSurface::teamsDesktop; }),
    };
    // Each record is offered alone, so an empty result means that this very record was refused.
    for (const auto& record : refused)
        EXPECT_TRUE(NativeMeetingValidation::admissions(NativeDesktopMeetingSurface::zoomDesktop, {record}).empty())
            << record.helperProfileId << " " << record.evidenceId.size() << " " << record.version;
    // In a mixed list one bad record does not spoil the others: the refused one is dropped, and
    // the two good ones stay in the order given.
    auto longest = changed([](auto& r) { r.evidenceId = std::string(256, 'e'); });
    EXPECT_EQ(NativeMeetingValidation::admissions(NativeDesktopMeetingSurface::zoomDesktop,
                                                  {refused[0], longest, zoomRecord()}),
              (std::vector<NativeMeetingValidation>{longest, zoomRecord()}));
}

TEST(NativeMeetingTextTest, VersionsProcessesAndCallInstances) {
    EXPECT_TRUE(NativeMeetingText::isVersion("1.2.3+45_b-7"));
    // 128 characters is the longest version accepted; 129 is refused below.
    EXPECT_TRUE(NativeMeetingText::isVersion(std::string(128, '9')));
    EXPECT_FALSE(NativeMeetingText::isVersion(".1"));
    EXPECT_FALSE(NativeMeetingText::isVersion(""));
    EXPECT_FALSE(NativeMeetingText::isVersion(std::string(129, '9')));
    EXPECT_FALSE(NativeMeetingText::isVersion("1 2"));
    // The two escaped bytes are one accented letter in UTF-8, so letters outside ASCII do not
    // count as version text.
    EXPECT_FALSE(NativeMeetingText::isVersion("1.\xc3\xa9"));
    EXPECT_TRUE(NativeMeetingText::isCallInstance("aZ09_-"));
    // Call instances are stricter than versions: the dot that a version may hold is refused here.
    EXPECT_FALSE(NativeMeetingText::isCallInstance("a.b"));
    EXPECT_FALSE(NativeMeetingText::isCallInstance(std::nullopt));
    EXPECT_FALSE(NativeMeetingText::isCallInstance(""));
    EXPECT_TRUE(zoomProcess().valid(NativeDesktopMeetingSurface::zoomDesktop));
    EXPECT_FALSE(zoomProcess().valid(NativeDesktopMeetingSurface::teamsDesktop));
    auto process = zoomProcess("a b");
    EXPECT_FALSE(process.valid(NativeDesktopMeetingSurface::zoomDesktop));
    // Starts again from a valid process. With the spaced instance still in place the next check
    // would pass without testing the process id.
    process = zoomProcess();
    // This is 2^53, one above the largest integer up to which a double holds every whole number
    // exactly.
    process.processId = 9007199254740992;
    EXPECT_FALSE(process.valid(NativeDesktopMeetingSurface::zoomDesktop));
    EXPECT_EQ(nativeDesktopMeetingSurfaceFromRawValue("teams-desktop"), NativeDesktopMeetingSurface::teamsDesktop);
    EXPECT_FALSE(nativeDesktopMeetingSurfaceFromRawValue("meet-chrome"));
    std::string_view teamId = identity(NativeDesktopMeetingSurface::teamsDesktop).teamId;
    EXPECT_EQ(teamId.size(), 10u);
    for (char c : teamId) EXPECT_TRUE(NativeMeetingText::isAlphanumeric(c));
}

TEST_F(ObserverTest, ProbeChecksEveryStep) {
    // Returns a reply function dated `age` milliseconds before the clock at the time of the probe.
    // With the clock at 2,000,000 an age of 15000 gives 1,985,000, and an age of -1 gives
    // 2,000,001, which lies in the future. The strings are captured by copy because the reply
    // outlives this call.
    auto reading = [this](std::string state, std::int64_t age, std::string key = "zoom:123456",
                          std::string call = "Call_9-x") {
        return [=, this](const NativeMeetingProcess& process) {
            return processReply(process,
                                nativeObservationJSON("zoom-desktop", "us.zoom.xos", state, clock - age, key, call));
        };
    };
    struct Case {
        const char* name;
        // Runs after the loop has restored the joined defaults, so it needs to set just what its
        // case changes.
        std::function<void()> script;
        std::optional<State> accepted;  // nothing: unavailable
    };
    // The first four cases pin the age limit: 15,000 ms is accepted and 15,001 ms is not. The case
    // with a changing instance answers "first" to lookup 1 and "second" to later ones, so it is
    // refused only if the observer looks the process up again.
    const std::vector<Case> cases{
        {"joined zoom meeting", [] {}, State::joined},
        {"idle", [&] { backend->reply = reading("idle", 0); }, State::idle},
        {"exactly 15,000 ms old", [&] { backend->reply = reading("joined", 15000); }, State::joined},
        {"15,001 ms old", [&] { backend->reply = reading("joined", 15001); }, std::nullopt},
        {"dated after completion", [&] { backend->reply = reading("joined", -1); }, std::nullopt},
        {"unknown", [&] { backend->reply = reading("unknown", 0); }, std::nullopt},
        {"teams key", [&] { backend->reply = reading("joined", 0, "teams:meeting:123456"); }, std::nullopt},
        {"key that does not normalize", [&] { backend->reply = reading("joined", 0, "zoom:12345"); }, std::nullopt},
        {"joined without a key", [&] { backend->reply = reading("joined", 0, ""); }, std::nullopt},
        {"call instance with a dot", [&] { backend->reply = reading("ended", 0, "zoom:123456", "a.b"); }, std::nullopt},
        {"two processes",
         [&] { backend->processes = [](int) {
                   // With two candidates the observer gives no answer instead of picking one.
                   return std::vector{zoomProcess(), zoomProcess("b")};
               }; }, std::nullopt},
        {"no process", [&] { backend->processes = [](int) { return std::vector<NativeMeetingProcess>{}; }; },
         std::nullopt},
        {"instance changed between lookups",
         [&] { backend->processes = [](int n) { return std::vector{zoomProcess(n == 1 ? "first" : "second")}; }; },
         std::nullopt},
        {"two records for the version", [&] { validation.push_back(zoomRecord()); }, std::nullopt},
        {"no record for the version", [&] { validation = {zoomRecord("7.0")}; }, std::nullopt},
        {"no accessibility", [&] { backend->access = false; }, std::nullopt},
        {"not genuine", [&] { backend->genuine = false; }, std::nullopt},
        {"backend throws",
         [&] { backend->reply = [](const NativeMeetingProcess&) -> JSValue { throw std::runtime_error("x"); }; },
         std::nullopt},
        {"reply for another process",
         [&] {
             // The observation inside is an acceptable idle reading, so the refusal comes from the
             // process named around it.
             backend->reply = [this](const NativeMeetingProcess&) {
                 return processReply(zoomProcess("other"),
                                     nativeObservationJSON("zoom-desktop", "us.zoom.xos", "idle", clock));
             };
         },
         std::nullopt},
        {"reply with a fifth member",
         [&] {
             // The earlier reply is copied before it is replaced; reading backend->reply from
             // inside the new function would make it call itself.
             auto base = backend->reply;
             backend->reply = [base](const NativeMeetingProcess& p) {
                 auto value = base(p);
                 // All four expected members stay correct, so this shows that a surplus member is
                 // enough to refuse a reply.
                 value.object()->set("extra", JSValue(1));
                 return value;
             };
         },
         std::nullopt},
        {"reading of another application",
         [&] {
             backend->reply = [this](const NativeMeetingProcess& p) {
                 return processReply(p, nativeObservationJSON("zoom-desktop", "us.zoom.other", "idle", clock));
             };
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new backend for each case, since scripts replace its reply and processes and clear its
        // flags, and those changes would carry over into the next case.
        backend = std::make_shared<ScriptedBackend>();
        backend->reply = reading("joined", 100);
        validation = {zoomRecord()};
        c.script();
        auto seen = observer()->observe();
        if (!c.accepted) {
            EXPECT_EQ(seen, unavailable(clock));
            continue;
        }
        EXPECT_EQ(seen.state, *c.accepted);
        EXPECT_EQ(seen.surface, MeetingSurface::zoomDesktop);
        // The expected values are the default key and call of reading(), which the joined cases
        // leave alone.
        if (seen.state == State::joined) {
            EXPECT_EQ(seen.meetingKey, "zoom:123456");
            EXPECT_EQ(seen.callInstanceId, "Call_9-x");
        }
    }
}

TEST_F(ObserverTest, ASlowProbeExpiresAndStaysActiveUntilItEnds) {
    // The probe is held until the test lets it go, and its limit runs on a clock the test moves: a caller that
    // waited for the probe, or for a limit of its own, would not return.
    backend->hold();
    const auto limit = std::make_shared<testing::ManualClock>();
    // Two clocks are at work: the callback dates the readings, while `limit` alone decides when
    // the 3 seconds are up.
    const auto watched = std::make_shared<NativeDesktopMeetingObserver>(
        NativeDesktopMeetingSurface::zoomDesktop, backend, validation, [this] { return clock.load(); }, 3, limit);
    // On a failed wait the probe is let go, so a caller stuck behind it can finish and the test
    // fails instead of hanging.
    const auto answered = [&](testing::Aside<MeetingObservation>& seen) {
        const bool returned = seen.wait_for(testing::generousWait) == std::future_status::ready;
        if (!returned) backend->release();
        return returned;
    };
    auto first = testing::aside([&] { return watched->observe(); });
    // The caller has to be waiting on the manual clock before it is moved, or the advance could
    // come before the limit is being measured.
    limit->waitForWaiter(3s);
    limit->advanceTo(2'999ms);
    EXPECT_EQ(first.wait_for(20ms), std::future_status::timeout) << "it gave up before its 3 s";
    limit->advanceTo(3s);
    EXPECT_TRUE(answered(first)) << "the caller waited for the held probe";
    EXPECT_EQ(first.get().state, State::unavailable);
    // The expired probe still runs: answered with no new probe and without a wait of its own, the clock standing.
    auto second = testing::aside([&] { return watched->observe(); });
    EXPECT_TRUE(answered(second)) << "the second caller waited";
    // get() would block on a caller that has not ended, so readiness is asserted first.
    ASSERT_TRUE(testing::readyWithin(second, "`second` to end"));
    EXPECT_EQ(second.get().state, State::unavailable);
    // One probe started and none finished: the second answer came while the first probe was still
    // held.
    EXPECT_EQ(backend->observations, 1);
    EXPECT_EQ(backend->finished, 0);
    backend->release();
    // Until the probe hands over, callers still get the expired attempt's answer, without a probe.
    const auto until = std::chrono::steady_clock::now() + testing::generousWait;
    auto seen = watched->observe();
    while (seen.state != State::joined && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
        seen = watched->observe();
    }
    EXPECT_EQ(seen.state, State::joined);
    // Two in total: the held probe and the one that answered joined. Polling during the handover
    // started no others.
    EXPECT_EQ(backend->observations, 2);
}

TEST_F(ObserverTest, ConcurrentCallersShareOneProbe) {
    // Keeps the probe running long enough for the second caller to arrive while it is under way.
    backend->delay = 200ms;
    auto watched = observer();
    auto first = testing::aside([&] { return watched->observe(); });
    // The second caller may start only once the probe has begun, so that it meets a running probe
    // and not an idle observer.
    ASSERT_TRUE(testing::cameWithin([&] { return backend->observations > 0; }, "the first caller's probe to start"));
    auto second = testing::aside([&] { return watched->observe(); });
    ASSERT_TRUE(testing::readyWithin(first, "`first` to end"));
    auto a = first.get();
    ASSERT_TRUE(testing::readyWithin(second, "`second` to end"));
    auto b = second.get();
    EXPECT_EQ(a.state, State::joined);
    EXPECT_EQ(a, b);
    EXPECT_EQ(backend->observations, 1);
}

TEST_F(ObserverTest, AnObserverDroppedDuringItsProbeLeavesNothingDangling) {
    backend->delay = 200ms;
    {
        // The 50 ms limit ends well inside the 200 ms probe, so observe() returns and the test's
        // reference goes away while the probe is still running.
        auto watched = observer(0.05);
        EXPECT_EQ(watched->observe().state, State::unavailable);
    }
    EXPECT_TRUE(testing::cameWithin([&] { return backend->finished > 0; }, "the dropped observer's probe to finish"));
    // The finished count may rise before the probe's thread has done its last work. The pause lets
    // that work run while the fixture, whose clock the reply reads, still exists.
    std::this_thread::sleep_for(20ms);
}

}  // namespace native_desktop_observer_tests
}  // namespace orvane
