#include "CoreDomain/UI/UIGenerationMethods.hpp"

#include "CoreDomain/UI/UIGatewayHandler.hpp"

namespace orvane {

std::vector<CoreMethod> UIGenerationMethods::entries(UIGatewayHandler&) { return {}; }

}  // namespace orvane
