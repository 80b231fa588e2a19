#include "CorePlatform/Processes/ChildSpawnThread.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <new>

#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane::spawning {

namespace {

constexpr std::size_t spawnStackBytes = 512 * 1024;
// A thread never ends once made, so only a few are: enough for starts that
// come together and for some held by children that never reach their program.
constexpr std::size_t mostThreads = 4;
// How often a caller past its bound looks whether its child was made yet.
constexpr std::chrono::milliseconds childMadeLook{50};

struct SpawnRequest {
    enum class State { queued, running, settling, done };

    std::shared_ptr<ChildSpawnThread::Start> start;
    // When its caller gives up: the bound after it came, or after the last
    // start the queue finished while it waited.
    std::chrono::steady_clock::time_point deadline;
    State state = State::queued;
    bool abandoned = false;
    int result = 0;
};

struct SpawnQueue {
    Mutex lock;
    std::condition_variable changed;
    std::deque<std::shared_ptr<SpawnRequest>> waiting ORVANE_GUARDED_BY(lock);
    std::size_t threads ORVANE_GUARDED_BY(lock) = 0;
    std::size_t idle ORVANE_GUARDED_BY(lock) = 0;
};

void leaveQueue(SpawnQueue& queue, const std::shared_ptr<SpawnRequest>& request) ORVANE_REQUIRES(queue.lock) {
    queue.waiting.erase(std::find(queue.waiting.begin(), queue.waiting.end(), request));
}

// Never returns: the process ends with the thread waiting here.
void serve(SpawnQueue& queue) {
    MutexLock guard(queue.lock);
    for (;;) {
        ++queue.idle;
        while (queue.waiting.empty()) guard.wait(queue.changed);
        --queue.idle;
        const std::shared_ptr<SpawnRequest> next = std::move(queue.waiting.front());
        queue.waiting.pop_front();
        next->state = SpawnRequest::State::running;
        guard.unlock();
        const int result = next->start->run();
        guard.lock();
        next->state = SpawnRequest::State::settling;
        const bool abandoned = next->abandoned;
        guard.unlock();
        next->start->settle(result, abandoned);
        guard.lock();
        next->result = result;
        next->state = SpawnRequest::State::done;
        // The queue moves: a slow machine's starts take their turns however
        // long the queue, and only threads that stopped moving fail them. A
        // thread freed by a start given up moves again too: the next start
        // it takes gets a bound of its own, not what is left of one that ran
        // out while the thread was held.
        const auto deadline = MutexLock<Mutex>::deadlineAfter(ChildSpawnThread::bound);
        for (const auto& waiting : queue.waiting) waiting->deadline = std::max(waiting->deadline, deadline);
        queue.changed.notify_all();
    }
}

}  // namespace

int ChildSpawnThread::run(const std::shared_ptr<Start>& start) noexcept {
    // Never freed: the threads wait on it until the process ends.
    static SpawnQueue* const queue = new (std::nothrow) SpawnQueue;
    if (queue == nullptr) return ENOMEM;
    std::shared_ptr<SpawnRequest> request;
    try {
        request = std::make_shared<SpawnRequest>();
    } catch (...) {
        return ENOMEM;
    }
    request->start = start;
    MutexLock guard(queue->lock);
    request->deadline = MutexLock<Mutex>::deadlineAfter(bound);
    try {
        queue->waiting.push_back(request);
    } catch (...) {
        return ENOMEM;
    }
    if (queue->waiting.size() > queue->idle && queue->threads < mostThreads) {
        try {
            WorkThread::start("orvane.spawn", spawnStackBytes, [] { serve(*queue); }).detach();
            ++queue->threads;
        } catch (const std::bad_alloc&) {
            if (queue->threads == 0) {
                leaveQueue(*queue, request);
                return ENOMEM;
            }
        } catch (...) {
            if (queue->threads == 0) {
                leaveQueue(*queue, request);
                return EAGAIN;
            }
        }
    }
    queue->changed.notify_all();
    bool waitedForTheChild = false;
    while (request->state != SpawnRequest::State::done) {
        if (guard.waitUntil(queue->changed, request->deadline) == std::cv_status::no_timeout) continue;
        if (request->state == SpawnRequest::State::queued) {
            leaveQueue(*queue, request);
            return ETIMEDOUT;
        }
        if (request->state == SpawnRequest::State::running) {
            // Its thread still makes the child: not held, only slow. Once
            // the child is there, it gets the bound to reach its program.
            if (!start->childMade()) {
                waitedForTheChild = true;
                request->deadline = MutexLock<Mutex>::deadlineAfter(childMadeLook);
                continue;
            }
            if (waitedForTheChild) {
                waitedForTheChild = false;
                request->deadline = MutexLock<Mutex>::deadlineAfter(bound);
                continue;
            }
            request->abandoned = true;
            start->abandon();
            return ETIMEDOUT;
        }
        // Settling or done: the child reached its program or failed; only
        // its reap is left.
        while (request->state != SpawnRequest::State::done) guard.wait(queue->changed);
    }
    return request->result;
}

}  // namespace orvane::spawning
