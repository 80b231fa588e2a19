#pragma once

#include "CoreDomain/Analysis/AnalysisRun.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// One step of a meeting title: an extraction over transcript segments or a
// synthesis over candidate titles. Returns a title result record; throws
// MeetingTitleCancelled when the run is aborted, AnalysisJobError otherwise.
class MeetingTitleProvider {
public:
    virtual ~MeetingTitleProvider() = default;
    virtual JSValue suggest(const JSValue& request, AnalysisRun& run) const = 0;
};

}  // namespace orvane
