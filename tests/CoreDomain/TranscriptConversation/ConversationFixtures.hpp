#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreDomain/TranscriptConversation/ConversationPart.hpp"
#include "CoreJS/JSIntl.hpp"
#include "CoreJS/JSText.hpp"

// Hand-built conversation parts: each a whole passage of its own unless a
// range is given, measured and final unless said otherwise.
namespace orvane::conversation_fixtures {

struct PartSpec {
    std::string segmentId{};
    double startMs = 0;
    double endMs = 0;
    std::string text = "some words here";
    std::optional<std::string> speakerId{};  // known when present
    std::optional<SpeakerStatus> status{};   // defaults: known with a speaker, else unknown
    std::string source = "microphone";
    std::optional<std::string> timingOrigin = "measured";
    std::optional<std::pair<std::int64_t, std::int64_t>> range{};
    bool isFinal = true;
    bool edited = false;
    bool startsChapter = false;
    std::optional<std::string> trackId{};
};

inline ConversationPartRef part(PartSpec spec) {
    auto made = std::make_shared<ConversationPart>();
    made->source = std::move(spec.source);
    made->segmentId = std::move(spec.segmentId);
    made->isFinal = spec.isFinal;
    made->units = JSText::units(spec.text);
    made->trackId = std::move(spec.trackId);
    made->start = spec.range ? spec.range->first : 0;
    made->end = spec.range ? spec.range->second : static_cast<std::int64_t>(made->units.size());
    made->startMs = spec.startMs;
    made->endMs = spec.endMs;
    made->timingOrigin = std::move(spec.timingOrigin);
    made->speakerStatus = spec.status ? spec.status : spec.speakerId ? SpeakerStatus::known : SpeakerStatus::unknown;
    made->speakerId = std::move(spec.speakerId);
    made->speakerEdited = spec.edited;
    made->startsChapter = spec.startsChapter;
    return made;
}

// ICU's entry points cannot be found while one lives.
struct WithoutICU {
    WithoutICU() {
        JSIntl::setSymbolLookupForTesting([](const char*) -> void* { return nullptr; });
    }
    ~WithoutICU() { JSIntl::setSymbolLookupForTesting(nullptr); }
    WithoutICU(const WithoutICU&) = delete;
    WithoutICU& operator=(const WithoutICU&) = delete;
};

}  // namespace orvane::conversation_fixtures
