#pragma once

#include <optional>
#include <string>

namespace orvane {

// One acoustic interval in which diarization heard one speaker on one track.
struct ConversationInterval {
    // Without it the interval belongs to a source that has a single track.
    std::optional<std::string> trackId;
    std::string source;
    double startMs = 0;
    double endMs = 0;
    std::optional<std::string> speakerId;  // none: speech nobody was named for

    bool operator==(const ConversationInterval&) const = default;
};

}  // namespace orvane
