#pragma once

#include <string>
#include <vector>

#include "CoreDomain/CoreMethod.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class UIGatewayHandler;

// Family 13: journals.
class UIJournalsMethods {
public:
    // This family's entries of the gateway's method table, in table order.
    static std::vector<CoreMethod> entries(UIGatewayHandler& gateway);
};

}  // namespace orvane
