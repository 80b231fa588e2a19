/*
 * Cuts the audio around candidates into short windows of 8 kHz samples. batches first splits the
 * candidates so that each group stays within a sample limit; an object built from candidates then
 * holds their merged, empty windows. Decoded chunks go through retain, which folds their frames
 * into running means and counts them in coverage, and window afterwards copies out one candidate's
 * samples. The windows stay disjoint and ascending after construction, and both retain and window
 * depend on that for their binary searches.
 */
#include "CoreDomain/Transcripts/TranscriptEchoWindows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "CoreDomain/Transcripts/TranscriptDataError.hpp"

namespace orvane {
namespace echo_windows_detail {

constexpr double kRate = 8000.0;

// Halves go toward plus infinity, also for negative values.
double halfUp(double x) {
    // 2.5 gives 3 and -2.5 gives -2, where std::round would give -3. A single direction on both
    // sides of zero keeps neighbouring frame ranges adjoining.
    const double down = std::floor(x);
    return x - down >= 0.5 ? down + 1 : down;
}

// A grid sample lasts 0.125 ms. The start rounds down and the end rounds up, so the grid range
// covers the whole span: 10.1 ms starts at sample 80 and, as an end, gives 81.
double firstGridSample(double ms) { return std::floor(ms * kRate / 1000.0); }
double endGridSample(double ms) { return std::ceil(ms * kRate / 1000.0); }

// Sorts indexes rather than candidates, so candidates are copied only where a caller needs them.
// Equal starts keep their input order.
std::vector<std::size_t> sortedOrder(const std::vector<TranscriptEcho::Candidate>& candidates) {
    std::vector<std::size_t> order(candidates.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return candidates[a].windowStartMs < candidates[b].windowStartMs;
    });
    return order;
}

}  // namespace echo_windows_detail

double TranscriptEchoWindows::Window::endMs() const {
    return startMs + static_cast<double>(count) * 1000.0 / echo_windows_detail::kRate;
}

std::vector<TranscriptEcho::Candidate> TranscriptEchoWindows::sorted(
    const std::vector<TranscriptEcho::Candidate>& candidates) {
    std::vector<TranscriptEcho::Candidate> out;
    out.reserve(candidates.size());
    for (std::size_t index : echo_windows_detail::sortedOrder(candidates)) out.push_back(candidates[index]);
    return out;
}

std::vector<std::vector<TranscriptEcho::Candidate>> TranscriptEchoWindows::batches(
    const std::vector<TranscriptEcho::Candidate>& candidates, std::int64_t limit) {
    using namespace echo_windows_detail;
    if (limit < 1 || limit > maximumSampleLimit) throw TranscriptDataError("Invalid PCM resource bound.");
    static const TranscriptDataError tooLarge("Candidate exceeds PCM resource bound.");
    const double bound = static_cast<double>(limit);
    std::vector<std::vector<TranscriptEcho::Candidate>> out;
    std::vector<TranscriptEcho::Candidate> batch;
    double total = 0;
    double reach = -std::numeric_limits<double>::infinity();
    // Greedy in start order, where reach is the furthest end so far and overlap is counted once.
    // With limit 100, a candidate at 0 to 5 ms covers samples 0 to 40 and costs 80. One at 3 to 8
    // ms covers 24 to 64 and adds 2 * (64 - 40), making 128, so it opens a new batch with its full
    // cost of 2 * 40 = 80.
    for (std::size_t index : sortedOrder(candidates)) {
        const TranscriptEcho::Candidate& candidate = candidates[index];
        const double g = firstGridSample(candidate.windowStartMs);
        const double f = endGridSample(candidate.windowEndMs);
        // Each sample is held twice: once per track.
        const double need = total + 2 * std::max(0.0, f - std::max(reach, g));
        if (need <= bound) {
            batch.push_back(candidate);
            total = need;
            reach = std::max(reach, f);
            continue;
        }
        // An empty batch means that this candidate alone is over the limit, so no split can help.
        if (batch.empty()) throw tooLarge;
        out.push_back(std::move(batch));
        batch.clear();
        total = 2 * (f - g);
        reach = f;
        if (total > bound) throw tooLarge;
        batch.push_back(candidate);
    }
    if (!batch.empty()) out.push_back(std::move(batch));
    return out;
}

TranscriptEchoWindows::TranscriptEchoWindows(const std::vector<TranscriptEcho::Candidate>& candidates) {
    using namespace echo_windows_detail;
    std::vector<std::pair<double, double>> spans;
    for (std::size_t index : sortedOrder(candidates)) {
        // Grid index times 1000 first, so the bounds are exact multiples of 0.125 ms.
        const double s = firstGridSample(candidates[index].windowStartMs) * 1000.0 / kRate;
        const double e = endGridSample(candidates[index].windowEndMs) * 1000.0 / kRate;
        // Using >= also joins spans that merely touch, so a real gap remains between any two
        // windows: 0 to 5 ms and 5 to 8 ms become one window of 64 samples.
        if (!spans.empty() && spans.back().second >= s) {
            spans.back().second = std::max(spans.back().second, e);
        } else {
            spans.emplace_back(s, e);
        }
    }
    windows_.reserve(spans.size());
    for (const auto& [start, end] : spans) {
        Window window;
        window.startMs = start;
        window.count = static_cast<std::int64_t>(std::ceil((end - start) * kRate / 1000.0));
        windows_.push_back(std::move(window));
    }
}

void TranscriptEchoWindows::retain(const SavedAudioChunk& chunk) {
    // Such a chunk is skipped without an error; its audio simply stays uncovered. The check also
    // keeps zero out of the divisions by rate and channel count.
    if (chunk.sampleRate <= 0 || chunk.channels < 1 || !std::isfinite(chunk.startMs)) return;
    const std::int64_t frames = chunk.frames();
    const double chunkEnd = chunk.startMs + static_cast<double>(frames) * 1000.0 / chunk.sampleRate;
    // Skips windows that end at or before the chunk's start; the loop then stops at the first one
    // starting at or after its end.
    auto window = std::partition_point(windows_.begin(), windows_.end(),
                                       [&](const Window& w) { return w.endMs() <= chunk.startMs; });
    for (; window != windows_.end() && chunkEnd > window->startMs; ++window) retain(chunk, frames, chunkEnd, *window);
}

void TranscriptEchoWindows::retain(const SavedAudioChunk& chunk, std::int64_t frames, double endMs, Window& into) {
    using namespace echo_windows_detail;
    const double first = std::max(0.0, std::floor((chunk.startMs - into.startMs) * kRate / 1000.0));
    const double last = std::min(static_cast<double>(into.count), std::ceil((endMs - into.startMs) * kRate / 1000.0));
    // Returns before the buffers are allocated, so a window without overlap keeps empty samples,
    // which window() reads as not decoded.
    if (!(first < last)) return;
    if (into.samples.empty()) {
        into.samples.assign(static_cast<std::size_t>(into.count), 0.0f);
        into.coverage.assign(static_cast<std::size_t>(into.count), 0);
    }
    const std::uint8_t* pcm = chunk.pcm.data();
    const int channels = chunk.channels;
    const double rate = chunk.sampleRate;
    const auto frameValue = [&](std::int64_t frame) {
        const std::uint8_t* at = pcm + frame * channels * 2;
        double sum = 0;
        for (int c = 0; c < channels; ++c) {
            // Joins two little-endian bytes and reinterprets them as signed: 0x00 0x80 becomes
            // -32768, which scales to -1.0.
            sum += static_cast<std::int16_t>(static_cast<std::uint16_t>(at[2 * c] | (at[2 * c + 1] << 8)));
        }
        return sum / channels / 32768.0;
    };
    for (auto i = static_cast<std::int64_t>(first); i < static_cast<std::int64_t>(last); ++i) {
        const double t = into.startMs + static_cast<double>(i) * 1000.0 / kRate;
        // j1 uses the next sample's start time, so neighbouring samples share a boundary and split
        // the frames between them. At 48 kHz, with chunk and window starting together, sample 1
        // takes frames 6 to 11. Clamping below trims ranges that extend past either end of the
        // chunk.
        const double j0 = halfUp((t - chunk.startMs) * rate / 1000.0);
        const double j1 = halfUp((t + 0.125 - chunk.startMs) * rate / 1000.0);
        const auto from = static_cast<std::int64_t>(std::max(0.0, j0));
        const auto to = static_cast<std::int64_t>(std::min(static_cast<double>(frames), j1));
        if (to <= from) continue;
        double sum = 0;
        for (std::int64_t j = from; j < to; ++j) sum += frameValue(j);
        const std::int64_t n = to - from;
        const std::int64_t covered = into.coverage[static_cast<std::size_t>(i)];
        // Checked before the count is narrowed to eight bits, where a wrap to 0 would look like
        // missing audio. Samples already updated by this chunk are not rolled back.
        if (covered + n > 255) throw TranscriptDataError("Overlapping PCM evidence.");
        float& sample = into.samples[static_cast<std::size_t>(i)];
        // Weights the old mean by its frame count, so a sample split across two chunks comes out
        // right: mean 0.5 over 2 frames plus 4 frames summing to 0.8 gives 1.8 / 6 = 0.3.
        sample = static_cast<float>((static_cast<double>(sample) * static_cast<double>(covered) + sum) /
                                    static_cast<double>(covered + n));
        into.coverage[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(covered + n);
    }
}

std::optional<TranscriptEcho::PcmWindow> TranscriptEchoWindows::window(
    const TranscriptEcho::Candidate& candidate) const {
    using echo_windows_detail::kRate;
    // Windows are disjoint and ascending: only the last one starting at or
    // before the candidate can hold it.
    auto after = std::partition_point(windows_.begin(), windows_.end(),
                                      [&](const Window& w) { return w.startMs <= candidate.windowStartMs; });
    if (after == windows_.begin()) return std::nullopt;
    const Window& w = *std::prev(after);
    if (!(candidate.windowEndMs <= w.endMs()) || w.samples.empty()) return std::nullopt;
    const double first = std::floor((candidate.windowStartMs - w.startMs) * kRate / 1000.0);
    const double last =
        std::min(static_cast<double>(w.count), std::ceil((candidate.windowEndMs - w.startMs) * kRate / 1000.0));
    if (last < first) return std::nullopt;
    const auto from = static_cast<std::size_t>(first);
    const auto to = static_cast<std::size_t>(last);
    // One uncovered sample rejects the whole candidate, so a gap in decoding is not passed on as
    // silence.
    for (std::size_t i = from; i < to; ++i) {
        if (w.coverage[i] == 0) return std::nullopt;
    }
    TranscriptEcho::PcmWindow out;
    // Reports the grid position, which can lie slightly before the candidate's start: in a window
    // starting at 10 ms, a start of 12.3 ms gives first = 18 and startMs = 12.25.
    out.startMs = w.startMs + first * 1000.0 / kRate;
    out.samples.assign(w.samples.begin() + static_cast<std::ptrdiff_t>(from),
                       w.samples.begin() + static_cast<std::ptrdiff_t>(to));
    return out;
}

}  // namespace orvane
