#pragma once

#include <string>
#include <string_view>

namespace orvane {

// The path and character rules of installed speaker-runtime assets.
namespace InstalledAsset {

// A scalar of general category Zl, Zp, Cc or Cf somewhere in the text.
bool hasUnsafeCharacter(std::string_view text);

// Not empty, at most 8,192 UTF-16 units, begins with "/", no unsafe
// character, and "/" or a path whose components are neither empty, "." nor "..".
bool isCanonicalAbsolutePath(std::string_view path);

} // namespace InstalledAsset
} // namespace orvane
