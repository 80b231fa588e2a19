/*
 * Builds the JSON Schema object for a brief answer out of small helpers, each returning a fresh
 * fragment. Text, reference lists and nullable names combine into fact objects, which
 * briefSchemaList wraps as bounded arrays. The public method then joins those lists under one
 * closed object. Nothing is shared between calls, so the same flag gives the same schema each
 * time.
 */
#include "CoreDomain/Generation/MeetingBriefSchema.hpp"

namespace orvane {

namespace {

JSValue briefSchemaText() {
    return JSValue::obj({{"type", JSValue("string")}, {"minLength", JSValue(1)}, {"maxLength", JSValue(800)}});
}

// Between one and eight citations such as S1 or S99999. The pattern refuses S0, S01 and S100000,
// because the first digit must be 1 to 9 and at most four more may follow.
JSValue briefSchemaReferences() {
    return JSValue::obj(
        {{"type", JSValue("array")},
         {"minItems", JSValue(1)},
         {"maxItems", JSValue(8)},
         {"items", JSValue::obj({{"type", JSValue("string")}, {"pattern", JSValue("^S[1-9][0-9]{0,4}$")}})}});
}

// The length limits of JSON Schema apply to strings alone, so null passes and stands for an
// unknown value, while an empty string is refused.
JSValue briefSchemaName() {
    return JSValue::obj({{"type", JSValue(JSValue::Array{JSValue("string"), JSValue("null")})},
                         {"minLength", JSValue(1)},
                         {"maxLength", JSValue(160)}});
}

JSValue briefSchemaStrings(std::initializer_list<const char*> names) {
    JSValue::Array out;
    for (const char* name : names) out.emplace_back(name);
    return JSValue(std::move(out));
}

JSValue briefSchemaList(JSValue item) {
    return JSValue::obj({{"type", JSValue("array")}, {"maxItems", JSValue(16)}, {"items", std::move(item)}});
}

JSValue briefSchemaFacts() {
    return briefSchemaList(JSValue::obj(
        {{"type", JSValue("object")},
         {"additionalProperties", JSValue(false)},
         {"required", briefSchemaStrings({"text", "references"})},
         {"properties", JSValue::obj({{"text", briefSchemaText()}, {"references", briefSchemaReferences()}})}}));
}

}  // namespace

JSValue MeetingBriefSchema::schema(bool includeTitle) {
    JSValue required = briefSchemaStrings({"schemaVersion", "summary", "decisions", "actionItems", "openQuestions"});
    // A required suggestedTitle may still be null: the tool has to give the key but need not
    // propose a title. The same flag adds the property below, and both must change together
    // because additionalProperties is false.
    if (includeTitle) required.array()->emplace_back("suggestedTitle");
    const JSValue action = JSValue::obj({{"type", JSValue("object")},
                                         {"additionalProperties", JSValue(false)},
                                         {"required", briefSchemaStrings({"text", "references", "owner", "deadline"})},
                                         {"properties", JSValue::obj({{"text", briefSchemaText()},
                                                                      {"references", briefSchemaReferences()},
                                                                      {"owner", briefSchemaName()},
                                                                      {"deadline", briefSchemaName()}})}});
    std::optional<JSValue> title;
    if (includeTitle) title = JSValue::obj({{"type", JSValue(JSValue::Array{JSValue("string"), JSValue("null")})}});
    const JSValue properties =
        JSValue::obj({{"schemaVersion", JSValue::obj({{"type", JSValue("integer")}, {"const", JSValue(1)}})},
                      {"suggestedTitle", title},
                      {"summary", briefSchemaFacts()},
                      {"decisions", briefSchemaFacts()},
                      {"openQuestions", briefSchemaFacts()},
                      {"actionItems", briefSchemaList(action)}});
    return JSValue::obj({{"type", JSValue("object")},
                         {"additionalProperties", JSValue(false)},
                         {"required", std::move(required)},
                         {"properties", properties}});
}

}  // namespace orvane
