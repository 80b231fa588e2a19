#include "CoreJS/JSUnicode.hpp"

#include <unicode/uchar.h>

#include "CoreJS/UnicodeText.hpp"

namespace orvane::JSUnicode {

bool hasContent(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const DecodedScalar decoded = decodeScalar(text, at);
    at += decoded.length;
    const auto scalar = static_cast<UChar32>(decoded.scalar);
    if (u_hasBinaryProperty(scalar, UCHAR_WHITE_SPACE)) continue;
    switch (u_charType(scalar)) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      continue;
    default:
      return true;
    }
  }
  return false;
}

} // namespace orvane::JSUnicode
