#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// The POSIX path arithmetic of the desktop shell's Node.js path module, so a
// path built here is spelled as the shell spells it. Pure text functions: no
// file system, no links, no working folder. A "/" separates only when it is a
// character of its own; segments compare under canonical equivalence.
namespace NodePath {

std::string normalize(std::string_view path);
std::string join(const std::vector<std::string>& parts);
std::string dirname(std::string_view path);
// ".." for each segment of `from` past the common ones, then the rest of
// `to`; absoluteness is ignored and equal paths give "".
std::string relative(std::string_view from, std::string_view to);
// The segments of the normalized path, without empty ones.
std::vector<std::string> segments(std::string_view path);

}  // namespace NodePath
}  // namespace orvane
