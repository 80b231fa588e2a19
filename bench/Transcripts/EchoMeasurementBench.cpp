// Duplicate-speech measurement of 1,000 candidates of 5 s each at 8 kHz. The
// baseline, timed in the same iteration, is one plain pass that correlates
// each pair's windows at the lag the measurement found: the least work a
// measurement must do. "vsPlainCorrelation" is the ratio of the two sums and
// "candidatesPerSecond" the measurement's own rate.
#include <benchmark/benchmark.h>

#include "BenchTimers.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoreDomain/Transcripts/TranscriptEcho.hpp"
#include "CoreJS/JSValue.hpp"

namespace {

using orvane::JSObject;
using orvane::JSValue;
using orvane::TranscriptEcho::Candidate;
using orvane::TranscriptEcho::PcmWindow;

constexpr int kCandidates = 1'000;
constexpr int kScenes = 10;
constexpr double kDurationMs = 5'000;
// Measured from start to start. Even the longest delay ends a microphone segment at about 5,518
// ms, before the next pair begins at 8,000 ms, so a microphone segment overlaps only its own
// system segment.
constexpr double kSpacingMs = 8'000;

// At 8 samples per millisecond every delay is a whole number of samples: 40 ms is 320 and each
// step adds 425, so scene 1 is shifted by exactly 745 samples.
double echoDelayMs(int scene) { return 40.0 + 53.125 * scene; }  // 40 to 518 ms

JSValue segmentValue(const std::string& id, const char* source, double start, double end) {
    return JSValue(JSObject{{"id", JSValue(id)},
                            {"source", JSValue(source)},
                            {"startMs", JSValue(start)},
                            {"endMs", JSValue(end)},
                            {"text", JSValue("one two three four five")},
                            {"isFinal", JSValue(true)}});
}

// Pair i gets the delay of scene i % kScenes. The benchmark picks the audio by the same rule, so
// it relies on the candidates coming in segment order.
std::vector<Candidate> makeCandidates() {
    JSValue::Array segments;
    for (int i = 0; i < kCandidates; ++i) {
        const double start = 1'000 + i * kSpacingMs;
        const double delay = echoDelayMs(i % kScenes);
        segments.push_back(segmentValue("s" + std::to_string(i), "system-audio", start, start + kDurationMs));
        segments.push_back(
            segmentValue("m" + std::to_string(i), "microphone", start + delay, start + delay + kDurationMs));
    }
    const JSValue transcript(JSObject{{"schemaVersion", JSValue(1)},
                                      {"sessionId", JSValue("6f1c2a52-9d3e-4c1b-8f00-123456789abc")},
                                      {"providerId", JSValue("apple-speech")},
                                      {"locale", JSValue("en-US")},
                                      {"startedAt", JSValue("2026-03-01T10:00:00.000Z")},
                                      {"status", JSValue("completed")},
                                      {"segments", JSValue(std::move(segments))}});
    auto found = orvane::TranscriptEcho::candidates(transcript);
    if (found.size() != kCandidates) throw std::logic_error("every microphone segment pairs");
    return found;
}

// The audio of one scene relative to its window: noise on the system track,
// the same noise later and quieter on the microphone.
struct Scene {
    std::vector<float> system;
    std::vector<float> microphone;
};

std::vector<Scene> makeScenes() {
    std::vector<Scene> scenes;
    std::uint32_t seed = 12'345;
    for (int k = 0; k < kScenes; ++k) {
        const double delay = echoDelayMs(k);
        // Scene 0 has (5,000 + 40 + 1,200) * 8 = 49,920 samples.
        const auto count = static_cast<std::size_t>(std::ceil((kDurationMs + delay + 1'200) * 8));
        const auto shift = static_cast<std::size_t>(delay * 8);
        Scene scene;
        scene.system.resize(count);
        for (auto& v : scene.system) {
            // Unsigned arithmetic wraps, so the sequence is the same in every run. The seed
            // carries on from scene to scene, giving each its own noise.
            seed = seed * 1'664'525u + 1'013'904'223u;
            // The upper 24 bits become a fraction from 0 up to but not including 1, then a sample
            // from -0.3 up to 0.3.
            v = static_cast<float>((static_cast<double>(seed >> 8) / 16'777'216.0 - 0.5) * 0.6);
        }
        scene.microphone.assign(count, 0.0f);
        // The samples before the shift stay silent. In scene 0, microphone[320] is 0.7 times
        // system[0].
        for (std::size_t j = shift; j < count; ++j) scene.microphone[j] = 0.7f * scene.system[j - shift];
        scenes.push_back(std::move(scene));
    }
    return scenes;
}

using orvane::bench::seconds;

// Pearson correlation of one pair's windows at one lag, in one pass.
double plainCorrelation(const float* system, const float* microphone, std::int64_t count) {
    // Five running sums are enough to get the correlation without first computing the means. The
    // absolute value makes an inverted copy count like an upright one. A constant or empty window
    // would divide zero by zero; the noise used here varies.
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (std::int64_t k = 0; k < count; ++k) {
        const double x = system[k];
        const double y = microphone[k];
        sx += x;
        sy += y;
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
    }
    const double n = static_cast<double>(count);
    return std::abs((sxy - sx * sy / n) / std::sqrt((sxx - sx * sx / n) * (syy - sy * sy / n)));
}

void BM_MeasureEcho(benchmark::State& state) {
    const std::vector<Candidate> candidates = makeCandidates();
    std::vector<Scene> scenes = makeScenes();
    // The measurement fills these lags and the plain pass reads them, so the measurement has to
    // come first in each iteration.
    std::vector<double> lags(kCandidates, 0);
    double own = 0;
    double plain = 0;
    int evidence = 0;
    for (auto _ : state) {
        evidence = 0;
        auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < kCandidates; ++i) {
            Scene& scene = scenes[i % kScenes];
            // The windows borrow the scene's samples, so no copy is timed.
            PcmWindow system{candidates[i].windowStartMs, std::move(scene.system)};
            PcmWindow microphone{candidates[i].windowStartMs, std::move(scene.microphone)};
            const auto found = orvane::TranscriptEcho::measure(candidates[i], system, microphone);
            // The samples must go back, because candidate i + 10 and the plain pass use the same
            // scene and would otherwise find empty vectors.
            scene.system = std::move(system.samples);
            scene.microphone = std::move(microphone.samples);
            if (found) {
                ++evidence;
                lags[i] = *(*found)["lagMs"]->number();
            }
        }
        own += seconds(begin);

        // This pauses only the library's own clock. The baseline is still timed, through `begin`
        // and `plain`.
        state.PauseTiming();
        begin = std::chrono::steady_clock::now();
        double sum = 0;
        for (int i = 0; i < kCandidates; ++i) {
            const Scene& scene = scenes[i % kScenes];
            const double m = orvane::TranscriptEcho::start(candidates[i].suppressed);
            const auto count = static_cast<std::int64_t>(std::floor(kDurationMs * 8));
            // The microphone window starts where the suppressed segment does, counted in samples
            // from the window start. The system window lies earlier by the lag: 93.125 ms moves it
            // back 745 samples.
            const auto micIndex = static_cast<std::int64_t>(std::lround((m - candidates[i].windowStartMs) * 8));
            const auto sysIndex = micIndex - static_cast<std::int64_t>(std::lround(lags[i] * 8));
            sum += plainCorrelation(scene.system.data() + sysIndex, scene.microphone.data() + micIndex, count);
        }
        // Nothing else reads the sum, so without this the compiler could drop the correlations
        // being timed.
        benchmark::DoNotOptimize(sum);
        plain += seconds(begin);
        state.ResumeTiming();
    }
    // The count is from the last iteration, as it restarts at 0 each time. When it falls short, no
    // figures are reported, since the plain pass would have used a lag that was not found.
    if (!orvane::bench::holds(state, evidence == kCandidates, "a candidate gave no evidence")) return;
    state.counters["candidatesPerSecond"] =
        static_cast<double>(kCandidates) * static_cast<double>(state.iterations()) / own;
    state.counters["vsPlainCorrelation"] = own / plain;
}

BENCHMARK(BM_MeasureEcho)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
