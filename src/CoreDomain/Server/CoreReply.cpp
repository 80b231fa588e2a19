#include "CoreDomain/Server/CoreReply.hpp"

namespace orvane {

void CoreReply::succeed(CoreMethodResult result) { finish(std::move(result)); }

void CoreReply::fail(std::exception_ptr error) { finish(std::move(error)); }

void CoreReply::answer(const std::function<CoreMethodResult()>& work) {
    Outcome outcome = [&]() -> Outcome {
        try {
            return work();
        } catch (...) {
            return std::current_exception();
        }
    }();
    finish(std::move(outcome));
}

void CoreReply::finish(Outcome outcome) {
    Completion complete;
    {
        std::lock_guard guard(lock_);
        complete.swap(complete_);
    }
    if (complete) complete(std::move(outcome));
}

}  // namespace orvane
