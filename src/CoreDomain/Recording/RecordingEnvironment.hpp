#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Recording/CaptureSources.hpp"
#include "CoreDomain/Recording/HelperLauncher.hpp"
#include "CoreDomain/Recording/MicrophoneCapture.hpp"
#include "CoreDomain/Recording/MicrophoneDevice.hpp"
#include "CoreDomain/Recording/SpeechProvider.hpp"

namespace orvane {

// The ports recording works through, gathered once at start-up by the platform
// factory so that everything above them can run against test doubles.
struct RecordingEnvironment {
    using MakeMicrophone = std::function<std::unique_ptr<MicrophoneCapture>()>;
    // May throw: listing the input devices can fail.
    using Microphones = std::function<std::vector<MicrophoneDevice>()>;
    using NowMs = std::function<std::int64_t()>;
    using MakeID = std::function<std::string()>;

    std::shared_ptr<const CoreFileSystem> fileSystem;
    std::shared_ptr<HelperLauncher> launcher;
    std::string captureExecutable;
    std::string speechExecutable;
    SpeechProvider speechProvider;
    MakeMicrophone makeMicrophone;
    Microphones microphones;
    NowMs nowMs;
    MakeID makeID;
    std::shared_ptr<const CaptureSources> captureSources;

    // Without capture sources, computer audio counts as unsupported on this
    // platform: sources over captureExecutable with no runner and no environment.
    // Without clocks, the wall clock in epoch milliseconds and a new lower-case UUID.
    RecordingEnvironment(std::shared_ptr<const CoreFileSystem> fileSystem, std::shared_ptr<HelperLauncher> launcher,
                         std::string captureExecutable, std::string speechExecutable, MakeMicrophone makeMicrophone,
                         Microphones microphones, NowMs nowMs = {}, MakeID makeID = {},
                         std::shared_ptr<const CaptureSources> captureSources = nullptr,
                         SpeechProvider speechProvider = SpeechProvider::apple());

    static std::int64_t wallClockMs();
};

}  // namespace orvane
