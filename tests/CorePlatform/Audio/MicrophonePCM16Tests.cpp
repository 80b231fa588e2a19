/*
 * Float samples are turned into little-endian PCM16 and checked one value at a time, then short
 * runs are encoded to check that the peak covers the whole run and not just its last sample.
 */
#include "CorePlatform/Audio/MicrophonePCM16.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane {
namespace {

TEST(MicrophonePCM16, ClampsTruncatesAndTracksThePeak) {
    struct Case {
        float in;
        std::int16_t out;
        float peak;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Scaling is by 32767 and cuts toward zero: 0.5 gives 16383.5, stored as 16383, and -1.5 is
    // first clamped to -1, giving -32767. NaN and the infinities become silence and leave the peak
    // at 0 instead of clamping to full scale.
    const Case cases[] = {
        {0.0f, 0, 0.0f},     {0.5f, 16383, 0.5f},   {-0.5f, -16383, 0.5f},       {1.0f, 32767, 1.0f},
        {1.5f, 32767, 1.0f}, {-1.0f, -32767, 1.0f}, {-1.5f, -32767, 1.0f},       {nan, 0, 0.0f},
        {inf, 0, 0.0f},      {-inf, 0, 0.0f},       {0.99999f, 32766, 0.99999f},
    };
    for (const Case& c : cases) {
        const float in[1] = {c.in};
        const MicrophonePCM16::Encoded out = MicrophonePCM16::encode(in);
        ASSERT_EQ(out.pcm.size(), 2u);
        EXPECT_EQ(std::int16_t(std::uint16_t(out.pcm[0] | (out.pcm[1] << 8))), c.out) << c.in;
        EXPECT_FLOAT_EQ(out.peak, c.peak) << c.in;
    }
    const float run[] = {0.1f, -0.7f, 0.3f};
    EXPECT_FLOAT_EQ(MicrophonePCM16::encode(run).peak, 0.7f);
    // The peak of a run is its largest magnitude, clamped to full scale.
    const float clipped[] = {0.25f, -0.75f, 2.0f};
    EXPECT_FLOAT_EQ(MicrophonePCM16::encode(clipped).peak, 1.0f);
    const float quiet[] = {0.25f, -0.75f};
    EXPECT_FLOAT_EQ(MicrophonePCM16::encode(quiet).peak, 0.75f);
    EXPECT_TRUE(MicrophonePCM16::encode({}).pcm.empty());
}

}  // namespace
}  // namespace orvane
