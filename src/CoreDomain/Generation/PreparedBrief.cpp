/*
 * Reads a loosely typed step object into a PreparedBrief and answers questions about it. Parsing
 * stops at the first broken rule and returns nothing, so a caller gets no half-filled step. Source
 * references are stored as they came, which is why referenceIds has to cope with entries of any
 * shape.
 */
#include "CoreDomain/Generation/PreparedBrief.hpp"

#include "CoreJS/JSText.hpp"

namespace orvane {

namespace preparedbrief_detail {

// Trimming decides blankness alone; the text comes back with its outer whitespace intact.
std::optional<std::string> nonBlankText(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    if (text == nullptr || JSText::trimView(*text).empty()) return std::nullopt;
    return *text;
}

}  // namespace preparedbrief_detail

std::optional<PreparedBrief> PreparedBrief::parse(const JSValue& value) {
    using preparedbrief_detail::nonBlankText;
    if (value.object() == nullptr) return std::nullopt;
    const JSValue* templateId = value["templateId"];
    if (templateId == nullptr || templateId->string() == nullptr || *templateId->string() != "meeting-brief") {
        return std::nullopt;
    }
    const auto versionNumber = value.numberMember("templateVersion");
    // The comparison is made on the number as read, so 2.5 is refused and the cast below loses
    // nothing.
    if (!versionNumber || (*versionNumber != 2 && *versionNumber != 3)) return std::nullopt;

    PreparedBrief step;
    step.templateVersion = static_cast<std::int64_t>(*versionNumber);
    // A missing phase is fine, but a present one must be one of the two known words.
    if (const JSValue* phase = value["phase"]) {
        const std::string* text = phase->string();
        if (text == nullptr || (*text != "extract" && *text != "synthesize")) return std::nullopt;
        step.phase = *text;
    }
    auto system = nonBlankText(value["system"]);
    auto prompt = nonBlankText(value["prompt"]);
    if (!system || !prompt) return std::nullopt;
    step.system = std::move(*system);
    step.prompt = std::move(*prompt);

    const auto* warningList = value.arrayMember("warnings");
    if (warningList == nullptr || warningList->size() > maximumWarnings) return std::nullopt;
    for (const auto& warning : *warningList) {
        const std::string* text = warning.string();
        if (text == nullptr || JSText::length(*text) > maximumWarningUnits) return std::nullopt;
        step.warnings.push_back(*text);
    }
    const auto* referenceList = value.arrayMember("sourceReferences");
    if (referenceList == nullptr) return std::nullopt;
    step.sourceReferences = *referenceList;
    // Unlike phase, an outputKind that is not text is ignored rather than refused, and the step
    // then requests no title.
    if (const JSValue* kind = value["outputKind"]; kind != nullptr && kind->string() != nullptr) {
        step.outputKind = *kind->string();
    }
    if (const JSValue* budget = value["budget"]) step.budget = *budget;
    return step;
}

std::vector<std::string> PreparedBrief::referenceIds() const {
    std::vector<std::string> ids;
    ids.reserve(sourceReferences.size());
    for (const auto& reference : sourceReferences) {
        // "id" leads a reference as written: taken in place, no key lookup.
        const JSObject* object = reference.object();
        const JSValue* id = object && !object->keys().empty() && object->keys().front() == "id"
                                ? &object->values().front()
                                : reference["id"];
        const std::string* text = JSValue::stringOf(id);
        // An empty entry keeps the result aligned with sourceReferences: index 2 here is reference
        // 2 there.
        ids.push_back(text ? *text : std::string());
    }
    return ids;
}

bool PreparedBrief::requestsTitle() const {
    // A step without a phase also passes the last test, since an empty optional differs from any
    // text.
    return templateVersion == 3 && outputKind == "final" && phase != "extract";
}

bool PreparedBrief::requestsTitle(const JSObject& object) {
    const JSValue* version = object.get("templateVersion");
    const JSValue* kind = object.get("outputKind");
    const JSValue* phase = object.get("phase");
    // A version that is not a number compares unequal to 3.0 and ends here as well.
    if (version == nullptr || version->number() != 3.0) return false;
    if (kind == nullptr || kind->string() == nullptr || *kind->string() != "final") return false;
    return phase == nullptr || phase->string() == nullptr || *phase->string() != "extract";
}

}  // namespace orvane
