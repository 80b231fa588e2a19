#pragma once

#include <memory>

#include "CoreDomain/Generation/GenerationCancellation.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The generation of the custom AI provider (an OpenAI-compatible server on
// this computer) as brief jobs use it. The process's provider answers
// through an adapter.
class BriefCustomAIProvider {
public:
    virtual ~BriefCustomAIProvider() = default;
    // `config` and `apiKey` (a JSON string) may be null.
    virtual JSValue generate(const JSValue* config, const JSValue* apiKey, const JSValue& prepared,
                             const std::shared_ptr<GenerationCancellation>& cancellation) = 0;
};

}  // namespace orvane
