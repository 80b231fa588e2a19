/*
 * Drives NativeEchoCanceller over a scripted engine to show how it reacts when the engine cannot
 * start, fails a frame or leaves a sample out. Tests set switches in the global scriptedAEC3, call
 * the canceller, and read the counters to see how often the engine was used and destroyed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "CoreDomain/Cleanup/AudioCleanupError.hpp"
#include "CoreDomain/Cleanup/NativeEchoCanceller.hpp"
#include "CoreDomain/Cleanup/ScriptedAEC3Bridge.hpp"

namespace orvane {
namespace {

class NativeEchoCancellerFaults : public ::testing::Test {
protected:
    // The script is a global, so switches and counts from an earlier test would otherwise carry
    // over.
    void SetUp() override { scriptedAEC3 = ScriptedAEC3{}; }

    static std::string failureOf(NativeEchoCanceller& canceller) {
        const std::vector<float> frame(480, 0.25f);
        try {
            canceller.process(frame, frame);
        } catch (const AudioCleanupError& error) {
            return error.message();
        }
        return "";
    }
};

TEST_F(NativeEchoCancellerFaults, AnEngineThatCannotBeBuiltFailsConstruction) {
    scriptedAEC3.failCreate = true;
    try {
        NativeEchoCanceller canceller;
        FAIL() << "constructed";
    } catch (const AudioCleanupError& error) {
        EXPECT_EQ(error.message(), "Audio cleanup could not start.");
    }
}

TEST_F(NativeEchoCancellerFaults, AFailedFrameReleasesTheEngineOnce) {
    {
        NativeEchoCanceller canceller;
        scriptedAEC3.failProcess = true;
        EXPECT_EQ(failureOf(canceller), "Audio cleanup returned incomplete frames.");
        EXPECT_EQ(scriptedAEC3.destroyed, 1);
        // The engine would now succeed, so the refusal comes from the canceller itself, which has
        // let go of its engine.
        scriptedAEC3.failProcess = false;
        EXPECT_EQ(failureOf(canceller), "Audio cleanup needs continuous paired 10 ms frames.");
        EXPECT_EQ(scriptedAEC3.processed, 1);  // the released engine is never touched
        canceller.close();
    }
    EXPECT_EQ(scriptedAEC3.destroyed, 1);
}

TEST_F(NativeEchoCancellerFaults, CloseTwiceAndDestructionDestroyTheEngineOnce) {
    {
        NativeEchoCanceller canceller;
        canceller.close();
        canceller.close();
    }
    EXPECT_EQ(scriptedAEC3.destroyed, 1);
    { NativeEchoCanceller dropped; }
    // The counter still includes the first canceller's release.
    EXPECT_EQ(scriptedAEC3.destroyed, 2);
}

TEST_F(NativeEchoCancellerFaults, AnUnwrittenSampleComesBackAsNaN) {
    NativeEchoCanceller canceller;
    scriptedAEC3.leaveLastSampleUnwritten = true;
    const std::vector<float> frame(480, 0.25f);
    const std::vector<float> out = canceller.process(frame, frame);
    ASSERT_EQ(out.size(), 480u);
    // The engine wrote 479 samples, indexes 0 to 478, and still reported success.
    EXPECT_EQ(out[478], 0.25f);
    EXPECT_TRUE(std::isnan(out[479]));
}

}  // namespace
}  // namespace orvane
