#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "CoreDomain/Generation/GenerationCancellation.hpp"
#include "CoreDomain/Server/CoreFailure.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

// The one operation at a time of a provider connection: starting one or
// refusing as busy, a status check joined by the checks that arrive while
// it runs, cancelling and waiting for the running one, and closing for good.
// Each operation runs on and blocks its caller; any thread may call.
class ExclusiveOperations {
public:
    struct Operation {
        Operation(int kind, std::int64_t attempt) : kind(kind), attempt(attempt) {}
        const int kind;
        // 1 for the first operation started, one more for each after it.
        const std::int64_t attempt;
        const std::shared_ptr<GenerationCancellation> cancellation = std::make_shared<GenerationCancellation>();
        // Set once, under the lock, when the operation ended; a failure as a
        // copy each sharing call throws as its own.
        std::optional<std::variant<JSValue, CoreFailure>> result;
    };
    using Body = std::function<JSValue(Operation&)>;

    explicit ExclusiveOperations(std::string busyMessage);
    ExclusiveOperations(const ExclusiveOperations&) = delete;
    ExclusiveOperations& operator=(const ExclusiveOperations&) = delete;

    // Runs the body as the active operation and answers with its outcome; a
    // caller's token, when given, cancels the operation while it runs.
    // Throws the busy refusal while another runs, a stop is under way or
    // after dispose.
    JSValue run(int kind, const Body& body, const std::shared_ptr<GenerationCancellation>& caller = nullptr)
        ORVANE_EXCLUDES(lock_);
    // As run, but while an operation of the same kind runs, waits for it and
    // answers with its outcome instead.
    JSValue share(int kind, const Body& body);
    // The running operation of that kind, if any.
    std::shared_ptr<Operation> active(int kind);
    // Cancels the running operation of that kind and returns once it ended.
    void cancel(int kind);
    // Cancels whatever runs and returns once it ended; starts are refused
    // meanwhile. A stop during a stop waits for the first one.
    void stop() ORVANE_EXCLUDES(lock_);
    // Refuses every later start, then stops.
    void dispose();
    // Operations started so far.
    std::int64_t attempts();

private:
    std::shared_ptr<Operation> begin(int kind) ORVANE_REQUIRES(lock_);
    JSValue settle(const std::shared_ptr<Operation>& operation, std::variant<JSValue, std::exception_ptr> outcome)
        ORVANE_EXCLUDES(lock_);
    void waitFor(MutexLock<Mutex>& guard, const std::shared_ptr<Operation>& operation) ORVANE_REQUIRES(lock_, guard);

    const std::string busyMessage_;
    Mutex lock_;
    std::condition_variable condition_;
    std::shared_ptr<Operation> active_ ORVANE_GUARDED_BY(lock_);
    bool stopping_ ORVANE_GUARDED_BY(lock_) = false;
    bool disposed_ ORVANE_GUARDED_BY(lock_) = false;
    std::int64_t attempts_ ORVANE_GUARDED_BY(lock_) = 0;
};

}  // namespace orvane
