#pragma once

#include "CoreDomain/Recording/MicrophoneCapture.hpp"
#include "CoreDomain/Errors/RecordingError.hpp"

namespace orvane {

// The microphone a teardown closes when the session never had one.
class NoMicrophone final : public MicrophoneCapture {
public:
    OpenedMicrophone open(const std::optional<std::string>&) override {
        throw RecordingError("No microphone.", -32000);
    }
    void record(MicrophoneSink) override {}
    void close() override {}
};

}  // namespace orvane
