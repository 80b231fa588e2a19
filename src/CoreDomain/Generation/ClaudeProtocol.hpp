#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Generation/ClaudeAuth.hpp"
#include "CoreDomain/Generation/MeetingBriefBudget.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// What the Claude connection reads from and hands to the Claude Code tool:
// the sign-in status, the version line, the brief input and the value tests
// of its event stream. No state, no files, no processes.
struct ClaudeProtocol {
    static constexpr std::int64_t maximumStatusBytes = 65'536;
    static constexpr std::int64_t maximumInputBytes = 262'144;
    static constexpr std::int64_t maximumContextTokens = 32'768;
    static constexpr std::int64_t maximumOutputTokens = 4'096;
    static constexpr std::size_t maximumWarnings = 64;
    static constexpr std::int64_t maximumWarningUnits = 2'000;
    static constexpr const char* limitsMessage = "The transcript exceeds the supported Claude brief limits.";
    static constexpr const char* minimumVersion = "2.1.259";

    // The "authMethod" text of a Claude subscription sign-in (a build setting).
    static std::string_view subscriptionAuthMethod();

    // Never fails: what cannot be classified is unknown.
    static ClaudeAuth auth(std::string_view stdout, std::optional<std::int32_t> code);
    // The version text of a supported tool; throws ClaudeRuntimeError.
    static std::string version(std::optional<std::int32_t> status, std::string_view stdout);

    struct Input {
        JSValue prepared;
        std::string text;
        MeetingBriefBudget budget;
    };
    // The checked step, its standard input text and budget; throws
    // GenerationProviderError.
    static Input input(const JSValue& prepared, const JSValue* config);
    static std::vector<std::string> referenceIds(const JSValue& prepared);

    static bool isIdentifier(const JSValue* value);
    static bool isModel(const JSValue* value);
    static bool isCount(const JSValue* value);
    // JavaScript's String() of the value; none for numbers and objects.
    static std::optional<std::string> jsString(const JSValue* value);
};

}  // namespace orvane
