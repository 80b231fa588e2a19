#include "CoreDomain/Briefs/MeetingBriefPipelineRun.hpp"
#include "CoreDomain/Briefs/MeetingGenerationService.hpp"

namespace orvane {

// A plan of several chunks runs through the brief pipeline's map-reduce run,
// which checkpoints each step through `call.store`.
JSValue MeetingGenerationService::runPipeline(const PipelineCall& call) {
    MeetingBriefPipeline::Options options;
    options.artifact = call.artifact;
    options.plan = call.plan;
    if (!call.config.isNull()) options.config = call.config;
    options.apiKey = call.apiKey;
    options.cancellation = call.cancellation;
    options.provider = call.provider;
    options.store = call.store;
    options.reusableSteps = call.reusableSteps;
    options.beforeCheckpointReuse = call.beforeCheckpointReuse;
    options.shouldPreserveUnsent = call.shouldPreserveUnsent;
    options.deadline = call.deadline;
    options.deadlineReached = call.deadlineReached;
    options.nowISO = call.nowISO;
    return MeetingBriefPipeline::Run(std::move(options)).run();
}

}  // namespace orvane
