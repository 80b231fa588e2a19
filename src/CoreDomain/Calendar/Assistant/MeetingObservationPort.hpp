#pragma once

#include "CoreDomain/Calendar/Assistant/MeetingObservation.hpp"

namespace orvane {

// The observer of one meeting surface. Called on a thread of its own,
// concurrently with the other surfaces' observers; it must bound its own work.
class MeetingObservationPort {
public:
    virtual ~MeetingObservationPort() = default;
    // Fixed for the port's life.
    virtual MeetingSurface surface() const = 0;
    // One reading; may block for a bounded time and may throw.
    virtual MeetingObservation observe() = 0;
};

}  // namespace orvane
