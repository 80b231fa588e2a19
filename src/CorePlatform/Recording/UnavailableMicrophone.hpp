#pragma once

#include "CoreDomain/Recording/MicrophoneCapture.hpp"
#include "CoreDomain/Errors/RecordingError.hpp"

namespace orvane {

// A microphone that never opens, for platforms without microphone support.
class UnavailableMicrophone final : public MicrophoneCapture {
public:
    OpenedMicrophone open(const std::optional<std::string>&) override {
        throw RecordingError("Recording is available only on macOS.", -32000);
    }
    void record(MicrophoneSink) override {}
    void close() override {}
};

}  // namespace orvane
