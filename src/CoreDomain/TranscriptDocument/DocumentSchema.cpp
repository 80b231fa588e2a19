#include "CoreDomain/TranscriptDocument/DocumentSchema.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace document_schema_detail {

constexpr double largestSafeInteger = 9007199254740991.0;

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

bool acceptsNumber(const DocumentSchema::Number& rule, double number) {
    if (!std::isfinite(number)) return false;
    // -0 is a whole number and not below a minimum of 0.
    if (rule.integer && (std::trunc(number) != number || std::fabs(number) > largestSafeInteger)) return false;
    if (rule.minimum && number < *rule.minimum) return false;
    if (rule.positive && !(number > 0)) return false;
    if (rule.maximum && number > *rule.maximum) return false;
    return true;
}

bool namesField(const std::vector<DocumentSchema::Field>& fields, std::string_view key) {
    for (const DocumentSchema::Field& field : fields) {
        if (field.key == key) return true;
    }
    return false;
}

// The non-strict object rule that parsing the value by this schema comes down
// to, directly or through the variant a discriminated union picks; none
// otherwise.
const DocumentSchema::Object* looseObject(const DocumentSchema& schema, const JSValue& value) {
    if (const auto* object = std::get_if<DocumentSchema::Object>(&schema.schemaCase())) {
        return object->strict ? nullptr : object;
    }
    const auto* union_ = std::get_if<DocumentSchema::Discriminated>(&schema.schemaCase());
    if (!union_) return nullptr;
    const JSValue* discriminator = value[union_->key];
    if (!discriminator) return nullptr;
    for (const DocumentSchema::Ptr& variant : union_->variants) {
        const auto* object = std::get_if<DocumentSchema::Object>(&variant->schemaCase());
        if (!object) continue;
        for (const DocumentSchema::Field& field : object->fields) {
            if (field.key != union_->key) continue;
            // The first variant whose key field accepts is the one parsed.
            JSValue ignored;
            if (!field.schema->tryParse(*discriminator, ignored)) break;
            return object->strict ? nullptr : object;
        }
    }
    return nullptr;
}

// Merges b into a. `changed` false: the result is a itself and `out` is untouched.
bool mergeNode(const JSValue& a, const JSValue& b, JSValue& out, bool& changed) {
    changed = false;
    // A value merged with itself is itself.
    if (&a == &b) return true;
    const JSValue::Array* left = a.array();
    const JSValue::Array* right = b.array();
    if (left && right) {
        if (left->size() != right->size()) return false;
        std::vector<std::pair<std::size_t, JSValue>> replaced;
        for (std::size_t index = 0; index < left->size(); ++index) {
            JSValue element;
            bool elementChanged = false;
            if (!mergeNode((*left)[index], (*right)[index], element, elementChanged)) return false;
            if (elementChanged) replaced.emplace_back(index, std::move(element));
        }
        if (replaced.empty()) return true;
        JSValue::Array merged = *left;
        for (auto& [index, element] : replaced) merged[index] = std::move(element);
        out = JSValue(std::move(merged));
        changed = true;
        return true;
    }
    const JSObject* first = a.object();
    const JSObject* second = b.object();
    if (first && second) {
        std::vector<std::pair<std::string_view, JSValue>> replaced;
        for (auto [key, value] : second->entries()) {
            const JSValue* existing = first->get(key);
            if (!existing) {
                replaced.emplace_back(key, value);
                continue;
            }
            JSValue member;
            bool memberChanged = false;
            if (!mergeNode(*existing, value, member, memberChanged)) return false;
            if (memberChanged) replaced.emplace_back(key, std::move(member));
        }
        if (replaced.empty()) return true;
        // Existing keys keep their place, new ones are appended.
        JSObject merged = *first;
        for (auto& [key, value] : replaced) merged.set(key, std::move(value));
        out = JSValue(std::move(merged));
        changed = true;
        return true;
    }
    return JSValue::printsAlike(a, b);
}

// Shared members (one reference copied into every span, say) are checked
// once per parse. Rules are pure and shared members never change in place,
// so a rule accepts every copy alike; each entry keeps a copy of its object,
// so its members cannot be freed and their address reused while remembered.
// Entries last only as long as the outermost parse.
class AcceptedShared {
public:
    bool has(const DocumentSchema::Object& rule, const JSObject& object) const noexcept {
        const Entry& entry = entries_[slot(rule, object)];
        return entry.rule == &rule && entry.object.sharesValuesWith(object);
    }
    void add(const DocumentSchema::Object& rule, const JSObject& object) {
        Entry& entry = entries_[slot(rule, object)];
        entry.rule = &rule;
        entry.object = object;
        used_ = true;
    }
    void enter() noexcept { ++depth_; }
    void leave() noexcept {
        if (--depth_ != 0 || !used_) return;
        for (Entry& entry : entries_) {
            entry.rule = nullptr;
            entry.object = JSObject();
        }
        used_ = false;
    }

private:
    struct Entry {
        const DocumentSchema::Object* rule = nullptr;
        JSObject object;
    };
    static constexpr unsigned slotBits = 6;
    static std::size_t slot(const DocumentSchema::Object& rule, const JSObject& object) noexcept {
        const auto members = reinterpret_cast<std::uintptr_t>(object.values().data());
        const auto mixed = (members ^ (reinterpret_cast<std::uintptr_t>(&rule) >> 4)) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(mixed >> (64 - slotBits));
    }

    std::array<Entry, std::size_t{1} << slotBits> entries_;
    std::size_t depth_ = 0;
    bool used_ = false;
};

thread_local AcceptedShared acceptedShared;

struct OuterParse {
    OuterParse() noexcept { acceptedShared.enter(); }
    ~OuterParse() { acceptedShared.leave(); }
    OuterParse(const OuterParse&) = delete;
    OuterParse& operator=(const OuterParse&) = delete;
};

// What the caller of the outermost parse already knows accepted; none
// outside such a parse.
thread_local const DocumentSchema::Accepted* knownAccepted = nullptr;

struct KnownDuring {
    explicit KnownDuring(const DocumentSchema::Accepted* known) noexcept : previous(knownAccepted) {
        knownAccepted = known;
    }
    ~KnownDuring() { knownAccepted = previous; }
    KnownDuring(const KnownDuring&) = delete;
    KnownDuring& operator=(const KnownDuring&) = delete;
    const DocumentSchema::Accepted* previous;
};

}  // namespace document_schema_detail

namespace {
DocumentSchema::Ptr makeDocumentSchema(DocumentSchema::Case schemaCase) {
    return std::make_shared<const DocumentSchema>(std::move(schemaCase));
}
}  // namespace

DocumentSchema::Ptr DocumentSchema::string(std::int64_t min, std::int64_t max, TextCheck check) {
    return makeDocumentSchema(String{min, max, std::move(check)});
}
DocumentSchema::Ptr DocumentSchema::number(bool integer, std::optional<double> minimum, bool positive,
                                           std::optional<double> maximum) {
    return makeDocumentSchema(Number{integer, minimum, positive, maximum});
}
DocumentSchema::Ptr DocumentSchema::literal(JSValue value) { return makeDocumentSchema(Literal{std::move(value)}); }
DocumentSchema::Ptr DocumentSchema::enumeration(std::vector<std::string> members) {
    return makeDocumentSchema(Enumeration{std::move(members)});
}
DocumentSchema::Ptr DocumentSchema::nullable(Ptr inner) { return makeDocumentSchema(Nullable{std::move(inner)}); }
DocumentSchema::Ptr DocumentSchema::array(Ptr element, std::int64_t min, std::optional<std::int64_t> max) {
    return makeDocumentSchema(Array{std::move(element), min, max});
}
DocumentSchema::Ptr DocumentSchema::object(std::vector<Field> fields, bool strict) {
    return makeDocumentSchema(Object{std::move(fields), strict});
}
DocumentSchema::Ptr DocumentSchema::discriminated(std::string key, std::vector<Ptr> variants) {
    return makeDocumentSchema(Discriminated{std::move(key), std::move(variants)});
}
DocumentSchema::Ptr DocumentSchema::intersection(Ptr first, Ptr second) {
    return makeDocumentSchema(Intersection{std::move(first), std::move(second)});
}
DocumentSchema::Ptr DocumentSchema::refine(Ptr inner, Predicate predicate) {
    return makeDocumentSchema(Refine{std::move(inner), std::move(predicate)});
}
DocumentSchema::Ptr DocumentSchema::custom(Conversion conversion) {
    return makeDocumentSchema(Custom{std::move(conversion)});
}
DocumentSchema::Ptr DocumentSchema::boolean() { return makeDocumentSchema(Boolean{}); }
DocumentSchema::Ptr DocumentSchema::null() { return makeDocumentSchema(Null{}); }

JSValue DocumentSchema::parse(const JSValue& value) const {
    JSValue out;
    if (!tryParse(value, out)) throw TranscriptDocumentInvalid();
    return out;
}

JSValue DocumentSchema::parse(JSValue&& value) const {
    document_schema_detail::OuterParse outer;
    JSValue out;
    bool rebuilt = false;
    if (!parseNode(value, out, rebuilt)) throw TranscriptDocumentInvalid();
    if (rebuilt) return out;
    return std::move(value);
}

JSValue DocumentSchema::parse(JSValue&& value, const Accepted& known) const {
    document_schema_detail::OuterParse outer;
    document_schema_detail::KnownDuring knowing(&known);
    JSValue out;
    bool rebuilt = false;
    if (!parseNode(value, out, rebuilt)) throw TranscriptDocumentInvalid();
    if (rebuilt) return out;
    return std::move(value);
}

JSValue DocumentSchema::parseRemembering(JSValue&& value, Accepted& accepted) const {
    document_schema_detail::OuterParse outer;
    JSValue out;
    bool rebuilt = false;
    if (!parseNode(value, out, rebuilt)) throw TranscriptDocumentInvalid();
    if (rebuilt) return out;
    // Only a value the rule took as it stood: a rebuilt one is the rule's
    // output, which it was never shown.
    if (const JSObject* object = value.object()) accepted.entries_.emplace_back(this, *object);
    return std::move(value);
}

bool DocumentSchema::Accepted::has(const DocumentSchema& rule, const JSValue& value) const noexcept {
    const JSObject* object = value.object();
    if (!object) return false;
    for (const auto& [accepting, members] : entries_) {
        if (accepting == &rule && members.sharesValuesWith(*object)) return true;
    }
    return false;
}

JSValue DocumentSchema::merge(const JSValue& a, const JSValue& b) {
    JSValue out;
    if (!tryMerge(a, b, out)) throw TranscriptDocumentInvalid();
    return out;
}

bool DocumentSchema::tryParse(const JSValue& value, JSValue& out) const {
    document_schema_detail::OuterParse outer;
    bool rebuilt = false;
    if (!parseNode(value, out, rebuilt)) return false;
    if (!rebuilt) out = value;
    return true;
}

bool DocumentSchema::tryMerge(const JSValue& a, const JSValue& b, JSValue& out) {
    bool changed = false;
    if (!document_schema_detail::mergeNode(a, b, out, changed)) return false;
    if (!changed) out = a;
    return true;
}

namespace document_schema_detail {

bool acceptsString(const DocumentSchema::String& rule, const JSValue& value) {
    const std::string* text = value.string();
    if (!text) return false;
    // A text of n bytes has between n/3 and n UTF-16 units: most
    // texts are inside the bounds without counting.
    const auto bytes = static_cast<std::int64_t>(text->size());
    if (bytes > rule.max || (bytes + 2) / 3 < rule.min) {
        const std::int64_t length = JSText::length(*text);
        if (length < rule.min || length > rule.max) return false;
    }
    return !rule.check || rule.check(*text);
}

bool acceptsMember(const DocumentSchema::Enumeration& rule, const JSValue& value) {
    const std::string* text = value.string();
    if (!text) return false;
    for (const std::string& member : rule.members) {
        if (member == *text) return true;
    }
    return false;
}

// The object in field order: the changed members (ascending by field index)
// in place of the found ones they replace.
JSObject rebuiltObject(const DocumentSchema::Object& rule, const JSValue* const* members,
                       std::vector<std::pair<std::size_t, JSValue>>& changed) {
    JSObject result;
    std::size_t next = 0;
    for (std::size_t index = 0; index < rule.fields.size(); ++index) {
        if (!members[index]) continue;
        if (next < changed.size() && changed[next].first == index) {
            result.set(rule.fields[index].key, std::move(changed[next].second));
            ++next;
        } else {
            result.set(rule.fields[index].key, *members[index]);
        }
    }
    return result;
}

}  // namespace document_schema_detail

// Most of a stored document is already in normal form, so a node reports
// whether it had to rebuild its value: an unchanged subtree is never copied
// until a parent that did change takes it over.
bool DocumentSchema::parseNode(const JSValue& value, JSValue& out, bool& rebuilt) const {
    using namespace document_schema_detail;
    rebuilt = false;
    if (knownAccepted && knownAccepted->has(*this, value)) return true;
    return std::visit(
        Overloaded{
            [&](const String& rule) { return acceptsString(rule, value); },
            [&](const Number& rule) {
                const std::optional<double> number = value.number();
                return number && acceptsNumber(rule, *number);
            },
            [&](const Literal& rule) { return value == rule.value; },
            [&](const Enumeration& rule) { return acceptsMember(rule, value); },
            [&](const Nullable& rule) { return value.isNull() || rule.inner->parseNode(value, out, rebuilt); },
            [&](const Array& rule) { return parseArray(rule, value, out, rebuilt); },
            [&](const Object& rule) { return parseObject(rule, value, out, rebuilt); },
            [&](const Discriminated& rule) { return parseDiscriminated(rule, value, out, rebuilt); },
            [&](const Intersection& rule) { return parseIntersection(rule, value, out, rebuilt); },
            [&](const Refine& rule) {
                if (!rule.inner->parseNode(value, out, rebuilt)) return false;
                // The predicate sees the normal form.
                return rule.predicate(rebuilt ? out : value);
            },
            [&](const Custom& rule) {
                // Whatever the conversion throws, the document is simply invalid.
                try {
                    out = rule.conversion(value);
                } catch (...) {
                    return false;
                }
                rebuilt = true;
                return true;
            },
            [&](const Boolean&) { return value.boolean().has_value(); },
            [&](const Null&) { return value.isNull(); },
        },
        case_);
}

bool DocumentSchema::parseArray(const Array& rule, const JSValue& value, JSValue& out, bool& rebuilt) {
    const JSValue::Array* elements = value.array();
    if (!elements) return false;
    const auto count = static_cast<std::int64_t>(elements->size());
    // The count is refused before any element is looked at.
    if (count < rule.min || (rule.max && count > *rule.max)) return false;
    std::vector<std::pair<std::size_t, JSValue>> changed;
    for (std::size_t index = 0; index < elements->size(); ++index) {
        JSValue element;
        bool elementRebuilt = false;
        if (!rule.element->parseNode((*elements)[index], element, elementRebuilt)) return false;
        if (elementRebuilt) changed.emplace_back(index, std::move(element));
    }
    if (changed.empty()) return true;
    JSValue::Array result = *elements;
    for (auto& [index, element] : changed) result[index] = std::move(element);
    out = JSValue(std::move(result));
    rebuilt = true;
    return true;
}

bool DocumentSchema::parseObject(const Object& rule, const JSValue& value, JSValue& out, bool& rebuilt) {
    using namespace document_schema_detail;
    const JSObject* object = value.object();
    if (!object) return false;
    const bool shared = object->sharesValues();
    if (shared && acceptedShared.has(rule, *object)) return true;
    const std::vector<std::string>& keys = object->keys();
    const std::span<const JSValue> values = object->values();
    // In normal form already when the input's keys are exactly the
    // present fields in field order. While they are, the member a
    // field names is the next one: keys are unique, so the key
    // with the field's very bytes is the one a lookup finds.
    bool inOrder = true;
    std::size_t position = 0;
    std::vector<std::pair<std::size_t, JSValue>> changed;
    // The members found, on the stack for the usual small object:
    // an object is parsed per passage, span and block.
    constexpr std::size_t inlineFields = 16;
    std::array<const JSValue*, inlineFields> inlineMembers{};
    std::vector<const JSValue*> heapMembers;
    const JSValue** members = inlineMembers.data();
    if (rule.fields.size() > inlineFields) {
        heapMembers.assign(rule.fields.size(), nullptr);
        members = heapMembers.data();
    }
    for (std::size_t index = 0; index < rule.fields.size(); ++index) {
        const Field& field = rule.fields[index];
        const bool next = inOrder && position < keys.size() && sameText(keys[position], field.key);
        const JSValue* member = next ? &values[position] : object->get(field.key);
        if (!member) {
            if (!field.optional) return false;
            continue;
        }
        inOrder = next;
        ++position;
        members[index] = member;
        JSValue parsed;
        bool memberRebuilt = false;
        if (!field.schema->parseNode(*member, parsed, memberRebuilt)) return false;
        if (memberRebuilt) changed.emplace_back(index, std::move(parsed));
    }
    // Every key was a field's when they all came in field order.
    const bool allNamed = inOrder && position == keys.size();
    if (rule.strict && !allNamed) {
        for (const std::string& key : keys) {
            if (!namesField(rule.fields, key)) return false;
        }
    }
    if (allNamed && changed.empty()) {
        if (shared) acceptedShared.add(rule, *object);
        return true;
    }
    out = JSValue(rebuiltObject(rule, members, changed));
    rebuilt = true;
    return true;
}

bool DocumentSchema::parseDiscriminated(const Discriminated& rule, const JSValue& value, JSValue& out, bool& rebuilt) {
    const JSValue* discriminator = value[rule.key];
    if (!discriminator) return false;
    for (const Ptr& variant : rule.variants) {
        const auto* object = std::get_if<Object>(&variant->schemaCase());
        if (!object) continue;
        const Field* keyField = nullptr;
        for (const Field& field : object->fields) {
            if (field.key == rule.key) {
                keyField = &field;
                break;
            }
        }
        if (!keyField) continue;
        JSValue ignored;
        bool ignoredRebuilt = false;
        if (!keyField->schema->parseNode(*discriminator, ignored, ignoredRebuilt)) continue;
        // The first variant whose key field accepts is final.
        return variant->parseNode(value, out, rebuilt);
    }
    return false;
}

bool DocumentSchema::parseIntersection(const Intersection& rule, const JSValue& value, JSValue& out, bool& rebuilt) {
    using namespace document_schema_detail;
    JSValue first;
    JSValue second;
    bool firstRebuilt = false;
    bool secondRebuilt = false;
    if (!rule.first->parseNode(value, first, firstRebuilt)) return false;
    // A loose object (a reading block's kind, say) keeps only some of
    // the value's own members: when none of them changes, merging
    // them back into the unchanged value changes nothing, so they
    // are only checked, not copied out.
    if (!firstRebuilt) {
        if (const Object* loose = looseObject(*rule.second, value)) {
            bool kept = true;
            if (!checkLooseMembers(*loose, value, kept)) return false;
            if (kept) return true;
        }
    }
    if (!rule.second->parseNode(value, second, secondRebuilt)) return false;
    const JSValue& a = firstRebuilt ? first : value;
    JSValue merged;
    bool changed = false;
    if (!mergeNode(a, secondRebuilt ? second : value, merged, changed)) return false;
    if (changed) {
        out = std::move(merged);
        rebuilt = true;
    } else if (firstRebuilt) {
        out = std::move(first);
        rebuilt = true;
    }
    return true;
}

bool DocumentSchema::checkLooseMembers(const Object& loose, const JSValue& value, bool& kept) {
    const JSObject* object = value.object();
    if (!object) return false;
    for (const Field& field : loose.fields) {
        const JSValue* member = object->get(field.key);
        if (!member) {
            if (!field.optional) return false;
            continue;
        }
        JSValue parsed;
        bool memberRebuilt = false;
        if (!field.schema->parseNode(*member, parsed, memberRebuilt)) return false;
        kept = kept && !memberRebuilt;
    }
    return true;
}

}  // namespace orvane
