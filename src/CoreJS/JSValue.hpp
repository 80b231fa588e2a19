#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "CoreJS/JSONParseError.hpp"
#include "CoreJS/JSObject.hpp"

namespace orvane {

// An ordered JSON value whose parser and printers agree with the renderer's
// JSON.parse / JSON.stringify (objects are never reordered).
class JSValue {
public:
    enum class Kind : std::uint8_t { Bool, Number, String, Array, Object, Null };
    using Array = std::vector<JSValue>;

    JSValue() noexcept { tagged(Kind::Null); }
    JSValue(std::nullptr_t) noexcept { tagged(Kind::Null); }
    JSValue(bool value) noexcept { tagged(Kind::Bool).flag = value; }
    template <typename T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) JSValue(T value)
    noexcept { tagged(Kind::Number).number = static_cast<double>(value); }
    // Text must be well-formed UTF-8 (throws InvalidText), so that every
    // value prints as text that parses back.
    JSValue(std::string value) { new (&storage_.text) std::string(checkedText(std::move(value))); }
    JSValue(std::string_view value) { new (&storage_.text) std::string(checkedText(std::string(value))); }
    JSValue(const char* value) { new (&storage_.text) std::string(checkedText(std::string(value))); }
    JSValue(Array value) noexcept { new (&tagged(Kind::Array).array) Array(std::move(value)); }
    JSValue(JSObject value) noexcept { new (&tagged(Kind::Object).object) JSObject(std::move(value)); }
    // A text whose copies share it instead of each holding one of their own:
    // for a long text placed in many members. Throws InvalidText.
    static JSValue sharedText(std::string value);

    // Copies, moves and the destructor are defined in JSValue.cpp, so that
    // their switch over the kinds is compiled once, not in every unit.
    JSValue(const JSValue&);
    JSValue(JSValue&&) noexcept;
    JSValue& operator=(const JSValue&);
    JSValue& operator=(JSValue&&) noexcept;
    // A tree of any depth is taken down without deep recursion.
    ~JSValue();

    // A text (string value or object key) that is not well-formed UTF-8.
    struct InvalidText : std::invalid_argument {
        InvalidText() : std::invalid_argument("text is not well-formed UTF-8") {}
    };
    // The text itself; throws InvalidText unless it is well-formed UTF-8.
    static std::string&& checkedText(std::string&& text);
    // Whether JSON text holds this text as it stands between quotation
    // marks: no control byte, quotation mark or backslash.
    static bool printsAsItStands(std::string_view text) noexcept;

    // Parses one JSON text from UTF-8 bytes (one leading BOM skipped).
    // Throws JSONParseError.
    static JSValue parse(std::string_view bytes);
    // The bytes without one leading UTF-8 byte-order mark.
    static std::string_view decodedBytes(std::string_view bytes) noexcept;

    // JSON.stringify(value) and JSON.stringify(value, null, 2).
    std::string compact() const;
    std::string pretty() const;
    void writeCompact(std::string& out) const;
    // The compact text handed to `sink` in consecutive pieces, each valid only
    // during its call, without the whole text ever being held: for a digest
    // of a large value.
    template <typename Sink>
    void streamCompact(Sink&& sink) const {
        using Target = std::remove_reference_t<Sink>;
        streamCompact([](void* target, std::string_view piece) { (*static_cast<Target*>(target))(piece); },
                      const_cast<void*>(static_cast<const void*>(&sink)));
    }
    void streamCompact(void (*sink)(void* target, std::string_view piece), void* target) const;
    // The compact text of a value taken down while it prints, in pieces
    // whose concatenation is compact(): each container is released once its
    // text is written, so a large tree and its whole text are never held
    // together, and the pieces reuse the memory the tree gave up.
    static std::vector<std::string> compactReleasing(JSValue value);
    // The same text handed to `sink` as streamCompact() hands it, the value
    // taken down as it prints.
    static void streamCompactReleasing(JSValue value, void (*sink)(void* target, std::string_view piece), void* target);
    void writePretty(std::string& out) const;
    // The two-space print of this value as it stands `depth` containers deep
    // inside another: lines after the first are indented that much more.
    void writePretty(std::string& out, std::size_t depth) const;

    Kind kind() const noexcept {
        const std::uintptr_t word = firstWord();
        return word <= tagOf(Kind::Null) ? static_cast<Kind>(word - 1) : Kind::String;
    }
    bool isNull() const noexcept { return kind() == Kind::Null; }

    const JSObject* object() const noexcept { return kind() == Kind::Object ? &storage_.tagged.object : nullptr; }
    JSObject* object() noexcept { return kind() == Kind::Object ? &storage_.tagged.object : nullptr; }
    const std::string* string() const noexcept {
        if (kind() != Kind::String) return nullptr;
        return firstWord() == kSharedTextTag ? &storage_.tagged.shared->text : &storage_.text;
    }
    const Array* array() const noexcept { return kind() == Kind::Array ? &storage_.tagged.array : nullptr; }
    Array* array() noexcept { return kind() == Kind::Array ? &storage_.tagged.array : nullptr; }
    std::optional<double> number() const noexcept {
        if (kind() == Kind::Number) return storage_.tagged.number;
        return std::nullopt;
    }
    std::optional<bool> boolean() const noexcept {
        if (kind() == Kind::Bool) return storage_.tagged.flag;
        return std::nullopt;
    }

    // The member of an object value; nullptr when absent or not an object.
    const JSValue* operator[](std::string_view key) const;
    // A member of one kind: nothing when this is not an object, the member
    // is absent, or it holds another kind (null included).
    const std::string* stringMember(std::string_view key) const { return stringOf((*this)[key]); }
    std::optional<double> numberMember(std::string_view key) const { return numberOf((*this)[key]); }
    std::optional<bool> booleanMember(std::string_view key) const { return booleanOf((*this)[key]); }
    const JSObject* objectMember(std::string_view key) const { return objectOf((*this)[key]); }
    const Array* arrayMember(std::string_view key) const { return arrayOf((*this)[key]); }

    // The member's text, or `fallback` when stringMember finds nothing.
    std::string_view stringMemberOr(std::string_view key, std::string_view fallback) const {
        return stringOr((*this)[key], fallback);
    }
    // A copy of the member's text, or nothing when stringMember finds nothing.
    std::optional<std::string> stringMemberCopy(std::string_view key) const { return stringCopy((*this)[key]); }
    // The member's number when it is finite, nothing otherwise.
    std::optional<double> finiteNumberMember(std::string_view key) const { return finiteNumberOf((*this)[key]); }
    // The member unless it is absent or null.
    const JSValue* presentMember(std::string_view key) const { return presentOf((*this)[key]); }
    // The member, or a null value when absent.
    const JSValue& memberOrNull(std::string_view key) const { return orNull((*this)[key]); }

    // The same readers over a value that may be absent (nullptr), as a
    // lookup gives it.
    static const JSValue* memberOf(const JSValue* value, std::string_view key) {
        return value ? (*value)[key] : nullptr;
    }
    static const std::string* stringOf(const JSValue* value) noexcept { return value ? value->string() : nullptr; }
    static const JSObject* objectOf(const JSValue* value) noexcept { return value ? value->object() : nullptr; }
    static JSObject* objectOf(JSValue* value) noexcept { return value ? value->object() : nullptr; }
    static const Array* arrayOf(const JSValue* value) noexcept { return value ? value->array() : nullptr; }
    static Array* arrayOf(JSValue* value) noexcept { return value ? value->array() : nullptr; }
    // The same over a value an optional may hold, as a request's member comes.
    static const std::string* stringOf(const std::optional<JSValue>& value) noexcept {
        return value ? value->string() : nullptr;
    }
    static const JSObject* objectOf(const std::optional<JSValue>& value) noexcept {
        return value ? value->object() : nullptr;
    }
    static std::optional<double> numberOf(const JSValue* value) noexcept {
        return value ? value->number() : std::nullopt;
    }
    static std::optional<bool> booleanOf(const JSValue* value) noexcept {
        return value ? value->boolean() : std::nullopt;
    }
    // The number, whatever its value (NaN and the infinities included), or
    // `fallback` when numberOf finds nothing.
    static double numberOr(const JSValue* value, double fallback) noexcept {
        const std::optional<double> number = numberOf(value);
        return number ? *number : fallback;
    }
    static std::optional<double> finiteNumberOf(const JSValue* value) noexcept {
        const std::optional<double> number = numberOf(value);
        return number && std::isfinite(*number) ? number : std::nullopt;
    }
    // A finite whole number from `low` to `high`, both included.
    static bool isWholeIn(const JSValue* value, double low, double high) noexcept {
        const std::optional<double> number = finiteNumberOf(value);
        return number && std::trunc(*number) == *number && *number >= low && *number <= high;
    }
    static std::optional<std::string_view> stringViewOf(const JSValue* value) noexcept {
        const std::string* text = stringOf(value);
        return text ? std::optional<std::string_view>(*text) : std::nullopt;
    }
    static std::string_view stringOr(const JSValue* value, std::string_view fallback) noexcept {
        const std::string* text = stringOf(value);
        return text ? std::string_view(*text) : fallback;
    }
    static std::optional<std::string> stringCopy(const JSValue* value) {
        const std::string* text = stringOf(value);
        return text ? std::optional<std::string>(*text) : std::nullopt;
    }
    // The value unless it is absent or null: for members where null means absent.
    static const JSValue* presentOf(const JSValue* value) noexcept {
        return value && !value->isNull() ? value : nullptr;
    }
    // The value, or a null value when absent.
    static const JSValue& orNull(const JSValue* value) noexcept { return value ? *value : null(); }
    // A boolean true.
    static bool isTrue(const JSValue* value) noexcept { return value && value->boolean() == std::optional<bool>(true); }
    // The array, or one empty array shared by every reader, for anything else.
    static const Array& arrayOrEmpty(const JSValue* value) noexcept;
    // A copy of the value, nothing when absent.
    static std::optional<JSValue> copyOf(const JSValue* value) {
        return value ? std::optional<JSValue>(*value) : std::nullopt;
    }
    // A string whose bytes are exactly `text` (no canonical equivalence).
    static bool isText(const JSValue* value, std::string_view text) noexcept {
        const std::string* own = stringOf(value);
        return own && *own == text;
    }
    // Both absent, or both present and equal under ==.
    static inline bool bothAbsentOrEqual(const JSValue* a, const JSValue* b);
    // Whether the two print the same compact text, found without printing
    // (at any depth, without deep recursion). Unlike ==: 0 and -0 are alike,
    // and so are NaN, the infinities and null (each prints as null); texts
    // and keys compare by their bytes, not canonically. Order matters in both.
    static inline bool printsAlike(const JSValue& a, const JSValue& b);
    // Both absent, or both present and printing alike (null is present).
    static inline bool bothAbsentOrPrintAlike(const JSValue* a, const JSValue* b);
    // One null value for every reader that answers a reference.
    static const JSValue& null() noexcept;

    static JSValue obj(std::initializer_list<JSObject::Pair> pairs);

    // Gives every object in this tree members of its own, and keeps it so
    // (later copies of them copy their members): for code that moves members
    // out through read access.
    void detachAll();

    // Kinds must match; numbers as doubles (NaN != NaN, 0 == -0); strings
    // under canonical equivalence; object key order matters.
    friend bool operator==(const JSValue& a, const JSValue& b);

private:
    friend class JSParser;
    // printsAlike over two values that are not both containers, inline for
    // the many calls that compare scalars, and over two containers.
    static inline bool leavesPrintAlike(const JSValue& a, const JSValue& b) noexcept;
    static bool containersPrintAlike(const JSValue& a, const JSValue& b);
    bool isContainer() const noexcept {
        const Kind own = kind();
        return own == Kind::Object || own == Kind::Array;
    }
    // Text the parser has already checked.
    struct CheckedText {};
    JSValue(CheckedText, std::string value) noexcept { new (&storage_.text) std::string(std::move(value)); }
    void releaseContainer() noexcept;
    // Releases this value's storage; its members should hold nothing deep
    // of their own (deep trees still go down without deep recursion).
    void releaseFlat() noexcept;
    // releaseFlat() of a container the releasing prints have just closed.
    static void releasePrinted(const JSValue& container) noexcept;
    // Ends what the value holds, leaving its storage to be started again.
    void endPayload() noexcept;
    // Ends what the value holds and makes it null.
    void becomeNull() noexcept;
    template <class Other>
    void startFrom(Other&& other);

    // A value is 32 bytes, a quarter less than a tagged union with a text
    // in it would take: a text is a std::string as it stands, whose first
    // word is its data pointer; every other kind puts one more than its
    // kind in that word, a number no pointer can be, and a shared text one
    // more than the last kind.
    static constexpr std::uintptr_t tagOf(Kind kind) noexcept { return static_cast<std::uintptr_t>(kind) + 1; }
    // tagOf(Kind::Null) + 1, spelt out: tagOf cannot be called before the class is complete.
    static constexpr std::uintptr_t kSharedTextTag = static_cast<std::uintptr_t>(Kind::Null) + 2;
    // The text of a shared text value, with the count of values holding it;
    // it never changes, so they may read it on any thread.
    struct SharedText {
        std::atomic<std::uint32_t> references{1};
        std::string text;
    };
    struct Tagged {
        Tagged() noexcept {}
        ~Tagged() {}
        std::uintptr_t tag;
        union {
            bool flag;
            double number;
            Array array;
            JSObject object;
            SharedText* shared;
        };
    };
    union Storage {
        Storage() noexcept {}
        ~Storage() {}
        std::string text;
        Tagged tagged;
    };
    // Starts a kind other than text, or a shared text; its payload is then
    // the caller's to start.
    Tagged& tagged(Kind kind) noexcept { return taggedWith(tagOf(kind)); }
    Tagged& taggedWith(std::uintptr_t tag) noexcept {
        Tagged* started = new (&storage_.tagged) Tagged;
        started->tag = tag;
        return *started;
    }
    std::uintptr_t firstWord() const noexcept {
        std::uintptr_t word;
        std::memcpy(&word, reinterpret_cast<const unsigned char*>(&storage_), sizeof word);
        return word;
    }

    Storage storage_;
};

static_assert(sizeof(std::string) == 32 && sizeof(JSValue) == 32, "a value is a std::string wide");

inline bool JSValue::bothAbsentOrEqual(const JSValue* a, const JSValue* b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}

inline bool JSValue::leavesPrintAlike(const JSValue& a, const JSValue& b) noexcept {
    if (&a == &b) return true;
    // A number that is not finite prints as null; equal finite numbers print
    // alike (0 and -0 both as 0) and different ones differently.
    const std::optional<double> left = a.number();
    const std::optional<double> right = b.number();
    if (left || right || a.isNull() || b.isNull()) {
        const bool leftNull = a.isNull() || (left && !std::isfinite(*left));
        const bool rightNull = b.isNull() || (right && !std::isfinite(*right));
        if (leftNull || rightNull) return leftNull && rightNull;
        return left && right && *left == *right;
    }
    if (a.kind() != b.kind()) return false;
    // Texts are well-formed UTF-8, whose print is one-to-one.
    if (const std::string* text = a.string()) return *text == *b.string();
    if (const std::optional<bool> flag = a.boolean()) return *flag == *b.boolean();
    return false;
}

inline bool JSValue::printsAlike(const JSValue& a, const JSValue& b) {
    return a.isContainer() && b.isContainer() ? containersPrintAlike(a, b) : leavesPrintAlike(a, b);
}

inline bool JSValue::bothAbsentOrPrintAlike(const JSValue* a, const JSValue* b) {
    if (!a || !b) return !a && !b;
    return printsAlike(*a, *b);
}

inline JSObject::JSObject() noexcept = default;
inline JSObject::JSObject(JSObject&& other) noexcept
    : shape_(std::exchange(other.shape_, nullptr)),
      values_(std::exchange(other.values_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      leaked_(std::exchange(other.leaked_, false)) {}
inline JSObject& JSObject::operator=(JSObject&& other) noexcept {
    if (this != &other) {
        Shape* shape = std::exchange(other.shape_, nullptr);
        Values* values = std::exchange(other.values_, nullptr);
        if (shape_) release(shape_);
        if (values_) releaseValues(values_);
        shape_ = shape;
        values_ = values;
        capacity_ = std::exchange(other.capacity_, 0);
        leaked_ = std::exchange(other.leaked_, false);
    }
    return *this;
}
inline JSObject::~JSObject() {
    if (values_) releaseValues(values_);
    if (shape_) release(shape_);
}
inline JSValue* JSObject::items() const noexcept {
    static_assert(sizeof(Values) % alignof(JSValue) == 0);
    return values_ ? reinterpret_cast<JSValue*>(values_ + 1) : nullptr;
}
inline std::size_t JSObject::count() const noexcept { return values_ ? values_->size : 0; }
inline bool JSObject::empty() const noexcept { return count() == 0; }
inline std::span<const JSValue> JSObject::values() const noexcept { return {items(), count()}; }
inline const JSValue* JSObject::get(std::string_view key, std::size_t position) const {
    if (shape_ && position < shape_->keys.size() && sameText(shape_->keys[position], key)) return items() + position;
    return get(key);
}
inline const std::string* JSObject::stringMember(std::string_view key) const { return JSValue::stringOf(get(key)); }
inline std::optional<double> JSObject::numberMember(std::string_view key) const { return JSValue::numberOf(get(key)); }
inline std::optional<bool> JSObject::booleanMember(std::string_view key) const { return JSValue::booleanOf(get(key)); }
inline const JSObject* JSObject::objectMember(std::string_view key) const { return JSValue::objectOf(get(key)); }
inline const std::vector<JSValue>* JSObject::arrayMember(std::string_view key) const {
    return JSValue::arrayOf(get(key));
}
inline std::string_view JSObject::stringMemberOr(std::string_view key, std::string_view fallback) const {
    return JSValue::stringOr(get(key), fallback);
}
inline std::optional<std::string> JSObject::stringMemberCopy(std::string_view key) const {
    return JSValue::stringCopy(get(key));
}
inline const JSValue* JSObject::presentMember(std::string_view key) const { return JSValue::presentOf(get(key)); }
inline std::optional<double> JSObject::finiteNumberMember(std::string_view key) const {
    return JSValue::finiteNumberOf(get(key));
}
inline const JSValue& JSObject::memberOrNull(std::string_view key) const { return JSValue::orNull(get(key)); }
inline JSObject::Entry JSObject::EntryIterator::operator*() const {
    return Entry{object_->shape_->keys[index_], object_->items()[index_]};
}

}  // namespace orvane
