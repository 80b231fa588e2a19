#pragma once

#include <string>
#include <vector>

#include "CoreDomain/SpeakerAttribution/NamePassage.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// One speaker addressing a name and the answer that follows.
struct NameExchange {
    NamePassage address;                       // the whole passage holding the addressed name
    NamePassage response;                      // the known part that answers
    std::string kind;                          // the cue kind of the addressing
    std::vector<NamePassage> contextAddress;   // the addressing turn's passages
    std::vector<NamePassage> contextResponse;  // the answering turn's passages
    std::vector<std::string> uncertainty;      // distinct uncertainty kinds, in the order found

    // {"address", "response", "kind", "context": {"address", "response",
    // "uncertainty"}}.
    JSValue json() const;

    bool operator==(const NameExchange&) const = default;
};

}  // namespace orvane
