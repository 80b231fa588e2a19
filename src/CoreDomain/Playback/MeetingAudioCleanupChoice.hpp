#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// Which microphone audio a meeting uses: the original recording, or a
// completed cleaned version, with why the original is played when cleanup was
// attempted but is not used.
struct MeetingAudioCleanupChoice {
    enum class Warning { fallback, unavailable };

    struct Completed {
        std::string id;  // its WAV is "audio-revisions/" + id + "/microphone.wav"
        std::int64_t bytes = 0;
        bool selected = false;

        Completed() = default;
        Completed(std::string id, std::int64_t bytes, bool selected)
            : id(std::move(id)), bytes(bytes), selected(selected) {}
        friend bool operator==(const Completed&, const Completed&) = default;
    };

    std::optional<Warning> warning;
    std::optional<Completed> completed;

    // "fallback" or "unavailable"; nothing for any other text.
    static std::optional<Warning> warningFromRawValue(std::string_view raw) noexcept {
        if (raw == "fallback") return Warning::fallback;
        if (raw == "unavailable") return Warning::unavailable;
        return std::nullopt;
    }
    static std::string_view rawValue(Warning warning) noexcept {
        return warning == Warning::fallback ? "fallback" : "unavailable";
    }

    friend bool operator==(const MeetingAudioCleanupChoice&, const MeetingAudioCleanupChoice&) = default;
};

}  // namespace orvane
