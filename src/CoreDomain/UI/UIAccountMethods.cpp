#include "CoreDomain/UI/UIAccountMethods.hpp"

#include "CoreDomain/UI/UIGatewayHandler.hpp"

namespace orvane {

std::vector<CoreMethod> UIAccountMethods::entries(UIGatewayHandler&) { return {}; }

bool UIAccountMethods::heard(UIGatewayHandler&, const std::string&, const JSObject&) { return false; }

}  // namespace orvane
