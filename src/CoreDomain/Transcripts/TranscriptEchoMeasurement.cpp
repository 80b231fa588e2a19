#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "CoreDomain/Transcripts/TranscriptDataError.hpp"
#include "CoreDomain/Transcripts/TranscriptEcho.hpp"

namespace orvane {
namespace echo_measurement_detail {

constexpr double kRate = 8000.0;
constexpr std::int64_t kMaximumLag = 4'800;  // 600 ms
constexpr std::int64_t kCoarseLagStep = 8;   // 1 ms
constexpr std::int64_t kCoarseStride = 16;   // one pair every 2 ms
constexpr std::int64_t kFineReach = 8;
constexpr std::int64_t kBlock = 640;  // 80 ms
constexpr std::size_t kMaximumWindowSamples = 142'400;
constexpr double kMinimumVariance = 1e-7;
constexpr double kSilence = 1e-6;

double halfUp(double x) {
    const double down = std::floor(x);
    return x - down >= 0.5 ? down + 1 : down;
}

// Running sums of one side of a correlation.
struct Side {
    double sum = 0;
    double squares = 0;
    void add(double v) {
        sum += v;
        squares += v * v;
    }
};

// The absolute Pearson correlation of n pairs, or nothing when a side is
// (nearly) constant or fewer than two pairs exist.
std::optional<double> correlation(const Side& x, const Side& y, double products, std::int64_t n) {
    if (n < 2) return std::nullopt;
    const double count = static_cast<double>(n);
    const double vx = x.squares - x.sum * x.sum / count;
    const double vy = y.squares - y.sum * y.sum / count;
    if (vx / count < kMinimumVariance || vy / count < kMinimumVariance) return std::nullopt;
    return std::abs((products - x.sum * y.sum / count) / std::sqrt(vx * vy));
}

// The mean of sample i and the up to seven before it (1 ms).
double smoothedAt(const std::vector<float>& samples, std::int64_t i) {
    const std::int64_t from = i >= 7 ? i - 7 : 0;
    double sum = 0;
    for (std::int64_t j = from; j <= i; ++j) sum += samples[static_cast<std::size_t>(j)];
    return sum / static_cast<double>(i - from + 1);
}

// Sums of x, x² and x·y over n pairs, in four interleaved lanes so the
// additions do not wait on each other; the order is fixed, so equal inputs
// give equal sums wherever they lie.
template <typename T>
void pairSums(const T* x, const T* y, std::int64_t n, Side& side, double& products) {
    double sum[4] = {0, 0, 0, 0};
    double squares[4] = {0, 0, 0, 0};
    double cross[4] = {0, 0, 0, 0};
    std::int64_t k = 0;
    for (; k + 4 <= n; k += 4) {
        for (int lane = 0; lane < 4; ++lane) {
            const double a = x[k + lane];
            const double b = y[k + lane];
            sum[lane] += a;
            squares[lane] += a * a;
            cross[lane] += a * b;
        }
    }
    for (; k < n; ++k) {
        const double a = x[k];
        sum[0] += a;
        squares[0] += a * a;
        cross[0] += a * static_cast<double>(y[k]);
    }
    side.sum = (sum[0] + sum[1]) + (sum[2] + sum[3]);
    side.squares = (squares[0] + squares[1]) + (squares[2] + squares[3]);
    products = (cross[0] + cross[1]) + (cross[2] + cross[3]);
}

const TranscriptEcho::PcmWindow& checked(const TranscriptEcho::PcmWindow& window,
                                         const TranscriptEcho::Candidate& candidate) {
    const double end = window.startMs + static_cast<double>(window.samples.size()) * 1000.0 / kRate;
    if (!std::isfinite(window.startMs) || window.startMs < 0 || window.startMs > 604'800'000 ||
        window.samples.size() > kMaximumWindowSamples || !(window.startMs <= candidate.windowStartMs + 0.125) ||
        !(candidate.windowEndMs - 0.125 <= end)) {
        throw TranscriptDataError("Decode both bounded original-audio windows before measuring duplicate speech.");
    }
    for (float sample : window.samples) {
        if (!std::isfinite(sample) || std::abs(sample) > 1.0001f) {
            throw TranscriptDataError("The duplicate-speech PCM samples are invalid.");
        }
    }
    return window;
}

struct WindowMetrics {
    double activeCoverageRatio = 0;
    double minimumWindowCorrelation = 0;
};

// Block by block over the microphone's active audio: every active block must
// be carried by the system track and correlate.
std::optional<WindowMetrics> windowMetrics(const float* system, const float* microphone, std::int64_t length) {
    if (length <= 0) return std::nullopt;
    std::int64_t active = 0;
    std::int64_t high = 0;
    double lowest = 1;
    for (std::int64_t from = 0; from < length; from += kBlock) {
        const std::int64_t n = std::min(kBlock, length - from);
        Side x;
        Side y;
        double products = 0;
        for (std::int64_t k = from; k < from + n; ++k) {
            const double s = system[k];
            const double m = microphone[k];
            x.add(s);
            y.add(m);
            products += s * m;
        }
        if (y.squares / static_cast<double>(n) < kSilence) continue;
        active += n;
        const std::optional<double> r = correlation(x, y, products, n);
        if (!r || x.squares / static_cast<double>(n) < kSilence) return std::nullopt;
        lowest = std::min(lowest, *r);
        if (*r >= 0.97) high += n;
    }
    if (active < 800 || static_cast<double>(active) < 0.15 * static_cast<double>(length)) return std::nullopt;
    return WindowMetrics{static_cast<double>(high) / static_cast<double>(active), std::min(lowest, 1.0)};
}

}  // namespace echo_measurement_detail

std::optional<JSValue> TranscriptEcho::measure(const Candidate& candidate, const PcmWindow& systemWindow,
                                               const PcmWindow& microphoneWindow) {
    using namespace echo_measurement_detail;
    if (!isValid(candidate)) throw TranscriptDataError("Choose a valid duplicate-speech candidate.");
    const PcmWindow& system = checked(systemWindow, candidate);
    const PcmWindow& microphone = checked(microphoneWindow, candidate);

    const double m = start(candidate.suppressed);
    const auto count = static_cast<std::int64_t>(std::floor((end(candidate.suppressed) - m) * kRate / 1000.0));
    const auto micIndex = static_cast<std::int64_t>(halfUp((m - microphone.startMs) * 8));
    const auto sysIndex = static_cast<std::int64_t>(halfUp((m - system.startMs) * 8));
    const auto micSize = static_cast<std::int64_t>(microphone.samples.size());
    const auto sysSize = static_cast<std::int64_t>(system.samples.size());
    if (count <= 0 || micIndex < 0 || micIndex + count > micSize) return std::nullopt;

    // Coarse: every 1 ms of lag on the smoothed signals, one pair every 2 ms.
    // Lags step by 8 samples and pairs by 16, so only the smoothed system
    // samples at sysIndex modulo 8 are ever read: they are computed once and
    // split by the parity of their step, so each lag reads its pairs in a row.
    const std::int64_t pairs = (count + kCoarseStride - 1) / kCoarseStride;
    std::vector<double> micPoints(static_cast<std::size_t>(pairs));
    for (std::int64_t q = 0; q < pairs; ++q) {
        micPoints[static_cast<std::size_t>(q)] = smoothedAt(microphone.samples, micIndex + q * kCoarseStride);
    }
    // Both sides are summed in the same lane order, so a copy correlates at exactly 1.
    Side micSide;
    double unused = 0;
    pairSums(micPoints.data(), micPoints.data(), pairs, micSide, unused);
    const std::int64_t base = ((sysIndex % kCoarseLagStep) + kCoarseLagStep) % kCoarseLagStep;
    std::vector<double> sysPoints[2];
    for (std::int64_t i = base, step = 0; i < sysSize; i += kCoarseLagStep, ++step) {
        sysPoints[step % 2].push_back(smoothedAt(system.samples, i));
    }
    std::int64_t coarse = -1;
    double coarseBest = -std::numeric_limits<double>::infinity();
    for (std::int64_t lag = 0; lag <= kMaximumLag; lag += kCoarseLagStep) {
        const std::int64_t from = sysIndex - lag;
        if (from < 0 || from + (pairs - 1) * kCoarseStride >= sysSize) continue;
        const std::int64_t step = (from - base) / kCoarseLagStep;
        const double* x = sysPoints[step % 2].data() + step / 2;
        Side sysSide;
        double products = 0;
        pairSums(x, micPoints.data(), pairs, sysSide, products);
        const std::optional<double> r = correlation(sysSide, micSide, products, pairs);
        if (r && *r > coarseBest) {
            coarseBest = *r;
            coarse = lag;
        }
    }
    if (coarse < 0 || coarseBest < 0.1) return std::nullopt;

    // Fine: every sample of lag around the coarse one, at full rate.
    const float* mic = microphone.samples.data() + micIndex;
    Side fineMic;
    pairSums(mic, mic, count, fineMic, unused);
    std::int64_t lag = coarse;
    std::optional<double> fine;
    for (std::int64_t candidateLag = std::max<std::int64_t>(0, coarse - kFineReach);
         candidateLag <= std::min(kMaximumLag, coarse + kFineReach); ++candidateLag) {
        const std::int64_t from = sysIndex - candidateLag;
        if (from < 0 || from + count > sysSize) continue;
        Side sysSide;
        double products = 0;
        pairSums(system.samples.data() + from, mic, count, sysSide, products);
        const std::optional<double> r = correlation(sysSide, fineMic, products, count);
        if (r && (!fine || *r > *fine)) {
            fine = r;
            lag = candidateLag;
        }
    }
    // Without a fine correlation the evidence could not pass its bar.
    if (!fine) return std::nullopt;

    const std::optional<WindowMetrics> metrics = windowMetrics(system.samples.data() + (sysIndex - lag), mic, count);
    if (!metrics) return std::nullopt;
    const double lagMs = static_cast<double>(lag) * 0.125;
    JSValue evidence(JSObject{{"algorithm", JSValue("waveform-correlation-v1")},
                              {"sampleRate", JSValue(8000)},
                              {"systemStartMs", JSValue(m - lagMs)},
                              {"microphoneStartMs", JSValue(m)},
                              {"durationMs", JSValue(static_cast<double>(count) * 0.125)},
                              {"lagMs", JSValue(lagMs)},
                              {"correlation", JSValue(std::min(*fine, 1.0))},
                              {"explainedEnergyRatio", JSValue(std::min(*fine * *fine, 1.0))},
                              {"activeCoverageRatio", JSValue(metrics->activeCoverageRatio)},
                              {"minimumWindowCorrelation", JSValue(metrics->minimumWindowCorrelation)}});
    // Evidence below the bar is no evidence, not an error.
    try {
        parseEvidence(&evidence);
        assertAnchors(candidate, evidence);
    } catch (const TranscriptDataError&) {
        return std::nullopt;
    }
    return evidence;
}

JSValue::Array TranscriptEcho::links(const std::vector<std::pair<Candidate, JSValue>>& measured) {
    std::vector<MeasuredPair> pairs;
    pairs.reserve(measured.size());
    for (const auto& [candidate, evidence] : measured) {
        const JSValue* lag = evidence["lagMs"];
        pairs.push_back(MeasuredPair{candidate.normalizedText, start(candidate.suppressed),
                                     lag && lag->number() ? *lag->number() : std::numeric_limits<double>::quiet_NaN()});
    }
    const std::vector<bool> stands = corroborated(pairs);
    const auto side = [](std::string_view source, const JSValue& segment) {
        const JSValue* id = segment["id"];
        return JSValue(JSObject{{"source", JSValue(source)}, {"segmentId", id ? *id : JSValue(nullptr)}});
    };
    JSValue::Array out;
    for (std::size_t i = 0; i < measured.size(); ++i) {
        if (!stands[i]) continue;
        const auto& [candidate, evidence] = measured[i];
        out.emplace_back(JSObject{{"kept", side("system-audio", candidate.kept)},
                                  {"suppressed", side("microphone", candidate.suppressed)},
                                  {"evidence", evidence}});
    }
    return out;
}

}  // namespace orvane
