#include "CoreJS/JSObject.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include "CoreJS/JSValue.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace {

// Past this many members an object keeps a hash index; below it a linear
// scan over short keys is faster than hashing.
constexpr std::size_t kIndexThreshold = 12;

// Slots of each thread's table of shape transitions, and the longest key a
// shared shape takes: the table keeps its shapes after their objects are gone,
// so what it holds stays small even when the keys come from a caller.
constexpr std::size_t kTransitionSlots = 1024;
constexpr std::size_t kTransitionWays = 4;
static_assert(std::has_single_bit(kTransitionSlots / kTransitionWays));
constexpr int kTransitionShift = 64 - std::countr_zero(kTransitionSlots / kTransitionWays);
constexpr std::size_t kSharedKeyBytes = 128;

// A quick mix of a key for choosing a cache set: its length and its first and
// last eight bytes (overlapping when shorter), which is all of a key up to 16
// bytes. Keys alike there only share a set; a hit still compares the key.
inline std::uint64_t keyMix(std::string_view key) noexcept {
    const std::size_t size = key.size();
    const char* data = key.data();
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    if (size >= 8) {
        std::memcpy(&head, data, 8);
        std::memcpy(&tail, data + size - 8, 8);
    } else if (size >= 4) {
        std::uint32_t first;
        std::uint32_t last;
        std::memcpy(&first, data, 4);
        std::memcpy(&last, data + size - 4, 4);
        head = first;
        tail = last;
    } else if (size > 0) {
        const auto byte = [data](std::size_t at) {
            return static_cast<std::uint64_t>(static_cast<unsigned char>(data[at]));
        };
        head = byte(0) | byte(size / 2) << 8 | byte(size - 1) << 16;
    }
    return (head * 0x9E3779B97F4A7C15ULL) ^ ((tail + size) * 0xC2B2AE3D27D4EB4FULL);
}

// The plain-key count of a shape whose last key was just appended.
std::uint32_t plainAfterAppend(std::uint32_t plain, const std::vector<std::string>& keys) noexcept {
    return plain + 1 == keys.size() && JSValue::printsAsItStands(keys.back()) ? plain + 1 : plain;
}

}  // namespace

struct JSObject::Index {
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> positions;
};

void JSObject::release(Shape* shape) noexcept {
    if (shape->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        Shape* root = shape->root;
        delete shape->index;
        delete shape;
        if (root) release(root);
    }
}

void JSObject::buildIndex(Shape& shape) {
    if (!shape.index) shape.index = new Index;
    auto& positions = shape.index->positions;
    positions.clear();
    positions.reserve(shape.keys.size());
    std::string buffer;
    for (std::size_t i = 0; i < shape.keys.size(); ++i) {
        positions.emplace(std::string(nfcForm(shape.keys[i], buffer)), i);
    }
}

JSObject::Values* JSObject::allocateValues(std::size_t capacity) {
    if (capacity > UINT32_MAX) throw std::length_error("object too large");
    return new (::operator new(sizeof(Values) + capacity * sizeof(JSValue))) Values;
}

JSObject::Values* JSObject::copyValues(const Values& values, std::size_t capacity) {
    Values* copy = allocateValues(capacity);
    const JSValue* from = reinterpret_cast<const JSValue*>(&values + 1);
    JSValue* to = reinterpret_cast<JSValue*>(copy + 1);
    try {
        for (; copy->size < values.size; ++copy->size) new (to + copy->size) JSValue(from[copy->size]);
    } catch (...) {
        releaseValues(copy);
        throw;
    }
    return copy;
}

void JSObject::releaseValues(Values* values) noexcept {
    // The last owner takes the members down; acquire sees every other
    // owner's reads finished.
    if (values->references.load(std::memory_order_acquire) != 1 &&
        values->references.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    JSValue* items = reinterpret_cast<JSValue*>(values + 1);
    for (std::uint32_t i = values->size; i > 0; --i) items[i - 1].~JSValue();
    values->~Values();
    ::operator delete(values);
}

void JSObject::ownValues(std::size_t capacity) {
    if (!values_ && capacity == 0) return;
    const bool shared = sharesValues();
    if (values_ && !shared && capacity_ >= capacity) return;
    capacity = std::max(capacity, count());
    Values* fresh;
    if (shared) {
        fresh = copyValues(*values_, capacity);
    } else {
        fresh = allocateValues(capacity);
        if (values_) {
            // Ours alone: the members move, and the old list goes empty.
            JSValue* from = items();
            JSValue* to = reinterpret_cast<JSValue*>(fresh + 1);
            for (std::uint32_t i = 0; i < values_->size; ++i) {
                new (to + i) JSValue(std::move(from[i]));
                from[i].~JSValue();
            }
            fresh->size = values_->size;
            values_->size = 0;
        }
    }
    if (values_) releaseValues(values_);
    values_ = fresh;
    capacity_ = static_cast<std::uint32_t>(capacity);
}

void JSObject::pushValue(JSValue&& value) {
    if (!values_ || sharesValues() || values_->size == capacity_) {
        const std::size_t size = count();
        ownValues(size < 2 ? 4 : size * 2);
    }
    new (items() + values_->size) JSValue(std::move(value));
    ++values_->size;
}

JSValue& JSObject::valueAt(std::size_t position) {
    ownValues(count());
    leaked_ = true;
    return items()[position];
}

JSObject::Shape& JSObject::mutableShape() {
    if (!shape_) {
        shape_ = new Shape;
    } else if (shape_->references.load(std::memory_order_acquire) != 1) {
        auto* copy = new Shape;
        copy->keys = shape_->keys;
        copy->plainKeys = shape_->plainKeys;
        if (shape_->index) copy->index = new Index(*shape_->index);
        release(shape_);
        shape_ = copy;
    }
    return *shape_;
}

// Literal objects are built member by member: their sizes are known, so the
// value list is allocated once, and the keys take a shared shape. The
// constructors delegate so that a key refused halfway still releases what
// was built.
JSObject::JSObject(std::initializer_list<Pair> pairs) : JSObject() {
    ownValues(pairs.size());
    for (const auto& [key, value] : pairs) set(key, value);
}

JSObject::JSObject(const std::vector<Pair>& pairs) : JSObject() {
    ownValues(pairs.size());
    for (const auto& [key, value] : pairs) set(key, value);
}

JSObject::JSObject(const JSObject& other) : shape_(other.shape_) {
    if (other.values_) {
        if (other.leaked_) {
            values_ = copyValues(*other.values_, other.count());
            capacity_ = other.values_->size;
        } else {
            other.values_->references.fetch_add(1, std::memory_order_relaxed);
            values_ = other.values_;
            capacity_ = other.capacity_;
        }
    }
    if (shape_) retain(shape_);
}

JSObject& JSObject::operator=(const JSObject& other) {
    if (this != &other) {
        JSObject copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Both lookups are taken in place by the accessors of this file: a lookup
// runs for nearly every member a caller reads.
[[gnu::always_inline]] inline std::ptrdiff_t JSObject::findNormalized(std::string_view key) const {
    if (!shape_) return -1;
    if (shape_->index) {
        const auto& positions = shape_->index->positions;
        auto it = positions.find(key);
        return it == positions.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
    }
    const std::vector<std::string>& keys = shape_->keys;
    const std::size_t n = keys.size();
    const std::size_t size = key.size();
    // Keys of one object mostly differ in their first or last byte: those
    // are compared in place before the call.
    const char first = size ? key.front() : '\0';
    const char last = size ? key.back() : '\0';
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& stored = keys[i];
        if (stored.size() != size) continue;
        if (size && (stored.front() != first || stored.back() != last)) continue;
        if (sameBytes(stored.data(), key.data(), size)) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

[[gnu::noinline]] std::ptrdiff_t JSObject::findComposed(std::string_view key) const {
    std::string buffer;
    return findNormalized(nfcForm(key, buffer));
}

[[gnu::always_inline]] inline std::ptrdiff_t JSObject::find(std::string_view key) const {
    // An ASCII key is its own NFC form.
    return isASCII(key) ? findNormalized(key) : findComposed(key);
}

const JSValue* JSObject::get(std::string_view key) const {
    const std::ptrdiff_t position = find(key);
    return position < 0 ? nullptr : items() + position;
}

JSValue* JSObject::get(std::string_view key) {
    const std::ptrdiff_t position = find(key);
    return position < 0 ? nullptr : &valueAt(static_cast<std::size_t>(position));
}

void JSObject::insert(std::string_view key, std::string* movable, JSValue&& value) {
    std::string buffer;
    const std::string_view norm = nfcForm(key, buffer);
    const std::ptrdiff_t position = findNormalized(norm);
    if (position >= 0) {
        ownValues(count());
        items()[position] = std::move(value);
        return;
    }
    const bool irregular = norm.data() != key.data();
    // Objects built member by member in the same key order (a block per passage,
    // say) share their shapes: each thread remembers, in small sets of ways,
    // which shape a shape becomes with one more key. A slot holds a reference
    // to both, so a parent's address is never reused while its slot names it,
    // and the table stays bounded however many key lists pass through it. Only
    // small shapes without an index and short keys take part.
    class Transitions {
    public:
        Transitions() = default;
        Transitions(const Transitions&) = delete;
        Transitions& operator=(const Transitions&) = delete;
        ~Transitions() {
            for (Slot& slot : slots_) clear(slot);
        }

        // The shape `parent` (none: the empty shape) becomes with `key`
        // appended, with a reference for the caller.
        Shape* next(Shape* parent, std::string_view key) {
            Slot* const set = &slots_[setOf(parent, key) * kTransitionWays];
            Slot* victim = set;
            for (std::size_t way = 0; way < kTransitionWays; ++way) {
                Slot& slot = set[way];
                if (slot.child && slot.parent == parent && sameText(slot.child->keys.back(), key)) {
                    slot.used = ++clock_;
                    retain(slot.child);
                    remember(slot.child);
                    return slot.child;
                }
                // An empty way, else the one used longest ago.
                if (victim->child && (!slot.child || slot.used < victim->used)) victim = &slot;
            }
            auto* child = new Shape;
            const std::size_t size = parent ? parent->keys.size() : 0;
            child->keys.reserve(size + 1);
            if (parent) child->keys = parent->keys;
            child->keys.emplace_back(key);
            child->plainKeys = plainAfterAppend(parent ? parent->plainKeys : 0, child->keys);
            if (parent) {
                child->root = parent->root ? parent->root : parent;
                retain(child->root);
            }
            // A new one-key shape starts remembering with the next object.
            if (parent) remember(child);
            clear(*victim);
            if (parent) retain(parent);
            victim->parent = parent;
            victim->child = child;
            victim->used = ++clock_;
            retain(child);
            return child;
        }

    private:
        // The set is taken from the high bits of a multiplied mix, and holds
        // a few ways: the key orders of one document are built in turn, and
        // two that met in a single slot would evict each other, and every
        // shape after them, on every object.
        static std::size_t setOf(const Shape* parent, std::string_view key) noexcept {
            const std::uint64_t hash = keyMix(key) ^ (reinterpret_cast<std::uintptr_t>(parent) * 0xFF51AFD7ED558CCDULL);
            return static_cast<std::size_t>(((hash ^ (hash >> 29)) * 0xD6E8FEB86659FD93ULL) >> kTransitionShift);
        }

        // A plain load and store: a lost race only costs a reallocation.
        static void remember(Shape* shape) noexcept {
            Shape* root = shape->root ? shape->root : shape;
            const auto size = static_cast<std::uint32_t>(shape->keys.size());
            if (root->reach.load(std::memory_order_relaxed) < size) root->reach.store(size, std::memory_order_relaxed);
        }
        struct Slot {
            Shape* parent = nullptr;
            Shape* child = nullptr;
            // When the slot was last found or filled; a wrap only misorders
            // the evictions of one set for a while.
            std::uint32_t used = 0;
        };
        static void clear(Slot& slot) noexcept {
            if (slot.parent) release(slot.parent);
            if (slot.child) release(slot.child);
            slot = Slot{};
        }
        std::array<Slot, kTransitionSlots> slots_{};
        std::uint32_t clock_ = 0;
    };

    // A shape of its own grows in place; a shared one (or none) moves on to
    // the shared shape with this key appended.
    const bool owned = shape_ && shape_->references.load(std::memory_order_acquire) == 1;
    if (!owned && !irregular && key.size() <= kSharedKeyBytes && count() < kIndexThreshold &&
        !(shape_ && shape_->index)) {
        static thread_local Transitions transitions;
        Shape* next = transitions.next(shape_, key);
        if (shape_) release(shape_);
        shape_ = next;
        if (!values_) {
            // As many values as the largest object built along this key order
            // so far (at most the shared sizes, so a caller's large object
            // cannot make small ones reserve much); four for a new order.
            const Shape* root = next->root ? next->root : next;
            const std::uint32_t reach = root->reach.load(std::memory_order_relaxed);
            ownValues(reach ? reach : 4);
        }
        pushValue(std::move(value));
        return;
    }
    Shape& shape = mutableShape();
    if (shape.index) shape.index->positions.emplace(std::string(norm), shape.keys.size());
    if (movable) {
        shape.keys.push_back(std::move(*movable));
    } else {
        shape.keys.emplace_back(key);
    }
    shape.plainKeys = plainAfterAppend(shape.plainKeys, shape.keys);
    pushValue(std::move(value));
    if (!shape.index && (irregular || shape.keys.size() > kIndexThreshold)) buildIndex(shape);
}

void JSObject::removeAt(std::size_t position) {
    Shape& shape = mutableShape();
    shape.keys.erase(shape.keys.begin() + static_cast<std::ptrdiff_t>(position));
    // The plain keys after a removed one move up by one place.
    if (position < shape.plainKeys) --shape.plainKeys;
    ownValues(count());
    JSValue* values = items();
    for (std::size_t i = position + 1; i < values_->size; ++i) values[i - 1] = std::move(values[i]);
    values[--values_->size].~JSValue();
    if (shape.index) {
        auto& positions = shape.index->positions;
        for (auto it = positions.begin(); it != positions.end();) {
            if (it->second == position) {
                it = positions.erase(it);
            } else {
                if (it->second > position) --it->second;
                ++it;
            }
        }
    }
}

void JSObject::set(std::string_view key, std::optional<JSValue> value) {
    if (value) {
        if (!isValidUTF8(key)) throw JSValue::InvalidText();
        insert(key, nullptr, std::move(*value));
        return;
    }
    const std::ptrdiff_t position = find(key);
    if (position >= 0) removeAt(static_cast<std::size_t>(position));
}

JSObject JSObject::setting(std::string_view key, std::optional<JSValue> value) const {
    JSObject copy(*this);
    copy.set(key, std::move(value));
    return copy;
}

bool operator==(const JSObject& a, const JSObject& b) {
    if (a.count() != b.count()) return false;
    if (a.shape_ != b.shape_) {
        const auto& keysA = a.keys();
        const auto& keysB = b.keys();
        for (std::size_t i = 0; i < keysA.size(); ++i) {
            if (!canonicallyEqual(keysA[i], keysB[i])) return false;
        }
    }
    const JSValue* x = a.items();
    const JSValue* y = b.items();
    for (std::size_t i = 0; i < a.count(); ++i) {
        if (!(x[i] == y[i])) return false;
    }
    return true;
}

}  // namespace orvane
