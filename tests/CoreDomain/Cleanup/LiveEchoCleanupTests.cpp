/*
 * Feeds LiveEchoCleanup scripted sequences of reference and microphone audio and checks which runs
 * of samples come back. A table of cases drives one loop: a step turns into one call, and the
 * returned runs are compared with the step's expected start, length and first sample. The
 * canceller is a fake, so 500 marks cleaned audio, 1000 raw audio and 0 a filled hole or padding.
 * A shared log, which outlives the object under test, shows what reference the canceller saw and
 * how often it was closed.
 */
#include "CoreDomain/Cleanup/LiveEchoCleanup.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Cleanup/TestCancellers.hpp"

namespace orvane {
namespace {

// The fake canceller halves the microphone, so a cleaned sample is half the
// raw one and a raw (fallen back) run keeps its value.
constexpr float cancellerScale = 0.5f;
constexpr std::int16_t loud = 1000;

// One expected output. samples counts 16-bit values, so the loop compares twice that number with
// the byte size.
struct Run {
    std::int64_t start;
    std::size_t samples;
    std::int16_t first;
};

enum class Op { reference, silence, microphone, microphoneBytes, finish, close };

struct Step {
    // An empty expect is a check too: the step must return no output at all.
    Step(Op op, std::int64_t frame = 0, std::int64_t frames = 0, std::int16_t value = loud, std::int16_t second = loud,
         int channels = 1, std::vector<Run> expect = {}, std::optional<float> render = std::nullopt)
        : op(op),
          frame(frame),
          frames(frames),
          value(value),
          second(second),
          channels(channels),
          expect(std::move(expect)),
          render(render) {}
    Op op;
    std::int64_t frame;
    std::int64_t frames;  // bytes for microphoneBytes
    std::int16_t value;
    std::int16_t second;  // second channel of a stereo reference
    int channels;
    std::vector<Run> expect;
    std::optional<float> render;  // the reference the canceller saw last
};

struct Case {
    std::string name;
    std::int64_t latency = 0;
    // Counts canceller blocks from 1; 0 means no failure.
    int failAt = 0;
    std::vector<Step> steps;
    int closed = 1;  // engine releases, once the object is gone
};

std::vector<std::uint8_t> pcmOf(std::int64_t frames, int channels, std::int16_t value, std::int16_t second) {
    std::vector<std::uint8_t> bytes;
    for (std::int64_t frame = 0; frame < frames; ++frame) {
        for (int channel = 0; channel < channels; ++channel) {
            // Samples go out low byte first. Passing through uint16_t keeps the sign out of the
            // shift, so -1000 becomes the bytes 18 fc.
            const auto bits = static_cast<std::uint16_t>(channel == 1 ? second : value);
            bytes.push_back(static_cast<std::uint8_t>(bits & 0xff));
            bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
        }
    }
    return bytes;
}

std::int16_t firstSample(const LiveEchoCleanup::Output& output) {
    // The shift binds tighter than the or: the bytes 18 fc give 0xfc18, which the cast turns back
    // into -1000.
    return static_cast<std::int16_t>(output.pcm[0] | output.pcm[1] << 8);
}

// Supplies silent reference, for cases where only its frame range matters.
Step reference(std::int64_t frame, std::int64_t frames, std::vector<Run> expect = {}) {
    return {Op::reference, frame, frames, 0, 0, 1, std::move(expect)};
}
Step microphone(std::int64_t frame, std::int64_t frames, std::vector<Run> expect = {}) {
    return {Op::microphone, frame, frames, loud, loud, 1, std::move(expect)};
}
Step finish(std::vector<Run> expect = {}) { return {Op::finish, 0, 0, 0, 0, 1, std::move(expect)}; }

const std::int16_t cleaned = loud / 2;

// A block is 480 frames and is cleaned once both sides have it, or once the microphone leads by
// more than the limit. In the first case 24,000 frames do not exceed the limit; one more does, a
// block goes out, and the lead drops to 23,521. A hole of 480 frames is filled, so one run of 960
// starts at 480 with a 0. At 720,001 frames (720,481 - 480) the two runs stay apart and raw.
TEST(LiveEchoCleanup, BlocksLatencyHolesAndFallbacks) {
    // With latency 700 the first 700 output samples are dropped: one block gives nothing, two give
    // 960 - 700 = 260. Finish then returns the remaining 700 frames up to the microphone's end at
    // 960. They start with 0 because the fake adds no delay, so frame 260 is output sample 960,
    // the first padded one. In the failure case with the same latency, block 2 throws while 480
    // frames are held, so the raw run spans those and the 960 new ones.
    const std::vector<Case> cases = {
        {"no reference: the first block once more than 24,000 frames lead",
         0,
         0,
         {microphone(0, 24'000), microphone(24'000, 1, {{0, 480, cleaned}})}},
        {"stereo reference (1000, -1000) is silence",
         0,
         0,
         {{Op::reference, 0, 480, 1000, -1000, 2}, {Op::microphone, 0, 480, loud, loud, 1, {{0, 480, cleaned}}, 0.0f}}},
        {"stereo reference (16384, 16384) is half scale",
         0,
         0,
         {{Op::reference, 0, 480, 16384, 16384, 2},
          {Op::microphone, 0, 480, loud, loud, 1, {{0, 480, cleaned}}, 0.5f}}},
        {"reference before the first microphone frame is discarded",
         0,
         0,
         {{Op::reference, 0, 480, 16384, 16384, 1},
          microphone(1'000, 480),
          {Op::finish, 0, 0, 0, 0, 1, {{1'000, 480, cleaned}}, 0.0f}}},
        {"a hole of 480 frames is cleaned as silence",
         0,
         0,
         {reference(0, 1'440), microphone(0, 480, {{0, 480, cleaned}}), microphone(960, 480, {{480, 960, 0}})}},
        {"a hole of 720,001 frames ends cleaning",
         0,
         0,
         {microphone(0, 480), microphone(720'481, 480, {{0, 480, loud}, {720'481, 480, loud}}),
          microphone(721'000, 10, {{721'000, 10, loud}})}},
        {"repeated microphone frames count once; a chunk wholly in the past gives nothing",
         0,
         0,
         {reference(0, 1'440), microphone(0, 480, {{0, 480, cleaned}}), microphone(0, 960, {{480, 480, cleaned}}),
          microphone(100, 200)}},
        {"finish cleans what still waits for reference against silence",
         0,
         0,
         {microphone(0, 480), {Op::finish, 0, 0, 0, 0, 1, {{0, 480, cleaned}}, 0.0f}}},
        {"latency 0: 480 samples at the first microphone frame",
         0,
         0,
         {reference(1'000, 480), microphone(1'000, 480, {{1'000, 480, cleaned}})}},
        {"latency 700: nothing, then 260 samples, and finish stops at the microphone's end",
         700,
         0,
         {reference(0, 1'440), microphone(0, 480), microphone(480, 480, {{0, 260, cleaned}}), finish({{260, 700, 0}})}},
        {"finish cleans a partial block with zeros and cuts it at the end",
         0,
         0,
         {reference(0, 480), microphone(0, 100), finish({{0, 100, cleaned}}), finish()}},
        {"finish without microphone gives nothing, twice", 0, 0, {reference(0, 480), finish(), finish()}},
        {"a one-byte microphone chunk gives nothing, even when passing through",
         0,
         0,
         {{Op::microphoneBytes, 0, 1}, finish(), {Op::microphoneBytes, 0, 1}, microphone(5, 2, {{5, 2, loud}})}},
        {"after close the next block falls back to raw audio",
         0,
         0,
         {reference(0, 960),
          microphone(0, 240),
          {Op::close},
          microphone(240, 240, {{0, 480, loud}}),
          microphone(480, 480, {{480, 480, loud}})}},
        {"a canceller failure passes held and pending audio through raw",
         700,
         2,
         {reference(0, 2'400), microphone(0, 480), microphone(480, 960, {{0, 960 + 480, loud}}), reference(1'440, 480),
          microphone(1'440, 480, {{1'440, 480, loud}})}},
        {"a failure after cleaned blocks keeps the cleaned run first",
         0,
         2,
         {reference(0, 1'440), microphone(0, 960, {{0, 480, cleaned}, {480, 480, loud}})}},
    };

    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A fresh log per case keeps the counts apart. The inner scope ends the cleanup's life
        // before the closed count is read.
        auto log = std::make_shared<test::CancellerLog>();
        {
            LiveEchoCleanup cleanup(std::make_unique<test::ScriptedCanceller>(log, cancellerScale, testCase.failAt),
                                    testCase.latency, 24'000);
            for (std::size_t index = 0; index < testCase.steps.size(); ++index) {
                const Step& step = testCase.steps[index];
                SCOPED_TRACE("step " + std::to_string(index));
                LiveEchoCleanup::Outputs outputs;
                switch (step.op) {
                    case Op::reference:
                        outputs = cleanup.reference(
                            step.frame, pcmOf(step.frames, step.channels, step.value, step.second), step.channels);
                        break;
                    case Op::silence:
                        outputs = cleanup.silence(step.frame, step.frames);
                        break;
                    case Op::microphone:
                        outputs = cleanup.microphone(step.frame, pcmOf(step.frames, 1, step.value, step.value));
                        break;
                    case Op::microphoneBytes:
                        // Here frames is a byte count: one byte is half a sample.
                        outputs = cleanup.microphone(
                            step.frame, std::vector<std::uint8_t>(static_cast<std::size_t>(step.frames), 1));
                        break;
                    case Op::finish:
                        outputs = cleanup.finish();
                        break;
                    case Op::close:
                        // Leaves outputs empty, so a close step expects no runs.
                        cleanup.close();
                        break;
                }
                // Stops on a mismatch, since the loop below indexes both lists together.
                ASSERT_EQ(outputs.size(), step.expect.size());
                for (std::size_t run = 0; run < outputs.size(); ++run) {
                    EXPECT_EQ(outputs[run].startFrame, step.expect[run].start);
                    ASSERT_EQ(outputs[run].pcm.size(), step.expect[run].samples * 2);
                    EXPECT_EQ(firstSample(outputs[run]), step.expect[run].first);
                }
                if (step.render) {
                    // Comparing both ends would show a block that starts or stops with another
                    // reference value.
                    ASSERT_FALSE(log->lastRender.empty());
                    EXPECT_FLOAT_EQ(log->lastRender.front(), *step.render);
                    EXPECT_FLOAT_EQ(log->lastRender.back(), *step.render);
                }
            }
        }
        // Holds as well for the case that calls close() and those where the canceller fails:
        // destruction does not close it again.
        EXPECT_EQ(log->closed, testCase.closed);
    }
}

// Late reference that overlaps cleaned frames is dropped, the rest appended:
// the canceller sees the new chunk's value only for frames it has not cleaned.
TEST(LiveEchoCleanup, LateReferenceKeepsOnlyFramesNotYetCleaned) {
    auto log = std::make_shared<test::CancellerLog>();
    LiveEchoCleanup cleanup(std::make_unique<test::ScriptedCanceller>(log, cancellerScale, 0), 0, 480);
    // 1,440 exceeds 480 and so does 960, but the 480 left after two blocks does not, so the third
    // block waits.
    cleanup.microphone(0, pcmOf(1'440, 1, loud, loud));  // leads by more than 480: two blocks against silence
    EXPECT_EQ(log->blocks, 2);
    // Frames 0 to 959 are already cleaned and dropped; 960 to 1,439 complete the third block,
    // which sees 16384 / 32768 = 0.5.
    cleanup.reference(0, pcmOf(1'440, 1, 16384, 16384), 1);
    EXPECT_EQ(log->blocks, 3);
    EXPECT_FLOAT_EQ(log->lastRender.front(), 0.5f);
}

}  // namespace
}  // namespace orvane
