/*
 * Measures and cuts UTF-8 text at grapheme cluster borders. Except for visible, the functions go
 * through clusters, which converts the text to UTF-16 for the segmenter and keeps a map from units
 * back to bytes, so cuts land on whole characters of the original text.
 */
#include "CoreDomain/Recording/RecordingText.hpp"

#include <vector>

#include "CoreJS/JSIntl.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {
namespace RecordingText {

namespace recording_text_detail {

// The text's UTF-16 units, the byte where each unit's scalar begins and the
// grapheme cluster starts in units.
struct Clusters {
    std::vector<std::size_t> byteAt;  // one per unit, then the text's size
    std::vector<std::int64_t> starts;
    std::size_t units = 0;
};

Clusters clusters(std::string_view text) {
    Clusters result;
    std::u16string units;
    // UTF-8 never needs fewer bytes than UTF-16 needs units, so the byte count is enough room.
    units.reserve(text.size());
    result.byteAt.reserve(text.size() + 1);
    for (std::size_t at = 0; at < text.size();) {
        const DecodedScalar decoded = decodeScalar(text, at);
        // Scalars above the basic plane take two units: U+1F600 leaves 0xF600, which splits into
        // 0xD83D and 0xDE00. Both units record the same byte, which keeps byteAt aligned with the
        // unit indexes.
        if (decoded.scalar >= 0x10000) {
            const char32_t value = decoded.scalar - 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
            result.byteAt.push_back(at);
            result.byteAt.push_back(at);
        } else {
            units.push_back(static_cast<char16_t>(decoded.scalar));
            result.byteAt.push_back(at);
        }
        at += decoded.length;
    }
    result.byteAt.push_back(text.size());
    result.units = units.size();
    result.starts = JSIntl::graphemeStarts(units);
    return result;
}

}  // namespace recording_text_detail

std::size_t characters(std::string_view text) { return recording_text_detail::clusters(text).starts.size(); }

std::string firstCharacters(std::string_view text, std::size_t count) {
    const auto found = recording_text_detail::clusters(text);
    // This also guarantees that starts[count], the first character left out, exists below.
    if (found.starts.size() <= count) return std::string(text);
    return std::string(text.substr(0, found.byteAt[static_cast<std::size_t>(found.starts[count])]));
}

std::string withinUnits(std::string_view text, std::int64_t units) {
    const auto found = recording_text_detail::clusters(text);
    if (static_cast<std::int64_t>(found.units) <= units) return std::string(text);
    // Cut before the first character that ends beyond the limit.
    std::size_t end = 0;
    // The start of cluster k is the end of the one before it. For "ab" and an emoji of two units
    // with a limit of 3, the starts are 0, 1 and 2, so "ab" is kept. If the first character alone
    // exceeds the limit, the result is empty.
    for (std::size_t k = 1; k < found.starts.size() && found.starts[k] <= units; ++k) {
        end = found.byteAt[static_cast<std::size_t>(found.starts[k])];
    }
    return std::string(text.substr(0, end));
}

bool visible(std::string_view text) { return !JSText::trimView(text).empty() && !JSText::hasControl(text); }

}  // namespace RecordingText
}  // namespace orvane
