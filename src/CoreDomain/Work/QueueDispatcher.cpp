#include "CoreDomain/Work/QueueDispatcher.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Threads/CoreThreadBoundary.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace {
constexpr std::size_t threadStack = 1'048'576;
}

struct QueueDispatcher::State : std::enable_shared_from_this<QueueDispatcher::State> {
    struct Task {
        std::string lane;
        AudioWork::Lease generation;
        std::optional<AudioWork::Lease> audio;
        bool started = false;
        bool ended = false;
    };

    // Under no lock, unannotated: set while the dispatcher is made, before its thread starts, and only
    // read after.
    std::shared_ptr<AudioWork> work;
    // Under no lock, unannotated: as work.
    std::vector<std::string> lanes;
    // Under no lock, unannotated: as work.
    std::set<std::string> audioLanes;
    // Under no lock, unannotated: as work.
    std::string name;
    // Under no lock, unannotated: as work.
    std::function<std::string()> makeID;
    // Under no lock, unannotated: as work.
    double retryAfterFailureMs;
    // Under no lock, unannotated: as work.
    double recordingWaitSeconds;
    // Under no lock, unannotated: as work.
    std::function<void(bool)> setRecording;
    // Under no lock, unannotated: as work.
    Start start;
    // Under no lock, unannotated: as work.
    std::shared_ptr<const WorkClock> clock;

    // The recording hook waits on `changed` for audioHeld to reach 0.
    Mutex lock;
    std::condition_variable changed;
    std::map<std::string, Task> tasks ORVANE_GUARDED_BY(lock);
    int audioHeld ORVANE_GUARDED_BY(lock) = 0;
    std::set<std::string> busyLanes ORVANE_GUARDED_BY(lock);
    bool pumping ORVANE_GUARDED_BY(lock) = false;
    bool pending ORVANE_GUARDED_BY(lock) = false;
    bool closed ORVANE_GUARDED_BY(lock) = false;
    std::vector<AudioWork::StopAction> stopObserving ORVANE_GUARDED_BY(lock);

    // Never taken together with `lock`.
    Mutex wake;
    std::condition_variable wakeChanged;
    std::optional<WorkClock::TimePoint> wakeAt ORVANE_GUARDED_BY(wake);
    bool waking ORVANE_GUARDED_BY(wake) = false;
    // `closed` as the retry side sees it: once set, nothing is scheduled.
    bool retiring ORVANE_GUARDED_BY(wake) = false;

    // Own threads still running, so the owner can wait for them.
    Mutex threadsLock;
    std::condition_variable threadsChanged;
    int threads ORVANE_GUARDED_BY(threadsLock) = 0;

    static thread_local const State* current;

    void startThread(const std::string& suffix, void (State::*body)()) {
        {
            MutexLock guard(threadsLock);
            ++threads;
        }
        CoreReleaseGuard unstarted("work_queue_release_failed", "counting out a queue thread", [this] { leave(); });
        // Shares the state, so it may outlive the dispatcher, whose destructor
        // waits for it at most closeWait (waitForThreads).
        WorkThread::start("orvane." + name + suffix, threadStack, [self = shared_from_this(), body] {
            current = self.get();
            // Counted out also when the body throws.
            CoreReleaseGuard leaving("work_queue_release_failed", "counting out a queue thread",
                                     [&] { self->leave(); });
            ((*self).*body)();
        }).detach();
        unstarted.dismiss();
    }

    void leave() {
        MutexLock guard(threadsLock);
        --threads;
        threadsChanged.notify_all();
    }

    // Real time, not `clock`: the threads run on their own whatever the clock says.
    void waitForThreads() {
        if (current == this) return;
        MutexLock guard(threadsLock);
        const auto deadline = guard.deadlineAfter(closeWait);
        while (threads != 0)
            if (guard.waitUntil(threadsChanged, deadline) == std::cv_status::timeout) break;
    }

    void kick() {
        {
            MutexLock guard(lock);
            if (closed) return;
            pending = true;
            if (pumping) return;
            pumping = true;
        }
        try {
            startThread(".dispatch", &State::dispatchLoop);
        } catch (...) {
            MutexLock guard(lock);
            pumping = false;
        }
    }

    void dispatchLoop() {
        MutexLock guard(lock);
        while (pending && !closed) {
            pending = false;
            guard.unlock();
            for (const auto& lane : lanes) {
                // One lane's failure must not leave `pumping` set for good.
                CoreThreadBoundary::run("work_dispatch_failed", WorkThread::currentLabel(), [&] { pump(lane); });
            }
            guard.lock();
        }
        pumping = false;
    }

    void letAudioGo(const AudioWork::Lease& audio) {
        audio.release();
        MutexLock guard(lock);
        --audioHeld;
        changed.notify_all();
    }

    // The task is out of `tasks` (or never got there).
    void freeLeases(Task& task) {
        std::optional<AudioWork::Lease> audio;
        {
            MutexLock guard(lock);
            audio = std::exchange(task.audio, std::nullopt);
        }
        if (audio) letAudioGo(*audio);
        task.generation.release();
    }

    // Under `lock`: takes the task out of `tasks` and frees its lane.
    Task removeLocked(std::map<std::string, Task>::iterator entry) ORVANE_REQUIRES(lock) {
        Task task = std::move(entry->second);
        tasks.erase(entry);
        busyLanes.erase(task.lane);
        return task;
    }

    void pump(const std::string& lane) {
        const AudioWork::State now = work->state();
        if (now.recordingActive || now.libraryActive) return;
        {
            MutexLock guard(lock);
            if (closed || busyLanes.contains(lane)) return;
        }
        auto generation = work->tryAcquire(AudioWork::Kind::generation);
        if (!generation) return;
        std::optional<AudioWork::Lease> audio;
        if (audioLanes.contains(lane)) {
            {
                MutexLock guard(lock);
                ++audioHeld;
            }
            audio = work->tryAcquire(AudioWork::Kind::reprocessing);
            if (!audio) {
                MutexLock guard(lock);
                --audioHeld;
                changed.notify_all();
            }
        }
        const bool hasAudio = audio.has_value();
        Task task{lane, *generation, std::move(audio), false, false};
        bool open;
        {
            MutexLock guard(lock);
            open = !closed;
        }
        // Closed while the leases were taken: the user's callbacks are done with.
        if (!open) {
            freeLeases(task);
            return;
        }
        std::string id;
        try {
            id = makeID();
        } catch (...) {
            freeLeases(task);
            scheduleRetry(retryAfterFailureMs);
            return;
        }
        {
            MutexLock guard(lock);
            if (closed || busyLanes.contains(lane) || tasks.contains(id)) {
                guard.unlock();
                freeLeases(task);
                return;
            }
            busyLanes.insert(lane);
            tasks.emplace(id, std::move(task));
        }

        Outcome outcome;
        try {
            outcome = start(lane, id, hasAudio);
        } catch (...) {
            removeAndFree(id);
            scheduleRetry(retryAfterFailureMs);
            return;
        }
        if (!outcome.started) {
            removeAndFree(id);
            if (outcome.wakeAfterMs) scheduleRetry(*outcome.wakeAfterMs);
            return;
        }
        MutexLock guard(lock);
        auto entry = tasks.find(id);
        if (entry == tasks.end()) return;
        if (entry->second.ended) {
            Task removed = removeLocked(entry);
            pending = true;
            guard.unlock();
            freeLeases(removed);
        } else {
            entry->second.started = true;
        }
    }

    void removeAndFree(const std::string& id) {
        MutexLock guard(lock);
        auto entry = tasks.find(id);
        if (entry == tasks.end()) return;
        Task removed = removeLocked(entry);
        guard.unlock();
        freeLeases(removed);
    }

    void ended(const std::string& id) {
        MutexLock guard(lock);
        auto entry = tasks.find(id);
        if (entry == tasks.end()) return;
        if (!entry->second.started) {
            entry->second.ended = true;
            return;
        }
        Task removed = removeLocked(entry);
        guard.unlock();
        freeLeases(removed);
        kick();
    }

    void audioReleased(const std::string& id) {
        std::optional<AudioWork::Lease> audio;
        {
            MutexLock guard(lock);
            auto entry = tasks.find(id);
            if (entry != tasks.end()) audio = std::exchange(entry->second.audio, std::nullopt);
        }
        if (audio) letAudioGo(*audio);
    }

    void scheduleRetry(double delayMs) {
        using Milliseconds = std::chrono::duration<double, std::milli>;
        const double bounded = delayMs <= 0 ? 0 : std::min(delayMs, 2'147'483'647.0);
        const auto delay = std::chrono::duration_cast<WorkClock::TimePoint::duration>(Milliseconds(bounded));
        bool startRetry = false;
        {
            MutexLock guard(wake);
            // A closed dispatcher schedules nothing, so its owner never waits
            // out a delay.
            if (retiring) return;
            // The latest request wins, also when it lies later.
            wakeAt = clock->now() + delay;
            wakeChanged.notify_all();
            if (!waking) waking = startRetry = true;
        }
        if (!startRetry) return;
        try {
            startThread(".retry", &State::retryLoop);
        } catch (...) {
            MutexLock guard(wake);
            waking = false;
        }
    }

    void retryLoop() {
        MutexLock guard(wake);
        while (!retiring && wakeAt && *wakeAt > clock->now()) clock->waitUntil(wakeChanged, guard, *wakeAt);
        const bool due = !retiring && wakeAt.has_value();
        wakeAt.reset();
        waking = false;
        guard.unlock();
        if (due) kick();
    }

    // Gives a starting recording the audio back, waiting at most recordingWaitSeconds.
    void waitForAudio() {
        using Seconds = std::chrono::duration<double>;
        const auto deadline =
            clock->now() + std::chrono::duration_cast<WorkClock::TimePoint::duration>(Seconds(recordingWaitSeconds));
        MutexLock guard(lock);
        while (audioHeld > 0 && clock->now() < deadline) clock->waitUntil(changed, guard, deadline);
    }

    void close() {
        std::vector<AudioWork::StopAction> stops;
        {
            MutexLock guard(lock);
            closed = true;
            stops.swap(stopObserving);
        }
        for (auto& stop : stops) stop();
        MutexLock guard(wake);
        retiring = true;
        wakeAt.reset();
        wakeChanged.notify_all();
    }
};

thread_local const QueueDispatcher::State* QueueDispatcher::State::current = nullptr;

QueueDispatcher::QueueDispatcher(std::shared_ptr<AudioWork> work, std::vector<std::string> lanes,
                                 std::set<std::string> audioLanes, std::string name,
                                 std::function<std::string()> makeID, double retryAfterFailureMs,
                                 double recordingWaitSeconds, std::function<void(bool)> setRecording, Start start,
                                 std::shared_ptr<const WorkClock> clock)
    : state_(std::make_shared<State>()) {
    state_->work = std::move(work);
    state_->lanes = std::move(lanes);
    state_->audioLanes = std::move(audioLanes);
    state_->name = std::move(name);
    state_->makeID = std::move(makeID);
    state_->retryAfterFailureMs = retryAfterFailureMs;
    state_->recordingWaitSeconds = recordingWaitSeconds;
    state_->setRecording = std::move(setRecording);
    state_->start = std::move(start);
    state_->clock = std::move(clock);

    std::weak_ptr<State> weak = state_;
    std::vector<AudioWork::StopAction> stops;
    stops.push_back(state_->work->onRecordingChanged(true, [weak](bool active) {
        auto self = weak.lock();
        if (!self) return;
        {
            // A delivery that copied this observer before close() removed it.
            MutexLock guard(self->lock);
            if (self->closed) return;
        }
        // The user's failure must not keep the lanes from being pumped.
        CoreThreadBoundary::run("work_observer_failed", WorkThread::currentLabel(),
                                [&] { self->setRecording(active); });
        if (!active) self->kick();
    }));
    stops.push_back(state_->work->onLibraryChanged([weak](bool active) {
        if (active) return;
        if (auto self = weak.lock()) self->kick();
    }));
    if (!state_->audioLanes.empty()) {
        stops.push_back(state_->work->onPrepareForRecording([weak] {
            if (auto self = weak.lock()) self->waitForAudio();
        }));
    }
    MutexLock guard(state_->lock);
    state_->stopObserving = std::move(stops);
}

QueueDispatcher::~QueueDispatcher() {
    state_->close();
    // Inside a delivery of `work` this thread holds what a dispatch thread
    // freeing its leases waits for: waiting here would never end. The threads
    // own the state they use, and being closed they call nothing of the user's
    // beyond a start already under way. The same holds for a thread that
    // outlasts the bounded wait below.
    if (state_->work->publishingOnThisThread()) return;
    state_->waitForThreads();
}

void QueueDispatcher::kick() { state_->kick(); }
void QueueDispatcher::ended(const std::string& taskId) { state_->ended(taskId); }
void QueueDispatcher::audioReleased(const std::string& taskId) { state_->audioReleased(taskId); }
void QueueDispatcher::close() { state_->close(); }

}  // namespace orvane
