#pragma once

#include <string>
#include <vector>

#include "CoreDomain/Server/CoreMethod.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class UIGatewayHandler;

// Family 7: the meeting assistant and calendar window, and "shell.respond".
class UIAssistantMethods {
public:
    // This family's entries of the gateway's method table, in table order.
    static std::vector<CoreMethod> entries(UIGatewayHandler& gateway);
    // "shell.respond": checked, handed to the shell channel, answered {}.
    static CoreMethod respond(UIGatewayHandler& gateway);
};

}  // namespace orvane
