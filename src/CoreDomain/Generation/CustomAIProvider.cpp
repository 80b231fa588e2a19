#include "CoreDomain/Generation/CustomAIProvider.hpp"

#include <cmath>
#include <unordered_set>

#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace customai_detail {

[[noreturn]] void invalidPrepared() { throw GenerationProviderError("The prepared meeting brief is invalid."); }

std::optional<double> finiteNumber(const JSValue& object, std::string_view key) {
    const JSValue* value = object[key];
    const auto number = value ? value->number() : std::nullopt;
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return number;
}

}  // namespace customai_detail

PreparedBrief CustomAIProvider::validatePrepared(const JSValue& value, const MeetingBriefBudget& budget) {
    using customai_detail::finiteNumber;
    using customai_detail::invalidPrepared;
    auto step = PreparedBrief::parse(value);
    if (!step) invalidPrepared();
    const auto& references = step->sourceReferences;
    if (references.empty() && step->phase != "synthesize") invalidPrepared();
    if (references.size() > maximumSourceReferences) invalidPrepared();

    std::unordered_set<std::string> ids;
    std::unordered_set<std::string> segments;
    ids.reserve(references.size());
    segments.reserve(references.size());
    for (std::size_t index = 0; index < references.size(); ++index) {
        const JSValue& reference = references[index];
        if (reference.object() == nullptr) invalidPrepared();
        const JSValue* idValue = reference["id"];
        const std::string* id = idValue ? idValue->string() : nullptr;
        if (id == nullptr) invalidPrepared();
        if (step->phase) {
            if (!MeetingBriefOutput::isReferenceId(*id)) invalidPrepared();
        } else if (*id != "S" + std::to_string(index + 1)) {
            invalidPrepared();
        }
        if (!ids.insert(*id).second) invalidPrepared();

        const JSValue* segmentValue = reference["segmentId"];
        const std::string* segment = segmentValue ? segmentValue->string() : nullptr;
        if (segment == nullptr || segment->empty() || JSText::length(*segment) > maximumSegmentIdUnits ||
            JSText::hasControl(*segment)) {
            invalidPrepared();
        }
        const JSValue* sourceValue = reference["source"];
        const std::string* source = sourceValue ? sourceValue->string() : nullptr;
        if (source == nullptr || (*source != "microphone" && *source != "system-audio")) invalidPrepared();
        const auto start = finiteNumber(reference, "startMs");
        const auto end = finiteNumber(reference, "endMs");
        if (!start || *start < 0 || !end || *end < *start || *end > maximumEndMs) invalidPrepared();
        // The source name holds no NUL, so the joined key is unambiguous.
        if (!segments.insert(*source + '\0' + *segment).second) invalidPrepared();
    }
    budget.assertFits(step->system, step->prompt);
    return std::move(*step);
}

}  // namespace orvane
