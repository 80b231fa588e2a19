/*
 * Cleans a meeting's microphone track against its system audio in steps of 480 frames and has the
 * store publish one outcome: completed, not needed, or a fallback with its reason.
 * AudioCleanupJob::run decodes the tracks into a spool, tries to start a canceller that works
 * ahead during decoding, and passes both to cleanThrough; clean enters there with the caller's
 * block reader and nothing ahead. The store drives the cleaning by pulling: it asks CleanedPieces
 * for the next piece, which reads and processes steps until some output exists. Cancellation and
 * the time limit share one stop check, and a failure is turned into a reason by flags set on the
 * way. Steps may be closed several times in one run, so close has to tolerate repetition.
 */
#include "CoreDomain/Cleanup/AudioCleanupJob.hpp"

#include <chrono>
#include <cmath>
#include <memory>

#include "CoreDomain/Cleanup/AudioCleanupError.hpp"
#include "CoreDomain/Cleanup/AudioCleanupLookahead.hpp"
#include "CoreDomain/Cleanup/AudioCleanupSourceError.hpp"
#include "CoreDomain/Cleanup/AudioCleanupSpool.hpp"
#include "CoreDomain/Cleanup/AudioCleanupStore.hpp"
#include "CoreDomain/Cleanup/AudioCleanupSteps.hpp"
#include "CoreDomain/Cleanup/ContinuousAudioCleanup.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace audio_cleanup_job_detail {

const char* const jobCancelled = "Audio cleanup was cancelled.";

// The steady clock keeps changes of the wall clock from moving the run's deadline.
std::int64_t steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Samples go with a completed outcome and only with it.
void requireExactOutput(const AudioCleanupResult& result, bool generated) {
    if (generated != (result.completed() != nullptr)) {
        throw AudioCleanupError("A completed audio version requires its exact output.");
    }
}

// The steps on the job's own thread, through a block reader.
class SerialSteps final : public AudioCleanupSteps {
public:
    // Keeps references only, so the provider, the microphone input and the block reader must
    // outlive the steps.
    SerialSteps(const AudioCleanupProvider& provider, const AudioCleanupInput& microphone, int channels,
                const AudioCleanupJob::BlockReader& block)
        : provider_(provider), microphone_(microphone), channels_(channels), block_(block) {}
    // Must come before process, which dereferences processor_ unchecked. A throw while the engine
    // is made leaves processor_ null, which close allows for.
    void start() override {
        processor_ = std::make_unique<ContinuousAudioCleanup>(provider_.make(), microphone_.offsetFrames);
    }
    void read(std::int64_t step) override { input_ = block_(step * 480); }
    // Within the track, read must have been called for the same step, since the block comes from
    // input_. With 1000 frames, steps 0 and 1 clean 480 frames each and step 2, at position 960,
    // cleans the last 40. Step 3 starts at 1440, past the end, so it feeds silence and needs no
    // read.
    std::vector<float> process(std::int64_t step) override {
        const std::int64_t position = step * 480;
        if (position < microphone_.frames) {
            return cleanBlock(*processor_, input_, position, microphone_.offsetFrames, channels_,
                              std::min<std::int64_t>(microphone_.frames - position, 480));
        }
        return cleanSilence(*processor_, position, microphone_.offsetFrames, channels_);
    }
    void close() noexcept override {
        if (processor_) processor_->close();
    }

private:
    const AudioCleanupProvider& provider_;
    const AudioCleanupInput& microphone_;
    int channels_;
    const AudioCleanupJob::BlockReader& block_;
    std::unique_ptr<ContinuousAudioCleanup> processor_;
    AudioCleanupBlock input_;
};

// The result every outcome starts from: a fallback until one is chosen.
AudioCleanupResult startingResult(const std::string& meetingId, const std::vector<AudioCleanupInput>& inputs,
                                  const AudioCleanupContext& context) {
    // The id and creation time are taken once per run, and every later outcome is derived from
    // this base.
    AudioCleanupResult base;
    base.id = context.makeID();
    base.meetingId = meetingId;
    base.createdAt = JSText::iso(context.nowMs());
    base.inputs = inputs;
    base.outcome = AudioCleanupResult::Fallback{"engine-unavailable"};
    return base.with(base.outcome);
}

// Nothing the canceller does ahead is used once the run ends otherwise.
void releaseAhead(AudioCleanupSteps* ahead) {
    if (ahead) ahead->close();
}

// A fallback: recorded unless cancellation is seen now, and never cut short.
AudioCleanupResult keepOriginal(const AudioCleanupResult& base, const std::string& reason, AudioCleanupSteps* ahead,
                                AudioCleanupStore& store, const AudioCleanupJob::Cancelled& cancelled) {
    // The canceller is closed before anything is published, as its output can no longer be used.
    releaseAhead(ahead);
    AudioCleanupResult result = base.with(AudioCleanupResult::Fallback{reason});
    // A cancelled run gets its fallback back without the store being asked to publish it.
    if (cancelled()) return result;
    try {
        requireExactOutput(result, false);
        // The stop check passed here always says no, so a cancel or timeout that comes after the
        // test above does not interrupt this publication.
        return store.publish(result, [] { return false; });
    } catch (const AudioCleanupSourceError&) {
        // A source error reaches the caller instead of becoming a fallback; any other publishing
        // failure still returns the unpublished result.
        throw;
    } catch (...) {
        return result;
    }
}

// The first input of each source the cleaning pairs.
struct SourcePair {
    const AudioCleanupInput* microphone = nullptr;
    const AudioCleanupInput* system = nullptr;
};

// The pointers refer into the given vector, which must outlive the pair. Later inputs of the same
// source are ignored, and a source that is absent stays null.
SourcePair firstOfEachSource(const std::vector<AudioCleanupInput>& inputs) {
    SourcePair pair;
    for (const AudioCleanupInput& input : inputs) {
        if (!pair.microphone && input.source == "microphone") pair.microphone = &input;
        if (!pair.system && input.source == "system-audio") pair.system = &input;
    }
    return pair;
}

// The cleaned microphone track in the pieces the store writes: each call
// gives the next non-empty piece, then nothing once every frame is given,
// telling progress on the way. A failure marks the run's processing failed.
class CleanedPieces {
public:
    // The block count rounds up so that a partial last block is processed too: 1000 frames give
    // (1000 + 479) / 480 = 3 blocks.
    CleanedPieces(AudioCleanupSteps& steps, std::int64_t frames, std::int64_t latencyFrames,
                  const AudioCleanupContext& context, const AudioCleanupJob::Progress& progress,
                  const AudioCleanupJob::Cancelled& stop, bool& processingFailed)
        : steps_(steps),
          frames_(frames),
          blocks_((frames + 479) / 480),
          alignment_{latencyFrames, frames},
          context_(context),
          progress_(progress),
          stop_(stop),
          processingFailed_(processingFailed),
          lastProgressMs_(context.monotonicMs()) {}

    std::optional<std::vector<float>> next() {
        try {
            // Checked even after the last piece, so a stopped run cannot end as a normal finish if
            // the store asks once more.
            if (stop_()) throw AudioCleanupError(jobCancelled);
            // Progress for a piece is told only when the store comes back for the next one.
            if (progressDue_) tellProgress();
            if (finished_) return std::nullopt;
            if (std::optional<std::vector<float>> piece = nextPiece()) return piece;
            if (stop_()) throw AudioCleanupError(jobCancelled);
            finished_ = true;
            progress_({AudioCleanupProgress::Status::saving, 0});
            steps_.close();
            return std::nullopt;
        } catch (...) {
            // Cancellation and timeout also pass through here, which is why cleanThrough tests for
            // those two before it looks at this flag.
            processingFailed_ = true;
            steps_.close();
            throw;
        }
    }

private:
    void tellProgress() {
        // Capped at 99, so even with all frames written the cleaning status never shows 100; 480
        // of 1000 frames give 48. frames_ cannot be zero here, because progress becomes due only
        // after a non-empty piece.
        const int percent = std::min(99, static_cast<int>(std::floor(static_cast<double>(alignment_.written) /
                                                                     static_cast<double>(frames_) * 100)));
        const double now = context_.monotonicMs();
        // Told only when the percentage has grown and the interval has passed; otherwise this
        // piece's progress is dropped and a later piece may report it.
        if (percent > lastPercent_ && now - lastProgressMs_ >= AudioCleanupJob::progressIntervalMs) {
            progress_({AudioCleanupProgress::Status::cleaning, percent});
            lastPercent_ = percent;
            lastProgressMs_ = now;
        }
        progressDue_ = false;
    }

    // The blocks of the track, then the engine's latency drained with silence.
    std::optional<std::vector<float>> nextPiece() {
        // A step whose aligned output is empty does not end the track; the loop goes on, so an
        // empty piece is never handed out.
        while (step_ < blocks_) {
            steps_.read(step_);
            if (stop_()) throw AudioCleanupError(jobCancelled);
            std::vector<float> chunk = aligned(steps_.process(step_));
            ++step_;
            if (!chunk.empty()) {
                progressDue_ = true;
                return chunk;
            }
        }
        // Output held back by the engine comes out here: step_ runs on past the last block, where
        // process feeds silence, until the frames written match the track length.
        while (alignment_.written < frames_) {
            std::vector<float> chunk = aligned(steps_.process(step_));
            ++step_;
            if (stop_()) throw AudioCleanupError(jobCancelled);
            if (!chunk.empty()) {
                progressDue_ = true;
                return chunk;
            }
        }
        return std::nullopt;
    }

    // Cuts one step's output to the range the alignment keeps; the result may be empty.
    std::vector<float> aligned(std::vector<float> output) {
        const AudioCleanupSteps::Alignment::Kept kept = alignment_.take(static_cast<std::int64_t>(output.size()));
        return std::vector<float>(output.begin() + kept.from, output.begin() + kept.from + kept.count);
    }

    AudioCleanupSteps& steps_;
    const std::int64_t frames_;
    const std::int64_t blocks_;
    AudioCleanupSteps::Alignment alignment_;
    const AudioCleanupContext& context_;
    const AudioCleanupJob::Progress& progress_;
    const AudioCleanupJob::Cancelled& stop_;
    // Refers to cleanThrough's local flag, so the failure stays visible there after this object is
    // gone.
    bool& processingFailed_;
    std::int64_t step_ = 0;
    int lastPercent_ = 0;
    double lastProgressMs_;
    bool progressDue_ = false;
    bool finished_ = false;
};

}  // namespace audio_cleanup_job_detail

using namespace audio_cleanup_job_detail;

// Gives nothing when no spool could be opened. The time limit is counted from cleanThrough, so
// decoding into the spool does not use it up.
std::optional<AudioCleanupResult> AudioCleanupJob::run(const std::string& meetingId, const AudioCleanupContext& context,
                                                       double timeoutSeconds, const Cancelled& cancelled,
                                                       const Progress& progress) {
    std::unique_ptr<AudioCleanupSpool> spool = AudioCleanupSpool::open(meetingId, *context.audio, context.scratch,
                                                                       *context.fileSystem, context.makeID, cancelled);
    if (!spool) return std::nullopt;
    std::unique_ptr<AudioCleanupLookahead> ahead;
    // The lookahead works on the spool, so it is closed first.
    const auto closeAll = [&] {
        if (ahead) ahead->close();
        spool->close();
    };
    try {
        // The canceller starts on the blocks as they are decoded when it is
        // likely to be needed; whether it is needed is still decided in order.
        if (context.provider && context.provider->mayRun()) {
            try {
                // Made before the spool is filled, so that it can work while fill is still
                // decoding.
                ahead = std::make_unique<AudioCleanupLookahead>(*spool, *context.fileSystem, context.provider->make,
                                                                context.provider->engine.latencyFrames, cancelled,
                                                                context.aheadSteps);
            } catch (...) {
                ahead.reset();  // cleaned on this thread instead
            }
        }
        spool->fill(meetingId, *context.audio, context.opus, cancelled);
        AudioCleanupResult result = cleanThrough(
            meetingId, spool->inputs(), ahead.get(), [&spool](std::int64_t position) { return spool->block(position); },
            context, timeoutSeconds, cancelled, progress);
        closeAll();
        return result;
    } catch (...) {
        closeAll();
        throw;
    }
}

AudioCleanupResult AudioCleanupJob::clean(const std::string& meetingId, const std::vector<AudioCleanupInput>& inputs,
                                          const BlockReader& block, const AudioCleanupContext& context,
                                          double timeoutSeconds, const Cancelled& cancelled, const Progress& progress) {
    // With no lookahead, cleanThrough uses SerialSteps on the calling thread.
    return cleanThrough(meetingId, inputs, nullptr, block, context, timeoutSeconds, cancelled, progress);
}

AudioCleanupResult AudioCleanupJob::cleanThrough(const std::string& meetingId,
                                                 const std::vector<AudioCleanupInput>& inputs, AudioCleanupSteps* ahead,
                                                 const BlockReader& block, const AudioCleanupContext& context,
                                                 double timeoutSeconds, const Cancelled& cancelled,
                                                 const Progress& progress) {
    const AudioCleanupResult base = startingResult(meetingId, inputs, context);
    AudioCleanupStore& store = *context.store;
    const auto original = [&](const std::string& reason) {
        return keepOriginal(base, reason, ahead, store, cancelled);
    };

    if (cancelled()) return original("cancelled");
    // Comes before the engine checks, so a meeting with a single track is "not needed" even where
    // no engine is available. Unlike a fallback, this publication can be cancelled and its errors
    // reach the caller.
    if (inputs.size() == 1) {
        const AudioCleanupResult notNeeded = base.with(AudioCleanupResult::NotNeeded{});
        releaseAhead(ahead);
        requireExactOutput(notNeeded, false);
        return store.publish(notNeeded, cancelled);
    }
    if (!context.provider) return original("engine-unavailable");
    const AudioCleanupProvider& provider = *context.provider;
    if (!provider.mayRun()) return original("engine-unqualified");
    const auto [microphone, system] = firstOfEachSource(inputs);
    // Also the outcome for an empty input list or two tracks of one source, since one half of the
    // pair is then null. The microphone must be mono, while the system track may have other
    // channel counts.
    if (!microphone || !system || microphone->channels != 1) return original("unsupported-timing");

    // A limit of 600 s gives 600000 ms from now. Negative limits count as zero, so the first stop
    // check that finds no cancel already times out.
    const std::int64_t deadline =
        steadyNowMs() + static_cast<std::int64_t>(std::llround(std::max(0.0, timeoutSeconds) * 1000.0));
    bool timedOut = false;
    // Starts true so that a throw from start counts as a processing failure. It is cleared
    // afterwards, and from then on only CleanedPieces sets it again, which leaves other failures
    // to the store.
    bool processingFailed = true;
    // Cancellation is asked first, so a cancelled run is not marked as timed out by the same
    // check. Once set, timedOut stays set for the catch below.
    const Cancelled stop = [&] {
        if (cancelled()) return true;
        if (steadyNowMs() >= deadline) timedOut = true;
        return timedOut;
    };

    SerialSteps serial(provider, *microphone, system->channels, block);
    AudioCleanupSteps& steps = ahead ? *ahead : serial;
    try {
        steps.start();
        processingFailed = false;
        const std::int64_t frames = microphone->frames;
        CleanedPieces pieces(steps, frames, provider.engine.latencyFrames, context, progress, stop, processingFailed);
        progress({AudioCleanupProgress::Status::cleaning, 0});

        const AudioCleanupResult completed =
            base.with(AudioCleanupResult::Completed{provider.engine, std::string(64, '0'), frames});
        requireExactOutput(completed, true);
        AudioCleanupResult published = store.publishOwned(
            completed, [&pieces] { return pieces.next(); }, true, stop);
        steps.close();
        return published;
    } catch (const AudioCleanupSourceError&) {
        steps.close();
        throw;
    } catch (...) {
        // The order matters: a run cancelled in the middle of a piece also has processingFailed
        // set, yet must be reported as "cancelled".
        const char* reason = cancelled()        ? "cancelled"
                             : timedOut         ? "timeout"
                             : processingFailed ? "processing-failed"
                                                : "storage-failed";
        steps.close();
        return original(reason);
    }
}

}  // namespace orvane
