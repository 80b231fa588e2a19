#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "CoreDomain/AnalysisServices/MeetingAnalysisService.hpp"
#include "CoreDomain/Analysis/MeetingTopicsRecords.hpp"

namespace orvane {

// Topic analysis: plans the transcript with the category planner, checks the
// record can hold one more complete analysis, sends each chunk to the topics
// companion and merges the tags of accepted chunks by label; declined and
// unusable chunks are kept apart and the run goes on. The view adds the
// suggestion, its staleness and the tags in effect after the user's renames
// and removals; the edit records one of those.
class MeetingTopicsService : public MeetingAnalysisService<MeetingTopicsRecords> {
public:
    using Base = MeetingAnalysisService<MeetingTopicsRecords>;
    using Base::state;

    static constexpr const char* analysisVersion = "meeting-topics-v1";
    static constexpr const char* invalidStateMessage = "The meeting topic data is invalid. Existing results were kept.";
    static constexpr const char* invalidEditMessage = "Enter a topic label of up to five words, or remove the topic.";
    static constexpr const char* capacityMessage =
        "This meeting has insufficient topic-history capacity for another complete analysis. Existing topics were "
        "kept; you can still edit or remove them.";
    static constexpr std::int64_t capacityBytes = 8'388'608;

    explicit MeetingTopicsService(Context context, std::shared_ptr<const WorkClock> clock = WorkClock::system());

    JSValue plan(const JSValue& transcript, const AnalysisStartOptions& options) override;
    JSValue attempt(const AnalysisRun& run, const JSObject& detail, const JSValue& plan,
                    const std::optional<std::string>& transcriptRevisionId,
                    const AnalysisStartOptions& options) override;
    void checkCapacity(const std::string& meetingId, const JSValue& plan, const JSValue& attempt,
                       const std::optional<std::string>& transcriptRevisionId) override;
    void saved(const JSValue& record, const AnalysisRun& run) override;
    void execute(const std::shared_ptr<AnalysisRun>& run, const JSValue& plan) override;
    JSValue state(JSValue record) override;

    // Renames (or, with a null label, removes) one tag over the override version read.
    JSValue edit(const JSValue& request);

    // What one complete analysis of the plan may add to the record, in compact
    // JSON bytes, before the record itself is counted.
    static std::int64_t plannedBytes(const JSValue& plan, const JSValue& attempt,
                                     const std::optional<std::string>& transcriptRevisionId);
    // Throws the capacity message when the total exceeds the record limit.
    static void requireCapacity(std::int64_t total);

    // String.prototype.slice with the index values as given: a non-number
    // is the default, NaN is 0.
    static std::string slice(const std::string& text, const JSValue* start, const JSValue* end);

private:
    struct Execution;

    void event(const Execution& execution, const std::string& failureStage, const std::string& code);
    // False when the provider is unavailable and the attempt has stopped.
    bool prepare(Execution& execution);
    // False when the chunk ended the attempt.
    bool analyzeChunk(Execution& execution, std::int64_t k);
    JSValue chunkResult(Execution& execution, const JSValue& request);
    void mergeTags(Execution& execution, const JSValue& chunk, const JSValue& result);
    bool skipChunk(Execution& execution, std::int64_t k, const JSValue& references, const JSValue& result);
    void conclude(Execution& execution);
    void fail(Execution& execution, const std::exception_ptr& error);
    // Whether the attempt no longer matches the transcript it was made from.
    bool attemptStale(const std::string& meetingId, const JSValue& attempt);
};

}  // namespace orvane
