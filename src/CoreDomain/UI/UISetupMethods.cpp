#include "CoreDomain/UI/UISetupMethods.hpp"

#include "CoreDomain/UI/UIGatewayHandler.hpp"

namespace orvane {

std::vector<CoreMethod> UISetupMethods::entries(UIGatewayHandler&) { return {}; }

}  // namespace orvane
