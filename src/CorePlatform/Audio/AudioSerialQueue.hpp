#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "CoreDomain/Work/WorkThread.hpp"

namespace orvane {

// A named thread that runs jobs one at a time in queue order, and a repeating
// tick between them. The thread ends when the queue is destroyed, after the
// jobs already queued.
class AudioSerialQueue {
public:
    explicit AudioSerialQueue(std::string label);
    ~AudioSerialQueue();
    AudioSerialQueue(const AudioSerialQueue&) = delete;
    AudioSerialQueue& operator=(const AudioSerialQueue&) = delete;

    void async(std::function<void()> job);

    // Runs the job on the queue and waits for it; its exception comes back here.
    template <typename Result>
    Result sync(std::function<Result()> job) {
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(job));
        auto result = task->get_future();
        async([task] { (*task)(); });
        return result.get();
    }

    // `tick` runs every `period`, the first time one period from now; a new
    // call replaces the old tick. A tick that throws is dropped.
    void startTicks(std::chrono::milliseconds period, std::function<void()> tick);
    void stopTicks();

    struct Shared;

private:
    const std::shared_ptr<Shared> shared_;
    // Under no lock, unannotated: the constructor starts it and the destructor joins it.
    WorkThread thread_;
};

}  // namespace orvane
