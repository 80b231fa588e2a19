#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "CoreJS/JSValue.hpp"
#include "CoreDomain/UI/PendingAnswer.hpp"
#include "CoreDomain/Work/CallThreads.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// A slow reading kept up to date on threads of its own. A refresh never
// interrupts a read in progress: it shares the one follow-up read queued
// behind it, so a burst of refreshes costs at most one extra read.
class BackgroundCheck : public std::enable_shared_from_this<BackgroundCheck> {
public:
    using Answer = PendingAnswer<std::monostate>;
    // Never throws by contract; whatever escapes counts as a read of nothing.
    using Read = std::function<std::optional<JSValue>()>;
    using Changed = std::function<void()>;

    static constexpr const char* threadName = "orvane.ui.assistant.check";
    static constexpr std::size_t stackBytes = 1024 * 1024;

    struct Reading {
        // Whether a read has finished.
        bool known = false;
        std::optional<JSValue> value;
    };

    static std::shared_ptr<BackgroundCheck> make(Read read, Changed changed);

    // Answered once a read that began no earlier than this call has ended.
    std::shared_ptr<Answer> refresh() ORVANE_EXCLUDES(lock_);
    Reading reading() ORVANE_EXCLUDES(lock_);

    // Runs `body` on a check thread of this check; throws CoreBusy when no
    // thread can be made.
    void thread(std::function<void()> body);
    // Returns once no check thread of this check runs, counting those started
    // meanwhile (a follow-up starts a read). Reads asked for later still run.
    // Never called on a check thread, which would wait for itself.
    void finish();

    // Private by convention: use make().
    BackgroundCheck(Read read, Changed changed);

private:
    void readJob(const std::shared_ptr<Answer>& box) ORVANE_EXCLUDES(lock_);
    void followUpJob(const std::shared_ptr<Answer>& running, const std::shared_ptr<Answer>& box) ORVANE_EXCLUDES(lock_);

    const Read read_;
    const Changed changed_;
    Mutex lock_;
    bool known_ ORVANE_GUARDED_BY(lock_) = false;
    std::optional<JSValue> value_ ORVANE_GUARDED_BY(lock_);
    std::shared_ptr<Answer> running_ ORVANE_GUARDED_BY(lock_);
    std::shared_ptr<Answer> again_ ORVANE_GUARDED_BY(lock_);
    // Each thread holds this check, so the check (and the list) goes only
    // once every thread has let go of it.
    // Under its own lock, unannotated: a CallThreads locks itself.
    CallThreads threads_{threadName, stackBytes};
};

}  // namespace orvane
