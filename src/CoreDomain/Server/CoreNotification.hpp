#pragma once

#include <string>

#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

// A notification frame's content: sent after a method's reply, or on its own
// through CoreOutput.
struct CoreNotification {
    std::string method;
    JSONValue params;

    friend bool operator==(const CoreNotification& a, const CoreNotification& b) noexcept {
        return a.method == b.method && a.params == b.params;
    }
};

}  // namespace orvane
