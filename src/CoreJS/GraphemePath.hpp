#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace orvane {

// Path text split the way the renderer's path rules see it: a "/" separates
// only when it is a whole character (grapheme cluster) of its own, so "/"
// followed by a combining mark belongs to its neighbour.
namespace GraphemePath {

// Byte offsets of the separating "/" characters, ascending. Throws
// JSIntl::Unavailable when ICU is missing and the text is not ASCII.
std::vector<std::size_t> separators(std::string_view path);

// The pieces between separators, empty ones included ("/a//" gives "", "a",
// "", ""). Views into `path`.
std::vector<std::string_view> pieces(std::string_view path);

}  // namespace GraphemePath
}  // namespace orvane
