#pragma once

#include <string>
#include <vector>

#include "CoreDomain/Server/CoreMethod.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class UIGatewayHandler;

// Family 11: a saved transcript or brief to the clipboard or to a file the
// user picks. The export handler renders and writes; one export runs at a
// time, under a generation lease.
class UIExportMethods {
public:
    static constexpr double exportTimeout = 120;
    static constexpr double copyTimeout = 30;
    static constexpr double dialogTimeout = 3600;
    static constexpr std::size_t mostRequestKeys = 8;

    static constexpr const char* invalidRequest = "Choose a saved transcript or brief to export.";
    static constexpr const char* inProgress = "Another export is in progress. Finish or cancel it first.";
    static constexpr const char* windowChanged = "The meeting window changed. Open the meeting and export again.";
    static constexpr const char* contentChanged =
        "The saved meeting or brief changed. Reload it and try exporting again.";
    static constexpr const char* exportFailed =
        "The export could not be completed. Check the saved meeting and destination folder, then try again. Your "
        "meeting is unchanged.";

    // This family's entries of the gateway's method table, in table order.
    static std::vector<CoreMethod> entries(UIGatewayHandler& gateway);

    // The export request of the params: "UiRequest" whose request is an
    // object of at most eight text values. Throws the invalid-request error.
    static JSObject exportRequest(const UIGatewayHandler& gateway, const JSValue& params);
};

}  // namespace orvane
