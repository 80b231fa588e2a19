#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Server/CoreMethod.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class UIGatewayHandler;

// Family 9: the account.
class UIAccountMethods {
public:
    static constexpr const char* invalidCount = "The account request has an invalid argument count.";
    static constexpr const char* failed = "The account action could not be completed. Try again.";

    // This family's entries of the gateway's method table, in table order.
    static std::vector<CoreMethod> entries(UIGatewayHandler& gateway);
    // {"status", "error", "user"} of an account snapshot; nothing when the
    // snapshot has no status text or a user without an id text.
    static std::optional<JSValue> publicAccount(const JSValue& answer);
    // Relays an outgoing notification of this family's areas; true when it
    // dealt with it. Runs on the sending thread and must not block.
    static bool heard(UIGatewayHandler& gateway, const std::string& method, const JSObject& params);
};

}  // namespace orvane
