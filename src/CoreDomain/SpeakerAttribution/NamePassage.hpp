#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// A passage, or the known part of a passage, cited as naming evidence.
struct NamePassage {
    // UTF-16 offsets of a measured part within its passage.
    struct TextRange {
        std::int64_t start = 0;
        std::int64_t end = 0;

        bool operator==(const TextRange&) const = default;
    };

    std::string source;
    std::string segmentId;
    std::optional<std::string> speakerId;
    double startMs = 0;
    double endMs = 0;
    std::string text;
    std::optional<TextRange> textRange;  // only for a part of a measured span

    // {"source", "segmentId", "speakerId", "startMs", "endMs", "text",
    // "textRange"}: "speakerId" null when absent, "textRange" left out.
    JSValue json() const;

    // Texts compare byte by byte, which for UTF-8 is code unit by code unit:
    // no normalisation, so composed and decomposed accents differ (unlike
    // JSValue equality). Times compare as numbers.
    bool operator==(const NamePassage&) const = default;
};

}  // namespace orvane
