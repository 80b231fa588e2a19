#include "CoreDomain/AudioFormats/OpusPacketClock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string timingMessage =
    "This WebM recording uses unsupported packet timing or audio trimming. Reprocessing stopped "
    "without changing your original transcript.";

// A 20 ms CELT full-band packet.
const Bytes packet20ms = {0xF8, 0x01, 0x02};

void expectTimingInvalid(auto&& body) {
    try {
        body();
        FAIL() << "expected a timing failure";
    } catch (const SavedAudioDecodeError& error) {
        EXPECT_EQ(error.code, SavedAudioDecodeError::Code::timingInvalid);
        EXPECT_EQ(error.message, timingMessage);
    }
}

TEST(OpusPacketClockFrames, LengthFromTheTOCByte) {
    struct Case {
        Bytes packet;
        int frames;
    };
    const std::vector<Case> cases = {
        {{0xF8}, 960},         // CELT FB 20 ms, one frame
        {{0xE0}, 120},         // CELT FB 2.5 ms
        {{0x80}, 120},         // CELT NB 2.5 ms
        {{0x00}, 480},         // SILK NB 10 ms
        {{0x18}, 2880},        // SILK NB 60 ms
        {{0x58}, 2880},        // SILK WB 60 ms
        {{0x60}, 480},         // hybrid SWB 10 ms
        {{0x78}, 960},         // hybrid FB 20 ms
        {{0xF9}, 1920},        // code 1: two frames
        {{0xFA, 0x00}, 1920},  // code 2: two frames
        {{0xFB, 0x06}, 5760},  // code 3: six 20 ms frames, the longest packet
        {{0xE3, 0x30}, 5760},  // code 3: 48 frames of 2.5 ms
        {{0xFB, 0xC3}, 2880},  // code 3: count is the low six bits
        {{0x1B, 0x02}, 5760},  // two SILK 60 ms frames
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OpusPacketClock::frames(c.packet), c.frames) << int(c.packet[0]);
    }
}

TEST(OpusPacketClockFrames, RefusedPackets) {
    const std::vector<Bytes> refused = {
        {},            // empty
        {0xFB},        // code 3 without its count byte
        {0xFB, 0x00},  // code 3 with a count of 0
        {0xFB, 0x07},  // seven 20 ms frames: 140 ms
        {0x1B, 0x03},  // three 60 ms frames
    };
    for (const auto& packet : refused) {
        expectTimingInvalid([&] { OpusPacketClock::frames(packet); });
    }
}

TEST(OpusPacketClockPlace, JitterIsAbsorbedAndGapsResynchronise) {
    OpusPacketClock clock(0);
    EXPECT_EQ(clock.place(packet20ms, 0), (OpusPacketClock::Placement{0, 960}));
    EXPECT_EQ(clock.place(packet20ms, 20), (OpusPacketClock::Placement{960, 960}));
    EXPECT_EQ(clock.place(packet20ms, 41), (OpusPacketClock::Placement{1920, 960}));
    EXPECT_EQ(clock.place(packet20ms, 80), (OpusPacketClock::Placement{3840, 960}));
    EXPECT_EQ(clock.packets, 4);
    EXPECT_EQ(clock.nextFrame, 4800);
}

TEST(OpusPacketClockPlace, AWholePacketBackwardsFails) {
    OpusPacketClock clock(0);
    clock.place(packet20ms, 0);
    clock.place(packet20ms, 20);
    expectTimingInvalid([&] { clock.place(packet20ms, 20); });
}

TEST(OpusPacketClockPlace, TimestampsBelowThePreviousFail) {
    OpusPacketClock clock(0);
    clock.place(packet20ms, 20);
    expectTimingInvalid([&] { clock.place(packet20ms, 19.5); });
}

TEST(OpusPacketClockPlace, EarlyFirstPacketStartsBeforeTheTrack) {
    OpusPacketClock clock(0);
    EXPECT_EQ(clock.place(packet20ms, -5), (OpusPacketClock::Placement{-240, 960}));
    OpusPacketClock atLimit(0);
    EXPECT_EQ(atLimit.place(packet20ms, -120).startFrame, -5760);
}

TEST(OpusPacketClockPlace, RefusedTimestamps) {
    const std::vector<double> refused = {
        -120.5, 28'800'000.5, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
        0.01,  // not on a 48 kHz frame
    };
    for (double t : refused) {
        OpusPacketClock clock(0);
        expectTimingInvalid([&] { clock.place(packet20ms, t); });
    }
    // A frame-exact fraction passes: 0.125 ms is six frames.
    OpusPacketClock clock(0);
    EXPECT_EQ(clock.place(packet20ms, 0.125).startFrame, 6);
}

TEST(OpusPacketClockPlace, TheTimelineEndsAtEightHours) {
    OpusPacketClock fits(1000);
    EXPECT_EQ(fits.place(packet20ms, 28'800'000 - 1000 - 20).frames, 960);
    OpusPacketClock past(1000);
    expectTimingInvalid([&] { past.place(packet20ms, 28'800'000 - 1000 - 19); });
}

TEST(OpusPacketClockPlace, OversizedPacketFails) {
    Bytes big(1'048'577, 0);
    big[0] = 0xF8;
    OpusPacketClock clock(0);
    expectTimingInvalid([&] { clock.place(big, 0); });
    big.pop_back();
    OpusPacketClock fits(0);
    EXPECT_EQ(fits.place(big, 0).frames, 960);
}

TEST(SavedAudioDecodeErrorCodes, RawValues) {
    using Code = SavedAudioDecodeError::Code;
    EXPECT_EQ(SavedAudioDecodeError::rawValue(Code::sourceInitFailed), "source-init-failed");
    EXPECT_EQ(SavedAudioDecodeError::rawValue(Code::sourceReadFailed), "source-read-failed");
    EXPECT_EQ(SavedAudioDecodeError::rawValue(Code::decodeFailed), "decode-failed");
    EXPECT_EQ(SavedAudioDecodeError::rawValue(Code::timingInvalid), "timing-invalid");
}

}  // namespace
}  // namespace orvane
