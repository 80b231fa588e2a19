/*
 * Turns JSON text into a tree of values and back, and looks up and compares such trees with keys
 * and strings matched under Unicode canonical equivalence. Reading is one recursive descent over a
 * single cursor; it checks syntax, UTF-8 and depth as it goes, and the first failure ends it with
 * an exception. Key lookup and object equality try the exact spelling first and normalise only
 * when that does not settle the matter. Both are noexcept, so an exception while normalising ends
 * as not found or unequal.
 */
#include "CoreProtocol/JSONValue.hpp"

#include "CoreJS/JSONQuoting.hpp"
#include "CoreJS/UnicodeText.hpp"
#include "CoreProtocol/JSONWireText.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unordered_map>

namespace orvane {

namespace {

// Well above the ordered parser's 63 so that a frame it refuses still reaches
// the method as a params problem and not as unreadable JSON.
constexpr int maximumDepth = 512;

// Comparison must not throw here: it runs under noexcept lookups and equality.
bool textEqual(std::string_view a, std::string_view b) noexcept {
    try {
        return canonicallyEqual(a, b);
    } catch (...) {
        // Whatever the comparison throws counts as unequal, so false does not prove that the texts
        // differ.
        return false;
    }
}

// Finds a member by a key that may differ from the stored key only by
// canonical equivalence. The key's canonical form is computed once; stored
// keys are compared by their canonical forms only when they are not ASCII
// (wire keys are, so the scan is rare).
JSONValue::Object::const_iterator findKey(const JSONValue::Object& object, std::string_view key) noexcept {
    auto exact = object.find(key);
    if (exact != object.end()) return exact;
    try {
        std::string keyBuffer;
        const std::string_view canonical = nfcForm(key, keyBuffer);
        // nfcForm hands back a view of its input when that is already in NFC, and a view of the
        // buffer otherwise. Equal data pointers therefore mean that the key was its own canonical
        // form, and a second lookup would only repeat the first.
        if (canonical.data() != key.data()) {
            auto stored = object.find(canonical);
            if (stored != object.end()) return stored;
        }
        std::string storedBuffer;
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (isASCII(it->first)) continue;
            const std::string_view form = nfcForm(it->first, storedBuffer);
            // Only stored keys that are not in NFC are of interest here: one in NFC would have
            // been found by the map lookups above. For example, a stored "e" plus U+0301 is found
            // this way when the caller asks for U+00E9.
            if (form.data() != it->first.data() && form == canonical) return it;
        }
    } catch (...) {
        // Out of memory while normalising: treat as missing.
    }
    return object.end();
}

// Repeated keys of one object being read, in time linear in the keys: the
// member map finds a repeated spelling and any stored key already in NFC;
// stored keys that are not in NFC are found by their NFC form here. Each
// key is normalised once, and ASCII keys never.
class JSONKeyRegister {
public:
    // The member whose key has the NFC form `canonical`, or end.
    JSONValue::Object::iterator find(JSONValue::Object& members, std::string_view canonical) {
        auto it = members.find(canonical);
        if (it != members.end() || irregular_.empty()) return it;
        auto other = irregular_.find(canonical);
        return other == irregular_.end() ? members.end() : other->second;
    }
    // A member whose key is not in NFC; `canonical` is its NFC form.
    void addIrregular(JSONValue::Object::iterator member, std::string_view canonical) {
        // Insertions into a std::map leave its iterators valid, so the register may hold them
        // while the object grows. The form is copied because the caller's buffer is reused for the
        // next key.
        irregular_.emplace(std::string(canonical), member);
    }

private:
    // The tag here and std::equal_to<> together let find take a string_view without building a
    // std::string. The standard guarantees that a string and a view of the same characters hash
    // alike.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, JSONValue::Object::iterator, Hash, std::equal_to<>> irregular_;
};

// Objects whose keys are spelled apart: members matched by NFC key, each key
// normalised once.
bool canonicallyEqualMembers(const JSONValue::Object& x, const JSONValue::Object& y) noexcept;

// Holds a view, so the text must outlive the reader; the values it returns own their strings. The
// cursor never passes the end of the text, which keeps the subtractions from text_.size() below
// from wrapping.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    JSONValue readDocument() {
        skipWhiteSpace();
        JSONValue value = readValue(0);
        skipWhiteSpace();
        // One document is one value: without this check "1 2" would be read as 1 and the rest
        // silently dropped.
        if (position_ != text_.size()) fail("unexpected content after the JSON value");
        return value;
    }

private:
    // Reports where the cursor stands, which may be just past the offending byte. For "[1 2]" the
    // 2 at offset 3 has already been consumed, so the message says byte 4. Being noreturn, it can
    // end a branch of a function that must return a value.
    [[noreturn]] void fail(const char* what) const {
        throw JSONDecodeError(std::string(what) + " at byte " + std::to_string(position_));
    }

    bool atEnd() const noexcept { return position_ >= text_.size(); }
    // Must not be called at the end of the text. The cast keeps bytes from 0x80 up positive, as
    // the range comparisons of the callers need.
    unsigned char peek() const noexcept { return static_cast<unsigned char>(text_[position_]); }

    void skipWhiteSpace() noexcept {
        while (!atEnd()) {
            unsigned char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++position_;
        }
    }

    void expectLiteral(std::string_view literal) {
        // substr shortens itself at the end of the text, so a cut-off "nul" compares unequal
        // instead of being read past its end. Something like "nullx" passes here and is refused by
        // the caller at the x.
        if (text_.substr(position_, literal.size()) != literal) fail("invalid literal");
        position_ += literal.size();
    }

    JSONValue readValue(int depth) {
        // Bounds the recursion, and with it the stack that hostile or broken input can use. The
        // outermost value has depth 0, so 513 nested arrays are accepted, the innermost at depth
        // 512, and one more is refused.
        if (depth > maximumDepth) fail("nesting too deep");
        if (atEnd()) fail("unexpected end of input");
        switch (peek()) {
            case 'n':
                expectLiteral("null");
                return JSONValue(nullptr);
            case 't':
                expectLiteral("true");
                return JSONValue(true);
            case 'f':
                expectLiteral("false");
                return JSONValue(false);
            case '"':
                return JSONValue(readString());
            case '[':
                return readArray(depth);
            case '{':
                return readObject(depth);
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return JSONValue(readNumber());
                fail("unexpected character");
        }
    }

    JSONValue readArray(int depth) {
        ++position_;
        JSONValue::Array elements;
        skipWhiteSpace();
        if (!atEnd() && peek() == ']') {
            ++position_;
            return JSONValue(std::move(elements));
        }
        for (;;) {
            skipWhiteSpace();
            // After a comma a value is required, so "[1,]" fails in readValue at the closing
            // bracket. Only the check before the loop accepts an empty array.
            elements.push_back(readValue(depth + 1));
            skipWhiteSpace();
            if (atEnd()) fail("unterminated array");
            unsigned char c = peek();
            ++position_;
            if (c == ']') return JSONValue(std::move(elements));
            if (c != ',') fail("expected , or ]");
        }
    }

    JSONValue readObject(int depth) {
        ++position_;
        JSONValue::Object members;
        // Lives only for this one object; a nested object gets its own register through the
        // recursion.
        JSONKeyRegister keys;
        std::string canonicalBuffer;
        skipWhiteSpace();
        if (!atEnd() && peek() == '}') {
            ++position_;
            return JSONValue(std::move(members));
        }
        for (;;) {
            skipWhiteSpace();
            if (atEnd() || peek() != '"') fail("expected a member name");
            std::string key = readString();
            skipWhiteSpace();
            if (atEnd() || peek() != ':') fail("expected :");
            ++position_;
            skipWhiteSpace();
            JSONValue value = readValue(depth + 1);
            // A repeated key (also one that is only canonically equal) keeps
            // its first spelling and takes the last value.
            const std::string_view canonical = nfcForm(key, canonicalBuffer);
            // The lookup uses the NFC form. With "e" plus U+0301 first and U+00E9 second, the
            // first is registered as irregular under U+00E9, so the second finds it, replaces its
            // value and adds no member.
            auto existing = keys.find(members, canonical);
            if (existing != members.end()) {
                existing->second = std::move(value);
            } else if (canonical.data() == key.data()) {
                members.emplace(std::move(key), std::move(value));
            } else {
                // Moving the key is harmless here: in this branch the canonical form lies in
                // canonicalBuffer and not in the key. The member must be inserted first, since the
                // register stores its iterator.
                keys.addIrregular(members.emplace(std::move(key), std::move(value)).first, canonical);
            }
            skipWhiteSpace();
            if (atEnd()) fail("unterminated object");
            unsigned char c = peek();
            ++position_;
            if (c == '}') return JSONValue(std::move(members));
            if (c != ',') fail("expected , or }");
        }
    }

    // Walks the JSON grammar first and converts afterwards, because from_chars is more lenient and
    // would take forms such as "1." that JSON forbids.
    double readNumber() {
        std::size_t start = position_;
        if (peek() == '-') ++position_;
        if (atEnd()) fail("invalid number");
        if (peek() == '0') {
            // A leading zero ends the integer part. In "01" the number is 0, and the caller then
            // refuses the remaining 1.
            ++position_;
        } else if (peek() >= '1' && peek() <= '9') {
            while (!atEnd() && peek() >= '0' && peek() <= '9') ++position_;
        } else {
            fail("invalid number");
        }
        if (!atEnd() && peek() == '.') {
            ++position_;
            std::size_t digits = position_;
            while (!atEnd() && peek() >= '0' && peek() <= '9') ++position_;
            if (position_ == digits) fail("invalid number");
        }
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            ++position_;
            if (!atEnd() && (peek() == '+' || peek() == '-')) ++position_;
            std::size_t digits = position_;
            while (!atEnd() && peek() >= '0' && peek() <= '9') ++position_;
            if (position_ == digits) fail("invalid number");
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + position_;
        double value = 0;
        auto [end, error] = std::from_chars(first, last, value);
        if (error == std::errc() && end == last) return value;
        if (error != std::errc::result_out_of_range) fail("invalid number");
        // Out of range: an underflow becomes the nearest double (zero or a
        // subnormal), an overflow is refused.
        std::string copy(first, last);
        errno = 0;
        double fallback = std::strtod(copy.c_str(), nullptr);
        if (!std::isfinite(fallback)) fail("number beyond a double");
        return fallback;
    }

    // Expects the cursor just after the "u" and leaves it after the fourth digit. Each digit
    // shifts the value by four bits, so "20AC" gives 0x20AC.
    unsigned readHex4() {
        if (text_.size() - position_ < 4) fail("invalid unicode escape");
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            unsigned char c = peek();
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= c - '0';
            else if (c >= 'a' && c <= 'f')
                value |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                value |= c - 'A' + 10;
            else
                fail("invalid unicode escape");
            ++position_;
        }
        return value;
    }

    // Copies one well-formed UTF-8 sequence starting at the current byte.
    void copyUTF8Sequence(std::string& out) {
        unsigned char lead = peek();
        std::size_t length;
        unsigned minimum;
        unsigned scalar;
        // The lead byte gives the length and the first payload bits. C0 and C1 could only start
        // overlong forms, and F5 and above only scalars beyond U+10FFFF, so they match no range.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            minimum = 0x80;
            scalar = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            minimum = 0x800;
            scalar = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            minimum = 0x10000;
            scalar = lead & 0x07;
        } else
            fail("invalid UTF-8");
        if (text_.size() - position_ < length) fail("invalid UTF-8");
        for (std::size_t i = 1; i < length; ++i) {
            auto c = static_cast<unsigned char>(text_[position_ + i]);
            if ((c & 0xC0) != 0x80) fail("invalid UTF-8");
            scalar = (scalar << 6) | (c & 0x3F);
        }
        // Refuses what the lead byte alone cannot rule out: overlong forms, surrogates and scalars
        // that are too large. E2 82 AC builds 0x2, 0x82, 0x20AC and passes; ED A0 80 builds 0xD800
        // and fails.
        if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) fail("invalid UTF-8");
        out.append(text_.substr(position_, length));
        position_ += length;
    }

    // Each turn of the loop copies a plain run and then handles the one byte that stopped it: the
    // closing quote, an escape or a multi-byte sequence. The result is the decoded text without
    // its quotes.
    std::string readString() {
        ++position_;  // opening quotation mark
        std::string out;
        for (;;) {
            // A plain ASCII run is taken whole, found by the ordered parser's
            // scan: a transfer chunk is megabytes of base64 in one string.
            const auto* begin = reinterpret_cast<const unsigned char*>(text_.data());
            const auto* at = begin + position_;
            const auto* stop = JSONQuoting::firstReadStop(at, begin + text_.size());
            out.append(reinterpret_cast<const char*>(at), static_cast<std::size_t>(stop - at));
            position_ += static_cast<std::size_t>(stop - at);
            if (atEnd()) fail("unterminated string");
            unsigned char c = peek();
            if (c == '"') {
                ++position_;
                return out;
            }
            if (c < 0x20) fail("control character in string");
            if (c == '\\') {
                ++position_;
                if (atEnd()) fail("unterminated string");
                unsigned char e = peek();
                ++position_;
                switch (e) {
                    case '"':
                        out.push_back('"');
                        break;
                    case '\\':
                        out.push_back('\\');
                        break;
                    case '/':
                        out.push_back('/');
                        break;
                    case 'b':
                        out.push_back('\b');
                        break;
                    case 'f':
                        out.push_back('\f');
                        break;
                    case 'n':
                        out.push_back('\n');
                        break;
                    case 'r':
                        out.push_back('\r');
                        break;
                    case 't':
                        out.push_back('\t');
                        break;
                    case 'u': {
                        unsigned unit = readHex4();
                        // A low half may only follow a high half; the valid case is consumed
                        // together with its high half below.
                        if (unit >= 0xDC00 && unit <= 0xDFFF) fail("unpaired surrogate escape");
                        if (unit >= 0xD800 && unit <= 0xDBFF) {
                            if (text_.substr(position_, 2) != "\\u") fail("unpaired surrogate escape");
                            position_ += 2;
                            unsigned low = readHex4();
                            if (low < 0xDC00 || low > 0xDFFF) fail("unpaired surrogate escape");
                            // Each half carries ten bits. For D83D DE00 this is 0x10000 + 0xF400 +
                            // 0x200, which is U+1F600.
                            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                        }
                        appendUTF8(out, unit);
                        break;
                    }
                    default:
                        fail("invalid escape");
                }
                continue;
            }
            // What stops a run and is none of those leads a multi-byte sequence.
            copyUTF8Sequence(out);
        }
    }

    std::string_view text_;
    std::size_t position_ = 0;
};

// Expects the caller to have compared the sizes. Objects from the reader never hold two keys with
// one NFC form, so finding each key of x in y is then enough and y needs no pass of its own. The
// table points into y and copies no values.
bool canonicallyEqualMembers(const JSONValue::Object& x, const JSONValue::Object& y) noexcept {
    try {
        std::unordered_map<std::string, const JSONValue*> byCanonicalKey;
        byCanonicalKey.reserve(y.size());
        std::string buffer;
        for (const auto& [key, member] : y) byCanonicalKey.emplace(std::string(nfcForm(key, buffer)), &member);
        for (const auto& [key, member] : x) {
            auto other = byCanonicalKey.find(std::string(nfcForm(key, buffer)));
            if (other == byCanonicalKey.end() || !(member == *other->second)) return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

const JSONValue* JSONValue::operator[](std::string_view key) const noexcept {
    const Object* members = object();
    if (members == nullptr) return nullptr;
    auto it = findKey(*members, key);
    // The pointer leads into this value's own map, so it is good only until that member is removed
    // or this value is assigned or destroyed.
    return it == members->end() ? nullptr : &it->second;
}

JSONValue JSONValue::parse(std::string_view text) { return Reader(text).readDocument(); }

// Appends to what the buffer already holds. If a number deep in the tree is refused, the exception
// leaves the text written so far in the buffer.
void JSONValue::serialize(std::string& out, Slash slash) const {
    switch (kind()) {
        case Kind::Null:
            out.append("null");
            break;
        case Kind::Bool:
            out.append(std::get<bool>(storage_) ? "true" : "false");
            break;
        case Kind::Number:
            JSONWireText::number(out, std::get<double>(storage_));
            break;
        case Kind::String:
            JSONWireText::string(out, std::get<std::string>(storage_), slash);
            break;
        case Kind::Array: {
            out.push_back('[');
            bool first = true;
            for (const JSONValue& element : std::get<Array>(storage_)) {
                if (!first) out.push_back(',');
                first = false;
                element.serialize(out, slash);
            }
            out.push_back(']');
            break;
        }
        case Kind::Object: {
            out.push_back('{');
            bool first = true;
            // The map yields its keys in byte order, so {"b":true,"a":[null]} is written as
            // {"a":[null],"b":true}. The slash setting applies to keys as well as to values.
            for (const auto& [key, member] : std::get<Object>(storage_)) {
                if (!first) out.push_back(',');
                first = false;
                JSONWireText::string(out, key, slash);
                out.push_back(':');
                member.serialize(out, slash);
            }
            out.push_back('}');
            break;
        }
    }
}

std::string JSONValue::serialized(Slash slash) const {
    std::string out;
    serialize(out, slash);
    return out;
}

bool operator==(const JSONValue& a, const JSONValue& b) noexcept {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case JSONValue::Kind::Null:
            return true;
        case JSONValue::Kind::Bool:
            return *a.boolean() == *b.boolean();
        case JSONValue::Kind::Number:
            // Plain double comparison: 0 equals -0, and a NaN equals nothing, not even itself.
            return *a.number() == *b.number();
        case JSONValue::Kind::String:
            return textEqual(*a.string(), *b.string());
        case JSONValue::Kind::Array: {
            const auto& x = *a.array();
            const auto& y = *b.array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!(x[i] == y[i])) return false;
            }
            return true;
        }
        case JSONValue::Kind::Object: {
            const auto& x = *a.object();
            const auto& y = *b.object();
            if (x.size() != y.size()) return false;
            auto other = y.begin();
            bool sameSpelling = true;
            // Both maps are sorted by the same order, so objects with identical spellings line up
            // pairwise and need no normalising. The equal sizes checked above keep the second
            // iterator in range.
            for (auto it = x.begin(); it != x.end(); ++it, ++other) {
                if (it->first != other->first) {
                    sameSpelling = false;
                    break;
                }
                if (!(it->second == other->second)) return false;
            }
            // A differing key proves nothing yet, since it may be another spelling of the same
            // text. The slower comparison then starts again from the first member.
            return sameSpelling || canonicallyEqualMembers(x, y);
        }
    }
    return false;
}

JSONValue::JSONValue(const JSONValue&) = default;
// A moved-from value keeps its kind; only the contents of its string, array or object have been
// moved out.
JSONValue::JSONValue(JSONValue&&) noexcept = default;
JSONValue& JSONValue::operator=(const JSONValue&) = default;
JSONValue& JSONValue::operator=(JSONValue&&) noexcept = default;
JSONValue::~JSONValue() = default;

JSONValue JSONValue::from(const JSValue& value) {
    switch (value.kind()) {
        case JSValue::Kind::Null:
            return JSONValue(nullptr);
        case JSValue::Kind::Bool:
            return JSONValue(*value.boolean());
        case JSValue::Kind::Number:
            return JSONValue(*value.number());
        case JSValue::Kind::String:
            return JSONValue(*value.string());
        case JSValue::Kind::Array: {
            JSONValue::Array elements;
            elements.reserve(value.array()->size());
            for (const JSValue& element : *value.array()) elements.push_back(from(element));
            return JSONValue(std::move(elements));
        }
        case JSValue::Kind::Object: {
            JSONValue::Object members;
            // Keys go in as they are spelled, without the NFC matching that readObject applies to
            // repeated keys.
            for (auto [key, member] : value.object()->entries()) members.emplace(key, from(member));
            return JSONValue(std::move(members));
        }
    }
    // Reached only for a kind outside the enumeration; every listed kind returns above.
    return JSONValue();
}

}  // namespace orvane
