#pragma once

#include <string>
#include <vector>

#include "CoreDomain/CoreMethod.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class UIGatewayHandler;

// Family 4: the meetings methods.
class UIMeetingsMethods {
public:
    // This family's entries of the gateway's method table, in table order.
    static std::vector<CoreMethod> entries(UIGatewayHandler& gateway);
};

}  // namespace orvane
