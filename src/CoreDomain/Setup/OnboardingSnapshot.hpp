#pragma once

#include <optional>
#include <string>

#include "CoreDomain/Setup/OnboardingPage.hpp"
#include "CoreDomain/Setup/OnboardingStatus.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The state of first-run setup as every onboarding method answers it.
struct OnboardingSnapshot {
    OnboardingStatus status = OnboardingStatus::notRequired;
    OnboardingPage page = OnboardingPage::appearance;
    // The message of the last failed save; absent after a successful change.
    std::optional<std::string> error;

    // {"version": 1, "status", "page", "error": text or null}, in that order.
    JSValue json() const;

    friend bool operator==(const OnboardingSnapshot&, const OnboardingSnapshot&) = default;
};

}  // namespace orvane
