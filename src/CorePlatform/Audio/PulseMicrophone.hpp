#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Recording/MicrophoneCapture.hpp"
#include "CoreDomain/Recording/MicrophoneInputs.hpp"

namespace orvane {

class PulseConnection;
struct PulseEngine;

// The format a record stream was opened with.
struct PulseFormat {
    int sampleRate = 0;
    int channels = 0;
    friend bool operator==(const PulseFormat&, const PulseFormat&) = default;
};

// The audio server's sources as the microphone recovery sees them: a device
// is a source name (which is also its identifier), monitors of outputs are
// left out, and each engine is one record stream in 32-bit float at the
// source's own rate and channels.
class PulseInputs final : public MicrophoneInputs<std::string, std::shared_ptr<PulseEngine>, PulseFormat> {
public:
    // Called on the connection's thread for every captured block: the engine's
    // generation, the first channel, its start on the monotonic clock and the
    // stream's rate.
    using Receive =
        std::function<void(std::int64_t generation, std::vector<float> mono, double startSeconds, double sampleRate)>;

    PulseInputs(std::shared_ptr<PulseConnection> connection, Receive receive, std::function<void()> stopWatchdog);

    std::vector<std::string> devices() override;
    bool hasInput(const std::string& device) override;
    std::optional<std::string> uid(const std::string& device) override;
    bool isAlive(const std::string& device) override;
    std::optional<std::string> defaultInput() override;
    std::pair<std::shared_ptr<PulseEngine>, PulseFormat> startEngine(const std::optional<std::string>& device,
                                                                     std::function<std::int64_t()> tag) override;
    void stopEngine(const std::shared_ptr<PulseEngine>& engine) override;
    void stopWatchdog() override;

    // The engine's source is gone or no longer has the engine's format.
    bool isStale(const std::shared_ptr<PulseEngine>& engine);
    // The source index and name of the engine.
    static std::uint32_t sourceIndex(const std::shared_ptr<PulseEngine>& engine);

private:
    std::shared_ptr<PulseConnection> connection_;
    Receive receive_;
    std::function<void()> stopWatchdog_;
};

// The microphone on the Linux audio server, driven by MicrophoneRecovery.
class PulseMicrophone final : public MicrophoneCapture {
public:
    PulseMicrophone();
    ~PulseMicrophone() override;

    OpenedMicrophone open(const std::optional<std::string>& deviceID) override;
    void record(MicrophoneSink sink) override;
    void close() override;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// The input devices for "recording.microphones": never starts a server, and
// gives an empty list when none answers in time.
struct PulseMicrophones {
    static std::vector<MicrophoneDevice> list();
};

}  // namespace orvane
