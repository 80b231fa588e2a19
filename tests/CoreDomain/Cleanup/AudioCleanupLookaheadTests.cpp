// The canceller running ahead on its own thread while the tracks are decoded
// must give what cleaning in turn gives, fail where it fails, and stop with the job.
#include "CoreDomain/Cleanup/AudioCleanupLookahead.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Cleanup/AudioCleanupJob.hpp"
#include "CoreDomain/Cleanup/AudioCleanupSpool.hpp"
#include "CoreDomain/Cleanup/AudioCleanupStore.hpp"
#include "CoreDomain/Cleanup/CleanupFixtures.hpp"
#include "CoreDomain/Cleanup/TestCancellers.hpp"
#include "CoreDomain/Playback/MeetingAudioFixtures.hpp"
#include "CoreDomain/Playback/MeetingAudioRemuxCache.hpp"
#include "CorePlatform/Audio/LibOpusDecoding.hpp"
#include "CorePlatform/Audio/OpusPacketEncoder.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/RecordedWebM.hpp"
#include "support/SpeechLikeSignal.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::cleanupFailure;
using test::MeetingLibraryFixture;

constexpr int kPackets = 150;  // 3 s of speech through Opus

// A saved meeting with a spoken microphone and stereo computer audio that
// starts 100 ms later; packet `broken`, when given, cannot be decoded. The
// spool's disk is slow for the decoding thread, so that the canceller ahead
// catches up with the decoding and waits for it.
struct AheadMeeting {
    // The default -1 equals no packet number, so without an argument every packet is left as
    // encoded. The context built here points at members of this object and its lambdas capture
    // `this`, so the object must stay where it was constructed; the atomic members already rule
    // out copying.
    explicit AheadMeeting(int broken = -1) {
        OpusPacketEncoder encoder(96000);
        const std::vector<std::vector<std::uint8_t>> packets =
            encoder.encode(PCMBuffer{48000, test::speechLikeSignal(kPackets * 960, 5)});
        const std::int64_t microphone =
            test::writeRecordedWebM(library.meeting() / "microphone.webm", kPackets, [&](int n) {
                if (n == broken) return std::optional(std::vector<std::uint8_t>{0xFB, 0x00});
                // The index wraps, so the recording gets its 150 packets even if the encoder
                // returned fewer for the same samples.
                return std::optional(packets[static_cast<std::size_t>(n) % packets.size()]);
            });
        const std::int64_t system =
            test::writeWav(library.meeting() / "system-audio.wav", std::int64_t{kPackets} * 960 * 4, 2, 48000);
        library.writeManifest(MeetingLibraryFixture::manifest(
            {MeetingLibraryFixture::track("microphone", "microphone.webm", "audio/webm", microphone, 0.0),
             MeetingLibraryFixture::track("system-audio", "system-audio.wav", "audio/wav", system, 100.0)}));
        context.audio = &audio;
        context.store = &store;
        context.opus = &opus;
        // Taken at construction, so a test has to call ahead() from the thread that built the
        // fixture. Called from another thread, the delay below would not hit the decoding and the
        // canceller might never have to wait.
        const std::thread::id decoding = std::this_thread::get_id();
        slowFiles.hook = [decoding](const std::string& operation, const std::string&) {
            if (operation == "writeAt" && std::this_thread::get_id() == decoding) {
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        };
        context.fileSystem = &slowFiles;
        context.scratch = scratch();
        // This counter also feeds the store's temporary names, so the two kinds of id share one
        // sequence. Each fixture starts it at zero, which lets two meetings that ask for ids in
        // the same order end up with equal result ids.
        context.makeID = [this] { return test::versionId(++ids); };
        // A fixed moment, 2026-01-02T10:05:00Z, so that records of two separate runs can be
        // compared byte for byte.
        context.nowMs = [] { return std::int64_t{1'767'348'300'000}; };
        // A clock that stands still: elapsed time measured with it is zero, however long the
        // slowed writes take.
        context.monotonicMs = [] { return 0.0; };
    }
    // `canonical` throws for a path that does not exist, so it is applied to the library's own
    // scratch folder and the last part, which may not exist yet, is appended afterwards.
    std::string scratch() const { return fs::canonical(library.scratch()).string() + "/scratch"; }
    fs::path versions() const { return fs::path(store.root()) / test::kMeetingId / "audio-revisions"; }

    // Through the canceller ahead, as the handler runs it.
    std::optional<AudioCleanupResult> ahead(const AudioCleanupJob::Cancelled& cancelled = [] { return false; }) {
        return AudioCleanupJob::run(test::kMeetingId, context, 600, cancelled,
                                    [this](const AudioCleanupProgress& report) {
                                        // Reports are kept so that a test can tell whether
                                        // cleaning was ever announced.
                                        reports.push_back(report);
                                        // Closes the loop for the cancellation test: a progress
                                        // report raises the flag that the `cancelled` callback
                                        // reads. The flag is atomic because that callback may be
                                        // polled from a thread other than the reporting one.
                                        if (cancelOnProgress) cancel = true;
                                    });
    }
    // The spool filled first, then every block cleaned on this thread.
    AudioCleanupResult inTurn() {
        // The spool is written through the plain file system, so this reference run has no delay
        // while decoding. It draws its ids from the same `makeID` as the context, which keeps the
        // id sequence comparable with ahead().
        std::unique_ptr<AudioCleanupSpool> spool = AudioCleanupSpool::prepare(
            test::kMeetingId, audio, &opus, scratch(), fileSystem, context.makeID, [] { return false; });
        const AudioCleanupResult result = AudioCleanupJob::clean(
            test::kMeetingId, spool->inputs(), [&](std::int64_t position) { return spool->block(position); }, context,
            600, [] { return false; }, [](const AudioCleanupProgress&) {});
        spool->close();
        return result;
    }
    std::string published(const AudioCleanupResult& result, const std::string& file) const {
        return test::readFileBytes(versions() / result.id / file);
    }
    // `is_empty` throws on a missing path, hence the check for existence first; a folder that was
    // never created counts as empty.
    bool scratchIsEmpty() const { return !fs::exists(scratch()) || fs::is_empty(scratch()); }

    // Members are initialised in this order, and the later ones need the earlier: `audio` and
    // `store` take the library's root and `fileSystem`, and the store's name maker uses `ids`.
    MeetingLibraryFixture library;
    PosixCoreFileSystem fileSystem;
    test::DelegatingFileSystem slowFiles;
    MeetingAudioStore audio{
        library.root(), fileSystem,
        std::make_shared<MeetingAudioRemuxCache>((library.scratch() / "cache").string(), fileSystem)};
    LibOpusDecoding opus;
    std::atomic<int> ids{0};
    AudioCleanupStore store{fs::canonical(library.root()).string(), fileSystem,
                            [this] { return "tmp" + std::to_string(++ids); }};
    AudioCleanupContext context;
    std::vector<AudioCleanupProgress> reports;
    bool cancelOnProgress = false;
    std::atomic<bool> cancel{false};
};

TEST(AudioCleanupLookahead, CleaningAheadPublishesWhatCleaningInTurnPublishes) {
    // `failAt` is the block at which the scripted engine fails, with 0 for no failure; it has no
    // effect when `real` is set. `aheadSteps` is the ring's capacity.
    struct Case {
        std::string name;
        bool real;
        int failAt;
        std::int64_t aheadSteps;
    };
    const std::vector<Case> cases = {
        {"AEC3, default ring", true, 0, AudioCleanupLookahead::defaultCapacitySteps},
        {"AEC3, ring of one step", true, 0, 1},
        {"AEC3, ring wrapping mid-batch", true, 0, 7},
        {"engine failing at block 40", false, 40, 7},
        {"engine failing at the first block", false, 1, AudioCleanupLookahead::defaultCapacitySteps},
    };
    for (const Case& c : cases) {
        // Called once per meeting, so each scripted run gets its own log and the two runs share no
        // record of blocks.
        const auto provider = [&c] {
            return c.real ? NativeAudioCleanup::provider
                          : test::scriptedProvider(std::make_shared<test::CancellerLog>(), 0.5f, c.failAt);
        };
        AheadMeeting inTurn;
        inTurn.context.provider = provider();
        const AudioCleanupResult expected = inTurn.inTurn();

        // A second fixture with the same signal seed, clock and starting id, so the route taken is
        // the intended difference between the two runs.
        AheadMeeting ahead;
        ahead.context.provider = provider();
        ahead.context.aheadSteps = c.aheadSteps;
        const std::optional<AudioCleanupResult> result = ahead.ahead();
        ASSERT_TRUE(result) << c.name;
        // The compared JSON includes the id and the creation time, so equality also rests on the
        // fixed clock and on both routes asking for ids in the same order.
        EXPECT_EQ(result->json().compact(), expected.json().compact()) << c.name;
        EXPECT_EQ(ahead.published(*result, "result.json"), inTurn.published(expected, "result.json")) << c.name;
        // An engine failure is still a published result, a fallback without cleaned audio to
        // compare, so those cases check the reason instead of the WAV.
        if (c.failAt == 0) {
            ASSERT_TRUE(result->completed()) << c.name;
            EXPECT_EQ(ahead.published(*result, "microphone.wav"), inTurn.published(expected, "microphone.wav"))
                << c.name;
        } else {
            EXPECT_EQ(result->fallback()->reason, "processing-failed") << c.name;
        }
        EXPECT_TRUE(ahead.scratchIsEmpty()) << c.name;
    }
}

TEST(AudioCleanupLookahead, ADecodingFailureMidwaySurfacesAsBeforeAndLeavesNothing) {
    // Packet 120 of 150 lies 2.4 s into the recording (120 * 960 / 48000), late enough for the
    // canceller to have blocks to work on before the decoding fails.
    AheadMeeting inTurn(120);
    inTurn.context.provider = test::scriptedProvider(std::make_shared<test::CancellerLog>());
    const std::string expected = cleanupFailure([&] { inTurn.inTurn(); });
    // Guards the comparison below: without it, two runs that both failed to fail could match as
    // two empty messages.
    ASSERT_FALSE(expected.empty());

    AheadMeeting ahead(120);
    auto log = std::make_shared<test::CancellerLog>();
    ahead.context.provider = test::scriptedProvider(log);
    EXPECT_EQ(cleanupFailure([&] { ahead.ahead(); }), expected);
    EXPECT_TRUE(ahead.reports.empty());  // cleaning was never reported
    // Unlike a failing engine, which leads to a fallback record, a decoding failure leaves as an
    // exception and publishes nothing.
    EXPECT_FALSE(fs::exists(ahead.versions()));
    EXPECT_TRUE(ahead.scratchIsEmpty());
    EXPECT_EQ(log->closed, log->made);  // the canceller made ahead is released
}

TEST(AudioCleanupLookahead, CancellationStopsBothThreadsWhetherTheRingIsFullOrNot) {
    // With one step the canceller soon blocks on a full ring; with the default capacity it has
    // room to go on. Cancellation has to end both situations, and a missed wake-up would show here
    // as a hang.
    for (const std::int64_t aheadSteps : {std::int64_t{1}, AudioCleanupLookahead::defaultCapacitySteps}) {
        AheadMeeting meeting;
        auto log = std::make_shared<test::CancellerLog>();
        meeting.context.provider = test::scriptedProvider(log);
        meeting.context.aheadSteps = aheadSteps;
        meeting.cancelOnProgress = true;  // at "cleaning" 0, with the ring full when it holds one step
        const std::optional<AudioCleanupResult> result = meeting.ahead([&] { return meeting.cancel.load(); });
        ASSERT_TRUE(result) << aheadSteps;
        ASSERT_TRUE(result->fallback()) << aheadSteps;
        EXPECT_EQ(result->fallback()->reason, "cancelled") << aheadSteps;
        // The versions folder may be absent or empty: a cancelled run hands its result back to the
        // caller but publishes no record.
        EXPECT_FALSE(fs::exists(meeting.versions()) && !fs::is_empty(meeting.versions())) << aheadSteps;
        EXPECT_TRUE(meeting.scratchIsEmpty()) << aheadSteps;
        EXPECT_EQ(log->closed, log->made) << aheadSteps;
        // The count can be bounded for the one-step ring alone; with the default capacity it
        // depends on how far the canceller got before the flag was seen.
        if (aheadSteps == 1) {
            EXPECT_LE(log->blocks, 1);  // held by the full ring until the end
        }
    }
}

}  // namespace
}  // namespace orvane
