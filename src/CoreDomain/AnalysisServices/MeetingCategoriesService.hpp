#pragma once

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
};

}  // namespace orvane
