#include "CoreDomain/UI/UITopicsPanelMethods.hpp"

#include "CoreDomain/UI/UIGatewayHandler.hpp"

namespace orvane {

std::vector<CoreMethod> UITopicsPanelMethods::entries(UIGatewayHandler&) { return {}; }

}  // namespace orvane
