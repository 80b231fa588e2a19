#pragma once

#include <memory>
#include <optional>
#include <string>

namespace orvane {

// What analysis needs of transcript composition: after the topics or chapters
// of a meeting were saved, the meeting's current transcript is republished.
class AnalysisCompositionPort {
public:
    virtual ~AnalysisCompositionPort() = default;
    // True when the published transcript changed; storage failures throw.
    virtual bool refreshCurrentTranscript(const std::string& root, const std::string& meetingId,
                                          const std::string& transcriptSha256,
                                          const std::optional<std::string>& transcriptRevisionId) = 0;

    // A port with no composition behind it: nothing is ever republished.
    static std::shared_ptr<AnalysisCompositionPort> unconnected();
};

}  // namespace orvane
