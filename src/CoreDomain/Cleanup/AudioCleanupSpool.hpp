#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Cleanup/AudioCleanupBlock.hpp"
#include "CoreDomain/Cleanup/AudioCleanupInput.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/ThreadSafety.hpp"

namespace orvane {

class MeetingAudioStore;
class OpusDecoding;
struct SavedAudioChunk;

// Both saved tracks of a meeting decoded into raw 16-bit 48 kHz scratch files
// ("<scratch>/<run id>/microphone.pcm" and "system-audio.pcm"), each from its
// own start, gaps filled with zeros, then served 10 ms at a time. Memory stays
// bounded by one chunk whatever the meeting's length. One thread fills the
// spool; one thread (the same or another) reads blocks from it.
class AudioCleanupSpool {
public:
    // The spool's own failure; not a JSON-RPC failure.
    struct Failure : std::exception {
        explicit Failure(std::string message) : message(std::move(message)) {}
        const char* what() const noexcept override { return message.c_str(); }
        std::string message;
    };

    // One source's scratch file and where it lies.
    struct Track {
        std::string source;
        std::string path;
        std::int32_t descriptor = -1;
        std::int64_t offsetFrames = 0;
        double offsetMs = 0;
        double durationMs = 0;
        std::int64_t frames = 0;  // written so far, from the track's start
        std::optional<int> channels;
        bool ended = false;
    };

    static constexpr std::int64_t blockFrames = 480;
    static constexpr std::int64_t maximumWriteFrames = 4'800;
    // Blocks are read from the scratch files in pieces of this size, not one call each.
    static constexpr std::int64_t readAheadBytes = 1'048'576;

    // Nothing when the meeting has no pair of saved tracks. Throws
    // AudioCleanupError "Audio cleanup was cancelled.", Failure, and the
    // errors of the file system, the audio store and the decoder unchanged.
    static std::unique_ptr<AudioCleanupSpool> prepare(const std::string& meetingId, MeetingAudioStore& audio,
                                                      const OpusDecoding* opus, const std::string& scratch,
                                                      const CoreMediaFileSystem& fileSystem,
                                                      const std::function<std::string()>& makeID,
                                                      const std::function<bool()>& cancelled);
    // prepare in two steps, so that blocks can be read while the tracks are
    // decoded: `open` inspects the meeting and makes the empty scratch files
    // (nothing without a pair of saved tracks); `fill` decodes and checks
    // both tracks. They throw what prepare throws; `fill` does not close.
    static std::unique_ptr<AudioCleanupSpool> open(const std::string& meetingId, MeetingAudioStore& audio,
                                                   const std::string& scratch, const CoreMediaFileSystem& fileSystem,
                                                   const std::function<std::string()>& makeID,
                                                   const std::function<bool()>& cancelled);
    void fill(const std::string& meetingId, MeetingAudioStore& audio, const OpusDecoding* opus,
              const std::function<bool()>& cancelled);
    ~AudioCleanupSpool();
    AudioCleanupSpool(const AudioCleanupSpool&) = delete;
    AudioCleanupSpool& operator=(const AudioCleanupSpool&) = delete;

    // Exactly two, in the order of the inspection's "audio" list.
    const std::vector<AudioCleanupInput>& inputs() const noexcept { return inputs_; }
    const std::string& directory() const noexcept { return directory_; }

    // The block at microphone position `position` (0 is the microphone
    // track's first frame); the last one is padded with zeros, and computer
    // audio outside its track is silence.
    AudioCleanupBlock block(std::int64_t position);
    // The same block while another thread fills the spool: waits until it is
    // decoded. Nothing when the microphone track ended before `position` or
    // `stopped` says so (asked about every 20 ms while waiting).
    std::optional<AudioCleanupBlock> follow(std::int64_t position, const std::function<bool()>& stopped);
    // The microphone track's frame count, once it is completely decoded.
    std::optional<std::int64_t> decodedMicrophoneFrames() const;
    // Where a source's track starts on the recording timeline.
    std::int64_t offsetFrames(const std::string& source) const { return tracks_.at(source).offsetFrames; }
    // Closes and removes the scratch files and the run folder; repeatable.
    void close() noexcept;

    // Writes one decoded chunk into a track at its timeline position.
    static void append(const SavedAudioChunk& chunk, Track& track, const CoreMediaFileSystem& fileSystem,
                       const std::function<void()>& check);

private:
    AudioCleanupSpool(std::string directory, const CoreMediaFileSystem& fileSystem)
        : directory_(std::move(directory)), fileSystem_(fileSystem) {}
    // The bytes of one scratch file already read and not yet used.
    struct ReadAhead {
        std::int64_t offset = 0;
        std::vector<std::uint8_t> bytes;
    };
    // What a reader may use of a track: frames decoded so far, or all of them.
    struct Decoded {
        std::int64_t frames = 0;
        std::optional<int> channels;
        bool ended = false;
    };
    // Reads never go past `available` frames, the part already written.
    std::vector<float> read(std::int32_t descriptor, std::int64_t start, std::int64_t count, int channels,
                            std::int64_t padded, std::int64_t available);
    AudioCleanupBlock assemble(std::int64_t position, const Decoded& microphone, const Decoded& system);
    const AudioCleanupInput* input(const std::string& source) const;
    void publish(const Track& track);

    // Under no lock, unannotated: filled while the spool is made; then one thread at a time fills the
    // tracks and reads blocks, and what other threads see is published under lock_.
    std::vector<AudioCleanupInput> inputs_;
    const std::string directory_;
    // Under no lock, unannotated: as inputs_.
    std::map<std::string, Track> tracks_;
    // Under no lock, unannotated: as inputs_.
    std::map<std::int32_t, ReadAhead> readAhead_;  // by descriptor; the reading thread's
    // Under no lock, unannotated: as inputs_.
    JSValue inspection_;
    mutable Mutex lock_;
    std::condition_variable decodedMore_;
    std::map<std::string, Decoded> decoded_ ORVANE_GUARDED_BY(lock_);
    const CoreMediaFileSystem& fileSystem_;
    // Under no lock, unannotated: only close() writes it, after any reading thread is done.
    bool closed_ = false;
};

}  // namespace orvane
