#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Briefs/MeetingBriefPipeline.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Generation/GenerationCancellation.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class MeetingNotesStore;

// A provider answer that leaves the brief incomplete.
struct MeetingBriefPipeline::IncompleteStep : CoreRPCFailure {
    explicit IncompleteStep(std::string message) : CoreRPCFailure(std::move(message), -32000) {}
};

struct MeetingBriefPipeline::Options {
    using Provider = std::function<JSValue(const JSValue& prepared, bool mayRetry,
                                           const std::shared_ptr<GenerationCancellation>& signal)>;

    JSValue artifact;  // the attempt's pending summary record
    JSValue plan;      // {"chunks": [prepared extraction requests], "sourceReferences": [...]}
    std::optional<JSValue> config;
    std::optional<std::string> apiKey;
    std::shared_ptr<GenerationCancellation> cancellation;
    Provider provider;
    std::shared_ptr<MeetingNotesStore> store;
    JSValue::Array reusableSteps;
    std::function<void()> beforeCheckpointReuse;
    std::function<bool()> shouldPreserveUnsent;
    double deadline = 1200;  // seconds on the monotonic clock, from the start of run()
    std::shared_ptr<GenerationCancellation> deadlineReached;
    std::function<std::string()> nowISO;  // empty: the wall clock
};

// One brief attempt: one extraction step per chunk of the plan, then
// synthesis rounds until one result remains. Every step start and finish is
// checkpointed to the notes store. Made for one attempt; run() once.
class MeetingBriefPipeline::Run {
public:
    explicit Run(Options options);
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // The final summary record, whose "status" tells the outcome. Throws
    // only when the outer token was cancelled and shouldPreserveUnsent
    // answers true: then the error is passed on and nothing is saved.
    JSValue run();

private:
    JSValue body(std::exception_ptr startFailure);
    void mainLine();
    std::optional<JSValue> call(const std::string& id, const std::string& kind, const JSValue::Array& inputIds,
                                const JSValue& prepared, std::optional<std::int64_t> section);
    const JSValue* claimReuse(JSObject& pending);
    JSValue reuseStep(std::size_t index, const JSValue& reused, const std::string& id);
    void observeInstalledProvider(const JSValue& answer);
    void recordAnswer(std::size_t index, const JSObject& checked, const JSValue& answer, const JSValue& prepared);
    JSValue progress() const;
    void checkpoint(bool requireActive);
    void mergeWarnings(const JSValue::Array& warnings);
    void cancelledArtifact();
    const JSValue* schemaVersion() const;
    bool schemaTwo() const;
    std::string now() const;
    std::string cancelText() const;
    void throwIfCancelled() const;
    JSObject& artifact() { return *artifact_.object(); }
    const JSObject& artifact() const { return *artifact_.object(); }
    JSValue::Array& steps() { return *stepList_; }
    const JSValue::Array& steps() const { return *stepList_; }

    Options options_;
    std::shared_ptr<GenerationCancellation> outer_;
    std::shared_ptr<GenerationCancellation> signal_;
    // Held in the forms the store takes, so that a checkpoint copies neither.
    JSValue artifact_{JSObject{}};
    std::optional<JSValue::Array> stepList_{JSValue::Array{}};
    bool checkpointFailed_ = false;
    std::optional<JSObject> observedProvider_;
    std::int64_t totalChunks_ = 0;
    std::string providerId_;
    std::int64_t extraRequests_ = 0;
};

}  // namespace orvane
