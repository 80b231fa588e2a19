#include "CorePlatform/Processes/ChildSpawnThread.hpp"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <new>

#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane::spawning {

namespace {

constexpr std::size_t spawnStackBytes = 512 * 1024;

struct SpawnRequest {
    const std::function<int()>* start = nullptr;
    int result = 0;
    bool done = false;
};

struct SpawnQueue {
    Mutex lock;
    std::condition_variable changed;
    std::deque<SpawnRequest*> waiting ORVANE_GUARDED_BY(lock);
    bool started ORVANE_GUARDED_BY(lock) = false;
};

// Never returns: the process ends with the thread waiting here.
void serve(SpawnQueue& queue) {
    MutexLock guard(queue.lock);
    for (;;) {
        while (queue.waiting.empty()) guard.wait(queue.changed);
        SpawnRequest* next = queue.waiting.front();
        queue.waiting.pop_front();
        guard.unlock();
        int result = ENOMEM;
        try {
            result = (*next->start)();
        } catch (...) {
        }
        guard.lock();
        next->result = result;
        next->done = true;
        queue.changed.notify_all();
    }
}

}  // namespace

int ChildSpawnThread::run(const std::function<int()>& start) noexcept {
    // Never freed: the thread waits on it until the process ends.
    static SpawnQueue* const queue = new (std::nothrow) SpawnQueue;
    if (queue == nullptr) return ENOMEM;
    SpawnRequest request;
    request.start = &start;
    MutexLock guard(queue->lock);
    try {
        if (!queue->started) {
            WorkThread::start("orvane.spawn", spawnStackBytes, [] { serve(*queue); }).detach();
            queue->started = true;
        }
        queue->waiting.push_back(&request);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (...) {
        return EAGAIN;
    }
    queue->changed.notify_all();
    while (!request.done) guard.wait(queue->changed);
    return request.result;
}

}  // namespace orvane::spawning
