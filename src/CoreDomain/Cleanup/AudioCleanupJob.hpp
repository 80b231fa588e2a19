#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Cleanup/AudioCleanupBlock.hpp"
#include "CoreDomain/Cleanup/AudioCleanupProvider.hpp"
#include "CoreDomain/Cleanup/AudioCleanupResult.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"

namespace orvane {

class AudioCleanupSteps;
class AudioCleanupStore;
class MeetingAudioStore;
class OpusDecoding;

// What the cleanup handler gives one run.
struct AudioCleanupContext {
    MeetingAudioStore* audio = nullptr;
    AudioCleanupStore* store = nullptr;
    const OpusDecoding* opus = nullptr;
    const CoreMediaFileSystem* fileSystem = nullptr;
    std::string scratch;
    std::optional<AudioCleanupProvider> provider;  // none: no engine is built in
    std::function<std::string()> makeID;
    std::function<std::int64_t()> nowMs;
    std::function<double()> monotonicMs;
    // How many 10 ms steps the canceller may clean ahead of the saving (about
    // 20 minutes); they wait in a file of the spool's folder.
    std::int64_t aheadSteps = 120'000;
};

// A progress report of a run: cleaning with a percentage from 0 to 99, then saving.
struct AudioCleanupProgress {
    enum class Status { cleaning, saving };
    Status status = Status::cleaning;
    int percent = 0;
    friend bool operator==(const AudioCleanupProgress&, const AudioCleanupProgress&) = default;
};

// Cleans one meeting's microphone track of the computer audio that leaked
// into it and publishes the result as an audio version; when cleaning cannot
// or need not happen it records a version that says why. Streams from the
// spool through the canceller into the store one block at a time; in `run`
// the canceller works on a second thread while the tracks are still being
// decoded, with the same outcome, output and order of failures.
class AudioCleanupJob {
public:
    using Cancelled = std::function<bool()>;
    using Progress = std::function<void(const AudioCleanupProgress&)>;
    using BlockReader = std::function<AudioCleanupBlock(std::int64_t position)>;

    static constexpr int progressIntervalMs = 250;

    // Nothing when the meeting has no pair of saved tracks.
    static std::optional<AudioCleanupResult> run(const std::string& meetingId, const AudioCleanupContext& context,
                                                 double timeoutSeconds, const Cancelled& cancelled,
                                                 const Progress& progress);
    // Throws AudioCleanupSourceError, a record validation error, or an error
    // of the not-needed publication; every other failure becomes a fallback.
    static AudioCleanupResult clean(const std::string& meetingId, const std::vector<AudioCleanupInput>& inputs,
                                    const BlockReader& block, const AudioCleanupContext& context, double timeoutSeconds,
                                    const Cancelled& cancelled, const Progress& progress);

private:
    // `ahead`: the steps already under way on another thread; none: the
    // steps run here through `block`.
    static AudioCleanupResult cleanThrough(const std::string& meetingId, const std::vector<AudioCleanupInput>& inputs,
                                           AudioCleanupSteps* ahead, const BlockReader& block,
                                           const AudioCleanupContext& context, double timeoutSeconds,
                                           const Cancelled& cancelled, const Progress& progress);
};

}  // namespace orvane
