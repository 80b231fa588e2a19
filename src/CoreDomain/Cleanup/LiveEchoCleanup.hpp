#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "CoreDomain/Cleanup/AudioEchoCanceller.hpp"
#include "CoreDomain/Cleanup/ContinuousAudioCleanup.hpp"

namespace orvane {

// Cleans the computer's own sound out of the microphone stream that feeds
// live speech. Microphone and computer audio arrive apart, in chunks of any
// size, on one 48 kHz timeline; both are lined up by frame and cleaned in
// 10 ms blocks. Late reference is waited for a bounded time and then counts
// as silence. Any failure of the canceller falls back for good to the raw
// microphone, held and pending samples first, so live speech loses nothing.
// Confined to one thread at a time; nothing here throws to the caller.
class LiveEchoCleanup {
public:
    static constexpr std::int64_t blockFrames = 480;
    static constexpr std::int64_t largestHole = 720'000;       // 15 s
    static constexpr std::int64_t referenceLimit = 1'440'000;  // 30 s

    // Cleaned (or, after a fallback, raw) PCM16 mono at 48 kHz from startFrame.
    struct Output {
        std::int64_t startFrame = 0;
        std::vector<std::uint8_t> pcm;
        friend bool operator==(const Output&, const Output&) = default;
    };
    using Outputs = std::vector<Output>;

    // A negative latency counts as 0.
    LiveEchoCleanup(std::unique_ptr<AudioEchoCanceller> canceller, std::int64_t latencyFrames,
                    std::int64_t maximumWaitFrames);
    ~LiveEchoCleanup();
    LiveEchoCleanup(const LiveEchoCleanup&) = delete;
    LiveEchoCleanup& operator=(const LiveEchoCleanup&) = delete;

    // Interleaved PCM16 computer audio at 48 kHz.
    Outputs reference(std::int64_t startFrame, std::span<const std::uint8_t> pcm, int channels);
    // Confirmed computer-audio silence; only its last 15 s count.
    Outputs silence(std::int64_t startFrame, std::int64_t frames);
    // PCM16 mono microphone audio at 48 kHz.
    Outputs microphone(std::int64_t startFrame, std::span<const std::uint8_t> pcm);
    // The tail of the microphone audio; passes through afterwards.
    Outputs finish();
    // Releases the canceller without output; the next block falls back.
    void close() noexcept;

    bool passingThrough() const noexcept { return passingThrough_; }

private:
    void appendReference(std::int64_t frame, std::vector<float> run);
    void dropReference(std::int64_t before);
    std::int64_t referenceEnd() const { return referenceStart_ + static_cast<std::int64_t>(reference_.size()); }
    Outputs drain(bool force);
    // Cleans the first 480 pending samples and appends the released bytes.
    void cleanBlock(std::vector<std::uint8_t>& bytes);
    void fallBack(Outputs& outputs, std::optional<std::int64_t> endFrame);

    std::unique_ptr<AudioEchoCanceller> canceller_;
    const std::int64_t maximumWaitFrames_;
    std::unique_ptr<ContinuousAudioCleanup> cleanup_;
    std::deque<float> reference_;
    std::int64_t referenceStart_ = 0;
    std::deque<std::int16_t> pending_;
    std::optional<std::int64_t> pendingStart_;
    std::deque<std::int16_t> held_;
    std::int64_t sentEnd_ = 0;
    std::int64_t skip_;
    bool passingThrough_ = false;
};

}  // namespace orvane
