#pragma once

#include <stdexcept>
#include <string>
#include <variant>

#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane::test {

// Calls a handler's immediate method and prints its result as the reply
// would (ordered results keep their key order); a failure is thrown on as
// it came.
inline std::string callImmediate(CoreDomainHandler& handler, const std::string& method,
                                 const std::string& params = "{}") {
    for (auto& entry : handler.methods()) {
        if (entry.name != method) continue;
        CoreMethodResult result = std::get<CoreMethod::Immediate>(entry.body).call(JSONValue::parse(params));
        return result.ordered ? result.ordered->compact() : result.result.serialized();
    }
    throw std::logic_error("no method " + method);
}

}  // namespace orvane::test
