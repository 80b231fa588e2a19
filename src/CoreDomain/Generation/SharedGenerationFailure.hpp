#pragma once

#include <exception>

#include "CoreDomain/Generation/BoundedProcessError.hpp"
#include "CoreDomain/Generation/ClaudeRuntimeError.hpp"
#include "CoreDomain/Generation/CodexRuntimeError.hpp"
#include "CoreDomain/Generation/CodexTransportError.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/ToolRuntimeError.hpp"
#include "CoreDomain/Server/CoreFailure.hpp"

namespace orvane {

// A provider operation's failure, copied for the calls that share its
// answer, as each of the kinds that their callers tell apart.
struct SharedGenerationFailure {
    static CoreFailure of(const std::exception_ptr& failure) {
        return CoreFailure::of<CodexTransportError, CodexRuntimeError, ClaudeRuntimeError, ToolRuntimeError,
                               BoundedProcessError, GenerationProviderError>(failure);
    }
};

}  // namespace orvane
