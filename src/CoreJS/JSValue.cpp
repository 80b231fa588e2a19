#include "CoreJS/JSValue.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <new>
#include <functional>
#include <limits>
#include <memory>
#include <bit>
#include <cstring>
#include <system_error>

#include "CoreJS/JSNumber.hpp"
#include "CoreJS/JSONLexer.hpp"
#include "CoreJS/JSONQuoting.hpp"
#include "CoreJS/UnicodeText.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace orvane {

namespace {

constexpr int kMaxDepth = 63;

using Byte = unsigned char;

// The printer's scan for bytes to escape, shared with the wire writer.
using JSONQuoting::firstEscape;

}  // namespace

// The parser's state for one call of JSValue::parse.
class JSParser : JSONLexer {
public:
    explicit JSParser(std::string_view bytes) noexcept : JSONLexer(bytes) {}
    ~JSParser() {
        for (ShapeSlot& slot : shapes_) {
            if (slot.shape) JSObject::release(slot.shape);
        }
        for (JSObject::Shape* shape : lastShapes_) {
            if (shape) JSObject::release(shape);
        }
    }
    JSParser(const JSParser&) = delete;
    JSParser& operator=(const JSParser&) = delete;

    JSValue run() {
        skipSpace();
        parseValue(0);
        skipSpace();
        if (p_ != end_) fail();
        JSValue value;
        values_.moveTo(0, &value);
        return value;
    }

private:
    // Moves a value to storage that holds no value with anything to release
    // (none, or a null one): its text moves, and every other kind's payload,
    // which points at what it holds, is copied over. The source is left with
    // nothing to release and is not ended.
    static void relocate(JSValue& from, JSValue* to) noexcept {
        if (from.kind() == JSValue::Kind::String && from.firstWord() != JSValue::kSharedTextTag) {
            new (&to->storage_.text) std::string(std::move(from.storage_.text));
        } else {
            std::memcpy(static_cast<void*>(to), static_cast<const void*>(&from), sizeof(JSValue));
        }
    }

    // Elements and members of the containers being read, shared by all
    // levels: values are started in place and moved to their container
    // once it closes, without a move and an end for each.
    class PendingValues {
    public:
        PendingValues() = default;
        PendingValues(const PendingValues&) = delete;
        PendingValues& operator=(const PendingValues&) = delete;
        ~PendingValues() {
            for (std::size_t i = 0; i < size_; ++i) slots_[i].~JSValue();
            ::operator delete(slots_);
        }
        std::size_t size() const noexcept { return size_; }
        JSValue& operator[](std::size_t at) noexcept { return slots_[at]; }
        // Room for one more value, started by the caller and then counted
        // by added().
        void* next() {
            if (size_ == capacity_) grow();
            return slots_ + size_;
        }
        void added() noexcept { ++size_; }
        // Moves the values from `base` on to `to`, storage that holds no value
        // to release, and forgets them.
        void moveTo(std::size_t base, JSValue* to) noexcept {
            for (std::size_t i = base; i < size_; ++i) relocate(slots_[i], to + (i - base));
            size_ = base;
        }
        // Ends the values from `base` on.
        void drop(std::size_t base) noexcept {
            while (size_ > base) slots_[--size_].~JSValue();
        }

    private:
        void grow() {
            const std::size_t capacity = capacity_ ? capacity_ * 2 : 64;
            auto* slots = static_cast<JSValue*>(::operator new(capacity * sizeof(JSValue)));
            for (std::size_t i = 0; i < size_; ++i) relocate(slots_[i], slots + i);
            ::operator delete(slots_);
            slots_ = slots;
            capacity_ = capacity;
        }
        JSValue* slots_ = nullptr;
        std::size_t size_ = 0;
        std::size_t capacity_ = 0;
    };

    // Reads one value onto values_.
    void parseValue(int depth) {
        if (depth > kMaxDepth || p_ == end_) fail();
        switch (*p_) {
            case '"': {
                std::string text(string());
                new (values_.next()) JSValue(JSValue::CheckedText{}, std::move(text));
                break;
            }
            case '[':
                parseArray(depth);
                return;
            case '{':
                parseObject(depth);
                return;
            case 't':
                literal("true", 4);
                new (values_.next()) JSValue(true);
                break;
            case 'f':
                literal("false", 5);
                new (values_.next()) JSValue(false);
                break;
            case 'n':
                literal("null", 4);
                new (values_.next()) JSValue(nullptr);
                break;
            default: {
                const double value = number();
                new (values_.next()) JSValue(value);
            }
        }
        values_.added();
    }

    void parseArray(int depth) {
        ++p_;
        skipSpace();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            new (values_.next()) JSValue(JSValue::Array());
            values_.added();
            return;
        }
        const std::size_t base = values_.size();
        for (;;) {
            parseValue(depth + 1);
            skipSpace();
            if (p_ == end_) fail();
            if (*p_ == ',') {
                ++p_;
                skipSpace();
                continue;
            }
            if (*p_ == ']') {
                ++p_;
                break;
            }
            fail();
        }
        // Null elements, which hold nothing to release, are taken over.
        JSValue::Array elements(values_.size() - base);
        values_.moveTo(base, elements.data());
        new (values_.next()) JSValue(std::move(elements));
        values_.added();
    }

    void parseObject(int depth) {
        ++p_;
        skipSpace();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            new (values_.next()) JSValue(JSObject());
            values_.added();
            return;
        }
        const std::size_t keyBase = keys_.size();
        const std::size_t valueBase = values_.size();
        for (;;) {
            if (p_ == end_ || *p_ != '"') fail();
            keys_.push_back(key());
            skipSpace();
            if (p_ == end_ || *p_ != ':') fail();
            ++p_;
            skipSpace();
            parseValue(depth + 1);
            skipSpace();
            if (p_ == end_) fail();
            if (*p_ == ',') {
                ++p_;
                skipSpace();
                if (p_ == end_) fail();
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                break;
            }
            fail();
        }
        const std::size_t count = keys_.size() - keyBase;
        JSObject object;
        ShapeSlot* slot = nullptr;
        std::size_t hash = 0;
        // The objects of one level mostly share their keys (the elements of
        // a list): the shape the last one took is tried before any hashing.
        JSObject::Shape*& last = lastShapes_[static_cast<std::size_t>(depth)];
        JSObject::Shape* shared = last && sameKeys(last->keys, keyBase, count) ? last : nullptr;
        if (!shared && count <= kCachedShapeKeys) {
            hash = shapeHash(keyBase, count);
            slot = &shapes_[hash & (kShapeSlots - 1)];
            if (slot->shape && slot->hash == hash && sameKeys(slot->shape->keys, keyBase, count)) shared = slot->shape;
        }
        if (shared) {
            // Same keys as an object read before: share its shape.
            object.ownValues(count);
            JSObject::retain(shared);
            object.shape_ = shared;
            values_.moveTo(valueBase, object.items());
            object.values_->size = static_cast<std::uint32_t>(count);
        } else {
            object.mutableShape().keys.reserve(count);
            object.ownValues(count);
            for (std::size_t i = 0; i < count; ++i) {
                object.insert(keys_[keyBase + i], nullptr, std::move(values_[valueBase + i]));
            }
            values_.drop(valueBase);
            // Only a key list read as it stands (no repeated key) is reused.
            if (slot && object.count() == count) {
                if (slot->shape) JSObject::release(slot->shape);
                JSObject::retain(object.shape_);
                slot->shape = object.shape_;
                slot->hash = hash;
            }
        }
        if (object.shape_ != last && object.count() == count) {
            if (last) JSObject::release(last);
            JSObject::retain(object.shape_);
            last = object.shape_;
        }
        keys_.resize(keyBase);
        new (values_.next()) JSValue(std::move(object));
        values_.added();
    }

    // At the opening quotation mark of a key: its text, which stays valid
    // for the rest of the parse (the lexer's buffer does not).
    std::string_view key() {
        const std::string_view text = string();
        if (text.data() != buffer_.data()) return text;
        return escapedKeys_.emplace_back(text);
    }

    // A quick mix of a key: its length and its first and last eight bytes
    // (overlapping when shorter). Keys alike there only share a slot; a hit
    // still compares every key.
    static std::uint64_t keyMix(std::string_view key) noexcept {
        const std::size_t size = key.size();
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        if (size >= 8) {
            std::memcpy(&head, key.data(), 8);
            std::memcpy(&tail, key.data() + size - 8, 8);
        } else {
            std::memcpy(&head, key.data(), size);
        }
        return (head * 0x9E3779B97F4A7C15ULL) ^ ((tail + size) * 0xC2B2AE3D27D4EB4FULL);
    }

    std::size_t shapeHash(std::size_t base, std::size_t count) const noexcept {
        std::uint64_t hash = count;
        for (std::size_t i = 0; i < count; ++i) hash = (hash ^ keyMix(keys_[base + i])) * 0xFF51AFD7ED558CCDULL;
        return static_cast<std::size_t>(hash ^ (hash >> 29));
    }

    bool sameKeys(const std::vector<std::string>& keys, std::size_t base, std::size_t count) const noexcept {
        if (keys.size() != count) return false;
        for (std::size_t i = 0; i < count; ++i) {
            if (!sameText(keys[i], keys_[base + i])) return false;
        }
        return true;
    }

    // Key lists of recent objects, so that objects with the same keys share
    // one shape (direct-mapped by a hash of the key list).
    static constexpr std::size_t kShapeSlots = 256;
    static constexpr std::size_t kCachedShapeKeys = 32;
    struct ShapeSlot {
        std::size_t hash = 0;
        JSObject::Shape* shape = nullptr;
    };

    std::array<ShapeSlot, kShapeSlots> shapes_{};
    // The shape of the last object read at each depth, with a reference.
    std::array<JSObject::Shape*, kMaxDepth + 1> lastShapes_{};
    PendingValues values_;
    // Keys of the objects being read: views into the input, or into
    // escapedKeys_ for a key with an escape.
    std::vector<std::string_view> keys_;
    std::deque<std::string> escapedKeys_;
};

namespace {

// Collects the printed text in blocks (the first on the stack) and copies
// them into the result once, at its exact size: no regrowing of a large text,
// and the blocks are ordinary heap memory the allocator hands out again.
class Writer {
public:
    // Blocks of at most 4 MiB, placed for huge pages: fresh memory for a text
    // printed from a tree that stays.
    static constexpr std::size_t kHugeBlock = 4u << 20;
    // Blocks of at most 2 KiB: a tree released while it prints frees runs of
    // small chunks, and only blocks this small fit in the holes they leave.
    // Larger blocks took fresh memory while the tree went down (for a long
    // meeting's answer, 1 MiB: most of the tree and the text resident
    // together; 64 KiB: 4.7 MB more; 3 to 8 KiB: 3.8 MB; 2 KiB: 1.3 MB).
    static constexpr std::size_t kReusedBlock = 2u << 10;

    explicit Writer(std::size_t largestBlock = kHugeBlock) noexcept
        : block_(first_), capacity_(kFirstSize), largestBlock_(largestBlock) {}
    // Hands each full block to `sink` and writes on in the same block.
    Writer(void (*sink)(void*, std::string_view), void* target) noexcept
        : block_(first_), capacity_(kFirstSize), largestBlock_(kFirstSize), sink_(sink), target_(target) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void put(char c) {
        if (used_ == capacity_) nextBlock();
        block_[used_++] = c;
    }
    void write(const char* text, std::size_t length) {
        while (length > capacity_ - used_) {
            const std::size_t room = capacity_ - used_;
            std::memcpy(block_ + used_, text, room);
            used_ = capacity_;
            text += room;
            length -= room;
            nextBlock();
        }
        copy(block_ + used_, text, length);
        used_ += length;
    }
    // A key that needs no escapes, between quotation marks, with the colon
    // (and in the two-space form the space) after it.
    void plainKey(std::string_view key, bool pretty) {
        const std::size_t length = key.size();
        const std::size_t total = length + (pretty ? 4 : 3);
        if (capacity_ - used_ < total) {
            put('"');
            write(key.data(), length);
            put('"');
            put(':');
            if (pretty) put(' ');
            return;
        }
        char* at = block_ + used_;
        at[0] = '"';
        copy(at + 1, key.data(), length);
        at[length + 1] = '"';
        at[length + 2] = ':';
        if (pretty) at[length + 3] = ' ';
        used_ += total;
    }
    void spaces(std::size_t count) {
        while (count > 0) {
            if (used_ == capacity_) nextBlock();
            const std::size_t n = std::min(count, capacity_ - used_);
            std::memset(block_ + used_, ' ', n);
            used_ += n;
            count -= n;
        }
    }
    void number(double value) {
        if (capacity_ - used_ < JSNumber::kMaxLength) nextBlock();
        // Whole numbers below 10^15 (times, counts), -0 among them, print as
        // their digits.
        if (value >= 0 && value < 1e15) {
            const auto whole = static_cast<std::uint64_t>(value);
            if (static_cast<double>(whole) == value) {
                used_ = static_cast<std::size_t>(std::to_chars(block_ + used_, block_ + capacity_, whole).ptr - block_);
                return;
            }
        }
        used_ = static_cast<std::size_t>(JSNumber::toChars(block_ + used_, value) - block_);
    }
    // A text between quotation marks when it holds no byte to escape and
    // fits the block; false, with nothing written, otherwise.
    bool plainText(std::string_view text) {
        const std::size_t length = text.size();
        if (capacity_ - used_ < length + 2) return false;
        const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
        if (JSONQuoting::firstEscape(begin, begin + length) != begin + length) return false;
        char* at = block_ + used_;
        at[0] = '"';
        copy(at + 1, text.data(), length);
        at[length + 1] = '"';
        used_ += length + 2;
        return true;
    }
    // Hands what the block holds to the sink.
    void flush() {
        if (used_ > 0) sink_(target_, std::string_view(block_, used_));
        used_ = 0;
    }
    // Appends everything written to `out`.
    void finish(std::string& out) {
        if (full_.empty()) {
            out.append(block_, used_);
            return;
        }
        std::size_t total = used_;
        for (const auto& [data, size] : full_) total += size;
        // One byte spare: files end the text with a line feed, which would
        // otherwise move the whole text once more.
        out.reserve(out.size() + total + 1);
        adviseHugePages(out.data() + out.size(), total);
        for (const auto& [data, size] : full_) out.append(data ? data.get() : first_, size);
        out.append(block_, used_);
    }
    // Moves everything written to `pieces`, one text per block, freeing each
    // block once copied.
    void finish(std::vector<std::string>& pieces) {
        pieces.reserve(pieces.size() + full_.size() + 1);
        for (auto& [data, size] : full_) {
            pieces.emplace_back(data ? data.get() : first_, size);
            data.reset();
        }
        pieces.emplace_back(block_, used_);
        full_.clear();
        heap_.reset();
        block_ = first_;
        used_ = 0;
    }

private:
    // Most pieces are a few bytes: copy them with fixed-size moves instead of
    // a call to memcpy.
    static void copy(char* to, const char* from, std::size_t length) noexcept {
        if (length >= 8) {
            if (length > 16) {
                std::memcpy(to, from, length);
                return;
            }
            std::memcpy(to, from, 8);
            std::memcpy(to + length - 8, from + length - 8, 8);
        } else if (length >= 4) {
            std::memcpy(to, from, 4);
            std::memcpy(to + length - 4, from + length - 4, 4);
        } else {
            for (std::size_t i = 0; i < length; ++i) to[i] = from[i];
        }
    }

    static constexpr std::size_t kHugePage = 2u << 20;

    // A large text is written into fresh pages; asking for huge pages turns
    // thousands of page faults into a few.
    static void adviseHugePages(char* data, std::size_t length) noexcept {
#if defined(MADV_HUGEPAGE)
        constexpr std::uintptr_t kHuge = kHugePage;
        if (length < 2 * kHuge) return;
        const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
        const auto end = (reinterpret_cast<std::uintptr_t>(data) + length) & ~(kHuge - 1);
        if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
        (void)data;
        (void)length;
#endif
    }

    void nextBlock() {
        if (sink_) {
            flush();
            return;
        }
        // The stack block is recorded with an empty pointer.
        full_.emplace_back(block_ == first_ ? nullptr : std::move(heap_), used_);
        capacity_ = std::min<std::size_t>(capacity_ * 8, largestBlock_);
        const bool huge = capacity_ == kHugeBlock;
        void* memory = huge ? std::aligned_alloc(kHugePage, capacity_) : std::malloc(capacity_);
        if (!memory) throw std::bad_alloc();
        heap_.reset(static_cast<char*>(memory));
        if (huge) adviseHugePages(heap_.get(), capacity_);
        block_ = heap_.get();
        used_ = 0;
    }

    struct Free {
        void operator()(char* memory) const noexcept { std::free(memory); }
    };
    using Block = std::unique_ptr<char[], Free>;

    static constexpr std::size_t kFirstSize = 8192;
    char* block_;
    std::size_t capacity_;
    std::size_t largestBlock_;
    std::size_t used_ = 0;
    Block heap_;
    std::vector<std::pair<Block, std::size_t>> full_;
    void (*sink_)(void*, std::string_view) = nullptr;
    void* target_ = nullptr;
    char first_[kFirstSize];
};

void quote(Writer& out, std::string_view text) {
    if (out.plainText(text)) return;
    JSONQuoting::write(text, {}, [&out](const char* bytes, std::size_t size) { out.write(bytes, size); });
}

// One open container of the printer: its members still to print. Keys are
// null for an array.
struct PrintFrame {
    const JSValue* values;
    const std::string* keys;
    std::size_t next;
    std::size_t count;
    // Keys before this position are written without looking for escapes.
    std::size_t plainKeys;
    // The container itself, taken down once printed when the printer releases.
    const JSValue* container;
    // Whether it may be taken down: members shared with another object, and
    // everything inside them, are left to their other owners.
    bool releasable;
};

// The open containers of one print. Most prints are of a key or a small
// reference, called hundreds of thousands of times per document: the first
// levels sit in the printer's own frame, deeper ones in a vector. Inline
// frames never move; the vector's may.
class PrintStack {
public:
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    PrintFrame& back() noexcept { return size_ <= kInline ? inline_[size_ - 1] : spill_.back(); }
    void push_back(const PrintFrame& frame) {
        if (size_ < kInline) {
            inline_[size_] = frame;
        } else {
            if (spill_.capacity() == 0) spill_.reserve(64);
            spill_.push_back(frame);
        }
        ++size_;
    }
    void pop_back() noexcept {
        if (size_ > kInline) spill_.pop_back();
        --size_;
    }

private:
    static constexpr std::size_t kInline = 16;
    std::array<PrintFrame, kInline> inline_;
    std::vector<PrintFrame> spill_;
    std::size_t size_ = 0;
};

// Writes a scalar, or opens a non-empty container and returns true with its
// frame pushed. Empty containers are written whole.
template <bool Pretty>
inline bool printOpen(Writer& out, const JSValue& value, PrintStack& stack, bool releasable) {
    switch (value.kind()) {
        case JSValue::Kind::String:
            quote(out, *value.string());
            return false;
        case JSValue::Kind::Number:
            out.number(*value.number());
            return false;
        case JSValue::Kind::Null:
            out.write("null", 4);
            return false;
        case JSValue::Kind::Bool:
            if (*value.boolean()) {
                out.write("true", 4);
            } else {
                out.write("false", 5);
            }
            return false;
        case JSValue::Kind::Array: {
            const JSValue::Array& elements = *value.array();
            if (elements.empty()) {
                out.write("[]", 2);
                return false;
            }
            out.put('[');
            stack.push_back(PrintFrame{elements.data(), nullptr, 0, elements.size(), 0, &value, releasable});
            return true;
        }
        case JSValue::Kind::Object: {
            const JSObject& object = *value.object();
            if (object.empty()) {
                out.write("{}", 2);
                return false;
            }
            out.put('{');
            stack.push_back(PrintFrame{object.values().data(), object.keys().data(), 0, object.count(),
                                       object.plainKeyCount(), &value, releasable && !object.sharesValues()});
            return true;
        }
    }
    return false;
}

// JSON.stringify(value) or JSON.stringify(value, null, 2), with an explicit
// stack of open containers, so that a value of any depth prints. `release`
// takes down each container as soon as it is closed (the caller owns the
// tree and passes it for this): its members are printed and released before.
template <bool Pretty>
void printValue(Writer& out, const JSValue& root, std::size_t depth = 0,
                void (*release)(const JSValue&) noexcept = nullptr) {
    PrintStack stack;
    if (!printOpen<Pretty>(out, root, stack, release != nullptr)) return;
    while (!stack.empty()) {
        PrintFrame& frame = stack.back();
        if (frame.next == frame.count) {
            const char close = frame.keys ? '}' : ']';
            const JSValue* container = frame.container;
            const bool releasable = frame.releasable;
            stack.pop_back();
            if (releasable) release(*container);
            if constexpr (Pretty) {
                out.put('\n');
                out.spaces(2 * (depth + stack.size()));
            }
            out.put(close);
            continue;
        }
        const std::size_t i = frame.next++;
        if (i > 0) out.put(',');
        if constexpr (Pretty) {
            out.put('\n');
            out.spaces(2 * (depth + stack.size()));
        }
        if (frame.keys && i < frame.plainKeys) {
            out.plainKey(frame.keys[i], Pretty);
        } else if (frame.keys) {
            quote(out, frame.keys[i]);
            if constexpr (Pretty) {
                out.write(": ", 2);
            } else {
                out.put(':');
            }
        }
        // May push a frame, which can move the stack: `frame` is not used after.
        printOpen<Pretty>(out, frame.values[i], stack, frame.releasable);
    }
}

// Past this depth a tree is taken down iteratively.
constexpr int kRecursiveReleaseDepth = 128;
thread_local int jsValueReleaseDepth = 0;

// Moves the non-empty containers among the members of `value` to `pending`.
void takeNestedContainers(JSValue& value, std::vector<JSValue>& pending) {
    auto take = [&](JSValue& member) {
        const auto kind = member.kind();
        if ((kind == JSValue::Kind::Array && !member.array()->empty()) ||
            (kind == JSValue::Kind::Object && !member.object()->empty())) {
            pending.push_back(std::move(member));
        }
    };
    if (JSValue::Array* elements = value.array()) {
        for (JSValue& element : *elements) take(element);
    } else if (JSObject* object = value.object()) {
        // Members shared with another object stay with it.
        if (object->sharesValues()) return;
        for (std::size_t i = 0; i < object->count(); ++i) take(object->valueAt(i));
    }
}

}  // namespace

JSValue JSValue::parse(std::string_view bytes) {
    JSParser parser(decodedBytes(bytes));
    return parser.run();
}

std::string_view JSValue::decodedBytes(std::string_view bytes) noexcept {
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.remove_prefix(3);
    return bytes;
}

void JSValue::writeCompact(std::string& out) const {
    Writer writer;
    printValue<false>(writer, *this);
    writer.finish(out);
}

void JSValue::streamCompact(void (*sink)(void* target, std::string_view piece), void* target) const {
    Writer writer(sink, target);
    printValue<false>(writer, *this);
    writer.flush();
}

// Called on a container once it is printed, in a value the printer owns. A
// container is closed after its members, so what it still holds is scalars,
// containers already taken down, and members shared with another object,
// which only give up a count here.
void JSValue::releasePrinted(const JSValue& container) noexcept { const_cast<JSValue&>(container).releaseFlat(); }

std::vector<std::string> JSValue::compactReleasing(JSValue value) {
    Writer writer(Writer::kReusedBlock);
    printValue<false>(writer, value, 0, releasePrinted);
    std::vector<std::string> pieces;
    writer.finish(pieces);
    return pieces;
}

void JSValue::streamCompactReleasing(JSValue value, void (*sink)(void* target, std::string_view piece), void* target) {
    Writer writer(sink, target);
    printValue<false>(writer, value, 0, releasePrinted);
    writer.flush();
}

void JSValue::releaseFlat() noexcept { becomeNull(); }

void JSValue::endPayload() noexcept {
    switch (kind()) {
        case Kind::String:
            if (firstWord() == kSharedTextTag) {
                SharedText* shared = storage_.tagged.shared;
                // The last holder frees it; acquire sees every other holder's reads finished.
                if (shared->references.load(std::memory_order_acquire) == 1 ||
                    shared->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                    delete shared;
                }
            } else {
                storage_.text.~basic_string();
            }
            break;
        case Kind::Array:
            storage_.tagged.array.~vector();
            break;
        case Kind::Object:
            storage_.tagged.object.~JSObject();
            break;
        case Kind::Bool:
        case Kind::Number:
        case Kind::Null:
            break;
    }
}

void JSValue::becomeNull() noexcept {
    endPayload();
    tagged(Kind::Null);
}

void JSValue::writePretty(std::string& out) const { writePretty(out, 0); }

void JSValue::writePretty(std::string& out, std::size_t depth) const {
    Writer writer;
    printValue<true>(writer, *this, depth);
    writer.finish(out);
}

bool JSValue::printsAsItStands(std::string_view text) noexcept {
    const Byte* begin = reinterpret_cast<const Byte*>(text.data());
    const Byte* end = begin + text.size();
    return firstEscape(begin, end) == end;
}

JSValue JSValue::sharedText(std::string value) {
    // A text short enough to sit in the value costs nothing to copy.
    static const std::size_t inlineCapacity = std::string().capacity();
    if (value.size() <= inlineCapacity) return JSValue(CheckedText{}, checkedText(std::move(value)));
    auto* shared = new SharedText{{1}, checkedText(std::move(value))};
    JSValue made;
    made.taggedWith(kSharedTextTag).shared = shared;
    return made;
}

std::string&& JSValue::checkedText(std::string&& text) {
    if (!isValidUTF8(text)) throw InvalidText();
    return std::move(text);
}

// Copies or moves the payload of `other` (a const or an rvalue value) into
// this value's storage, which holds nothing yet.
template <class Other>
void JSValue::startFrom(Other&& other) {
    switch (other.kind()) {
        case Kind::String:
            if (other.firstWord() == kSharedTextTag) {
                SharedText* shared = other.storage_.tagged.shared;
                if constexpr (std::is_lvalue_reference_v<Other>) {
                    shared->references.fetch_add(1, std::memory_order_relaxed);
                } else {
                    // A moved text leaves an empty one, as a std::string does.
                    new (&other.storage_.text) std::string();
                }
                taggedWith(kSharedTextTag).shared = shared;
            } else {
                new (&storage_.text) std::string(std::forward<Other>(other).storage_.text);
            }
            break;
        case Kind::Array:
            new (&tagged(Kind::Array).array) Array(std::forward<Other>(other).storage_.tagged.array);
            break;
        case Kind::Object:
            new (&tagged(Kind::Object).object) JSObject(std::forward<Other>(other).storage_.tagged.object);
            break;
        case Kind::Bool:
            tagged(Kind::Bool).flag = other.storage_.tagged.flag;
            break;
        case Kind::Number:
            tagged(Kind::Number).number = other.storage_.tagged.number;
            break;
        case Kind::Null:
            tagged(Kind::Null);
            break;
    }
}

JSValue::JSValue(const JSValue& other) { startFrom(other); }

JSValue::JSValue(JSValue&& other) noexcept { startFrom(std::move(other)); }

// The source is taken first: it may be a member of this value.
JSValue& JSValue::operator=(const JSValue& other) {
    if (this != &other) {
        JSValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

JSValue& JSValue::operator=(JSValue&& other) noexcept {
    if (this != &other) {
        JSValue taken(std::move(other));
        this->~JSValue();
        new (this) JSValue(std::move(taken));
    }
    return *this;
}

JSValue::~JSValue() {
    if (kind() == Kind::Array || kind() == Kind::Object) {
        releaseContainer();
    } else {
        endPayload();
    }
}

void JSValue::releaseContainer() noexcept {
    if (jsValueReleaseDepth < kRecursiveReleaseDepth) {
        ++jsValueReleaseDepth;
        becomeNull();
        --jsValueReleaseDepth;
        return;
    }
    // Deep below the first levels: flatten the rest of the tree into a list,
    // then release each container once its nested containers are moved out.
    const int depth = jsValueReleaseDepth;
    try {
        std::vector<JSValue> pending;
        takeNestedContainers(*this, pending);
        becomeNull();
        jsValueReleaseDepth = 0;
        while (!pending.empty()) {
            JSValue next = std::move(pending.back());
            pending.pop_back();
            takeNestedContainers(next, pending);
        }
    } catch (...) {
        // No memory for the list: release the ordinary way.
    }
    jsValueReleaseDepth = depth;
    becomeNull();
}

std::string JSValue::compact() const {
    std::string out;
    writeCompact(out);
    return out;
}

std::string JSValue::pretty() const {
    std::string out;
    writePretty(out);
    return out;
}

const JSValue* JSValue::operator[](std::string_view key) const {
    const JSObject* members = object();
    return members ? members->get(key) : nullptr;
}

JSValue JSValue::obj(std::initializer_list<JSObject::Pair> pairs) { return JSValue(JSObject(pairs)); }

const JSValue::Array& JSValue::arrayOrEmpty(const JSValue* value) noexcept {
    static const Array none;
    const Array* array = arrayOf(value);
    return array ? *array : none;
}

const JSValue& JSValue::null() noexcept {
    static const JSValue none;
    return none;
}

void JSValue::detachAll() {
    std::vector<JSValue*> pending{this};
    while (!pending.empty()) {
        JSValue* value = pending.back();
        pending.pop_back();
        if (Array* elements = value->array()) {
            for (JSValue& element : *elements) pending.push_back(&element);
        } else if (JSObject* object = value->object()) {
            for (std::size_t i = 0; i < object->count(); ++i) pending.push_back(&object->valueAt(i));
        }
    }
}

namespace {

// Runs of members still to compare, side by side; a long array is one run,
// not one per element. The first few are held in place: most values
// compared are shallow, and a parsed one is at most kMaxDepth deep.
class PendingRuns {
public:
    struct Run {
        const JSValue* left;
        const JSValue* right;
        std::size_t count;
    };
    bool empty() const noexcept { return size_ == 0; }
    Run& back() noexcept { return size_ <= kInPlace ? inPlace_[size_ - 1] : spilled_.back(); }
    void push(Run run) {
        if (size_ < kInPlace)
            inPlace_[size_] = run;
        else
            spilled_.push_back(run);
        ++size_;
    }
    void pop() noexcept {
        if (size_ > kInPlace) spilled_.pop_back();
        --size_;
    }

private:
    static constexpr std::size_t kInPlace = 16;
    std::array<Run, kInPlace> inPlace_;
    std::vector<Run> spilled_;
    std::size_t size_ = 0;
};

}  // namespace

bool JSValue::containersPrintAlike(const JSValue& a, const JSValue& b) {
    // Every value prints self-delimited and members print in their order, so
    // the prints are equal exactly when containers match in kind, size and
    // keys (as bytes) and their members match.
    PendingRuns pending;
    pending.push({&a, &b, 1});
    // The last two key lists found equal: the objects of a long list mostly
    // have one shape on each side.
    const std::vector<std::string>* sameLeft = nullptr;
    const std::vector<std::string>* sameRight = nullptr;
    while (!pending.empty()) {
        PendingRuns::Run& run = pending.back();
        if (run.count == 0) {
            pending.pop();
            continue;
        }
        const JSValue* left = run.left++;
        const JSValue* right = run.right++;
        --run.count;
        // `run` is not used below: a push may move it.
        if (left == right) continue;
        if (const JSObject* leftObject = left->object()) {
            const JSObject* rightObject = right->object();
            if (!rightObject) return false;
            if (leftObject->sharesValuesWith(*rightObject)) continue;
            // Objects of one shape share their key list.
            const std::vector<std::string>& leftKeys = leftObject->keys();
            const std::vector<std::string>& rightKeys = rightObject->keys();
            if (&leftKeys != &rightKeys && (&leftKeys != sameLeft || &rightKeys != sameRight)) {
                if (leftKeys != rightKeys) return false;
                sameLeft = &leftKeys;
                sameRight = &rightKeys;
            }
            const std::span<const JSValue> leftValues = leftObject->values();
            if (!leftValues.empty()) pending.push({leftValues.data(), rightObject->values().data(), leftValues.size()});
        } else if (const Array* leftArray = left->array()) {
            const Array* rightArray = right->array();
            if (!rightArray || leftArray->size() != rightArray->size()) return false;
            if (!leftArray->empty()) pending.push({leftArray->data(), rightArray->data(), leftArray->size()});
        } else if (!leavesPrintAlike(*left, *right)) {
            return false;
        }
    }
    return true;
}

bool operator==(const JSValue& a, const JSValue& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case JSValue::Kind::Null:
            return true;
        case JSValue::Kind::Bool:
            return *a.boolean() == *b.boolean();
        case JSValue::Kind::Number:
            return *a.number() == *b.number();
        case JSValue::Kind::String:
            return canonicallyEqual(*a.string(), *b.string());
        case JSValue::Kind::Array: {
            const auto& x = *a.array();
            const auto& y = *b.array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!(x[i] == y[i])) return false;
            }
            return true;
        }
        case JSValue::Kind::Object:
            return *a.object() == *b.object();
    }
    return false;
}

}  // namespace orvane
