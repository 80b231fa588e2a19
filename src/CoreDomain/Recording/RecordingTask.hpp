#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "CoreDomain/Server/CoreFailure.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

// One piece of work on a named thread of its own whose value or error callers
// wait for, without limit or until a deadline. Never cancelled: a caller that
// stops waiting leaves the thread to finish by itself. Copies share one task.
// An error is carried as a value, so each waiter throws a copy of its own.
template <typename T>
class RecordingTask {
public:
    using Clock = std::chrono::steady_clock;
    using Outcome = std::variant<T, CoreFailure>;
    static constexpr std::size_t stackBytes = 1'048'576;

    // Starts `body` on a new thread named `label`. A thread that cannot be
    // started finishes the task at once with that error.
    RecordingTask(std::string label, std::function<T()> body) : state_(std::make_shared<State>()) {
        try {
            // Owns only `state` and the body, which shares or copies what it touches.
            WorkThread::start(std::move(label), stackBytes, [state = state_, body = std::move(body)]() mutable {
                std::optional<Outcome> outcome;
                try {
                    outcome.emplace(std::in_place_index<0>, body());
                } catch (...) {
                    outcome.emplace(std::in_place_index<1>, CoreFailure::caught());
                }
                state->finish(std::move(*outcome));
            }).detach();
        } catch (...) {
            state_->finish(Outcome(std::in_place_index<1>, CoreFailure::caught()));
        }
    }

    // A task already finished with `value`; no thread.
    static RecordingTask finished(T value) {
        RecordingTask task;
        task.state_->finish(Outcome(std::in_place_index<0>, std::move(value)));
        return task;
    }

    // The outcome once there is one; nothing when the deadline passed first.
    // Without a deadline waits for ever.
    std::optional<Outcome> wait(std::optional<Clock::time_point> until = std::nullopt) const {
        if (!until) return settled();
        MutexLock guard(state_->lock);
        while (!state_->outcome) {
            if (guard.waitUntil(state_->changed, *until) == std::cv_status::timeout) break;
        }
        return state_->outcome;
    }

    // Waits for ever; the value, or the body's error rethrown.
    T value() const {
        Outcome outcome = settled();
        if (outcome.index() == 1) std::get<1>(outcome).raise();
        return std::get<0>(std::move(outcome));
    }

    bool isFinished() const {
        MutexLock guard(state_->lock);
        return state_->outcome.has_value();
    }

    // Whether both name the same task.
    friend bool operator==(const RecordingTask& a, const RecordingTask& b) { return a.state_ == b.state_; }

private:
    struct State {
        Mutex lock;
        std::condition_variable changed;
        std::optional<Outcome> outcome ORVANE_GUARDED_BY(lock);

        void finish(Outcome value) {
            {
                MutexLock guard(lock);
                outcome.emplace(std::move(value));
            }
            changed.notify_all();
        }
    };

    RecordingTask() : state_(std::make_shared<State>()) {}

    // The outcome, once there is one, as a plain value: g++ cannot tell that
    // the optional of an unbounded wait is always filled.
    Outcome settled() const {
        MutexLock guard(state_->lock);
        while (!state_->outcome) guard.wait(state_->changed);
        return *state_->outcome;
    }

    // Under its holder, unannotated: a task is a handle its holder copies and assigns like a value, and the State it
    // points to locks itself.
    std::shared_ptr<State> state_;
};

// The value of a task that produces nothing.
using RecordingTaskDone = std::monostate;

}  // namespace orvane
