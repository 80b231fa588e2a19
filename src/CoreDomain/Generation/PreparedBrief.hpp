#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// One brief step as the brief pipeline prepares it: instructions, the prompt
// with its numbered passages, warnings to carry into the result, and the
// passages the answer may cite.
struct PreparedBrief {
    std::string system;
    std::string prompt;
    std::vector<std::string> warnings;
    std::int64_t templateVersion = 0;
    std::optional<std::string> outputKind;
    std::optional<std::string> phase;
    std::vector<JSValue> sourceReferences;
    std::optional<JSValue> budget;

    static constexpr std::size_t maximumWarnings = 16;
    static constexpr std::int64_t maximumWarningUnits = 2048;

    // None when the step object breaks a rule of its own keys; the source
    // references are vetted by the provider's check.
    static std::optional<PreparedBrief> parse(const JSValue& value);

    // The "id" text of each source reference in order; empty where none.
    std::vector<std::string> referenceIds() const;
    // Version 3, output kind "final", and not an extraction step.
    bool requestsTitle() const;
    // The same rule on a raw step object.
    static bool requestsTitle(const JSObject& object);
};

}  // namespace orvane
