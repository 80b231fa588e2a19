#pragma once

#include <optional>
#include <string_view>

namespace orvane {

// The pages of first-run setup, in their order.
enum class OnboardingPage { appearance, recording, calendar, ai, account, ready };

std::string_view rawValue(OnboardingPage page) noexcept;
// Exactly one of the page names, case-sensitive; nothing otherwise.
std::optional<OnboardingPage> onboardingPageFromRaw(std::string_view raw) noexcept;

}  // namespace orvane
