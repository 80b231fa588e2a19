/*
 * Hands cleaned audio from one thread to another in steps of 480 samples. The constructor creates
 * the ring file and starts the thread, whose loop gathers steps into batches and queues each batch
 * as a segment, with the samples either inside it or in the ring file. The job's thread calls
 * start first to learn whether a canceller was made, then read and process for each step in rising
 * order; both draw on the segment that fetch holds. The count of consumed steps flows back and
 * bounds the producer.
 */
#include "CoreDomain/Cleanup/AudioCleanupLookahead.hpp"

#include <chrono>
#include <cstring>
#include <limits>
#include <span>

#include "CoreDomain/Cleanup/AudioCleanupError.hpp"
#include "CoreDomain/Cleanup/AudioCleanupSpool.hpp"
#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace audio_cleanup_lookahead_detail {

constexpr std::size_t threadStackBytes = 1'048'576;
constexpr auto pollInterval = std::chrono::milliseconds(20);

}  // namespace audio_cleanup_lookahead_detail

using namespace audio_cleanup_lookahead_detail;

AudioCleanupLookahead::AudioCleanupLookahead(AudioCleanupSpool& spool, const CoreMediaFileSystem& fileSystem,
                                             std::function<std::unique_ptr<AudioEchoCanceller>()> make,
                                             std::int64_t latencyFrames, std::function<bool()> cancelled,
                                             std::int64_t capacitySteps)
    : spool_(spool),
      fileSystem_(fileSystem),
      make_(std::move(make)),
      latency_(latencyFrames),
      cancelled_(std::move(cancelled)),
      capacity_(std::max<std::int64_t>(capacitySteps, 1)),
      firstFrame_(spool.offsetFrames("microphone")),
      path_(spool.directory() + "/cleaned.f32") {
    // The file has to exist before the thread starts, because the thread writes to descriptor_. If
    // the start throws, the destructor does not run for the unfinished object, so the catch block
    // closes and removes the file itself.
    descriptor_ = fileSystem_.createExclusive(path_);
    try {
        thread_ = WorkThread::start("orvane.cleanup.ahead", threadStackBytes, [this] { work(); });
    } catch (...) {
        closeQuietly(fileSystem_, descriptor_);
        try {
            fileSystem_.remove(path_);
        } catch (...) {
        }
        throw;
    }
}

// However cleanAll ends, made_ is settled and finished_ is set before the notify; start() and
// fetch() wait without a timeout and would otherwise hang.
void AudioCleanupLookahead::work() noexcept {
    std::optional<Failure> failed;
    try {
        failed = cleanAll();
    } catch (...) {
        CoreLog::log("cleanup_lookahead_failed", "error");
        MutexLock guard(lock_);
        failed = Failure{produced_, false, std::current_exception()};
    }
    {
        MutexLock guard(lock_);
        if (made_ == Made::pending) {
            made_ = Made::failed;
            makeFailure_ =
                failed ? failed->error : std::make_exception_ptr(AudioCleanupError("Audio cleanup is closed."));
        }
        failure_ = failed;
        finished_ = true;
    }
    changed_.notify_all();
}

std::optional<AudioCleanupLookahead::Failure> AudioCleanupLookahead::cleanAll() {
    std::unique_ptr<ContinuousAudioCleanup> processor;
    try {
        processor = std::make_unique<ContinuousAudioCleanup>(make_(), firstFrame_);
    } catch (...) {
        MutexLock guard(lock_);
        made_ = Made::failed;
        makeFailure_ = std::current_exception();
        return std::nullopt;
    }
    {
        MutexLock guard(lock_);
        made_ = Made::made;
    }
    changed_.notify_all();

    const std::function<bool()> halted = [this] { return stopping_.load() || (cancelled_ && cancelled_()); };
    std::vector<float> batch;
    std::int64_t batchFirst = 0;
    // Writes the samples to the file before it queues the segment, so a queued segment can be read
    // at once. With a capacity of 200 steps, a batch starting at step 328 goes to slot 128, which
    // is byte 245,760 at 4 bytes a sample.
    const auto writeOut = [&] {
        if (batch.empty()) return;
        Segment segment{batchFirst, static_cast<std::int64_t>(batch.size()) / 480, {}};
        bool inMemory = false;
        {
            MutexLock guard(lock_);
            // The answer still holds once the lock is released: this thread alone adds segments,
            // and the job goes on waiting until one arrives.
            inMemory = waiting_ && segments_.empty();
        }
        if (inMemory) {
            segment.samples = std::move(batch);
        } else {
            fileSystem_.write(
                descriptor_,
                std::span(reinterpret_cast<const std::uint8_t*>(batch.data()), batch.size() * sizeof(float)),
                (batchFirst % capacity_) * stepBytes);
        }
        batch.clear();
        batchFirst += segment.count;
        {
            MutexLock guard(lock_);
            segments_.push_back(std::move(segment));
            produced_ = batchFirst;
        }
        changed_.notify_all();
    };

    std::optional<Failure> failed;
    try {
        // The track's length is not known before it is decoded; until then no
        // sample is cut at its end, and the kept count only decides when the
        // flush blocks end, which happens once the length is known.
        Alignment alignment{latency_, std::numeric_limits<std::int64_t>::max()};
        int channels = 1;
        bool flushing = false;
        for (std::int64_t step = 0;; ++step) {
            if (halted()) break;
            {
                MutexLock guard(lock_);
                // Writing this step would overwrite a slot the job has not taken: with capacity
                // 200 and nothing consumed, step 200 maps onto slot 0. The partial batch goes out
                // first, since the job may be waiting for those very steps and could not free
                // space without them.
                if (step >= consumed_ + capacity_) {
                    guard.unlock();
                    writeOut();
                    guard.lock();
                    while (step >= consumed_ + capacity_ && !halted()) guard.waitFor(changed_, pollInterval);
                }
            }
            if (halted()) break;
            const std::int64_t position = step * 480;
            std::vector<float> output;
            if (!flushing) {
                std::optional<AudioCleanupBlock> input;
                try {
                    input = spool_.follow(position, halted);
                } catch (...) {
                    failed = Failure{step, true, std::current_exception()};
                    break;
                }
                if (halted()) break;
                if (input) {
                    channels = input->channels;
                    // While the length is unknown, the block counts as a full 480 frames. Once it
                    // is known the last block is cut: for 1,000 frames, step 2 starts at 960 and
                    // passes 40.
                    const std::int64_t known = spool_.decodedMicrophoneFrames().value_or(position + 480);
                    try {
                        output = cleanBlock(*processor, *input, position, firstFrame_, channels,
                                            std::min<std::int64_t>(known - position, 480));
                    } catch (...) {
                        failed = Failure{step, false, std::current_exception()};
                        break;
                    }
                } else {
                    flushing = true;
                    alignment.frames = spool_.decodedMicrophoneFrames().value_or(0);
                }
            }
            if (flushing) {
                if (alignment.written >= alignment.frames) break;
                try {
                    output = cleanSilence(*processor, position, firstFrame_, channels);
                } catch (...) {
                    failed = Failure{step, false, std::current_exception()};
                    break;
                }
            }
            (void)alignment.take(static_cast<std::int64_t>(output.size()));
            // A step fills exactly 480 samples, padded with zeros if need be, because steps are
            // located by multiplication in held_ and in the file. The alignment above counts the
            // size before padding.
            output.resize(480);
            batch.insert(batch.end(), output.begin(), output.end());
            // Also cuts the batch at the end of the ring, so a segment is one unbroken range of
            // the file: with capacity 200 the first batches are steps 0 to 127 and 128 to 199.
            if (static_cast<std::int64_t>(batch.size()) >= batchSteps * 480 || (step + 1) % capacity_ == 0) {
                writeOut();
            }
        }
        // Runs after a break too, so the steps finished before a failure or halt still reach the
        // job.
        writeOut();
    } catch (...) {
        // The ring file could not be written: the job fails at the first step it lacks.
        CoreLog::log("cleanup_lookahead_write_failed", "error");
        // The first step not yet queued is batchFirst. This replaces a later failure already
        // noted, since the job gets to this one first.
        failed = Failure{batchFirst, false, std::current_exception()};
    }
    processor->close();
    return failed;
}

void AudioCleanupLookahead::start() {
    MutexLock guard(lock_);
    while (made_ == Made::pending) guard.wait(changed_);
    if (made_ == Made::failed) std::rethrow_exception(makeFailure_);
}

bool AudioCleanupLookahead::fetch(std::int64_t step) {
    if (step >= heldFirst_ && step < heldFirst_ + static_cast<std::int64_t>(held_.size()) / 480) return true;
    Segment segment;
    {
        MutexLock guard(lock_);
        waiting_ = true;
        while (segments_.empty() && !finished_) guard.wait(changed_);
        waiting_ = false;
        if (segments_.empty()) return false;
        segment = std::move(segments_.front());
        segments_.pop_front();
    }
    // Steps are taken in order, so the next segment starts at this step.
    if (segment.first != step) throw AudioCleanupError("Audio cleanup could not process audio.");
    if (segment.samples.empty()) {
        const std::int64_t size = segment.count * stepBytes;
        const std::int64_t offset = (segment.first % capacity_) * stepBytes;
        held_.resize(static_cast<std::size_t>(segment.count * 480));
        auto* into = reinterpret_cast<std::uint8_t*>(held_.data());
        // A read may return fewer bytes than asked, so the loop continues where the last piece
        // ended; an empty piece raises an error instead of looping forever.
        for (std::int64_t at = 0; at < size;) {
            const std::vector<std::uint8_t> piece = fileSystem_.read(descriptor_, size - at, offset + at);
            if (piece.empty()) throw AudioCleanupError("Audio cleanup could not process audio.");
            std::memcpy(into + at, piece.data(), piece.size());
            at += static_cast<std::int64_t>(piece.size());
        }
    } else {
        held_ = std::move(segment.samples);
    }
    heldFirst_ = segment.first;
    {
        MutexLock guard(lock_);
        // Raised after the samples are copied out, because it lets the producer reuse those slots.
        consumed_ = segment.first + segment.count;
    }
    changed_.notify_all();
    return true;
}

void AudioCleanupLookahead::read(std::int64_t step) {
    if (fetch(step)) return;
    MutexLock guard(lock_);
    // A failure of the canceller or the ring file is left for process(step) to throw.
    if (failure_ && failure_->step == step && failure_->reading) std::rethrow_exception(failure_->error);
}

std::vector<float> AudioCleanupLookahead::process(std::int64_t step) {
    if (!fetch(step)) {
        std::exception_ptr failure;
        {
            MutexLock guard(lock_);
            if (failure_ && failure_->step == step) failure = failure_->error;
        }
        if (failure) std::rethrow_exception(failure);
        throw AudioCleanupError("Audio cleanup was cancelled.");
    }
    const auto from = held_.begin() + static_cast<std::ptrdiff_t>((step - heldFirst_) * 480);
    return std::vector<float>(from, from + 480);
}

void AudioCleanupLookahead::close() noexcept {
    if (closed_) return;
    closed_ = true;
    // The flag is set before the join so the loop can end, and the join comes before the
    // descriptor is closed because the thread may still be writing to it. The notify is sent
    // without lock_ and may fall just before a wait for ring space begins; that wait wakes by
    // itself every 20 ms, which covers the case.
    stopping_ = true;
    changed_.notify_all();
    try {
        if (thread_.joinable()) thread_.join();
    } catch (...) {
    }
    closeQuietly(fileSystem_, descriptor_);
    try {
        fileSystem_.remove(path_);
    } catch (...) {
    }
}

}  // namespace orvane
