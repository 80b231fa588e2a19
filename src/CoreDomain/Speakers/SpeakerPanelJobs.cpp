/*
 * Runs one speaker job at a time and answers requests about it. start takes two audio work leases
 * and passes the job to SpeakersHandler, whose observer calls back into proceed, handedOff and
 * end; finish waits for either of the last two. The preparation lease goes back at hand-off, the
 * generation lease at the end. lock_ guards the job's flags and changed_ wakes the waiters; leases
 * are released without lock_, because the audio work's lock comes before it. Cancelling, preparing
 * for a recording and closing can each settle a job through end, which takes effect once.
 */
#include "CoreDomain/Speakers/SpeakerPanelJobs.hpp"

#include <exception>
#include <utility>

#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersError.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersJob.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersService.hpp"
#include "CoreDomain/Speakers/SpeakersHandler.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace {

// A missing key gives nothing, a present one must be a UUID. Callers dereference the result for
// required keys, which relies on requestObject having insisted on them.
std::optional<std::string> checkedId(const JSObject& request, std::string_view key) {
    const JSValue* value = request.get(key);
    if (value == nullptr) return std::nullopt;
    if (value->string() == nullptr || !JSText::isUUID(*value->string())) {
        throw MeetingSpeakersError(MeetingSpeakersService::invalidIdentifierMessage);
    }
    return *value->string();
}

}  // namespace

std::shared_ptr<SpeakerPanelJobs> SpeakerPanelJobs::make(std::shared_ptr<SpeakersHandler> speakers,
                                                         std::shared_ptr<AudioWork> work, Waits waits,
                                                         std::function<std::string()> makeID) {
    auto panel = std::make_shared<SpeakerPanelJobs>(std::move(speakers), std::move(work), waits, std::move(makeID));
    std::weak_ptr<SpeakerPanelJobs> weak = panel;
    // Registered here rather than in the constructor, since the weak pointer needs the finished
    // shared one. Being weak, it doesn't keep the panel alive through the callback.
    auto stop = panel->work_->onPrepareForRecording([weak] {
        if (const auto held = weak.lock()) held->stopPreparation();
    });
    MutexLock guard(panel->lock_);
    panel->stopPreparing_ = stop;
    return panel;
}

SpeakerPanelJobs::SpeakerPanelJobs(std::shared_ptr<SpeakersHandler> speakers, std::shared_ptr<AudioWork> work,
                                   Waits waits, std::function<std::string()> makeID)
    : speakers_(std::move(speakers)),
      work_(std::move(work)),
      waits_(waits),
      makeID_(makeID ? std::move(makeID) : std::function<std::string()>(makeUUID)) {}

std::string SpeakerPanelJobs::jobIdOf(const JSValue& request) const {
    const JSObject& object = MeetingSpeakersService::requestObject(request, {"jobId"});
    return *checkedId(object, "jobId");
}

JSValue SpeakerPanelJobs::start(const JSValue& request, const std::string& root, const OpenAudio& audio,
                                const Cleanup& cleanup) {
    const JSObject& object =
        MeetingSpeakersService::requestObject(request, {"meetingId"}, {"transcriptRevisionId", "retryOf"});
    const std::string meetingId = *checkedId(object, "meetingId");
    const auto revisionId = checkedId(object, "transcriptRevisionId");
    const auto retryOf = checkedId(object, "retryOf");
    {
        MutexLock guard(lock_);
        if (closed_) throw MeetingSpeakersError(SpeakersHandler::closedMessage);
        if (active_ || starting_) throw MeetingSpeakersError(SpeakersHandler::runningMessage);
        // Closes the gap until active_ is set: the leases are taken without the lock, and a second
        // start could slip in meanwhile.
        starting_ = true;
    }
    // Being declared first, it runs after the lease guards, so whoever waits for starting_ to
    // clear finds the leases of a refused start already given back.
    CoreReleaseGuard admission("speakers_panel_release_failed", "ending a speaker panel job's admission", [&] {
        MutexLock guard(lock_);
        starting_ = false;
        changed_.notify_all();
    });

    std::optional<AudioWork::Lease> preparation;
    try {
        preparation = work_->acquire(AudioWork::Kind::reprocessing);
    } catch (const AudioWork::Busy& busy) {
        throw MeetingSpeakersError(busy.message());
    }
    // Until the job holds them, every way out gives the leases back, the
    // generation lease first. That is outside our lock: the audio work's lock
    // comes before ours.
    CoreReleaseGuard preparationBack("speakers_panel_release_failed", "giving back a speaker panel job's leases",
                                     [&] { preparation->release(); });
    std::optional<AudioWork::Lease> generation;
    try {
        generation = work_->acquire(AudioWork::Kind::generation);
    } catch (const AudioWork::Busy& busy) {
        throw MeetingSpeakersError(busy.message());
    }
    CoreReleaseGuard generationBack("speakers_panel_release_failed", "giving back a speaker panel job's leases",
                                    [&] { generation->release(); });
    if (work_->state().recordingActive) throw MeetingSpeakersError(recordingMessage);
    auto job = std::make_shared<Job>(
        Job{makeID_(), root, meetingId, revisionId, *preparation, *generation, false, false, false, std::nullopt});
    bool closedMeanwhile = false;
    {
        MutexLock guard(lock_);
        // close may have run while the leases were being acquired, so its flag is read again
        // together with setting active_. Either this sees closed_, or close sees the job.
        closedMeanwhile = closed_;
        if (!closedMeanwhile) active_ = job;
    }
    if (closedMeanwhile) throw MeetingSpeakersError(SpeakersHandler::closedMessage);
    // From here the job holds the leases, and a failure below must go through end to give them
    // back.
    generationBack.dismiss();
    preparationBack.dismiss();
    try {
        auto store = audio();
        SpeakerJobRequest speakerRequest{meetingId, revisionId, retryOf, cleanup ? cleanup(meetingId) : std::nullopt};
        // The observer holds the job strongly but the panel weakly, so a running job doesn't keep
        // the panel alive through it.
        std::weak_ptr<SpeakerPanelJobs> weak = weak_from_this();
        SpeakerJobObserver observer;
        observer.handedOff = [weak, job] {
            if (const auto panel = weak.lock()) panel->handedOff(job);
        };
        observer.ended = [weak, job](const std::optional<JSValue>& attempt) {
            if (const auto panel = weak.lock()) panel->end(job, attempt);
        };
        observer.proceed = [weak, job] {
            if (const auto panel = weak.lock()) panel->proceed(job);
        };
        speakers_->begin(root, std::move(store), job->id, std::move(speakerRequest), std::move(observer));
    } catch (const MeetingSpeakersError&) {
        end(job, std::nullopt);
        throw;
    } catch (...) {
        end(job, std::nullopt);
        CoreBoundaryLog::caught("speakers_panel_start_failed", "starting a speaker panel job");
        throw MeetingSpeakersError(MeetingSpeakersJob::couldNotFinishMessage);
    }
    return JSValue::obj({{"jobId", JSValue(job->id)}, {"meetingId", JSValue(meetingId)}});
}

std::shared_ptr<const SpeakerPanelJobs::Job> SpeakerPanelJobs::finish(const JSValue& request) {
    const std::string id = jobIdOf(request);
    std::shared_ptr<Job> job;
    {
        MutexLock guard(lock_);
        // The job may have ended before this call, so the last one is looked at too; an older id
        // is refused as inactive.
        for (const auto& candidate : {active_, last_}) {
            if (candidate && candidate->id == id) {
                job = candidate;
                break;
            }
        }
        if (!job) throw MeetingSpeakersError(inactiveMessage);
        while (!job->handedOff && !job->ended) guard.wait(changed_);
        // A hand-off is enough to return, without waiting for the outcome.
        if (job->handedOff) return job;
    }
    // Read without the lock: attempt is set before waiters wake and, the job being retired, not
    // again.
    const std::optional<JSValue>& attempt = job->attempt;
    if (attempt && attempt->object() != nullptr) {
        const JSValue* status = (*attempt)["status"];
        if (status != nullptr && status->string() != nullptr && *status->string() == "completed") return job;
        const JSValue* message = (*attempt)["message"];
        if (message != nullptr && message->string() != nullptr) throw MeetingSpeakersError(*message->string());
    }
    throw MeetingSpeakersError(MeetingSpeakersJob::couldNotFinishMessage);
}

void SpeakerPanelJobs::cancelSpeakerJob(const std::string& id) {
    const auto running = speakers_->active();
    // The handler may have another job running by now, which must not be cancelled under this id.
    if (!running || running->id() != id) return;
    running->cancel();
    running->waitUntilDone(std::chrono::steady_clock::now() + waits_.job);
}

void SpeakerPanelJobs::cancel(const JSValue& request) {
    const std::string id = jobIdOf(request);
    std::shared_ptr<Job> job;
    {
        MutexLock guard(lock_);
        if (!active_ || active_->id != id) return;
        job = active_;
    }
    cancelSpeakerJob(id);
    bool ended = false;
    {
        MutexLock guard(lock_);
        const auto deadline = guard.deadlineAfter(waits_.other);
        while (!job->ended)
            if (guard.waitUntil(changed_, deadline) == std::cv_status::timeout) break;
        ended = job->ended;
    }
    // No end was reported within the wait, so the leases are given back here; a report arriving
    // later finds the job retired and changes nothing.
    if (!ended) end(job, std::nullopt);
}

void SpeakerPanelJobs::stopPreparation() {
    std::shared_ptr<Job> job;
    {
        MutexLock guard(lock_);
        const auto deadline = guard.deadlineAfter(waits_.other);
        // A start in progress may already hold leases without having set active_; waiting lets the
        // job appear or the start give up.
        while (starting_)
            if (guard.waitUntil(changed_, deadline) == std::cv_status::timeout) break;
        job = active_;
        // A job handed off has given back its preparation lease and is left running.
        if (!job || job->handedOff || job->ended) return;
    }
    if (const auto running = speakers_->active()) {
        if (running->stopPreparation()) running->waitUntilDone(std::chrono::steady_clock::now() + waits_.job);
    }
    bool settled = false;
    {
        MutexLock guard(lock_);
        const auto deadline = guard.deadlineAfter(waits_.other);
        while (!job->handedOff && !job->ended)
            if (guard.waitUntil(changed_, deadline) == std::cv_status::timeout) break;
        settled = job->handedOff || job->ended;
        if (job->handedOff) return;
    }
    if (!settled) end(job, std::nullopt);
}

void SpeakerPanelJobs::handedOff(const std::shared_ptr<Job>& job) {
    job->preparation.release();
    MutexLock guard(lock_);
    if (job->retired) return;
    job->handedOff = true;
    changed_.notify_all();
}

void SpeakerPanelJobs::end(const std::shared_ptr<Job>& job, const std::optional<JSValue>& attempt) {
    {
        MutexLock guard(lock_);
        // retired marks that someone is settling the job, ended that the leases are back. A second
        // caller waits for ended, up to the deadline, and its attempt is dropped.
        if (job->retired) {
            ++endWaiting_;
            const auto deadline = guard.deadlineAfter(waits_.other);
            while (!job->ended)
                if (guard.waitUntil(changed_, deadline) == std::cv_status::timeout) break;
            --endWaiting_;
            return;
        }
        job->retired = true;
    }
    job->preparation.release();
    job->generation.release();
    MutexLock guard(lock_);
    job->ended = true;
    job->attempt = attempt;
    if (active_ == job) active_.reset();
    last_ = job;
    changed_.notify_all();
}

void SpeakerPanelJobs::proceed(const std::shared_ptr<Job>& job) {
    // Read before taking lock_, since the audio work's lock comes first.
    const bool recording = work_->state().recordingActive;
    MutexLock guard(lock_);
    if (closed_) throw MeetingSpeakersError(SpeakersHandler::closedMessage);
    // A job retired by a cancel or a preparation for recording must not become active, or it would
    // run without its leases.
    if (job->retired || recording) throw MeetingSpeakersError(recordingMessage);
}

void SpeakerPanelJobs::close() {
    AudioWork::StopAction stop;
    {
        MutexLock guard(lock_);
        stop = std::exchange(stopPreparing_, AudioWork::StopAction());
    }
    // Called without lock_ held, as the action comes from the audio work, whose lock comes first.
    stop();
    std::shared_ptr<Job> job;
    {
        MutexLock guard(lock_);
        closed_ = true;
        job = active_;
    }
    if (!job) return;
    cancelSpeakerJob(job->id);
    // Settles the job even when it outlasted the wait; if its end was already reported, this
    // changes nothing.
    end(job, std::nullopt);
}

}  // namespace orvane
