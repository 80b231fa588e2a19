#pragma once

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoreDomain/Server/CoreMethod.hpp"
#include "CoreDomain/Server/CoreMethodResult.hpp"
#include "CoreDomain/Server/CoreReply.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane::bench {

// Calls one ordered method of a handler's table as the server does and waits
// for its answer; an error answer is thrown.
inline JSValue callOrdered(std::vector<CoreMethod> methods, const std::string& name, const JSValue& params) {
    for (CoreMethod& entry : methods) {
        if (entry.name != name) continue;
        std::promise<CoreReply::Outcome> done;
        auto reply =
            std::make_shared<CoreReply>([&done](CoreReply::Outcome outcome) { done.set_value(std::move(outcome)); });
        std::get<CoreMethod::Ordered>(entry.body).call(params, reply);
        CoreReply::Outcome outcome = done.get_future().get();
        if (auto* error = std::get_if<CoreFailure>(&outcome)) error->raise();
        // Moved out, as the server takes it: a copy would be charged to the call.
        return std::move(*std::get<CoreMethodResult>(outcome).ordered);
    }
    throw std::logic_error("no method " + name);
}

}  // namespace orvane::bench
