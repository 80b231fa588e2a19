#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "CoreDomain/Server/CoreFailure.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// Runs a method of another handler by name, as if it came over the wire,
// without leaving the process. Blocks the calling thread, so it is never
// called from the reader thread.
class CoreLocalCalling {
public:
    // One call's result, or what it threw, copied where it was caught.
    using Outcome = std::variant<JSValue, CoreFailure>;

    virtual ~CoreLocalCalling() = default;

    // `timeout` is in seconds; infinity or NaN waits without limit. Returns
    // the method's result; throws what the method failed with.
    virtual JSValue call(std::string_view method, JSValue params, double timeout) = 0;

    // Calls `method` once for each of `params`, in their order, and gives
    // every outcome in that order. At most `window` calls, counted from the
    // first whose outcome is still awaited, are handed on at a time; each is
    // waited for up to `timeout` once the one ahead of it has its outcome.
    // This one makes each call after the one before.
    virtual std::vector<Outcome> callEach(std::string_view method, std::vector<JSValue> params, double timeout,
                                          [[maybe_unused]] std::size_t window) {
        std::vector<Outcome> outcomes;
        outcomes.reserve(params.size());
        for (JSValue& one : params) {
            try {
                outcomes.emplace_back(call(method, std::move(one), timeout));
            } catch (...) {
                outcomes.emplace_back(CoreFailure::caught());
            }
        }
        return outcomes;
    }
};

}  // namespace orvane
