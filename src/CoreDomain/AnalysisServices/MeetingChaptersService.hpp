#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "CoreDomain/AnalysisServices/MeetingAnalysisService.hpp"
#include "CoreDomain/Analysis/MeetingChaptersRecords.hpp"

namespace orvane {

// Chapter analysis: plans the transcript into chunk requests (version 2 by
// default), sends each with the heading it continues from, and rewrites the
// attempt's chapters, unsectioned passages and coverage after every chunk so
// that a stop keeps the progress made. Declined and unusable chunks are
// skipped. The view adds the suggestion, its staleness by re-planning, and
// the headings in effect after the user's edits, which follow a chapter's
// passages from one attempt to the next.
class MeetingChaptersService : public MeetingAnalysisService<MeetingChaptersRecords> {
public:
    using Base = MeetingAnalysisService<MeetingChaptersRecords>;
    using Base::state;

    static constexpr const char* defaultVersion = "meeting-chapters-v2";
    static constexpr const char* cancelledMessage =
        "Chapter analysis was cancelled. Your saved chapters are unchanged.";
    static constexpr const char* timedOutMessage =
        "Chapter analysis reached its 10-minute limit before finishing. Saved partial progress is available; your "
        "saved chapters are unchanged.";
    static constexpr const char* invalidStateMessage =
        "The meeting chapter data is invalid. Existing results were kept.";
    static constexpr const char* reloadMessage = "Reload the meeting before editing this chapter.";
    static constexpr const char* headingMessage = "Enter a chapter heading of up to eight words.";
    static constexpr const char* capacityMessage =
        "This meeting has insufficient chapter-history capacity for another complete analysis. Existing chapters "
        "were kept; you can still edit them.";
    static constexpr std::int64_t capacityBytes = 8'388'608;

    explicit MeetingChaptersService(Context context, std::shared_ptr<const WorkClock> clock = WorkClock::system());

    JSValue plan(const JSValue& transcript, const AnalysisStartOptions& options) override;
    JSValue attempt(const AnalysisRun& run, const JSObject& detail, const JSValue& plan,
                    const std::optional<std::string>& transcriptRevisionId,
                    const AnalysisStartOptions& options) override;
    void checkCapacity(const std::string& meetingId, const JSValue& plan, const JSValue& attempt,
                       const std::optional<std::string>& transcriptRevisionId) override;
    // A pending cancel turns any final status into "cancelled" with its message.
    Fields adjust(Fields fields, const AnalysisRun& run) override;
    void saved(const JSValue& record, const AnalysisRun& run) override;
    void execute(const std::shared_ptr<AnalysisRun>& run, const JSValue& plan) override;
    JSValue state(JSValue record) override;

    // Gives one chapter a new heading over the override version read.
    JSValue edit(const JSValue& request);

    // What one complete analysis of the plan may add to the record, in compact
    // JSON bytes, before the record itself is counted.
    static std::int64_t plannedBytes(const JSValue& plan, const JSValue& attempt,
                                     const std::optional<std::string>& transcriptRevisionId);
    // Throws the capacity message when the total exceeds the record limit.
    static void requireCapacity(std::int64_t total);

private:
    struct Execution;

    void event(const Execution& execution, const AnalysisFailure& failure);
    // False when the provider is unavailable and the attempt has stopped.
    bool prepare(Execution& execution);
    // False when the chunk ended the attempt.
    bool analyzeChunk(Execution& execution, std::int64_t k);
    bool skipChunk(Execution& execution, const std::string& chunkId, const JSValue& result);
    void writeProgress(Execution& execution, bool terminal);
    static JSValue::Array coverageGaps(const Execution& execution, const JSValue& assembled);
    JSValue::Array identifiedChapters(Execution& execution, const JSValue& assembled);
    void fail(Execution& execution, const std::exception_ptr& error);
};

}  // namespace orvane
