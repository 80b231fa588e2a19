/*
 * Forwards local calls to a target that is connected later, and fails them with code -32000 while
 * there is none. The lock covers just the pointer copy, so a call runs unlocked on its own
 * reference.
 */
#include "CoreDomain/LateLocalCalls.hpp"

#include <string>
#include <utility>

#include "CoreDomain/Recording/RecordingError.hpp"

namespace orvane {

void LateLocalCalls::connect(std::shared_ptr<CoreLocalCalling> target) {
    std::lock_guard guard(lock_);
    target_ = std::move(target);
}

JSValue LateLocalCalls::call(std::string_view method, JSValue params, double timeout) {
    std::shared_ptr<CoreLocalCalling> target;
    {
        std::lock_guard guard(lock_);
        target = target_;
    }
    if (!target) throw RecordingError("The core has no method " + std::string(method) + ".", -32000);
    return target->call(method, std::move(params), timeout);
}

}  // namespace orvane
