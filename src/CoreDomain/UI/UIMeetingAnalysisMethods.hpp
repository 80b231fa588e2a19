#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Server/CoreMethod.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class UIGatewayHandler;

// Family 5, second part: the meeting-analysis job methods.
class UIMeetingAnalysisMethods {
public:
    // The in-process params built from the inner request (absent when none).
    using Params = std::function<JSObject(const std::optional<JSValue>& request)>;
    // The answer taken from the in-process result; nothing when it has the wrong shape.
    using Answer = std::function<std::optional<JSValue>(const JSValue& result)>;

    static constexpr const char* failed = "The meeting analysis operation failed. Reopen the meeting and try again.";
    static constexpr const char* stopped = "Automatic meeting analysis has stopped.";

    // This family's entries of the gateway's method table, in table order.
    static std::vector<CoreMethod> entries(UIGatewayHandler& gateway);

    // One renderer method over one "analysisJobs." method.
    static CoreMethod queueMethod(UIGatewayHandler& gateway, std::string name, std::string callee, bool leased,
                                  double timeout, Params params, Answer answer);
};

}  // namespace orvane
