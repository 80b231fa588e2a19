#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Server/CoreMethod.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class UIGatewayHandler;

// Family 3: the topics panel.
class UITopicsPanelMethods {
public:
    // A checked panel request.
    struct TopicsRead {
        std::string meetingId;
        std::string sha256;
        std::optional<std::string> revisionId;
        JSObject request;
    };

    // This family's entries of the gateway's method table, in table order.
    static std::vector<CoreMethod> entries(UIGatewayHandler& gateway);

    // The inner request of params checked against `definition`, read from its record.
    template <class Request>
    static TopicsRead topicsRead(UIGatewayHandler& gateway, const JSValue& params, std::string_view definition);
    // Under one lease of the open library: the action, then {"topics": panel}.
    static JSValue topics(UIGatewayHandler& gateway, const TopicsRead& read,
                          const std::function<void(const std::string& root)>& action);
};

}  // namespace orvane
