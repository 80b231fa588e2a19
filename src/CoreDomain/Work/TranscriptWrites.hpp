#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "CoreDomain/Work/WorkClock.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// Per meeting, the writes of its live transcript file still in flight, so
// other areas can tell that the transcript is still being saved.
class TranscriptWrites {
public:
    enum class Wait { settled, timedOut, aborted };

    void begin(const std::string& meetingId);
    // Wakes the waiters when the meeting's last write ended.
    void end(const std::string& meetingId);
    bool pending(const std::string& meetingId);

    // Waits until the meeting has no write in flight, the deadline on `clock`
    // (none: the system clock) passes or, looked at least every `slice`,
    // `aborted` says so.
    Wait waitSettled(const std::string& meetingId, std::chrono::steady_clock::time_point deadline,
                     std::chrono::steady_clock::duration slice, const std::function<bool()>& aborted,
                     const WorkClock* clock = nullptr);

    // Meetings whose writes had not settled when a reader gave up waiting.
    void markUnsettled(const std::string& meetingId);
    bool unsettled(const std::string& meetingId);
    // Forgets the meeting's unsettled mark; whether it had one.
    bool takeUnsettled(const std::string& meetingId);

private:
    Mutex condition_;
    std::condition_variable changed_;
    // A meeting without writes in flight has no entry.
    std::map<std::string, long long, std::less<>> pending_ ORVANE_GUARDED_BY(condition_);
    std::set<std::string, std::less<>> unsettled_ ORVANE_GUARDED_BY(condition_);
};

}  // namespace orvane
