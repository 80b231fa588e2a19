/*
 * Checks how duplicate speech, heard on the system track and again on the microphone, is confirmed
 * from audio. Candidates give time windows, which TranscriptEchoWindows merges, splits into
 * batches and fills with PCM chunks averaged down to 8 kHz. TranscriptEcho::measure then compares
 * the two windows of a candidate and returns evidence or nothing, and links turns the evidence
 * into records that apply accepts. The early tests cover the window store, later ones feed measure
 * synthetic noise with a known delay, and one runs the whole path. Times are in milliseconds, and
 * 8 samples make one millisecond.
 */
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "CoreDomain/Transcripts/TranscriptEcho.hpp"
#include "CoreDomain/Transcripts/TranscriptEchoWindows.hpp"
#include "TranscriptFixtures.hpp"

namespace orvane {
namespace {

using namespace transcript_fixtures;
using Candidate = TranscriptEcho::Candidate;

// Raised when a window's start, length or end does not fit the candidate.
constexpr const char* kDecode = "Decode both bounded original-audio windows before measuring duplicate speech.";
// Raised when the window fits but a sample in it is out of range or not finite.
constexpr const char* kSamples = "The duplicate-speech PCM samples are invalid.";

// Only the window matters to the window store.
Candidate spanning(double startMs, double endMs) {
    Candidate candidate;
    candidate.windowStartMs = startMs;
    candidate.windowEndMs = endMs;
    return candidate;
}

// A mono or stereo PCM16 chunk whose frame i holds value(i) on every channel.
SavedAudioChunk chunk(double startMs, int sampleRate, int channels, std::int64_t frames,
                      const std::function<std::int16_t(std::int64_t frame, int channel)>& value) {
    SavedAudioChunk out{"microphone", sampleRate, channels, startMs, {}};
    // Two bytes for each sample of each channel.
    out.pcm.reserve(static_cast<std::size_t>(frames * channels * 2));
    for (std::int64_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            // Going through an unsigned type makes the mask and shift give the two's complement
            // bytes of a negative sample, low byte first: -2 becomes 0xFFFE and is stored as FE
            // FF.
            const auto v = static_cast<std::uint16_t>(value(i, c));
            out.pcm.push_back(static_cast<std::uint8_t>(v & 0xFF));
            out.pcm.push_back(static_cast<std::uint8_t>(v >> 8));
        }
    }
    return out;
}

TEST(TranscriptEchoWindows, GridAndMerging) {
    // The start is rounded down and the end up to the grid: 1000.06 * 8 = 8000.48 gives sample
    // 8000, or 1000 ms, and 2000.06 * 8 = 16000.48 gives 16001. That is 8,001 samples, ending at
    // 1000 + 8001 / 8 = 2000.125 ms.
    const TranscriptEchoWindows one({spanning(1000.06, 2000.06)});
    ASSERT_EQ(one.windows().size(), 1u);
    EXPECT_EQ(one.windows()[0].startMs, 1000);
    EXPECT_EQ(one.windows()[0].count, 8001);
    EXPECT_EQ(one.windows()[0].endMs(), 2000.125);
    // Sample storage is still empty before the first chunk that touches the window.
    EXPECT_TRUE(one.windows()[0].samples.empty());

    struct Case {
        const char* name;
        std::vector<Candidate> candidates;
        std::vector<std::pair<double, std::int64_t>> windows;  // start, count
    };
    // Windows merge when they touch or overlap, whatever the input order. A gap of a single sample
    // keeps them apart: 100.125 ms is sample 801, so sample 800 belongs to neither, and 1600 - 801
    // leaves 799.
    const Case cases[] = {
        {"touching", {spanning(100, 200), spanning(0, 100)}, {{0, 1600}}},
        {"one sample apart", {spanning(0, 100), spanning(100.125, 200)}, {{0, 800}, {100.125, 799}}},
        {"inside another", {spanning(0, 1000), spanning(10, 20), spanning(500, 1500)}, {{0, 12000}}},
    };
    for (const Case& c : cases) {
        const TranscriptEchoWindows store(c.candidates);
        std::vector<std::pair<double, std::int64_t>> windows;
        for (const auto& w : store.windows()) windows.emplace_back(w.startMs, w.count);
        EXPECT_EQ(windows, c.windows) << c.name;
    }
}

TEST(TranscriptEchoWindows, Batches) {
    const auto sizes = [](const std::vector<Candidate>& candidates, std::int64_t limit) {
        std::vector<std::size_t> out;
        for (const auto& batch : TranscriptEchoWindows::batches(candidates, limit)) out.push_back(batch.size());
        return out;
    };
    const auto failure = [&](const std::vector<Candidate>& candidates, std::int64_t limit) {
        return messageOf([&] { TranscriptEchoWindows::batches(candidates, limit); });
    };
    // The bound is validated even when there is nothing to batch.
    EXPECT_EQ(failure({}, 0), "Invalid PCM resource bound.");
    EXPECT_EQ(failure({}, 33'554'433), "Invalid PCM resource bound.");
    EXPECT_TRUE(sizes({}, 33'554'432).empty());

    // 1,000 grid samples, held for both tracks.
    const Candidate thousand = spanning(0, 125);
    // 125 ms is 1,000 samples, and two tracks make 2,000, so this fits exactly and fails with a
    // limit one lower.
    EXPECT_EQ(sizes({thousand}, 2'000), std::vector<std::size_t>{1});
    EXPECT_EQ(failure({thousand}, 1'999), "Candidate exceeds PCM resource bound.");

    const std::vector<Candidate> three{spanning(0, 125), spanning(200, 325), spanning(400, 525)};
    // Each candidate costs 2,000, so two fill the first batch and the third opens another.
    EXPECT_EQ(sizes(three, 4'000), (std::vector<std::size_t>{2, 1}));
    // The last window is 300 ms, or 4,800 samples for both tracks. It would not fit even in a
    // batch of its own, so the whole call fails.
    EXPECT_EQ(failure({spanning(0, 125), spanning(200, 325), spanning(400, 700)}, 4'000),
              "Candidate exceeds PCM resource bound.");
    // Inside the first window: adds nothing.
    EXPECT_EQ(sizes({spanning(0, 125), spanning(10, 100)}, 2'000), std::vector<std::size_t>{2});
    // Sorted by start, equal starts in input order.
    Candidate a = spanning(300, 400);
    a.normalizedText = "a";
    Candidate b = spanning(0, 100);
    b.normalizedText = "b";
    Candidate c = spanning(300, 350);
    c.normalizedText = "c";
    std::string order;
    // The limit is far above the need, so the result shows just the sort: b starts at 0, then a
    // and c, which both start at 300, keep their input order.
    for (const auto& batch : TranscriptEchoWindows::batches({a, b, c}, 100'000)) {
        for (const auto& candidate : batch) order += candidate.normalizedText;
    }
    EXPECT_EQ(order, "bac");
}

TEST(TranscriptEchoWindows, RetainAveragesOntoTheGrid) {
    struct Case {
        const char* name;
        int rate;
        int channels;
        float sample;  // expected value of every covered sample
        std::uint8_t coverage;
    };
    // Coverage counts source frames per grid sample: 48,000 / 8,000 = 6 and 16,000 / 8,000 = 2.
    // Stereo channels are mixed within a frame first, so coverage stays 6 and not 12. The mean of
    // 0 and 5 is 2.5, scaled by 32,768 to the float range.
    const Case cases[] = {
        {"48 kHz mono", 48'000, 1, static_cast<float>(2.5 / 32768.0), 6},  // frames 0..5 alternate 0 and 5
        {"16 kHz mono", 16'000, 1, static_cast<float>(2.5 / 32768.0), 2},
        {"48 kHz stereo", 48'000, 2, static_cast<float>(2.5 / 32768.0), 6},  // channels 0 and 5 differ per frame
    };
    for (const Case& c : cases) {
        TranscriptEchoWindows store({spanning(0, 10)});
        const std::int64_t frames = c.rate / 100;  // 10 ms
        const auto value = [&](std::int64_t i, int channel) -> std::int16_t {
            // In stereo the two channels differ and the frames are alike; in mono the frames
            // alternate. Both must end at the same mean.
            return c.channels == 2 ? static_cast<std::int16_t>(channel * 5) : static_cast<std::int16_t>(i % 2 * 5);
        };
        store.retain(chunk(0, c.rate, c.channels, frames, value));
        const auto& w = store.windows()[0];
        // 10 ms on the 8 kHz grid is 80 samples.
        ASSERT_EQ(w.samples.size(), 80u) << c.name;
        for (std::size_t i = 0; i < 80; ++i) {
            EXPECT_FLOAT_EQ(w.samples[i], c.sample) << c.name << " " << i;
            EXPECT_EQ(w.coverage[i], c.coverage) << c.name << " " << i;
        }
        // The same chunk again: same means, twice the coverage.
        store.retain(chunk(0, c.rate, c.channels, frames, value));
        EXPECT_FLOAT_EQ(store.windows()[0].samples[40], c.sample) << c.name;
        EXPECT_EQ(store.windows()[0].coverage[40], 2 * c.coverage) << c.name;
    }

    // Chunks that end where a window starts, or start where it ends, do not touch it.
    TranscriptEchoWindows apart({spanning(100, 200)});
    // 4,800 frames at 48 kHz last 100 ms, so this chunk ends exactly at 100 and the next one
    // begins exactly at 200. Ranges are half open, so neither adds a frame.
    apart.retain(chunk(0, 48'000, 1, 4'800, [](std::int64_t, int) { return std::int16_t{100}; }));
    apart.retain(chunk(200, 48'000, 1, 4'800, [](std::int64_t, int) { return std::int16_t{100}; }));
    EXPECT_TRUE(apart.windows()[0].samples.empty());
    // A window that has received no audio yields nothing, not a run of zeros.
    EXPECT_FALSE(apart.window(spanning(100, 200)).has_value());

    // 43 copies of a 48 kHz chunk would average 258 frames into a sample.
    TranscriptEchoWindows crowded({spanning(0, 10)});
    const SavedAudioChunk once = chunk(0, 48'000, 1, 480, [](std::int64_t, int) { return std::int16_t{1}; });
    // 42 copies give 42 * 6 = 252 frames for a sample and are accepted. One more would make 258,
    // past the 255 that an 8-bit count can hold, and is refused.
    for (int i = 0; i < 42; ++i) crowded.retain(once);
    EXPECT_EQ(messageOf([&] { crowded.retain(once); }), "Overlapping PCM evidence.");
}

TEST(TranscriptEchoWindows, AGapHidesOnlyTheCandidatesThatNeedIt) {
    const Candidate early = spanning(0, 100);
    const Candidate late = spanning(150, 300);
    const Candidate bridge = spanning(90, 160);
    // The bridge overlaps both others, so all three share one stored window from 0 to 300 ms.
    TranscriptEchoWindows store({early, late, bridge});
    ASSERT_EQ(store.windows().size(), 1u);
    const auto fill = [](std::int64_t, int) { return std::int16_t{1000}; };
    // The two chunks leave 125 to 140 ms uncovered. Early ends at 100 and late starts at 150, so
    // both are complete, although the merged window is not.
    store.retain(chunk(0, 16'000, 1, 2'000, fill));    // 0 to 125 ms
    store.retain(chunk(140, 16'000, 1, 2'880, fill));  // 140 to 320 ms
    const auto first = store.window(early);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->startMs, 0);
    EXPECT_EQ(first->samples.size(), 800u);
    EXPECT_FLOAT_EQ(first->samples[0], 1000.0f / 32768.0f);
    const auto second = store.window(late);
    ASSERT_TRUE(second.has_value());
    // The result is cut to the candidate: it starts at 150 rather than at the merged window's 0,
    // and holds 150 * 8 = 1,200 samples.
    EXPECT_EQ(second->startMs, 150);
    EXPECT_EQ(second->samples.size(), 1'200u);
    EXPECT_FALSE(store.window(bridge).has_value());              // crosses the gap
    EXPECT_FALSE(store.window(spanning(250, 400)).has_value());  // outside every window
}

// --- measurement ---

// Deterministic noise in [-0.4, 0.4].
std::vector<float> noise(std::size_t count, std::uint32_t seed = 7) {
    std::vector<float> out(count);
    for (auto& value : out) {
        // Unsigned arithmetic wraps by definition, so a seed gives the same sequence on every
        // platform. The next line drops the low 8 bits, the least random ones in such a generator,
        // and maps the other 24 to 0 up to but not including 1, then shifts and scales them.
        seed = seed * 1'664'525u + 1'013'904'223u;
        value = static_cast<float>((static_cast<double>(seed >> 8) / 16'777'216.0 - 0.5) * 0.8);
    }
    return out;
}

// One candidate and the audio of both tracks for it. Tests copy a scene and then spoil a single
// part of it.
struct EchoScene {
    Candidate candidate;
    TranscriptEcho::PcmWindow system;
    TranscriptEcho::PcmWindow microphone;
};

// A system segment [1000, 1000 + duration) and its microphone echo `delayMs`
// later; the source signal at meeting time t is source(t) (8 kHz samples from 0).
EchoScene echoScene(double duration, double echoDelayMs, const std::function<float(std::int64_t)>& source,
                    double microphoneGain = 1, double segmentDelayMs = 240) {
    // The texts differ in the case of one letter, so pairing them depends on normalization.
    // segmentDelayMs moves the transcript times and echoDelayMs the sound, which lets a test make
    // the two disagree.
    const JSValue kept = segment("s", "system-audio", 1000, 1000 + duration, "one two three four");
    const JSValue suppressed =
        segment("m", "microphone", 1000 + segmentDelayMs, 1000 + segmentDelayMs + duration, "One two three four");
    const auto found = TranscriptEcho::candidates(transcript({kept, suppressed}));
    // A fatal assertion cannot be used in a function that returns a value, so the at(0) below
    // throws if no candidate was found.
    EXPECT_EQ(found.size(), 1u);
    EchoScene scene{found.at(0), {}, {}};
    const double start = scene.candidate.windowStartMs;
    // Indexes are absolute positions in the meeting, not offsets into the window, so both tracks
    // can read the same source.
    const auto first = static_cast<std::int64_t>(start * 8);
    const auto count = static_cast<std::int64_t>(std::ceil((scene.candidate.windowEndMs - start) * 8));
    const auto delay = static_cast<std::int64_t>(echoDelayMs * 8);
    scene.system.startMs = start;
    scene.microphone.startMs = start;
    for (std::int64_t i = first; i < first + count; ++i) {
        scene.system.samples.push_back(source(i));
        // Before the delay has passed the microphone is silent. The test also keeps i - delay from
        // going negative, which would index far outside the noise buffer; 240 ms is 1,920 samples.
        scene.microphone.samples.push_back(
            static_cast<float>(microphoneGain * (i >= delay ? source(i - delay) : 0.0f)));
    }
    return scene;
}

std::function<float(std::int64_t)> noiseSource() {
    // Copies of the returned function share this buffer and keep it alive. It lasts 80,000 / 8 =
    // 10,000 ms, and a scene must end before that because the lookup is not bounds checked.
    auto samples = std::make_shared<std::vector<float>>(noise(80'000));
    return [samples](std::int64_t i) { return (*samples)[static_cast<std::size_t>(i)]; };
}

std::optional<JSValue> measured(const EchoScene& scene) {
    return TranscriptEcho::measure(scene.candidate, scene.system, scene.microphone);
}

TEST(TranscriptEchoMeasure, FindsTheEchoDelay) {
    const EchoScene scene = echoScene(2000, 240, noiseSource());
    const auto evidence = measured(scene);
    ASSERT_TRUE(evidence.has_value());
    // The microphone is an exact delayed copy, so the ratios are all 1 and the lag is 1240 - 1000
    // = 240.
    EXPECT_EQ(
        evidence->compact(),
        R"({"algorithm":"waveform-correlation-v1","sampleRate":8000,"systemStartMs":1000,"microphoneStartMs":1240,)"
        R"("durationMs":2000,"lagMs":240,"correlation":1,"explainedEnergyRatio":1,"activeCoverageRatio":1,)"
        R"("minimumWindowCorrelation":1})");

    // Inverted and quieter still correlates at 1.
    const auto inverted = measured(echoScene(2000, 240, noiseSource(), -0.5));
    // Neither the sign nor the loudness of the echo lowers the correlation.
    ASSERT_TRUE(inverted.has_value());
    EXPECT_NEAR(*(*inverted)["correlation"]->number(), 1, 1e-12);
    EXPECT_EQ(*(*inverted)["lagMs"]->number(), 240);

    // A segment 240 ms late whose sound came 230 ms late: the audio decides.
    const auto near = measured(echoScene(2000, 230, noiseSource()));
    ASSERT_TRUE(near.has_value());
    EXPECT_EQ(*(*near)["lagMs"]->number(), 230);
    // The system start follows the lag found in the audio: 1240 - 230 = 1010, not the segment's
    // own start of 1000.
    EXPECT_EQ(*(*near)["systemStartMs"]->number(), 1010);

    // Beyond the 600 ms search.
    EXPECT_FALSE(measured(echoScene(2000, 700, noiseSource(), 1, 700)).has_value());
    // Unrelated sound on the microphone.
    EchoScene unrelated = echoScene(2000, 240, noiseSource());
    // The length must stay the same, or the window check would throw before any sound is compared.
    unrelated.microphone.samples = noise(unrelated.microphone.samples.size(), 99);
    EXPECT_FALSE(measured(unrelated).has_value());
}

TEST(TranscriptEchoMeasure, BlocksOfActiveAudio) {
    const auto noiseAt = noiseSource();
    // Sound only in [fromMs, toMs) of the system track; silence elsewhere.
    const auto burst = [&](double fromMs, double toMs) {
        // Captured by copy, because fromMs and toMs end with this call while the returned function
        // lives on in the table.
        return [=](std::int64_t i) { return i >= fromMs * 8 && i < toMs * 8 ? noiseAt(i) : 0.0f; };
    };
    struct Case {
        const char* name;
        double duration;
        std::function<float(std::int64_t)> source;
        bool evidence;
    };
    // A block is 80 ms, or 640 samples. Two active blocks are enough in 8,000 samples, a share of
    // 0.16, but not in 9,000, about 0.14. At 160.125 ms there are 1,281 samples, so the last one
    // forms a block alone: it spoils the evidence when it has sound and is ignored when silent.
    const Case cases[] = {
        {"one active block", 1000, burst(1000, 1080), false},
        {"two active blocks of 8,000 samples", 1000, burst(1000, 1160), true},
        {"two active blocks of 9,000 samples", 1125, burst(1000, 1160), false},
        {"a last block of one active sample", 160.125, burst(1000, 1160.125), false},
        {"a last block of one silent sample", 160.125, burst(1000, 1160), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(measured(echoScene(c.duration, 240, c.source)).has_value(), c.evidence) << c.name;
    }

    // The microphone carries a block the system track does not.
    EchoScene extra = echoScene(1000, 240, noiseAt);
    // Position in the window of 1240 ms, where the microphone segment starts.
    const auto micIndex = static_cast<std::size_t>((1240 - extra.microphone.startMs) * 8);
    // Covers the third 640-sample block of the microphone segment. Going back 1,920 samples, the
    // 240 ms delay, finds its counterpart on the system track, which is silenced while the echo
    // stays.
    for (std::size_t i = micIndex + 1280; i < micIndex + 1920; ++i) extra.system.samples[i - 1920] = 0;
    EXPECT_FALSE(measured(extra).has_value());
}

TEST(TranscriptEchoMeasure, InputChecks) {
    const EchoScene scene = echoScene(2000, 240, noiseSource());
    const auto message = [](const EchoScene& s) {
        return messageOf([&] { TranscriptEcho::measure(s.candidate, s.system, s.microphone); });
    };
    // Moving the start moves the end as well, as the sample count is unchanged. One grid step is
    // 0.125 ms: a shift of 0.1 ms is tolerated and one of 0.2 ms is not.
    const auto shiftedStart = [&](double byMs) {
        EchoScene s = scene;
        s.system.startMs += byMs;
        return s;
    };
    const auto systemSample = [&](float value) {
        EchoScene s = scene;
        s.system.samples[10] = value;
        return s;
    };
    const auto microphoneSample = [&](float value) {
        EchoScene s = scene;
        s.microphone.samples[10] = value;
        return s;
    };
    EchoScene moved = scene;
    // The bound no longer agrees with the candidate's segments, so the candidate itself is refused
    // instead of the audio.
    moved.candidate.windowEndMs += 1;
    EchoScene huge = scene;
    // One sample over the maximum. The filler 0.1 is a valid value, so the size is what fails.
    huge.system.samples.resize(142'401, 0.1f);
    EchoScene short_ = scene;
    // Two samples are 0.25 ms, more than the end may be off.
    short_.microphone.samples.resize(short_.microphone.samples.size() - 2);
    EchoScene negative = scene;
    negative.system.startMs = -1;

    struct Case {
        const char* name;
        EchoScene scene;
        std::string message;
    };
    // Samples may pass full scale by a small margin: 1.0001 is accepted and 1.0002 refused, with
    // the lower side accepted at -1.0001. NaN needs a case of its own because ordered comparisons
    // with it are false.
    const Case cases[] = {
        {"valid", scene, ""},
        {"0.1 ms late", shiftedStart(0.1), ""},
        {"0.2 ms late", shiftedStart(0.2), kDecode},
        {"starts before 0", negative, kDecode},
        {"over 142,400 samples", huge, kDecode},
        {"ends two samples short", short_, kDecode},
        {"sample 1.0001", systemSample(1.0001f), ""},
        {"sample -1.0001", microphoneSample(-1.0001f), ""},
        {"sample 1.0002", systemSample(1.0002f), kSamples},
        {"NaN", microphoneSample(std::numeric_limits<float>::quiet_NaN()), kSamples},
        {"infinity", systemSample(std::numeric_limits<float>::infinity()), kSamples},
        {"window bounds moved", moved, "Choose a valid duplicate-speech candidate."},
    };
    for (const Case& c : cases) EXPECT_EQ(message(c.scene), c.message) << c.name;
}

TEST(TranscriptEchoMeasure, FromDecodedChunksToLinks) {
    // Both tracks at 48 kHz, the microphone 240 ms behind, decoded in 100 ms chunks.
    const std::vector<float> source = noise(48'000);
    const auto frameValue = [&](std::int64_t frame) -> std::int16_t {
        // Each noise value is held for six 48 kHz frames, so averaging onto the grid restores it.
        // Values stay within 0.4, and 0.4 * 30,000 = 12,000 fits 16 bits.
        return static_cast<std::int16_t>(std::lround(source[static_cast<std::size_t>(frame / 6)] * 30'000));
    };
    const auto found =
        TranscriptEcho::candidates(transcript({segment("s", "system-audio", 1000, 3000, "one two three four"),
                                               segment("m", "microphone", 1240, 3240, "one two three four")}));
    ASSERT_EQ(found.size(), 1u);
    const auto batches = TranscriptEchoWindows::batches(found, TranscriptEchoWindows::maximumSampleLimit);
    ASSERT_EQ(batches.size(), 1u);
    // Each track needs its own store, built from the same batch so that the windows match.
    TranscriptEchoWindows system(batches[0]);
    TranscriptEchoWindows microphone(batches[0]);
    // 50 chunks of 4,800 frames cover 0 to 5,000 ms, past the end of the later segment at 3,240.
    for (std::int64_t first = 0; first < 48'000 * 5; first += 4'800) {
        system.retain(
            chunk(first / 48.0, 48'000, 1, 4'800, [&](std::int64_t i, int) { return frameValue(first + i); }));
        microphone.retain(chunk(first / 48.0, 48'000, 1, 4'800, [&](std::int64_t i, int) {
            // 11,520 frames are 240 ms at 48 kHz. Frames before that are silent, as there is no
            // source to read yet.
            const std::int64_t at = first + i - 11'520;
            return at >= 0 ? frameValue(at) : std::int16_t{0};
        }));
    }
    const auto systemWindow = system.window(found[0]);
    const auto microphoneWindow = microphone.window(found[0]);
    // Both windows must be complete before they are dereferenced for measure.
    ASSERT_TRUE(systemWindow && microphoneWindow);
    const auto evidence = TranscriptEcho::measure(found[0], *systemWindow, *microphoneWindow);
    ASSERT_TRUE(evidence.has_value());
    EXPECT_EQ(*(*evidence)["lagMs"]->number(), 240);

    const JSValue::Array made = TranscriptEcho::links({{found[0], *evidence}});
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(JSValue(made).compact(), json("[" + link("s", "m", evidence->compact()) + "]").compact());
    // The links are what reconciliation accepts.
    EXPECT_EQ(messageOf([&] {
                  // The same two segments are built again, since the links name them by source and
                  // id.
                  TranscriptEcho::apply(transcript({segment("s", "system-audio", 1000, 3000, "one two three four"),
                                                    segment("m", "microphone", 1240, 3240, "one two three four")}),
                                        JSValue(made));
              }),
              "");
}

TEST(TranscriptEchoMeasure, LinksKeepOnlyCorroboratedShortPairs) {
    const auto pair = [](std::string_view id, std::string_view text, double microphoneStart, double lag) {
        Candidate candidate;
        // The system segment starts earlier by exactly the lag, so the times and the evidence
        // agree. The evidence has just lagMs, which is enough for links.
        candidate.kept = segment(std::string("s") + std::string(id), "system-audio", microphoneStart - lag,
                                 microphoneStart + 500, text);
        candidate.suppressed =
            segment(std::string("m") + std::string(id), "microphone", microphoneStart, microphoneStart + 500, text);
        candidate.normalizedText = TranscriptEcho::normalize(text);
        return std::pair<Candidate, JSValue>{candidate, json(R"({"lagMs":)" + std::to_string(lag) + "}")};
    };
    const auto ids = [](const JSValue::Array& links) {
        std::string out;
        for (const JSValue& link : links) out += *(*link["suppressed"])["segmentId"]->string() + " ";
        return out;
    };
    // The five-word pair stands alone and supports both short ones: the lags differ by 20 and 19
    // ms, and the starts lie 9,000 and 14,000 ms apart.
    EXPECT_EQ(ids(TranscriptEcho::links({pair("1", "yes", 1000, 100), pair("2", "one two three four five", 10'000, 120),
                                         pair("3", "okay thanks", 24'000, 139)})),
              "m1 m2 m3 ");
    // Two short pairs do not support each other, so without the long one nothing is left.
    EXPECT_EQ(ids(TranscriptEcho::links({pair("1", "yes", 1000, 100), pair("3", "okay thanks", 24'000, 139)})), "");
    // The first pair now fails on lag, 141 - 100 = 41 ms, and the third on distance, 25,001 -
    // 10,000 = 15,001 ms. The long pair needs no support and stays.
    EXPECT_EQ(ids(TranscriptEcho::links({pair("1", "yes", 1000, 100), pair("2", "one two three four five", 10'000, 141),
                                         pair("3", "okay thanks", 25'001, 120)})),
              "m2 ");
    // Four words are already enough to stand alone, and a lag of zero is valid.
    const auto one = TranscriptEcho::links({pair("2", "one two three four", 0, 0)});
    ASSERT_EQ(one.size(), 1u);
    // The member order is part of the output, so it is compared as a list.
    EXPECT_EQ(one[0].object()->keys(), (std::vector<std::string>{"kept", "suppressed", "evidence"}));
    EXPECT_EQ((*one[0]["kept"]).compact(), R"({"source":"system-audio","segmentId":"s2"})");
}

}  // namespace
}  // namespace orvane
