#pragma once

#include <cstdint>
#include <string_view>

namespace orvane {

// The three text checks that bound identifiers, names and tokens.
namespace AccountText {

// Not empty, every UTF-8 byte visible ASCII (0x21 to 0x7E).
bool printable(std::string_view text) noexcept;
// 1 to `limit` UTF-16 units, no scalar below U+0020 and no U+007F. Nothing is
// trimmed; U+0080 to U+009F pass.
bool bounded(std::string_view text, std::int64_t limit) noexcept;
// Printable and at most 16,384 UTF-8 bytes.
bool token(std::string_view text) noexcept;

}  // namespace AccountText
}  // namespace orvane
