/*
 * Walks UTF-8 to check validity and count UTF-16 units, and uses ICU to normalise and compare
 * texts. Both walkers advance by decodeScalar's length, which is at least 1 even for an ill-formed
 * byte, so their loops end. The view nfcFormSlow returns points into the caller's text or buffer,
 * so both must outlive it.
 */
#include "CoreJS/UnicodeText.hpp"

#include <cstring>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

namespace orvane {

namespace {

// Looked up once; a failure stays null for the whole process, and nfcFormSlow then returns texts
// unchanged.
const icu::Normalizer2* nfcInstance() {
    static const icu::Normalizer2* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
        return U_SUCCESS(status) ? nfc : nullptr;
    }();
    return instance;
}

}  // namespace

bool isValidUTF8Slow(std::string_view text) noexcept {
    for (std::size_t at = 0; at < text.size();) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const DecodedScalar d = decodeScalar(text, at);
        if (!d.valid) return false;
        at += d.length;
    }
    return true;
}

std::int64_t utf16Length(std::string_view text) noexcept {
    std::int64_t units = 0;
    for (std::size_t at = 0; at < text.size();) {
        // Runs of ASCII eight bytes at a time: one unit each.
        std::uint64_t word;
        if (at + 8 <= text.size() && (std::memcpy(&word, text.data() + at, 8), (word & 0x8080808080808080ULL) == 0)) {
            units += 8, at += 8;
            continue;
        }
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++units, ++at;
            continue;
        }
        const DecodedScalar d = decodeScalar(text, at);
        // Above U+FFFF a surrogate pair is needed: U+1F600 takes four bytes and two units.
        units += d.scalar > 0xFFFF ? 2 : 1;
        at += d.length;
    }
    return units;
}

std::string_view nfcFormSlow(std::string_view text, std::string& buffer) {
    const icu::Normalizer2* nfc = nfcInstance();
    if (!nfc) return text;
    const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    const bool normalized = nfc->isNormalizedUTF8(piece, status);
    if (U_FAILURE(status) || normalized) return text;
    // The sink appends, so old contents would otherwise precede the result.
    buffer.clear();
    icu::StringByteSink<std::string> sink(&buffer, static_cast<int32_t>(text.size()));
    nfc->normalizeUTF8(0, piece, sink, nullptr, status);
    if (U_FAILURE(status)) return text;
    return buffer;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // ASCII is already in NFC, so differing bytes settle it.
    if (isASCII(a) && isASCII(b)) return false;
    std::string bufferA;
    // Both views are alive during the comparison, so each needs its own buffer.
    std::string bufferB;
    return nfcForm(a, bufferA) == nfcForm(b, bufferB);
}

}  // namespace orvane
