#pragma once

#include <string>
#include <vector>

#include "CoreDomain/Calendar/Assistant/Observers/NativeDesktopMeetingSurface.hpp"

namespace orvane {

// One validated pairing of an application version and a helper profile.
struct NativeMeetingValidation {
    NativeDesktopMeetingSurface surface = NativeDesktopMeetingSurface::zoomDesktop;
    std::string version;
    std::string evidenceId;
    std::string installedAppEvidenceId;
    std::string helperProfileId;
    bool joined = false;
    bool ended = false;
    bool idle = false;
    bool exactMeetingIdentity = false;

    // The shipped configuration validates nothing.
    static const std::vector<NativeMeetingValidation>& production();
    // The well-formed, fully validated records for the surface, in order.
    static std::vector<NativeMeetingValidation> admissions(NativeDesktopMeetingSurface native,
                                                           const std::vector<NativeMeetingValidation>& records);

    friend bool operator==(const NativeMeetingValidation&, const NativeMeetingValidation&) = default;
};

}  // namespace orvane
