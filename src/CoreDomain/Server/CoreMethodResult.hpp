#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "CoreDomain/Server/CoreNotification.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

// What a method answers: its result (wire value or ordered value) and the
// notifications that follow the reply, in order.
struct CoreMethodResult {
    JSONValue result;
    // When present this is the result, printed so its key order and number
    // text survive exactly; `result` is then null.
    std::optional<JSValue> ordered;
    std::vector<CoreNotification> notifications;

    // Out of line: inlined moves of a fresh wire value trip a false
    // maybe-uninitialized warning in g++ 12.
    CoreMethodResult(JSONValue result, std::vector<CoreNotification> notifications = {});
    CoreMethodResult(JSValue ordered, std::vector<CoreNotification> notifications = {});
};

}  // namespace orvane
