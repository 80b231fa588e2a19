#include "CoreDomain/Work/WorkClock.hpp"

namespace orvane {

namespace {

class SystemClock final : public WorkClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                   TimePoint deadline) const override {
        condition.wait_until(lock, deadline);
    }
};

}  // namespace

std::shared_ptr<const WorkClock> WorkClock::system() {
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

}  // namespace orvane
