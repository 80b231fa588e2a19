#include "CoreDomain/Work/CallThreads.hpp"
#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreJS/MutexLock.hpp"

#include <system_error>

namespace orvane {

CallThreads::CallThreads(std::string label, std::size_t stackBytes, std::size_t maximumRunning)
    : label_(std::move(label)), stackBytes_(stackBytes), maximumRunning_(maximumRunning) {}

CallThreads::~CallThreads() { joinAll(); }

void CallThreads::start(std::function<void()> body) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::vector<WorkThread> done;
    bool full = false;
    {
        MutexLock guard(lock_);
        done = takeEnded();
        full = running_.size() >= maximumRunning_;
        if (!full)
            running_.emplace_back(
                finished, WorkThread::start(label_, stackBytes_, [finished, ends = ends_, body = std::move(body)] {
                    // Set also when the body throws.
                    CoreReleaseGuard mark("call_thread_release_failed", "marking a call thread finished", [&] {
                        MutexLock guard(ends->lock);
                        finished->store(true);
                        ends->changed.notify_all();
                    });
                    body();
                }));
    }
    for (auto& thread : done) thread.join();
    if (full)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                label_ + ": too many calls in flight");
}

void CallThreads::joinAll() {
    std::vector<Running> running;
    {
        MutexLock guard(lock_);
        running.swap(running_);
    }
    for (auto& entry : running) {
        // The last owner of the set may let go of it on one of its threads,
        // which touches nothing of the set after this.
        if (entry.second.isCurrent())
            entry.second.detach();
        else
            entry.second.join();  // no limit: the body may use the owner that waits here
    }
}

bool CallThreads::joinAll(std::chrono::milliseconds limit) {
    std::vector<Running> running;
    {
        MutexLock guard(lock_);
        running.swap(running_);
    }
    const auto ended = [&running] {
        for (const auto& entry : running)
            if (!entry.first->load() && !entry.second.isCurrent()) return false;
        return true;
    };
    {
        MutexLock guard(ends_->lock);
        const auto deadline = guard.deadlineAfter(limit);
        while (!ended())
            if (guard.waitUntil(ends_->changed, deadline) == std::cv_status::timeout) break;
    }
    bool all = true;
    for (auto& entry : running) {
        if (entry.first->load()) {
            entry.second.join();
        } else {
            // It holds only its body, its flag and `ends`: it may outlive the set.
            if (!entry.second.isCurrent()) all = false;
            entry.second.detach();
        }
    }
    return all;
}

bool CallThreads::awaitEnded(std::chrono::milliseconds limit) {
    return awaitEnded(std::chrono::steady_clock::now() + limit);
}

bool CallThreads::awaitEnded(std::chrono::steady_clock::time_point deadline) {
    std::vector<std::shared_ptr<std::atomic<bool>>> flags;
    {
        MutexLock guard(lock_);
        for (const auto& entry : running_) flags.push_back(entry.first);
    }
    const auto ended = [&flags] {
        for (const auto& flag : flags)
            if (!flag->load()) return false;
        return true;
    };
    bool all = false;
    {
        MutexLock guard(ends_->lock);
        all = true;
        while (!ended()) {
            if (guard.waitUntil(ends_->changed, deadline) == std::cv_status::timeout) {
                all = ended();
                break;
            }
        }
    }
    std::vector<WorkThread> done;
    std::size_t left = 0;
    {
        MutexLock guard(lock_);
        done = takeEnded();
        left = running_.size();
    }
    for (auto& thread : done) thread.join();
    if (!all)
        CoreLog::log("call_threads_still_running", "warning",
                     {{"label", JSONValue(label_)}, {"running", JSONValue(left)}});
    return all;
}

std::vector<WorkThread> CallThreads::takeEnded() {
    std::vector<WorkThread> done;
    for (auto it = running_.begin(); it != running_.end();) {
        if (it->first->load()) {
            done.push_back(std::move(it->second));
            it = running_.erase(it);
        } else {
            ++it;
        }
    }
    return done;
}

std::size_t CallThreads::count() {
    MutexLock guard(lock_);
    return running_.size();
}

}  // namespace orvane
