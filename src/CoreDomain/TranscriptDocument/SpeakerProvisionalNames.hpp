#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// The provisional name of a diarized speaker (a name others addressed them by
// in separate exchanges) and the small JSON rules of speaker naming.
namespace SpeakerProvisionalNames {

// Every rejection; it carries nothing, each caller words its own outcome.
struct Invalid : std::exception {
    const char* what() const noexcept override { return "invalid provisional speaker name"; }
};

// The checked provisional-name object rebuilt with its members in the order
// policyVersion, attemptId, transcriptRevisionId (when given), transcriptSha256,
// name, supportCount, conflictCount, uncertainty, evidence, conflicts. Null,
// an absent value and every non-object are refused. Throws Invalid.
JSValue parse(const JSValue* value);

// JavaScript truthiness: false for absent, null, false, 0, -0, NaN and "".
bool isTruthy(const JSValue* value);

// The object when it holds every required key and no key outside both lists.
// Throws Invalid.
const JSObject& strict(const JSValue* value, std::initializer_list<std::string_view> required,
                       std::initializer_list<std::string_view> optional = {});

// A finite whole number of magnitude at most 2^53 - 1 inside [lower, upper].
std::optional<std::int64_t> integer(const JSValue* value, double lower, double upper);

// One passage anchor {source, segmentId, startMs, endMs, textRange?} and one
// exchange {address, response}, checked and rebuilt. Throw Invalid.
JSValue evidenceAnchor(const JSValue* value);
JSValue exchangeReference(const JSValue* value);

}  // namespace SpeakerProvisionalNames
}  // namespace orvane
