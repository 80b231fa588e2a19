/*
 * Scans text byte by byte and gives a yes or no without changing it; bounded checks the encoding
 * before it measures, so the length it compares is that of valid text.
 */
#include "CoreDomain/Account/AccountText.hpp"

#include "CoreJS/UnicodeText.hpp"

namespace orvane::AccountText {

bool printable(std::string_view text) noexcept {
    if (text.empty()) return false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7E) return false;
    }
    return true;
}

bool bounded(std::string_view text, std::int64_t limit) noexcept {
    if (!isValidUTF8(text)) return false;
    const std::int64_t length = utf16Length(text);
    // A scalar above U+FFFF counts as two units: with a limit of 512, 256 such scalars pass and
    // 257 fail.
    if (length < 1 || length > limit) return false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Every scalar below U+0080 is one byte of its own in UTF-8.
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

bool token(std::string_view text) noexcept { return text.size() <= 16384 && printable(text); }

}  // namespace orvane::AccountText
