/*
 * Lets threads wait under one mutex for a flag that goes from closed to open once, and adds small
 * helpers for bounded waits and for whole numbers read from JSON.
 */
#include "CoreDomain/Recording/Gate.hpp"

#include <algorithm>
#include <cmath>

#include "CoreProtocol/JSONValue.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

void Gate::open() {
    MutexLock guard(lock_);
    open_ = true;
    changed_.notify_all();
}

void Gate::wait() {
    MutexLock guard(lock_);
    while (!open_) guard.wait(changed_);
}

bool Gate::waitUntil(Clock::time_point deadline) {
    MutexLock guard(lock_);
    // Wake-ups without an opening go round again. On a time-out the flag is read once more under
    // the lock, so an opening right at the deadline still counts.
    while (!open_)
        if (guard.waitUntil(changed_, deadline) == std::cv_status::timeout) return open_;
    return true;
}

bool Gate::isOpen() {
    MutexLock guard(lock_);
    return open_;
}

std::chrono::milliseconds wholeMilliseconds(double seconds) {
    // Past about 30 years a wait is as good as none; keeps the cast defined.
    constexpr double longest = 1e12;
    // Negated so that NaN ends here too, along with zero and negative times.
    if (!(seconds > 0)) return std::chrono::milliseconds(0);
    const double ms = std::trunc(std::min(seconds * 1000.0, longest));
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

bool wait(std::counting_semaphore<>& semaphore, double seconds) {
    return semaphore.try_acquire_for(wholeMilliseconds(seconds));
}

std::optional<std::int64_t> safeInteger(const JSONValue* value) {
    if (value == nullptr) return std::nullopt;
    const auto number = value->number();
    if (!number || !std::isfinite(*number) || std::trunc(*number) != *number) return std::nullopt;
    if (std::fabs(*number) > 9'007'199'254'740'991.0) return std::nullopt;
    return static_cast<std::int64_t>(*number);
}

}  // namespace orvane
