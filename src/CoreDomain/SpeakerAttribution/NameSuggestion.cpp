/*
 * Prints a suggestion as nested JSON. The suggestion holds exchanges and conflicts, and each
 * conflict holds exchanges of its own. Both levels print their exchanges through one helper, so an
 * exchange looks the same in either place.
 */
#include "CoreDomain/SpeakerAttribution/NameSuggestion.hpp"

namespace orvane {
namespace {

// Keeps the vector's order. An empty vector gives an empty array, so "exchanges" is printed even
// for a conflict that has none.
JSValue exchangesJSON(const std::vector<NameExchange>& exchanges) {
    JSValue::Array out;
    out.reserve(exchanges.size());
    for (const NameExchange& exchange : exchanges) out.push_back(exchange.json());
    return out;
}

}  // namespace

JSValue NameSuggestion::Conflict::json() const {
    return JSObject{{"kind", JSValue(kind)},
                    {"name", JSValue(name)},
                    {"speakerId", JSValue(speakerId)},
                    {"exchanges", exchangesJSON(exchanges)}};
}

JSValue NameSuggestion::json() const {
    JSValue::Array conflictList;
    conflictList.reserve(conflicts.size());
    for (const Conflict& conflict : conflicts) conflictList.push_back(conflict.json());
    // An empty optional makes the object leave the key out; a null value would print it.
    std::optional<JSValue> revision;
    if (transcriptRevisionId) revision = JSValue(*transcriptRevisionId);
    return JSObject{{"policyVersion", JSValue(policyVersion)},
                    {"attemptId", JSValue(attemptId)},
                    {"transcriptSha256", JSValue(transcriptSha256)},
                    {"transcriptRevisionId", std::move(revision)},
                    {"speakerId", JSValue(speakerId)},
                    {"name", JSValue(name)},
                    {"supportCount", JSValue(supportCount)},
                    {"exchanges", exchangesJSON(exchanges)},
                    {"conflicts", JSValue(std::move(conflictList))}};
}

}  // namespace orvane
