#pragma once

#include <functional>

#include "CoreDomain/Calendar/CalendarReminderWorker.hpp"
#include "CoreDomain/Threads/SerialWorkerThread.hpp"

namespace orvane {

// The reminders' jobs on the serial thread "orvane.calendar.reminders".
class ThreadReminderWorker final : public CalendarReminderWorker {
public:
    explicit ThreadReminderWorker(SerialWorkerThread& thread) : thread_(thread) {}
    void async(std::function<void()> job) override { thread_.async(std::move(job)); }

private:
    SerialWorkerThread& thread_;
};

}  // namespace orvane
