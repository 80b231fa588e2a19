#pragma once

#include <condition_variable>
#include <mutex>

namespace orvane {

// A one-shot latch: fired once, never reset.
class AnalysisJobSignal {
public:
    void fire() {
        {
            std::lock_guard guard(lock_);
            fired_ = true;
        }
        condition_.notify_all();
    }
    void wait() {
        std::unique_lock guard(lock_);
        condition_.wait(guard, [this] { return fired_; });
    }
    bool fired() {
        std::lock_guard guard(lock_);
        return fired_;
    }

private:
    std::mutex lock_;
    std::condition_variable condition_;
    bool fired_ = false;
};

}  // namespace orvane
