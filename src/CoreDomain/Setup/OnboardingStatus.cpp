/*
 * Maps setup states to their wire text and back, the reverse by comparing against the forward
 * mapping.
 */
#include "CoreDomain/Setup/OnboardingStatus.hpp"

namespace orvane {

std::string_view rawValue(OnboardingStatus status) noexcept {
    switch (status) {
        case OnboardingStatus::active:
            return "active";
        case OnboardingStatus::completed:
            return "completed";
        case OnboardingStatus::skipped:
            return "skipped";
        case OnboardingStatus::notRequired:
            return "not-required";
    }
    // Only a value outside the enumerators gets here.
    return "not-required";
}

std::optional<OnboardingStatus> onboardingStatusFromRaw(std::string_view raw) noexcept {
    // A new state must be added to this list too, or its own text yields nothing.
    for (OnboardingStatus status : {OnboardingStatus::active, OnboardingStatus::completed, OnboardingStatus::skipped,
                                    OnboardingStatus::notRequired})
        if (rawValue(status) == raw) return status;
    return std::nullopt;
}

}  // namespace orvane
