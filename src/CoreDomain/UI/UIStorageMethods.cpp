#include "CoreDomain/UI/UIStorageMethods.hpp"

#include "CoreDomain/UI/UIGatewayHandler.hpp"

namespace orvane {

std::vector<CoreMethod> UIStorageMethods::entries(UIGatewayHandler&) { return {}; }

}  // namespace orvane
