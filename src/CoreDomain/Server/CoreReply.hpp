#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "CoreDomain/Server/CoreFailure.hpp"
#include "CoreDomain/Server/CoreMethodResult.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The completion handle of one deferred or ordered call. Any thread may
// complete it; only the first completion counts, later ones are ignored.
// Handlers receive replies; only the server and the in-process call table
// make them.
class CoreReply {
public:
    // Success, or the error the call failed with, copied where it was caught.
    using Outcome = std::variant<CoreMethodResult, CoreFailure>;
    // Copies the failure being handled.
    using Catch = CoreFailure (*)();
    using Completion = std::function<void(Outcome)>;

    explicit CoreReply(Completion complete) : complete_(std::move(complete)) {}
    CoreReply(const CoreReply&) = delete;
    CoreReply& operator=(const CoreReply&) = delete;

    // Out of line: the outcome's converting constructor is costly to
    // instantiate in every unit that completes a reply.
    void succeed(CoreMethodResult result);
    // A failure caught on this thread is copied here, before the completion
    // carries it to another.
    void fail(const std::exception_ptr& error);
    void fail(CoreFailure failure);
    template <typename Error>
    requires(!std::is_same_v<std::decay_t<Error>, std::exception_ptr> &&
             !std::is_same_v<std::decay_t<Error>, CoreFailure>) void fail(Error&& error) {
        fail(CoreFailure::of(std::forward<Error>(error)));
    }

    // Runs `work` here and completes with its value, or with what it threw as
    // `caught` copies it.
    void answer(const std::function<CoreMethodResult()>& work, Catch caught = &CoreFailure::caught<>);

    // The single completion step: the first call runs the completion on this
    // thread, outside the lock.
    void finish(Outcome outcome);

private:
    Mutex lock_;
    Completion complete_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
