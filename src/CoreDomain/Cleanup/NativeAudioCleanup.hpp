#pragma once

#include "CoreDomain/Cleanup/AudioCleanupProvider.hpp"

namespace orvane {

// The built-in provider of the AEC3 engine.
struct NativeAudioCleanup {
    static const AudioCleanupProvider provider;
};

}  // namespace orvane
