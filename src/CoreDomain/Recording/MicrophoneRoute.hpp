/*
 * Looks up an input device by its exact identifier, checks a reported audio format, and holds the
 * sentences shown when a microphone is missing or lost. The lookup is a template over its device
 * source, so it names no platform audio type itself.
 */
#pragma once

#include <optional>
#include <string>

namespace orvane {

// Device lookup and the user messages of the microphone.
namespace MicrophoneRoute {

inline constexpr const char* notConnectedMessage =
    "The selected microphone is not connected. Reconnect it or choose another microphone, then start again.";
inline constexpr const char* noMicrophoneMessage = "No microphone is available. Connect one, then start again.";
inline constexpr const char* selectedGoneMessage =
    "The selected microphone is no longer available as the active input. Reconnect it or choose another microphone "
    "before recording again. Orvane did not select a replacement.";
inline constexpr const char* defaultLostMessage =
    "The system-default microphone could not reconnect within 10 seconds. The recording has stopped.";
inline constexpr const char* selectedLostMessage =
    "The selected microphone stopped sending audio for 10 seconds. The recording has stopped.";

// The first device with input whose identifier is exactly `uid`.
template <typename Inputs>
std::optional<typename Inputs::Device> input(const std::string& uid, Inputs& inputs) {
    for (const auto& device : inputs.devices()) {
        // Devices without input are skipped before their identifier is read, so an output with the
        // same identifier cannot match.
        if (!inputs.hasInput(device)) continue;
        const auto identifier = inputs.uid(device);
        if (identifier && *identifier == uid) return device;
    }
    return std::nullopt;
}

// Zero or negative values are refused, and so is a NaN rate, because NaN > 0 is false.
inline bool isUsableFormat(double sampleRate, int channelCount) { return sampleRate > 0 && channelCount > 0; }

}  // namespace MicrophoneRoute
}  // namespace orvane
