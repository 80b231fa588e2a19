#pragma once

#include <string>

namespace orvane {

// A new random version-4 UUID in lower-case text, 36 characters.
std::string makeUUID();

}  // namespace orvane
