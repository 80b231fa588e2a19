#pragma once

#include <memory>

#include "CoreDomain/AnalysisServices/AnalysisCompositionPort.hpp"
#include "CoreDomain/Cleanup/AudioCleanupHandler.hpp"
#include "CoreDomain/Cleanup/SavedAudioSteps.hpp"
#include "CoreDomain/TranscriptComposition/TranscriptCompositionHandler.hpp"
#include "CoreDomain/Speakers/SpeakersCompositionPort.hpp"
#include "CoreDomain/Transcription/ReconciliationSteps.hpp"
#include "CoreDomain/Transcription/TranscriptionHandler.hpp"
#include "CoreDomain/Work/SavedAudioHandoff.hpp"

namespace orvane {

// What the areas that publish or read composed transcripts borrow from the
// composition handler, each in the shape its area defined for itself.
namespace CoreCompositionPorts {

// The current detail, refresh after a speaker change, and the projection of
// a base revision's speakers onto an echo-reconciled revision.
std::shared_ptr<SpeakersCompositionPort> speakers(std::shared_ptr<TranscriptCompositionHandler> composition);
// Refresh after saved topics or chapters.
std::shared_ptr<AnalysisCompositionPort> analysis(std::shared_ptr<TranscriptCompositionHandler> composition);
// Reconciliation's detail, pin and publication, and the meeting's cleanup choice.
ReconciliationSteps reconciliation(std::shared_ptr<TranscriptCompositionHandler> composition,
                                   std::shared_ptr<AudioCleanupHandler> cleanup);
// The cleanup flow's re-transcription, detail, pin and hand-off.
SavedAudioSteps savedAudio(std::shared_ptr<TranscriptionHandler> transcription,
                           std::shared_ptr<TranscriptCompositionHandler> composition,
                           SavedAudioHandoff::Action handoff);

}  // namespace CoreCompositionPorts

}  // namespace orvane
