#pragma once

#include <cstdint>
#include <vector>

#include "CoreDomain/Calendar/Assistant/MeetingObservation.hpp"

namespace orvane {

// Where the meeting assistant reads the surfaces from.
class MeetingObservationsSource {
public:
    virtual ~MeetingObservationsSource() = default;
    // One checked reading per surface, in surface order; never throws.
    virtual std::vector<MeetingObservation> observeAll(std::int64_t nowMs) = 0;
};

}  // namespace orvane
