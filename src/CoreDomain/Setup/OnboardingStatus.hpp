#pragma once

#include <optional>
#include <string_view>

namespace orvane {

// Whether first-run setup is shown.
enum class OnboardingStatus { active, completed, skipped, notRequired };

// The wire text: "active", "completed", "skipped", "not-required".
std::string_view rawValue(OnboardingStatus status) noexcept;
// Exactly one of the wire texts, case-sensitive; nothing otherwise.
std::optional<OnboardingStatus> onboardingStatusFromRaw(std::string_view raw) noexcept;

}  // namespace orvane
