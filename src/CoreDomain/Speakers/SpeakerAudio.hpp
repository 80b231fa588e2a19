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

#include "CoreJS/JSValue.hpp"

namespace orvane {

class CoreMediaFileSystem;
class ProcessRunning;
class SpeakerCancellation;
struct SavedAudioChunk;

// One job's private spool of decoded saved audio: one WAV file per source,
// every chunk at its sample position on the saved timeline, gaps filled with
// silence, audio past the saved duration cut. It hands each source out as
// mono 16 kHz PCM16, converting with the outside converter where needed.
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
    };

    SpeakerAudio(std::string directory, const CoreMediaFileSystem& fileSystem, const ProcessRunning& runner,
                 std::optional<std::string> converter, SpeakerCancellation& cancellation);
    void silence(Track& track, std::int64_t count);
    void convert(const std::string& input, const std::string& output);

    std::string directory_;
    const CoreMediaFileSystem& fileSystem_;
    const ProcessRunning& runner_;
    std::optional<std::string> converter_;
    SpeakerCancellation& cancellation_;
    std::mutex lock_;
    std::map<std::string, Track> tracks_;
    bool closed_ = false;
};

} // namespace orvane
