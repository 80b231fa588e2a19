/*
 * Provides the checks and conversions between JSON values and typed data: dates, base64, integers,
 * object members and error paths. Functions that admit answer yes or no without throwing, while
 * their decoding counterparts apply matching rules and throw an error that carries the rendered
 * path. Base64 decoding first validates the whole text, and then relies on that when it looks up
 * digits. Object members are matched against sorted name lists in one pass. On the way out, values
 * are rebuilt as ordered ones, with non-finite numbers refused.
 */
#include "CoreProtocol/WireTypes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "CoreJS/UnicodeText.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvane {

bool wireEqual(const std::string& a, const std::string& b) { return canonicallyEqual(a, b); }

// The base class is initialised first and just reads the message and path, so moving them into the
// members afterwards is sound. With the path a.b the full text ends in "(at a.b)"; with an empty
// path it is the bare message.
WireDecodingError::WireDecodingError(Kind kind, std::string message, std::string path)
    : std::runtime_error(path.empty() ? message : message + " (at " + path + ")"),
      kind_(kind),
      message_(std::move(message)),
      path_(std::move(path)) {}

// Follows the parent links from the innermost node outward, then prints in reverse. The root,
// which has no parent, adds nothing. The key items, the index 2 and the key id give "items[2].id";
// a path that starts with an index has no leading dot. The nodes are linked by plain pointers, so
// all parents must still be alive.
std::string WirePath::rendered() const {
    std::vector<const WirePath*> chain;
    for (const WirePath* node = this; node != nullptr && node->parent_ != nullptr; node = node->parent_) {
        chain.push_back(node);
    }
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const WirePath& node = **it;
        if (node.isIndex_) {
            out += '[';
            out += std::to_string(node.index_);
            out += ']';
        } else {
            if (!out.empty()) out += '.';
            out.append(node.key_);
        }
    }
    return out;
}

// --- date-time ---

namespace {

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Does not check its input: the caller must have made sure that the range lies inside the text and
// holds digits.
int digits(std::string_view text, std::size_t from, std::size_t count) noexcept {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

}  // namespace

bool ISODateTime::isValid(std::string_view t) noexcept {
    // YYYY-MM-DDTHH:MM:SS[.fraction]Z with ASCII digits only.
    if (t.size() < 20) return false;
    // These positions are checked before any number is read from them. The minimum of 20
    // characters, 19 for date and time and one for the Z, keeps all of the fixed indices in range.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
        if (!isDigit(t[i])) return false;
    }
    if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return false;
    // Index of the first character after the seconds, either the dot or the closing Z.
    std::size_t end = 19;
    if (t[end] == '.') {
        std::size_t start = ++end;
        while (end < t.size() && isDigit(t[end])) ++end;
        // A dot needs at least one digit after it; the number of digits has no limit.
        if (end == start) return false;
    }
    // The size is compared first, because a fraction that runs to the end leaves the index one
    // past the last character. It also refuses anything after the Z.
    if (end + 1 != t.size() || t[end] != 'Z') return false;
    int hour = digits(t, 11, 2);
    int minute = digits(t, 14, 2);
    int second = digits(t, 17, 2);
    // A leap second, written as 60, is refused.
    if (hour > 23 || minute > 59 || second > 59) return false;
    int year = digits(t, 0, 4);
    int month = digits(t, 5, 2);
    int day = digits(t, 8, 2);
    if (month < 1 || month > 12 || day < 1) return false;
    static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 and 2024 are leap years and 1900 is not. Year 0000 is allowed and counts as one.
    bool leap = year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
    // The month was checked to be 1 to 12 above, which keeps this index inside the table.
    int length = month == 2 && leap ? 29 : lengths[month - 1];
    return day <= length;
}

ISODateTime::ISODateTime(std::string text) : rawValue_(std::move(text)) {
    // Tests the member, since the parameter has already been moved into it.
    if (!isValid(rawValue_)) throw WireError(WireError::invalidDate);
}

// --- base64 ---

namespace {

constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each byte as a base64 digit: 0 to 63 for the alphabet, 64 for
// the padding mark and 255 for any other byte, so that one mask of the top two
// bits finds a byte that is not a digit.
constexpr std::array<std::uint8_t, 256> base64Values = [] {
    std::array<std::uint8_t, 256> values{};
    values.fill(255);
    for (std::uint8_t digit = 0; digit < 64; ++digit) values[static_cast<unsigned char>(base64Alphabet[digit])] = digit;
    values['='] = 64;
    return values;
}();

// The two digits of every 12 bits: three bytes are two lookups.
constexpr std::array<std::array<char, 2>, 4096> base64Pairs = [] {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (std::size_t bits = 0; bits < pairs.size(); ++bits) {
        // The upper six bits choose the first digit and the lower six the second: 77 is 1 * 64 +
        // 13, which gives "BN".
        pairs[bits] = {base64Alphabet[bits >> 6], base64Alphabet[bits & 63]};
    }
    return pairs;
}();

// How many padding marks end a text of whole quads: none, one or two.
std::size_t base64Padding(std::string_view text) noexcept {
    if (text.empty() || text.back() != '=') return 0;
    return text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
}

}  // namespace

// The size is rounded up to whole quads, so 4 bytes give 8 characters. The text starts out filled
// with padding marks, and the tail overwrites just the digits it has.
std::string wireBase64Encoded(std::span<const std::uint8_t> bytes) {
    // Written in place: a transfer chunk is megabytes, and a push per digit
    // costs more than the digit.
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    char* digit = out.data();
    const std::uint8_t* in = bytes.data();
    const std::uint8_t* whole = in + bytes.size() / 3 * 3;
    for (; in != whole; in += 3, digit += 4) {
        // The bytes 4D 61 6E join to 0x4D616E. The upper 12 bits, 0x4D6, give "TW" and the lower
        // 12, 0x16E, give "Fu".
        const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        std::memcpy(digit, base64Pairs[n >> 12].data(), 2);
        std::memcpy(digit + 2, base64Pairs[n & 0xFFF].data(), 2);
    }
    const std::size_t rest = bytes.size() % 3;
    // One byte left gives two digits and two marks, two bytes give three digits and one mark. The
    // byte 4D alone becomes "TQ==".
    if (rest > 0) {
        std::uint32_t n = std::uint32_t{in[0]} << 16;
        if (rest == 2) n |= std::uint32_t{in[1]} << 8;
        digit[0] = base64Alphabet[n >> 18];
        digit[1] = base64Alphabet[(n >> 12) & 63];
        if (rest == 2) digit[2] = base64Alphabet[(n >> 6) & 63];
    }
    return out;
}

// Accepts the empty text. Unused low bits in the last digit before the padding are not examined,
// so "TR==" passes as well as "TQ==" and both decode to 4D.
bool wireIsBase64(std::string_view text) noexcept {
    if (text.size() % 4 != 0) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    // At most two marks are cut from the end. Any further one stays in the checked range and fails
    // there, as "====" does.
    const auto* end = p + text.size() - base64Padding(text);
    // Sixteen digits at a time: system audio and transfer chunks arrive as
    // base64 all the time.
#if defined(__SSE2__)
    const auto range = [](__m128i v, char low, char high) {
        // Bytes of 0x80 and above compare as negative and fall outside.
        return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(low - 1))),
                             _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(high + 1))));
    };
    // Whole blocks of 16 are checked here and the rest by the table below: 40 digits take two
    // blocks and 8 lookups. Without SSE2 the table loop checks all of them, with the same answer.
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i digits = _mm_or_si128(
            _mm_or_si128(range(v, 'A', 'Z'), range(v, 'a', 'z')),
            _mm_or_si128(range(v, '0', '9'),
                         _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('+')), _mm_cmpeq_epi8(v, _mm_set1_epi8('/')))));
        // The mask has one bit for each of the 16 bytes, so anything but all ones means that some
        // byte is not a digit.
        if (_mm_movemask_epi8(digits) != 0xFFFF) return false;
    }
#endif
    std::uint8_t marks = 0;
    // Gathers the table values and tests them once at the end, without a branch per byte. Digits
    // are at most 63 and leave the top two bits clear, while 64 and 255 set at least one of them.
    for (; p != end; ++p) marks |= base64Values[*p];
    return (marks & 0xC0) == 0;
}

std::optional<std::vector<std::uint8_t>> wireBase64Decoded(std::string_view text) {
    if (!wireIsBase64(text)) return std::nullopt;
    const std::size_t padding = base64Padding(text);
    // Three bytes for each quad, less one for each padding mark: "TQ==" gives 3 - 2 = 1. The empty
    // text gives an empty vector, which differs from the nullopt of invalid text.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 - padding);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    // A padded last quad is kept out of the loop: the value 64 of a padding mark would spill into
    // the bits of the digit before it, and three bytes would be written where fewer have room.
    const auto* whole = in + (padding ? text.size() - 4 : text.size());
    std::uint8_t* byte = out.data();
    for (; in != whole; in += 4, byte += 3) {
        const std::uint32_t n = (std::uint32_t{base64Values[in[0]]} << 18) |
                                (std::uint32_t{base64Values[in[1]]} << 12) | (std::uint32_t{base64Values[in[2]]} << 6) |
                                base64Values[in[3]];
        byte[0] = static_cast<std::uint8_t>(n >> 16);
        byte[1] = static_cast<std::uint8_t>(n >> 8);
        byte[2] = static_cast<std::uint8_t>(n);
    }
    // With one mark the last quad holds three digits and two bytes; with two marks it holds two
    // digits and one byte.
    if (padding) {
        std::uint32_t n = (std::uint32_t{base64Values[in[0]]} << 18) | (std::uint32_t{base64Values[in[1]]} << 12);
        if (padding == 1) n |= std::uint32_t{base64Values[in[2]]} << 6;
        byte[0] = static_cast<std::uint8_t>(n >> 16);
        if (padding == 1) byte[1] = static_cast<std::uint8_t>(n >> 8);
    }
    return out;
}

// --- decoding ---

namespace {

const char* kindName(const JSONValue& value) noexcept {
    switch (value.kind()) {
        case JSONValue::Kind::Bool:
            return "a boolean";
        case JSONValue::Kind::Number:
            return "a number";
        case JSONValue::Kind::String:
            return "a string";
        case JSONValue::Kind::Array:
            return "an array";
        case JSONValue::Kind::Object:
            return "an object";
        case JSONValue::Kind::Null:
            return "null";
    }
    return "a value";
}

// A null is reported as a value not found, any other wrong kind as a type mismatch, so that
// callers can tell the two apart by the error's kind.
[[noreturn]] void failType(const char* expected, const JSONValue& value, const WirePath& path) {
    if (value.isNull()) {
        wireFail(WireDecodingError::Kind::valueNotFound, std::string("Expected ") + expected + " but found null.",
                 path);
    }
    wireFail(WireDecodingError::Kind::typeMismatch,
             std::string("Expected ") + expected + " but found " + kindName(value) + ".", path);
}

}  // namespace

void wireFail(WireDecodingError::Kind kind, std::string message, const WirePath& path) {
    throw WireDecodingError(kind, std::move(message), path.rendered());
}

void wireFailUnion(const WirePath& path) {
    wireFail(WireDecodingError::Kind::dataCorrupted, std::string(wireNoUnionVariant), path);
}

void wireFailInvalidValue(const WirePath& path) {
    wireFail(WireDecodingError::Kind::dataCorrupted, "The value is not one of the permitted values.", path);
}

// Compares each key with the whole list, so the allowed names may come in any order here. The
// error path is that of the object and does not name the unknown key.
const JSONValue::Object& wireRejectUnknownKeys(const JSONValue& value, std::span<const std::string_view> allowed,
                                               const WirePath& path) {
    const JSONValue::Object* object = value.object();
    if (object == nullptr) failType("an object", value, path);
    for (const auto& [key, member] : *object) {
        bool known = false;
        for (std::string_view name : allowed) {
            if (name == key) {
                known = true;
                break;
            }
        }
        if (!known) wireFail(WireDecodingError::Kind::dataCorrupted, std::string(wireUnsupportedFields), path);
    }
    return *object;
}

void wireCollectMembers(const JSONValue& value, std::span<const std::string_view> allowed, const JSONValue** members,
                        const WirePath& path) {
    const JSONValue::Object* object = value.object();
    // Tested first because the matching below returns false both for a non-object and for an
    // unknown key, and the two need different errors.
    if (object == nullptr) failType("an object", value, path);
    if (!wireAdmitsMembers(value, allowed, members)) {
        wireFail(WireDecodingError::Kind::dataCorrupted, std::string(wireUnsupportedFields), path);
    }
}

// Fills one slot per allowed name, at the same index. The names a, b, c and an object with a and c
// give a pointer, null and a pointer. The names must be in ascending byte order, or known keys
// would be refused. The slots point into the value, which must outlive them, and may be partly
// filled when the result is false.
bool wireAdmitsMembers(const JSONValue& value, std::span<const std::string_view> allowed,
                       const JSONValue** members) noexcept {
    const JSONValue::Object* object = value.object();
    if (object == nullptr) return false;
    // Clears all slots first, so that a null afterwards means that the key is missing.
    std::fill(members, members + allowed.size(), nullptr);
    // Both lists ascend in the map's byte order: a key not met on the way is
    // not allowed.
    std::size_t i = 0;
    for (const auto& [key, member] : *object) {
        const std::string_view name(key);
        while (i < allowed.size() && allowed[i] < name) ++i;
        if (i == allowed.size() || allowed[i] != name) return false;
        // Moves past the matched name as well; the map's keys are distinct, so no later key can
        // need it.
        members[i++] = &member;
    }
    return true;
}

// Null stands for three cases alike: the value is not an object, the key is missing, or the member
// is not a string.
const std::string* wireMemberText(const JSONValue& value, std::string_view key) noexcept {
    const JSONValue::Object* object = value.object();
    if (object == nullptr) return nullptr;
    auto member = object->find(key);
    return member == object->end() ? nullptr : member->second.string();
}

// Applies the same range as the integer decoder. NaN fails the comparison with its own truncation,
// and the infinities pass that one but fail a bound.
bool wireAdmitsInteger(const JSONValue& value) noexcept {
    auto number = value.number();
    return number && std::trunc(*number) == *number && *number >= -9223372036854775808.0 &&
           *number < 9223372036854775808.0;
}

bool wireAdmitsBytes(const JSONValue& value) noexcept {
    const std::string* text = value.string();
    return text != nullptr && wireIsBase64(*text);
}

bool wireAdmitsDateTime(const JSONValue& value) noexcept {
    const std::string* text = value.string();
    return text != nullptr && ISODateTime::isValid(*text);
}

// A null pointer means a missing key. A member that is present with a JSON null passes here and is
// left to the decoder of its type.
const JSONValue& wireRequiredMember(const JSONValue* member, std::string_view key, const WirePath& path) {
    if (member == nullptr) {
        wireFail(WireDecodingError::Kind::keyNotFound, "No value for the key \"" + std::string(key) + "\".", path);
    }
    return *member;
}

std::string wireDecodeText(const JSONValue& value, const WirePath& path) {
    const std::string* text = value.string();
    if (text == nullptr) failType("a string", value, path);
    return *text;
}

bool wireDecodeBoolean(const JSONValue& value, const WirePath& path) {
    auto flag = value.boolean();
    if (!flag) failType("a boolean", value, path);
    return *flag;
}

double wireDecodeNumber(const JSONValue& value, const WirePath& path) {
    auto number = value.number();
    if (!number) failType("a number", value, path);
    return *number;
}

std::int64_t wireDecodeInteger(const JSONValue& value, const WirePath& path) {
    double number = wireDecodeNumber(value, path);
    // 2^63 is exact as a double; the signed range ends just below it.
    if (std::trunc(number) != number || number < -9223372036854775808.0 || number >= 9223372036854775808.0) {
        wireFail(WireDecodingError::Kind::dataCorrupted, "The number is not an integer within the signed 64-bit range.",
                 path);
    }
    // The conversion is defined only for values in range, so it must stay after the check.
    return static_cast<std::int64_t>(number);
}

std::vector<std::uint8_t> wireDecodeBytes(const JSONValue& value, const WirePath& path) {
    const std::string* text = value.string();
    if (text == nullptr) failType("a base64 string", value, path);
    auto bytes = wireBase64Decoded(*text);
    // A value that is not a string was reported above as a wrong type; a string that is not base64
    // is reported as corrupted data.
    if (!bytes) wireFail(WireDecodingError::Kind::dataCorrupted, "The string is not valid base64.", path);
    return std::move(*bytes);
}

ISODateTime wireDecodeDateTime(const JSONValue& value, const WirePath& path) {
    const std::string* text = value.string();
    // Unlike the other decoders, this one reports a wrong kind, null included, with the same error
    // as a malformed date. The constructor below checks the text again, but cannot fail after this
    // test.
    if (text == nullptr || !ISODateTime::isValid(*text)) {
        wireFail(WireDecodingError::Kind::dataCorrupted, std::string(wireInvalidDateTime), path);
    }
    return ISODateTime(*text);
}

// Returns a reference into the value, not a copy, so the value must outlive its use.
const JSONValue::Array& wireDecodeArray(const JSONValue& value, const WirePath& path) {
    const JSONValue::Array* array = value.array();
    if (array == nullptr) failType("an array", value, path);
    return *array;
}

const JSONValue::Object& wireDecodeObject(const JSONValue& value, const WirePath& path) {
    const JSONValue::Object* object = value.object();
    if (object == nullptr) failType("an object", value, path);
    return *object;
}

// Has the same checks as the text decoder but returns a reference into the value and copies
// nothing.
const std::string& wireDecodeSetText(const JSONValue& value, const WirePath& path) {
    const std::string* text = value.string();
    if (text == nullptr) failType("a string", value, path);
    return *text;
}

// --- encoding ---

double wireCheckedNumber(double value) {
    if (!std::isfinite(value)) throw WireEncodingError("a non-finite number cannot be written as JSON");
    return value;
}

void wireSetMember(JSObject& object, std::string_view key, JSValue value) {
    object.set(key, std::optional<JSValue>(std::move(value)));
}

// Copies the tree recursively. Object members are inserted in the order of the source map, so the
// ordered result starts out sorted by key bytes. A non-finite number at any depth throws and
// abandons the whole result.
JSValue wireOrdered(const JSONValue& value) {
    switch (value.kind()) {
        case JSONValue::Kind::Null:
            return JSValue(nullptr);
        case JSONValue::Kind::Bool:
            return JSValue(*value.boolean());
        case JSONValue::Kind::Number:
            return JSValue(wireCheckedNumber(*value.number()));
        case JSONValue::Kind::String:
            return JSValue(*value.string());
        case JSONValue::Kind::Array: {
            JSValue::Array out;
            out.reserve(value.array()->size());
            for (const JSONValue& element : *value.array()) out.push_back(wireOrdered(element));
            return JSValue(std::move(out));
        }
        case JSONValue::Kind::Object: {
            JSObject out;
            for (const auto& [key, member] : *value.object()) wireSetMember(out, key, wireOrdered(member));
            return JSValue(std::move(out));
        }
    }
    return JSValue(nullptr);
}

}  // namespace orvane
