/*
 * Accepts a key only in one of four shapes and hashes the accepted text. fingerprint() goes
 * through normalize() first, so Meet keys that differ only in case share one hash and a refused
 * key has none.
 */
#include "CoreDomain/Calendar/MeetingKey.hpp"

#include "CoreDomain/Calendar/CalendarValues.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace meeting_key_detail {

std::string asciiLower(std::string_view text) {
    std::string lowered(text);
    for (char& byte : lowered)
        if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
    return lowered;
}

}  // namespace meeting_key_detail

std::optional<std::string> MeetingKey::normalize(std::optional<std::string_view> key) {
    // The byte bound comes first, so text over 2,048 bytes is refused before its length is
    // counted.
    if (!key || key->empty() || key->size() > 4 * 512 || JSText::length(*key) > 512) return std::nullopt;
    std::string_view text = *key;
    // Seventeen bytes that read "meet:" in any case: only ASCII can spell it,
    // and no other letter lower-cases into the code's letters within 17 bytes.
    if (text.size() == 17) {
        // Five bytes of prefix and twelve of code: "MEET:ABC-DEFG-HIJ" becomes
        // "meet:abc-defg-hij". Other 17-byte keys, such as "zoom:123456789012", fall through to
        // the checks below.
        std::string lowered = meeting_key_detail::asciiLower(text);
        if (lowered.starts_with("meet:") && CalendarValues::isMeetCode(std::string_view(lowered).substr(5)))
            return lowered;
    }
    // From here prefixes match by exact case, so "Zoom:123456" is refused.
    if (text.starts_with("zoom:") && CalendarValues::isDigits(text.substr(5), 6, 15)) return std::string(text);
    if (text.starts_with("teams:meeting:") && CalendarValues::isDigits(text.substr(14), 6, 20))
        return std::string(text);
    if (text.starts_with("teams:thread:") && CalendarValues::isTeamsThread(text.substr(13))) return std::string(text);
    return std::nullopt;
}

std::optional<std::string> MeetingKey::fingerprint(std::optional<std::string_view> key) {
    auto canonical = normalize(key);
    if (!canonical) return std::nullopt;
    return CoreSHA256::hex(std::string_view(*canonical));
}

}  // namespace orvane
