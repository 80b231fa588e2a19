#include "CoreDomain/Calls/CoreMainRequests.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <utility>
#include <variant>

#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

struct CoreMainRequests::Slot {
    // Empty while the request waits.
    std::optional<std::variant<JSValue, CalendarError>> answer;
};

namespace main_requests_detail {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices so that a long time-out still looks at the clock
// and the closed flag regularly.
constexpr auto longestSlice = std::chrono::seconds(60);

// Time-outs beyond this are as good as none, and would overflow the clock.
constexpr double longestTimeout = 1e9;

std::optional<Clock::time_point> deadline(double timeout) {
    if (!std::isfinite(timeout) || timeout > longestTimeout) return std::nullopt;
    auto now = Clock::now();
    if (timeout <= 0) return now;
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
}

// How long close() gives the woken callers to send their withdrawals: the
// owner shuts down next (the process may end, a gate may close), and a
// withdrawal sent after that is lost. Bounded for an output that is stuck.
constexpr auto withdrawalLimit = std::chrono::seconds(5);

CalendarError unansweredError() { return CalendarError(std::string(CoreMainRequests::unanswered), -32000); }

}  // namespace main_requests_detail

CoreMainRequests::CoreMainRequests(std::string prefix, Send send, MakeID makeID)
    : prefix_(std::move(prefix)), send_(std::move(send)), makeID_(makeID ? std::move(makeID) : MakeID(makeUUID)) {}

JSValue CoreMainRequests::call(std::string_view method, JSValue params, double timeout) {
    using namespace main_requests_detail;
    std::string id = makeID_();
    auto slot = std::make_shared<Slot>();
    {
        MutexLock guard(lock_);
        if (closed_) throw unansweredError();
        pending_[id] = slot;
    }
    try {
        send_(prefix_ + ".request",
              JSValue::obj({{"requestId", JSValue(id)}, {"method", JSValue(method)}, {"params", std::move(params)}}));
    } catch (...) {
        forget(id);
        CoreBoundaryLog::caught("main_request_send_failed", "sending a request to the main process");
        throw unansweredError();
    }

    auto until = deadline(timeout);
    std::optional<std::variant<JSValue, CalendarError>> answer;
    {
        MutexLock guard(lock_);
        while (!slot->answer && !closed_) {
            auto now = Clock::now();
            if (until && now >= *until) break;
            auto wake = now + longestSlice;
            if (until && *until < wake) wake = *until;
            guard.waitUntil(changed_, wake);
        }
        answer = std::move(slot->answer);
    }
    if (answer) {
        forget(id);
        if (auto* failure = std::get_if<CalendarError>(&*answer)) throw *failure;
        return std::get<JSValue>(std::move(*answer));
    }
    try {
        send_(prefix_ + ".requestCancelled", JSValue::obj({{"requestId", JSValue(id)}}));
    } catch (...) {
        // The caller fails either way; the shell just keeps a stale question.
    }
    forget(id);
    throw unansweredError();
}

void CoreMainRequests::deliver(std::string_view requestId, const JSValue* result, const JSValue* error) {
    {
        MutexLock guard(lock_);
        auto found = pending_.find(requestId);
        if (found == pending_.end() || found->second->answer) return;
        if (const std::string* text = JSValue::stringOf(error)) {
            found->second->answer.emplace(CalendarError(*text, -32000));
        } else {
            found->second->answer.emplace(result ? *result : JSValue());
        }
    }
    changed_.notify_all();
}

void CoreMainRequests::close() {
    {
        MutexLock guard(lock_);
        closed_ = true;
    }
    changed_.notify_all();
    // Each woken caller withdraws its request before it leaves `pending_`.
    MutexLock guard(lock_);
    const auto deadline = guard.deadlineAfter(main_requests_detail::withdrawalLimit);
    while (!pending_.empty())
        if (guard.waitUntil(changed_, deadline) == std::cv_status::timeout) break;
}

bool CoreMainRequests::pause(double seconds) {
    using namespace main_requests_detail;
    auto until = deadline(seconds);
    MutexLock guard(lock_);
    while (!closed_) {
        auto now = Clock::now();
        if (until && now >= *until) return true;
        auto wake = now + longestSlice;
        if (until && *until < wake) wake = *until;
        guard.waitUntil(changed_, wake);
    }
    return false;
}

std::size_t CoreMainRequests::pending() {
    MutexLock guard(lock_);
    return pending_.size();
}

void CoreMainRequests::forget(const std::string& id) {
    {
        MutexLock guard(lock_);
        pending_.erase(id);
    }
    changed_.notify_all();
}

}  // namespace orvane
