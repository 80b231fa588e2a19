#pragma once

#include <map>
#include <memory>
#include <string>

#include "CoreDomain/Calendar/LocalCalendarReading.hpp"
#include "CoreDomain/Ports/ProcessRunning.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The client of the calendar companion "orvane-calendar": one bounded run per
// operation, one compact JSON command line in, one JSON reply out, checked
// strictly. On Linux no companion ships, and the answers are those of a
// missing one (`unavailable`, "helper-unavailable"); any executable that
// speaks the protocol at `executable` makes calendars work.
class EventKitCalendar final : public LocalCalendarReading {
public:
    static constexpr std::int64_t maximumCommandBytes = 16'384;
    static constexpr std::int64_t maximumReplyBytes = 8'388'608;
    static constexpr std::size_t maximumCalendars = 128;
    static constexpr std::size_t maximumOccurrences = 2'048;
    static constexpr std::size_t maximumQueriedCalendars = 32;
    static constexpr std::int64_t longestRangeMs = 2'678'400'000;

    EventKitCalendar(std::string executable, std::shared_ptr<const ProcessRunning> runner,
                     std::map<std::string, std::string> environment);

    using LocalCalendarReading::access;
    using LocalCalendarReading::occurrences;
    CalendarAccess access(std::optional<double> timeoutSeconds) override;
    CalendarAccess requestFullAccess() override;
    std::vector<LocalCalendar> calendars() override;
    AccessAndCalendars accessAndCalendars() override;
    std::vector<CalendarOccurrence> occurrences(const std::vector<std::string>& calendarIds, std::int64_t startMs,
                                                std::int64_t endMs, std::optional<double> timeoutSeconds) override;

    const std::string& executable() const noexcept { return executable_; }

private:
    // The reply object of an "ok" reply; throws EventKitCalendarError.
    JSValue run(const JSValue& command, double timeoutSeconds) const;

    std::string executable_;
    std::shared_ptr<const ProcessRunning> runner_;
    std::map<std::string, std::string> environment_;
};

}  // namespace orvane
