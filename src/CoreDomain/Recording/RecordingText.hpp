#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane {

// Texts of recording measured as people read them: user-perceived
// characters (extended grapheme clusters) and UTF-16 units.
namespace RecordingText {

// Grapheme clusters in the text. Throws JSIntl::Unavailable.
std::size_t characters(std::string_view text);
// The first `count` whole characters.
std::string firstCharacters(std::string_view text, std::size_t count);
// The longest run of whole characters from the start within `units` UTF-16 units.
std::string withinUnits(std::string_view text, std::int64_t units);
// Not empty once trimmed, and no scalar of general category Cc anywhere.
bool visible(std::string_view text);

}  // namespace RecordingText
}  // namespace orvane
