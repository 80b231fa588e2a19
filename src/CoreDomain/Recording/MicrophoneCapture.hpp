#pragma once

#include <optional>
#include <string>

#include "CoreDomain/Recording/MicrophoneDevice.hpp"
#include "CoreDomain/Recording/MicrophoneSink.hpp"

namespace orvane {

// One microphone capture: opened once, records into one sink, closed once.
class MicrophoneCapture {
public:
    virtual ~MicrophoneCapture() = default;

    // The device with that identifier, or the system default input (following
    // later changes of the default) when none is given. Throws RecordingError
    // with the user's message.
    virtual OpenedMicrophone open(const std::optional<std::string>& deviceID) = 0;
    virtual void record(MicrophoneSink sink) = 0;
    // Stops delivery and releases the device.
    virtual void close() = 0;
};

}  // namespace orvane
