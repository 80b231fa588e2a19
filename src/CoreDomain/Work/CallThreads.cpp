#include "CoreDomain/Work/CallThreads.hpp"
#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Errors/CoreBusy.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Threads/CoreThreadBoundary.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

CallThreads::CallThreads(std::string label, std::size_t stackBytes, std::size_t maximumRunning,
                         std::size_t maximumWaiting)
    : label_(std::move(label)),
      stackBytes_(stackBytes),
      maximumRunning_(maximumRunning),
      maximumWaiting_(maximumWaiting) {}

CallThreads::~CallThreads() { joinAll(); }

void CallThreads::serve(const std::shared_ptr<Ends>& ends, const std::shared_ptr<std::atomic<bool>>& finished,
                        const std::string& label) {
    // Also when something escapes the loop, so that no wait for the thread
    // lasts for ever; the calls still waiting then go to the other threads.
    bool inBody = false;
    CoreReleaseGuard mark("call_thread_release_failed", "marking a call thread finished", [&] {
        MutexLock guard(ends->lock);
        if (inBody) --ends->taken;
        --ends->serving;
        finished->store(true);
        ends->changed.notify_all();
    });
    for (;;) {
        // Each body is let go of before the next is taken: what it holds may
        // be the set's owner, whose end waits for this thread's others.
        std::function<void()> body;
        {
            MutexLock guard(ends->lock);
            if (inBody) --ends->taken;
            inBody = false;
            if (ends->waiting.empty()) {
                // Ends under the lock that a new call is queued under, so a
                // call is never left to a thread that is just ending.
                mark.dismiss();
                --ends->serving;
                finished->store(true);
                ends->changed.notify_all();
                return;
            }
            body = std::move(ends->waiting.front());
            ends->waiting.pop_front();
            ++ends->taken;
            inBody = true;
        }
        CoreThreadBoundary::run("core_thread_failed", label, body);
    }
}

void CallThreads::start(std::function<void()> body) {
    std::vector<WorkThread> done;
    bool refused = false;
    {
        MutexLock guard(lock_);
        done = takeEnded();
        MutexLock queue(ends_->lock);
        if (ends_->serving >= maximumRunning_ && ends_->waiting.size() >= maximumWaiting_) {
            refused = true;
        } else {
            ends_->waiting.push_back(std::move(body));
            if (ends_->serving < maximumRunning_) {
                try {
                    running_.reserve(running_.size() + 1);
                    auto finished = std::make_shared<std::atomic<bool>>(false);
                    running_.emplace_back(
                        finished, WorkThread::start(label_, stackBytes_, [ends = ends_, finished, label = label_] {
                            serve(ends, finished, label);
                        }));
                    ++ends_->serving;
                } catch (...) {
                    // No new thread: a running one takes the call once free,
                    // if it may wait; with none running, nothing would.
                    if (ends_->serving == 0 || ends_->waiting.size() > maximumWaiting_) {
                        ends_->waiting.pop_back();
                        refused = true;
                    }
                }
            }
        }
    }
    for (auto& thread : done) thread.join();
    if (refused) throw CoreBusy();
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

std::size_t CallThreads::waiting() {
    MutexLock guard(ends_->lock);
    return ends_->waiting.size();
}

std::size_t CallThreads::taken() {
    MutexLock guard(ends_->lock);
    return ends_->taken;
}

}  // namespace orvane
