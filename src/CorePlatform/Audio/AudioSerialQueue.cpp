#include "CorePlatform/Audio/AudioSerialQueue.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

struct AudioSerialQueue::Shared {
    Mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs ORVANE_GUARDED_BY(lock);
    bool stopping ORVANE_GUARDED_BY(lock) = false;
    std::optional<std::chrono::steady_clock::time_point> nextTick ORVANE_GUARDED_BY(lock);
    std::chrono::milliseconds period ORVANE_GUARDED_BY(lock){0};
    std::shared_ptr<std::function<void()>> tick ORVANE_GUARDED_BY(lock);

    void run() {
        MutexLock guard(lock);
        for (;;) {
            if (!jobs.empty()) {
                auto job = std::move(jobs.front());
                jobs.pop_front();
                guard.unlock();
                try {
                    job();
                } catch (...) {
                    // Jobs report their own failures; the queue goes on.
                }
                guard.lock();
                continue;
            }
            if (stopping) return;
            if (nextTick && std::chrono::steady_clock::now() >= *nextTick) {
                *nextTick += period;
                auto current = tick;
                guard.unlock();
                try {
                    (*current)();
                } catch (...) {
                }
                guard.lock();
                continue;
            }
            if (nextTick) {
                guard.waitUntil(changed, *nextTick);
            } else {
                guard.wait(changed);
            }
        }
    }
};

AudioSerialQueue::AudioSerialQueue(std::string label) : shared_(std::make_shared<Shared>()) {
    auto shared = shared_;
    thread_ = WorkThread::start(std::move(label), 1024 * 1024, [shared] { shared->run(); });
}

AudioSerialQueue::~AudioSerialQueue() {
    {
        MutexLock guard(shared_->lock);
        shared_->stopping = true;
        shared_->nextTick.reset();
        shared_->changed.notify_all();
    }
    thread_.join();
}

void AudioSerialQueue::async(std::function<void()> job) {
    MutexLock guard(shared_->lock);
    shared_->jobs.push_back(std::move(job));
    shared_->changed.notify_all();
}

void AudioSerialQueue::startTicks(std::chrono::milliseconds period, std::function<void()> tick) {
    MutexLock guard(shared_->lock);
    shared_->period = period;
    shared_->tick = std::make_shared<std::function<void()>>(std::move(tick));
    shared_->nextTick = std::chrono::steady_clock::now() + period;
    shared_->changed.notify_all();
}

void AudioSerialQueue::stopTicks() {
    MutexLock guard(shared_->lock);
    shared_->nextTick.reset();
    shared_->tick.reset();
}

}  // namespace orvane
