#pragma once

#include <functional>

namespace orvane {

// Runs the reminder engine's jobs one at a time, in the order given.
class CalendarReminderWorker {
public:
    virtual ~CalendarReminderWorker() = default;
    virtual void async(std::function<void()> job) = 0;
};

}  // namespace orvane
