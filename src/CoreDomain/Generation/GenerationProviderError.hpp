#pragma once

#include <string>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// The one user-facing failure of providers, budgets and brief output checks;
// its message reaches the wire unchanged with code -32000.
class GenerationProviderError : public CoreRPCFailure {
public:
    explicit GenerationProviderError(std::string message) : CoreRPCFailure(std::move(message), -32000) {}

    friend bool operator==(const GenerationProviderError& a, const GenerationProviderError& b) {
        return a.message() == b.message();
    }
};

}  // namespace orvane
