/*
 * Maps an occurrence and the saved preferences to a brief target, either as a Resolution with rule
 * and readiness or as short JSON.
 */
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "CoreDomain/Calendar/CalendarOccurrence.hpp"
#include "CoreDomain/Calendar/MeetingAssistantPreferences.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// Which brief target a recording of an occurrence gets.
struct CalendarProcessingRules {
    // rawValue uses the enum value as index into readinessTexts, so both must keep the same order
    // and length.
    enum class Readiness { ready, off, reviewRequired, ambiguousRules };
    static constexpr std::array<std::string_view, 4> readinessTexts{"ready", "off", "review-required",
                                                                    "ambiguous-rules"};
    static constexpr std::string_view reviewWarning =
        "This meeting\u2019s processing choice needs review. This recording will not create a brief automatically; "
        "review it in Calendar or generate a brief afterward.";

    // The defaults describe an occurrence without a rule. `rule` is also empty on a conflict, so
    // readiness has to be read to tell the two apart.
    struct Resolution {
        std::string briefTarget = "inherit";
        std::optional<MeetingAssistantPreferences::ProcessingRule> rule;
        Readiness readiness = Readiness::ready;

        friend bool operator==(const Resolution&, const Resolution&) = default;
    };

    static std::string_view rawValue(Readiness readiness) noexcept {
        return readinessTexts[static_cast<std::size_t>(readiness)];
    }
    static std::optional<Readiness> readinessFromRawValue(std::string_view text) noexcept;

    // On reviewRequired the target is "off" whatever the rule says; the rule's own choice remains
    // readable in Resolution::rule.
    static Resolution resolve(const CalendarOccurrence& occurrence, const MeetingAssistantPreferences& preferences);
    // {"briefTarget", "warning"}: the warning (and target "off") only when the
    // rules need review or conflict.
    static JSValue processing(const CalendarOccurrence& occurrence, const MeetingAssistantPreferences& preferences);
};

}  // namespace orvane
