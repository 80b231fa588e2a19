#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "CoreDomain/Recording/HelperLauncher.hpp"
#include "CoreDomain/Recording/SpeechProvider.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// Whether on-device transcription can run now for one locale: one "probe" or
// "prepare" run of the speech companion, always answered with an
// availability object, never an error.
class SpeechReadiness {
public:
    using Clock = std::chrono::steady_clock;
    using IsExecutable = std::function<bool(const std::string&)>;
    using Now = std::function<Clock::time_point()>;
    using Progress = std::function<void(std::int64_t completed, std::int64_t total)>;
    using Cancelled = std::function<bool()>;

    static constexpr std::int64_t maximumLineBytes = 131'072;

    SpeechReadiness(std::shared_ptr<const HelperLauncher> launcher, std::string executable, bool supported,
                    SpeechProvider provider, IsExecutable isExecutable = {}, double probeSeconds = 30,
                    double prepareSeconds = 600, Now now = {});

    // Blocks until the run ends.
    JSValue availability(const std::string& locale, bool prepare, Progress onProgress = {}, Cancelled cancelled = {});
    // Cancels every run in progress and stops their companions.
    void dispose();

    struct RunState;

private:
    JSValue unavailable(const std::string& locale, const std::string& message) const;
    // --- one run's steps ---
    // Adds the started companion to the runs dispose stops, unless a dispose
    // came after the run began; answers the run's id.
    std::uint64_t registerRun(const std::shared_ptr<HelperProcess>& process, std::uint64_t generation, RunState& state)
        ORVANE_EXCLUDES(lock_);
    // The caller cancelled, or a dispose came after the run began.
    bool runCancelled(const Cancelled& cancelled, std::uint64_t generation) ORVANE_EXCLUDES(lock_);
    // Waits for the companion to exit, stopping it once the run has failed,
    // been cancelled or run past its deadline.
    void awaitRunExit(HelperProcess& process, RunState& state, bool prepare, const Cancelled& cancelled,
                      std::uint64_t generation);
    // The availability the run ended with.
    JSValue runAnswer(const std::string& locale, RunState& state) const;

    const std::shared_ptr<const HelperLauncher> launcher_;
    const std::string executable_;
    const bool supported_;
    const SpeechProvider provider_;
    const IsExecutable isExecutable_;
    const double probeSeconds_;
    const double prepareSeconds_;
    const Now now_;

    Mutex lock_;
    std::uint64_t generation_ ORVANE_GUARDED_BY(lock_) = 0;
    std::uint64_t nextRun_ ORVANE_GUARDED_BY(lock_) = 0;
    std::map<std::uint64_t, std::shared_ptr<HelperProcess>> running_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
