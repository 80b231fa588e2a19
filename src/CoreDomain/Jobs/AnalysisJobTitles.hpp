#pragma once

#include <functional>
#include <memory>
#include <string>

#include "CoreDomain/Analysis/AnalysisRun.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// What the analysis job runtime needs of the title jobs of the same library.
class AnalysisJobTitles {
public:
    virtual ~AnalysisJobTitles() = default;
    // The title run in progress, read under the title jobs' own lock.
    virtual std::shared_ptr<AnalysisRun> active() = 0;
    // Takes up title jobs an earlier process left unfinished.
    virtual void recovery() = 0;
    virtual JSValue requestManual(const std::string& meetingId) = 0;
    // Runs one queued title job unless `stopped` answers true first; false
    // when no queued job could be taken.
    virtual bool runNext(const std::function<bool()>& stopped) = 0;
};

}  // namespace orvane
