#include "CoreDomain/Generation/MeetingBriefBudget.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace briefbudget_detail {

constexpr const char* invalidData = "Invalid meeting generation data.";
constexpr const char* invalidLimits = "Choose a model and valid context/output token limits.";
constexpr const char* inputTooLarge = "The meeting brief input is too large.";
constexpr const char* textDoesNotFit = "This request is larger than the context limit. No text was sent.";
constexpr const char* bytesDoNotFit =
    "This input exceeds the configured context budget using a conservative UTF-8 byte estimate. No text was "
    "truncated or sent. Use a shorter input or a provider configuration with sufficient context.";

// Words are weighed by four; a partial group costs a whole token.
inline std::uint64_t wordTokens(std::uint64_t weight) noexcept { return (weight + 3) / 4; }

// One block of up to 64 bytes of the text, one bit per byte: bytes of word
// runs (ASCII letters and whole two-byte letters), blanks (space, tab, line
// feed, carriage return) and spaces; `cost` sums what the other scalars of
// the block cost (1 for ASCII, 2 below U+10000 and for each ill-formed byte,
// 4 above), counted at their first byte.
struct BlockMasks {
    std::uint64_t letter = 0;
    std::uint64_t blank = 0;
    std::uint64_t space = 0;
    std::uint64_t cost = 0;
};

// A scalar that began in an earlier block: how many of its bytes remain and
// whether it belongs to a word run.
struct ScalarCarry {
    std::size_t remaining = 0;
    bool letter = false;
};

// Byte by byte, decoding as the walk over scalars does.
inline BlockMasks classifyBlock(std::string_view text, std::size_t at, std::size_t count, ScalarCarry& carry) {
    BlockMasks masks;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (carry.remaining > 0) {
            if (carry.letter) masks.letter |= bit;
            --carry.remaining;
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[at + i]);
        if (byte < 0x80) {
            if ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z') {
                masks.letter |= bit;
            } else if (byte == ' ') {
                masks.blank |= bit;
                masks.space |= bit;
            } else if (byte == '\t' || byte == '\n' || byte == '\r') {
                masks.blank |= bit;
            } else {
                masks.cost += 1;
            }
            continue;
        }
        const auto decoded = decodeScalar(text, at + i);
        const bool letter = decoded.scalar <= 0x7FF;
        if (letter) {
            masks.letter |= bit;
        } else {
            masks.cost += decoded.scalar < 0x10000 ? 2 : 4;
        }
        carry = ScalarCarry{decoded.length - 1, letter};
    }
    return masks;
}

#if defined(__SSE2__)
// The same for a whole block of ASCII, two-byte letters and three-byte
// scalars whose second byte is not narrowed, sixteen bytes at a time; false
// for any other block (or one whose last scalar runs past its end).
inline bool classifyPlainBlock(const char* bytes, BlockMasks& masks) {
    std::uint64_t high = 0, letter = 0, blank = 0, space = 0, lead2 = 0, lead3 = 0, continuation = 0;
    const auto bits = [](__m128i lanes, int k) {
        return std::uint64_t(std::uint32_t(_mm_movemask_epi8(lanes))) << (16 * k);
    };
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * k));
        high |= bits(v, k);
        const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
        letter |= bits(
            _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)), _mm_cmpgt_epi8(_mm_set1_epi8('z' + 1), lower)),
            k);
        const __m128i isSpace = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
        const __m128i isBreak =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                         _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
        space |= bits(isSpace, k);
        blank |= bits(_mm_or_si128(isSpace, isBreak), k);
        // As signed bytes: 0x80..0xBF are -128..-65, 0xC2..0xDF are -62..-33,
        // 0xE1..0xEF are -31..-17 (0xED, -19, narrows its second byte).
        continuation |= bits(_mm_cmplt_epi8(v, _mm_set1_epi8(-64)), k);
        lead2 |= bits(_mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-63)), _mm_cmplt_epi8(v, _mm_set1_epi8(-32))), k);
        const __m128i wide =
            _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-32)), _mm_cmplt_epi8(v, _mm_set1_epi8(-16)));
        lead3 |= bits(_mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(-19)), wide), k);
    }
    const std::uint64_t pairs = lead2 & (continuation >> 1);
    const std::uint64_t twoByte = pairs | (pairs << 1);
    const std::uint64_t triples = lead3 & (continuation >> 1) & (continuation >> 2);
    const std::uint64_t threeByte = triples | (triples << 1) | (triples << 2);
    if (high != (twoByte | threeByte)) return false;
    masks.letter = letter | twoByte;
    masks.blank = blank;
    masks.space = space;
    masks.cost = static_cast<std::uint64_t>(std::popcount(~(masks.letter | blank | high)) + 2 * std::popcount(triples));
    return true;
}
#endif

}  // namespace briefbudget_detail

std::string_view MeetingBriefBudget::rawValue(InputEstimate estimate) noexcept {
    return estimate == InputEstimate::text ? "text-v1" : "bytes";
}

std::optional<std::int64_t> MeetingBriefBudget::safeInteger(const JSValue* value) {
    if (value == nullptr) return std::nullopt;
    const auto number = value->number();
    if (!number || !std::isfinite(*number)) return std::nullopt;
    if (std::fabs(*number) > 9007199254740991.0 || std::trunc(*number) != *number) return std::nullopt;
    return static_cast<std::int64_t>(*number);
}

MeetingBriefBudget::InputEstimate MeetingBriefBudget::inputEstimate(const JSValue* value) {
    if (value == nullptr) return InputEstimate::bytes;
    if (const auto* text = value->string(); text != nullptr && *text == "text-v1") return InputEstimate::text;
    throw GenerationProviderError(briefbudget_detail::invalidLimits);
}

MeetingBriefBudget MeetingBriefBudget::validate(const JSValue* value) {
    if (value == nullptr || value->object() == nullptr) throw GenerationProviderError(briefbudget_detail::invalidData);
    const auto context = safeInteger((*value)["contextWindowTokens"]);
    const auto output = safeInteger((*value)["maxOutputTokens"]);
    if (!context || *context < 1024 || *context > 262144 || !output || *output < 128 || *output > 16384 ||
        *output + reserveTokens >= *context) {
        throw GenerationProviderError(briefbudget_detail::invalidLimits);
    }
    return MeetingBriefBudget{*context, *output, inputEstimate((*value)["tokenEstimate"])};
}

MeetingBriefBudget MeetingBriefBudget::counting(InputEstimate other) const noexcept {
    MeetingBriefBudget copy = *this;
    copy.estimate = other;
    return copy;
}

std::int64_t MeetingBriefBudget::count(std::string_view text) const {
    return estimate == InputEstimate::text ? estimatedTokens(text) : static_cast<std::int64_t>(text.size());
}

std::int64_t MeetingBriefBudget::estimatedTokens(std::string_view text) noexcept {
    // The walk over scalars adds up to three sums that need no walk: what the
    // scalars outside words and blanks cost, a quarter token per unit of word
    // weight rounded up per word run (a two-byte letter weighs 2, its byte
    // count), and one token per run of blanks unless the run is one lone
    // space. They are taken 64 bytes at a time from bit masks.
    using namespace briefbudget_detail;
    std::uint64_t total = 0;
    bool wordOpen = false;
    std::uint64_t wordWeight = 0;
    std::uint64_t blankRuns = 0;
    std::uint64_t loneSpaces = 0;
    // Whether the last and the second-last byte before a block were blanks,
    // and whether the last was a space.
    std::uint64_t lastBlank = 0, secondLastBlank = 0, lastSpace = 0;
    ScalarCarry carry;
    const std::size_t size = text.size();
    for (std::size_t at = 0; at < size; at += 64) {
        const std::size_t count = std::min<std::size_t>(size - at, 64);
        BlockMasks masks;
        bool classified = false;
#if defined(__SSE2__)
        if (count == 64 && carry.remaining == 0) classified = classifyPlainBlock(text.data() + at, masks);
#endif
        if (!classified) masks = classifyBlock(text, at, count, carry);
        const std::uint64_t inside = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
        total += masks.cost;

        const std::uint64_t blankBefore = (masks.blank << 1) | lastBlank;
        blankRuns += static_cast<std::uint64_t>(std::popcount(masks.blank & ~blankBefore));
        // A lone space ends at p - 1 when p is no blank, p - 1 a space and p - 2 no blank.
        const std::uint64_t spaceBefore = (masks.space << 1) | lastSpace;
        const std::uint64_t blankTwoBefore = (masks.blank << 2) | (lastBlank << 1) | secondLastBlank;
        loneSpaces += static_cast<std::uint64_t>(std::popcount(~masks.blank & spaceBefore & ~blankTwoBefore & inside));
        secondLastBlank = count >= 2 ? (masks.blank >> (count - 2)) & 1 : lastBlank;
        lastBlank = (masks.blank >> (count - 1)) & 1;
        lastSpace = (masks.space >> (count - 1)) & 1;

        // Word runs, one step per run.
        std::size_t p = 0;
        while (p < count) {
            if (wordOpen) {
                const std::uint64_t rest = (~masks.letter & inside) >> p;
                const std::size_t stretch = rest ? static_cast<std::size_t>(std::countr_zero(rest)) : count - p;
                wordWeight += stretch;
                p += stretch;
                if (p >= count) break;
                total += wordTokens(wordWeight);
                wordOpen = false;
                wordWeight = 0;
            }
            const std::uint64_t next = masks.letter >> p;
            if (next == 0) break;
            p += static_cast<std::size_t>(std::countr_zero(next));
            wordOpen = true;
        }
    }
    if (wordOpen) total += wordTokens(wordWeight);
    if (lastSpace && !secondLastBlank) ++loneSpaces;
    total += blankRuns - loneSpaces;
    return static_cast<std::int64_t>((11 * total + 9) / 10);
}

std::int64_t MeetingBriefBudget::inputBytes(std::string_view system, std::string_view prompt) {
    // A text of at most the limit in bytes cannot be longer in UTF-16 units.
    const auto tooLong = [](std::string_view text) {
        return static_cast<std::int64_t>(text.size()) > maximumInputUnits && JSText::length(text) > maximumInputUnits;
    };
    if (tooLong(system) || tooLong(prompt)) throw GenerationProviderError(briefbudget_detail::inputTooLarge);
    return static_cast<std::int64_t>(system.size() + prompt.size());
}

void MeetingBriefBudget::assertFits(std::string_view system, std::string_view prompt) const {
    std::int64_t size = inputBytes(system, prompt);
    if (estimate == InputEstimate::text) size = estimatedTokens(system) + estimatedTokens(prompt);
    if (contextWindowTokens >= size + maxOutputTokens + reserveTokens) return;
    throw GenerationProviderError(estimate == InputEstimate::text ? briefbudget_detail::textDoesNotFit
                                                                  : briefbudget_detail::bytesDoNotFit);
}

JSValue MeetingBriefBudget::json() const {
    return JSValue::obj(
        {{"contextWindowTokens", JSValue(contextWindowTokens)}, {"maxOutputTokens", JSValue(maxOutputTokens)}});
}

}  // namespace orvane
