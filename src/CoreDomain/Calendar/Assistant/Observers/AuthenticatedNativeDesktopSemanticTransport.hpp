#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "CoreDomain/Calendar/Assistant/Observers/NativeDesktopSemanticRequest.hpp"

namespace orvane {

// The authenticated way to the semantic helper. One call answers one request
// within the limits given, and stops once `cancelled` turns true.
class AuthenticatedNativeDesktopSemanticTransport {
public:
    virtual ~AuthenticatedNativeDesktopSemanticTransport() = default;
    virtual std::string call(const NativeDesktopSemanticRequest& request, std::int64_t timeoutMs,
                             std::int64_t maximumBytes, std::function<bool()> cancelled) = 0;
};

}  // namespace orvane
