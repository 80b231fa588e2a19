#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane {

// Incremental UTF-8 decoding of a child's output: a character split between
// two chunks is held (at most 3 bytes) and delivered whole with the next one;
// invalid bytes become U+FFFD at once.
namespace UTF8Stream {

// The length of an unfinished sequence at the end of the bytes (0 when they
// end on a whole character), or none when they are not valid UTF-8.
std::optional<std::size_t> pendingTail(std::string_view bytes) noexcept;
inline std::optional<std::size_t> pendingTail(std::span<const std::uint8_t> bytes) noexcept {
    return pendingTail(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Appends the text of the bytes, each maximal ill-formed subpart replaced by
// one U+FFFD.
void appendDecoded(std::string& out, std::string_view bytes);

class Decoder {
public:
    // The text decoded so far; a trailing partial character is held back.
    std::string write(std::string_view chunk);
    std::string write(std::span<const std::uint8_t> chunk) {
        return write(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
    }
    // The held bytes as text (an unfinished character becomes U+FFFD).
    std::string end();

    const std::string& held() const noexcept { return held_; }

private:
    std::string held_;
};

}  // namespace UTF8Stream
}  // namespace orvane
