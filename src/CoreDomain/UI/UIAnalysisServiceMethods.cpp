#include "CoreDomain/UI/UIAnalysisServiceMethods.hpp"

#include "CoreDomain/UI/UIGatewayHandler.hpp"

namespace orvane {

std::vector<CoreMethod> UIAnalysisServiceMethods::entries(UIGatewayHandler&) { return {}; }

}  // namespace orvane
