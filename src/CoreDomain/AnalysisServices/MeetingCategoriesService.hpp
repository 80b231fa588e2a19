#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "CoreDomain/AnalysisServices/MeetingAnalysisService.hpp"
#include "CoreDomain/Analysis/MeetingCategoriesRecords.hpp"

namespace orvane {

// Category analysis: plans the transcript into chunk requests, sends each to
// the categories companion, keeps refused and unusable sections apart and
// saves the aggregated suggestion after every chunk; the view adds the
// suggestion, its staleness and the category in effect; the edit records the
// user's own choice.
class MeetingCategoriesService : public MeetingAnalysisService<MeetingCategoriesRecords> {
public:
    using Base = MeetingAnalysisService<MeetingCategoriesRecords>;
    using Base::state;

    static constexpr const char* analysisVersion = "meeting-categories-v1";
    static constexpr const char* unavailableMessage =
        "The Apple on-device model is unavailable. Check Apple Intelligence in Settings and try again.";
    static constexpr const char* invalidEditMessage =
        "Choose a valid category and reload its current saved version before editing.";

    explicit MeetingCategoriesService(Context context, std::shared_ptr<const WorkClock> clock = WorkClock::system());

    JSValue plan(const JSValue& transcript, const AnalysisStartOptions& options) override;
    JSValue attempt(const AnalysisRun& run, const JSObject& detail, const JSValue& plan,
                    const std::optional<std::string>& transcriptRevisionId,
                    const AnalysisStartOptions& options) override;
    void execute(const std::shared_ptr<AnalysisRun>& run, const JSValue& plan) override;
    JSValue state(JSValue record) override;

    // Sets (or, with null, clears) the user's category over the override version read.
    JSValue edit(const JSValue& request);

private:
    struct Execution;
    struct ChunkOutcome;

    // False when the provider is unavailable and the attempt has stopped.
    bool prepare(Execution& execution);
    // False when the chunk ended the attempt.
    bool analyzeChunk(Execution& execution, std::int64_t k);
    JSValue chunkResult(Execution& execution, const JSValue& request);
    void recordOutcome(Execution& execution, std::int64_t k, const JSValue& chunk, const ChunkOutcome& outcome);
    std::int64_t saveProgress(Execution& execution, std::int64_t k, const ChunkOutcome& outcome);
    void stopAtChunk(Execution& execution, std::int64_t completed, const ChunkOutcome& outcome);
    void conclude(Execution& execution);
    void fail(Execution& execution, const std::exception_ptr& error);
};

}  // namespace orvane
