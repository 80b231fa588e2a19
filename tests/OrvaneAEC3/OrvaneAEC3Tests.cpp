/*
 * Feeds synthetic speech and silence through the echo canceller and judges the cleaned capture by
 * its energy. The tests share cancel(), which gives each run a fresh state, so adaptation to one
 * signal cannot leak into the next. The last test wraps such a run in StderrCapture, which swaps
 * descriptor 2 itself and therefore sees output from C and C++ code alike.
 */
#include "OrvaneAEC3/OrvaneAEC3.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/SpeechLikeSignal.hpp"

namespace {

// 480 samples at 48,000 per second make a frame of 10 ms.
constexpr size_t kFrame = 480;
constexpr size_t kRate = 48000;

double energy(const std::vector<float>& s, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
    return sum;
}

// Runs all frames through one canceller and returns the cleaned capture.
std::vector<float> cancel(const std::vector<float>& render, const std::vector<float>& capture) {
    OrvaneAEC3* state = orvane_aec3_create();
    EXPECT_NE(state, nullptr);
    std::vector<float> out(capture.size());
    // A rest shorter than a frame would stay zero in out; the lengths used here, 48,000, 96,000
    // and 480,000 samples, all divide by 480. The render must be at least as long as the capture.
    for (size_t at = 0; at + kFrame <= capture.size(); at += kFrame) {
        EXPECT_EQ(orvane_aec3_process(state, render.data() + at, capture.data() + at, out.data() + at), 0);
    }
    orvane_aec3_destroy(state);
    return out;
}

// Redirects the process's stderr into a temporary file for the fixture's lifetime.
class StderrCapture {
public:
    StderrCapture() {
        file_ = std::tmpfile();
        saved_ = dup(STDERR_FILENO);
        // Flushed before the swap so that text buffered earlier still goes to the real stderr.
        fflush(stderr);
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() {
        restore();
        std::fclose(file_);
    }
    std::string text() {
        // The stream and descriptor 2 share one file offset, so writing must end before the
        // rewind.
        restore();
        std::string out;
        std::rewind(file_);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
        return out;
    }

private:
    void restore() {
        // Both text() and the destructor come here; -1 marks the swap as already undone.
        if (saved_ < 0) return;
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    int saved_ = -1;
};

TEST(OrvaneAEC3, RemovesADelayedEchoOfTheRenderSignal) {
    const size_t samples = 10 * kRate;
    // 1,920 samples, or four whole frames.
    const size_t delay = 40 * kRate / 1000;
    const std::vector<float> render = orvane::test::speechLikeSignal(samples, 7);
    std::vector<float> capture(samples, 0.0f);
    for (size_t i = delay; i < samples; ++i) capture[i] = 0.5f * render[i - delay];

    const std::vector<float> out = cancel(render, capture);

    const size_t from = 5 * kRate;
    const double before = energy(capture, from, samples);
    const double after = energy(out, from, samples);
    ASSERT_GT(before, 0.0);
    // The floor keeps the ratio finite when the output is pure zero. 15 dB means that before must
    // be about 31.6 times after.
    const double reductionDb = 10.0 * std::log10(before / std::max(after, 1e-20));
    EXPECT_GE(reductionDb, 15.0) << "echo reduced by only " << reductionDb << " dB";
}

TEST(OrvaneAEC3, SilenceInGivesSilenceOut) {
    const std::vector<float> silence(2 * kRate, 0.0f);
    const std::vector<float> out = cancel(silence, silence);
    for (float sample : out) ASSERT_EQ(sample, 0.0f);
}

TEST(OrvaneAEC3, NearEndSpeechWithSilentRenderKeepsItsLength) {
    const std::vector<float> silence(kRate, 0.0f);
    const std::vector<float> speech = orvane::test::speechLikeSignal(kRate, 3);
    const std::vector<float> out = cancel(silence, speech);
    ASSERT_EQ(out.size(), speech.size());
    // Without any echo path the near end must survive.
    EXPECT_GT(energy(out, kRate / 2, kRate), 0.1 * energy(speech, kRate / 2, kRate));
}

TEST(OrvaneAEC3, DestroyingNullDoesNothing) { orvane_aec3_destroy(nullptr); }

TEST(OrvaneAEC3, WritesNothingToStderr) {
    StderrCapture captured;
    const std::vector<float> render = orvane::test::speechLikeSignal(kRate, 11);
    std::vector<float> capture(render.size());
    for (size_t i = 0; i < render.size(); ++i) capture[i] = 0.5f * render[i];
    cancel(render, capture);
    EXPECT_EQ(captured.text(), "");
}

}  // namespace
