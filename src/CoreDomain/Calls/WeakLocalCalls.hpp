#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreDomain/Calls/CoreLocalCalling.hpp"
#include "CoreDomain/Calls/CoreCallError.hpp"

namespace orvane {

// The process's call table owns the handlers that call through it, so they
// hold the table weakly; once the table is gone every call fails as an
// unknown method.
class WeakLocalCalls final : public CoreLocalCalling {
public:
    explicit WeakLocalCalls(std::weak_ptr<CoreLocalCalling> target) : target_(std::move(target)) {}
    JSValue call(std::string_view method, JSValue params, double timeout) override {
        auto target = target_.lock();
        if (!target) throw CoreCallError::noMethod(method);
        return target->call(method, std::move(params), timeout);
    }
    std::vector<Outcome> callEach(std::string_view method, std::vector<JSValue> params, double timeout,
                                  std::size_t window) override {
        auto target = target_.lock();
        // Gone, each call fails on its own as an unknown method.
        if (!target) return CoreLocalCalling::callEach(method, std::move(params), timeout, window);
        return target->callEach(method, std::move(params), timeout, window);
    }

private:
    std::weak_ptr<CoreLocalCalling> target_;
};

}  // namespace orvane
