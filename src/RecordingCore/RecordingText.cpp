/*
 * Walks UTF-8 text one decoded scalar at a time to validate it, convert it or trim it. The
 * conversions share one visitor loop, while validation and trimming keep their own loops because
 * they need the byte positions. Only validation looks at whether a sequence was well formed; the
 * others go on with the scalar the decoder returns.
 */
#include "RecordingCore/RecordingText.hpp"

#include <unicode/uchar.h>

namespace orvane::recordingtext {
namespace {

// The visitor returns false to stop early and true to go on. Progress relies on decodeScalar
// reporting a length of at least one byte.
template <typename Visit>
void forEachScalar(std::string_view text, Visit&& visit) {
    for (std::size_t at = 0; at < text.size();) {
        const DecodedScalar d = decodeScalar(text, at);
        if (!visit(d.scalar)) return;
        at += d.length;
    }
}

}  // namespace

bool isValidUTF8(std::string_view bytes) noexcept {
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Runs of ASCII are the common case of JSON documents.
        while (at + 8 <= bytes.size()) {
            // Eight bytes are tested at once: a set top bit in any of them means non-ASCII, and
            // the scalar decoder takes over for one character before the fast loop is tried again.
            // The copy avoids an unaligned read.
            std::uint64_t word;
            __builtin_memcpy(&word, bytes.data() + at, 8);
            if (word & 0x8080808080808080ULL) break;
            at += 8;
        }
        if (at >= bytes.size()) break;
        const DecodedScalar d = decodeScalar(bytes, at);
        if (!d.valid) return false;
        at += d.length;
    }
    return true;
}

std::vector<char16_t> utf16Units(std::string_view text) {
    std::vector<char16_t> units;
    // The byte count is an upper bound: a scalar never needs more UTF-16 units than UTF-8 bytes,
    // as four bytes become two units.
    units.reserve(text.size());
    forEachScalar(text, [&](char32_t s) {
        if (s > 0xFFFF) {
            // Splits the scalar into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits
            // give 0xD83D and whose lower ten give 0xDE00.
            s -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (s >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (s & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(s));
        }
        return true;
    });
    return units;
}

std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    forEachScalar(text, [&](char32_t s) {
        out.push_back(s);
        return true;
    });
    return out;
}

bool isWhitespaceOrNewline(char32_t scalar) {
    // These are control characters, which the category test below would miss.
    if ((scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x85) return true;
    const auto type = u_charType(static_cast<UChar32>(scalar));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// The result is a view into the caller's bytes. Text of nothing but white space gives an empty
// view.
std::string_view trimmed(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const DecodedScalar d = decodeScalar(text, begin);
        if (!isWhitespaceOrNewline(d.scalar)) break;
        begin += d.length;
    }
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        const DecodedScalar d = decodeScalar(text, at);
        at += d.length;
        // The end moves only past visible characters, so inner spaces survive: " a b " gives begin
        // 1 and end 4, hence "a b".
        if (!isWhitespaceOrNewline(d.scalar)) end = at;
    }
    return text.substr(begin, end - begin);
}

}  // namespace orvane::recordingtext
