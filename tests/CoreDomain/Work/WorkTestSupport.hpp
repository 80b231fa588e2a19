#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "CoreDomain/Work/WorkClock.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "support/ManualClock.hpp"

namespace orvane::testing {

// Waits, with a generous deadline, until `done` holds; checks under `lock`.
inline bool eventually(std::mutex& lock, std::condition_variable& changed, const std::function<bool()>& done) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, generousWait, done);
}

}  // namespace orvane::testing
