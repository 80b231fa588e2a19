#include "CoreDomain/UI/UIMeetingsMethods.hpp"

#include "CoreDomain/UI/UIGatewayHandler.hpp"

namespace orvane {

std::vector<CoreMethod> UIMeetingsMethods::entries(UIGatewayHandler&) { return {}; }

}  // namespace orvane
