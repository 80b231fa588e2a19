/*
 * Decides whether a JSON value fits a named definition of a schema document. Construction takes
 * ownership of the document, finds its definitions and compiles its patterns; after that the
 * shared state is const and checks just read it. A check looks up the definition and recurses
 * through value and schema together, with strings and objects handled by their own helpers.
 * Schemas that say too little, such as one with keywords but no type, are refused, and so is a
 * value whose check throws a standard exception.
 */
#include "CoreProtocol/WireSchemaValidator.hpp"

#include <cmath>
#include <exception>
#include <map>
#include <string>
#include <variant>

#include "CoreJS/JSRegExp.hpp"
#include "CoreProtocol/ProtocolResources.hpp"
#include "CoreProtocol/WireTypes.hpp"

namespace orvane {

namespace {

// The outermost schema has depth 0, so 64 levels may nest. References count as levels too, so a
// definition that refers to itself ends in a refusal instead of exhausting the stack.
constexpr int maximumDepth = 63;
constexpr std::string_view refPrefix = "#/$defs/";
// Recognised by its exact text, so that the regular expression need not run over long strings that
// the base64 check has already covered.
constexpr std::string_view standardBase64Pattern =
    "^$|^(?:[0-9a-zA-Z+/]{4})*(?:(?:[0-9a-zA-Z+/]{2}==)|(?:[0-9a-zA-Z+/]{3}=))?$";

// Counts UTF-16 units without converting. Continuation bytes add nothing, a lead byte adds one,
// and the lead of a four-byte character adds a second for its surrogate pair: C3 A9 counts 1 and
// F0 9F 98 80 counts 2.
std::size_t schemaUTF16Length(std::string_view text) noexcept {
    std::size_t length = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++length;
        if (c >= 0xF0) ++length;
    }
    return length;
}

// Keywords are ASCII and looked up exactly: a miss must stay cheap, since
// most keywords are missing from most schemas.
const JSONValue* keyword(const JSONValue& schema, std::string_view key) noexcept {
    const JSONValue::Object* object = schema.object();
    if (object == nullptr) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}

// A keyword that is missing and one that is not a number look the same here, so callers then apply
// no bound.
std::optional<double> numberKeyword(const JSONValue& schema, std::string_view key) noexcept {
    const JSONValue* member = keyword(schema, key);
    return member == nullptr ? std::nullopt : member->number();
}

bool isText(const JSONValue* value, std::string_view text) noexcept {
    return value != nullptr && value->string() != nullptr && *value->string() == text;
}

}  // namespace

// Holds the document together with a pointer into it, so an instance must stay where it was built:
// a copy or move could leave the pointer aimed at another document. The validator keeps it behind
// a shared pointer to const, which also lets many validators use one instance.
struct WireSchemaValidator::Schema {
    JSONValue document;
    const JSONValue::Object* definitions = nullptr;
    // Every "pattern" text of the document, compiled once; null when the
    // engine refused it, which refuses every text.
    std::map<std::string, std::shared_ptr<const JSRegExp>, std::less<>> patterns;

    // Out of line: GCC 12 at -O3 misreads the inlined move of the variant.
    [[gnu::noinline]] explicit Schema(JSONValue doc) : document(std::move(doc)) {
        // Reads the member and not the parameter, which has been moved from by now. The pointer
        // kept below must lead into the document that this object owns.
        const JSONValue* defs = document["$defs"];
        if (defs == nullptr || defs->object() == nullptr) throw WireValidationError(WireValidationError::missingSchema);
        definitions = defs->object();
        collectPatterns(document);
    }

    // Visits the whole tree, including parts no definition reaches. A property that happens to be
    // named "pattern" has a schema object as its value, so it is not compiled but is still
    // searched.
    void collectPatterns(const JSONValue& value) {
        if (const auto* array = value.array()) {
            for (const JSONValue& element : *array) collectPatterns(element);
            return;
        }
        const auto* object = value.object();
        if (object == nullptr) return;
        for (const auto& [key, member] : *object) {
            if (key == "pattern" && member.string() != nullptr && !patterns.contains(*member.string())) {
                std::shared_ptr<const JSRegExp> compiled;
                try {
                    compiled = std::make_shared<const JSRegExp>(*member.string());
                } catch (const std::exception&) {
                }
                // Stored even when compiling failed. The null entry keeps the same text from being
                // compiled again where it recurs.
                patterns.emplace(*member.string(), std::move(compiled));
            }
            collectPatterns(member);
        }
    }

    // The first match must start at the first character and end at the last.
    bool matches(std::string_view pattern, std::string_view text) const noexcept {
        auto it = patterns.find(pattern);
        if (it == patterns.end() || !it->second) return false;
        try {
            // The match found first decides; no longer one is sought. With the pattern a|ab and
            // the text "ab" the engine matches "a", whose size 1 differs from 2, so the text is
            // refused.
            auto match = it->second->exec(text);
            return match && match->index == 0 && !match->groups.empty() && match->groups[0] &&
                   match->groups[0]->size() == text.size();
        } catch (const std::exception&) {
            return false;
        }
    }

    // Keywords are tried in a fixed order, and the first of "$ref", "anyOf" and "oneOf" that has
    // the expected form decides alone: its sibling keywords are not looked at. "const" and "enum"
    // can only refuse, and what passes them goes on to the type. A type override stands in for the
    // schema's own "type" while one entry of a type list is tried.
    bool accepts(const JSONValue& value, const JSONValue& schema, int depth, const JSONValue* typeOverride) const {
        if (depth > maximumDepth) return false;
        const JSONValue::Object* keywords = schema.object();
        if (keywords == nullptr) return false;
        // A schema that is empty or holds just a description accepts any value. This has to come
        // before the type check, which would refuse it for having no type.
        bool onlyDescription = typeOverride == nullptr;
        for (const auto& [key, member] : *keywords) {
            if (key != "description") {
                onlyDescription = false;
                break;
            }
        }
        if (onlyDescription) return true;
        int next = depth + 1;

        // A "$ref" that is not a string is passed over as if absent, but a string that leads
        // outside the definitions, or to a name not among them, refuses the value.
        if (const JSONValue* ref = keyword(schema, "$ref"); ref != nullptr && ref->string() != nullptr) {
            std::string_view target = *ref->string();
            if (!target.starts_with(refPrefix)) return false;
            auto definition = definitions->find(target.substr(refPrefix.size()));
            return definition != definitions->end() && accepts(value, definition->second, next, nullptr);
        }
        if (const JSONValue* anyOf = keyword(schema, "anyOf"); anyOf != nullptr && anyOf->array() != nullptr) {
            for (const JSONValue& alternative : *anyOf->array()) {
                if (accepts(value, alternative, next, nullptr)) return true;
            }
            return false;
        }
        if (const JSONValue* oneOf = keyword(schema, "oneOf"); oneOf != nullptr && oneOf->array() != nullptr) {
            // All alternatives are tried, since a second match must turn the answer back to a
            // refusal. An empty list accepts nothing.
            int accepted = 0;
            for (const JSONValue& alternative : *oneOf->array()) {
                if (accepts(value, alternative, next, nullptr)) ++accepted;
            }
            return accepted == 1;
        }
        if (const JSONValue* constant = keyword(schema, "const"); constant != nullptr && !(value == *constant))
            return false;
        if (const JSONValue* choices = keyword(schema, "enum"); choices != nullptr && choices->array() != nullptr) {
            bool found = false;
            for (const JSONValue& choice : *choices->array()) {
                if (value == choice) {
                    found = true;
                    break;
                }
            }
            if (!found) return false;
        }

        const JSONValue* type = typeOverride != nullptr ? typeOverride : keyword(schema, "type");
        // "const" or "enum" alone is not enough: {"const": "a"} without a type refuses even "a".
        if (type == nullptr) return false;
        if (const auto* types = type->array()) {
            // Retries the same schema with one entry of the list as its type. For ["string",
            // "null"] and a null value, the first round fails in the string check and the second
            // accepts. The other keywords are checked again in each round.
            for (const JSONValue& element : *types) {
                if (accepts(value, schema, next, &element)) return true;
            }
            return false;
        }
        const std::string* name = type->string();
        if (name == nullptr) return false;

        if (*name == "null") return value.isNull();
        if (*name == "boolean") return value.kind() == JSONValue::Kind::Bool;
        if (*name == "string") return acceptsString(value, schema);
        if (*name == "number" || *name == "integer") {
            auto number = value.number();
            if (!number || !std::isfinite(*number)) return false;
            // Integers are judged by value and not by spelling: 2.0 passes and 2.5 does not. The
            // test concerns the fraction alone; a range must come from the bounds below.
            if (*name == "integer" && std::trunc(*number) != *number) return false;
            if (auto bound = numberKeyword(schema, "minimum"); bound && *number < *bound) return false;
            if (auto bound = numberKeyword(schema, "maximum"); bound && *number > *bound) return false;
            if (auto bound = numberKeyword(schema, "exclusiveMinimum"); bound && *number <= *bound) return false;
            if (auto bound = numberKeyword(schema, "exclusiveMaximum"); bound && *number >= *bound) return false;
            return true;
        }
        if (*name == "array") {
            const auto* elements = value.array();
            const JSONValue* items = keyword(schema, "items");
            // An array schema must describe its elements; without "items" even an empty array is
            // refused.
            if (elements == nullptr || items == nullptr) return false;
            auto count = static_cast<double>(elements->size());
            if (auto bound = numberKeyword(schema, "minItems"); bound && *bound > count) return false;
            if (auto bound = numberKeyword(schema, "maxItems"); bound && *bound < count) return false;
            for (const JSONValue& element : *elements) {
                if (!accepts(element, *items, next, nullptr)) return false;
            }
            return true;
        }
        if (*name == "object") return acceptsObject(value, schema, next);
        return false;
    }

    // Has two paths: base64 text, whose length is counted in encoded characters, and ordinary
    // text, whose length is counted in UTF-16 units.
    bool acceptsString(const JSONValue& value, const JSONValue& schema) const {
        const std::string* text = value.string();
        if (text == nullptr) return false;
        const JSONValue* format = keyword(schema, "format");
        const JSONValue* pattern = keyword(schema, "pattern");
        if (isText(format, "base64") || keyword(schema, "contentEncoding") != nullptr) {
            // Either keyword selects the base64 path, but both must then say base64. A schema with
            // just one of them refuses all strings.
            if (!isText(format, "base64") || !isText(keyword(schema, "contentEncoding"), "base64")) return false;
            // This is the size of the encoded text, not of the decoded bytes: "TQ==" counts 4
            // although it holds one byte. Bytes and characters agree, because anything but ASCII
            // fails the base64 check below.
            auto length = static_cast<double>(text->size());
            if (auto bound = numberKeyword(schema, "minLength"); bound && length < *bound) return false;
            if (auto bound = numberKeyword(schema, "maxLength"); bound && length > *bound) return false;
            if (!wireIsBase64(*text)) return false;
            if (pattern != nullptr && pattern->string() != nullptr && *pattern->string() != standardBase64Pattern &&
                !matches(*pattern->string(), *text)) {
                return false;
            }
            return true;
        }
        auto length = static_cast<double>(schemaUTF16Length(*text));
        if (auto bound = numberKeyword(schema, "minLength"); bound && length < *bound) return false;
        if (auto bound = numberKeyword(schema, "maxLength"); bound && length > *bound) return false;
        if (pattern != nullptr && pattern->string() != nullptr && !matches(*pattern->string(), *text)) return false;
        // Other format names put no further condition on the text.
        if (isText(format, "date-time")) return ISODateTime::isValid(*text);
        return true;
    }

    // Takes the depth already raised by the caller and passes it on unchanged, so a member lies
    // one level below its object.
    bool acceptsObject(const JSONValue& value, const JSONValue& schema, int next) const {
        const JSONValue::Object* members = value.object();
        if (members == nullptr) return false;
        const JSONValue* properties = keyword(schema, "properties");
        if (properties != nullptr && properties->object() == nullptr) properties = nullptr;
        const JSONValue* additional = keyword(schema, "additionalProperties");
        // An object schema must either list properties or give a schema for the additional ones.
        // One with neither refuses all objects, even empty ones.
        if (properties == nullptr && (additional == nullptr || additional->object() == nullptr)) return false;
        if (const JSONValue* required = keyword(schema, "required");
            required != nullptr && required->array() != nullptr) {
            for (const JSONValue& entry : *required->array()) {
                // Presence is what counts: a required member may be null here, and its own schema
                // then decides. An entry that is not a string refuses the value.
                if (entry.string() == nullptr || value[*entry.string()] == nullptr) return false;
            }
        }
        const JSONValue* propertyNames = keyword(schema, "propertyNames");
        for (const auto& [key, member] : *members) {
            // A listed property is judged by its own schema alone, so "additionalProperties" and
            // "propertyNames" do not touch it.
            if (const JSONValue* property = properties != nullptr ? (*properties)[key] : nullptr) {
                if (!accepts(member, *property, next, nullptr)) return false;
                continue;
            }
            // Without the keyword, members that are not listed are let through unchecked. When it
            // is present but not an object, false refuses them and other values let them through.
            if (additional == nullptr) continue;
            if (additional->object() == nullptr) {
                if (additional->boolean() == std::optional<bool>(false)) return false;
                continue;
            }
            // Names are checked just for members that the additional schema covers. The key is
            // wrapped as a JSON string so that an ordinary string schema can judge it.
            if (propertyNames != nullptr && !accepts(JSONValue(key), *propertyNames, next, nullptr)) return false;
            if (!accepts(member, *additional, next, nullptr)) return false;
        }
        return true;
    }
};

WireSchemaValidator::WireSchemaValidator() {
    // Loaded once per process; a failure is kept and thrown again.
    static const std::variant<std::shared_ptr<const Schema>, std::exception_ptr> loaded =
        []() -> std::variant<std::shared_ptr<const Schema>, std::exception_ptr> {
        // The exception is caught so that the static finishes its initialisation. If it escaped,
        // the next construction would run the load again.
        try {
            return std::make_shared<const Schema>(JSONValue::parse(protocolResourceText("core.schema", "json")));
        } catch (...) {
            return std::current_exception();
        }
    }();
    if (const auto* failure = std::get_if<std::exception_ptr>(&loaded)) std::rethrow_exception(*failure);
    schema_ = std::get<std::shared_ptr<const Schema>>(loaded);
}

WireSchemaValidator::WireSchemaValidator(JSONValue document)
    : schema_(std::make_shared<const Schema>(std::move(document))) {}

bool WireSchemaValidator::accepts(const JSONValue& value, std::string_view definition) const noexcept {
    try {
        auto it = schema_->definitions->find(definition);
        if (it == schema_->definitions->end()) return false;
        // Starts at depth 0 with no type override. An exception inside, such as a failed
        // allocation, ends as a refusal in the handler below.
        return schema_->accepts(value, it->second, 0, nullptr);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace orvane
