#include "CoreDomain/UI/UIMeetingAnalysisMethods.hpp"

#include "CoreDomain/UI/UIGatewayHandler.hpp"

namespace orvane {

std::vector<CoreMethod> UIMeetingAnalysisMethods::entries(UIGatewayHandler&) { return {}; }

}  // namespace orvane
