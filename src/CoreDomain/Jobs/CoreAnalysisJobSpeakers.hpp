#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "CoreDomain/Cleanup/AudioCleanupHandler.hpp"
#include "CoreDomain/Jobs/AnalysisJobSpeakers.hpp"
#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "CoreDomain/Speakers/SpeakersHandler.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// Speaker analysis of one library as the job runtime reaches it: starts jobs
// on the process's speakers handler and keeps, per job it started, whether the
// job has handed its audio off and how it ended, so the runtime can wait on
// either. At most eight ended jobs are remembered.
class CoreAnalysisJobSpeakers final : public AnalysisJobSpeakers {
public:
    using AudioSource = std::function<std::shared_ptr<MeetingAudioStore>()>;
    using StateSource =
        std::function<JSValue(const std::string& meetingId, const std::optional<std::string>& transcriptRevisionId)>;

    static constexpr const char* inactiveMessage =
        "Speaker analysis is no longer active. Reopen the meeting to review it.";
    static constexpr const char* unfinishedMessage =
        "Speaker analysis could not finish. Reopen the meeting to review it.";
    static constexpr std::size_t keptEndedTracks = 8;

    CoreAnalysisJobSpeakers(std::string root, std::shared_ptr<SpeakersHandler> speakers,
                            std::shared_ptr<AudioCleanupHandler> cleanup, AudioSource audio,
                            std::function<std::string()> makeID, StateSource state,
                            std::chrono::steady_clock::duration stopWait = std::chrono::seconds(30));

    std::string start(const std::string& meetingId, const std::optional<std::string>& transcriptRevisionId,
                      const std::optional<std::string>& retryOf, std::function<void()> released) override
        ORVANE_EXCLUDES(sync_->lock);
    void finish(const std::string& jobId) override ORVANE_EXCLUDES(sync_->lock);
    JSValue waitForAttempt(const std::string& meetingId, const std::optional<std::string>& transcriptRevisionId,
                           const std::string& attemptId) override ORVANE_EXCLUDES(sync_->lock);
    JSValue state(const std::string& meetingId, const std::optional<std::string>& transcriptRevisionId) override;
    void stopPreparation() override;
    void cancel(const std::string& jobId) override;

    // Job ids with a remembered track, for tests.
    std::size_t trackCount() ORVANE_EXCLUDES(sync_->lock);

private:
    struct Track {
        std::int64_t order = 0;
        bool handedOff = false;
        bool ended = false;
        std::optional<JSValue> attempt;
    };
    struct Release {
        bool done = false;
    };
    // Shared with the observers, which may outlive this bridge on the job's threads.
    struct Sync {
        Mutex lock;
        std::condition_variable condition;
    };

    void forget(const std::string& jobId) ORVANE_EXCLUDES(sync_->lock);

    const std::string root_;
    const std::shared_ptr<SpeakersHandler> speakers_;
    const std::shared_ptr<AudioCleanupHandler> cleanup_;
    const AudioSource audio_;
    const std::function<std::string()> makeID_;
    const StateSource state_;
    const std::chrono::steady_clock::duration stopWait_;
    const std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
    std::map<std::string, std::shared_ptr<Track>> tracks_ ORVANE_GUARDED_BY(sync_->lock);
    std::int64_t started_ ORVANE_GUARDED_BY(sync_->lock) = 0;
};

}  // namespace orvane
