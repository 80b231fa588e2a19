/*
 * Starts speaker jobs on the shared handler and lets other threads wait for their two milestones,
 * the audio hand-off and the end. start() files a track under a new job ID and gives the handler
 * observers that update it. finish() and waitForAttempt() sleep on the shared condition until
 * those observers set the flags they need. Tracks are read and changed under the one lock in
 * sync_, while the handler and the release callback are called with it free.
 */
#include "CoreDomain/Jobs/CoreAnalysisJobSpeakers.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "CoreDomain/Jobs/MeetingAnalysisJobsError.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

CoreAnalysisJobSpeakers::CoreAnalysisJobSpeakers(std::string root, std::shared_ptr<SpeakersHandler> speakers,
                                                 std::shared_ptr<AudioCleanupHandler> cleanup, AudioSource audio,
                                                 std::function<std::string()> makeID, StateSource state,
                                                 std::chrono::steady_clock::duration stopWait)
    : root_(std::move(root)),
      speakers_(std::move(speakers)),
      cleanup_(std::move(cleanup)),
      audio_(std::move(audio)),
      makeID_(std::move(makeID)),
      state_(std::move(state)),
      stopWait_(stopWait) {}

std::string CoreAnalysisJobSpeakers::start(const std::string& meetingId,
                                           const std::optional<std::string>& transcriptRevisionId,
                                           const std::optional<std::string>& retryOf, std::function<void()> released) {
    const std::string jobId = makeID_();
    auto track = std::make_shared<Track>();
    {
        MutexLock hold(sync_->lock);
        track->order = ++started_;
        // Filed before the job begins, so an observer that fires at once already has a track that
        // finish() can find.
        tracks_[jobId] = track;
        std::vector<std::pair<std::int64_t, std::string>> ended;
        for (const auto& [id, kept] : tracks_) {
            if (kept->ended) ended.emplace_back(kept->order, id);
        }
        // Drops the ended tracks that were started earliest: with ten ended, i = 0 and 1 satisfy i
        // + 8 < 10, so two go. Running tracks, the new one included, are not in this list and
        // stay.
        if (ended.size() > keptEndedTracks) {
            std::sort(ended.begin(), ended.end());
            for (std::size_t i = 0; i + keptEndedTracks < ended.size(); ++i) tracks_.erase(ended[i].second);
        }
    }
    // Only the first of hand-off and end lets the audio go.
    auto release = std::make_shared<Release>();
    // The flag is claimed under the lock but the callback runs after it is let go, so the callback
    // may itself use this object without deadlock.
    auto releaseOnce = [sync = sync_, release, released = std::move(released)] {
        {
            MutexLock hold(sync->lock);
            if (release->done) return;
            release->done = true;
        }
        if (released) released();
    };

    std::shared_ptr<MeetingAudioStore> audio;
    try {
        audio = audio_();
    } catch (...) {
        // Without this the track would stay unended for good, and pruning never removes such a
        // track.
        forget(jobId);
        throw;
    }
    SpeakerJobRequest request{meetingId, transcriptRevisionId, retryOf,
                              cleanup_ ? cleanup_->choice(root_, meetingId, nullptr) : std::nullopt};
    SpeakerJobObserver observer;
    // The audio goes before a waiter hears of the hand-off or the end, so
    // whoever `finish` lets go finds it released.
    observer.handedOff = [sync = sync_, track, releaseOnce] {
        releaseOnce();
        {
            MutexLock hold(sync->lock);
            track->handedOff = true;
        }
        sync->condition.notify_all();
    };
    observer.ended = [sync = sync_, track, releaseOnce](const std::optional<JSValue>& attempt) {
        releaseOnce();
        {
            MutexLock hold(sync->lock);
            track->ended = true;
            track->attempt = attempt;
        }
        sync->condition.notify_all();
    };
    observer.proceed = [] {};
    try {
        speakers_->begin(root_, std::move(audio), jobId, std::move(request), std::move(observer));
    } catch (...) {
        forget(jobId);
        throw;
    }
    return jobId;
}

void CoreAnalysisJobSpeakers::forget(const std::string& jobId) {
    {
        MutexLock hold(sync_->lock);
        tracks_.erase(jobId);
    }
    // Waiters hold their own reference to the track and test its flags, so waking them does not by
    // itself end their wait.
    sync_->condition.notify_all();
}

// Returns once the audio is handed off or the job completed, and throws otherwise. The wait is a
// loop because one condition serves all tracks and a wake-up may concern another job.
void CoreAnalysisJobSpeakers::finish(const std::string& jobId) {
    std::optional<JSValue> attempt;
    {
        MutexLock hold(sync_->lock);
        const auto found = tracks_.find(jobId);
        if (found == tracks_.end()) throw MeetingAnalysisJobsError(inactiveMessage);
        // The track stays alive through a prune while this waits.
        const std::shared_ptr<Track> track = found->second;
        while (!track->handedOff && !track->ended) hold.wait(sync_->condition);
        // A hand-off counts as success even if the job has also ended by now; its result is then
        // left to waitForAttempt().
        if (track->handedOff) return;
        attempt = track->attempt;
    }
    // The job ended without handing over an attempt, so there is no status or message to pass on.
    if (!attempt) throw MeetingAnalysisJobsError(unfinishedMessage);
    const JSValue* status = (*attempt)["status"];
    if (status != nullptr && status->string() && *status->string() == "completed") return;
    const JSValue* message = (*attempt)["message"];
    if (message != nullptr && message->string()) throw MeetingAnalysisJobsError(*message->string());
    throw MeetingAnalysisJobsError(unfinishedMessage);
}

// Waits for the end, not merely the hand-off. An ID with no track, such as a pruned one, is not
// waited for, and the stored state is returned at once.
JSValue CoreAnalysisJobSpeakers::waitForAttempt(const std::string& meetingId,
                                                const std::optional<std::string>& transcriptRevisionId,
                                                const std::string& attemptId) {
    {
        MutexLock hold(sync_->lock);
        const auto found = tracks_.find(attemptId);
        if (found != tracks_.end()) {
            const std::shared_ptr<Track> track = found->second;
            while (!track->ended) hold.wait(sync_->condition);
        }
    }
    return state(meetingId, transcriptRevisionId);
}

JSValue CoreAnalysisJobSpeakers::state(const std::string& meetingId,
                                       const std::optional<std::string>& transcriptRevisionId) {
    return state_(meetingId, transcriptRevisionId);
}

void CoreAnalysisJobSpeakers::stopPreparation() {
    const auto job = speakers_->active();
    // A job past its hand-off ignores the stop and keeps running.
    if (!job || !job->stopPreparation()) return;
    // Bounded by stopWait_, so this may return while the job is still winding down.
    job->waitUntilDone(std::chrono::steady_clock::now() + stopWait_);
}

void CoreAnalysisJobSpeakers::cancel(const std::string& jobId) {
    const auto job = speakers_->active();
    // The handler may be running some other job by now, which this ID must not cancel.
    if (!job || job->id() != jobId) return;
    job->cancel();
    job->waitUntilDone(std::chrono::steady_clock::now() + stopWait_);
}

std::size_t CoreAnalysisJobSpeakers::trackCount() {
    MutexLock hold(sync_->lock);
    return tracks_.size();
}

}  // namespace orvane
