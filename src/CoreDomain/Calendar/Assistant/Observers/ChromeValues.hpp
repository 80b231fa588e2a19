#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// Shape rules for what the Chrome side sends. Each is a bounded scan.
struct ChromeValues {
    // 32 bytes, each "a" to "p".
    static bool isExtensionId(std::string_view text) noexcept;
    // "chrome-extension://" + extension id + "/".
    static bool isCallerOrigin(std::string_view text) noexcept;
    // 32 hexadecimal digits of either case, not all "0".
    static bool isDocumentId(std::string_view text) noexcept;
    static bool isLowerHex(std::string_view text, std::size_t count) noexcept;
    // 1 to 128 bytes of ASCII letters, digits, ":", "_" and "-".
    static bool isRelayIdentifier(std::string_view text) noexcept;
    // "meet:" then lower-case groups of 3, 4 and 3 letters joined by "-".
    static bool isMeetKey(std::string_view text) noexcept;
    // The nil or max UUID, or a version 1 to 8 UUID of the standard variant.
    static bool isUUID(std::string_view text) noexcept;
    // 1 to 128 bytes of ASCII letters, digits, "_" and "-".
    static bool isCallInstance(std::string_view text) noexcept;
    // A finite whole number from 1 (or 0) to 2^53 - 1.
    static std::optional<std::int64_t> positiveInteger(const JSValue* value) noexcept;
    static std::optional<std::int64_t> nonnegativeInteger(const JSValue* value) noexcept;
};

}  // namespace orvane
