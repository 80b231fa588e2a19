/*
 * Runs whole cleanup jobs against a scripted engine and a temporary library, then checks the
 * result record, the files on disk and what the engine logged. JobRun holds one such job: its
 * context points into its own library, its clocks and ids are fixed, and progress reports collect
 * in the object. The tests feed it generated 480-frame blocks and vary one condition at a time:
 * length, provider, admission, timeout, cancellation or a faulty block. The last test skips the
 * job and drives ContinuousAudioCleanup directly, since block order and closing are its own rules.
 */
#include "CoreDomain/Cleanup/AudioCleanupJob.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CoreDomain/Cleanup/CleanupFixtures.hpp"
#include "CoreDomain/Cleanup/ContinuousAudioCleanup.hpp"
#include "CoreDomain/Cleanup/TestCancellers.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::CancellerLog;
using test::cleanupFailure;
using test::CleanupLibrary;

// Gives a ramp from 0 to 0.099 that repeats every 100 frames. As 480 is not a multiple of 100,
// neighbouring blocks start at different values, so a swapped or repeated block shows up in the
// output.
float microphoneSample(std::int64_t position) { return static_cast<float>(position % 100) / 1000.0f; }

// Blocks as the spool gives them for the library's inputs: the microphone
// from frame 0, the stereo computer audio silent.
AudioCleanupJob::BlockReader blocksOf(std::int64_t frames, float tail = 0.0f) {
    // Captures by value because the reader is called after blocksOf has returned. With 1000
    // frames, the block at 960 holds 40 real samples and 440 of the tail value; a non-zero tail
    // therefore puts sound in the padding.
    return [frames, tail](std::int64_t position) {
        AudioCleanupBlock block;
        block.frame = position;
        block.channels = 2;
        block.reference.assign(960, 0.0f);
        block.microphone.assign(480, 0.0f);
        for (std::int64_t i = 0; i < 480; ++i) {
            block.microphone[i] = position + i < frames ? microphoneSample(position + i) : tail;
        }
        return block;
    };
}

// Must stay where it was built: the context keeps pointers into library, and its lambdas capture
// this, so a copy or a move would still refer to the old object.
struct JobRun {
    explicit JobRun(std::optional<AudioCleanupProvider> provider = std::nullopt)
        : log(std::make_shared<CancellerLog>()) {
        context.store = &library.store;
        context.fileSystem = &library.fileSystem;
        // Only the default provider writes to this run's log. A test that passes its own provider
        // has to keep the log it built that provider with, as run.log then records nothing.
        context.provider = provider ? provider : std::optional(test::scriptedProvider(log));
        context.makeID = [this] { return test::versionId(++ids); };
        context.nowMs = [] { return std::int64_t{1'767'348'300'000}; };
        // Each reading moves the clock on by 300, so elapsed time is never zero and does not
        // depend on the machine's speed. That makes a timeout of 0 expire predictably.
        context.monotonicMs = [this] { return clock += 300; };
    }
    AudioCleanupResult clean(
        std::int64_t frames, const AudioCleanupJob::BlockReader& blocks,
        const AudioCleanupJob::Cancelled& cancelled = [] { return false; }, double timeout = 600) {
        return AudioCleanupJob::clean(test::kCleanupMeetingId, library.inputs(frames), blocks, context, timeout,
                                      cancelled,
                                      [this](const AudioCleanupProgress& report) { reports.push_back(report); });
    }
    std::vector<std::string> versions() const {
        std::vector<std::string> names;
        // directory_iterator throws on a missing directory, and a run that published nothing may
        // not have created one; that case yields an empty list. The iteration order is
        // unspecified, so compare lists only when at most one version is expected.
        if (fs::exists(library.versions())) {
            for (const auto& entry : fs::directory_iterator(library.versions()))
                names.push_back(entry.path().filename());
        }
        return names;
    }
    std::vector<std::int16_t> cleaned(const std::string& id) const {
        const std::string bytes = test::readFileBytes(library.versions() / id / "microphone.wav");
        std::vector<std::int16_t> samples;
        // Skips the 44-byte WAV header and reads little-endian 16-bit samples. The casts to
        // uint8_t stop a negative low byte from sign-extending over the high byte: 0x9C, 0xFF
        // becomes 0xFF9C, which is -100.
        for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
            samples.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                        (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
        }
        return samples;
    }

    CleanupLibrary library;
    std::shared_ptr<CancellerLog> log;
    AudioCleanupContext context;
    int ids = 0;
    double clock = 0;
    std::vector<AudioCleanupProgress> reports;
};

TEST(AudioCleanupJob, OutputSkipsTheEngineLatencyAndCoversTheMicrophoneExactly) {
    struct Case {
        std::int64_t frames;
        int blocks;  // input blocks and flush blocks together
    };
    // The first 430 output frames are dropped, so n blocks yield n * 480 - 430 usable frames. For
    // 1000 frames, three input blocks give 1010 and no flush is needed. For 960, two give only
    // 530, so one flush block follows. For 430, one gives 50 and again needs a flush, while a
    // single frame is covered by its first block.
    for (const Case& c : {Case{1000, 3}, Case{960, 3}, Case{430, 2}, Case{1, 1}}) {
        JobRun run;
        const AudioCleanupResult result = run.clean(c.frames, blocksOf(c.frames));
        ASSERT_TRUE(result.completed()) << c.frames;
        EXPECT_EQ(run.log->blocks, c.blocks) << c.frames;
        EXPECT_EQ(run.log->closed, 1) << c.frames;
        const std::vector<std::int16_t> samples = run.cleaned(result.id);
        ASSERT_EQ(static_cast<std::int64_t>(samples.size()), c.frames);
        for (std::int64_t k = 0; k < c.frames; ++k) {
            // The scripted engine adds no real delay, so skipping the latency shifts the signal:
            // output k is input k + 430, and the last 430 frames come from silent padding.
            const float expected = k + 430 < c.frames ? microphoneSample(k + 430) : 0.0f;
            ASSERT_EQ(samples[k], AudioCleanupStore::pcm16(expected)) << c.frames << " at " << k;
        }
        EXPECT_EQ(run.library.store.get(test::kCleanupMeetingId, result.id), result);
        EXPECT_EQ(result.createdAt, JSText::iso(1'767'348'300'000));
    }
}

TEST(AudioCleanupJob, ProgressRisesAtMostTo99ThenSaving) {
    JobRun run;
    run.clean(48'000, blocksOf(48'000));
    ASSERT_GE(run.reports.size(), 3u);
    EXPECT_EQ(run.reports.front(), (AudioCleanupProgress{AudioCleanupProgress::Status::cleaning, 0}));
    EXPECT_EQ(run.reports.back().status, AudioCleanupProgress::Status::saving);
    // Leaves out the last report, which is the saving one. Strict growth means that a percentage
    // is never reported twice, even when several blocks fall within the same percent.
    for (std::size_t i = 1; i + 1 < run.reports.size(); ++i) {
        EXPECT_GT(run.reports[i].percent, run.reports[i - 1].percent);
        EXPECT_LE(run.reports[i].percent, 99);
    }
}

TEST(AudioCleanupJob, FailuresBecomeTheirFallbacks) {
    struct Case {
        std::string name;
        std::optional<AudioCleanupProvider> provider;
        AudioCleanupJob::BlockReader blocks;
        double timeout;
        std::string reason;
        bool engineMade;
    };
    auto failing = std::make_shared<CancellerLog>();
    std::vector<Case> cases;
    cases.push_back({"non-zero padding", std::nullopt, blocksOf(1000, 0.5f), 600, "processing-failed", true});
    // 1000 frames take three blocks, so a failure at block 2 comes midway, after some audio has
    // already been processed.
    cases.push_back({"engine fails at block 2", test::scriptedProvider(failing, 1.0f, 2), blocksOf(1000), 600,
                     "processing-failed", true});
    cases.push_back({"time-out of 0", std::nullopt, blocksOf(1000), 0, "timeout", true});
    cases.push_back({"block reader fails", std::nullopt,
                     [](std::int64_t) -> AudioCleanupBlock { throw std::runtime_error("spool"); }, 600,
                     "processing-failed", true});
    cases.push_back({"wrong block frame", std::nullopt,
                     [](std::int64_t position) {
                         AudioCleanupBlock block = blocksOf(1000)(position);
                         block.frame += 480;
                         return block;
                     },
                     600, "processing-failed", true});
    for (const Case& c : cases) {
        JobRun run(c.provider);
        const AudioCleanupResult result = run.clean(
            1000, c.blocks, [] { return false; }, c.timeout);
        ASSERT_TRUE(result.fallback()) << c.name;
        EXPECT_EQ(result.fallback()->reason, c.reason) << c.name;
        // A failed run still leaves its version directory, so the fallback is on record under the
        // returned id. Cancellation differs: it leaves nothing.
        EXPECT_EQ(run.versions(), std::vector<std::string>{result.id}) << c.name;  // published without audio
        EXPECT_FALSE(fs::exists(run.library.versions() / result.id / "microphone.wav")) << c.name;
    }
}

TEST(AudioCleanupJob, AdmissionDecidesWhetherTheEngineRuns) {
    struct Case {
        bool admitted;
        bool beta;
        std::optional<std::string> admission;
        bool runs;
    };
    // An admitted provider runs whatever its engine's admission says. One that is not admitted
    // runs only when beta is enabled and the admission is exactly "owner-approved-beta";
    // "quality-verified" does not stand in for it.
    const std::vector<Case> cases = {
        {false, true, "owner-approved-beta", true}, {false, true, std::nullopt, false},
        {false, true, "quality-verified", false},   {false, false, "owner-approved-beta", false},
        {true, false, std::nullopt, true},          {true, false, "quality-verified", true},
    };
    for (const Case& c : cases) {
        auto log = std::make_shared<CancellerLog>();
        AudioCleanupProvider provider = test::scriptedProvider(log);
        provider.admitted = c.admitted;
        provider.betaEnabled = c.beta;
        provider.engine.admission = c.admission;
        JobRun run(provider);
        const AudioCleanupResult result = run.clean(480, blocksOf(480));
        EXPECT_EQ(result.completed() != nullptr, c.runs) << c.admitted << c.beta << c.admission.value_or("none");
        if (!c.runs) {
            EXPECT_EQ(result.fallback()->reason, "engine-unqualified");
            // The refusal has to come before the engine is created, not merely before its first
            // block.
            EXPECT_EQ(log->made, 0);
        }
    }
}

TEST(AudioCleanupJob, InputsThatCannotBePairedNeverMakeAnEngine) {
    JobRun stereo;
    std::vector<AudioCleanupInput> inputs = stereo.library.inputs(480);
    inputs[0].channels = 2;
    // Calls the job directly because JobRun::clean always builds its inputs from the library and
    // could not pass the altered list. The progress callback is left empty here.
    const AudioCleanupResult refused = AudioCleanupJob::clean(test::kCleanupMeetingId, inputs, blocksOf(480),
                                                              stereo.context, 600, [] { return false; }, {});
    EXPECT_EQ(refused.fallback()->reason, "unsupported-timing");
    EXPECT_EQ(stereo.log->made, 0);

    JobRun noEngine;
    // Reset after construction, since passing an empty provider to JobRun selects the scripted one
    // instead.
    noEngine.context.provider.reset();
    EXPECT_EQ(noEngine.clean(480, blocksOf(480)).fallback()->reason, "engine-unavailable");

    JobRun single;
    single.library.writeSingleTrack();
    const AudioCleanupResult notNeeded =
        AudioCleanupJob::clean(test::kCleanupMeetingId, {single.library.inputs(480)[0]}, blocksOf(480), single.context,
                               600, [] { return false; }, {});
    EXPECT_TRUE(std::holds_alternative<AudioCleanupResult::NotNeeded>(notNeeded.outcome));
    // Having nothing to clean is also an outcome that gets published, so a version directory
    // exists for it.
    EXPECT_EQ(single.versions(), std::vector<std::string>{notNeeded.id});
}

TEST(AudioCleanupJob, CancellationGivesAnUnpublishedFallback) {
    // 0 cancels from the first check, before any audio; 2 cancels once the engine has seen two of
    // the 100 input blocks, so work in progress must be discarded as well.
    for (const int cancelAtBlock : {0, 2}) {
        JobRun run;
        const AudioCleanupResult result =
            run.clean(48'000, blocksOf(48'000), [&] { return cancelAtBlock == 0 || run.log->blocks >= cancelAtBlock; });
        ASSERT_TRUE(result.fallback());
        EXPECT_EQ(result.fallback()->reason, "cancelled");
        EXPECT_TRUE(run.versions().empty());
    }
}

TEST(ContinuousAudioCleanup, RefusesABrokenSeriesAndStaysClosed) {
    // Sizes the reference to match the channel count, so a three-channel block is consistent in
    // itself and can be refused only for having three channels.
    const auto block = [](std::int64_t frame, float reference = 0.0f, int channels = 1) {
        AudioCleanupBlock b;
        b.frame = frame;
        b.channels = channels;
        b.microphone.assign(480, 0.1f);
        b.reference.assign(static_cast<std::size_t>(480 * channels), reference);
        return b;
    };
    const std::string broken = "Audio cleanup needs continuous paired 10 ms frames.";
    auto log = std::make_shared<CancellerLog>();
    {
        ContinuousAudioCleanup processor(std::make_unique<test::ScriptedCanceller>(log, 1.0f, 0), 960);
        EXPECT_EQ(processor.process(block(960)).size(), 480u);
        // After the block at 960 the next frame must be 1440, so a repeat breaks the series. The
        // block at 1440 would then have been the right one, yet it is refused too: one failure
        // ends the processor for good.
        EXPECT_EQ(cleanupFailure([&] { processor.process(block(960)); }), broken);
        EXPECT_EQ(cleanupFailure([&] { processor.process(block(1440)); }), "Audio cleanup is closed.");
        // Checked while the processor is still alive, which shows that the failure itself closed
        // the engine, not the destructor.
        EXPECT_EQ(log->closed, 1);
    }
    // One flaw each: a reference sample above 1, three channels, a block whose end passes
    // 1'382'404'800 by one frame, and a gap at the start. The processor starts at the block's own
    // frame, except for the gap, where it starts at 0 and is handed 480.
    for (const AudioCleanupBlock& bad :
         {block(0, 1.0001f), block(0, 0.0f, 3), block(1'382'404'800 - 479), block(480)}) {
        ContinuousAudioCleanup processor(std::make_unique<test::ScriptedCanceller>(log, 1.0f, 0),
                                         bad.frame == 480 ? 0 : bad.frame);
        EXPECT_EQ(cleanupFailure([&] { processor.process(bad); }), broken) << bad.frame;
    }
    // The block is valid and comes at the expected frame, so this refusal concerns what the engine
    // returns. Output is checked as well as input, with its own message.
    ContinuousAudioCleanup loud(std::make_unique<test::ScriptedCanceller>(log, 20.0f, 0), 0);
    EXPECT_EQ(cleanupFailure([&] { loud.process(block(0)); }), "Audio cleanup returned incomplete frames.");

    ContinuousAudioCleanup stereo(std::make_unique<test::ScriptedCanceller>(log, 1.0f, 0), 0);
    AudioCleanupBlock mixed = block(0, 0.0f, 2);
    for (std::size_t i = 0; i < 480; ++i) {
        mixed.reference[2 * i] = 0.5f;
        mixed.reference[2 * i + 1] = -0.25f;
    }
    stereo.process(mixed);
    // The engine gets mono, the mean of each interleaved pair: (0.5 - 0.25) / 2 = 0.125. A plain
    // sum would give 0.25 and the left channel alone 0.5. These values are exact in binary, so
    // comparing floats for equality works.
    EXPECT_EQ(log->lastRender, std::vector<float>(480, 0.125f));
}

}  // namespace
}  // namespace orvane
