/*
 * Gives the setup methods one error type that joins a fixed text with an RPC code chosen where it
 * is thrown.
 */
#pragma once

#include <string>
#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// A failure of the onboarding, recording-introduction and renderer-health
// methods.
struct OnboardingError : CoreRPCFailure {
    // The code has no default, so every throw must state one.
    OnboardingError(std::string message, int rpcCode) : CoreRPCFailure(std::move(message), rpcCode) {}

    // Equal only when text and code both match; the same text under another code is a different
    // error.
    friend bool operator==(const OnboardingError& a, const OnboardingError& b) noexcept {
        return a.message() == b.message() && a.rpcCode() == b.rpcCode();
    }

    static constexpr const char* invalidParams = "Invalid params.";
    static constexpr const char* invalidPage = "Invalid setup page.";
    static constexpr const char* notReady = "Setup is not ready. Try again.";
    static constexpr const char* introductionNotRemembered =
        "The setup introduction could not be remembered. You can still record or browse meetings.";
};

}  // namespace orvane
