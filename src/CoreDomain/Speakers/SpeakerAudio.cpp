/*
 * Collects the PCM chunks of one or two speaker tracks into WAV files in a private folder and
 * yields them as mono 16-bit audio at 16 kHz for analysis. `create` makes the folder, `append`
 * places chunks on each track's timeline with silence in the gaps, and `endTrack` completes a file
 * and may start its conversion early. Once all tracks have ended, `prepared` gives a path and
 * frame count, which `readPrepared` checks while streaming the samples. The lock guards the tracks
 * and running conversions but is released before waiting for a converter. `dispose` ends the
 * upload and removes the folder.
 */
#include "CoreDomain/Speakers/SpeakerAudio.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Ports/CoreReadAhead.hpp"
#include "CoreDomain/Ports/ProcessRunning.hpp"
#include "CoreDomain/AudioFormats/PcmWaveFormat.hpp"
#include "CoreDomain/Speakers/InstalledAsset.hpp"
#include "CoreDomain/Speakers/SpeakerCancellation.hpp"
#include "CoreDomain/Speakers/SpeakerFiles.hpp"
#include "CoreDomain/Speakers/SpeakerRuntimeError.hpp"
#include "CoreDomain/AudioFormats/SavedAudioDecoder.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace {

// A multiple of both frame sizes in use, 2 bytes for mono and 4 for stereo, so one write of
// silence holds whole frames.
constexpr std::size_t silenceBytes = 65'536;
// A first bound on a chunk's bytes. The limit of two seconds in `append` is tighter: at 48 kHz
// stereo it allows 96,000 frames, or 384,000 bytes.
constexpr std::size_t maximumChunkBytes = 524'288;
// Two hours, measured to the end of the track with its offset included.
constexpr double maximumTimelineMs = 7'200'000;
constexpr double largestWholeNumber = 9'007'199'254'740'991.0;
constexpr std::int64_t maximumPreparedBytes = 536'870'912;
// Two hours at 16 kHz: 7,200 s times 16,000 frames.
constexpr std::int64_t maximumPreparedFrames = 115'200'000;
constexpr int maximumChunkHeaders = 64;
// Ten seconds at 16 kHz, or 320,000 bytes of samples.
constexpr std::int64_t blockFrames = 160'000;
// Blocks read ahead at a time: 2.5 MB.
constexpr std::int64_t blocksPerTurn = 8;
constexpr double converterSeconds = 60;

const std::array<std::uint8_t, silenceBytes> zeros{};

[[noreturn]] void fail(const char* message) { throw SpeakerRuntimeError(message); }

void checkCancelled(const SpeakerCancellation& cancellation) {
    if (cancellation.isCancelled()) throw SpeakerRuntimeError::cancellation();
}

// Frames of `durationMs` at `rate`, rounded up.
std::int64_t expectedFrames(double durationMs, int rate) {
    // Rounding up keeps a partly filled last frame: 100.01 ms at 16 kHz is 1,600.16 frames and
    // becomes 1,601.
    return static_cast<std::int64_t>(std::ceil(durationMs * rate / 1000));
}

bool validTrack(const JSValue& track) {
    const JSValue* id = track["id"];
    const JSValue* source = track["source"];
    const JSValue* offset = track["offsetMs"];
    const JSValue* duration = track["durationMs"];
    if (id == nullptr || id->string() == nullptr || source == nullptr || source->string() == nullptr ||
        (*source->string() != "microphone" && *source->string() != "system-audio") || offset == nullptr ||
        !offset->number() || duration == nullptr || !duration->number())
        return false;
    const double offsetMs = *offset->number();
    const double durationMs = *duration->number();
    // Sixteen frames per millisecond at 16 kHz. A duration that rounds to no frame is refused:
    // 0.03 ms gives 0.48, which rounds to 0.
    const double preparedFrames = std::round(durationMs * 16);
    return std::isfinite(offsetMs) && offsetMs >= 0 && std::isfinite(durationMs) && durationMs > 0 &&
           preparedFrames >= 1 && preparedFrames <= largestWholeNumber && offsetMs + durationMs <= maximumTimelineMs;
}

// Built byte by byte, so the result does not depend on the host's byte order. The caller must have
// four bytes from `at` on.
std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}
std::uint16_t le16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}
bool tagIs(const std::vector<std::uint8_t>& bytes, std::size_t at, const char* tag) {
    return std::memcmp(bytes.data() + at, tag, 4) == 0;
}

// Any difference in identity, size or times counts as another content, so a file rewritten in
// place at the same length is noticed by its times.
bool sameContent(const CoreFileMetadata& a, const CoreFileMetadata& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modifiedMs == b.modifiedMs &&
           a.changedMs == b.changedMs;
}

}  // namespace

SpeakerAudio::SpeakerAudio(std::string directory, const CoreMediaFileSystem& fileSystem, const ProcessRunning& runner,
                           std::optional<std::string> converter, SpeakerCancellation& cancellation)
    : directory_(std::move(directory)),
      fileSystem_(fileSystem),
      runner_(runner),
      converter_(std::move(converter)),
      cancellation_(cancellation) {}

SpeakerAudio::~SpeakerAudio() {
    // The job disposes of the spool; this only keeps descriptors and
    // converters from leaking when it could not.
    stopConversions();
    // Ended and disposed tracks have already given up their descriptor, so this finds just the
    // tracks still being written.
    for (auto& [source, track] : tracks_) {
        if (track.descriptor) closeQuietly(fileSystem_, *track.descriptor);
    }
}

std::unique_ptr<SpeakerAudio> SpeakerAudio::create(const std::string& root, const std::vector<JSValue>& tracks,
                                                   const CoreMediaFileSystem& fileSystem, const ProcessRunning& runner,
                                                   std::optional<std::string> converter,
                                                   SpeakerCancellation& cancellation,
                                                   const std::function<std::string()>& makeID) {
    checkCancelled(cancellation);
    // `validTrack` runs on every track first; the line below may dereference the sources only
    // because a failure here leaves `valid` false.
    bool valid = std::all_of(tracks.begin(), tracks.end(), validTrack) &&
                 InstalledAsset::isCanonicalAbsolutePath(root) && !tracks.empty() && tracks.size() <= 2;
    // The source is both the map key and the file name, so two tracks of the same source would
    // collide.
    if (valid && tracks.size() == 2) valid = *tracks[0]["source"]->string() != *tracks[1]["source"]->string();
    if (!valid) fail("Speaker audio preparation options are invalid.");

    bool isPrivate = false;
    try {
        fileSystem.makeDirectory(root);
        // A root reached through a link has a different canonical path and is refused. The mode
        // test then wants no bits for group or others: 0700 passes, while 0750 leaves 050 and
        // fails.
        if (fileSystem.canonicalPath(root) == root) {
            const CoreFileMetadata metadata = fileSystem.metadata(root);
            isPrivate = metadata.isDirectory() && (metadata.mode & 077u) == 0 && metadata.owner == fileSystem.userID();
        }
    } catch (...) {
        isPrivate = false;
    }
    if (!isPrivate) fail("Speaker audio preparation requires private local storage.");

    std::optional<std::string> directory;
    // Only a name that is already taken is worth another identifier; any other failure would
    // repeat, so it ends the loop. A directory that exists is never adopted.
    for (int attempt = 0; attempt < 8 && !directory; ++attempt) {
        try {
            std::string identifier = makeID();
            // The hyphens go first so that twelve useful characters remain: 1b4e28ba-2fa1-11d2
            // gives 1b4e28ba2fa1.
            std::erase(identifier, '-');
            const std::string candidate = root + "/speaker-audio-" + identifier.substr(0, 12);
            fileSystem.createDirectory(candidate);
            directory = candidate;
        } catch (const CoreFileError& error) {
            if (error.code() != CoreFileError::exists) break;
        } catch (...) {
            break;
        }
    }
    if (!directory) fail("Speaker audio preparation requires private local storage.");

    std::unique_ptr<SpeakerAudio> spool(
        new SpeakerAudio(*directory, fileSystem, runner, std::move(converter), cancellation));
    // No other thread has the spool yet; the lock is for the analysis.
    MutexLock guard(spool->lock_);
    for (const JSValue& value : tracks) {
        Track track;
        track.id = *value["id"]->string();
        track.source = *value["source"]->string();
        track.offsetMs = *value["offsetMs"]->number();
        track.durationMs = *value["durationMs"]->number();
        // The file itself is created by the first chunk, so a track that receives none leaves
        // nothing on disk.
        track.path = *directory + "/" + track.source + ".wav";
        spool->tracks_.emplace(track.source, std::move(track));
    }
    return spool;
}

// Writes `count` frames of zeros at the track's end; zero or less writes nothing. The caller holds
// the lock and has set the descriptor and channels.
void SpeakerAudio::silence(Track& track, std::int64_t count) {
    const std::int64_t frameBytes = static_cast<std::int64_t>(*track.channels) * 2;
    // 32,768 frames for mono and 16,384 for stereo.
    const std::int64_t perWrite = static_cast<std::int64_t>(silenceBytes) / frameBytes;
    while (count > 0) {
        checkCancelled(cancellation_);
        const std::int64_t frames = std::min(perWrite, count);
        fileSystem_.write(*track.descriptor, std::span(zeros.data(), static_cast<std::size_t>(frames * frameBytes)),
                          PcmWaveFormat::headerBytes + track.frames * frameBytes);
        track.frames += frames;
        count -= frames;
        writeBack(track);
    }
}

void SpeakerAudio::writeBack(Track& track) {
    SpeakerFiles::writeBack(fileSystem_, *track.descriptor, track.writtenBack,
                            PcmWaveFormat::headerBytes + track.frames * *track.channels * 2);
}

std::optional<double> SpeakerAudio::exactFrame(double startMs, double offsetMs, int rate) {
    // Turns a time into a frame index within the track: 20 ms after the offset at 48 kHz is frame
    // 960.
    const double exact = (startMs - offsetMs) * rate / 1000;
    const double rounded = std::round(exact);
    // Allows for floating-point error but not for a time between frames: 0.01 ms at 16 kHz is 0.16
    // and is refused. The negated form also refuses NaN.
    if (!(std::fabs(rounded - exact) <= 0.001)) return std::nullopt;
    return rounded;
}

void SpeakerAudio::append(const SavedAudioChunk& chunk) {
    // Held through the file writes, so chunks are stored one after another and `dispose` cannot
    // take the descriptor in the middle of one.
    MutexLock guard(lock_);
    if (closed_) fail("Speaker audio upload is not available.");
    checkCancelled(cancellation_);
    const auto found = tracks_.find(chunk.source);
    const std::size_t bytes = chunk.pcm.size();
    if (found == tracks_.end() || found->second.ended || bytes < 2 || bytes > maximumChunkBytes ||
        (chunk.sampleRate != 16'000 && chunk.sampleRate != 48'000) || (chunk.channels != 1 && chunk.channels != 2) ||
        !std::isfinite(chunk.startMs) || bytes % (static_cast<std::size_t>(chunk.channels) * 2) != 0)
        fail("Invalid speaker audio chunk.");
    Track& track = found->second;
    const int rate = chunk.sampleRate;
    const std::int64_t frameBytes = static_cast<std::int64_t>(chunk.channels) * 2;
    const auto frames = static_cast<std::int64_t>(bytes) / frameBytes;
    const std::optional<double> placed = exactFrame(chunk.startMs, track.offsetMs, rate);
    const double rounded = placed.value_or(NAN);
    // The timing test below accepts gaps but no overlap with frames already stored, and lets a
    // chunk run up to a quarter second past this end, which is 4,000 frames at 16 kHz.
    const std::int64_t expected = expectedFrames(track.durationMs, rate);
    // Positions far outside the track cannot be written; they are refused
    // before they are turned into integers.
    if (frames > 2 * static_cast<std::int64_t>(rate) || !placed || !(rounded >= static_cast<double>(track.frames)) ||
        rounded + static_cast<double>(frames) > static_cast<double>(expected) + 0.25 * rate ||
        (track.sampleRate && (*track.sampleRate != rate || *track.channels != chunk.channels)))
        fail("Speaker audio has invalid timing or format.");
    const auto start = static_cast<std::int64_t>(rounded);
    try {
        // The first chunk fixes the rate and channels for the whole track. Its header states no
        // data yet; `endTrack` writes the real size over it.
        if (!track.descriptor) {
            track.descriptor = fileSystem_.createExclusive(track.path);
            track.sampleRate = rate;
            track.channels = chunk.channels;
            fileSystem_.write(*track.descriptor, PcmWaveFormat(chunk.channels, rate).header(0), 0);
        }
        // Fills the gap before the chunk, but never past the track's end. Afterwards the track's
        // end is the chunk's start, unless the chunk begins beyond the timeline.
        silence(track, std::min(expected, start) - track.frames);
        // Cuts off what runs past the end. With 16,000 frames expected, a chunk of 320 at 15,900
        // stores 100; one at 16,100 gives a negative count and stores nothing.
        const std::int64_t written = std::min(expected - start, frames);
        if (written >= 1) {
            fileSystem_.write(*track.descriptor,
                              std::span(chunk.pcm.data(), static_cast<std::size_t>(written * frameBytes)),
                              PcmWaveFormat::headerBytes + track.frames * frameBytes);
            track.frames += written;
            // Counts real audio without the filled silence, so `endTrack` can refuse a track that
            // consists of silence alone.
            track.receivedFrames += written;
            writeBack(track);
        }
    } catch (const SpeakerRuntimeError&) {
        // Keeps a cancellation raised while writing silence from being reported as a failed save.
        throw;
    } catch (...) {
        fail("Speaker audio could not be saved.");
    }
    checkCancelled(cancellation_);
}

void SpeakerAudio::endTrack(const std::string& source) {
    MutexLock guard(lock_);
    if (closed_) fail("Speaker audio upload is busy.");
    checkCancelled(cancellation_);
    const auto found = tracks_.find(source);
    if (found == tracks_.end() || found->second.ended || !found->second.descriptor || !found->second.sampleRate ||
        found->second.receivedFrames <= 0)
        fail("Speaker audio is empty or already ended.");
    Track& track = found->second;
    const int rate = *track.sampleRate;
    // Not negative, because `append` stops at the expected length. Up to a quarter second is
    // filled with silence: a track of 1,000 ms at 48 kHz needs at least 36,000 of its 48,000
    // frames.
    const std::int64_t missing = expectedFrames(track.durationMs, rate) - track.frames;
    if (static_cast<double>(missing) > 0.25 * rate) fail("Speaker audio ended before the saved timeline.");
    try {
        if (missing > 0) silence(track, missing);
        const std::int64_t dataBytes = track.frames * *track.channels * 2;
        // The size goes in once all samples are written, and the sync follows it, so both are
        // flushed before the track counts as ended.
        fileSystem_.write(*track.descriptor, PcmWaveFormat(*track.channels, rate).header(dataBytes), 0);
        fileSystem_.sync(*track.descriptor);
        fileSystem_.close(*track.descriptor);
    } catch (const SpeakerRuntimeError&) {
        throw;
    } catch (...) {
        fail("Speaker audio could not be saved.");
    }
    track.ended = true;
    track.descriptor.reset();
    // Mono audio at 16 kHz is used as it is. Other formats start converting now, so that the work
    // overlaps with the rest of the upload.
    if ((*track.channels != 1 || rate != 16'000) && converter_) {
        // A converter that cannot start now is started again by `prepared`,
        // which then reports its failure.
        try {
            conversions_.emplace(source, startConversion(track.path, convertedPath(source)));
        } catch (...) {
        }
    }
}

SpeakerAudio::Prepared SpeakerAudio::prepared(const std::string& source) {
    checkCancelled(cancellation_);
    Track track;
    {
        MutexLock guard(lock_);
        const auto found = tracks_.find(source);
        // Every track must have ended, not just the requested one.
        const bool complete =
            std::all_of(tracks_.begin(), tracks_.end(), [](const auto& entry) { return entry.second.ended; });
        if (closed_ || !complete || found == tracks_.end()) fail("Speaker audio preparation is incomplete.");
        // A copy, so the lock is free during the conversion. Waiting for a converter under the
        // lock would block `dispose` from stopping it.
        track = found->second;
    }
    std::string path = track.path;
    if (*track.channels != 1 || *track.sampleRate != 16'000) {
        path = convertedPath(source);
        convert(track);
    }
    // Rounds to the nearest frame where the stored file rounded up: 100.02 ms gives 1,600 here and
    // 1,601 in an unconverted file. The tolerance of one frame in `readPrepared` covers this.
    return {path, static_cast<std::int64_t>(std::round(track.durationMs * 16))};
}

std::string SpeakerAudio::convertedPath(const std::string& source) const {
    return directory_ + "/" + source + "-16k.wav";
}

SpeakerAudio::Conversion SpeakerAudio::startConversion(const std::string& input, const std::string& output) {
    ProcessRun run;
    run.executable = *converter_;
    // Asks for a WAVE file of little-endian 16-bit integers at 16 kHz with one channel, the one
    // format `readPrepared` accepts.
    run.arguments = {input, output, "-f", "WAVE", "-d", "LEI16@16000", "-c", "1"};
    run.timeoutSeconds = converterSeconds;
    run.terminateGraceSeconds = 0;
    const std::shared_ptr<RunningProcess> process = runner_.start(run);
    // The callback shares ownership of the process, so it stays valid until the registration is
    // removed after the wait.
    return {process, cancellation_.onCancel([process] { process->stop(); })};
}

void SpeakerAudio::convert(const Track& track) {
    checkCancelled(cancellation_);
    if (!converter_) fail("Speaker audio conversion is unavailable on this platform.");
    std::optional<Conversion> conversion;
    {
        MutexLock guard(lock_);
        // Taking the entry out of the map makes this call the one that waits for it;
        // `stopConversions` then no longer finds it. A second request for the same source converts
        // again.
        auto started = conversions_.extract(track.source);
        if (started) conversion = std::move(started.mapped());
    }
    if (!conversion) conversion = startConversion(track.path, convertedPath(track.source));
    const ProcessOutcome outcome = conversion->process->wait();
    conversion->remove();
    // Cancellation is tested as well as the outcome, because a converter may have finished
    // normally just before the cancel reached it.
    if (!outcome.status || *outcome.status != 0 || outcome.timedOut || outcome.overflow || outcome.launchFailed ||
        outcome.stopped || outcome.inputFailed || cancellation_.isCancelled())
        fail("Saved audio conversion failed or was cancelled.");
}

void SpeakerAudio::stopConversions() {
    std::map<std::string, Conversion> running;
    {
        MutexLock guard(lock_);
        // Taken out under the lock and awaited without it. A second call, such as the destructor's
        // after `dispose`, finds an empty map.
        running.swap(conversions_);
    }
    for (auto& [source, conversion] : running) {
        // Caught for each conversion, so a failure with one does not leave the next running.
        try {
            conversion.process->stop();
            conversion.process->wait();
            conversion.remove();
        } catch (...) {
        }
    }
}

std::int64_t SpeakerAudio::readPrepared(const std::string& path, std::int64_t expectedFrames,
                                        const CoreMediaFileSystem& fileSystem, SpeakerCancellation& cancellation,
                                        const std::function<void(std::span<const std::uint8_t>)>& write) {
    checkCancelled(cancellation);
    if (expectedFrames < 1 || expectedFrames > maximumPreparedFrames) fail("Invalid expected speaker audio duration.");
    std::int32_t descriptor = -1;
    CoreFileMetadata before;
    try {
        descriptor = fileSystem.openRead(path);
    } catch (...) {
        fail("Invalid prepared speaker audio.");
    }
    try {
        bool usable = false;
        try {
            // Asked of the open descriptor rather than the path, so it describes the file that is
            // actually read. The result is compared again at the end.
            before = fileSystem.metadata(descriptor);
            usable = before.isRegular() && before.links == 1 && before.size <= maximumPreparedBytes;
        } catch (...) {
        }
        // Thrown outside the inner try, whose catch-all would otherwise swallow it.
        if (!usable) fail("Invalid prepared speaker audio.");
        const std::int64_t size = before.size;
        const auto readAt = [&](std::int64_t offset, std::int64_t count) {
            std::vector<std::uint8_t> bytes;
            try {
                bytes = fileSystem.read(descriptor, count, offset);
            } catch (...) {
                fail("Truncated speaker WAV.");
            }
            // A short read is an error here, so the parsing below may index the bytes it asked
            // for.
            if (static_cast<std::int64_t>(bytes.size()) < count) fail("Truncated speaker WAV.");
            return bytes;
        };
        const std::vector<std::uint8_t> riff = readAt(0, 12);
        // The size field leaves out its own eight bytes: a file of 32,044 bytes must state 32,036.
        // Extra or missing bytes at the end are refused.
        if (!tagIs(riff, 0, "RIFF") || !tagIs(riff, 8, "WAVE") || static_cast<std::int64_t>(le32(riff, 4)) + 8 != size)
            fail("Invalid prepared speaker WAV.");

        std::int64_t offset = 12;
        bool hasFormat = false;
        std::optional<std::int64_t> dataOffset;
        std::int64_t dataBytes = 0;
        for (int headers = 0; offset < size && headers < maximumChunkHeaders; ++headers) {
            checkCancelled(cancellation);
            const std::vector<std::uint8_t> header = readAt(offset, 8);
            // Widened to 64 bits, so the sum below cannot wrap even for the largest size a header
            // can state.
            const std::int64_t bodySize = le32(header, 4);
            if (offset + 8 + bodySize > size) fail("Invalid speaker WAV chunk.");
            if (tagIs(header, 0, "fmt ")) {
                if (bodySize < 16 || bodySize > 1'024 || hasFormat) fail("Invalid speaker WAV format.");
                const std::vector<std::uint8_t> format = readAt(offset + 8, 16);
                // Plain PCM, one channel, 16,000 frames and 32,000 bytes per second, 2 bytes per
                // frame and 16 bits per sample; the fields must agree with each other.
                if (le16(format, 0) != 1 || le16(format, 2) != 1 || le32(format, 4) != 16'000 ||
                    le32(format, 8) != 32'000 || le16(format, 12) != 2 || le16(format, 14) != 16)
                    fail("Speaker WAV must be mono PCM16 at 16 kHz.");
                hasFormat = true;
            } else if (tagIs(header, 0, "data")) {
                // The format must come before the data, and there may be one of each. Chunks with
                // other tags are skipped.
                if (!hasFormat || dataOffset) fail("Invalid speaker WAV data.");
                dataOffset = offset + 8;
                dataBytes = bodySize;
            }
            // A chunk with an odd length is followed by a padding byte: a body of 5 advances by
            // 14.
            offset += 8 + bodySize + (bodySize % 2);
        }
        // One frame more or less than expected is accepted as rounding. The offset must also land
        // exactly on the file's end, which fails when the loop stopped at its limit of headers.
        const std::int64_t fileFrames = dataBytes / 2;
        if (!dataOffset || dataBytes % 2 != 0 || fileFrames < expectedFrames - 1 || fileFrames > expectedFrames + 1 ||
            offset != size)
            fail("Converted speaker audio does not match the saved duration.");

        // The next blocks are read while `write` takes these.
        const std::int64_t blocks = (expectedFrames + blockFrames - 1) / blockFrames;
        // The last block takes the remainder: 400,000 expected frames make blocks of 160,000,
        // 160,000 and 80,000.
        const auto framesOf = [&](std::int64_t index) {
            return std::min(blockFrames, expectedFrames - index * blockFrames);
        };
        CoreReadAhead::each(
            blocks, blocksPerTurn,
            [&](std::int64_t index) {
                const std::int64_t delivered = index * blockFrames;
                // A file one frame short may leave the last block empty: with 160,001 expected and
                // 160,000 present, block 1 reads nothing. A surplus frame is never read.
                const std::int64_t held = std::clamp<std::int64_t>(fileFrames - delivered, 0, framesOf(index));
                return held > 0 ? readAt(*dataOffset + 2 * delivered, 2 * held) : std::vector<std::uint8_t>();
            },
            [&](std::int64_t index, std::vector<std::uint8_t>& block) {
                checkCancelled(cancellation);
                // Fills a missing last frame with silence, so `write` receives exactly the
                // expected number of frames in total.
                block.resize(static_cast<std::size_t>(2 * framesOf(index)), 0);
                write(block);
            });
        bool steady = false;
        try {
            steady = sameContent(fileSystem.metadata(descriptor), before);
        } catch (...) {
        }
        // `write` has received all blocks by now, so the caller may rely on them only once this
        // function has returned.
        if (!steady) fail("Prepared speaker audio changed.");
    } catch (...) {
        closeQuietly(fileSystem, descriptor);
        throw;
    }
    closeQuietly(fileSystem, descriptor);
    return expectedFrames;
}

void SpeakerAudio::dispose() {
    std::vector<std::int32_t> descriptors;
    {
        MutexLock guard(lock_);
        // Set before anything is closed, so later calls to `append`, `endTrack` and `prepared` are
        // refused. The descriptors are emptied in the same step, which keeps the destructor from
        // closing them again.
        closed_ = true;
        for (auto& [source, track] : tracks_) {
            if (track.descriptor) descriptors.push_back(*track.descriptor);
            track.descriptor.reset();
        }
    }
    for (std::int32_t descriptor : descriptors) closeQuietly(fileSystem_, descriptor);
    // A converter still writing into the folder would make its removal fail.
    stopConversions();
    try {
        fileSystem_.metadata(directory_);
    } catch (...) {
        // The folder cannot be looked up, as after an earlier `dispose`, so there is nothing to
        // remove and this is not an error.
        return;
    }
    if (!SpeakerFiles::removeTree(directory_, fileSystem_)) fail("Speaker audio cleanup failed.");
}

}  // namespace orvane
