#include "CoreDomain/TranscriptDocument/DocumentSchema.hpp"

#include <cmath>
#include <type_traits>

#include "CoreJS/JSText.hpp"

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

bool parseObject(const DocumentSchema::Object& rule, const JSValue& value, JSValue& out) {
    const JSObject* object = value.object();
    if (!object) return false;
    if (rule.strict) {
        for (const std::string& key : object->keys()) {
            if (!namesField(rule.fields, key)) return false;
        }
    }
    JSObject result;
    for (const DocumentSchema::Field& field : rule.fields) {
        const JSValue* member = object->get(field.key);
        if (!member) {
            if (!field.optional) return false;
            continue;
        }
        JSValue parsed;
        if (!field.schema->tryParse(*member, parsed)) return false;
        result.set(field.key, std::move(parsed));
    }
    out = JSValue(std::move(result));
    return true;
}

bool parseDiscriminated(const DocumentSchema::Discriminated& rule, const JSValue& value, JSValue& out) {
    const JSValue* discriminator = value[rule.key];
    if (!discriminator) return false;
    for (const DocumentSchema::Ptr& variant : rule.variants) {
        const auto* object = std::get_if<DocumentSchema::Object>(&variant->schemaCase());
        if (!object) continue;
        const DocumentSchema::Field* keyField = nullptr;
        for (const DocumentSchema::Field& field : object->fields) {
            if (field.key == rule.key) {
                keyField = &field;
                break;
            }
        }
        if (!keyField) continue;
        JSValue ignored;
        if (!keyField->schema->tryParse(*discriminator, ignored)) continue;
        // The first variant whose key field accepts is final.
        return variant->tryParse(value, out);
    }
    return false;
}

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

JSValue DocumentSchema::merge(const JSValue& a, const JSValue& b) {
    JSValue out;
    if (!tryMerge(a, b, out)) throw TranscriptDocumentInvalid();
    return out;
}

bool DocumentSchema::tryParse(const JSValue& value, JSValue& out) const {
    using namespace document_schema_detail;
    return std::visit(
        Overloaded{
            [&](const String& rule) {
                const std::string* text = value.string();
                if (!text) return false;
                const std::int64_t length = JSText::length(*text);
                if (length < rule.min || length > rule.max) return false;
                if (rule.check && !rule.check(*text)) return false;
                out = value;
                return true;
            },
            [&](const Number& rule) {
                const std::optional<double> number = value.number();
                if (!number || !acceptsNumber(rule, *number)) return false;
                out = value;
                return true;
            },
            [&](const Literal& rule) {
                if (!(value == rule.value)) return false;
                out = value;
                return true;
            },
            [&](const Enumeration& rule) {
                const std::string* text = value.string();
                if (!text) return false;
                for (const std::string& member : rule.members) {
                    if (member == *text) {
                        out = value;
                        return true;
                    }
                }
                return false;
            },
            [&](const Nullable& rule) {
                if (value.isNull()) {
                    out = JSValue(nullptr);
                    return true;
                }
                return rule.inner->tryParse(value, out);
            },
            [&](const Array& rule) {
                const JSValue::Array* elements = value.array();
                if (!elements) return false;
                const auto count = static_cast<std::int64_t>(elements->size());
                // The count is refused before any element is looked at.
                if (count < rule.min || (rule.max && count > *rule.max)) return false;
                JSValue::Array result;
                result.reserve(elements->size());
                for (const JSValue& element : *elements) {
                    JSValue parsed;
                    if (!rule.element->tryParse(element, parsed)) return false;
                    result.push_back(std::move(parsed));
                }
                out = JSValue(std::move(result));
                return true;
            },
            [&](const Object& rule) { return parseObject(rule, value, out); },
            [&](const Discriminated& rule) { return parseDiscriminated(rule, value, out); },
            [&](const Intersection& rule) {
                JSValue first;
                JSValue second;
                if (!rule.first->tryParse(value, first)) return false;
                if (!rule.second->tryParse(value, second)) return false;
                return tryMerge(first, second, out);
            },
            [&](const Refine& rule) {
                JSValue inner;
                if (!rule.inner->tryParse(value, inner)) return false;
                if (!rule.predicate(inner)) return false;
                out = std::move(inner);
                return true;
            },
            [&](const Custom& rule) {
                // Whatever the conversion throws, the document is simply invalid.
                try {
                    out = rule.conversion(value);
                    return true;
                } catch (...) {
                    return false;
                }
            },
            [&](const Boolean&) {
                if (!value.boolean()) return false;
                out = value;
                return true;
            },
            [&](const Null&) {
                if (!value.isNull()) return false;
                out = JSValue(nullptr);
                return true;
            },
        },
        case_);
}

bool DocumentSchema::tryMerge(const JSValue& a, const JSValue& b, JSValue& out) {
    const JSValue::Array* left = a.array();
    const JSValue::Array* right = b.array();
    if (left && right) {
        if (left->size() != right->size()) return false;
        JSValue::Array merged;
        merged.reserve(left->size());
        for (std::size_t index = 0; index < left->size(); ++index) {
            JSValue element;
            if (!tryMerge((*left)[index], (*right)[index], element)) return false;
            merged.push_back(std::move(element));
        }
        out = JSValue(std::move(merged));
        return true;
    }
    const JSObject* first = a.object();
    const JSObject* second = b.object();
    if (first && second) {
        JSObject merged = *first;
        for (auto [key, value] : second->entries()) {
            if (const JSValue* existing = merged.get(key)) {
                JSValue member;
                if (!tryMerge(*existing, value, member)) return false;
                merged.set(key, std::move(member));
            } else {
                merged.set(key, value);
            }
        }
        out = JSValue(std::move(merged));
        return true;
    }
    if (a.compact() != b.compact()) return false;
    out = a;
    return true;
}

}  // namespace orvane
