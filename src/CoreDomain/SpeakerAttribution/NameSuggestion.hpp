#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/SpeakerAttribution/NameExchange.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// A display name proposed for one diarized speaker from exchanges in which
// another speaker addressed the name and this one answered. Recomputed on
// demand, never read back, so it has a printer and no parser.
struct NameSuggestion {
    // A competing reading of the suggestion.
    struct Conflict {
        std::string kind;  // a conflict kind
        std::string name;
        std::string speakerId;
        std::vector<NameExchange> exchanges;  // at most 3; none for "saved-name"

        // {"kind", "name", "speakerId", "exchanges"}.
        JSValue json() const;

        bool operator==(const Conflict&) const = default;
    };

    std::string policyVersion;  // "conversational-turns-v3"
    std::string attemptId;
    std::string transcriptSha256;
    std::optional<std::string> transcriptRevisionId;
    std::string speakerId;
    std::string name;
    std::int64_t supportCount = 0;
    std::vector<NameExchange> exchanges;
    std::vector<Conflict> conflicts;

    // {"policyVersion", "attemptId", "transcriptSha256",
    // "transcriptRevisionId", "speakerId", "name", "supportCount",
    // "exchanges", "conflicts"}; "transcriptRevisionId" left out when absent.
    JSValue json() const;

    bool operator==(const NameSuggestion&) const = default;
};

}  // namespace orvane
