#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "CoreDomain/Recording/MicrophoneRoute.hpp"
#include "CoreDomain/Recording/MicrophoneSink.hpp"
#include "CoreDomain/AudioFormats/MicrophoneTimeline.hpp"
#include "CoreDomain/Errors/RecordingError.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

// Keeps a recording's microphone alive: opens the chosen or the default
// input, watches the flow of buffers, rebuilds the engine after device
// changes and stalls, and gives up after 10 seconds or when a chosen device
// is gone. Every real microphone adapter drives one. `open`, `close`,
// interruptions, rebuilds and `checkFlow` run on the adapter's serial queue;
// `received` runs on the audio thread.
template <typename Inputs>
class MicrophoneRecovery {
public:
    using Device = typename Inputs::Device;
    using Engine = typename Inputs::Engine;
    using Format = typename Inputs::Format;
    using Now = std::function<double()>;

    static constexpr double deadlineSeconds = 10;
    static constexpr double rebuildIntervalSeconds = 0.2;
    static constexpr double stallSeconds = 0.4;
    static constexpr double freshEngineSeconds = 1.5;

    MicrophoneRecovery(Inputs& inputs, Now now) : inputs_(inputs), now_(std::move(now)) {}

    // Throws RecordingError.
    std::pair<Device, Format> open(const std::optional<std::string>& deviceID) {
        requestedUID_ = deviceID;
        if (deviceID) {
            auto found = MicrophoneRoute::input(*deviceID, inputs_);
            if (!found) throw RecordingError(MicrophoneRoute::notConnectedMessage, -32000);
            device_ = std::move(found);
        } else {
            auto found = inputs_.defaultInput();
            if (!found) throw RecordingError(MicrophoneRoute::noMicrophoneMessage, -32000);
            device_ = std::move(found);
        }
        Format format = build();
        lastRebuildUptime_ = now_();
        return {*device_, std::move(format)};
    }

    void record(MicrophoneSink sink) {
        std::optional<std::string> lost;
        std::shared_ptr<MicrophoneSink> attached;
        {
            MutexLock guard(lock_);
            sink_ = std::make_shared<MicrophoneSink>(std::move(sink));
            attached = sink_;
            lastEndHostSeconds_.reset();
            lost = lostMessage_;
        }
        if (lost) report([&] { attached->failed(*lost); }, attached->failed != nullptr);
    }

    void close() {
        MutexLock guard(lock_);
        closed_ = true;
    }

    void teardownEngine() {
        std::optional<Engine> engine;
        {
            MutexLock guard(lock_);
            engine = std::move(engine_);
            engine_.reset();
            ++generation_;
        }
        if (engine) inputs_.stopEngine(*engine);
    }

    // The running engine, for adapters that match device events to it.
    std::optional<Engine> currentEngine() {
        MutexLock guard(lock_);
        return engine_;
    }

    bool isCurrentEngine(const std::optional<Engine>& candidate) {
        MutexLock guard(lock_);
        return engine_ && candidate && *engine_ == *candidate;
    }

    // Silent frames to insert before the buffer, or nothing to drop it.
    std::optional<std::int64_t> received(std::int64_t generation, std::optional<double> startHostSeconds,
                                         double duration) {
        std::shared_ptr<MicrophoneSink> sink;
        bool endedRecovery;
        std::int64_t gap;
        {
            MutexLock guard(lock_);
            if (generation != generation_ || closed_) return std::nullopt;
            lastBufferUptime_ = now_();
            endedRecovery = recoveringSince_.has_value();
            recoveringSince_.reset();
            gap = MicrophoneTimeline::gapFrames(lastEndHostSeconds_, startHostSeconds);
            if (startHostSeconds) {
                lastEndHostSeconds_ = *startHostSeconds + duration;
            } else if (lastEndHostSeconds_) {
                *lastEndHostSeconds_ += duration;
            }
            sink = sink_;
        }
        if (!sink) return std::nullopt;
        if (endedRecovery) report([&] { sink->health(MicrophoneHealth::healthy); }, sink->health != nullptr);
        return gap;
    }

    // The system default input changed.
    void interrupted() { interrupt(true); }
    // The current engine's device became unusable.
    void inputStale() { interrupt(false); }

    // Every 100 milliseconds.
    void checkFlow() {
        bool closed;
        double lastBuffer;
        std::optional<double> recoveringSince;
        {
            MutexLock guard(lock_);
            closed = closed_;
            lastBuffer = lastBufferUptime_;
            recoveringSince = recoveringSince_;
        }
        const double t = now_();
        if (closed) return;
        if (recoveringSince && t - *recoveringSince > deadlineSeconds) {
            giveUp(requestedUID_ ? MicrophoneRoute::selectedLostMessage : MicrophoneRoute::defaultLostMessage);
            return;
        }
        if (rebuildOwed_ && t - lastRebuildUptime_ >= rebuildIntervalSeconds) {
            rebuildOwed_ = false;
            if (!requestedUID_) {
                const std::optional<std::string> current = device_ ? inputs_.uid(*device_) : std::nullopt;
                const auto defaultDevice = inputs_.defaultInput();
                const std::optional<std::string> now = defaultDevice ? inputs_.uid(*defaultDevice) : std::nullopt;
                if (current != now) {
                    interrupt(true);
                    return;
                }
            }
        }
        const bool stalled = lastBuffer > lastRebuildUptime_ ? t - lastBuffer > stallSeconds
                                                             : t - lastRebuildUptime_ > freshEngineSeconds;
        if (stalled) interrupt(true);
    }

private:
    // The recording's own handling of a report must not break the recovery.
    template <typename Call>
    static void report(Call call, bool present) noexcept {
        if (!present) return;
        try {
            call();
        } catch (...) {
        }
    }

    Format build() {
        auto [engine, format] = inputs_.startEngine(device_, [this] {
            MutexLock guard(lock_);
            return ++generation_;
        });
        MutexLock guard(lock_);
        engine_ = std::move(engine);
        return std::move(format);
    }

    void interrupt(bool rateLimited) {
        bool closed;
        std::shared_ptr<MicrophoneSink> sink;
        {
            MutexLock guard(lock_);
            if (!recoveringSince_) recoveringSince_ = now_();
            closed = closed_;
            sink = sink_;
        }
        if (closed) return;
        if (sink) report([&] { sink->health(MicrophoneHealth::recovering); }, sink->health != nullptr);
        rebuild(rateLimited);
    }

    void rebuild(bool rateLimited) {
        const double t = now_();
        if (rateLimited && t - lastRebuildUptime_ < rebuildIntervalSeconds) {
            rebuildOwed_ = true;
            return;
        }
        rebuildOwed_ = false;
        lastRebuildUptime_ = t;
        teardownEngine();
        if (!requestedUID_) {
            device_ = inputs_.defaultInput();
            buildQuietly();
            return;
        }
        auto found = MicrophoneRoute::input(*requestedUID_, inputs_);
        if (found && inputs_.isAlive(*found)) {
            device_ = std::move(found);
            buildQuietly();
            return;
        }
        giveUp(MicrophoneRoute::selectedGoneMessage);
    }

    void buildQuietly() {
        try {
            build();
        } catch (const std::exception&) {
            // The stall rules bring the next attempt; the deadline ends them.
        }
    }

    void giveUp(const char* message) {
        std::shared_ptr<MicrophoneSink> sink;
        {
            MutexLock guard(lock_);
            if (!closed_) {
                closed_ = true;
                lostMessage_ = message;
                sink = sink_;
            }
        }
        inputs_.stopWatchdog();
        teardownEngine();
        if (!sink) return;
        report([&] { sink->health(MicrophoneHealth::unavailable); }, sink->health != nullptr);
        report([&] { sink->failed(message); }, sink->failed != nullptr);
    }

    // Under the adapter's serial queue, unannotated: the adapter's inputs are reached only from its jobs and the
    // recovery's own calls under lock_.
    Inputs& inputs_;
    const Now now_;

    Mutex lock_;
    std::optional<Engine> engine_ ORVANE_GUARDED_BY(lock_);
    std::int64_t generation_ ORVANE_GUARDED_BY(lock_) = 0;
    std::shared_ptr<MicrophoneSink> sink_ ORVANE_GUARDED_BY(lock_);
    bool closed_ ORVANE_GUARDED_BY(lock_) = false;
    double lastBufferUptime_ ORVANE_GUARDED_BY(lock_) = 0;
    std::optional<double> lastEndHostSeconds_ ORVANE_GUARDED_BY(lock_);
    std::optional<double> recoveringSince_ ORVANE_GUARDED_BY(lock_);
    std::optional<std::string> lostMessage_ ORVANE_GUARDED_BY(lock_);

    // Under the adapter's serial queue, unannotated: only its jobs touch them.
    std::optional<std::string> requestedUID_;
    // Under the adapter's serial queue, unannotated: as requestedUID_.
    std::optional<Device> device_;
    // Under the adapter's serial queue, unannotated: as requestedUID_.
    double lastRebuildUptime_ = 0;
    // Under the adapter's serial queue, unannotated: as requestedUID_.
    bool rebuildOwed_ = false;
};

}  // namespace orvane
