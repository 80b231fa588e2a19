/*
 * Checks and decodes appearance documents and the requests that carry them. A document is upgraded
 * if it is version 1, checked against the schema, decoded, and then held to rules on sticker
 * bounds, unique ids and the total of points. Requests must have an exact set of members and a
 * well-formed revision before their content is looked at. One schema validator, built on first
 * use, serves every parse.
 */
#include "CoreDomain/Setup/AppearanceDomain.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <set>

namespace orvane::AppearanceDomain {

namespace appearance_domain_detail {

struct LazyValidator {
    std::once_flag once;
    std::optional<WireSchemaValidator> validator;
    std::exception_ptr failure;
};

LazyValidator& lazyValidator() {
    static LazyValidator lazy;
    // The error is caught inside the callable, so the flag counts as done and construction is not
    // tried again; an exception leaving call_once would let the next caller retry.
    std::call_once(lazy.once, [] {
        try {
            lazy.validator.emplace();
        } catch (...) {
            lazy.failure = std::current_exception();
        }
    });
    return lazy;
}

[[noreturn]] void fail(const char* message, int code) { throw AppearanceStoreError(message, code); }

bool isLowerHexDigest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace appearance_domain_detail

const WireSchemaValidator& validator() {
    auto& lazy = appearance_domain_detail::lazyValidator();
    if (lazy.failure) std::rethrow_exception(lazy.failure);
    return *lazy.validator;
}

void prepare() { (void)validator(); }

// Takes the value by copy because the upgrade edits it in place.
Appearance parse(JSONValue value) {
    using appearance_domain_detail::fail;
    const WireSchemaValidator& schema = validator();

    const JSONValue* version = value["schemaVersion"];
    // Version 1 must pass its own schema before it is touched. The three members set here then let
    // it take the same path as a version 2 document, including the second schema check.
    if (version && version->number() == 1.0) {
        JSONValue::Object* object = value.mutableObject();
        if (!schema.accepts(value, "LegacyAppearance") || !object) fail(AppearanceStoreError::unsupportedValue, -32602);
        (*object)["schemaVersion"] = JSONValue(2);
        (*object)["background"] = JSONValue("composition");
        (*object)["font"] = JSONValue("system");
    }
    if (!schema.accepts(value, "Appearance")) fail(AppearanceStoreError::unsupportedValue, -32602);
    Appearance document = Appearance::decode(value);

    // Shared by both loops, so a stroke may not reuse the id of a sticker either.
    std::set<std::string, std::less<>> seen;
    for (const AppearanceSticker& sticker : document.stickers) {
        // The order of the operations is part of the rule: it decides the edge cases.
        const double across = sticker.x + sticker.size;
        // A quarter of the size is added to y: size 0.2 at y 0.95 gives 1.0 and passes, while y
        // 0.96 gives 1.01 and is refused.
        const double down = sticker.size * 160.0 / 640.0 + sticker.y;
        // Written as negated comparisons so that a NaN is refused too.
        if (!(across <= 1.000000001) || !(down <= 1.000000001)) fail(AppearanceStoreError::unsupportedValue, -32602);
        if (!seen.insert(sticker.id).second) fail(AppearanceStoreError::duplicateDecoration, -32000);
    }
    std::size_t points = 0;
    for (const AppearanceStroke& stroke : document.strokes) {
        if (!seen.insert(stroke.id).second) fail(AppearanceStoreError::duplicateDecoration, -32000);
        points += stroke.points.size();
    }
    // The limit is on the sum over all strokes: 20,000 points pass, 20,001 do not.
    if (points > maximumPoints) fail(AppearanceStoreError::tooManyPoints, -32000);
    return document;
}

const JSONValue::Object& record(const JSONValue& params, std::initializer_list<std::string_view> keys) {
    using appearance_domain_detail::fail;
    const JSONValue::Object* object = params.object();
    if (!object) fail(AppearanceStoreError::invalidRequest, -32602);
    // Equal size plus every key present means no extra member, provided `keys` has no repeats.
    bool exact = object->size() == keys.size();
    for (std::string_view key : keys) exact = exact && object->contains(key);
    if (!exact) fail(AppearanceStoreError::unsupportedFields, -32602);
    return *object;
}

std::string revision(const JSONValue* value) {
    const std::string* text = value ? value->string() : nullptr;
    if (!text || !appearance_domain_detail::isLowerHexDigest(*text))
        appearance_domain_detail::fail(AppearanceStoreError::reloadBeforeSaving, -32602);
    return *text;
}

SaveRequest saveRequest(const JSONValue& params) {
    record(params, {"appearance", "expectedRevision"});
    // Outside the try, so a bad revision keeps its own reload message instead of the
    // unsupported-value one.
    std::string expected = revision(params["expectedRevision"]);
    try {
        return SaveRequest{parse(*params["appearance"]), std::move(expected)};
    } catch (...) {
        appearance_domain_detail::fail(AppearanceStoreError::unsupportedValue, -32602);
    }
}

std::string recoveryRevision(const JSONValue& params) {
    record(params, {"expectedRevision"});
    return revision(params["expectedRevision"]);
}

}  // namespace orvane::AppearanceDomain
