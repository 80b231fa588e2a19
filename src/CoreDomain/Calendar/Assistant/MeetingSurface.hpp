#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace orvane {

// A place where a meeting can be seen: Google Meet in Chrome or Safari, or the
// Zoom and Teams desktop applications.
enum class MeetingSurface { meetChrome, meetSafari, zoomDesktop, teamsDesktop };

inline constexpr std::array<MeetingSurface, 4> meetingSurfaceAllCases{
    MeetingSurface::meetChrome, MeetingSurface::meetSafari, MeetingSurface::zoomDesktop, MeetingSurface::teamsDesktop};

constexpr std::string_view rawValue(MeetingSurface surface) noexcept {
    switch (surface) {
        case MeetingSurface::meetChrome:
            return "meet-chrome";
        case MeetingSurface::meetSafari:
            return "meet-safari";
        case MeetingSurface::zoomDesktop:
            return "zoom-desktop";
        case MeetingSurface::teamsDesktop:
            return "teams-desktop";
    }
    return "meet-chrome";
}

// The bundle identifier of the outside application the surface belongs to.
constexpr std::string_view applicationId(MeetingSurface surface) noexcept {
    switch (surface) {
        case MeetingSurface::meetChrome:
            return "com.google.Chrome";
        case MeetingSurface::meetSafari:
            return "com.apple.Safari";
        case MeetingSurface::zoomDesktop:
            return "us.zoom.xos";
        case MeetingSurface::teamsDesktop:
            return "com.microsoft.teams2";
    }
    return "com.google.Chrome";
}

// Exact, case-sensitive match of one of the four texts.
constexpr std::optional<MeetingSurface> meetingSurfaceFromRawValue(std::string_view text) noexcept {
    for (auto surface : meetingSurfaceAllCases)
        if (rawValue(surface) == text) return surface;
    return std::nullopt;
}

// Position in meetingSurfaceAllCases, for tables indexed by surface.
constexpr std::size_t surfaceIndex(MeetingSurface surface) noexcept { return static_cast<std::size_t>(surface); }

}  // namespace orvane
