#pragma once

#include <optional>
#include <variant>

#include "CoreDomain/Recording/Gate.hpp"
#include "CoreDomain/Server/CoreFailure.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// One answer shared by every caller of a request in flight: the leader asks
// once and finishes it, each caller (the leader too) waits on the gate and
// gets the same value or a copy of the same error.
class SharedAnswer {
public:
    using Result = std::variant<JSValue, CoreFailure>;

    // Stores the result, then opens the gate; a second finish is dropped.
    void finish(Result result);
    // Waits without a time-out of its own: the leader's request bounds it.
    // The stored value, or the stored error thrown.
    JSValue wait();

    // Under its own lock, unannotated: a Gate locks itself.
    Gate done;

private:
    Mutex lock_;
    std::optional<Result> result_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
