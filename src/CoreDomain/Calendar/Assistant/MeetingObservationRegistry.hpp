#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "CoreDomain/Calendar/Assistant/MeetingObservationPort.hpp"
#include "CoreDomain/Calendar/Assistant/MeetingObservationsSource.hpp"

namespace orvane {

// At most one observer per surface. Whatever an observer does, readers get
// four well-formed readings in surface order, the unavailable reading in
// place of every surface that could not be read.
class MeetingObservationRegistry final : public MeetingObservationsSource {
public:
    using Clock = std::function<std::int64_t()>;

    static constexpr std::int64_t freshnessMs = 15'000;
    static constexpr std::int64_t aheadMs = 1'000;

    // Throws CalendarError ("Duplicate meeting observation adapter for
    // <surface>.", -32000) for a second port of one surface.
    explicit MeetingObservationRegistry(std::vector<std::shared_ptr<MeetingObservationPort>> ports = {},
                                        Clock now = wallClockMs);

    std::vector<MeetingObservation> observeAll(std::int64_t nowMs) override;

    // Whole epoch milliseconds, rounded down.
    static std::int64_t wallClockMs();

private:
    std::array<std::shared_ptr<MeetingObservationPort>, 4> ports_;
    Clock now_;
};

}  // namespace orvane
