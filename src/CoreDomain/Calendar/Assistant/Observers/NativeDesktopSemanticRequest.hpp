#pragma once

#include <cstdint>
#include <string>

#include "CoreDomain/Calendar/Assistant/Observers/NativeMeetingProcess.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// One question to the semantic helper about one process.
struct NativeDesktopSemanticRequest {
    std::string requestId;
    std::string profileId;
    NativeMeetingProcess target;
    NativeDesktopMeetingSurface surface = NativeDesktopMeetingSurface::zoomDesktop;
    std::int64_t requestedAtMs = 0;

    // The six members in their fixed order; the target's five likewise.
    JSValue json() const;

    friend bool operator==(const NativeDesktopSemanticRequest&, const NativeDesktopSemanticRequest&) = default;
};

}  // namespace orvane
