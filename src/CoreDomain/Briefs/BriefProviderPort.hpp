#pragma once

#include <memory>
#include <optional>
#include <string>

#include "CoreDomain/Generation/GenerationCancellation.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// How brief jobs reach a generation target: its status, one prepared brief
// request, and stopping its current work. Either the providers of this
// process or the desktop shell answer.
class BriefProviderPort {
public:
    virtual ~BriefProviderPort() = default;

    // The target's status object. The token may be null.
    virtual JSValue status(const std::string& targetId,
                           const std::shared_ptr<GenerationCancellation>& cancellation) = 0;
    // The provider's answer to one prepared request, unchecked. `config` may
    // be null; a key is given only for a target that uses one.
    virtual JSValue generate(const std::string& targetId, const JSValue& prepared, const JSValue* config,
                             const std::optional<std::string>& apiKey,
                             const std::shared_ptr<GenerationCancellation>& cancellation) = 0;
    // Returns once the target's current work has stopped.
    virtual void stopWork(const std::string& targetId) noexcept = 0;
};

}  // namespace orvane
