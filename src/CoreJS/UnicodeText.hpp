#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// UTF-8 helpers shared by the wire value, the ordered JSON value, the
// JavaScript text rules and the recording model.
namespace orvane {

inline bool isASCII(std::string_view text) noexcept {
    const char* p = text.data();
    const std::size_t n = text.size();
    // Most texts tested are object keys of a few bytes: the last bytes are
    // read as one word overlapping the ones before, not one at a time.
    if (n >= 8) {
        std::uint64_t word;
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
            std::memcpy(&word, p + i, 8);
            if (word & 0x8080808080808080ULL) return false;
        }
        std::memcpy(&word, p + n - 8, 8);
        return (word & 0x8080808080808080ULL) == 0;
    }
    if (n >= 4) {
        std::uint32_t first;
        std::uint32_t last;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + n - 4, 4);
        return ((first | last) & 0x80808080U) == 0;
    }
    unsigned char bits = 0;
    for (std::size_t i = 0; i < n; ++i) bits |= static_cast<unsigned char>(p[i]);
    return (bits & 0x80) == 0;
}

// The first and the last Word of `size` bytes, between one and two Words
// long, compared at once.
template <class Word>
inline bool sameEndWords(const char* a, const char* b, std::size_t size) noexcept {
    Word x0, y0, x1, y1;
    std::memcpy(&x0, a, sizeof(Word));
    std::memcpy(&y0, b, sizeof(Word));
    std::memcpy(&x1, a + size - sizeof(Word), sizeof(Word));
    std::memcpy(&y1, b + size - sizeof(Word), sizeof(Word));
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}

// Whether `size` bytes at `a` and at `b` are equal. Keys and short texts are
// compared as two overlapping words, or by their first, middle and last
// bytes, without a call.
inline bool sameBytes(const char* a, const char* b, std::size_t size) noexcept {
    if (size >= 8 && size <= 16) return sameEndWords<std::uint64_t>(a, b, size);
    if (size >= 4 && size < 8) return sameEndWords<std::uint32_t>(a, b, size);
    if (size < 4) {
        return size == 0 || (a[0] == b[0] && a[size / 2] == b[size / 2] && a[size - 1] == b[size - 1]);
    }
    return std::memcmp(a, b, size) == 0;
}

// Equal texts, by sameBytes.
inline bool sameText(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && sameBytes(a.data(), b.data(), a.size());
}

// Appends the UTF-8 form of one Unicode scalar.
inline void appendUTF8(std::string& out, char32_t scalar) {
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        const char bytes[2] = {static_cast<char>(0xC0 | (scalar >> 6)), static_cast<char>(0x80 | (scalar & 0x3F))};
        out.append(bytes, 2);
    } else if (scalar < 0x10000) {
        const char bytes[3] = {static_cast<char>(0xE0 | (scalar >> 12)),
                               static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)),
                               static_cast<char>(0x80 | (scalar & 0x3F))};
        out.append(bytes, 3);
    } else {
        const char bytes[4] = {
            static_cast<char>(0xF0 | (scalar >> 18)), static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)), static_cast<char>(0x80 | (scalar & 0x3F))};
        out.append(bytes, 4);
    }
}

struct DecodedScalar {
    char32_t scalar;
    std::size_t length;  // bytes taken
    bool valid;
};

// One scalar at `at` (< text.size()). Strict UTF-8: a byte that does not start a
// well-formed sequence (overlong, surrogate, above U+10FFFF, cut short)
// decodes as U+FFFD of length 1, so no input can read out of bounds.
inline DecodedScalar decodeScalar(std::string_view text, std::size_t at) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length = 0;
    char32_t scalar = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, scalar = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, scalar = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, scalar = lead & 0x07, minimum = 0x10000;
    } else {
        return {0xFFFD, 1, false};
    }
    if (text.size() - at < length) return {0xFFFD, 1, false};
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80) return {0xFFFD, 1, false};
        scalar = (scalar << 6) | (next & 0x3F);
    }
    if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
        return {0xFFFD, 1, false};
    }
    return {scalar, length, true};
}

// Well-formed UTF-8: no overlong form, surrogate, scalar above U+10FFFF or
// cut-off sequence.
bool isValidUTF8Slow(std::string_view text) noexcept;
inline bool isValidUTF8(std::string_view text) noexcept { return isASCII(text) || isValidUTF8Slow(text); }

// UTF-16 code units of the text (JavaScript's length); an ill-formed byte
// counts as one U+FFFD.
std::int64_t utf16Length(std::string_view text) noexcept;

// The NFC form of `text`: the text itself when already normalised (or when
// ICU cannot normalise it), otherwise written into `buffer`.
std::string_view nfcFormSlow(std::string_view text, std::string& buffer);
inline std::string_view nfcForm(std::string_view text, std::string& buffer) {
    return isASCII(text) ? text : nfcFormSlow(text, buffer);
}

// Texts equal under Unicode canonical equivalence (bytewise when ASCII).
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace orvane
