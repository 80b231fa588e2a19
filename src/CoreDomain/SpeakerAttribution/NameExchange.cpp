/*
 * Writes a name exchange as nested JSON, with both passages and the kind at the top and the
 * surrounding passages and uncertainty under "context"; passagesJSON keeps each list's order.
 */
#include "CoreDomain/SpeakerAttribution/NameExchange.hpp"

namespace orvane {
namespace {

JSValue passagesJSON(const std::vector<NamePassage>& passages) {
    JSValue::Array out;
    out.reserve(passages.size());
    for (const NamePassage& passage : passages) out.push_back(passage.json());
    return out;
}

}  // namespace

JSValue NameExchange::json() const {
    // Copied because the method is const; the copy is then moved into the object.
    JSValue::Array kinds(uncertainty.begin(), uncertainty.end());
    return JSObject{{"address", address.json()},
                    {"response", response.json()},
                    {"kind", JSValue(kind)},
                    {"context", JSObject{{"address", passagesJSON(contextAddress)},
                                         {"response", passagesJSON(contextResponse)},
                                         {"uncertainty", JSValue(std::move(kinds))}}}};
}

}  // namespace orvane
