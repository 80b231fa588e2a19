/*
 * Checks when a recording is warned about and stopped, for running too long or for staying silent,
 * using a clock that moves only when the test moves it. Some tests drive RecordingSafeguards
 * through Watched, which advances the clock, runs one check and records the notices and stops that
 * come back by callback. Others call RecordingSafeguardPolicy directly with times counted from 0.
 * The numbers used throughout are a limit of 7,200,000 ms and a silence of 420,000 ms, both
 * announced 120,000 ms ahead, and most cases sit on a boundary or 1 ms before it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Recording/RecordingSafeguards.hpp"

namespace orvane {
namespace safeguards_tests {

constexpr double startWall = 1'714'554'000'000;

// Both readings of the safeguard clock, moved by the test.
struct HandClock {
    // Wall and monotonic time are separate so that a test can move one without the other, as a
    // clock change or a sleeping machine does.
    std::atomic<double> wall{startWall};
    std::atomic<double> monotonic{5'000};

    // The two readers capture this object, so it must stay in place and outlive the clock it hands
    // out.
    std::shared_ptr<RecordingSafeguardClock> make() {
        return std::make_shared<RecordingSafeguardClock>([this] { return wall.load(); },
                                                         [this] { return monotonic.load(); });
    }
    // Time passing normally.
    void to(double sinceStartMs) {
        double step = startWall + sinceStartMs - wall.load();
        wall = wall.load() + step;
        monotonic = monotonic.load() + step;
    }
};

// Safeguards whose thread never wakes on its own in a test; every check is
// the test's.
struct Watched {
    HandClock time;
    std::mutex lock;
    std::vector<std::optional<RecordingSafeguardNotice>> notices;
    int stops = 0;
    std::shared_ptr<RecordingSafeguards> safeguards;

    // The callbacks capture this object and take its lock, so the clock, lock, list and counter
    // are declared before the safeguards and are ready when start() runs.
    Watched() {
        safeguards = RecordingSafeguards::start(
            "session-1", false, time.make(), 3600,
            [this](const std::optional<RecordingSafeguardNotice>& notice) {
                std::lock_guard guard(lock);
                notices.push_back(notice);
            },
            [this] {
                std::lock_guard guard(lock);
                ++stops;
            });
    }
    // Disposes of the safeguards first, while the members that the callbacks write to are still
    // there.
    ~Watched() { safeguards->dispose(); }

    // Moves time and then checks once. Jumping over an interval therefore gives a single
    // evaluation at its end, not one for each second passed.
    void at(double sinceStartMs) {
        time.to(sinceStartMs);
        safeguards->check();
    }
    // Empty in two cases: no notice was ever sent, or the latest one was the empty notice that
    // ends a countdown.
    std::optional<RecordingSafeguardNotice> last() {
        std::lock_guard guard(lock);
        return notices.empty() ? std::nullopt : notices.back();
    }
    int stopped() {
        std::lock_guard guard(lock);
        return stops;
    }
    // Goes in as a live event at the current clock reading, so silence is counted from the moment
    // of this call.
    void listen(const char* status = "listening") {
        safeguards->observe("session-1", JSValue::obj({{"type", JSValue("status")}, {"status", JSValue(status)}}));
    }
    // Times are milliseconds from the start of the recording, not wall times. The segment is not
    // final, so tests that use it show that provisional text counts as speech.
    void speak(double startMs, double endMs, const char* text = "hello") {
        safeguards->observe("session-1", JSValue::obj({{"type", JSValue("segment")},
                                                       {"segment", JSValue::obj({{"id", JSValue("s")},
                                                                                 {"source", JSValue("microphone")},
                                                                                 {"startMs", JSValue(startMs)},
                                                                                 {"endMs", JSValue(endMs)},
                                                                                 {"text", JSValue(text)},
                                                                                 {"isFinal", JSValue(false)}})}}));
    }
};

// Joins the start, the reason and the deadline as absolute times. A limit of 10'800'000 gives
// "1714554000000:duration-limit:1714564800000". As the deadline is part of the id, moving it makes
// earlier ids stale.
std::string noticeIdFor(const char* reason, double deadline) {
    return RecordingSafeguardPolicy::text(startWall) + ":" + reason + ":" +
           RecordingSafeguardPolicy::text(startWall + deadline);
}

// The countdown opens at 7,200,000 - 120,000 = 7,080,000, and the check 1 ms earlier must stay
// quiet. At 7,081,000 there are 119 seconds left, and the stop comes exactly on the limit.
TEST(RecordingSafeguardsTest, TheDurationLimitCountsDownAndStops) {
    Watched watched;
    watched.at(7'079'999);
    EXPECT_FALSE(watched.last());
    watched.at(7'080'000);
    auto notice = watched.last();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->json().compact(),
              "{\"reason\":\"duration-limit\",\"deadlineMs\":1714561200000,\"noticeId\":\"1714554000000:duration-limit:"
              "1714561200000\",\"sessionId\":\"session-1\",\"remainingSeconds\":120}");
    watched.at(7'081'000);
    EXPECT_EQ(watched.last()->remainingSeconds, 119) << "one notice a second during a countdown";
    watched.at(7'199'999);
    EXPECT_EQ(watched.stopped(), 0);
    watched.at(7'200'000);
    EXPECT_EQ(watched.stopped(), 1);
    watched.at(7'300'000);
    EXPECT_EQ(watched.stopped(), 1) << "the stop is reported once";
    EXPECT_FALSE(watched.safeguards->keepRecording(notice->noticeId)) << "a stopped session keeps nothing";
}

// The hour is added to the old deadline, not to the moment of the keep: 7,200,000 + 3,600,000 =
// 10,800,000, although the keep came at 7,100,000. The next countdown therefore opens at
// 10,680,000.
TEST(RecordingSafeguardsTest, AKeepMovesTheLimitOnceAnHour) {
    Watched watched;
    watched.at(7'100'000);
    auto first = watched.last()->noticeId;
    EXPECT_TRUE(watched.safeguards->keepRecording(first));
    EXPECT_FALSE(watched.last()) << "the countdown ended";
    // The id still names the deadline of 7,200,000, so sending the same keep twice cannot add a
    // second hour.
    EXPECT_FALSE(watched.safeguards->keepRecording(first)) << "an old notice is refused";
    EXPECT_FALSE(watched.safeguards->keepRecording("nonsense"));
    watched.at(10'679'999);
    EXPECT_FALSE(watched.last());
    watched.at(10'680'000);
    EXPECT_EQ(watched.last()->noticeId, noticeIdFor("duration-limit", 10'800'000));
    watched.at(10'799'999);
    EXPECT_EQ(watched.stopped(), 0);
    watched.at(10'800'000);
    EXPECT_EQ(watched.stopped(), 1);
}

TEST(RecordingSafeguardsTest, SilenceStopsOnlyWhileTranscriptionListens) {
    {
        Watched watched;
        watched.listen();
        watched.at(299'999);
        EXPECT_FALSE(watched.last());
        watched.at(300'000);
        ASSERT_TRUE(watched.last());
        EXPECT_EQ(watched.last()->reason, RecordingSafeguardPolicy::Reason::transcriptInactivity);
        EXPECT_EQ(watched.last()->noticeId, noticeIdFor("transcript-inactivity", 420'000));
        EXPECT_EQ(watched.last()->remainingSeconds, 120);
        // Speech that ended a moment ago moves both the notice and the stop.
        watched.time.to(310'000);
        // The speech is observed without a check after it, yet the notice is gone on the next
        // line, so observing ends the countdown itself. From the end at 309,000, the next notice
        // is due at 609,000 and the stop at 729,000.
        watched.speak(305'000, 309'000);
        EXPECT_FALSE(watched.last());
        watched.at(609'000);
        EXPECT_TRUE(watched.last());
        watched.at(728'999);
        EXPECT_EQ(watched.stopped(), 0);
        watched.at(729'000);
        EXPECT_EQ(watched.stopped(), 1);
    }
    {
        Watched watched;
        watched.listen("error");
        watched.listen("listening");
        // Far past the 420,000 ms of silence but well before the duration countdown at 7,080,000,
        // so neither rule has a reason to speak.
        watched.at(3'000'000);
        EXPECT_EQ(watched.stopped(), 0) << "a failed transcription never listens again";
        EXPECT_FALSE(watched.last());
    }
    {
        Watched watched;
        watched.at(1'000'000);
        EXPECT_FALSE(watched.last()) << "silence without transcription is not watched";
        watched.listen();
        watched.at(1'300'000);
        EXPECT_TRUE(watched.last()) << "the five minutes start when listening starts";
    }
}

TEST(RecordingSafeguardsTest, OnlyFreshSpeechCountsAsActivity) {
    struct Case {
        const char* name;
        RecordingSafeguardPolicy::Transcript segment;
        bool counts;
    };
    const double now = 600'000;
    // Apart from the two that count, the cases each spoil a segment in one respect. The end at
    // 600'001 lies just 1 ms after `now`, which is enough to refuse it.
    std::vector<Case> cases{
        {"words", {"a", "microphone", 590'000, 599'000, "Hello", false}, true},
        {"digits from computer audio", {"a", "system-audio", 590'000, 599'000, "42", true}, true},
        {"punctuation only", {"a", "microphone", 590'000, 599'000, "...?!", false}, false},
        {"ended more than two minutes ago", {"a", "microphone", 470'000, 479'999, "Hello", false}, false},
        {"from the future", {"a", "microphone", 590'000, 600'001, "Hello", false}, false},
        {"blank id", {" \n", "microphone", 590'000, 599'000, "Hello", false}, false},
        {"unknown source", {"a", "speaker", 590'000, 599'000, "Hello", false}, false},
        {"empty time range", {"a", "microphone", 599'000, 599'000, "Hello", false}, false},
        {"negative start", {"a", "microphone", -1, 599'000, "Hello", false}, false},
    };
    // Listening since 500,000, so nothing has stopped by 600,000.
    auto listening = [] {
        RecordingSafeguardPolicy policy(0, false);
        policy.setListening(true, 500'000);
        return policy;
    };
    for (auto& c : cases) {
        // A new policy for each case, because an accepted segment moves the last activity and
        // would affect the verdict on the next one.
        auto policy = listening();
        EXPECT_EQ(policy.observeTranscript(c.segment, now), c.counts) << c.name;
    }

    // One policy is kept for all three segments here, since the point is what it remembers. The
    // first sets the activity to 599,000; an equal end from the same source and an end of 598,000
    // from the other both leave it there.
    auto policy = listening();
    EXPECT_TRUE(policy.observeTranscript({"a", "microphone", 590'000, 599'000, "Hello", false}, now));
    EXPECT_FALSE(policy.observeTranscript({"b", "microphone", 591'000, 599'000, "Again", false}, now))
        << "not later than the last end of its source";
    EXPECT_FALSE(policy.observeTranscript({"c", "system-audio", 590'000, 598'000, "Other", false}, now))
        << "a later end of another source that is not later overall";
    EXPECT_EQ(policy.activityAtMs(), 599'000);
    // A negative current time is an error of the caller and throws, unlike an unsuitable segment,
    // which just returns false.
    EXPECT_THROW(policy.observeTranscript({"d", "microphone", 0, 1, "x", false}, -1),
                 RecordingSafeguardPolicy::InvalidTime);
    // The segment that counted above is refused here because this policy was never set to listen.
    EXPECT_FALSE(RecordingSafeguardPolicy(0, false).observeTranscript(
        {"a", "microphone", 590'000, 599'000, "Hello", false}, now));
}

TEST(RecordingSafeguardsTest, OverlappingCountdownsShowTheEarlierDeadline) {
    struct Case {
        double listeningAt;
        double at;
        RecordingSafeguardPolicy::Reason shown;
        double deadline;
    };
    using enum RecordingSafeguardPolicy::Reason;
    // Silence from 6,700,000 is announced at 7,000,000 and ends at 7,120,000, before the limit of
    // 7,200,000, so it is shown even once both countdowns run. From 6,800,000 it would be
    // announced only at 7,100,000, so at 7,080,000 the limit is alone. From 6,780,000 both end at
    // 7,200,000, and the limit wins the tie.
    std::vector<Case> cases{
        {6'700'000, 7'000'000, transcriptInactivity, 7'120'000},
        {6'700'000, 7'080'000, transcriptInactivity, 7'120'000},
        {6'800'000, 7'080'000, durationLimit, 7'200'000},
        {6'780'000, 7'080'000, durationLimit, 7'200'000},  // equal deadlines
    };
    for (auto& c : cases) {
        RecordingSafeguardPolicy policy(0, false);
        policy.setListening(true, c.listeningAt);
        auto countdown = policy.countdown(c.at);
        ASSERT_TRUE(countdown) << c.listeningAt;
        EXPECT_EQ(countdown->reason, c.shown) << c.listeningAt;
        EXPECT_EQ(countdown->deadlineMs, c.deadline) << c.listeningAt;
    }
    // Passing true makes the policy listen from time 0, so the silence countdown runs from 300,000
    // to 420,000. The id is right both times; at 100,000 it is refused because that countdown has
    // not opened. Keeping counts as activity at 310,000.
    RecordingSafeguardPolicy policy(0, true);
    EXPECT_FALSE(policy.keepRecording("0:transcript-inactivity:420000", 100'000)) << "no countdown yet";
    EXPECT_TRUE(policy.keepRecording("0:transcript-inactivity:420000", 310'000));
    EXPECT_EQ(policy.durationDeadlineMs(), 7'200'000) << "an inactivity keep does not extend the limit";
    EXPECT_EQ(policy.activityAtMs(), 310'000);
}

// In these readings time advances by the larger of the two steps since the last one: the wall step
// is negative and the monotonic step 1,000, giving 1,000; then the wall step is 60,000 and the
// monotonic step 0, giving 60,000.
TEST(RecordingSafeguardsTest, AWallClockSetBackDoesNotExtendTheRecording) {
    HandClock time;
    auto clock = time.make();
    time.to(1'000);
    EXPECT_EQ(clock->now().nowMs, startWall + 1'000);
    // Set back an hour while a second passes.
    time.wall = time.wall.load() - 3'600'000;
    time.monotonic = time.monotonic.load() + 1'000;
    EXPECT_EQ(clock->now().nowMs, startWall + 2'000);
    // Asleep: the wall clock moves, the monotonic one does not.
    time.wall = time.wall.load() + 60'000;
    EXPECT_EQ(clock->now().nowMs, startWall + 62'000);

    Watched watched;
    watched.at(7'000'000);
    watched.time.wall = watched.time.wall.load() - 3'600'000;
    // The monotonic step of 200,000 takes the recording from 7,000,000 to its limit of 7,200,000,
    // although the wall clock now reads an hour earlier.
    watched.time.monotonic = watched.time.monotonic.load() + 200'000;
    watched.safeguards->check();
    EXPECT_EQ(watched.stopped(), 1);

    // The recording start moves back only within what the clock has seen.
    HandClock marked;
    auto start = marked.make();
    marked.to(5'000);
    // The clock has seen startWall up to startWall + 5,000. The mark at 2,000 lies inside and is
    // taken; the later marks, 1 ms before that span and 4,000 ms after it, change nothing.
    start->markRecordingStart(startWall + 2'000);
    EXPECT_EQ(start->recordingStartedAtMs(), startWall + 2'000);
    start->markRecordingStart(startWall - 1);
    start->markRecordingStart(startWall + 9'000);
    EXPECT_EQ(start->recordingStartedAtMs(), startWall + 2'000);
}

TEST(RecordingSafeguardsTest, EventsOfOtherSessionsAndBadSegmentsAreIgnored) {
    Watched watched;
    watched.safeguards->observe("session-2",
                                JSValue::obj({{"type", JSValue("status")}, {"status", JSValue("listening")}}));
    // Had the other session's status counted, 500,000 ms of silence would be past both the notice
    // and the stop.
    watched.at(500'000);
    EXPECT_FALSE(watched.last());
    EXPECT_FALSE(RecordingSafeguards::transcript(nullptr));
    // Complete but for "isFinal", which has no default: the segment is rejected. The next one has
    // all the fields, but "startMs" is a string and is not converted to a number.
    auto missing = JSValue::parse(R"({"id":"a","source":"microphone","startMs":1,"endMs":2,"text":"x"})");
    EXPECT_FALSE(RecordingSafeguards::transcript(&missing));
    auto wrongType =
        JSValue::parse(R"({"id":"a","source":"microphone","startMs":"1","endMs":2,"text":"x","isFinal":true})");
    EXPECT_FALSE(RecordingSafeguards::transcript(&wrongType));
}

}  // namespace safeguards_tests
}  // namespace orvane
