#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "CoreDomain/Recording/HelperLauncher.hpp"
#include "CoreDomain/AudioFormats/PcmWaveFormat.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

class JSONValue;

// The client of one "record" run of the capture companion: computer audio as
// JSON lines of 16-bit PCM on a continuous frame timeline.
class SystemAudioCapture : public std::enable_shared_from_this<SystemAudioCapture> {
public:
    // One application's audio by bundle identifier, or the whole computer's.
    struct Selection {
        std::optional<std::string> bundleId;

        static Selection application(std::string bundleId) { return {std::move(bundleId)}; }
        static Selection allSystem() { return {}; }
    };

    struct Started {
        std::int64_t captureStartedAtMs = 0;
        PcmWaveFormat format;
    };

    struct Chunk {
        enum class Kind { audio, silence };
        Kind kind = Kind::audio;
        // Audio: interleaved 16-bit little-endian PCM in the started format.
        std::vector<std::uint8_t> pcm;
        double peak = 0;
        std::int64_t startFrame = 0;
        // The frames of the chunk: of the PCM for audio, unsent ones for silence.
        std::int64_t frames = 0;
    };

    using Consume = std::function<void(const Chunk&)>;
    using Failed = std::function<void(const std::string&)>;

    static constexpr std::int64_t maximumLineBytes = 786'432;
    static constexpr std::int64_t largestFrame = 29'030'400'000;

    // The consumer runs on the launcher's reader, one chunk at a time; it may
    // throw (a RecordingError keeps its message). `failed` hears of failures
    // after the start and before a stop or cancel.
    static std::shared_ptr<SystemAudioCapture> make(Selection selection, Consume consume, Failed failed);

    // Launches the companion and waits for its format. Throws RecordingError
    // (-32000) or the launcher's own error.
    Started start(const HelperLauncher& launcher, const std::string& executable, double timeoutSeconds);
    // Asks for the stop and drains the final audio within the limits; throws
    // the run's first failure as a RecordingError (-32000).
    void stop(double idleLimitSeconds, double deadlineSeconds);
    void cancel();
    // The running companion, for callers that wait for its exit after cancel().
    std::shared_ptr<HelperProcess> process();

    SystemAudioCapture(Selection selection, Consume consume, Failed failed);

private:
    using Clock = std::chrono::steady_clock;

    void receive(const std::vector<std::uint8_t>& line) ORVANE_EXCLUDES(lock_);
    void handle(const JSONValue& message) ORVANE_EXCLUDES(lock_);
    void handleChunk(const JSONValue& message, bool isAudio) ORVANE_EXCLUDES(lock_);
    void exited(const HelperExit& exit) ORVANE_EXCLUDES(lock_);
    void fail(const std::string& message) ORVANE_EXCLUDES(lock_);

    const Selection selection_;
    const Consume consume_;
    const Failed failed_;
    std::counting_semaphore<> startedSignal_{0};
    std::counting_semaphore<> exitedSignal_{0};

    Mutex lock_;
    std::shared_ptr<HelperProcess> process_ ORVANE_GUARDED_BY(lock_);
    std::optional<Started> started_ ORVANE_GUARDED_BY(lock_);
    std::optional<std::string> failure_ ORVANE_GUARDED_BY(lock_);
    bool stopping_ ORVANE_GUARDED_BY(lock_) = false;
    bool sawStopped_ ORVANE_GUARDED_BY(lock_) = false;
    std::int64_t receivedFrames_ ORVANE_GUARDED_BY(lock_) = 0;
    Clock::time_point lastActivity_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
