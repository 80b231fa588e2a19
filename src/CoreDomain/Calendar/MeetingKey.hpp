#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The canonical text that names the online meeting behind an event:
// "meet:abc-defg-hij", "zoom:<6-15 digits>", "teams:meeting:<6-20 digits>" or
// "teams:thread:19:<...>@thread.v2". Only the Google Meet form is case-folded.
struct MeetingKey {
    static std::optional<std::string> normalize(std::optional<std::string_view> key);
    // 64 lower-case hexadecimal digits of the SHA-256 of the canonical key.
    static std::optional<std::string> fingerprint(std::optional<std::string_view> key);
};

}  // namespace orvane
