#include "CoreDomain/Speakers/SpeakersCompositionPort.hpp"

namespace orvane {

namespace {

class UnconnectedSpeakersComposition final : public SpeakersCompositionPort {
public:
    std::optional<JSValue> currentDetail(const std::string&, const std::string&) override { return std::nullopt; }
    // False tells the caller that the published transcript did not change.
    bool refreshCurrentTranscript(const std::string&, const std::string&, const std::string&,
                                  const std::optional<std::string>&) override {
        return false;
    }
    std::optional<JSValue> echoProjection(const std::string&, const JSValue&, const JSValue::Array&,
                                          const MeetingSpeakersService::Inspect&,
                                          const MeetingSpeakersService::MatchesAudio&) override {
        return std::nullopt;
    }
};

}  // namespace

// The class holds no state, so separate instances behave alike.
std::shared_ptr<SpeakersCompositionPort> SpeakersCompositionPort::unconnected() {
    return std::make_shared<UnconnectedSpeakersComposition>();
}

}  // namespace orvane
