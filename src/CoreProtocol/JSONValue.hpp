#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// Failure of the strict JSON reader (bad syntax, bad UTF-8, a number beyond a
// double, nesting beyond the reader's limit). Carries a diagnostic only.
struct JSONDecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The unordered wire value: every frame, params, result and notification
// travels in it. Objects are maps; member order is neither kept nor produced.
class JSONValue {
public:
    enum class Kind : std::uint8_t { Bool, Number, String, Array, Object, Null };
    using Array = std::vector<JSONValue>;
    using Object = std::map<std::string, JSONValue, std::less<>>;

    // How the writer treats "/": frames leave it raw, the log writes "\/".
    enum class Slash : std::uint8_t { Raw, Escaped };

    // Alternatives are chosen by index: the variant's converting constructor
    // would instantiate its overload machinery in every including unit.
    JSONValue() noexcept : storage_(std::in_place_index<5>, nullptr) {}
    JSONValue(std::nullptr_t) noexcept : storage_(std::in_place_index<5>, nullptr) {}
    JSONValue(bool value) noexcept : storage_(std::in_place_index<0>, value) {}
    template <typename T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) JSONValue(T value)
    noexcept : storage_(std::in_place_index<1>, static_cast<double>(value)) {}
    JSONValue(std::string value) noexcept : storage_(std::in_place_index<2>, std::move(value)) {}
    JSONValue(std::string_view value) : storage_(std::in_place_index<2>, value) {}
    JSONValue(const char* value) : storage_(std::in_place_index<2>, value) {}
    JSONValue(Array value) noexcept : storage_(std::in_place_index<3>, std::move(value)) {}
    JSONValue(Object value) noexcept : storage_(std::in_place_index<4>, std::move(value)) {}

    // Copies, moves and the destructor are defined in JSONValue.cpp, so that
    // the variant's visiting code and the map's are compiled once.
    JSONValue(const JSONValue&);
    JSONValue(JSONValue&&) noexcept;
    JSONValue& operator=(const JSONValue&);
    JSONValue& operator=(JSONValue&&) noexcept;
    ~JSONValue();

    // The same tree as an ordered value read with JSValue (key order dropped).
    static JSONValue from(const JSValue& value);

    Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
    bool isNull() const noexcept { return kind() == Kind::Null; }

    // The member named `key`, or nullptr when this is not an object or has no
    // such member. A member holding null is returned as the null value.
    const JSONValue* operator[](std::string_view key) const noexcept;

    const std::string* string() const noexcept { return std::get_if<std::string>(&storage_); }
    std::optional<double> number() const noexcept {
        if (auto* n = std::get_if<double>(&storage_)) return *n;
        return std::nullopt;
    }
    std::optional<bool> boolean() const noexcept {
        if (auto* b = std::get_if<bool>(&storage_)) return *b;
        return std::nullopt;
    }
    const Array* array() const noexcept { return std::get_if<Array>(&storage_); }
    const Object* object() const noexcept { return std::get_if<Object>(&storage_); }
    // A member of one kind: nothing when this is not an object, the member
    // is absent, or it holds another kind (null included).
    const std::string* stringMember(std::string_view key) const noexcept {
        const JSONValue* member = (*this)[key];
        return member ? member->string() : nullptr;
    }
    std::optional<double> numberMember(std::string_view key) const noexcept {
        const JSONValue* member = (*this)[key];
        return member ? member->number() : std::nullopt;
    }
    std::optional<bool> booleanMember(std::string_view key) const noexcept {
        const JSONValue* member = (*this)[key];
        return member ? member->boolean() : std::nullopt;
    }
    const Object* objectMember(std::string_view key) const noexcept {
        const JSONValue* member = (*this)[key];
        return member ? member->object() : nullptr;
    }
    const Array* arrayMember(std::string_view key) const noexcept {
        const JSONValue* member = (*this)[key];
        return member ? member->array() : nullptr;
    }
    Object* mutableObject() noexcept { return std::get_if<Object>(&storage_); }

    // Reads exactly one JSON text (surrounding white space allowed).
    // Throws JSONDecodeError.
    static JSONValue parse(std::string_view text);

    // Writes compact JSON. Throws JSONDecodeError for a non-finite number.
    std::string serialized(Slash slash = Slash::Raw) const;
    void serialize(std::string& out, Slash slash = Slash::Raw) const;

    // Kinds must match; numbers compare as doubles; texts and keys compare
    // under Unicode canonical equivalence; object member order is irrelevant.
    friend bool operator==(const JSONValue& a, const JSONValue& b) noexcept;

private:
    // Alternative order follows Kind.
    std::variant<bool, double, std::string, Array, Object, std::nullptr_t> storage_;
};

}  // namespace orvane
