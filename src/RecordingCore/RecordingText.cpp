#include "RecordingCore/RecordingText.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace orvane::recordingtext {
namespace {

constexpr char32_t replacement = 0xFFFD;

struct Decoded {
    char32_t scalar;
    std::size_t length;
    bool valid;
};

// One scalar at `at`; an ill-formed byte decodes as U+FFFD of length 1.
Decoded decodeAt(std::string_view text, std::size_t at) noexcept {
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
        return {replacement, 1, false};
    }
    if (text.size() - at < length) return {replacement, 1, false};
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80) return {replacement, 1, false};
        scalar = (scalar << 6) | (next & 0x3F);
    }
    if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
        return {replacement, 1, false};
    }
    return {scalar, length, true};
}

template <typename Visit>
void forEachScalar(std::string_view text, Visit&& visit) {
    for (std::size_t at = 0; at < text.size();) {
        const Decoded d = decodeAt(text, at);
        if (!visit(d.scalar)) return;
        at += d.length;
    }
}

bool isASCII(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool isValidUTF8(std::string_view bytes) noexcept {
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Runs of ASCII are the common case of JSON documents.
        while (at + 8 <= bytes.size()) {
            std::uint64_t word;
            __builtin_memcpy(&word, bytes.data() + at, 8);
            if (word & 0x8080808080808080ULL) break;
            at += 8;
        }
        if (at >= bytes.size()) break;
        const Decoded d = decodeAt(bytes, at);
        if (!d.valid) return false;
        at += d.length;
    }
    return true;
}

std::int64_t utf16Length(std::string_view text) noexcept {
    std::int64_t units = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++units, ++at;
            continue;
        }
        const Decoded d = decodeAt(text, at);
        units += d.scalar > 0xFFFF ? 2 : 1;
        at += d.length;
    }
    return units;
}

std::vector<char16_t> utf16Units(std::string_view text) {
    std::vector<char16_t> units;
    units.reserve(text.size());
    forEachScalar(text, [&](char32_t s) {
        if (s > 0xFFFF) {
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

bool hasControlCharacter(std::string_view text) {
    bool found = false;
    forEachScalar(text, [&](char32_t s) {
        const auto type = u_charType(static_cast<UChar32>(s));
        found = type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
        return !found;
    });
    return found;
}

bool isWhitespaceOrNewline(char32_t scalar) {
    if ((scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x85) return true;
    const auto type = u_charType(static_cast<UChar32>(scalar));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

std::string_view trimmed(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded d = decodeAt(text, begin);
        if (!isWhitespaceOrNewline(d.scalar)) break;
        begin += d.length;
    }
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        const Decoded d = decodeAt(text, at);
        at += d.length;
        if (!isWhitespaceOrNewline(d.scalar)) end = at;
    }
    return text.substr(begin, end - begin);
}

std::string canonicalKey(std::string_view text) {
    if (isASCII(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const icu::UnicodeString normal = nfc->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    normal.toUTF8String(out);
    return out;
}

bool sameText(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (isASCII(a) && isASCII(b)) return false;
    return canonicalKey(a) == canonicalKey(b);
}

}  // namespace orvane::recordingtext
