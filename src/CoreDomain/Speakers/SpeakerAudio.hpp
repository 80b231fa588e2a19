#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "CoreDomain/Speakers/SpeakerCancellation.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

class CoreMediaFileSystem;
class ProcessRunning;
class RunningProcess;
struct SavedAudioChunk;

// One job's private spool of decoded saved audio: one WAV file per source,
// every chunk at its sample position on the saved timeline, gaps filled with
// silence, audio past the saved duration cut. It hands each source out as
// mono 16 kHz PCM16, converting with the outside converter where needed.
// The conversion of a track starts as soon as the track has ended, so it runs
// while the job goes on; `prepared` waits for it and judges its outcome.
// Every failure is a SpeakerRuntimeError.
class SpeakerAudio {
public:
    struct Prepared {
        std::string path;
        std::int64_t frames = 0;
    };

    static std::unique_ptr<SpeakerAudio> create(const std::string& root, const std::vector<JSValue>& tracks,
                                                const CoreMediaFileSystem& fileSystem, const ProcessRunning& runner,
                                                std::optional<std::string> converter, SpeakerCancellation& cancellation,
                                                const std::function<std::string()>& makeID);
    ~SpeakerAudio();
    SpeakerAudio(const SpeakerAudio&) = delete;
    SpeakerAudio& operator=(const SpeakerAudio&) = delete;

    const std::string& directory() const { return directory_; }

    void append(const SavedAudioChunk& chunk);
    void endTrack(const std::string& source);
    Prepared prepared(const std::string& source);
    // Closes every open file and removes the spool folder.
    void dispose();

    // Streams a mono 16 kHz PCM16 WAV file to `write` as exactly
    // `expectedFrames` frames (one frame of padding or cut allowed) in blocks
    // of at most 160,000 frames; returns `expectedFrames`.
    static std::int64_t readPrepared(const std::string& path, std::int64_t expectedFrames,
                                     const CoreMediaFileSystem& fileSystem, SpeakerCancellation& cancellation,
                                     const std::function<void(std::span<const std::uint8_t>)>& write);

    // The frame at `rate` where audio starting at `startMs` lands in a track
    // starting at `offsetMs`, when that is a whole frame (within a thousandth);
    // the rule `append` places chunks by.
    static std::optional<double> exactFrame(double startMs, double offsetMs, int rate);

private:
    struct Track {
        std::string id;
        std::string source;
        double offsetMs = 0;
        double durationMs = 0;
        std::string path;
        std::optional<std::int32_t> descriptor;
        std::optional<int> sampleRate;
        std::optional<int> channels;
        std::int64_t frames = 0;
        std::int64_t receivedFrames = 0;
        bool ended = false;
        // Bytes of the file already handed to the system's writeback.
        std::int64_t writtenBack = 0;
    };

    struct Conversion {
        std::shared_ptr<RunningProcess> process;
        SpeakerCancellation::Remover remove;
    };

    SpeakerAudio(std::string directory, const CoreMediaFileSystem& fileSystem, const ProcessRunning& runner,
                 std::optional<std::string> converter, SpeakerCancellation& cancellation);
    void silence(Track& track, std::int64_t count);
    void writeBack(Track& track);
    std::string convertedPath(const std::string& source) const;
    Conversion startConversion(const std::string& input, const std::string& output);
    void convert(const Track& track) ORVANE_EXCLUDES(lock_);
    // Stops and reaps every conversion still running.
    void stopConversions() ORVANE_EXCLUDES(lock_);

    const std::string directory_;
    const CoreMediaFileSystem& fileSystem_;
    const ProcessRunning& runner_;
    const std::optional<std::string> converter_;
    // Under its own lock, unannotated: the job's cancellation, set and read on any thread.
    SpeakerCancellation& cancellation_;
    Mutex lock_;
    std::map<std::string, Track> tracks_ ORVANE_GUARDED_BY(lock_);
    // Conversions started when their track ended, by source, until `prepared`
    // or `dispose` takes them.
    std::map<std::string, Conversion> conversions_ ORVANE_GUARDED_BY(lock_);
    bool closed_ ORVANE_GUARDED_BY(lock_) = false;
};

}  // namespace orvane
