#pragma once

#include <functional>
#include <optional>
#include <string>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// How the job runtime reaches speaker analysis of its library.
class AnalysisJobSpeakers {
public:
    virtual ~AnalysisJobSpeakers() = default;
    // Starts a speaker job on the meeting's saved audio and returns its id;
    // `released` runs once the job no longer needs the exclusive audio.
    virtual std::string start(const std::string& meetingId, const std::optional<std::string>& transcriptRevisionId,
                              const std::optional<std::string>& retryOf, std::function<void()> released) = 0;
    // Returns once the job took the prepared audio over or ended "completed";
    // throws otherwise.
    virtual void finish(const std::string& jobId) = 0;
    // The meeting's speaker state once the job has ended.
    virtual JSValue waitForAttempt(const std::string& meetingId, const std::optional<std::string>& transcriptRevisionId,
                                   const std::string& attemptId) = 0;
    // The meeting's speaker state: {"activeAttemptId", "attempts"}.
    virtual JSValue state(const std::string& meetingId, const std::optional<std::string>& transcriptRevisionId) = 0;
    // Stops the preparation of the active speaker job, waiting at most 30 s.
    virtual void stopPreparation() = 0;
    // Cancels the active speaker job when it has this id, waiting at most 30 s.
    virtual void cancel(const std::string& jobId) = 0;
};

}  // namespace orvane
