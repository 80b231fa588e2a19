/*
 * Supplies a stateless port whose refresh does no work and reports false, so a caller without
 * transcript composition can hold and call it like any other.
 */
#include "CoreDomain/AnalysisServices/AnalysisCompositionPort.hpp"

namespace orvane {

namespace {

class UnconnectedComposition final : public AnalysisCompositionPort {
public:
    bool refreshCurrentTranscript(const std::string&, const std::string&, const std::string&,
                                  const std::optional<std::string>&) override {
        return false;
    }
};

}  // namespace

std::shared_ptr<AnalysisCompositionPort> AnalysisCompositionPort::unconnected() {
    return std::make_shared<UnconnectedComposition>();
}

}  // namespace orvane
