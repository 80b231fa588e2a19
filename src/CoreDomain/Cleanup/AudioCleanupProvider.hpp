#pragma once

#include <functional>
#include <memory>

#include "CoreDomain/Cleanup/AudioCleanupEngine.hpp"
#include "CoreDomain/Cleanup/AudioEchoCanceller.hpp"

namespace orvane {

// Names an echo-cancellation engine, says whether it may be used, and makes cancellers.
struct AudioCleanupProvider {
    AudioCleanupEngine engine;
    bool admitted = false;
    bool betaEnabled = false;
    // Callable from any thread; throws when no canceller can be made.
    std::function<std::unique_ptr<AudioEchoCanceller>()> make;

    // Admitted, or cleared for beta use with an owner-approved beta engine.
    bool mayRun() const { return admitted || (betaEnabled && engine.admission == "owner-approved-beta"); }
};

}  // namespace orvane
