#pragma once

#include <vector>

#include "CoreDomain/Calendar/Assistant/MeetingSurface.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The surfaces whose signals this build trusts, per kind of signal. The
// shipped build trusts none, so detection reports itself unavailable.
struct ValidatedMeetingDetection {
    std::vector<MeetingSurface> joined;
    std::vector<MeetingSurface> ended;
    std::vector<MeetingSurface> idle;
    std::vector<MeetingSurface> identity;
    std::vector<MeetingSurface> installed;

    // All five lists empty.
    static ValidatedMeetingDetection production() { return {}; }
    static bool lists(const std::vector<MeetingSurface>& surfaces, MeetingSurface surface) noexcept;

    // {"joinedSurfaces", "endedSurfaces", "idleSurfaces", "identitySurfaces", "installedSurfaces"}.
    JSValue json() const;

    friend bool operator==(const ValidatedMeetingDetection&, const ValidatedMeetingDetection&) = default;
};

}  // namespace orvane
