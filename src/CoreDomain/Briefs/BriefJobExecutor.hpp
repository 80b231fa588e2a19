#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "CoreDomain/Generation/GenerationCancellation.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// What the queue hands the executor for one run.
struct BriefJobControls {
    // Right before the first provider request of the run leaves.
    std::function<void()> markDispatched;
    // Before the run reuses saved checkpoints instead of sending a request.
    std::function<void()> markCheckpointReuseStarted;
    // Whether a run that stops unsent should leave no failed or cancelled
    // result, because the queue puts the job back.
    std::function<bool()> shouldPreserveUnsent;
};

// The owner that prepares, runs and reads the saved result of a brief job.
class BriefJobExecutor {
public:
    virtual ~BriefJobExecutor() = default;
    // A BriefJobPreparationError marks a preparation failure.
    virtual void prepare(const JSValue& job, const std::shared_ptr<GenerationCancellation>& cancellation) = 0;
    // The saved result record of this attempt.
    virtual JSValue run(const JSValue& job, const std::shared_ptr<GenerationCancellation>& cancellation,
                        const BriefJobControls& controls) = 0;
    virtual std::optional<JSValue> getResult(const JSValue& job) = 0;
};

}  // namespace orvane
