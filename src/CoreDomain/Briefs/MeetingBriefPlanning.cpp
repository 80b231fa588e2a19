/*
 * Checks the source references and whole numbers that brief planning reads from JSON, and builds
 * the key that identifies a passage. validateSourceReferences tests each element with isSourceId
 * and segmentKey and throws the same GenerationProviderError at the first fault, so a caller gets
 * a fully checked list or none. The functions keep no state between calls; the sets that find
 * duplicates live for one call.
 */
#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"

#include <cmath>
#include <unordered_set>

#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane::MeetingBriefPlanning {

namespace {

constexpr std::size_t maximumReferences = 50'000;
constexpr double maximumEndMs = 604'800'000;
constexpr double maximumInteger = 9'007'199'254'740'991.0;

[[noreturn]] void refuseReferences() { throw GenerationProviderError("The synthesis source references are invalid."); }

bool isSegmentId(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    if (!text || text->empty()) return false;
    return JSText::length(*text) <= 200 && !JSText::hasControl(*text);
}

}  // namespace

JSValue::Array validateSourceReferences(const JSValue* value) {
    const JSValue::Array* list = JSValue::arrayOf(value);
    if (!list || list->size() > maximumReferences) refuseReferences();
    JSValue::Array result;
    result.reserve(list->size());
    std::unordered_set<std::string> ids;
    std::unordered_set<std::string> keys;
    for (const JSValue& element : *list) {
        const JSValue* id = element["id"];
        const JSValue* segmentId = element["segmentId"];
        const JSValue* source = element["source"];
        const JSValue* startMs = element["startMs"];
        const JSValue* endMs = element["endMs"];
        if (!id || !id->string() || !isSourceId(*id->string())) refuseReferences();
        if (!isSegmentId(segmentId)) refuseReferences();
        if (!source || !source->string() || (*source->string() != "microphone" && *source->string() != "system-audio"))
            refuseReferences();
        std::optional<double> start = element.numberMember("startMs");
        std::optional<double> end = element.numberMember("endMs");
        // The tests are negated so that a NaN, which fails every comparison, is refused too. Equal
        // start and end pass, as does an end of exactly 604,800,000 ms.
        if (!start || !end || !(*start >= 0) || !(*start <= *end) || !(*end <= maximumEndMs)) refuseReferences();
        if (!ids.insert(*id->string()).second) refuseReferences();
        // Both sets are needed: S1 and S2 naming the same source and segment differ as ids but
        // share a key.
        if (!keys.insert(segmentKey(source, segmentId)).second) refuseReferences();
        // Rebuilding the object drops members other than these five.
        result.emplace_back(JSValue::obj(
            {{"id", *id}, {"segmentId", *segmentId}, {"source", *source}, {"startMs", *startMs}, {"endMs", *endMs}}));
    }
    return result;
}

bool isSourceId(std::string_view text) {
    // The size limit leaves at most five digits, so number stays at or below 99,999 and cannot
    // overflow. S50000 passes, S50001 fails the last test, and S0 or S07 fails here.
    if (text.size() < 2 || text.size() > 6 || text[0] != 'S' || text[1] == '0') return false;
    std::int64_t number = 0;
    for (char c : text.substr(1)) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + (c - '0');
    }
    return number <= 50'000;
}

std::string segmentKey(const JSValue* source, const JSValue* segmentId) {
    // The compact print of the pair, written member by member instead of
    // copying both values into an array first.
    std::string key = "[";
    source ? source->writeCompact(key) : void(key += "null");
    key += ',';
    segmentId ? segmentId->writeCompact(key) : void(key += "null");
    key += ']';
    return key;
}

std::optional<std::int64_t> integer(const JSValue* value) {
    std::optional<double> number = JSValue::numberOf(value);
    // The bound comes before the cast, because converting a double outside the range of int64_t is
    // undefined.
    if (!number || !std::isfinite(*number) || std::trunc(*number) != *number || std::fabs(*number) > maximumInteger)
        return std::nullopt;
    return static_cast<std::int64_t>(*number);
}

}  // namespace orvane::MeetingBriefPlanning
