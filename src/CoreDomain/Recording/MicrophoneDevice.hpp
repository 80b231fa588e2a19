#pragma once

#include <string>

namespace orvane {

// One entry of the input-device list.
struct MicrophoneDevice {
    // The device's persistent unique identifier.
    std::string id;
    std::string name;
    bool isDefault = false;

    friend bool operator==(const MicrophoneDevice&, const MicrophoneDevice&) = default;
};

// What opening a microphone found: its name and native format.
struct OpenedMicrophone {
    std::string name;
    int sampleRate = 0;
    int channels = 0;

    friend bool operator==(const OpenedMicrophone&, const OpenedMicrophone&) = default;
};

}  // namespace orvane
