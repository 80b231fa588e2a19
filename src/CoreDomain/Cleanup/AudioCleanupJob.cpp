#include "CoreDomain/Cleanup/AudioCleanupJob.hpp"

#include <chrono>
#include <cmath>
#include <memory>

#include "CoreDomain/Cleanup/AudioCleanupError.hpp"
#include "CoreDomain/Cleanup/AudioCleanupSourceError.hpp"
#include "CoreDomain/Cleanup/AudioCleanupSpool.hpp"
#include "CoreDomain/Cleanup/AudioCleanupStore.hpp"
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

}  // namespace audio_cleanup_job_detail

using namespace audio_cleanup_job_detail;

std::optional<AudioCleanupResult> AudioCleanupJob::run(const std::string& meetingId,
                                                       const AudioCleanupContext& context, double timeoutSeconds,
                                                       const Cancelled& cancelled, const Progress& progress) {
  std::unique_ptr<AudioCleanupSpool> spool = AudioCleanupSpool::prepare(
      meetingId, *context.audio, context.opus, context.scratch, *context.fileSystem, context.makeID, cancelled);
  if (!spool) return std::nullopt;
  try {
    AudioCleanupResult result = clean(
        meetingId, spool->inputs(), [&spool](std::int64_t position) { return spool->block(position); }, context,
        timeoutSeconds, cancelled, progress);
    spool->close();
    return result;
  } catch (...) {
    spool->close();
    throw;
  }
}

AudioCleanupResult AudioCleanupJob::clean(const std::string& meetingId, const std::vector<AudioCleanupInput>& inputs,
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

  // A fallback: recorded unless cancellation is seen now, and never cut short.
  const auto original = [&](const std::string& reason) {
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

  std::unique_ptr<ContinuousAudioCleanup> processor;
  const auto closeProcessor = [&processor] {
    if (processor) processor->close();
  };
  try {
    processor = std::make_unique<ContinuousAudioCleanup>(provider.make(), microphone->offsetFrames);
    processingFailed = false;
    const std::int64_t frames = microphone->frames;
    const std::int64_t blocks = (frames + 479) / 480;
    std::int64_t position = 0;
    std::int64_t written = 0;
    std::int64_t skip = provider.engine.latencyFrames;
    int lastPercent = 0;
    double lastProgressMs = context.monotonicMs();
    bool progressDue = false;
    bool finished = false;
    progress({AudioCleanupProgress::Status::cleaning, 0});

    const AudioCleanupResult completed =
        base.with(AudioCleanupResult::Completed{provider.engine, std::string(64, '0'), frames});

    const auto aligned = [&](std::vector<float> output) {
      const auto n = static_cast<std::int64_t>(output.size());
      const std::int64_t dropped = std::min(n, skip);
      skip -= dropped;
      const std::int64_t kept = std::min(frames - written, n - dropped);
      written += kept;
      return std::vector<float>(output.begin() + dropped, output.begin() + dropped + kept);
    };
    const auto next = [&]() -> std::optional<std::vector<float>> {
      try {
        if (stop()) throw AudioCleanupError(jobCancelled);
        if (progressDue) {
          const int percent =
              std::min(99, static_cast<int>(std::floor(static_cast<double>(written) / static_cast<double>(frames) * 100)));
          const double now = context.monotonicMs();
          if (percent > lastPercent && now - lastProgressMs >= progressIntervalMs) {
            progress({AudioCleanupProgress::Status::cleaning, percent});
            lastPercent = percent;
            lastProgressMs = now;
          }
          progressDue = false;
        }
        if (finished) return std::nullopt;
        while (position < blocks * 480) {
          const AudioCleanupBlock input = block(position);
          if (stop()) throw AudioCleanupError(jobCancelled);
          if (input.frame != microphone->offsetFrames + position || input.channels != system->channels) {
            throw AudioCleanupError("Cleanup input coverage changed.");
          }
          const std::int64_t real = std::min<std::int64_t>(frames - position, 480);
          bool padded = input.microphone.size() == 480;
          for (std::size_t i = static_cast<std::size_t>(real); padded && i < input.microphone.size(); ++i) {
            padded = input.microphone[i] == 0.0f;
          }
          if (!padded) throw AudioCleanupError("Cleanup tail must use explicit zero padding.");
          std::vector<float> chunk = aligned(processor->process(input));
          position += 480;
          if (!chunk.empty()) {
            progressDue = true;
            return chunk;
          }
        }
        while (written < frames) {
          AudioCleanupBlock silence;
          silence.frame = microphone->offsetFrames + position;
          silence.microphone.assign(480, 0.0f);
          silence.channels = system->channels;
          silence.reference.assign(static_cast<std::size_t>(480 * system->channels), 0.0f);
          std::vector<float> chunk = aligned(processor->process(silence));
          position += 480;
          if (stop()) throw AudioCleanupError(jobCancelled);
          if (!chunk.empty()) {
            progressDue = true;
            return chunk;
          }
        }
        if (stop()) throw AudioCleanupError(jobCancelled);
        finished = true;
        progress({AudioCleanupProgress::Status::saving, 0});
        processor->close();
        return std::nullopt;
      } catch (...) {
        processingFailed = true;
        processor->close();
        throw;
      }
    };
    requireExactOutput(completed, true);
    AudioCleanupResult published = store.publishOwned(completed, next, true, stop);
    closeProcessor();
    return published;
  } catch (const AudioCleanupSourceError&) {
    closeProcessor();
    throw;
  } catch (...) {
    const char* reason = cancelled()         ? "cancelled"
                         : timedOut          ? "timeout"
                         : processingFailed  ? "processing-failed"
                                             : "storage-failed";
    closeProcessor();
    return original(reason);
  }
}

}  // namespace orvane
