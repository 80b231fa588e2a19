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
    SerialSteps(const AudioCleanupProvider& provider, const AudioCleanupInput& microphone, int channels,
                const AudioCleanupJob::BlockReader& block)
        : provider_(provider), microphone_(microphone), channels_(channels), block_(block) {}
    void start() override {
        processor_ = std::make_unique<ContinuousAudioCleanup>(provider_.make(), microphone_.offsetFrames);
    }
    void read(std::int64_t step) override { input_ = block_(step * 480); }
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

}  // namespace audio_cleanup_job_detail

using namespace audio_cleanup_job_detail;

std::optional<AudioCleanupResult> AudioCleanupJob::run(const std::string& meetingId, const AudioCleanupContext& context,
                                                       double timeoutSeconds, const Cancelled& cancelled,
                                                       const Progress& progress) {
    std::unique_ptr<AudioCleanupSpool> spool = AudioCleanupSpool::open(meetingId, *context.audio, context.scratch,
                                                                       *context.fileSystem, context.makeID, cancelled);
    if (!spool) return std::nullopt;
    std::unique_ptr<AudioCleanupLookahead> ahead;
    const auto closeAll = [&] {
        if (ahead) ahead->close();
        spool->close();
    };
    try {
        // The canceller starts on the blocks as they are decoded when it is
        // likely to be needed; whether it is needed is still decided in order.
        if (context.provider && context.provider->mayRun()) {
            try {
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
    return cleanThrough(meetingId, inputs, nullptr, block, context, timeoutSeconds, cancelled, progress);
}

AudioCleanupResult AudioCleanupJob::cleanThrough(const std::string& meetingId,
                                                 const std::vector<AudioCleanupInput>& inputs, AudioCleanupSteps* ahead,
                                                 const BlockReader& block, const AudioCleanupContext& context,
                                                 double timeoutSeconds, const Cancelled& cancelled,
                                                 const Progress& progress) {
    AudioCleanupResult base;
    base.id = context.makeID();
    base.meetingId = meetingId;
    base.createdAt = JSText::iso(context.nowMs());
    base.inputs = inputs;
    base.outcome = AudioCleanupResult::Fallback{"engine-unavailable"};
    base = base.with(base.outcome);
    AudioCleanupStore& store = *context.store;

    // Nothing the canceller does ahead is used once the run ends otherwise.
    const auto release = [ahead] {
        if (ahead) ahead->close();
    };
    // A fallback: recorded unless cancellation is seen now, and never cut short.
    const auto original = [&](const std::string& reason) {
        release();
        AudioCleanupResult result = base.with(AudioCleanupResult::Fallback{reason});
        if (cancelled()) return result;
        try {
            requireExactOutput(result, false);
            return store.publish(result, [] { return false; });
        } catch (const AudioCleanupSourceError&) {
            throw;
        } catch (...) {
            return result;
        }
    };

    if (cancelled()) return original("cancelled");
    if (inputs.size() == 1) {
        const AudioCleanupResult notNeeded = base.with(AudioCleanupResult::NotNeeded{});
        release();
        requireExactOutput(notNeeded, false);
        return store.publish(notNeeded, cancelled);
    }
    if (!context.provider) return original("engine-unavailable");
    const AudioCleanupProvider& provider = *context.provider;
    if (!provider.mayRun()) return original("engine-unqualified");
    const AudioCleanupInput* microphone = nullptr;
    const AudioCleanupInput* system = nullptr;
    for (const AudioCleanupInput& input : inputs) {
        if (!microphone && input.source == "microphone") microphone = &input;
        if (!system && input.source == "system-audio") system = &input;
    }
    if (!microphone || !system || microphone->channels != 1) return original("unsupported-timing");

    const std::int64_t deadline =
        steadyNowMs() + static_cast<std::int64_t>(std::llround(std::max(0.0, timeoutSeconds) * 1000.0));
    bool timedOut = false;
    bool processingFailed = true;
    const auto stop = [&] {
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
        const std::int64_t blocks = (frames + 479) / 480;
        std::int64_t step = 0;
        AudioCleanupSteps::Alignment alignment{provider.engine.latencyFrames, frames};
        int lastPercent = 0;
        double lastProgressMs = context.monotonicMs();
        bool progressDue = false;
        bool finished = false;
        progress({AudioCleanupProgress::Status::cleaning, 0});

        const AudioCleanupResult completed =
            base.with(AudioCleanupResult::Completed{provider.engine, std::string(64, '0'), frames});

        const auto aligned = [&](std::vector<float> output) {
            const AudioCleanupSteps::Alignment::Kept kept = alignment.take(static_cast<std::int64_t>(output.size()));
            return std::vector<float>(output.begin() + kept.from, output.begin() + kept.from + kept.count);
        };
        const auto next = [&]() -> std::optional<std::vector<float>> {
            try {
                if (stop()) throw AudioCleanupError(jobCancelled);
                if (progressDue) {
                    const int percent =
                        std::min(99, static_cast<int>(std::floor(static_cast<double>(alignment.written) /
                                                                 static_cast<double>(frames) * 100)));
                    const double now = context.monotonicMs();
                    if (percent > lastPercent && now - lastProgressMs >= progressIntervalMs) {
                        progress({AudioCleanupProgress::Status::cleaning, percent});
                        lastPercent = percent;
                        lastProgressMs = now;
                    }
                    progressDue = false;
                }
                if (finished) return std::nullopt;
                while (step < blocks) {
                    steps.read(step);
                    if (stop()) throw AudioCleanupError(jobCancelled);
                    std::vector<float> chunk = aligned(steps.process(step));
                    ++step;
                    if (!chunk.empty()) {
                        progressDue = true;
                        return chunk;
                    }
                }
                while (alignment.written < frames) {
                    std::vector<float> chunk = aligned(steps.process(step));
                    ++step;
                    if (stop()) throw AudioCleanupError(jobCancelled);
                    if (!chunk.empty()) {
                        progressDue = true;
                        return chunk;
                    }
                }
                if (stop()) throw AudioCleanupError(jobCancelled);
                finished = true;
                progress({AudioCleanupProgress::Status::saving, 0});
                steps.close();
                return std::nullopt;
            } catch (...) {
                processingFailed = true;
                steps.close();
                throw;
            }
        };
        requireExactOutput(completed, true);
        AudioCleanupResult published = store.publishOwned(completed, next, true, stop);
        steps.close();
        return published;
    } catch (const AudioCleanupSourceError&) {
        steps.close();
        throw;
    } catch (...) {
        const char* reason = cancelled()        ? "cancelled"
                             : timedOut         ? "timeout"
                             : processingFailed ? "processing-failed"
                                                : "storage-failed";
        steps.close();
        return original(reason);
    }
}

}  // namespace orvane
