#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

// The audio input devices as microphone recovery sees them. `Device` is a
// device handle, `Engine` a running capture engine, `Format` its format.
template <typename DeviceType, typename EngineType, typename FormatType>
class MicrophoneInputs {
public:
    using Device = DeviceType;
    using Engine = EngineType;
    using Format = FormatType;

    virtual ~MicrophoneInputs() = default;

    virtual std::vector<Device> devices() = 0;
    virtual bool hasInput(const Device& device) = 0;
    // The persistent unique identifier (MicrophoneDevice::id).
    virtual std::optional<std::string> uid(const Device& device) = 0;
    virtual bool isAlive(const Device& device) = 0;
    virtual std::optional<Device> defaultInput() = 0;
    // The tag is evaluated once when the engine is built and marks every buffer
    // of that engine. Throws RecordingError "The microphone could not be
    // opened. ..." without a device or format, "The microphone could not be
    // started. ..." when it does not start.
    virtual std::pair<Engine, Format> startEngine(const std::optional<Device>& device,
                                                  std::function<std::int64_t()> tag) = 0;
    virtual void stopEngine(const Engine& engine) = 0;
    virtual void stopWatchdog() = 0;
};

}  // namespace orvane
