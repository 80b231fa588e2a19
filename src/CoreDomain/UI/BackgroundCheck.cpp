/*
 * Runs a slow read on threads of its own and keeps the last result for reading(). refresh() starts
 * a read when none runs, and otherwise queues one follow-up that later callers share. Both jobs
 * answer their box last, once the state under the lock is settled.
 */
#include "CoreDomain/UI/BackgroundCheck.hpp"

#include <utility>

#include "CoreDomain/Threads/CoreThreadBoundary.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

std::shared_ptr<BackgroundCheck> BackgroundCheck::make(Read read, Changed changed) {
    return std::make_shared<BackgroundCheck>(std::move(read), std::move(changed));
}

BackgroundCheck::BackgroundCheck(Read read, Changed changed) : read_(std::move(read)), changed_(std::move(changed)) {}

void BackgroundCheck::thread(std::function<void()> body) { threads_.start(std::move(body)); }

void BackgroundCheck::finish() {
    do {
        // Unbounded: only the window's owner calls this, in tests; the process never does.
        threads_.joinAll();
    } while (threads_.count() > 0);
}

BackgroundCheck::Reading BackgroundCheck::reading() {
    MutexLock guard(lock_);
    return {known_, value_};
}

std::shared_ptr<BackgroundCheck::Answer> BackgroundCheck::refresh() {
    MutexLock guard(lock_);
    if (!running_) {
        auto box = std::make_shared<Answer>();
        // Set before the lock is released, so a second refresh queues behind this read and doesn't
        // start another beside it.
        running_ = box;
        guard.unlock();
        try {
            thread([self = shared_from_this(), box] { self->readJob(box); });
        } catch (...) {
            // No thread, no read: the box is answered as a read that gave
            // nothing, so no caller waits for ever.
            CoreThreadBoundary::report("ui_assistant_check_failed", threadName);
            {
                MutexLock again(lock_);
                if (running_ == box) running_.reset();
            }
            box->answer({});
        }
        return box;
    }
    // The read in progress may have begun before this call, so its box can't be shared. Three
    // refreshes during one read give one follow-up box, thus two reads in all.
    if (again_) return again_;
    auto box = std::make_shared<Answer>();
    again_ = box;
    auto running = running_;
    guard.unlock();
    try {
        thread([self = shared_from_this(), running, box] { self->followUpJob(running, box); });
    } catch (...) {
        CoreThreadBoundary::report("ui_assistant_check_failed", threadName);
        {
            MutexLock again(lock_);
            if (again_ == box) again_.reset();
        }
        box->answer({});
    }
    return box;
}

void BackgroundCheck::readJob(const std::shared_ptr<Answer>& box) {
    std::optional<JSValue> value;
    try {
        value = read_();
    } catch (...) {
        CoreThreadBoundary::report("ui_assistant_check_failed", threadName);
        value.reset();
    }
    bool changed;
    {
        MutexLock guard(lock_);
        // The first finished read counts as a change even when it gave nothing, because known_
        // turns true.
        if (!known_)
            changed = true;
        else if (value.has_value() != value_.has_value())
            changed = true;
        else
            changed = value.has_value() && !(*value == *value_);
        known_ = true;
        value_ = std::move(value);
    }
    // Called without the lock, so the callback can use reading() without deadlock.
    if (changed) CoreThreadBoundary::run("ui_assistant_check_failed", threadName, changed_);
    {
        MutexLock guard(lock_);
        // Cleared before the box is answered: followUpJob wakes on that answer, and its refresh()
        // must find no read running to start a new one.
        running_.reset();
    }
    box->answer({});
}

void BackgroundCheck::followUpJob(const std::shared_ptr<Answer>& running, const std::shared_ptr<Answer>& box) {
    CoreThreadBoundary::run("ui_assistant_check_failed", threadName, [&] {
        try {
            running->wait();
        } catch (...) {
        }
        {
            // Cleared before refresh(), which could otherwise return this very box if another read
            // had started, and the job would wait for its own answer.
            MutexLock guard(lock_);
            if (again_ == box) again_.reset();
        }
        auto next = refresh();
        try {
            next->wait();
        } catch (...) {
        }
    });
    box->answer({});
}

}  // namespace orvane
