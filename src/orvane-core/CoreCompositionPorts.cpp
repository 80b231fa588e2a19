/*
 * Adapts the composition, cleanup and transcription handlers to the small ports and step structs
 * through which other areas call them. The two port classes forward each call to one shared
 * composition handler, while the two step builders fill structs with lambdas that do the same.
 * Those ports and lambdas hold the composition and cleanup handlers strongly, so whoever keeps a
 * port or a struct keeps them alive. Transcription is the exception: it is captured weakly and
 * looked up on each call.
 */
#include "orvane-core/CoreCompositionPorts.hpp"

#include <stdexcept>
#include <utility>

#include "CoreDomain/TranscriptDocument/TranscriptEnrichmentReader.hpp"

namespace orvane::CoreCompositionPorts {

namespace {

class SpeakersPort final : public SpeakersCompositionPort {
public:
    explicit SpeakersPort(std::shared_ptr<TranscriptCompositionHandler> composition)
        : composition_(std::move(composition)) {}

    std::optional<JSValue> currentDetail(const std::string& root, const std::string& meetingId) override {
        // The optional is always filled here, because whatever detail returns is wrapped in a
        // JSValue; a failure can reach the caller as an exception but not as nullopt.
        return JSValue(
            composition_->detail(root, JSObject{{"meetingId", JSValue(meetingId)}, {"preferCurrent", JSValue(true)}}));
    }
    bool refreshCurrentTranscript(const std::string& root, const std::string& meetingId,
                                  const std::string& transcriptSha256,
                                  const std::optional<std::string>& transcriptRevisionId) override {
        return composition_->refreshCurrentTranscript(root, meetingId, transcriptSha256, transcriptRevisionId);
    }
    // Reads the records through the root's composition sources on the
    // caller's thread; the stores lock themselves.
    std::optional<JSValue> echoProjection(const std::string& root, const JSValue& detail,
                                          const JSValue::Array& attempts,
                                          const MeetingSpeakersService::Inspect& inspect,
                                          const MeetingSpeakersService::MatchesAudio& matchesAudio) override {
        // A detail that is no JSON object has nothing to project, so it is turned away before the
        // root's composition is looked up.
        if (!detail.object()) return std::nullopt;
        const auto composition = composition_->composition(root);
        return TranscriptEnrichmentReader::echoProjection(*detail.object(), attempts, composition->sources(), inspect,
                                                          matchesAudio);
    }

private:
    const std::shared_ptr<TranscriptCompositionHandler> composition_;
};

// Offers the same refresh as SpeakersPort behind a different interface, so the analysis services
// depend on that one call and not on the whole composition handler.
class AnalysisPort final : public AnalysisCompositionPort {
public:
    explicit AnalysisPort(std::shared_ptr<TranscriptCompositionHandler> composition)
        : composition_(std::move(composition)) {}

    bool refreshCurrentTranscript(const std::string& root, const std::string& meetingId,
                                  const std::string& transcriptSha256,
                                  const std::optional<std::string>& transcriptRevisionId) override {
        return composition_->refreshCurrentTranscript(root, meetingId, transcriptSha256, transcriptRevisionId);
    }

private:
    const std::shared_ptr<TranscriptCompositionHandler> composition_;
};

}  // namespace

std::shared_ptr<SpeakersCompositionPort> speakers(std::shared_ptr<TranscriptCompositionHandler> composition) {
    return std::make_shared<SpeakersPort>(std::move(composition));
}

std::shared_ptr<AnalysisCompositionPort> analysis(std::shared_ptr<TranscriptCompositionHandler> composition) {
    return std::make_shared<AnalysisPort>(std::move(composition));
}

ReconciliationSteps reconciliation(std::shared_ptr<TranscriptCompositionHandler> composition,
                                   std::shared_ptr<AudioCleanupHandler> cleanup) {
    // The first three steps each copy the composition pointer; the last takes over the cleanup
    // pointer, which nothing else here needs.
    ReconciliationSteps steps;
    steps.detail = [composition](const std::string& root, const JSValue& target) {
        // A target that is not an object becomes an empty request, so detail still runs and
        // decides itself what a request without fields means.
        return JSValue(composition->detail(root, target.object() ? *target.object() : JSObject{}));
    };
    steps.ensureCurrentTranscript = [composition](const std::string& root, const std::string& meetingId) {
        composition->ensureCurrentTranscript(root, meetingId);
    };
    steps.publish = [composition](const std::string& root, const std::string& meetingId,
                                  const std::string& revisionId) {
        // The pair's second value tells whether this call published, so a caller can get a detail
        // together with false.
        auto publication = composition->publishCurrentTranscript(root, meetingId, revisionId);
        return std::pair<JSValue, bool>(JSValue(std::move(publication.detail)), publication.published);
    };
    steps.cleanup = [cleanup = std::move(cleanup)](const std::string& root, const std::string& meetingId) {
        // The null stands for no particular audio version. When cleanup has no choice to give, the
        // caller gets a default-built one, so this step never reports absence.
        return cleanup->choice(root, meetingId, nullptr).value_or(MeetingAudioCleanupChoice{});
    };
    return steps;
}

SavedAudioSteps savedAudio(std::shared_ptr<TranscriptionHandler> transcription,
                           std::shared_ptr<TranscriptCompositionHandler> composition,
                           SavedAudioHandoff::Action handoff) {
    SavedAudioSteps steps;
    // Held weakly: transcription holds cleanup's choice, and cleanup holds these steps.
    steps.transcribe = [weak = std::weak_ptr<TranscriptionHandler>(transcription)](
                           const JSObject& request, const std::function<bool()>& cancelled) {
        // The locked pointer lives until the lambda returns, so transcription cannot be destroyed
        // halfway through a long transcribe call.
        const auto transcription = weak.lock();
        // This step has to return a transcript, so a vanished handler is reported by throwing, not
        // by an empty result that could pass for a finished transcription.
        if (!transcription) throw std::runtime_error("transcription has ended");
        auto result = transcription->transcribe(JSValue(request), cancelled);
        return SavedAudioSteps::Transcribed{std::move(result.snapshot), result.finalText};
    };
    steps.detail = [composition](const std::string& root, const JSObject& request) {
        return composition->detail(root, request);
    };
    steps.ensureCurrentTranscript = [composition](const std::string& root, const std::string& meetingId) {
        composition->ensureCurrentTranscript(root, meetingId);
    };
    // The hand-off is stored as given; whatever it captures lives as long as these steps do.
    steps.handoff = std::move(handoff);
    return steps;
}

}  // namespace orvane::CoreCompositionPorts
