#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreDomain/Work/WorkClock.hpp"

namespace orvane {

// Runs the tasks of a persistent job queue in named lanes: at most one task
// per lane, each under a generation lease, tasks of audio lanes also under
// the exclusive audio lease when it can be had, none while a recording or a
// library change is active, and a retry timer after failures.
class QueueDispatcher {
public:
    // The answer of `start`.
    struct Outcome {
        bool started = false;
        // For an idle lane: ask again after this many milliseconds.
        std::optional<double> wakeAfterMs;

        static Outcome idle(std::optional<double> wakeAfterMs = std::nullopt) { return {false, wakeAfterMs}; }
        static Outcome startedTask() { return {true, std::nullopt}; }
    };
    // (lane, task id, audio lease held): starts one task under the id, or
    // reports the lane idle. May throw.
    using Start = std::function<Outcome(const std::string& lane, const std::string& taskId, bool hasAudio)>;

    // How long destruction waits for the dispatcher's own threads: they share
    // its state and hold the user's objects only as its callbacks do, so one
    // still in a start goes on alone.
    static constexpr std::chrono::seconds closeWait{5};

    // Registers on `work` and starts nothing.
    QueueDispatcher(std::shared_ptr<AudioWork> work, std::vector<std::string> lanes, std::set<std::string> audioLanes,
                    std::string name, std::function<std::string()> makeID, double retryAfterFailureMs,
                    double recordingWaitSeconds, std::function<void(bool)> setRecording, Start start,
                    std::shared_ptr<const WorkClock> clock = WorkClock::system());
    // Closes, then waits at most closeWait for its dispatch and retry threads,
    // unless called on one of them or inside a delivery of `work`'s state
    // (where a dispatch thread may be waiting for this one).
    ~QueueDispatcher();
    QueueDispatcher(const QueueDispatcher&) = delete;
    QueueDispatcher& operator=(const QueueDispatcher&) = delete;

    // Asks for a pump of every lane; returns at once.
    void kick();
    // A started task finished: frees its leases and kicks.
    void ended(const std::string& taskId);
    // The task no longer needs audio: frees its audio lease at once.
    void audioReleased(const std::string& taskId);
    // Stops for good; running tasks are still reported with ended().
    void close();

    struct State;

private:
    const std::shared_ptr<State> state_;
};

}  // namespace orvane
