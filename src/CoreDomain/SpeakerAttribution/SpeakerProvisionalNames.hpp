#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/SpeakerAttribution/NamePassage.hpp"
#include "CoreDomain/SpeakerAttribution/NameSuggestion.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerAnnotation.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerSegment.hpp"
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

// What selection needs to know of one speaker of the shown attempt.
struct Speaker {
    std::string id;
    std::string source;  // "microphone" or "system-audio"
    std::string attemptId;
    bool edited = false;
    bool stale = false;
    bool hasIntroduction = false;
};

// The passage anchor {source, segmentId, startMs, endMs, textRange?} of a
// passage reference.
JSValue anchor(const NamePassage& passage);

// The provisional names, by speaker id, of the strongest uncontested
// suggestions that still match the passages: at most one name per speaker
// and one speaker per name, each object as `parse` returns it. Never throws.
std::map<std::string, JSValue> select(const std::vector<SpeakerSegment>& segments,
                                      const std::vector<SpeakerAnnotation>& annotations,
                                      const std::vector<Speaker>& speakers,
                                      const std::vector<NameSuggestion>& suggestions, std::string_view attemptId,
                                      const std::optional<std::string>& transcriptRevisionId,
                                      std::string_view transcriptSha256);

// Whether a speaker's stored provisional name (its "provisional" member)
// still holds for this attempt, transcript and attribution. Never throws.
bool matches(const std::vector<SpeakerSegment>& segments, const std::vector<SpeakerAnnotation>& annotations,
             const JSValue& speaker, std::string_view attemptId, const std::optional<std::string>& transcriptRevisionId,
             std::string_view transcriptSha256);

}  // namespace SpeakerProvisionalNames
}  // namespace orvane
