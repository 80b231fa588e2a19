#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Calls/CoreLocalCalling.hpp"
#include "CoreDomain/Server/CoreMethod.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

// The in-process call table over every method of the domain handlers (the
// server's built-ins and transfer methods are not among them). Fixed at
// construction; any number of threads may call at once.
class CoreLocalCalls : public CoreLocalCalling {
public:
    // A deferred or ordered method did not answer in time. It has no code and
    // no message of its own; the method keeps running and its answer is dropped.
    struct Timeout : std::exception {
        const char* what() const noexcept override { return "The in-process call timed out."; }
    };

    // Takes every method of `handlers` in order (a later name replaces an
    // earlier one) and keeps the handlers alive. Notifications of called
    // methods go to `output`, or nowhere when it is null.
    CoreLocalCalls(std::vector<std::shared_ptr<CoreDomainHandler>> handlers, CoreOutput* output);

    // Throws CoreCallError::noMethod (-32000) for a name nothing serves,
    // Timeout, or the method's own error unchanged. A method's
    // notifications are sent before this returns.
    JSValue call(std::string_view method, JSValue params, double timeout) override;
    // The calls are handed on in runs of half the window, the next run
    // before the answers of the last are taken, so a method queued on one
    // worker thread runs them back to back. Notifications go out in order
    // as each outcome is taken.
    std::vector<Outcome> callEach(std::string_view method, std::vector<JSValue> params, double timeout,
                                  std::size_t window) override;

    // `json` as an ordered value, object members in ascending key order.
    static JSValue value(const JSONValue& json);

private:
    std::vector<std::shared_ptr<CoreDomainHandler>> handlers_;
    std::unordered_map<std::string, CoreMethod> methods_;
    CoreOutput* output_;
};

}  // namespace orvane
