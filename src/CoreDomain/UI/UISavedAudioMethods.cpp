#include "CoreDomain/UI/UISavedAudioMethods.hpp"

#include "CoreDomain/UI/UIGatewayHandler.hpp"

namespace orvane {

std::vector<CoreMethod> UISavedAudioMethods::entries(UIGatewayHandler&) { return {}; }

bool UISavedAudioMethods::heard(UIGatewayHandler&, const std::string&, const JSObject&) { return false; }

}  // namespace orvane
