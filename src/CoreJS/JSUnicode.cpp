/*
 * Classifies scalars by ICU's character data and walks UTF-8 text one scalar at a time, stopping
 * at the first that counts as content.
 */
#include "CoreJS/JSUnicode.hpp"

#include <unicode/uchar.h>

#include "CoreJS/UnicodeText.hpp"

namespace orvane::JSUnicode {

bool isPunctuation(char32_t scalar) {
    switch (u_charType(static_cast<UChar32>(scalar))) {
        case U_CONNECTOR_PUNCTUATION:
        case U_DASH_PUNCTUATION:
        case U_START_PUNCTUATION:
        case U_END_PUNCTUATION:
        case U_INITIAL_PUNCTUATION:
        case U_FINAL_PUNCTUATION:
        case U_OTHER_PUNCTUATION:
            return true;
        // `$` (Sc) and `+` (Sm) end here, while `%` and `#` are Po and count as punctuation.
        default:
            return false;
    }
}

bool hasContent(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const DecodedScalar decoded = decodeScalar(text, at);
        at += decoded.length;
        // For "- a" the dash and the space are passed over and `a` returns true; "?!" runs to the
        // end.
        if (!u_hasBinaryProperty(static_cast<UChar32>(decoded.scalar), UCHAR_WHITE_SPACE) &&
            !isPunctuation(decoded.scalar)) {
            return true;
        }
    }
    return false;
}

}  // namespace orvane::JSUnicode
