/*
 * Finds the slashes that form a grapheme cluster of their own and cuts the path at them. ASCII
 * text is searched directly; other text is converted to UTF-16 for segmentation, and the hits are
 * mapped back to byte offsets.
 */
#include "CoreJS/GraphemePath.hpp"

#include <string>

#include "CoreJS/JSIntl.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane::GraphemePath {

std::vector<std::size_t> separators(std::string_view path) {
    std::vector<std::size_t> found;
    if (isASCII(path)) {
        // No ASCII character extends or prepends to "/".
        for (std::size_t i = path.find('/'); i != std::string_view::npos; i = path.find('/', i + 1)) found.push_back(i);
        return found;
    }
    // UTF-16 text with the byte offset of each unit, to map cluster starts back.
    std::u16string units;
    std::vector<std::size_t> byteAt;
    units.reserve(path.size());
    byteAt.reserve(path.size() + 1);
    for (std::size_t at = 0; at < path.size();) {
        const DecodedScalar decoded = decodeScalar(path, at);
        if (decoded.scalar >= 0x10000) {
            // Splits the scalar into a surrogate pair: U+1F600 gives 0xF600, and from it 0xD83D
            // and 0xDE00. Both units get the same byte offset, which keeps byteAt in step with
            // units.
            const char32_t value = decoded.scalar - 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
            byteAt.push_back(at);
            byteAt.push_back(at);
        } else {
            units.push_back(static_cast<char16_t>(decoded.scalar));
            byteAt.push_back(at);
        }
        at += decoded.length;
    }
    const std::vector<std::int64_t> starts = JSIntl::graphemeStarts(units);
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const auto start = static_cast<std::size_t>(starts[k]);
        // The last cluster has no successor and ends with the text.
        const std::size_t next = k + 1 < starts.size() ? static_cast<std::size_t>(starts[k + 1]) : units.size();
        // A slash with a combining mark makes a cluster of two units and is passed over.
        if (next == start + 1 && units[start] == u'/') found.push_back(byteAt[start]);
    }
    return found;
}

std::vector<std::string_view> pieces(std::string_view path) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    for (std::size_t separator : separators(path)) {
        result.push_back(path.substr(start, separator - start));
        // A slash is one byte in UTF-8.
        start = separator + 1;
    }
    // Without separators this is the whole path, so even an empty path gives one piece.
    result.push_back(path.substr(start));
    return result;
}

}  // namespace orvane::GraphemePath
