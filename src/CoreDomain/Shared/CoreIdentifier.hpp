#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace orvane {

// Fills the buffer from the system's cryptographically secure random source
// (getrandom); throws std::system_error when the source fails.
void fillSecureRandom(std::span<std::uint8_t> bytes);

// A new random version-4 UUID in lower-case text, 36 characters.
std::string makeUUID();

}  // namespace orvane
