#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreJS/UnicodeText.hpp"

namespace orvane {

class JSValue;

// A JSON object that keeps its members in insertion order. Keys are compared
// under Unicode canonical equivalence; the form first inserted is kept.
// A copy shares its members with the original until either changes (a
// reference count, so copies may be read on any thread); once a member has
// been handed out for writing, copies of that object copy its members.
class JSObject {
public:
    using Pair = std::pair<std::string, std::optional<JSValue>>;

    JSObject() noexcept;
    JSObject(std::initializer_list<Pair> pairs);
    explicit JSObject(const std::vector<Pair>& pairs);
    JSObject(const JSObject& other);
    JSObject(JSObject&& other) noexcept;
    JSObject& operator=(const JSObject& other);
    JSObject& operator=(JSObject&& other) noexcept;
    ~JSObject();

    const std::vector<std::string>& keys() const noexcept { return shape_ ? shape_->keys : kNoKeys; }
    // How many of the first keys hold no byte JSON text must escape: the
    // printer writes those as they stand.
    std::size_t plainKeyCount() const noexcept { return shape_ ? shape_->plainKeys : 0; }
    // Defined beside JSValue: clang needs the element type complete here.
    std::size_t count() const noexcept;
    bool empty() const noexcept;
    // How many members fit before the list grows.
    std::size_t capacity() const noexcept { return values_ ? capacity_ : 0; }
    // Room for `count` members: an object whose size is known before its
    // first member takes exactly that, not what others of its key order took.
    void reserve(std::size_t count) {
        if (count > capacity() || sharesValues()) ownValues(count);
    }

    // nullptr when the key is not a member.
    const JSValue* get(std::string_view key) const;
    JSValue* get(std::string_view key);
    // The same, looked for first at `position`, where objects of a known
    // layout hold it: a key of exactly these bytes there is the member,
    // since no two keys of an object are canonically equivalent.
    inline const JSValue* get(std::string_view key, std::size_t position) const;

    // A present value replaces or appends; nullopt removes the member.
    void set(std::string_view key, std::optional<JSValue> value);
    JSObject setting(std::string_view key, std::optional<JSValue> value) const;
    bool has(std::string_view key) const { return get(key) != nullptr; }
    // A member of one kind: nothing when it is absent or holds another kind
    // (null included). Defined beside JSValue.
    inline const std::string* stringMember(std::string_view key) const;
    inline std::optional<double> numberMember(std::string_view key) const;
    inline std::optional<bool> booleanMember(std::string_view key) const;
    inline const JSObject* objectMember(std::string_view key) const;
    inline const std::vector<JSValue>* arrayMember(std::string_view key) const;
    // The member's text, or `fallback` when stringMember finds nothing.
    inline std::string_view stringMemberOr(std::string_view key, std::string_view fallback) const;
    // A copy of the member's text, or nothing when stringMember finds nothing.
    inline std::optional<std::string> stringMemberCopy(std::string_view key) const;
    // The member unless it is absent or null.
    inline const JSValue* presentMember(std::string_view key) const;
    // The member's number when it is finite, nothing otherwise.
    inline std::optional<double> finiteNumberMember(std::string_view key) const;
    // The member, or a null value when absent.
    inline const JSValue& memberOrNull(std::string_view key) const;
    // Exactly these keys, in this order: for records whose members are then
    // taken by position.
    bool keysAre(std::span<const std::string_view> names) const noexcept {
        const std::vector<std::string>& own = keys();
        if (own.size() != names.size()) return false;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!sameText(own[i], names[i])) return false;
        }
        return true;
    }
    bool keysAre(std::initializer_list<std::string_view> names) const noexcept {
        return keysAre(std::span<const std::string_view>(names.begin(), names.size()));
    }

    // Members in key order: for (auto [key, value] : object.entries()).
    struct Entry {
        const std::string& key;
        const JSValue& value;
    };
    class EntryIterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Entry;
        EntryIterator() = default;
        EntryIterator(const JSObject* object, std::size_t index) : object_(object), index_(index) {}
        inline Entry operator*() const;
        EntryIterator& operator++() {
            ++index_;
            return *this;
        }
        EntryIterator operator++(int) {
            auto copy = *this;
            ++index_;
            return copy;
        }
        friend bool operator==(const EntryIterator& a, const EntryIterator& b) { return a.index_ == b.index_; }

    private:
        const JSObject* object_ = nullptr;
        std::size_t index_ = 0;
    };
    struct Entries {
        const JSObject* object;
        EntryIterator begin() const { return {object, 0}; }
        EntryIterator end() const { return {object, object->count()}; }
        std::size_t size() const { return object->count(); }
    };
    Entries entries() const noexcept { return {this}; }

    // Values in key order, parallel to keys().
    inline std::span<const JSValue> values() const noexcept;
    // The member at `position` in keys(), for writing.
    JSValue& valueAt(std::size_t position);
    // Whether another object shares these members (they change only as copies).
    bool sharesValues() const noexcept { return values_ && values_->references.load(std::memory_order_acquire) != 1; }
    // Whether both hold the very same members: one is a copy of the other
    // that neither has changed since (shared members change only as copies).
    bool sharesValuesWith(const JSObject& other) const noexcept {
        return values_ == other.values_ && shape_ == other.shape_;
    }

    // Same keys in the same order (canonically equivalent) and equal members.
    friend bool operator==(const JSObject& a, const JSObject& b);

private:
    friend class JSParser;
    struct Index;
    // The members, with the count of objects sharing them: eight bytes ahead
    // of them, so a small object's list takes one allocation size class less
    // than with its capacity beside them. The capacity is the owner's to know
    // (a shared list is copied before it grows), so each object keeps it.
    struct alignas(8) Values {
        std::atomic<std::uint32_t> references{1};
        std::uint32_t size = 0;
    };
    // The key list with its lookup index. Objects with the same keys in the
    // same order (every segment of a transcript, say) share one shape; it is
    // copied before a change when it is shared.
    struct Shape {
        std::atomic<std::uint32_t> references{1};
        std::vector<std::string> keys;
        // NFC key -> position; built only for large objects or when a key is
        // not in NFC. Without it every key is in NFC and is found by a scan.
        Index* index = nullptr;
        // Shapes shared along one key order point (with a reference) at the
        // one-key shape they started from, which remembers the most keys an
        // object reached along it: the next such object reserves that many
        // values at once. Objects of other threads may share it, hence atomic.
        Shape* root = nullptr;
        std::atomic<std::uint32_t> reach{0};
        // The keys before this position need no escapes when printed; it
        // changes with the keys, so only while the shape is not shared.
        std::uint32_t plainKeys = 0;
    };
    static inline const std::vector<std::string> kNoKeys{};

    static void retain(Shape* shape) noexcept { shape->references.fetch_add(1, std::memory_order_relaxed); }
    static void release(Shape* shape) noexcept;
    Shape& mutableShape();
    // Position of the member whose NFC key is `normalized`, or -1.
    std::ptrdiff_t findNormalized(std::string_view normalized) const;
    std::ptrdiff_t find(std::string_view key) const;
    // find() of a key that is not ASCII: through its NFC form.
    std::ptrdiff_t findComposed(std::string_view key) const;
    // The setter with a present value, taking the key text over.
    void put(std::string&& key, JSValue&& value) { insert(key, &key, std::move(value)); }
    // The setter with a present value for a well-formed key. A key list that
    // is shared already holds the key's text, so it is copied only into a
    // list of the object's own, moved from `movable` (the same text) when given.
    void insert(std::string_view key, std::string* movable, JSValue&& value);
    void removeAt(std::size_t position);
    static void buildIndex(Shape& shape);

    inline JSValue* items() const noexcept;
    // A list of its own with room for `capacity` values: shared members are
    // copied out first.
    void ownValues(std::size_t capacity);
    void pushValue(JSValue&& value);
    // Room for `capacity` values, none there yet.
    static Values* allocateValues(std::size_t capacity);
    static Values* copyValues(const Values& values, std::size_t capacity);
    static void releaseValues(Values* values) noexcept;

    Shape* shape_ = nullptr;
    Values* values_ = nullptr;
    std::uint32_t capacity_ = 0;
    // A member was handed out for writing: the list is this object's alone
    // (it was owned to be written) and is never shared again.
    bool leaked_ = false;
};

}  // namespace orvane

#include "CoreJS/JSValue.hpp"
