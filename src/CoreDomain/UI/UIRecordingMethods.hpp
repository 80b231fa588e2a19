#pragma once

#include <string>
#include <vector>

#include "CoreDomain/CoreMethod.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class UIGatewayHandler;

// Family 8: recording and transcription.
class UIRecordingMethods {
public:
    // This family's entries of the gateway's method table, in table order.
    static std::vector<CoreMethod> entries(UIGatewayHandler& gateway);
    // Relays an outgoing notification of this family's areas; true when it
    // dealt with it. Runs on the sending thread and must not block.
    static bool heard(UIGatewayHandler& gateway, const std::string& method, const JSObject& params);
};

}  // namespace orvane
