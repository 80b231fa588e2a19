/*
 * Checks a stored provisional-name object member by member and rebuilds it with a fixed member
 * order. Control runs downwards: parse calls exchangeReference for supporting and conflicting
 * exchanges, which calls evidenceAnchor for its two passages, and strict guards each object on the
 * way before its members are read. A failed check throws Invalid through require, so no partly
 * checked object is returned; integer instead returns nothing and leaves the refusal to its
 * caller. The checks look only at the object itself, and whether its anchors still fit a
 * transcript is decided by matches.
 */
#include "CoreDomain/SpeakerAttribution/SpeakerProvisionalNames.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSTruthy.hpp"

namespace orvane {

namespace provisional_names_detail {

constexpr double largestSafeInteger = 9007199254740991.0;
// parse refuses the whole object for a kind outside this list, so a new kind of uncertainty has to
// be added here before an object can carry it.
constexpr std::array<std::string_view, 5> uncertaintyKinds = {
    "unassigned-speech", "overlapping-speech", "intervening-speech", "acoustic-boundary", "multiple-possible-speakers"};
// Holds the same four kinds as SpeakerNameSuggestions::conflictKinds and has to stay in step with
// it, because parse refuses a kind that is missing here.
constexpr std::array<std::string_view, 4> conflictKinds = {"different-name", "different-speaker", "saved-name",
                                                           "self-address"};

template <std::size_t N>
bool isOneOf(const JSValue* value, const std::array<std::string_view, N>& members) {
    const std::string* text = JSValue::stringOf(value);
    return text && std::find(members.begin(), members.end(), std::string_view(*text)) != members.end();
}

void require(bool condition) {
    if (!condition) throw SpeakerProvisionalNames::Invalid();
}

const JSValue::Array& arrayOf(const JSValue* value) {
    const JSValue::Array* array = JSValue::arrayOf(value);
    require(array != nullptr);
    return *array;
}

}  // namespace provisional_names_detail

// The core's one truthiness rule, under the name speaker naming calls it by.
bool SpeakerProvisionalNames::isTruthy(const JSValue* value) { return JSText::isTruthy(value); }

const JSObject& SpeakerProvisionalNames::strict(const JSValue* value, std::initializer_list<std::string_view> required,
                                                std::initializer_list<std::string_view> optional) {
    const JSObject* object = JSValue::objectOf(value);
    provisional_names_detail::require(object != nullptr);
    // A required key may still hold any value. What this loop secures is that get on a required
    // key finds something, which evidenceAnchor and parse rely on when they dereference it without
    // a test.
    for (std::string_view key : required) provisional_names_detail::require(object->has(key));
    for (const std::string& key : object->keys()) {
        const bool known = std::find(required.begin(), required.end(), key) != required.end() ||
                           std::find(optional.begin(), optional.end(), key) != optional.end();
        provisional_names_detail::require(known);
    }
    return *object;
}

std::optional<std::int64_t> SpeakerProvisionalNames::integer(const JSValue* value, double lower, double upper) {
    const std::optional<double> number = JSValue::numberOf(value);
    // 2.5 truncates to 2 and is refused, not rounded. The tests come before the cast, which is
    // undefined for a value that does not fit the integer type.
    if (!number || !std::isfinite(*number) || std::trunc(*number) != *number) return std::nullopt;
    if (std::fabs(*number) > provisional_names_detail::largestSafeInteger) return std::nullopt;
    if (*number < lower || *number > upper) return std::nullopt;
    return static_cast<std::int64_t>(*number);
}

JSValue SpeakerProvisionalNames::evidenceAnchor(const JSValue* value) {
    using provisional_names_detail::require;
    const JSObject& anchor = strict(value, {"source", "segmentId", "startMs", "endMs"}, {"textRange"});
    const JSValue* source = anchor.get("source");
    require(source->string() && (*source->string() == "microphone" || *source->string() == "system-audio"));
    const JSValue* segmentId = anchor.get("segmentId");
    require(SpeakerSchemas::isText(segmentId, 1024));
    const JSValue* startMs = anchor.get("startMs");
    const JSValue* endMs = anchor.get("endMs");
    const std::optional<double> start = startMs->number();
    require(start && std::isfinite(*start) && *start >= 0);
    const std::optional<double> end = endMs->number();
    // Times may have fractions, but the passage must have a length: an end equal to the start is
    // refused.
    require(end && std::isfinite(*end) && *end >= 0 && *end > *start);
    JSObject rebuilt{{"source", *source}, {"segmentId", *segmentId}, {"startMs", *startMs}, {"endMs", *endMs}};
    if (const JSValue* textRange = anchor.get("textRange")) {
        const JSObject& range = strict(textRange, {"start", "end"});
        const auto rangeStart = integer(range.get("start"), 0, provisional_names_detail::largestSafeInteger);
        const auto rangeEnd = integer(range.get("end"), 1, provisional_names_detail::largestSafeInteger);
        // With start below end the range covers at least one unit: 0 to 1 passes, 4 to 4 does not.
        require(rangeStart && rangeEnd && *rangeStart < *rangeEnd);
        rebuilt.set("textRange", JSValue(JSObject{{"start", *range.get("start")}, {"end", *range.get("end")}}));
    }
    return JSValue(std::move(rebuilt));
}

JSValue SpeakerProvisionalNames::exchangeReference(const JSValue* value) {
    const JSObject& exchange = strict(value, {"address", "response"});
    JSValue address = evidenceAnchor(exchange.get("address"));
    JSValue response = evidenceAnchor(exchange.get("response"));
    return JSValue(JSObject{{"address", std::move(address)}, {"response", std::move(response)}});
}

JSValue SpeakerProvisionalNames::parse(const JSValue* value) {
    using provisional_names_detail::require;
    const JSObject& object = strict(value,
                                    {"policyVersion", "attemptId", "transcriptSha256", "name", "supportCount",
                                     "conflictCount", "uncertainty", "evidence", "conflicts"},
                                    {"transcriptRevisionId"});
    const JSValue* policyVersion = object.get("policyVersion");
    // This version belongs to the provisional object and differs from
    // SpeakerNameSuggestions::policyVersion. provisionalObject writes the same text, and the two
    // have to change together.
    require(policyVersion->string() && *policyVersion->string() == "corroborated-turns-v1");
    const JSValue* attemptId = object.get("attemptId");
    require(SpeakerSchemas::isUUID(attemptId));
    const JSValue* revisionId = object.get("transcriptRevisionId");
    if (revisionId) require(SpeakerSchemas::isUUID(revisionId));
    const JSValue* sha256 = object.get("transcriptSha256");
    require(sha256->string() && JSText::isSHA256(*sha256->string()));
    const JSValue* name = object.get("name");
    require(SpeakerSchemas::isText(name, 80));
    const JSValue* supportCount = object.get("supportCount");
    const JSValue* conflictCount = object.get("conflictCount");
    const auto support = integer(supportCount, 2, 100000);
    // The upper bound agrees with the limits below: eight conflicts of up to three exchanges weigh
    // at most 24.
    const auto conflictTotal = integer(conflictCount, 0, 24);
    require(support && conflictTotal);

    const JSValue* uncertainty = object.get("uncertainty");
    const JSValue::Array& kinds = provisional_names_detail::arrayOf(uncertainty);
    // Five kinds exist and repeats are refused further down, so no valid list is longer.
    require(kinds.size() < 6);
    for (const JSValue& kind : kinds)
        require(provisional_names_detail::isOneOf(&kind, provisional_names_detail::uncertaintyKinds));

    const JSValue::Array& evidence = provisional_names_detail::arrayOf(object.get("evidence"));
    require(evidence.size() >= 2 && evidence.size() <= 3);
    JSValue::Array rebuiltEvidence;
    for (const JSValue& exchange : evidence) rebuiltEvidence.push_back(exchangeReference(&exchange));

    const JSValue::Array& conflicts = provisional_names_detail::arrayOf(object.get("conflicts"));
    require(conflicts.size() <= 8);
    JSValue::Array rebuiltConflicts;
    std::int64_t weight = 0;
    for (const JSValue& conflict : conflicts) {
        const JSObject& fields = strict(&conflict, {"kind", "name", "speakerId", "evidence"});
        const JSValue* kind = fields.get("kind");
        require(provisional_names_detail::isOneOf(kind, provisional_names_detail::conflictKinds));
        require(SpeakerSchemas::isText(fields.get("name"), 80));
        require(SpeakerSchemas::isText(fields.get("speakerId"), 4096));
        const JSValue::Array& exchanges = provisional_names_detail::arrayOf(fields.get("evidence"));
        require(exchanges.size() <= 3);
        const bool savedName = *kind->string() == "saved-name";
        // One comparison covers both directions: a saved-name conflict must have no exchanges, and
        // the other kinds must have at least one.
        require(exchanges.empty() == savedName);
        JSValue::Array rebuiltExchanges;
        for (const JSValue& exchange : exchanges) rebuiltExchanges.push_back(exchangeReference(&exchange));
        // A saved name has no exchange to count, so it weighs 1. With one saved-name conflict and
        // one different-name conflict of two exchanges the weight is 3, and conflictCount must say
        // 3.
        weight += savedName ? 1 : static_cast<std::int64_t>(exchanges.size());
        rebuiltConflicts.push_back(JSValue(JSObject{{"kind", *kind},
                                                    {"name", *fields.get("name")},
                                                    {"speakerId", *fields.get("speakerId")},
                                                    {"evidence", JSValue(std::move(rebuiltExchanges))}}));
    }

    // supportCount may exceed the exchanges listed, which stop at three: 5 with three listed
    // passes, 2 with three listed does not.
    require(*support >= static_cast<std::int64_t>(evidence.size()));
    std::vector<std::string_view> seen;
    for (const JSValue& kind : kinds) {
        // isOneOf has already proved each kind a string, so the dereference holds, and the views
        // stay good because kinds outlives them.
        const std::string_view text = *kind.string();
        require(std::find(seen.begin(), seen.end(), text) == seen.end());
        seen.push_back(text);
    }
    require(weight == *conflictTotal);

    JSObject result{{"policyVersion", *policyVersion}, {"attemptId", *attemptId}};
    // Set at this point to keep its place after attemptId; when absent, the key is left out rather
    // than set to null.
    if (revisionId) result.set("transcriptRevisionId", *revisionId);
    result.set("transcriptSha256", *sha256);
    result.set("name", *name);
    result.set("supportCount", *supportCount);
    result.set("conflictCount", *conflictCount);
    result.set("uncertainty", *uncertainty);
    result.set("evidence", JSValue(std::move(rebuiltEvidence)));
    result.set("conflicts", JSValue(std::move(rebuiltConflicts)));
    return JSValue(std::move(result));
}

}  // namespace orvane
