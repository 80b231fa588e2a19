#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "CoreDomain/SpeakerAttribution/SpeakerStatus.hpp"

namespace orvane {

// One attributed piece of a transcript passage. Parts are compared by
// identity: assembly keys its sets and maps by the object, so the parts made
// by `TranscriptConversation::parts` must reach `assemble` as the same
// objects (held through `ConversationPartRef`), never as equal copies.
struct ConversationPart {
    std::string source;     // "microphone" or "system-audio", as the passage gives it
    std::string segmentId;  // the passage id
    bool isFinal = false;
    std::u16string units;                // the whole passage text, the same in every part of the passage
    std::optional<std::string> trackId;  // never set by `parts`
    std::int64_t start = 0;              // UTF-16 offsets [start, end) within `units`
    std::int64_t end = 0;
    double startMs = 0;
    double endMs = 0;
    std::optional<std::string> timingOrigin;  // "measured" or "passage"
    std::optional<std::string> speakerId;
    std::optional<SpeakerStatus> speakerStatus;
    bool speakerEdited = false;  // the passage's speaker was corrected by the user
    bool startsChapter = false;
    std::int64_t tag = 0;  // position of the passage in the list given to `parts`

    // JavaScript's units.slice(start, end) decoded, a lone surrogate as U+FFFD.
    std::string text() const;
};

using ConversationPartRef = std::shared_ptr<const ConversationPart>;

}  // namespace orvane
