#include "CoreDomain/UI/UIExportMethods.hpp"

#include "CoreDomain/UI/UIGatewayHandler.hpp"

namespace orvane {

std::vector<CoreMethod> UIExportMethods::entries(UIGatewayHandler&) { return {}; }

}  // namespace orvane
