#pragma once

#include <memory>

#include "CoreDomain/Generation/GenerationCancellation.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// How brief jobs read the custom AI settings: the public settings (never the
// key) for the provider fingerprint, and the connection (settings and opened
// key) for one brief attempt. The token lets a conformer that waits for the
// desktop shell give up; the null token is allowed.
class CustomAISettingsPort {
public:
    virtual ~CustomAISettingsPort() = default;
    virtual JSValue settings(const std::shared_ptr<GenerationCancellation>& cancellation) = 0;
    // {"config", "apiKey"?}; "apiKey" is left out when no key is stored.
    virtual JSValue connection(const std::shared_ptr<GenerationCancellation>& cancellation) = 0;
};

}  // namespace orvane
