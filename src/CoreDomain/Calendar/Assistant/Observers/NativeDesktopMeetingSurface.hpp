#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "CoreDomain/Calendar/Assistant/MeetingSurface.hpp"

namespace orvane {

// The two desktop meeting applications a native observer can watch.
enum class NativeDesktopMeetingSurface { zoomDesktop, teamsDesktop };

inline constexpr std::array<NativeDesktopMeetingSurface, 2> nativeDesktopMeetingSurfaceAllCases{
    NativeDesktopMeetingSurface::zoomDesktop, NativeDesktopMeetingSurface::teamsDesktop};

// Who publishes the application: its bundle identifier and signing team.
struct NativeDesktopIdentity {
    std::string_view applicationId;
    std::string_view teamId;
};

constexpr MeetingSurface meetingSurface(NativeDesktopMeetingSurface native) noexcept {
    return native == NativeDesktopMeetingSurface::zoomDesktop ? MeetingSurface::zoomDesktop
                                                              : MeetingSurface::teamsDesktop;
}

constexpr std::string_view rawValue(NativeDesktopMeetingSurface native) noexcept {
    return rawValue(meetingSurface(native));
}

constexpr NativeDesktopIdentity identity(NativeDesktopMeetingSurface native) noexcept {
    // The teams identifier is the Microsoft publisher's signing team.
    return native == NativeDesktopMeetingSurface::zoomDesktop
               ? NativeDesktopIdentity{"us.zoom.xos", "BJ4HAAB9B3"}
               : NativeDesktopIdentity{"com.microsoft.teams2", "UBF8T346G9"};
}

constexpr std::optional<NativeDesktopMeetingSurface> nativeDesktopMeetingSurfaceFromRawValue(
    std::string_view text) noexcept {
    for (auto native : nativeDesktopMeetingSurfaceAllCases)
        if (rawValue(native) == text) return native;
    return std::nullopt;
}

}  // namespace orvane
