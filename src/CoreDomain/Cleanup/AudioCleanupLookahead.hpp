#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Cleanup/AudioCleanupSteps.hpp"
#include "CoreDomain/Cleanup/AudioEchoCanceller.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

class AudioCleanupSpool;

// Runs the canceller on a thread of its own over a spool that is still being
// filled, so the echo cancellation overlaps the decoding and the checks that
// come before the saving. Every step is computed as the job would compute it;
// its 480 samples go to the job in memory when the job is waiting for them and
// otherwise wait in a ring file in the spool's folder, which bounds how far
// the canceller runs ahead of the job. A step's failure is kept and
// handed to the job when it reaches that step, in the job's own order. The
// job's thread calls the AudioCleanupSteps members; close() stops and joins
// the thread and removes the ring file, and must come before the spool's close.
class AudioCleanupLookahead final : public AudioCleanupSteps {
public:
    // At most about 30 minutes of cleaned audio.
    static constexpr std::int64_t defaultCapacitySteps = 180'000;
    static constexpr std::int64_t batchSteps = 128;

    // Throws when the ring file or the thread cannot be made.
    AudioCleanupLookahead(AudioCleanupSpool& spool, const CoreMediaFileSystem& fileSystem,
                          std::function<std::unique_ptr<AudioEchoCanceller>()> make, std::int64_t latencyFrames,
                          std::function<bool()> cancelled, std::int64_t capacitySteps = defaultCapacitySteps);
    ~AudioCleanupLookahead() override { close(); }
    AudioCleanupLookahead(const AudioCleanupLookahead&) = delete;
    AudioCleanupLookahead& operator=(const AudioCleanupLookahead&) = delete;

    void start() override;
    void read(std::int64_t step) override;
    std::vector<float> process(std::int64_t step) override;
    void close() noexcept override;

private:
    enum class Made { pending, made, failed };
    struct Failure {
        std::int64_t step = 0;
        bool reading = false;  // thrown by read(step) rather than process(step)
        std::exception_ptr error;
    };
    // Consecutive steps, in memory or (no samples) in the ring file.
    struct Segment {
        std::int64_t first = 0;
        std::int64_t count = 0;
        std::vector<float> samples;
    };
    static constexpr std::int64_t stepBytes = 480 * static_cast<std::int64_t>(sizeof(float));

    void work() noexcept ORVANE_EXCLUDES(lock_);
    std::optional<Failure> cleanAll() ORVANE_EXCLUDES(lock_);
    // Holds the segment of `step`; false when the thread ended before it.
    bool fetch(std::int64_t step) ORVANE_EXCLUDES(lock_);

    AudioCleanupSpool& spool_;
    const CoreMediaFileSystem& fileSystem_;
    const std::function<std::unique_ptr<AudioEchoCanceller>()> make_;
    const std::int64_t latency_;
    const std::function<bool()> cancelled_;
    const std::int64_t capacity_;
    const std::int64_t firstFrame_;
    // Under no lock, unannotated: set by the constructor; close() gives them up after the thread ended.
    std::string path_;
    // Under no lock, unannotated: as path_.
    std::int32_t descriptor_ = -1;
    std::atomic<bool> stopping_{false};

    Mutex lock_;
    std::condition_variable changed_;
    Made made_ ORVANE_GUARDED_BY(lock_) = Made::pending;       // under lock_
    std::exception_ptr makeFailure_ ORVANE_GUARDED_BY(lock_);  // under lock_
    std::int64_t produced_ ORVANE_GUARDED_BY(lock_) = 0;       // steps handed over; under lock_
    std::int64_t consumed_ ORVANE_GUARDED_BY(lock_) = 0;       // steps the job has taken; under lock_
    std::deque<Segment> segments_ ORVANE_GUARDED_BY(lock_);    // handed over, not yet taken; under lock_
    bool waiting_ ORVANE_GUARDED_BY(lock_) = false;            // the job waits for the next segment; under lock_
    std::optional<Failure> failure_ ORVANE_GUARDED_BY(lock_);  // under lock_
    bool finished_ ORVANE_GUARDED_BY(lock_) = false;           // under lock_

    // Under the job's thread, unannotated: no other thread touches them.
    std::vector<float> held_;
    // Under the job's thread, unannotated: as held_.
    std::int64_t heldFirst_ = 0;
    // Under the job's thread, unannotated: as held_.
    bool closed_ = false;
    // Under no lock, unannotated: the constructor starts it and close() joins it.
    WorkThread thread_;
};

}  // namespace orvane
