#include "CoreDomain/Briefs/MeetingGenerationService.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"

namespace orvane {

// A plan of several chunks runs through the brief pipeline's map-reduce run,
// which checkpoints each step through `call.store`. Until that run is built
// into this library, such a plan fails after its pending file is written; the
// file is then recorded as interrupted on its next read.
JSValue MeetingGenerationService::runPipeline(const PipelineCall&) {
    throw GenerationProviderError("Generation failed. Check the provider and retry from the beginning.");
}

}  // namespace orvane
