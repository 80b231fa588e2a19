/*
 * Converts successive mono float buffers from one fixed input rate to 48 kHz. The libsoxr state
 * lives on between calls, so the buffers of one stream must come in order and through the same
 * object. Each object owns its state alone: a move hands it over, and the last holder deletes it.
 */
#include "CorePlatform/Audio/StreamResampler.hpp"

#include <soxr.h>

#include <cmath>
#include <utility>

namespace orvane {

std::optional<StreamResampler> StreamResampler::make(double inputRate) {
    // The rate is later a divisor in process, so zero, negative, infinite and NaN rates are
    // refused here.
    if (!std::isfinite(inputRate) || inputRate <= 0) return std::nullopt;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t state = soxr_create(inputRate, 48000.0, 1, &error, &io, &quality, &runtime);
    if (state == nullptr || error != nullptr) {
        if (state != nullptr) soxr_delete(state);
        return std::nullopt;
    }
    return StreamResampler(state, inputRate);
}

// The source is left with a null state, so its destructor frees nothing; it can no longer process.
StreamResampler::StreamResampler(StreamResampler&& other) noexcept
    : state(std::exchange(other.state, nullptr)), rate(other.rate) {}

StreamResampler& StreamResampler::operator=(StreamResampler&& other) noexcept {
    if (this != &other) {
        if (state != nullptr) soxr_delete(state);
        state = std::exchange(other.state, nullptr);
        rate = other.rate;
    }
    return *this;
}

StreamResampler::~StreamResampler() {
    if (state != nullptr) soxr_delete(state);
}

PCMBuffer StreamResampler::process(const PCMBuffer& input) {
    PCMBuffer output;
    output.sampleRate = 48000;
    // 441 frames at 44100 Hz give 480 + 64 = 544 places; the extra ones leave room for output held
    // back from earlier buffers.
    const size_t capacity = static_cast<size_t>(double(input.frames()) * 48000.0 / rate) + 64;
    output.samples.resize(capacity);
    size_t consumed = 0;
    size_t produced = 0;
    // One pass normally takes the whole buffer; keep going rather than drop input
    // if the output room runs short.
    while (true) {
        size_t done = 0;
        size_t made = 0;
        if (produced == output.samples.size()) output.samples.resize(output.samples.size() + 64);
        const soxr_error_t error =
            soxr_process(state, input.samples.data() + consumed, input.frames() - consumed, &done,
                         output.samples.data() + produced, output.samples.size() - produced, &made);
        consumed += done;
        produced += made;
        // A pass that neither reads nor writes would repeat forever, so it ends the loop too.
        // After an error, the frames already made are still returned.
        if (error != nullptr || consumed >= input.frames() || (done == 0 && made == 0)) break;
    }
    output.samples.resize(produced);
    return output;
}

}  // namespace orvane
