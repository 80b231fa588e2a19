/*
 * Decides which audio and library work may run together, hands out numbered leases for it and
 * tells observers when the combined state changes. A grant or release edits the lease table under
 * `lock`, lets go of it, then calls `publish`, which runs the observers under `publication` alone.
 * Code that needs both takes `publication` first. Leases and stop actions hold just an id and a
 * pointer they must lock to reach the shared Core. Before a recording, suspendForRecording
 * registers an intent, which prepareForRecording requires before it runs the hooks.
 */
#include "CoreDomain/Work/AudioWork.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "CoreDomain/Threads/CoreThreadBoundary.hpp"
#include "CoreDomain/Work/WorkBox.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/RecursiveMutex.hpp"

namespace orvane {

struct AudioWork::Core {
    // Guards the lease table and the registrations; never held while calling out.
    mutable Mutex lock;
    // Leases, observers and hooks draw from this one counter, so an id alone is enough for
    // `release` and `remove` to find the entry.
    std::int64_t nextID ORVANE_GUARDED_BY(lock) = 0;
    // The single holder of recording or reprocessing; the two exclude each other.
    std::optional<std::pair<std::int64_t, Kind>> owner ORVANE_GUARDED_BY(lock);
    std::optional<std::int64_t> libraryOwner ORVANE_GUARDED_BY(lock);
    // Generation leases. Several may be held at once, beside an owner too.
    std::set<std::int64_t> requests ORVANE_GUARDED_BY(lock);
    std::set<std::int64_t> intents ORVANE_GUARDED_BY(lock);

    // Held while observers run; taken before `lock` where both are needed.
    RecursiveMutex publication;
    // Which thread holds `publication` and how deeply; only the holder writes.
    std::atomic<std::thread::id> publisher;
    int publicationDepth ORVANE_GUARDED_BY(publication) = 0;
    State published ORVANE_GUARDED_BY(publication);
    bool delivering ORVANE_GUARDED_BY(publication) = false;
    bool redeliver ORVANE_GUARDED_BY(publication) = false;

    // Shared pointers let `publish` copy the list under `lock` and call the observers after
    // letting go, even if one is removed meanwhile.
    std::map<std::int64_t, std::shared_ptr<const Observer>> observers ORVANE_GUARDED_BY(lock);
    std::map<std::int64_t, std::shared_ptr<const PreparationHook>> preparations ORVANE_GUARDED_BY(lock);

    TranscriptWrites transcriptWrites ORVANE_GUARDED_BY(publication);

    // A lone intent already counts as recording: busy and recordingActive are true while `owner`
    // is empty. A reprocessing owner sets busy alone.
    State current() const ORVANE_REQUIRES(lock) {
        State state;
        state.busy = owner || libraryOwner || !requests.empty() || !intents.empty();
        state.recordingActive = (owner && owner->second == Kind::recording) || !intents.empty();
        state.libraryActive = libraryOwner.has_value();
        return state;
    }

    std::int64_t takeID() ORVANE_REQUIRES(lock) { return ++nextID; }

    // `publication`, held with its holder recorded.
    class ORVANE_SCOPED_CAPABILITY Publishing {
    public:
        explicit Publishing(Core& core) ORVANE_ACQUIRE(core.publication) : core_(core) {
            core_.publication.lock();
            // Only the outermost hold records the thread; nested holds by the same thread just
            // raise the depth.
            if (core_.publicationDepth++ == 0) core_.publisher.store(std::this_thread::get_id());
        }
        Publishing(const Publishing&) = delete;
        Publishing& operator=(const Publishing&) = delete;
        ~Publishing() ORVANE_RELEASE() {
            // Must come before the unlock, or it could wipe out the id the next holder has just
            // stored.
            if (--core_.publicationDepth == 0) core_.publisher.store(std::thread::id());
            core_.publication.unlock();
        }

    private:
        Core& core_;
    };

    // An observer's failure is its own: it never changes the lease table or
    // keeps the other observers from hearing the state.
    static void deliver(const Observer& observer, const State& state) {
        CoreThreadBoundary::run("work_observer_failed", WorkThread::currentLabel(), [&] { observer(state); });
    }

    void publish() ORVANE_EXCLUDES(lock) {
        Publishing deliveries(*this);
        // Other threads wait for `publication`, so this is true only when an observer on this same
        // thread caused a change. The outer loop delivers it afterwards, so each observer hears
        // the states in order.
        if (delivering) {
            redeliver = true;
            return;
        }
        delivering = true;
        // Cleared on every way out, here where the analysis sees `publication`
        // held.
        try {
            do {
                redeliver = false;
                State state;
                std::vector<std::shared_ptr<const Observer>> callbacks;
                {
                    // The loop reads the table afresh, so several changes made during one round
                    // are told as one state.
                    MutexLock guard(lock);
                    state = current();
                    callbacks.reserve(observers.size());
                    for (auto& [id, observer] : observers) callbacks.push_back(observer);
                }
                // A second generation lease beside a first leaves all three flags as they were, so
                // nobody is called.
                if (state != published) {
                    published = state;
                    for (auto& callback : callbacks) deliver(*callback, state);
                }
            } while (redeliver);
        } catch (...) {
            // If left true, later calls would return at the check above and observers would hear
            // nothing more.
            delivering = false;
            throw;
        }
        delivering = false;
    }

    // An id that is no longer in the table changes nothing and is not published, so releasing
    // twice is harmless.
    void release(std::int64_t id) {
        bool found = true;
        {
            MutexLock guard(lock);
            if (owner && owner->first == id) {
                owner.reset();
            } else if (libraryOwner == id) {
                libraryOwner.reset();
            } else if (!requests.erase(id) && !intents.erase(id)) {
                found = false;
            }
        }
        if (found) publish();
    }

    // A `publish` that has already copied the pointer can still call the observer after this
    // returns.
    void remove(std::int64_t id) {
        std::shared_ptr<const Observer> observer;
        std::shared_ptr<const PreparationHook> hook;
        {
            MutexLock guard(lock);
            if (auto entry = observers.find(id); entry != observers.end()) {
                observer = std::move(entry->second);
                observers.erase(entry);
            }
            if (auto entry = preparations.find(id); entry != preparations.end()) {
                hook = std::move(entry->second);
                preparations.erase(entry);
            }
        }
        // The callbacks die here, outside the lock.
    }
};

std::string_view AudioWork::rawValue(Kind kind) noexcept {
    switch (kind) {
        case Kind::recording:
            return "recording";
        case Kind::reprocessing:
            return "reprocessing";
        case Kind::generation:
            return "generation";
        case Kind::library:
            return "library";
    }
    return "";
}

std::optional<AudioWork::Kind> AudioWork::kindFromRawValue(std::string_view raw) noexcept {
    // A new kind must be added to this list as well as to rawValue, or its name will not be
    // recognised.
    for (Kind kind : {Kind::recording, Kind::reprocessing, Kind::generation, Kind::library}) {
        if (rawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

// Does nothing once the Core is gone, so a lease may outlive the AudioWork that granted it.
void AudioWork::Lease::release() const {
    if (auto work = work_.lock()) work->release(id_);
}

void AudioWork::StopAction::operator()() const {
    if (auto work = work_.lock()) work->remove(id_);
}

AudioWork::AudioWork() : core_(std::make_shared<Core>()) {}
AudioWork::~AudioWork() = default;

AudioWork::Lease AudioWork::acquire(Kind kind) {
    std::int64_t id;
    {
        MutexLock guard(core_->lock);
        // A library lease shuts out every kind, a second library lease included.
        if (core_->libraryOwner) throw Busy(std::string(libraryChanging));
        // A refused call uses up its number too; ids need only be unique, not consecutive.
        id = core_->takeID();
        switch (kind) {
            case Kind::generation:
                core_->requests.insert(id);
                break;
            case Kind::library:
                // The library needs the table empty: no owner, no generation and no intent.
                if (core_->owner || !core_->requests.empty() || !core_->intents.empty()) {
                    throw Busy(std::string(libraryInUse));
                }
                core_->libraryOwner = id;
                break;
            case Kind::recording:
            case Kind::reprocessing:
                if (kind == Kind::reprocessing && !core_->intents.empty()) throw Busy(std::string(recordingStarting));
                if (core_->owner) {
                    throw Busy(std::string(kind == Kind::recording ? recordingRefused : reprocessingRefused));
                }
                // A recording is granted beside intents: they are its own.
                core_->owner = std::make_pair(id, kind);
                break;
        }
    }
    // Called after `lock` is dropped, because publish takes it again and observers may call back
    // into this class.
    core_->publish();
    return Lease(core_, id);
}

std::optional<AudioWork::Lease> AudioWork::tryAcquire(Kind kind) {
    try {
        return acquire(kind);
    } catch (...) {
        return std::nullopt;
    }
}

// Consults no other lease, so it is granted even while the library is held. Until released, the
// intent keeps new reprocessing and library leases out.
AudioWork::Lease AudioWork::suspendForRecording() {
    std::int64_t id;
    {
        MutexLock guard(core_->lock);
        id = core_->takeID();
        core_->intents.insert(id);
    }
    core_->publish();
    return Lease(core_, id);
}

void AudioWork::prepareForRecording() {
    std::vector<std::shared_ptr<const PreparationHook>> hooks;
    {
        MutexLock guard(core_->lock);
        if (core_->intents.empty()) throw Busy(std::string(preparationNeedsIntent));
        // Copied so the hooks run without `lock` and may themselves give back leases.
        for (auto& [id, hook] : core_->preparations) hooks.push_back(hook);
    }
    auto failed = std::make_shared<WorkBox<bool>>(false);
    std::vector<WorkThread> threads;
    threads.reserve(hooks.size());
    try {
        for (auto& hook : hooks) {
            // Each hook has its own thread, so they run side by side. The captured pointers keep
            // the hook and the flag alive for it.
            threads.push_back(WorkThread::start("orvane.work.prepare", 1'048'576, [hook, failed] {
                try {
                    (*hook)();
                } catch (...) {
                    // Reported once, with the one message below.
                    failed->set(true);
                }
            }));
        }
    } catch (...) {
        // The threads already started are joined before the failure goes on.
        for (auto& thread : threads) thread.join();
        throw;
    }
    for (auto& thread : threads) thread.join();
    // Looked at only after every join, so one failing hook does not cut the others short.
    if (failed->get()) throw Busy(std::string(audioStillSaving));
}

AudioWork::StopAction AudioWork::onPrepareForRecording(PreparationHook hook) {
    auto shared = std::make_shared<const PreparationHook>(std::move(hook));
    MutexLock guard(core_->lock);
    const std::int64_t id = core_->takeID();
    core_->preparations.emplace(id, std::move(shared));
    return StopAction(core_, id);
}

// The current state is not reported on registration; the observer first hears the next change that
// is published.
AudioWork::StopAction AudioWork::observe(Observer observer) {
    auto shared = std::make_shared<const Observer>(std::move(observer));
    MutexLock guard(core_->lock);
    const std::int64_t id = core_->takeID();
    core_->observers.emplace(id, std::move(shared));
    return StopAction(core_, id);
}

AudioWork::StopAction AudioWork::onFlagChanged(bool State::*flag, bool reportActive,
                                               std::function<void(bool)> callback) {
    // Held through registration and the first report, so no other thread can deliver a change
    // between the two.
    Core::Publishing deliveries(*core_);
    auto shared = std::make_shared<const std::function<void(bool)>>(std::move(callback));
    std::shared_ptr<WorkBox<bool>> box;
    std::int64_t id;
    {
        MutexLock guard(core_->lock);
        box = std::make_shared<WorkBox<bool>>(core_->current().*flag);
        id = core_->takeID();
        core_->observers.emplace(id, std::make_shared<const Observer>([box, shared, flag](const State& state) {
                                     const bool value = state.*flag;
                                     // swap returns the old value, so the callback hears only
                                     // changes of its own flag. With false in the box, a state of
                                     // true calls it once; the next state that is still true is
                                     // silent.
                                     if (box->swap(value) != value) (*shared)(value);
                                 }));
    }
    StopAction stop(core_, id);
    if (reportActive && box->get()) {
        CoreThreadBoundary::run("work_observer_failed", WorkThread::currentLabel(), [&] { (*shared)(true); });
    }
    return stop;
}

AudioWork::StopAction AudioWork::onRecordingChanged(bool reportActive, std::function<void(bool)> callback) {
    return onFlagChanged(&State::recordingActive, reportActive, std::move(callback));
}

AudioWork::StopAction AudioWork::onLibraryChanged(std::function<void(bool)> callback) {
    return onFlagChanged(&State::libraryActive, false, std::move(callback));
}

bool AudioWork::publishingOnThisThread() const noexcept {
    // With no holder the stored id is the default one, which equals no running thread.
    return core_->publisher.load() == std::this_thread::get_id();
}

AudioWork::State AudioWork::state() const {
    MutexLock guard(core_->lock);
    return core_->current();
}

TranscriptWrites& AudioWork::transcriptWrites() noexcept { return core_->transcriptWrites; }

}  // namespace orvane
