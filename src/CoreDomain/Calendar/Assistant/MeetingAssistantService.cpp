#include "CoreDomain/Calendar/Assistant/MeetingAssistantService.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "CoreDomain/Calendar/Assistant/Latch.hpp"
#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace {

void logEscaped(std::string_view event) noexcept { CoreLog::log(event, "error"); }

}  // namespace

std::exception_ptr MeetingAssistantService::manualCalendarChanged() {
    return std::make_exception_ptr(CalendarError(manualCalendarChangedMessage, -32000));
}
std::exception_ptr MeetingAssistantService::manualHistoryError() {
    return std::make_exception_ptr(CalendarError(manualHistoryErrorMessage, -32000));
}
std::exception_ptr MeetingAssistantService::manualBookkeepingError() {
    return std::make_exception_ptr(CalendarError(manualBookkeepingErrorMessage, -32000));
}

MeetingAssistantService::Options::Options(
    std::shared_ptr<AssistantSettings> settings, std::shared_ptr<MeetingObservationsSource> observations,
    std::shared_ptr<LocalCalendarReading> calendar, std::shared_ptr<AssistantRecording> recording,
    std::shared_ptr<MeetingAutomationAttempts> attempts,
    std::function<std::optional<JSValue>(const std::string&)> prepareAutomaticRecording,
    std::function<bool()> isSessionLocked)
    : settings(std::move(settings)),
      observations(std::move(observations)),
      calendar(std::move(calendar)),
      recording(std::move(recording)),
      attempts(std::move(attempts)),
      prepareAutomaticRecording(std::move(prepareAutomaticRecording)),
      isSessionLocked(std::move(isSessionLocked)) {}

std::int64_t MeetingAssistantService::wallClockMs() {
    using namespace std::chrono;
    auto ms = duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
    return static_cast<std::int64_t>(std::floor(ms));
}

void MeetingAssistantService::spawnThread(std::function<void()> work) {
    // The service's work shares or holds weakly what it touches: it may outlive the service.
    WorkThread::start("", threadStackBytes, std::move(work)).detach();
}

MeetingAssistantService::Cancel MeetingAssistantService::timer(std::function<void()> tick, std::int64_t periodMs) {
    auto cancelled = std::make_shared<Latch>();
    // Owns only `cancelled` and the tick, which holds the service weakly: it may outlive the service.
    WorkThread::start("orvane.assistant.timer", threadStackBytes, [cancelled, tick = std::move(tick), periodMs] {
        while (true) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(periodMs);
            if (cancelled->waitUntil(deadline)) return;
            try {
                tick();
            } catch (...) {
                logEscaped("assistant_timer_tick_failed");
            }
        }
    }).detach();
    return [cancelled] { cancelled->trip(); };
}

std::shared_ptr<MeetingAssistantService> MeetingAssistantService::make(Options options) {
    return std::shared_ptr<MeetingAssistantService>(new MeetingAssistantService(std::move(options)));
}

MeetingAssistantService::MeetingAssistantService(Options options)
    : options_(std::move(options)), queue_("orvane.assistant") {
    auto state = options_.recording->state();
    previousRecordingPhase_ = state.phase;
    previousSessionId_ = state.sessionId;
    MutexLock guard(lock_);
    snapshot_ = createSnapshot(state);
    snapshot_.revision = 0;
}

MeetingAssistantService::~MeetingAssistantService() {
    // A service dropped without dispose still stops its timer and subscription.
    if (stopSchedule_) stopSchedule_();
    if (stopRecordingSubscription_) stopRecordingSubscription_();
}

template <typename T>
bool MeetingAssistantService::enqueue(std::function<T()> work, Done<T> done) {
    auto finish = [done](AssistantOutcome<T> outcome) {
        try {
            done(std::move(outcome));
        } catch (...) {
            logEscaped("assistant_completion_failed");
        }
    };
    try {
        queue_.async([self = shared_from_this(), work = std::move(work), finish] {
            std::optional<AssistantOutcome<T>> outcome;
            try {
                outcome = AssistantOutcome<T>::success(work());
            } catch (...) {
                outcome = AssistantOutcome<T>::failure(std::current_exception());
            }
            finish(std::move(*outcome));
        });
        return true;
    } catch (...) {
        finish(AssistantOutcome<T>::failure(std::current_exception()));
        return false;
    }
}

template bool MeetingAssistantService::enqueue<std::monostate>(std::function<std::monostate()>, Done<std::monostate>);
template bool MeetingAssistantService::enqueue<bool>(std::function<bool()>, Done<bool>);
template bool MeetingAssistantService::enqueue<JSValue>(std::function<JSValue()>, Done<JSValue>);
template bool MeetingAssistantService::enqueue<std::shared_ptr<MeetingAssistantService::ManualAssociation>>(
    std::function<std::shared_ptr<ManualAssociation>()>, Done<std::shared_ptr<ManualAssociation>>);

void MeetingAssistantService::start(AssistantDone done) {
    {
        MutexLock guard(lock_);
        if (!started_ && !disposed_) {
            started_ = true;
            enqueue<std::monostate>(
                [this] {
                    runStart();
                    return std::monostate{};
                },
                std::move(done));
            return;
        }
    }
    done(AssistantOutcome<std::monostate>::success({}));
}

void MeetingAssistantService::runStart() {
    Preferences stored;
    std::optional<std::string> failure;
    try {
        stored = options_.settings->get();
    } catch (...) {
        stored = Preferences();
        failure = settingsUnreadable;
    }
    {
        MutexLock guard(lock_);
        preferences_ = stored;
        if (failure) error_ = failure;
    }
    if (options_.attempts) {
        try {
            auto list = options_.attempts->list();
            for (auto& attempt : list) {
                if (attempt.state != MeetingAutomationAttempt::State::claimed &&
                    attempt.state != MeetingAutomationAttempt::State::recording)
                    continue;
                auto nowMs = options_.now();
                options_.attempts->update(attempt.identity, MeetingAutomationAttempt::State::interrupted, nowMs);
                attempt.state = MeetingAutomationAttempt::State::interrupted;
                attempt.updatedAtMs = nowMs;
            }
            MutexLock guard(lock_);
            attempts_ = std::move(list);
            attemptsReady_ = true;
        } catch (...) {
            MutexLock guard(lock_);
            attemptsReady_ = false;
            error_ = historyUnreadable;
        }
    }
    {
        MutexLock guard(lock_);
        if (disposed_) return;
        std::weak_ptr<MeetingAssistantService> weak = weak_from_this();
        stopRecordingSubscription_ = options_.recording->subscribe([weak](const AssistantRecordingState& state) {
            if (auto self = weak.lock()) self->recordingChanged(state);
        });
        updateSchedule();
    }
    runRefresh();
}

void MeetingAssistantService::refresh(AssistantDone done) {
    {
        MutexLock guard(lock_);
        if (started_ && !disposed_) {
            enqueue<std::monostate>(
                [this] {
                    runRefresh();
                    return std::monostate{};
                },
                std::move(done));
            return;
        }
    }
    done(AssistantOutcome<std::monostate>::success({}));
}

void MeetingAssistantService::queueRefresh() {
    enqueue<std::monostate>(
        [this] {
            runRefresh();
            return std::monostate{};
        },
        [](AssistantOutcome<std::monostate>) {});
}

void MeetingAssistantService::dispose() {
    Cancel schedule;
    AssistantRecording::Unsubscribe subscription;
    {
        MutexLock guard(lock_);
        if (disposed_) return;
        disposed_ = true;
        ++calendarGeneration_;
        schedule = std::exchange(stopSchedule_, nullptr);
        subscription = std::exchange(stopRecordingSubscription_, nullptr);
        listeners_.clear();
    }
    if (schedule) schedule();
    if (subscription) subscription();
}

MeetingAssistantService::Cancel MeetingAssistantService::subscribe(Listener listener) {
    int id = 0;
    MeetingAssistantSnapshot current;
    {
        MutexLock guard(lock_);
        id = ++nextListener_;
        listeners_.emplace_back(id, listener);
        current = snapshot_;
    }
    listener(current, std::nullopt);
    std::weak_ptr<MeetingAssistantService> weak = weak_from_this();
    return [weak, id] {
        auto self = weak.lock();
        if (!self) return;
        MutexLock guard(self->lock_);
        std::erase_if(self->listeners_, [id](const auto& entry) { return entry.first == id; });
    };
}

MeetingAssistantSnapshot MeetingAssistantService::getSnapshot() const {
    MutexLock guard(lock_);
    return snapshot_;
}

MeetingAssistantPreferences MeetingAssistantService::getPreferences() const {
    MutexLock guard(lock_);
    return preferences_;
}

int MeetingAssistantService::pendingMutations() const {
    MutexLock guard(lock_);
    return pendingMutation_;
}

MeetingAssistancePolicy::State MeetingAssistantService::policyState() const {
    MutexLock guard(lock_);
    return policy_;
}

bool MeetingAssistantService::started() const {
    MutexLock guard(lock_);
    return started_;
}

bool MeetingAssistantService::disposed() const {
    MutexLock guard(lock_);
    return disposed_;
}

bool MeetingAssistantService::paused(std::int64_t nowMs) const {
    const auto& pause = policy_.pausedUntilMs;
    return pause.kind == Preferences::Pause::Kind::untilResumed ||
           (pause.kind == Preferences::Pause::Kind::until && nowMs < pause.untilMs);
}

MeetingAssistantSnapshot MeetingAssistantService::createSnapshot(const AssistantRecordingState& state) const {
    bool locked = options_.isSessionLocked();
    auto nowMs = options_.now();
    bool watching = false;
    for (auto surface : options_.detection().joined) {
        for (const auto& observation : observations_) {
            if (observation.surface != surface) continue;
            watching = observation.state != MeetingObservation::State::unknown &&
                       observation.state != MeetingObservation::State::unavailable &&
                       MeetingAssistancePolicy::fresh(observation.observedAtMs, nowMs);
            break;
        }
        if (watching) break;
    }
    MeetingAssistantSnapshot next;
    if (state.phase == "recording" || state.phase == "stopping")
        next.status = "recording";
    else if (!preferences_.assistanceEnabled)
        next.status = "off";
    else if (paused(nowMs))
        next.status = "paused";
    else if (locked)
        next.status = "locked";
    else
        next.status = watching ? "watching" : "unavailable";
    next.revision = snapshot_.revision;
    next.preferences = preferences_;
    next.calendarStatus = calendarStatus_;
    next.recordingPhase = state.phase;
    next.activeCallId = activeCallId_;
    next.startSuggestion = startSuggestion_;
    next.stopCountdown = policy_.pendingStop;
    next.error = error_;
    next.attempts = attempts_;
    next.activeOccurrence = activeOccurrence_;
    return next;
}

void MeetingAssistantService::publish(const AssistantRecordingState& state) {
    auto next = createSnapshot(state);
    if (next.sameContent(snapshot_)) return;
    next.revision = snapshot_.revision + 1;
    snapshot_ = std::move(next);
    // A listener may unsubscribe while it runs; walk a copy.
    auto listeners = listeners_;
    for (const auto& [id, listener] : listeners) {
        try {
            listener(snapshot_, std::nullopt);
        } catch (...) {
            logEscaped("assistant_listener_failed");
        }
    }
}

void MeetingAssistantService::publishCurrent() { publish(options_.recording->state()); }

void MeetingAssistantService::notify(const Effect& effect) {
    auto listeners = listeners_;
    for (const auto& [id, listener] : listeners) {
        try {
            listener(snapshot_, effect);
        } catch (...) {
            logEscaped("assistant_listener_failed");
        }
    }
}

void MeetingAssistantService::resetBaseline() {
    policy_.initialized = false;
    policy_.observedValidatedIdle.clear();
}

void MeetingAssistantService::mutation(std::function<Preferences()> store, Done<Preferences> done) {
    {
        MutexLock guard(lock_);
        ++pendingMutation_;
    }
    auto release = [this] {
        MutexLock guard(lock_);
        --pendingMutation_;
    };
    bool queued = enqueue<Preferences>(
        [this, store = std::move(store), release] {
            CoreReleaseGuard pending("assistant_mutation_release_failed", "ending an assistant preferences change",
                                     release);
            Preferences stored = store();
            {
                MutexLock guard(lock_);
                applySavedPreferences(stored);
            }
            runRefresh();
            pending.release();
            return stored;
        },
        std::move(done));
    if (!queued) release();
}

void MeetingAssistantService::setPreferences(JSValue raw, Done<Preferences> done) {
    mutation([this, raw = std::move(raw)] { return options_.settings->save(raw); }, std::move(done));
}

void MeetingAssistantService::updatePreferences(AssistantSettings::Change change, Done<Preferences> done) {
    mutation([this, change = std::move(change)] { return options_.settings->update(change); }, std::move(done));
}

void MeetingAssistantService::adoptSavedPreferences(Done<Preferences> done) {
    mutation([this] { return options_.settings->get(); }, std::move(done));
}

void MeetingAssistantService::pause(bool hour, Done<Preferences> done) {
    mutation(
        [this, hour] {
            auto value = hour ? Preferences::Pause::until(options_.now() + MeetingAssistancePolicy::pauseForOneHourMs)
                              : Preferences::Pause::untilResumed();
            return options_.settings->update([value](Preferences preferences) {
                preferences.pausedUntilMs = value;
                return preferences;
            });
        },
        std::move(done));
}

void MeetingAssistantService::resume(Done<Preferences> done) {
    mutation(
        [this] {
            return options_.settings->update([](Preferences preferences) {
                preferences.pausedUntilMs = Preferences::Pause::none();
                return preferences;
            });
        },
        std::move(done));
}

void MeetingAssistantService::applySavedPreferences(const Preferences& stored) {
    const auto& current = preferences_;
    bool changed = current.assistanceEnabled != stored.assistanceEnabled ||
                   current.automaticRecordingEnabled != stored.automaticRecordingEnabled ||
                   current.calendarEnabled != stored.calendarEnabled ||
                   current.selectedCalendarIds != stored.selectedCalendarIds ||
                   current.seriesRules != stored.seriesRules || current.calendarRules != stored.calendarRules ||
                   !(current.pausedUntilMs == stored.pausedUntilMs);
    preferences_ = stored;
    policy_.pausedUntilMs = stored.pausedUntilMs;
    if (changed) {
        resetBaseline();
        ++calendarGeneration_;
        calendarCache_.reset();
        calendarRead_.reset();
    }
    updateSchedule();
}

void MeetingAssistantService::updateSchedule() {
    if (auto cancel = std::exchange(stopSchedule_, nullptr)) cancel();
    if (disposed_ || !preferences_.assistanceEnabled) return;
    std::weak_ptr<MeetingAssistantService> weak = weak_from_this();
    stopSchedule_ = options_.schedule(
        [weak] {
            auto self = weak.lock();
            if (!self) return;
            MutexLock guard(self->lock_);
            if (self->started_ && !self->disposed_) self->queueRefresh();
        },
        timerPeriodMs);
}

MeetingAssistantService::Cancel MeetingAssistantService::beginPreferenceMutation() {
    {
        MutexLock guard(lock_);
        ++pendingMutation_;
    }
    auto once = std::make_shared<Latch>();
    std::weak_ptr<MeetingAssistantService> weak = weak_from_this();
    return [weak, once] {
        if (!once->trip()) return;
        if (auto self = weak.lock()) {
            MutexLock guard(self->lock_);
            --self->pendingMutation_;
        }
    };
}

void MeetingAssistantService::invalidateStartBaseline() {
    MutexLock guard(lock_);
    ++startBoundaryRevision_;
    startBaselineAfterMs_ = options_.now();
    resetBaseline();
}

}  // namespace orvane
