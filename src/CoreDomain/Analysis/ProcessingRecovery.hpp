#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// How an attempt recovers from one failure: what kind of failure, how much
// of the attempt it ends, whether the other sections go on, and whether one
// automatic retry is allowed.
struct ProcessingRecovery {
    std::string failureClass;
    std::string scope;
    bool continueIndependentUnits = false;
    std::string automaticRetry;

    // A stage beginning with "save" is always "persistence"; otherwise the code decides.
    static ProcessingRecovery classify(std::string_view code, std::optional<std::string_view> stage,
                                       bool provenNotDispatched);

    friend bool operator==(const ProcessingRecovery&, const ProcessingRecovery&) = default;
};

}  // namespace orvane
