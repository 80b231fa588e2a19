#pragma once

#include <optional>
#include <string_view>

namespace orvane {

// Byte sets over UTF-8; nothing outside ASCII belongs to any of them.
struct NativeMeetingText {
    static bool isAlphanumeric(char c) noexcept;
    static bool isLowerAlphanumeric(char c) noexcept;
    static bool isInstance(char c) noexcept;
    static bool isCall(char c) noexcept;

    // 1 to 128 bytes: alphanumeric first, then alphanumeric, ".", "_", "+", "-".
    static bool isVersion(std::string_view text) noexcept;
    // 1 to 128 bytes of the call set.
    static bool isCallInstance(const std::optional<std::string_view>& text) noexcept;
    // 1 to `longest` bytes, the first passing `first`, the rest `rest`.
    static bool isShaped(std::string_view text, std::size_t longest, bool (*first)(char) noexcept,
                         bool (*rest)(char) noexcept) noexcept;
};

}  // namespace orvane
