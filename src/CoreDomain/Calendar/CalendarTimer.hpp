#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// One thread that ticks the reminders every period on the steady clock and
// asks for a poll on every 60th tick.
class CalendarTimer final {
public:
    static constexpr std::chrono::milliseconds productionPeriod{1'000};
    static constexpr int ticksPerPoll = 60;
    static constexpr std::size_t stackBytes = 1024 * 1024;

    explicit CalendarTimer(std::chrono::milliseconds period = productionPeriod) : period_(period) {}
    CalendarTimer(const CalendarTimer&) = delete;
    CalendarTimer& operator=(const CalendarTimer&) = delete;
    // Stops and waits for the thread.
    ~CalendarTimer();

    // Once, right after construction. Throws std::system_error when the
    // thread cannot be created.
    void start(std::function<void()> tick, std::function<void()> poll);
    // A stop during a wait ends the thread without another tick.
    void stop() ORVANE_EXCLUDES(lock_);

private:
    void run(const std::function<void()>& tick, const std::function<void()>& poll) ORVANE_EXCLUDES(lock_);

    const std::chrono::milliseconds period_;
    Mutex lock_;
    std::condition_variable condition_;
    bool stopped_ ORVANE_GUARDED_BY(lock_) = false;
    // Under no lock, unannotated: start() starts it and the destructor joins it.
    WorkThread thread_;
};

}  // namespace orvane
