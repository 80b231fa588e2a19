#pragma once

#include <string>
#include <vector>

#include "CoreDomain/SpeakerNaming/SpeakerNameSuggestionsProcedure.hpp"
#include "CoreDomain/SpeakerNaming/SpeakerNameTurns.hpp"
#include "support/SpeakerFixtures.hpp"

// Small meetings in which speakers address each other by name, and a short
// print of the suggestions made of them.
namespace orvane::naming_meetings {

using namespace speaker_fixtures;

inline const std::string attemptOfTest = speakerUUID(7);

// A addresses Anna, B answers 2 s later; the same 30 s on in other words.
inline std::vector<Line> twoExchanges() {
    return {{"a1", "A", 0, 3'000, "Anna, what do you think?"},
            {"b1", "B", 5'000, 8'000, "I think it works."},
            {"a2", "A", 30'000, 33'000, "Anna, what about the budget?"},
            {"b2", "B", 35'000, 38'000, "The budget is fine."}};
}

inline SpeakerNameSuggestions::Input inputOf(const Conversation& c) {
    SpeakerNameSuggestions::Input input;
    input.segments = c.passages;
    input.annotations = c.annotations;
    input.acousticIntervals = SpeakerNameSuggestions::acousticIntervals(c.results);
    input.attemptId = attemptOfTest;
    input.transcriptSha256 = fixtureTranscript;
    return input;
}

inline std::string letter(const std::string& speakerId) {
    for (const char* provider : {"A", "B", "C", "D"}) {
        if (voice(provider) == speakerId) return provider;
    }
    return speakerId;
}

// "B:Anna:2:2 different-name/Maria/B/2; ...": speaker, name, support and
// exchanges, then each conflict's kind, name, speaker and exchanges.
inline std::string printed(const std::vector<NameSuggestion>& suggestions) {
    std::string out;
    for (const NameSuggestion& s : suggestions) {
        if (!out.empty()) out += "; ";
        out += letter(s.speakerId) + ":" + s.name + ":" + std::to_string(s.supportCount) + ":" +
               std::to_string(s.exchanges.size());
        for (const NameSuggestion::Conflict& c : s.conflicts) {
            out += " " + c.kind + "/" + c.name + "/" + letter(c.speakerId) + "/" + std::to_string(c.exchanges.size());
        }
    }
    return out;
}

}  // namespace orvane::naming_meetings
