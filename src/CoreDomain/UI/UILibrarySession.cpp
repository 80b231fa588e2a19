#include "CoreDomain/UI/UILibrarySession.hpp"

#include "CoreDomain/UI/UIGatewayHandler.hpp"

namespace orvane {

std::vector<CoreMethod> UILibrarySession::entries(UIGatewayHandler&) { return {}; }

bool UILibrarySession::heard(UIGatewayHandler&, const std::string&, const JSObject&) { return false; }

}  // namespace orvane
