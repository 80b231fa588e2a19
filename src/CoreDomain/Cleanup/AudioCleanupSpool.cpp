/*
 * Decodes a meeting's microphone and computer audio into scratch files and cuts them into aligned
 * blocks of 480 frames. The filling thread works on tracks_ and, after each chunk, copies the
 * progress into decoded_ under lock_, which is where a concurrent reader looks. block() relies on
 * inputs_ and so needs a completed fill(), while follow() relies on decoded_ and can wait for
 * more. Both end in assemble(), which lines the tracks up by their offsets. Reading must be over
 * before close() runs, since it closes the descriptors and removes the files.
 */
#include "CoreDomain/Cleanup/AudioCleanupSpool.hpp"

#include <chrono>
#include <cmath>
#include <utility>

#include "CoreDomain/Cleanup/AudioCleanupError.hpp"
#include "CoreDomain/Cleanup/AudioCleanupResult.hpp"
#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "CoreDomain/AudioFormats/SavedAudioDecoder.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace audio_cleanup_spool_detail {

const char* const spoolCancelled = "Audio cleanup was cancelled.";
const char* const decodedAudioChanged = "Decoded audio changed.";
const char* const unsupportedTiming = "Unsupported cleanup timing.";

// Halves go towards positive infinity, also below zero: 2.5 gives 3, and -2.5 has floor -3 and
// remainder 0.5, so it gives -2. The value must be finite and fit 64 bits for the cast to be
// defined.
std::int64_t framesAtHalfUp(double value) {
    const double floor = std::floor(value);
    return static_cast<std::int64_t>(floor) + (value - floor >= 0.5 ? 1 : 0);
}

}  // namespace audio_cleanup_spool_detail

using namespace audio_cleanup_spool_detail;

std::unique_ptr<AudioCleanupSpool> AudioCleanupSpool::prepare(const std::string& meetingId, MeetingAudioStore& audio,
                                                              const OpusDecoding* opus, const std::string& scratch,
                                                              const CoreMediaFileSystem& fileSystem,
                                                              const std::function<std::string()>& makeID,
                                                              const std::function<bool()>& cancelled) {
    std::unique_ptr<AudioCleanupSpool> spool = open(meetingId, audio, scratch, fileSystem, makeID, cancelled);
    if (!spool) return nullptr;
    try {
        spool->fill(meetingId, audio, opus, cancelled);
    } catch (...) {
        // fill() leaves the scratch files in place when it throws, so they are removed here before
        // the error goes on unchanged.
        spool->close();
        throw;
    }
    return spool;
}

std::unique_ptr<AudioCleanupSpool> AudioCleanupSpool::open(const std::string& meetingId, MeetingAudioStore& audio,
                                                           const std::string& scratch,
                                                           const CoreMediaFileSystem& fileSystem,
                                                           const std::function<std::string()>& makeID,
                                                           const std::function<bool()>& cancelled) {
    const JSValue original("original");
    JSValue inspection = audio.inspect(meetingId, &original, std::nullopt, cancelled);
    const JSValue* playback = inspection["playback"];
    const JSValue::Array& playbackTracks = JSValue::arrayOrEmpty(playback ? (*playback)["tracks"] : nullptr);
    // Decided before anything is created on disk, so a meeting without two tracks leaves no folder
    // behind.
    if (playbackTracks.size() != 2) return nullptr;
    if (cancelled && cancelled()) throw AudioCleanupError(spoolCancelled);

    bool safe = false;
    try {
        fileSystem.makeDirectory(scratch);
        const CoreFileMetadata metadata = fileSystem.metadata(scratch);
        // The canonical path must equal the given one, so a scratch path that leads through a
        // symbolic link is refused, as is a folder owned by another user. An exception from these
        // calls counts as a refusal as well.
        safe = metadata.isDirectory() && fileSystem.canonicalPath(scratch) == scratch &&
               metadata.owner == fileSystem.userID();
    } catch (...) {
        safe = false;
    }
    if (!safe) throw Failure("Unsafe cleanup workspace.");

    const std::string runFolder = scratch + "/" + makeID();
    fileSystem.createDirectory(runFolder);
    // From here the spool owns the run folder, so the catch below can undo a half-finished setup
    // through close().
    std::unique_ptr<AudioCleanupSpool> spool(new AudioCleanupSpool(runFolder, fileSystem));
    try {
        for (const JSValue& entry : playbackTracks) {
            const std::string* source = entry.stringMember("source");
            const auto offsetMs = entry.numberMember("offsetMs");
            const auto durationMs = entry.numberMember("durationMs");
            const std::string* timing = entry.stringMember("timing");
            // There are exactly two entries, and a source already in tracks_ is refused, so
            // passing this check twice means one microphone and one system-audio track. Later code
            // relies on that when it calls tracks_.at() with either name.
            const bool known = entry.object() && source && (*source == "microphone" || *source == "system-audio") &&
                               !spool->tracks_.contains(*source) && offsetMs && durationMs && timing &&
                               *timing != "unknown";
            if (!known) throw Failure("Audio timing unavailable.");
            Track track;
            track.source = *source;
            track.path = runFolder + "/" + *source + ".pcm";
            track.descriptor = fileSystem.createExclusive(track.path);
            track.offsetMs = *offsetMs;
            track.durationMs = *durationMs;
            // At 48 frames per millisecond an offset of 12.5 ms becomes 600 frames. The offset is
            // fixed from here on, which lets follow() read it without the lock while fill() runs.
            track.offsetFrames = framesAtHalfUp(*offsetMs * 48.0);
            {
                // Not shared yet; taken so that every use of the table holds it.
                MutexLock guard(spool->lock_);
                spool->decoded_[*source] = Decoded{};
            }
            spool->tracks_.emplace(*source, std::move(track));
        }
    } catch (...) {
        spool->close();
        throw;
    }
    // fill() takes the digests, byte counts and timing quality from this same inspection and does
    // not ask the store again.
    spool->inspection_ = std::move(inspection);
    return spool;
}

void AudioCleanupSpool::fill(const std::string& meetingId, MeetingAudioStore& audio, const OpusDecoding* opus,
                             const std::function<bool()>& cancelled) {
    const std::function<void()> check = [&cancelled] {
        if (cancelled && cancelled()) throw AudioCleanupError(spoolCancelled);
    };
    // Computer audio is decoded first. By the time microphone frames appear the reference track is
    // complete, so a concurrent follow() can hand out blocks as the microphone track grows.
    for (const std::string source : {"system-audio", "microphone"}) {
        check();
        Track& track = tracks_.at(source);
        auto [file, closeFile] = audio.openForDecoding(meetingId, source, std::nullopt, std::nullopt);
        try {
            SavedAudioDecoder::decode(file, opus, check, [&](const SavedAudioChunk& chunk) {
                append(chunk, track, fileSystem_, check);
                // Comes after append() has returned, so a published frame count covers only bytes
                // already written to the file.
                publish(track);
            });
        } catch (...) {
            closeFile();
            throw;
        }
        closeFile();
        if (track.frames < 1) throw Failure("Incomplete decoded audio.");
        // Ending the track releases readers waiting for a last, shorter block, which would
        // otherwise never reach 480 frames. It also makes append() refuse further chunks for this
        // track.
        track.ended = true;
        publish(track);
    }

    // Compares what was decoded with what the inspection promised. For 480,000 frames, or 10,000
    // ms, the stated duration may lie between 9,750 and 10,250 ms. Both tracks are already
    // published as ended here, so a follower may have received every block before this check
    // throws; its output counts only once fill() has returned.
    for (const JSValue& entry : JSValue::arrayOrEmpty(inspection_["audio"])) {
        const std::string* source = entry.stringMember("source");
        const auto found = source ? tracks_.find(*source) : tracks_.end();
        const std::string* sha256 = entry.stringMember("sha256");
        const auto bytes = entry.numberMember("bytes");
        const std::string* timing = entry.stringMember("timingQuality");
        const bool covered =
            entry.object() && found != tracks_.end() && found->second.ended && found->second.channels &&
            std::fabs(static_cast<double>(found->second.frames) / 48.0 - found->second.durationMs) <= 250.0 && sha256 &&
            bytes && timing;
        if (!covered) throw Failure("Decoded audio coverage changed.");
        const Track& track = found->second;
        inputs_.push_back(AudioCleanupInput{*source, *sha256, static_cast<std::int64_t>(*bytes), track.offsetFrames,
                                            track.frames, *track.channels, *timing});
    }
    if (inputs_.size() != 2) throw Failure("Decoded audio coverage changed.");
}

void AudioCleanupSpool::publish(const Track& track) {
    {
        // The lock covers just the copy of three values. Decoding and file writes stay outside it,
        // so a reader is held up only briefly.
        MutexLock guard(lock_);
        decoded_[track.source] = Decoded{track.frames, track.channels, track.ended};
    }
    decodedMore_.notify_all();
}

std::optional<std::int64_t> AudioCleanupSpool::decodedMicrophoneFrames() const {
    MutexLock guard(lock_);
    const auto found = decoded_.find("microphone");
    if (found == decoded_.end() || !found->second.ended) return std::nullopt;
    return found->second.frames;
}

AudioCleanupSpool::~AudioCleanupSpool() { close(); }

void AudioCleanupSpool::close() noexcept {
    if (closed_) return;
    // Set first, so the destructor's call after an explicit close() does nothing.
    closed_ = true;
    readAhead_.clear();
    for (auto& [source, track] : tracks_) {
        // Each descriptor is closed before its file is removed, and the folder goes last, once its
        // files are out of it. Removal errors are swallowed one by one, so one failure does not
        // stop the rest and nothing escapes this noexcept function.
        if (track.descriptor >= 0) closeQuietly(fileSystem_, track.descriptor);
        track.descriptor = -1;
        try {
            fileSystem_.remove(track.path);
        } catch (...) {
        }
    }
    try {
        fileSystem_.removeDirectory(directory_);
    } catch (...) {
    }
}

void AudioCleanupSpool::append(const SavedAudioChunk& chunk, Track& track, const CoreMediaFileSystem& fileSystem,
                               const std::function<void()>& check) {
    check();
    // The rate must be 48 kHz because all positions are computed with 48 frames per millisecond.
    // The channel count is fixed by the first chunk, since a change midway would alter the frame
    // size and shift every later file offset.
    if (track.ended || chunk.sampleRate != 48000 || (chunk.channels != 1 && chunk.channels != 2) ||
        (track.channels && *track.channels != chunk.channels)) {
        throw Failure("Unsupported cleanup audio.");
    }
    // assemble() reads the microphone file with a fixed channel count of one.
    if (track.source == "microphone" && chunk.channels != 1) throw Failure("Cleanup needs mono microphone audio.");
    const std::int64_t frames = chunk.frames();
    // Position within the track, not on the recording timeline: a chunk starting at 30 ms in a
    // track with offset 10 ms lands at frame 960.
    const double exact = (chunk.startMs - track.offsetMs) * 48.0;
    if (!std::isfinite(exact)) throw Failure(unsupportedTiming);
    const std::int64_t at = framesAtHalfUp(exact);
    // The byte count must match the frame count, and a chunk holds 1 to 4,800 frames. It may not
    // start before the end of what is written, so chunks come in order and never overlap. Its end,
    // counted on the recording timeline, must stay within the maximum length, and its start must
    // fall within 0.001 of a whole frame.
    if (static_cast<std::int64_t>(chunk.pcm.size()) != frames * chunk.channels * 2 || frames < 1 ||
        frames > maximumWriteFrames || at < track.frames ||
        at + frames + track.offsetFrames > AudioCleanupResult::maximumFrames ||
        std::fabs(exact - static_cast<double>(at)) > 0.001) {
        throw Failure(unsupportedTiming);
    }
    track.channels = chunk.channels;
    const std::int64_t frameBytes = std::int64_t{2} * chunk.channels;
    if (at > track.frames) {
        std::vector<std::uint8_t> zeros;
        // Fills the gap in pieces, so a long silence needs little memory and can be cancelled
        // midway. A gap of 10,000 frames is written as 4,800, 4,800 and 400.
        while (track.frames < at) {
            check();
            const std::int64_t count = std::min(at - track.frames, maximumWriteFrames);
            zeros.assign(static_cast<std::size_t>(count * frameBytes), 0);
            fileSystem.write(track.descriptor, zeros, track.frames * frameBytes);
            track.frames += count;
        }
    }
    fileSystem.write(track.descriptor, chunk.pcm, at * frameBytes);
    // Advanced only after the write has returned, so the count never includes frames that failed
    // to reach the file.
    track.frames = at + frames;
}

const AudioCleanupInput* AudioCleanupSpool::input(const std::string& source) const {
    for (const AudioCleanupInput& candidate : inputs_) {
        if (candidate.source == source) return &candidate;
    }
    return nullptr;
}

// Returns `padded` frames, of which the first `count` come from the file and the rest stay zero;
// `count` must not exceed `padded`, or the loop would write past the vector. The cache is kept per
// descriptor, so alternating between the two tracks does not discard either one's bytes.
std::vector<float> AudioCleanupSpool::read(std::int32_t descriptor, std::int64_t start, std::int64_t count,
                                           int channels, std::int64_t padded, std::int64_t available) {
    const std::int64_t frameBytes = std::int64_t{2} * channels;
    const std::int64_t wanted = count * frameBytes;
    const std::int64_t offset = start * frameBytes;
    ReadAhead& ahead = readAhead_[descriptor];
    const auto held = static_cast<std::int64_t>(ahead.bytes.size());
    if (offset < ahead.offset || offset + wanted > ahead.offset + held) {
        // Blocks are asked for in order, so one large read serves the next many.
        ahead.offset = offset;
        ahead.bytes.clear();
        // Asks for a full read-ahead but stops at the available frames, so bytes still being
        // written are never cached. A full piece holds 1,092 whole mono blocks of 960 bytes.
        const std::int64_t target =
            std::min(std::max(wanted, readAheadBytes - readAheadBytes % frameBytes), available * frameBytes - offset);
        ahead.bytes.reserve(static_cast<std::size_t>(target));
        // A short read is enough once the wanted bytes are there. An empty one before that means
        // the file is shorter than its recorded frame count.
        while (static_cast<std::int64_t>(ahead.bytes.size()) < wanted) {
            const auto at = static_cast<std::int64_t>(ahead.bytes.size());
            const auto piece = fileSystem_.read(descriptor, target - at, offset + at);
            if (piece.empty()) throw Failure(decodedAudioChanged);
            ahead.bytes.insert(ahead.bytes.end(), piece.begin(), piece.end());
        }
    }
    const std::uint8_t* bytes = ahead.bytes.data() + (offset - ahead.offset);
    std::vector<float> samples(static_cast<std::size_t>(padded * channels), 0.0f);
    for (std::size_t i = 0; i < static_cast<std::size_t>(wanted / 2); ++i) {
        // Samples are stored low byte first: bytes 0x00 0x80 form 0x8000, which is -32,768 as a
        // signed value and becomes -1.0.
        const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i]) |
                                                     static_cast<std::uint16_t>(bytes[2 * i + 1] << 8));
        samples[i] = static_cast<float>(value) * (1.0f / 32768.0f);
    }
    return samples;
}

AudioCleanupBlock AudioCleanupSpool::block(std::int64_t position) {
    const AudioCleanupInput* microphone = input("microphone");
    const AudioCleanupInput* system = input("system-audio");
    if (closed_ || !microphone || !system || !tracks_.contains("microphone") || !tracks_.contains("system-audio") ||
        position < 0 || position >= microphone->frames) {
        throw Failure(decodedAudioChanged);
    }
    return assemble(position, Decoded{microphone->frames, microphone->channels, true},
                    Decoded{system->frames, system->channels, true});
}

std::optional<AudioCleanupBlock> AudioCleanupSpool::follow(std::int64_t position,
                                                           const std::function<bool()>& stopped) {
    if (closed_ || position < 0) throw Failure(decodedAudioChanged);
    // End of the matching computer audio, counted in that track's own frames. With offsets of 960
    // for the microphone and 480 for the system, position 0 needs 960 system frames. A negative
    // result means the block ends before that track starts, so only its channel count must be
    // known.
    const std::int64_t referenceEnd =
        position + tracks_.at("microphone").offsetFrames - tracks_.at("system-audio").offsetFrames + blockFrames;
    MutexLock guard(lock_);
    for (;;) {
        // Called with lock_ held, so `stopped` has to be quick: publish() waits meanwhile.
        if (stopped && stopped()) return std::nullopt;
        const Decoded microphone = decoded_.at("microphone");
        const Decoded system = decoded_.at("system-audio");
        if (microphone.ended && position >= microphone.frames) return std::nullopt;
        // Written bytes never change, so a block whose frames are all
        // written is the block the finished spool gives.
        if ((microphone.ended || microphone.frames >= position + blockFrames) && system.channels &&
            (system.ended || system.frames >= referenceEnd)) {
            // The file reads in assemble() happen without the lock, so the filling thread can go
            // on publishing. The two copies taken above stay valid, because frame counts only
            // grow.
            guard.unlock();
            return assemble(position, microphone, system);
        }
        guard.waitFor(decodedMore_, std::chrono::milliseconds(20));
    }
}

AudioCleanupBlock AudioCleanupSpool::assemble(std::int64_t position, const Decoded& microphone, const Decoded& system) {
    const Track& microphoneTrack = tracks_.at("microphone");
    const Track& systemTrack = tracks_.at("system-audio");
    AudioCleanupBlock block;
    block.microphone = read(microphoneTrack.descriptor, position, std::min(microphone.frames - position, blockFrames),
                            1, blockFrames, microphone.frames);
    block.frame = position + microphoneTrack.offsetFrames;
    block.channels = *system.channels;
    const std::int64_t start = block.frame - systemTrack.offsetFrames;
    const std::int64_t end = std::min(start + blockFrames, system.frames);
    // Cuts the block to the part the system track covers. With system offset 240 and microphone
    // offset 0, position 0 gives start -240 and from 0; the track's first 240 frames then go to
    // the second half of the reference. If the block lies wholly outside the track, from is not
    // below end and the zeros remain.
    const std::int64_t from = std::max<std::int64_t>(start, 0);
    block.reference.assign(static_cast<std::size_t>(blockFrames * block.channels), 0.0f);
    if (from < end) {
        const std::vector<float> samples =
            read(systemTrack.descriptor, from, end - from, block.channels, end - from, system.frames);
        std::copy(samples.begin(), samples.end(),
                  block.reference.begin() + static_cast<std::ptrdiff_t>((from - start) * block.channels));
    }
    return block;
}

}  // namespace orvane
