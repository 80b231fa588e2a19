#pragma once

#include <string>
#include <vector>

#include "CoreDomain/CoreMethod.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class UIGatewayHandler;

// Family 3: the topics panel.
class UITopicsPanelMethods {
public:
    // This family's entries of the gateway's method table, in table order.
    static std::vector<CoreMethod> entries(UIGatewayHandler& gateway);
};

}  // namespace orvane
