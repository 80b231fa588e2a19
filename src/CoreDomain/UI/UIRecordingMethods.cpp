#include "CoreDomain/UI/UIRecordingMethods.hpp"

#include "CoreDomain/UI/UIGatewayHandler.hpp"

namespace orvane {

std::vector<CoreMethod> UIRecordingMethods::entries(UIGatewayHandler&) { return {}; }

bool UIRecordingMethods::heard(UIGatewayHandler&, const std::string&, const JSObject&) { return false; }

}  // namespace orvane
