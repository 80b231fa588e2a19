#pragma once

#include <optional>
#include <string>

#include "CoreDomain/Calendar/LocalDays.hpp"

namespace orvane {

// Local days of the Gregorian calendar through ICU. Without a zone the host's
// zone is looked up at each computation, so a zone change applies to the
// next one.
class IcuLocalDays final : public LocalDays {
public:
    // An Olson identifier ("America/New_York"), or the host's zone.
    explicit IcuLocalDays(std::optional<std::string> zoneId = std::nullopt);

    std::optional<double> startOfDay(double epochMs) const override;
    std::optional<double> adding(double epochMs, std::int64_t days) const override;

private:
    std::optional<std::string> zoneId_;
};

}  // namespace orvane
