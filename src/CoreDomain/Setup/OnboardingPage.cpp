/*
 * Converts setup pages to their text and back, with the reverse direction built on the forward one
 * so that the spellings exist once.
 */
#include "CoreDomain/Setup/OnboardingPage.hpp"

namespace orvane {

std::string_view rawValue(OnboardingPage page) noexcept {
    switch (page) {
        case OnboardingPage::appearance:
            return "appearance";
        case OnboardingPage::recording:
            return "recording";
        case OnboardingPage::calendar:
            return "calendar";
        case OnboardingPage::ai:
            return "ai";
        case OnboardingPage::account:
            return "account";
        case OnboardingPage::ready:
            return "ready";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "appearance";
}

std::optional<OnboardingPage> onboardingPageFromRaw(std::string_view raw) noexcept {
    // Listed by hand: a page left out here could be written but not read back.
    for (OnboardingPage page : {OnboardingPage::appearance, OnboardingPage::recording, OnboardingPage::calendar,
                                OnboardingPage::ai, OnboardingPage::account, OnboardingPage::ready})
        if (rawValue(page) == raw) return page;
    return std::nullopt;
}

}  // namespace orvane
