#pragma once

#include <exception>
#include <memory>

#include "CoreDomain/Generation/GenerationCancellation.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The on-device model provider as brief jobs use it: its availability and
// one generation. The process's provider answers through an adapter.
class BriefOnDeviceProvider {
public:
    // The provider noticed its token was cancelled; not a program error.
    struct Cancelled : std::exception {
        const char* what() const noexcept override { return "on-device request cancelled"; }
    };

    virtual ~BriefOnDeviceProvider() = default;
    // The token may be null.
    virtual JSValue status(const std::shared_ptr<GenerationCancellation>& cancellation) = 0;
    virtual JSValue generate(const JSValue& prepared, const JSValue* config,
                             const std::shared_ptr<GenerationCancellation>& cancellation) = 0;
};

}  // namespace orvane
