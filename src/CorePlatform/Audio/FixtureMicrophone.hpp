#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Recording/MicrophoneCapture.hpp"

namespace orvane {

// The microphone of development runs with a recording fixture folder: plays
// "microphone.wav" of the folder in real time and looping through the
// microphone packetizer. While "microphone-hold" exists the microphone
// delivers nothing; while "microphone-end" exists it is gone.
class FixtureMicrophone final : public MicrophoneCapture {
public:
    static constexpr const char* device = "orvane-fixture-microphone";
    static constexpr const char* deviceName = "Orvane fixture microphone";
    // Seconds on a monotonic clock.
    using Now = std::function<double()>;

    FixtureMicrophone(std::string directory, double holdLimitSeconds, Now now = {});
    ~FixtureMicrophone() override;

    static std::vector<MicrophoneDevice> devices(const std::string& directory);

    OpenedMicrophone open(const std::optional<std::string>& deviceID) override;
    void record(MicrophoneSink sink) override;
    void close() override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace orvane
