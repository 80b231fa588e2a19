/*
 * Passes in-process calls on to a target that is set later. connect() stores it under the lock,
 * and both call methods first take their own copy of the pointer through target().
 */
#include "CoreDomain/Calls/LateLocalCalls.hpp"

#include <string>
#include <utility>

#include "CoreDomain/Calls/CoreCallError.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

void LateLocalCalls::connect(std::shared_ptr<CoreLocalCalling> target) {
    MutexLock guard(lock_);
    target_ = std::move(target);
}

std::shared_ptr<CoreLocalCalling> LateLocalCalls::target() {
    MutexLock guard(lock_);
    return target_;
}

JSValue LateLocalCalls::call(std::string_view method, JSValue params, double timeout) {
    // The copy keeps the target alive for the whole call, and the lock is free again before the
    // call runs, so a slow method holds up neither connect() nor other callers.
    const std::shared_ptr<CoreLocalCalling> connected = target();
    if (!connected) throw CoreCallError::noMethod(method);
    return connected->call(method, std::move(params), timeout);
}

std::vector<CoreLocalCalling::Outcome> LateLocalCalls::callEach(std::string_view method, std::vector<JSValue> params,
                                                                double timeout, std::size_t window) {
    const std::shared_ptr<CoreLocalCalling> connected = target();
    // Unconnected, each call fails on its own as an unknown method.
    if (!connected) return CoreLocalCalling::callEach(method, std::move(params), timeout, window);
    return connected->callEach(method, std::move(params), timeout, window);
}

}  // namespace orvane
