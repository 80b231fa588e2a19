#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "CoreDomain/Playback/MeetingAudioCleanupChoice.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

class MeetingAudioStore;
class SpeakersHandler;

// The speaker analysis started from the meeting panel: one job at a time,
// under an exclusive reprocessing lease until its hand-off and a shared
// generation lease until its end. A recording about to start stops a job
// still preparing. The panel never holds its own lock while it takes the
// speakers handler's, the audio work's or a job's lock, or while it waits on
// anything else; only `finish` waits without a limit.
class SpeakerPanelJobs : public std::enable_shared_from_this<SpeakerPanelJobs> {
public:
    static constexpr const char* recordingMessage =
        "A recording is starting. Wait for it to begin or finish before starting audio processing.";
    static constexpr const char* inactiveMessage =
        "Speaker analysis is no longer active. Reopen the meeting to review it.";

    struct Job {
        std::string id;
        std::string root;
        std::string meetingId;
        std::optional<std::string> transcriptRevisionId;
        AudioWork::Lease preparation;
        AudioWork::Lease generation;
        // These four change under the panel's lock.
        bool handedOff = false;
        bool retired = false;
        bool ended = false;
        std::optional<JSValue> attempt;
    };

    // How long the panel waits for another party, and for a speaker job's end.
    struct Waits {
        std::chrono::steady_clock::duration other = std::chrono::seconds(60);
        std::chrono::steady_clock::duration job = std::chrono::seconds(30);
    };

    using OpenAudio = std::function<std::shared_ptr<MeetingAudioStore>()>;
    using Cleanup = std::function<std::optional<MeetingAudioCleanupChoice>(const std::string& meetingId)>;

    // Registers the recording-preparation hook; call `close` to remove it.
    static std::shared_ptr<SpeakerPanelJobs> make(std::shared_ptr<SpeakersHandler> speakers,
                                                  std::shared_ptr<AudioWork> work, Waits waits,
                                                  std::function<std::string()> makeID = {});

    // {"jobId", "meetingId"} of the new job.
    JSValue start(const JSValue& request, const std::string& root, const OpenAudio& audio, const Cleanup& cleanup);
    // The job once it has handed off or ended with a completed attempt.
    std::shared_ptr<const Job> finish(const JSValue& request);
    void cancel(const JSValue& request);
    // The recording-preparation hook.
    void stopPreparation();
    // Removes the hook, refuses new work, cancels and ends the running job.
    void close();

    SpeakerPanelJobs(std::shared_ptr<SpeakersHandler> speakers, std::shared_ptr<AudioWork> work, Waits waits,
                     std::function<std::string()> makeID);

private:
    void handedOff(const std::shared_ptr<Job>& job) ORVANE_EXCLUDES(lock_);
    void end(const std::shared_ptr<Job>& job, const std::optional<JSValue>& attempt) ORVANE_EXCLUDES(lock_);
    void proceed(const std::shared_ptr<Job>& job) ORVANE_EXCLUDES(lock_);
    std::string jobIdOf(const JSValue& request) const;
    // Cancels the speakers handler's job when it is this one, and waits for it.
    void cancelSpeakerJob(const std::string& id);

    const std::shared_ptr<SpeakersHandler> speakers_;
    // Under its implementation's lock, unannotated: the pointer never changes, and every AudioWork locks itself.
    const std::shared_ptr<AudioWork> work_;
    const Waits waits_;
    const std::function<std::string()> makeID_;
    Mutex lock_;
    std::condition_variable changed_;
    std::shared_ptr<Job> active_ ORVANE_GUARDED_BY(lock_);
    std::shared_ptr<Job> last_ ORVANE_GUARDED_BY(lock_);
    bool starting_ ORVANE_GUARDED_BY(lock_) = false;
    bool closed_ ORVANE_GUARDED_BY(lock_) = false;
    AudioWork::StopAction stopPreparing_ ORVANE_GUARDED_BY(lock_);
    int endWaiting_ ORVANE_GUARDED_BY(lock_) = 0;
};

}  // namespace orvane
