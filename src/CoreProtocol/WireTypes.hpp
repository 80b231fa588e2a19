#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "CoreJS/JSValue.hpp"
#include "CoreProtocol/JSONValue.hpp"

// The rules every generated wire record follows when it is read from and
// written to JSON. Generated code calls the helpers below; nothing here is a
// template beyond the two small holders.

namespace orvane {

// Thrown by ISODateTime on malformed text.
class WireError : public std::exception {
public:
    enum Value : std::uint8_t { invalidDate };
    explicit WireError(Value value) noexcept : value(value) {}
    const char* what() const noexcept override { return "invalidDate"; }
    Value value;
};

// Thrown when a protocol resource or its bundle cannot be found, or when the
// schema has no "$defs" object.
class WireValidationError : public std::exception {
public:
    enum Value : std::uint8_t { missingSchema };
    explicit WireValidationError(Value value) noexcept : value(value) {}
    const char* what() const noexcept override { return "missingSchema"; }
    Value value;
};

// Thrown by encoders for a value JSON cannot hold (a non-finite number).
struct WireEncodingError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// A failed strict decode: the message and the path of the value that failed
// ("" for the top-level value, then keys and [indexes]: "words[0].textRange").
class WireDecodingError : public std::runtime_error {
public:
    enum class Kind : std::uint8_t { typeMismatch, keyNotFound, valueNotFound, dataCorrupted };
    WireDecodingError(Kind kind, std::string message, std::string path);
    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    const std::string& path() const noexcept { return path_; }

private:
    Kind kind_;
    std::string message_;
    std::string path_;
};

inline constexpr std::string_view wireUnsupportedFields = "Unsupported wire fields.";
inline constexpr std::string_view wireNoUnionVariant = "No union variant matched.";
inline constexpr std::string_view wireInvalidDateTime = "Invalid ISO date-time.";

// The coding path of a value being decoded, kept as a chain on the stack and
// rendered only when an error is thrown.
class WirePath {
public:
    WirePath() noexcept = default;
    WirePath(const WirePath& parent, std::string_view key) noexcept : parent_(&parent), key_(key) {}
    WirePath(const WirePath& parent, std::size_t index) noexcept : parent_(&parent), index_(index), isIndex_(true) {}
    WirePath& operator=(const WirePath&) = delete;
    std::string rendered() const;

private:
    const WirePath* parent_ = nullptr;
    std::string_view key_;
    std::size_t index_ = 0;
    bool isIndex_ = false;
};

// A field that may be left out: `absent`, or a value.
template <typename T>
class WirePresence {
public:
    WirePresence() = default;
    WirePresence(T value) : storage_(std::move(value)) {}
    static WirePresence absent() { return WirePresence(); }

    bool isPresent() const noexcept { return storage_.has_value(); }
    bool isAbsent() const noexcept { return !storage_.has_value(); }
    const T& value() const { return storage_.value(); }
    T& value() { return storage_.value(); }
    const T* operator->() const { return &storage_.value(); }
    const T& operator*() const { return *storage_; }
    // The value as an optional, for readers that take one.
    const std::optional<T>& optional() const noexcept { return storage_; }

    friend bool operator==(const WirePresence& a, const WirePresence& b) { return a.storage_ == b.storage_; }

private:
    std::optional<T> storage_;
};

// A heap-held value, used where a record reaches itself without a list in
// between.
template <typename T>
class WireIndirect {
public:
    WireIndirect(T value) : value_(std::make_unique<T>(std::move(value))) {}
    WireIndirect(const WireIndirect& other) : value_(std::make_unique<T>(*other.value_)) {}
    WireIndirect(WireIndirect&&) noexcept = default;
    WireIndirect& operator=(const WireIndirect& other) {
        if (this != &other) value_ = std::make_unique<T>(*other.value_);
        return *this;
    }
    WireIndirect& operator=(WireIndirect&&) noexcept = default;
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_.get(); }
    friend bool operator==(const WireIndirect& a, const WireIndirect& b) { return *a.value_ == *b.value_; }

private:
    std::unique_ptr<T> value_;
};

// UTC date-time text, kept exactly as received.
class ISODateTime {
public:
    // Throws WireError invalidDate.
    explicit ISODateTime(std::string text);
    static bool isValid(std::string_view text) noexcept;
    const std::string& rawValue() const& noexcept { return rawValue_; }
    std::string rawValue() && noexcept { return std::move(rawValue_); }
    friend bool operator==(const ISODateTime& a, const ISODateTime& b) noexcept { return a.rawValue_ == b.rawValue_; }

private:
    std::string rawValue_;
};

// Field equality of generated records: texts compare under Unicode canonical
// equivalence, wherever they sit (lists, nullable and may-be-absent fields,
// map values, union alternatives); everything else by its own ==, numbers as
// doubles. All overloads are declared before any is defined so that the
// templates find the text overload for elements of std types.
bool wireEqual(const std::string& a, const std::string& b);
template <typename T>
bool wireEqual(const T& a, const T& b);
template <typename T>
bool wireEqual(const std::vector<T>& a, const std::vector<T>& b);
template <typename T>
bool wireEqual(const std::optional<T>& a, const std::optional<T>& b);
template <typename T>
bool wireEqual(const WirePresence<T>& a, const WirePresence<T>& b);
template <typename T>
bool wireEqual(const std::map<std::string, T>& a, const std::map<std::string, T>& b);
template <typename... T>
bool wireEqual(const std::variant<T...>& a, const std::variant<T...>& b);

template <typename T>
bool wireEqual(const T& a, const T& b) {
    return a == b;
}
template <typename T>
bool wireEqual(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!wireEqual(a[i], b[i])) return false;
    }
    return true;
}
template <typename T>
bool wireEqual(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || wireEqual(*a, *b);
}
template <typename T>
bool wireEqual(const WirePresence<T>& a, const WirePresence<T>& b) {
    if (a.isPresent() != b.isPresent()) return false;
    return a.isAbsent() || wireEqual(a.value(), b.value());
}
// Keys are compared as stored: a map holds each key once, by its bytes.
template <typename T>
bool wireEqual(const std::map<std::string, T>& a, const std::map<std::string, T>& b) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x->first != y->first || !wireEqual(x->second, y->second)) return false;
    }
    return true;
}
template <typename... T>
bool wireEqual(const std::variant<T...>& a, const std::variant<T...>& b) {
    if (a.index() != b.index()) return false;
    return std::visit(
        [&b](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            return wireEqual(x, std::get<X>(b));
        },
        a);
}

// Padded standard base64.
std::string wireBase64Encoded(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> wireBase64Decoded(std::string_view text);
bool wireIsBase64(std::string_view text) noexcept;

// --- decoding helpers used by generated records ---

[[noreturn]] void wireFail(WireDecodingError::Kind kind, std::string message, const WirePath& path);
[[noreturn]] void wireFailUnion(const WirePath& path);

// The object's members after checking that every key is one of `allowed`.
const JSONValue::Object& wireRejectUnknownKeys(const JSONValue& value, std::span<const std::string_view> allowed,
                                               const WirePath& path);
// One pass over the object: fails as wireRejectUnknownKeys does, and sets
// members[i] to the member named allowed[i], or nullptr when it is missing.
// `allowed` is in ascending byte order, the order of the object's members,
// so the walk merges the two lists in time linear in both.
void wireCollectMembers(const JSONValue& value, std::span<const std::string_view> allowed, const JSONValue** members,
                        const WirePath& path);
// The collected member, failing when the key was missing.
const JSONValue& wireRequiredMember(const JSONValue* member, std::string_view key, const WirePath& path);

std::string wireDecodeText(const JSONValue& value, const WirePath& path);
bool wireDecodeBoolean(const JSONValue& value, const WirePath& path);
std::int64_t wireDecodeInteger(const JSONValue& value, const WirePath& path);
double wireDecodeNumber(const JSONValue& value, const WirePath& path);
std::vector<std::uint8_t> wireDecodeBytes(const JSONValue& value, const WirePath& path);
ISODateTime wireDecodeDateTime(const JSONValue& value, const WirePath& path);
const JSONValue::Array& wireDecodeArray(const JSONValue& value, const WirePath& path);
const JSONValue::Object& wireDecodeObject(const JSONValue& value, const WirePath& path);
// The text of a value-set member; any other text fails as an invalid value.
const std::string& wireDecodeSetText(const JSONValue& value, const WirePath& path);
[[noreturn]] void wireFailInvalidValue(const WirePath& path);

// --- admission: whether the matching decoder would succeed, without throwing ---

// As wireCollectMembers (`allowed` in ascending byte order), but answers
// false where it would fail.
bool wireAdmitsMembers(const JSONValue& value, std::span<const std::string_view> allowed,
                       const JSONValue** members) noexcept;
inline bool wireAdmitsText(const JSONValue& value) noexcept { return value.string() != nullptr; }
inline bool wireAdmitsBoolean(const JSONValue& value) noexcept { return value.boolean().has_value(); }
inline bool wireAdmitsNumber(const JSONValue& value) noexcept { return value.number().has_value(); }
bool wireAdmitsInteger(const JSONValue& value) noexcept;
bool wireAdmitsBytes(const JSONValue& value) noexcept;
bool wireAdmitsDateTime(const JSONValue& value) noexcept;
// The text under exactly `key` of an object, or nullptr (not an object, no
// such key, not a text): what a union's alternatives are told apart by.
const std::string* wireMemberText(const JSONValue& value, std::string_view key) noexcept;

// --- encoding helpers ---

// The number, failing for a non-finite one.
double wireCheckedNumber(double value);
// The unordered value as an ordered one (members in key order).
JSValue wireOrdered(const JSONValue& value);
// Appends a member; kept out of line so that generated encoders stay small.
void wireSetMember(JSObject& object, std::string_view key, JSValue value);

}  // namespace orvane
