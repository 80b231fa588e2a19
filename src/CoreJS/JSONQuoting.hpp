#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The byte rules of JSON strings that the ordered value and the wire value
// share: which bytes a written string escapes, and the scans, 16 bytes at a
// time, that find the next byte a writer or a reader must look at.
namespace orvane::JSONQuoting {

using Byte = unsigned char;

// A mark in the top bit of each byte of a little-endian word that is a
// control byte, a quotation mark or a backslash. Marks above the lowest may
// be false (a borrow runs on), so only the lowest is read. Bytes of 0x80 and
// above are never marked.
template <typename Word>
constexpr Word quoteStops(Word word) noexcept {
    static_assert(std::endian::native == std::endian::little, "the lowest mark must be the first byte");
    constexpr Word ones = static_cast<Word>(~Word{0}) / 0xFF;
    constexpr Word high = ones * 0x80;
    const auto zeroByte = [](Word x) { return (x - ones) & ~x & high; };
    const Word control = (word - ones * 0x20) & ~word & high;
    return control | zeroByte(word ^ (ones * '"')) | zeroByte(word ^ (ones * '\\'));
}

// The first byte to escape among the `sizeof(Word)` bytes at `at`, or null.
template <typename Word>
inline const Byte* wordStop(const Byte* at) noexcept {
    Word word;
    std::memcpy(&word, at, sizeof word);
    const Word hits = quoteStops(word);
    return hits ? at + std::countr_zero(hits) / 8 : nullptr;
}

// The first byte to escape in [p, end), at least one word long: a word from
// each end, the last overlapping bytes the first found plain, so its lowest
// mark is the text's first.
template <typename Word>
inline const Byte* twoWordStop(const Byte* p, const Byte* end) noexcept {
    if (const Byte* stop = wordStop<Word>(p)) return stop;
    const Byte* stop = wordStop<Word>(end - sizeof(Word));
    return stop ? stop : end;
}

#if defined(__SSE2__)
// Moves `p` over whole 16-byte blocks without a quotation mark, a backslash or
// a control byte (nor, with `highStops`, a byte of 0x80 and above), and
// returns the first such byte of the block that has one; null when none does.
template <bool highStops>
inline const Byte* blockStop(const Byte*& p, const Byte* end) noexcept {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed compare: bytes 80-FF are negative, so "< 0x20" takes them too.
        __m128i stops = _mm_cmplt_epi8(v, space);
        if constexpr (!highStops) stops = _mm_and_si128(stops, _mm_cmpgt_epi8(v, _mm_set1_epi8(-1)));
        stops = _mm_or_si128(stops, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        const int mask = _mm_movemask_epi8(stops);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
    return nullptr;
}
#endif

// The first byte in [p, end) that a JSON string must escape: a control byte,
// a quotation mark or a backslash; `end` when there is none. Bytes of 0x80
// and above are written as they are.
inline const Byte* firstEscape(const Byte* p, const Byte* end) noexcept {
#if defined(__SSE2__)
    if (const Byte* stop = blockStop<false>(p, end)) return stop;
#else
    for (; end - p >= 16; p += 8) {
        if (const Byte* stop = wordStop<std::uint64_t>(p)) return stop;
    }
#endif
    // Fewer than 16 bytes (most keys and many values): whole words.
    const std::size_t left = static_cast<std::size_t>(end - p);
    if (left >= 8) return twoWordStop<std::uint64_t>(p, end);
    if (left >= 4) return twoWordStop<std::uint32_t>(p, end);
    for (; p < end; ++p) {
        const Byte c = *p;
        if (c < 0x20 || c == '"' || c == '\\') return p;
    }
    return end;
}

// The first byte in [p, end) that a string reader must look at: a quotation
// mark, a backslash, a control byte or the lead of a multi-byte sequence;
// `end` when there is none.
inline const Byte* firstReadStop(const Byte* p, const Byte* end) noexcept {
#if defined(__SSE2__)
    if (const Byte* stop = blockStop<true>(p, end)) return stop;
#endif
    while (p < end) {
        const Byte c = *p;
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return p;
        ++p;
    }
    return end;
}

// Where the writers' strings differ.
struct Escapes {
    bool slash = false;
    // The digits of a \u escape in capitals, as the stored files of the
    // manifest printer have them.
    bool upperCaseHex = false;
};

// The JSON string of `text`, quotation marks included, handed to `append`
// (called with a pointer and a length) in plain runs and escapes. Bytes of
// 0x80 and above pass as they are.
template <typename Append>
inline void write(std::string_view text, Escapes escapes, Append&& append) {
    const char* const hex = escapes.upperCaseHex ? "0123456789ABCDEF" : "0123456789abcdef";
    append("\"", 1);
    const Byte* p = reinterpret_cast<const Byte*>(text.data());
    const Byte* end = p + text.size();
    while (p < end) {
        const Byte* stop = firstEscape(p, end);
        if (escapes.slash) {
            const void* slash = std::memchr(p, '/', static_cast<std::size_t>(stop - p));
            if (slash) stop = static_cast<const Byte*>(slash);
        }
        append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(stop - p));
        if (stop == end) break;
        switch (*stop) {
            case '\b':
                append("\\b", 2);
                break;
            case '\t':
                append("\\t", 2);
                break;
            case '\n':
                append("\\n", 2);
                break;
            case '\f':
                append("\\f", 2);
                break;
            case '\r':
                append("\\r", 2);
                break;
            case '"':
                append("\\\"", 2);
                break;
            case '\\':
                append("\\\\", 2);
                break;
            case '/':
                append("\\/", 2);
                break;
            default: {
                const char escaped[6] = {'\\', 'u', '0', '0', hex[*stop >> 4], hex[*stop & 0xF]};
                append(escaped, 6);
            }
        }
        p = stop + 1;
    }
    append("\"", 1);
}

// The same, appended to `out`.
inline void append(std::string& out, std::string_view text, Escapes escapes) {
    write(text, escapes, [&out](const char* bytes, std::size_t size) { out.append(bytes, size); });
}

}  // namespace orvane::JSONQuoting
