#pragma once

#include <optional>
#include <string_view>

namespace orvane {

// Who spoke a passage or a span: exactly one speaker (known), nobody that can
// be named (unknown), or several speakers at once (overlap).
enum class SpeakerStatus { known, unknown, overlap };

// "known", "unknown" or "overlap".
std::string_view rawValue(SpeakerStatus status);
// The status of one of the three texts; nothing for any other text.
std::optional<SpeakerStatus> speakerStatus(std::string_view rawValue);

}  // namespace orvane
