#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "CoreDomain/TranscriptDocument/TranscriptDocumentInvalid.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// A declarative schema of an ordered JSON value. A schema is an immutable tree;
// child schemas are shared, never copied, so one definition can sit in many
// places. Parsing returns the value in normal form: every object rebuilt with
// its members in field order, members a non-strict object does not name left
// out. Every refusal is TranscriptDocumentInvalid "Invalid transcript document.".
class DocumentSchema {
public:
    using Ptr = std::shared_ptr<const DocumentSchema>;
    // Predicates and conversions keep no state and may run on any thread.
    using TextCheck = std::function<bool(std::string_view)>;
    using Predicate = std::function<bool(const JSValue&)>;
    // May throw anything; every error becomes "Invalid transcript document.".
    using Conversion = std::function<JSValue(const JSValue&)>;

    struct Field {
        std::string key;
        Ptr schema;
        bool optional = false;
    };

    struct String {
        std::int64_t min = 0;
        std::int64_t max = 0;
        TextCheck check;
    };
    struct Number {
        bool integer = false;
        std::optional<double> minimum;
        bool positive = false;
        std::optional<double> maximum;
    };
    struct Literal {
        JSValue value;
    };
    struct Enumeration {
        std::vector<std::string> members;
    };
    struct Nullable {
        Ptr inner;
    };
    struct Array {
        Ptr element;
        std::int64_t min = 0;
        std::optional<std::int64_t> max;
    };
    struct Object {
        std::vector<Field> fields;
        bool strict = true;
    };
    struct Discriminated {
        std::string key;
        std::vector<Ptr> variants;
    };
    struct Intersection {
        Ptr first;
        Ptr second;
    };
    struct Refine {
        Ptr inner;
        Predicate predicate;
    };
    struct Custom {
        Conversion conversion;
    };
    struct Boolean {};
    struct Null {};

    // The thirteen cases, in this order.
    using Case = std::variant<String, Number, Literal, Enumeration, Nullable, Array, Object, Discriminated,
                              Intersection, Refine, Custom, Boolean, Null>;

    explicit DocumentSchema(Case schemaCase) : case_(std::move(schemaCase)) {}
    const Case& schemaCase() const noexcept { return case_; }

    static Ptr string(std::int64_t min, std::int64_t max, TextCheck check = {});
    static Ptr number(bool integer, std::optional<double> minimum = std::nullopt, bool positive = false,
                      std::optional<double> maximum = std::nullopt);
    static Ptr literal(JSValue value);
    static Ptr enumeration(std::vector<std::string> members);
    static Ptr nullable(Ptr inner);
    static Ptr array(Ptr element, std::int64_t min = 0, std::optional<std::int64_t> max = std::nullopt);
    static Ptr object(std::vector<Field> fields, bool strict = true);
    static Ptr discriminated(std::string key, std::vector<Ptr> variants);
    static Ptr intersection(Ptr first, Ptr second);
    static Ptr refine(Ptr inner, Predicate predicate);
    static Ptr custom(Conversion conversion);
    static Ptr boolean();
    static Ptr null();

    // Values that rules took as they stood, kept by one caller across its own
    // parses of them: a later parse that meets one of those rules on a value
    // still holding the very same members accepts it without walking it
    // again (rules are pure, and shared members change only as copies). Each
    // entry holds a copy, so the members stay alive and unchanged.
    class Accepted {
    public:
        bool has(const DocumentSchema& rule, const JSValue& value) const noexcept;

    private:
        friend class DocumentSchema;
        std::vector<std::pair<const DocumentSchema*, JSObject>> entries_;
    };

    // The accepted value in normal form; throws TranscriptDocumentInvalid.
    JSValue parse(const JSValue& value) const;
    // The same; a value already in normal form is moved out, not copied.
    JSValue parse(JSValue&& value) const;
    // The same, taking what `known` holds as it stands.
    JSValue parse(JSValue&& value, const Accepted& known) const;
    // parse(JSValue&&) that adds an object already in normal form to `accepted`.
    JSValue parseRemembering(JSValue&& value, Accepted& accepted) const;
    // The two results of an intersection merged: arrays pairwise, objects
    // member by member (new members appended), anything else only when both
    // print as the same compact JSON. Throws TranscriptDocumentInvalid.
    static JSValue merge(const JSValue& a, const JSValue& b);

    // The same checks without the exception: false on refusal, `out` then
    // unspecified. Refusal is frequent in unions, so it stays off the throw path.
    bool tryParse(const JSValue& value, JSValue& out) const;
    static bool tryMerge(const JSValue& a, const JSValue& b, JSValue& out);

private:
    // The same parse; `rebuilt` false means the value is already the normal
    // form and `out` was left alone.
    bool parseNode(const JSValue& value, JSValue& out, bool& rebuilt) const;
    static bool parseArray(const Array& rule, const JSValue& value, JSValue& out, bool& rebuilt);
    static bool parseObject(const Object& rule, const JSValue& value, JSValue& out, bool& rebuilt);
    static bool parseDiscriminated(const Discriminated& rule, const JSValue& value, JSValue& out, bool& rebuilt);
    static bool parseIntersection(const Intersection& rule, const JSValue& value, JSValue& out, bool& rebuilt);
    // The loose object's own members of the value checked in place; `kept`
    // false when one of them is not in normal form.
    static bool checkLooseMembers(const Object& loose, const JSValue& value, bool& kept);

    Case case_;
};

}  // namespace orvane
