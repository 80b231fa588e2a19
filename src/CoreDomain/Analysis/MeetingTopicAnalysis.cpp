/*
 * Checks what goes to and comes back from topic analysis, and rebuilds accepted values member by
 * member instead of passing the input through. parseResult runs validateRequest again on the
 * request it is given, then uses the references found there to judge the citations in the result.
 * resolvePassages is a separate step that takes a stored chunk and joins its passages to its
 * request segments by reference. No state is kept between calls, and a broken rule ends the call
 * through refuse, so no partly checked value is returned.
 */
#include "CoreDomain/Analysis/MeetingTopicAnalysis.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "CoreDomain/Analysis/AnalysisRecordChecks.hpp"
#include "CoreDomain/Analysis/MeetingCategoryAnalysis.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane::MeetingTopicAnalysis {

namespace topic_analysis_detail {

// Being noreturn, it lets the checks below dereference a pointer or optional right after the test
// that refuses its absence.
[[noreturn]] void refuse() { throw AnalysisInvalid(std::string(invalidMessage)); }

}  // namespace topic_analysis_detail

using namespace topic_analysis_detail;

// An equal count plus the presence of each key proves there are no extra members, provided the
// keys listed are distinct: with "a" listed twice, an object holding "a" and "x" would pass. The
// returned reference points into value, which must outlive it.
const JSObject& record(const JSValue& value, std::initializer_list<std::string_view> keys) {
    const JSObject* object = value.object();
    if (object == nullptr || object->count() != keys.size()) refuse();
    for (std::string_view key : keys)
        if (!object->has(key)) refuse();
    return *object;
}

// Explicit ASCII ranges keep the answer independent of the locale and refuse any byte of a
// multi-byte character.
bool isReference(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

JSValue validateRequest(const JSValue& request) {
    const JSObject& object = record(request, {"schemaVersion", "locale", "segments"});
    const JSValue* segments = object.get("segments");
    // The array test comes first because the later operands dereference it. A schemaVersion that
    // isn't a number yields an empty optional, which differs from 1 and is refused.
    if (segments->array() == nullptr || object.get("schemaVersion")->number() != std::optional<double>(1) ||
        !JSValue::isText(object.get("locale"), "en-US") || segments->array()->empty() ||
        segments->array()->size() > 128)
        refuse();
    // The views point into the strings of request, which outlives this set.
    std::unordered_set<std::string_view> references;
    JSValue::Array normalized;
    normalized.reserve(segments->array()->size());
    for (const JSValue& segment : *segments->array()) {
        const JSObject& members = record(segment, {"reference", "text"});
        const JSValue* reference = members.get("reference");
        const JSValue* text = members.get("text");
        // insert reports false for a reference already seen, so two segments can't share one. Text
        // must be non-empty, but it isn't trimmed, so blanks alone pass.
        if (reference->string() == nullptr || !isReference(*reference->string()) ||
            !references.insert(*reference->string()).second || text->string() == nullptr || text->string()->empty())
            refuse();
        normalized.emplace_back(JSObject{{"reference", *reference}, {"text", *text}});
    }
    JSValue result(JSObject{
        {"schemaVersion", JSValue(1)}, {"locale", JSValue("en-US")}, {"segments", JSValue(std::move(normalized))}});
    // The limit counts bytes of the rebuilt compact JSON, with keys, quotes and escapes, not just
    // the segment texts. A request of few segments can therefore still be refused.
    if (result.compact().size() > maximumRequestBytes) refuse();
    return result;
}

// Checks the shared members first, then branches on status, since each outcome allows a different
// exact set of keys. An invalid request is refused even when the result reports a failure.
JSValue parseResult(const JSValue& result, const JSValue& request) {
    const JSValue checkedRequest = validateRequest(request);
    const JSObject* object = result.object();
    if (object == nullptr) refuse();
    const JSValue* schemaVersion = object->get("schemaVersion");
    const JSValue* duration = object->get("durationMs");
    // The accepted range is 0 to 86,400,000 ms, both included: 24 h × 3600 s × 1000.
    const std::optional<double> durationMs = object->numberMember("durationMs");
    if (schemaVersion == nullptr || schemaVersion->number() != std::optional<double>(3) ||
        !JSValue::isText(object->get("providerId"), "apple-foundation-models") ||
        !JSValue::isText(object->get("processingLocation"), "on-device") ||
        !JSValue::isText(object->get("useCase"), "general") ||
        !JSValue::isText(object->get("grounding"), "source-passages") || !durationMs || !std::isfinite(*durationMs) ||
        *durationMs < 0 || *durationMs > 86'400'000)
        refuse();
    JSObject normalized{{"schemaVersion", JSValue(3)},
                        {"providerId", JSValue("apple-foundation-models")},
                        {"processingLocation", JSValue("on-device")},
                        {"useCase", JSValue("general")},
                        {"grounding", JSValue("source-passages")},
                        {"durationMs", *duration}};
    const JSValue* status = object->get("status");
    if (JSValue::isText(status, "failed") || JSValue::isText(status, "unavailable")) {
        // message is the one optional member, so its presence picks the key list. A message that
        // is present but null is still refused below, because it isn't a string.
        const bool withMessage = object->has("message");
        if (withMessage)
            record(result, {"schemaVersion", "providerId", "processingLocation", "useCase", "grounding", "durationMs",
                            "status", "code", "message"});
        else
            record(result, {"schemaVersion", "providerId", "processingLocation", "useCase", "grounding", "durationMs",
                            "status", "code"});
        const JSValue* code = object->get("code");
        if (code->string() == nullptr || !MeetingCategoryAnalysis::isProviderCode(*code->string())) refuse();
        const JSValue* message = object->get("message");
        // Trimming serves only to detect a blank message; the text is kept with its outer
        // whitespace, which also counts towards the 1000.
        if (message != nullptr && (message->string() == nullptr || JSText::trimView(*message->string()).empty() ||
                                   JSText::length(*message->string()) > 1000))
            refuse();
        normalized.set("status", *status);
        normalized.set("code", *code);
        if (message != nullptr) normalized.set("message", *message);
        return JSValue(std::move(normalized));
    }

    // Any other status, or none, lands here and must prove to be "completed".
    record(result, {"schemaVersion", "providerId", "processingLocation", "useCase", "grounding", "durationMs", "status",
                    "isSubstantive", "tags"});
    const JSValue* tags = object->get("tags");
    const JSValue* substantive = object->get("isSubstantive");
    if (tags->array() == nullptr || !JSValue::isText(status, "completed") || !substantive->boolean()) refuse();
    // isSubstantive must agree with the tags: true needs one to three, false needs none. True with
    // an empty list gives true == true and is refused, as is false with one tag.
    if (tags->array()->size() > 3 || *substantive->boolean() == tags->array()->empty()) refuse();
    std::unordered_set<std::string_view> references;
    // These views point into checkedRequest, so that local must live until the citations are
    // checked.
    for (const JSValue& segment : *checkedRequest["segments"]->array())
        references.insert(*segment["reference"]->string());
    // Owns its strings because each normalised label is moved away below. Comparing normalised
    // forms refuses two labels that differ only before normalisation.
    std::unordered_set<std::string> labels;
    JSValue::Array normalizedTags;
    for (const JSValue& tag : *tags->array()) {
        const JSObject& members = record(tag, {"label", "references"});
        const JSValue* label = members.get("label");
        if (label->string() == nullptr) refuse();
        std::optional<std::string> normalizedLabel = AnalysisRecordChecks::topicPassageLabel(*label->string());
        if (!normalizedLabel || !labels.insert(*normalizedLabel).second) refuse();
        const JSValue* cited = members.get("references");
        if (cited->array() == nullptr || cited->array()->empty() || cited->array()->size() > 3) refuse();
        std::vector<std::string> texts;
        for (const JSValue& entry : *cited->array()) {
            // The compact text gives entries of any kind a comparable form. The list is new for
            // each tag, so two tags may cite the same segment, but one tag can't cite it twice.
            std::string text = entry.compact();
            if (std::find(texts.begin(), texts.end(), text) != texts.end()) refuse();
            texts.push_back(std::move(text));
            if (entry.string() == nullptr || !references.contains(*entry.string())) refuse();
        }
        normalizedTags.emplace_back(JSObject{{"label", JSValue(std::move(*normalizedLabel))}, {"references", *cited}});
    }
    normalized.set("status", JSValue("completed"));
    normalized.set("isSubstantive", *substantive);
    normalized.set("tags", JSValue(std::move(normalizedTags)));
    return JSValue(std::move(normalized));
}

// Doesn't run validateRequest on the chunk; it checks only the entries the references lead to. An
// empty reference list gives an empty result whatever the chunk holds.
std::vector<JSValue> resolvePassages(const JSValue& chunk, const std::vector<JSValue>& references) {
    std::unordered_set<std::string> distinct;
    for (const JSValue& reference : references)
        if (!distinct.insert(reference.compact()).second) refuse();
    // A missing or malformed list reads as empty, so the first lookup in it refuses. The object is
    // static so that the references bound below stay valid.
    static const JSValue::Array none;
    const JSValue* passageList = chunk["references"];
    const JSValue::Array& passages =
        passageList != nullptr && passageList->array() != nullptr ? *passageList->array() : none;
    const JSValue* request = chunk["request"];
    const JSValue* segmentList = request != nullptr ? (*request)["segments"] : nullptr;
    const JSValue::Array& segments =
        segmentList != nullptr && segmentList->array() != nullptr ? *segmentList->array() : none;
    // The one object of the list whose "reference" equals the reference.
    const auto single = [](const JSValue::Array& list, const JSValue& reference) -> const JSObject& {
        const JSObject* found = nullptr;
        for (const JSValue& entry : list) {
            const JSValue* named = entry["reference"];
            if (entry.object() == nullptr || named == nullptr || !(*named == reference)) continue;
            // Searching on after a match is what exposes a second entry with the same reference;
            // an ambiguous match is refused rather than settled by order.
            if (found != nullptr) refuse();
            found = entry.object();
        }
        if (found == nullptr) refuse();
        return *found;
    };
    std::vector<JSValue> resolved;
    resolved.reserve(references.size());
    for (const JSValue& reference : references) {
        const JSObject& passage = single(passages, reference);
        const JSObject& segment = single(segments, reference);
        const JSValue* text = segment.get("text");
        const JSValue* textStart = passage.get("textStart");
        const JSValue* textEnd = passage.get("textEnd");
        // The passage's span must be as long as the segment text, in the units of JSText::length.
        // For "hello world", textStart 120 and textEnd 131 fit, as 131 − 120 = 11; an end of 130
        // is refused.
        if (text == nullptr || text->string() == nullptr || textStart == nullptr || !textStart->number() ||
            textEnd == nullptr || !textEnd->number() ||
            *textEnd->number() - *textStart->number() != static_cast<double>(JSText::length(*text->string())))
            refuse();
        resolved.emplace_back(passage.setting("text", *text));
    }
    return resolved;
}

}  // namespace orvane::MeetingTopicAnalysis
