/*
 * Keeps two buffers on one frame axis: pending_ with raw microphone samples from pendingStart_,
 * and reference_ with mono computer audio from referenceStart_. New audio on either side runs
 * drain, which hands full blocks to cleanBlock once the reference covers them or has been waited
 * for long enough. held_ keeps the raw samples whose cleaned form is still inside the canceller's
 * latency, so sentEnd_ + held_.size() equals *pendingStart_ after each cleaned block. That lets
 * fallBack continue with raw audio exactly where the cleaned output stopped.
 */
#include "CoreDomain/Cleanup/LiveEchoCleanup.hpp"

#include <algorithm>
#include <cmath>

#include "CoreDomain/Cleanup/AudioCleanupError.hpp"

namespace orvane {

namespace live_echo_detail {

constexpr float sampleScale = 1.0f / 32768.0f;

// Little-endian: the bytes 0x34, 0x12 give 0x1234. The caller must keep 2 * index + 1 inside pcm.
std::int16_t readSample(std::span<const std::uint8_t> pcm, std::size_t index) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * index]) |
                                     static_cast<std::uint16_t>(pcm[2 * index + 1]) << 8);
}

void writeSample(std::vector<std::uint8_t>& bytes, std::int16_t sample) {
    const auto bits = static_cast<std::uint16_t>(sample);
    bytes.push_back(static_cast<std::uint8_t>(bits & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
}

// Halves away from zero, limited to the 16-bit range.
std::int16_t cleanedSample(float value) {
    // 1.0 scales to 32768, one past the largest sample, and is limited to 32767; -1.0 fits exactly
    // as -32768.
    const double scaled = std::round(static_cast<double>(value) * 32768.0);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

}  // namespace live_echo_detail

// The canceller stays here until the first microphone chunk, because ContinuousAudioCleanup needs
// that chunk's frame as its start. skip_ counts down the cleaned samples still to be thrown away.
LiveEchoCleanup::LiveEchoCleanup(std::unique_ptr<AudioEchoCanceller> canceller, std::int64_t latencyFrames,
                                 std::int64_t maximumWaitFrames)
    : canceller_(std::move(canceller)),
      maximumWaitFrames_(maximumWaitFrames),
      skip_(std::max<std::int64_t>(latencyFrames, 0)) {}

LiveEchoCleanup::~LiveEchoCleanup() { close(); }

LiveEchoCleanup::Outputs LiveEchoCleanup::reference(std::int64_t startFrame, std::span<const std::uint8_t> pcm,
                                                    int channels) {
    if (passingThrough_ || channels < 1) return {};
    const std::size_t frames = pcm.size() / (static_cast<std::size_t>(channels) * 2);
    std::vector<float> run(frames);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        double sum = 0;
        for (int channel = 0; channel < channels; ++channel) {
            sum += live_echo_detail::readSample(
                pcm, frame * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel));
        }
        // Stereo samples 16384 and 0 average to 8192 and become 0.25.
        run[frame] = static_cast<float>(sum / channels * (1.0 / 32768.0));
    }
    appendReference(startFrame, std::move(run));
    return drain(false);
}

LiveEchoCleanup::Outputs LiveEchoCleanup::silence(std::int64_t startFrame, std::int64_t frames) {
    if (passingThrough_ || frames < 1) return {};
    // Bounds the allocation: 800,000 silent frames from frame 0 become 720,000 zeros from frame
    // 80,000.
    const std::int64_t count = std::min(frames, largestHole);
    appendReference(startFrame + frames - count, std::vector<float>(static_cast<std::size_t>(count), 0.0f));
    return drain(false);
}

void LiveEchoCleanup::appendReference(std::int64_t frame, std::vector<float> run) {
    if (run.empty()) return;
    // Before any microphone audio the first run sets the position. Later an empty buffer keeps its
    // place, so that late runs are still recognised as late.
    if (reference_.empty() && !pendingStart_) referenceStart_ = frame;
    const std::int64_t end = referenceEnd();
    auto first = run.begin();
    // The first samples received for a frame win. With reference up to 960, a run of 480 from 720
    // loses its first 240 samples and extends the buffer to 1200.
    if (frame < end) {
        first +=
            static_cast<std::ptrdiff_t>(std::min<std::int64_t>(end - frame, static_cast<std::int64_t>(run.size())));
    } else if (frame > end) {
        if (frame - end <= largestHole) {
            reference_.insert(reference_.end(), static_cast<std::size_t>(frame - end), 0.0f);
        } else {
            // Too long a hole to fill: the buffer starts again at the new run, and cleanBlock
            // reads frames before referenceStart_ as silence.
            reference_.clear();
            referenceStart_ = frame;
        }
    }
    reference_.insert(reference_.end(), first, run.end());
    if (static_cast<std::int64_t>(reference_.size()) > referenceLimit) dropReference(referenceEnd() - referenceLimit);
}

void LiveEchoCleanup::dropReference(std::int64_t before) {
    const std::int64_t count =
        std::clamp<std::int64_t>(before - referenceStart_, 0, static_cast<std::int64_t>(reference_.size()));
    reference_.erase(reference_.begin(), reference_.begin() + count);
    referenceStart_ += count;
    // Moves an empty buffer up to the cut as well; otherwise reference for frames already cleaned
    // would be accepted when it arrives late.
    if (reference_.empty() && referenceStart_ < before) referenceStart_ = before;
}

LiveEchoCleanup::Outputs LiveEchoCleanup::drain(bool force) {
    if (passingThrough_) return {};
    const std::int64_t start = sentEnd_;
    std::vector<std::uint8_t> bytes;
    while (static_cast<std::int64_t>(pending_.size()) >= blockFrames && pendingStart_) {
        const std::int64_t end = referenceEnd();
        if (end < *pendingStart_ + blockFrames) {
            // How far the microphone has run ahead of the reference. With a maximum wait of 4800
            // frames, a lead of 4800 still waits and 4801 cleans the block with silence for what
            // is absent.
            const std::int64_t lead = *pendingStart_ + static_cast<std::int64_t>(pending_.size()) - end;
            if (!force && lead <= maximumWaitFrames_) break;
        }
        try {
            cleanBlock(bytes);
        } catch (...) {
            // Blocks cleaned before the failure go out first, then the raw samples that follow
            // them, so the output stays in frame order.
            Outputs outputs;
            if (!bytes.empty()) outputs.push_back({start, std::move(bytes)});
            fallBack(outputs, std::nullopt);
            return outputs;
        }
    }
    if (bytes.empty()) return {};
    return {{start, std::move(bytes)}};
}

void LiveEchoCleanup::cleanBlock(std::vector<std::uint8_t>& bytes) {
    if (!cleanup_ || !pendingStart_) throw AudioCleanupError("Audio cleanup is closed.");
    const std::int64_t first = *pendingStart_;
    AudioCleanupBlock block;
    block.frame = first;
    block.channels = 1;
    block.microphone.resize(blockFrames);
    for (std::int64_t i = 0; i < blockFrames; ++i) {
        block.microphone[static_cast<std::size_t>(i)] =
            pending_[static_cast<std::size_t>(i)] * live_echo_detail::sampleScale;
    }
    // Reference that comes later for these frames is dropped as already covered.
    if (referenceEnd() < first + blockFrames)
        reference_.resize(static_cast<std::size_t>(first + blockFrames - referenceStart_), 0.0f);
    block.reference.resize(blockFrames);
    for (std::int64_t i = 0; i < blockFrames; ++i) {
        const std::int64_t frame = first + i;
        block.reference[static_cast<std::size_t>(i)] =
            frame < referenceStart_ ? 0.0f : reference_[static_cast<std::size_t>(frame - referenceStart_)];
    }
    // Must come before the buffers change: if it throws, this block is still in pending_ and
    // fallBack sends it raw.
    const std::vector<float> cleaned = cleanup_->process(block);

    held_.insert(held_.end(), pending_.begin(), pending_.begin() + blockFrames);
    pending_.erase(pending_.begin(), pending_.begin() + blockFrames);
    pendingStart_ = first + blockFrames;
    dropReference(first + blockFrames);

    // The first latency samples out of the canceller belong to no input frame and are dropped.
    // With a latency of 600, the first block releases nothing and the second releases 360, leaving
    // 600 raw samples in held_.
    const std::int64_t skipped = std::min(blockFrames, skip_);
    skip_ -= skipped;
    const std::int64_t released = blockFrames - skipped;
    const std::int64_t fromHeld = std::min(released, static_cast<std::int64_t>(held_.size()));
    held_.erase(held_.begin(), held_.begin() + fromHeld);
    sentEnd_ += released;
    for (std::int64_t i = skipped; i < blockFrames; ++i) {
        live_echo_detail::writeSample(bytes, live_echo_detail::cleanedSample(cleaned[static_cast<std::size_t>(i)]));
    }
}

void LiveEchoCleanup::fallBack(Outputs& outputs, std::optional<std::int64_t> endFrame) {
    if (!passingThrough_ && pendingStart_) {
        // Equals sentEnd_, so raw audio neither repeats nor skips a frame.
        const std::int64_t start = *pendingStart_ - static_cast<std::int64_t>(held_.size());
        std::int64_t count = static_cast<std::int64_t>(held_.size() + pending_.size());
        // Cuts off the zeros that finish added after the real end.
        if (endFrame) count = std::clamp<std::int64_t>(*endFrame - start, 0, count);
        if (count > 0) {
            std::vector<std::uint8_t> bytes;
            bytes.reserve(static_cast<std::size_t>(count) * 2);
            for (std::int64_t i = 0; i < count; ++i) {
                const auto index = static_cast<std::size_t>(i);
                live_echo_detail::writeSample(bytes,
                                              index < held_.size() ? held_[index] : pending_[index - held_.size()]);
            }
            outputs.push_back({start, std::move(bytes)});
        }
    }
    held_.clear();
    pending_.clear();
    reference_.clear();
    // Set before the next call can arrive: reference and silence then return nothing, and
    // microphone returns its input unchanged.
    passingThrough_ = true;
    close();
}

LiveEchoCleanup::Outputs LiveEchoCleanup::microphone(std::int64_t startFrame, std::span<const std::uint8_t> pcm) {
    if (pcm.size() < 2) return {};
    if (passingThrough_) return {{startFrame, std::vector<std::uint8_t>(pcm.begin(), pcm.end())}};
    const std::size_t count = pcm.size() / 2;
    std::size_t firstSample = 0;
    // The first chunk fixes the start of the timeline for input, output and cleanup; reference
    // from before it has nothing to clean and is dropped.
    if (!pendingStart_) {
        pendingStart_ = startFrame;
        sentEnd_ = startFrame;
        if (canceller_) cleanup_ = std::make_unique<ContinuousAudioCleanup>(std::move(canceller_), startFrame);
        dropReference(startFrame);
    } else {
        const std::int64_t end = *pendingStart_ + static_cast<std::int64_t>(pending_.size());
        // Frames already pending or cleaned are not taken twice; a chunk made up only of such
        // frames gives no output.
        if (startFrame < end) {
            firstSample =
                static_cast<std::size_t>(std::min<std::int64_t>(end - startFrame, static_cast<std::int64_t>(count)));
            if (firstSample == count) return {};
            startFrame = end;
        }
        // A hole beyond 15 s is not filled with zeros. The raw tail goes out first, then this
        // chunk at its own frame.
        if (startFrame - end > largestHole) {
            Outputs outputs;
            fallBack(outputs, std::nullopt);
            outputs.push_back({startFrame, std::vector<std::uint8_t>(
                                               pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(count * 2))});
            return outputs;
        }
        // A shorter hole becomes silence, which keeps the blocks continuous; the count is 0 when
        // the chunks meet.
        pending_.insert(pending_.end(), static_cast<std::size_t>(startFrame - end), 0);
    }
    for (std::size_t i = firstSample; i < count; ++i) pending_.push_back(live_echo_detail::readSample(pcm, i));
    return drain(false);
}

LiveEchoCleanup::Outputs LiveEchoCleanup::finish() {
    Outputs outputs;
    if (passingThrough_ || !pendingStart_) {
        fallBack(outputs, std::nullopt);
        return outputs;
    }
    const std::int64_t end = *pendingStart_ + static_cast<std::int64_t>(pending_.size());
    outputs = drain(true);
    // A failure inside drain has already sent the whole raw tail.
    if (passingThrough_) return outputs;
    const std::int64_t start = sentEnd_;
    std::vector<std::uint8_t> bytes;
    try {
        if (!pending_.empty()) {
            // The canceller takes whole blocks only, so the last partial one is padded with
            // silence.
            pending_.resize(static_cast<std::size_t>(blockFrames), 0);
            cleanBlock(bytes);
        }
        // Silent blocks push out what the canceller's latency still holds.
        while (sentEnd_ < end) {
            pending_.assign(static_cast<std::size_t>(blockFrames), 0);
            cleanBlock(bytes);
        }
    } catch (...) {
        if (!bytes.empty()) outputs.push_back({start, std::move(bytes)});
        fallBack(outputs, end);
        return outputs;
    }
    // Removes the output made from padding. For 1000 samples from frame 0 and a latency of 600,
    // drain stops at 360, two more blocks reach 1320, and 640 samples are kept.
    if (end > start) {
        bytes.resize(static_cast<std::size_t>(end - start) * 2);
        outputs.push_back({start, std::move(bytes)});
    }
    pending_.clear();
    held_.clear();
    reference_.clear();
    passingThrough_ = true;
    close();
    return outputs;
}

void LiveEchoCleanup::close() noexcept {
    // Without cleanup_ the next cleanBlock throws, which is what leads drain into the fallback.
    // canceller_ is still set only if no microphone audio came.
    if (cleanup_) {
        cleanup_->close();
        cleanup_.reset();
    }
    if (canceller_) {
        try {
            canceller_->close();
        } catch (...) {
        }
        canceller_.reset();
    }
}

}  // namespace orvane
