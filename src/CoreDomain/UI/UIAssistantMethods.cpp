#include "CoreDomain/UI/UIAssistantMethods.hpp"

#include "CoreDomain/UI/UIGatewayHandler.hpp"

namespace orvane {

std::vector<CoreMethod> UIAssistantMethods::entries(UIGatewayHandler&) { return {}; }

}  // namespace orvane
