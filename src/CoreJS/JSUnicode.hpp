#pragma once

#include <string_view>

namespace orvane {

// Unicode property tests over text, by ICU's character properties.
namespace JSUnicode {

// General category Pc, Pd, Ps, Pe, Pi, Pf or Po.
bool isPunctuation(char32_t scalar);

// At least one scalar that is neither White_Space nor punctuation (Pc, Pd,
// Ps, Pe, Pi, Pf, Po): letters, marks, numbers, symbols and format characters
// are content. The empty text has none.
bool hasContent(std::string_view text);

}  // namespace JSUnicode
}  // namespace orvane
