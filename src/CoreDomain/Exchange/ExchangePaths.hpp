#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Path texts of the export and import side, spelled the way the renderer's
// POSIX path rules spell them. Pure text: no file system, no working folder.
// dirname, basename and resolve see "/" as a separator only when it is a
// character (grapheme cluster) of its own; extname works on scalars.
namespace ExchangePaths {

// The extension with its dot, or "" (no dot, a dot-file, "..").
std::string extname(std::string_view path);
// The parent folder: "." without a separator, "/" for a top-level entry.
std::string dirname(std::string_view path);
// The last component; "" for "/" and for the empty text.
std::string basename(std::string_view path);
// "/" followed by the pieces left after "." and ".." are applied; a relative
// path is read as if it started at "/".
std::string resolve(std::string_view path);

}  // namespace ExchangePaths
}  // namespace orvane
