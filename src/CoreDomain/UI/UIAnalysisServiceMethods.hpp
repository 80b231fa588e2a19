#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreDomain/Analysis/AnalysisServiceCopy.hpp"
#include "CoreDomain/Server/CoreMethod.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class UIGatewayHandler;

// Family 2: the analysis services, one block of five methods per analysis feature.
class UIAnalysisServiceMethods {
public:
    // One analysis service as the renderer names it.
    struct AnalysisFeature {
        std::string api;     // between "ui." and the verb
        std::string domain;  // the service's method prefix
        const AnalysisServiceCopy* copy;
    };

    // Categories, topics, chapters.
    static const std::vector<AnalysisFeature>& analysis();
    static const AnalysisFeature& topics() { return analysis()[1]; }

    // This family's entries of the gateway's method table, in table order.
    static std::vector<CoreMethod> entries(UIGatewayHandler& gateway);

    // The open root and the inner request of {"request": value} params.
    static std::pair<std::string, JSValue> analysisRequest(UIGatewayHandler& gateway, const JSValue& params,
                                                           const AnalysisServiceCopy& copy);
    // The service's state after domain + "." + verb.
    static JSValue state(UIGatewayHandler& gateway, const AnalysisFeature& feature, std::string_view verb,
                         JSValue params);
    // Closes the service for `root`; every failure is ignored.
    static void close(UIGatewayHandler& gateway, const AnalysisFeature& feature, const std::string& root);
    // Runs `body` under a generation lease; a refusal fails with its message.
    static JSValue underLease(UIGatewayHandler& gateway, const std::function<JSValue()>& body);
};

}  // namespace orvane
