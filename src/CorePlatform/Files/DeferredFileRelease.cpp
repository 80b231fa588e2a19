/*
 * Hands descriptors to a background thread so that a slow close does not hold up the caller.
 * Callers add to a shared list under its lock, and the one that finds no thread running starts it.
 * The thread takes the whole list at a time and ends once it is empty.
 */
#include "CorePlatform/Files/DeferredFileRelease.hpp"

#include <mutex>
#include <vector>

#include <unistd.h>

#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace {

constexpr std::size_t threadStackBytes = 65'536;

struct Queue {
    Mutex lock;
    std::vector<int> waiting ORVANE_GUARDED_BY(lock);
    // Taken by the thread and not yet closed.
    std::size_t closing ORVANE_GUARDED_BY(lock) = 0;
    bool running ORVANE_GUARDED_BY(lock) = false;
};

// Never destroyed: a release thread may still run while the process exits.
Queue& queue() {
    static Queue* const shared = new Queue();
    return *shared;
}

void drain() noexcept {
    Queue& shared = queue();
    while (true) {
        std::vector<int> taken;
        {
            MutexLock hold(shared.lock);
            shared.closing = 0;
            if (shared.waiting.empty()) {
                // Cleared under the same lock that found the list empty; otherwise a descriptor
                // added in between would wait with no thread to close it.
                shared.running = false;
                return;
            }
            taken.swap(shared.waiting);
            shared.closing = taken.size();
        }
        // Closed without the lock, so callers can go on adding meanwhile.
        for (const int descriptor : taken) ::close(descriptor);
    }
}

}  // namespace

void DeferredFileRelease::close(int descriptor) noexcept {
    Queue& shared = queue();
    bool start = false;
    {
        MutexLock hold(shared.lock);
        if (shared.waiting.size() < maximumWaiting) {
            shared.waiting.push_back(descriptor);
            start = !shared.running;
            shared.running = true;
            // Marks the descriptor as owned by the queue. With 64 already waiting it keeps its
            // value and is closed below by the caller.
            descriptor = -1;
        }
    }
    if (descriptor >= 0) {
        ::close(descriptor);
        return;
    }
    if (!start) return;
    try {
        // Uses only the queue, which is never destroyed.
        WorkThread::start("orvane.files.release", threadStackBytes, drain).detach();
    } catch (...) {
        CoreLog::log("core_thread_failed", "error");
        // running is already set, so no other caller would start a thread; draining here closes
        // what waits and clears it.
        drain();
    }
}

std::size_t DeferredFileRelease::pending() noexcept {
    Queue& shared = queue();
    MutexLock hold(shared.lock);
    // With three taken and two waiting, this gives 5.
    return shared.waiting.size() + shared.closing;
}

}  // namespace orvane
