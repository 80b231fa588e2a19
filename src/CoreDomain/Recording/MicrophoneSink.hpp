#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// What a microphone delivers per call: Opus packets of 20 ms at 48 kHz mono,
// the same audio as PCM16, where that PCM starts, and its peak level.
struct MicrophoneAudio {
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::uint8_t> pcm;
    std::int64_t pcmStartFrame = 0;
    float peak = 0;

    friend bool operator==(const MicrophoneAudio&, const MicrophoneAudio&) = default;
};

// The same values as the wire status of the microphone-health notification.
enum class MicrophoneHealth { healthy, recovering, unavailable };

std::string_view microphoneHealthText(MicrophoneHealth health) noexcept;
// Exact match only; any other text gives nothing.
std::optional<MicrophoneHealth> microphoneHealthFromText(std::string_view text) noexcept;

// The three callbacks through which a microphone delivers its output; each
// may be called from any thread.
struct MicrophoneSink {
    std::function<void(const MicrophoneAudio&)> audio;
    std::function<void(MicrophoneHealth)> health;
    std::function<void(const std::string&)> failed;
};

}  // namespace orvane
