#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "CoreDomain/SpeakerAttribution/NameExchange.hpp"
#include "CoreJS/JSRegExp.hpp"

namespace orvane {

// Name suggestions: a name one speaker addresses and another answers. This
// part holds the fixed vocabularies, the working records and the address cues
// found in a text.
namespace SpeakerNameSuggestions {

inline constexpr std::string_view policyVersion = "conversational-turns-v3";

// How a name was addressed, in this order.
inline constexpr std::array<std::string_view, 4> cueKinds = {"question", "request", "greeting", "handoff"};
// Why another reading competes with a suggestion, in this order.
inline constexpr std::array<std::string_view, 4> conflictKinds = {"different-name", "different-speaker", "saved-name",
                                                                  "self-address"};
// Why an exchange is less certain.
const std::unordered_set<std::string>& uncertainKinds();

// An addressed name: its kind and its UTF-16 offset in the text scanned.
struct Cue {
    std::string name;
    std::string kind;
    std::int64_t offset = 0;

    bool operator==(const Cue&) const = default;
};

// One supporting exchange, or a self-exchange (a speaker heard saying the
// name in its own turn).
struct Evidence {
    std::string name;
    std::string speakerId;  // the answering speaker, or the addressing one of a self-exchange
    NameExchange exchange;
    bool isSelf = false;

    bool operator==(const Evidence&) const = default;
};

// The fixed patterns of the cue scan, compiled together once and shared.
struct CuePatterns {
    // A candidate that opens with a filler, greeting, pronoun, group word or
    // question word. Not the introductions' set of whole words.
    JSRegExp notNamesPattern;
    JSRegExp promptPattern;
    JSRegExp quotes;
    JSRegExp leadingAddress;
    JSRegExp prefixEnd;
    JSRegExp bodyPattern;
    JSRegExp questionBody;
    JSRegExp requestBody;
    JSRegExp handoffBody;
    JSRegExp endingAddress;
    JSRegExp pleased;
    JSRegExp greetingAddress;
    JSRegExp handoffAddress;
    JSRegExp severalPeople;
    JSRegExp letterOrDigit;
};
const CuePatterns& cuePatterns();

// At most 80 units, untrimmed nothing, no leading filler, and read back
// unchanged by the self-introduction reader ("My name is <name>.").
bool validName(std::string_view name);

// The names addressed in a text, sorted by offset; empty when the text looks
// like an instruction, quotes someone, addresses several people or names two.
std::vector<Cue> cues(std::string_view text);

namespace cue_detail {
// The scan behind cues; unscreened it searches every pattern on every text,
// which finds the same cues more slowly.
std::vector<Cue> scannedCues(std::string_view text, bool screened);
}  // namespace cue_detail

}  // namespace SpeakerNameSuggestions
}  // namespace orvane
