/*
 * Decodes a saved WAV or WebM Opus track into timed PCM16 chunks of at most 100 ms and hands them
 * to the caller's write callback. decode() checks the offset, then runs wav() or webm() on one
 * Decoding object, which passes every chunk through emit() and gathers the first start, the end
 * and the frame total. Failures leave as SavedAudioDecodeError, except that exceptions from the
 * caller's check and write callbacks are wrapped in Passed and rethrown unchanged.
 */
#include "CoreDomain/AudioFormats/SavedAudioDecoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "CoreDomain/AudioFormats/MeetingAudioRemuxError.hpp"
#include "CoreDomain/AudioFormats/WebMOpusDemuxer.hpp"
#include "CoreDomain/AudioFormats/OpusPacketClock.hpp"

namespace orvane {

namespace {

using Code = SavedAudioDecodeError::Code;

constexpr double kLongestTimelineMs = 28'800'000;  // 8 hours
constexpr std::int64_t kReadBlockBytes = 1'048'576;
constexpr int kWebMRate = 48000;
// 100 ms at 48 kHz.
constexpr std::int64_t kWebMChunkFrames = 4800;

const char* const kTimingInvalid =
    "The saved audio has invalid or unsupported timing, duration, or sample data. Reprocessing stopped.";
const char* const kAppAudioTiming =
    "The saved app-audio timing cannot be represented accurately. Reprocessing stopped.";
const char* const kCannotDecode =
    "This app cannot decode the saved audio. Your recording and original transcript are unchanged.";
const char* const kNoAudio = "The saved track has no decodable audio. Your original transcript is unchanged.";
const char* const kCouldNotRead =
    "The saved audio could not be read for reprocessing. Your original audio and transcript are unchanged. Reload the "
    "meeting and try again.";
const char* const kUnsupportedCodec =
    "Reprocessing supports Orvane PCM16 WAV and Chromium Opus WebM recordings. This saved codec is not supported.";
const char* const kUnsupportedFormat =
    "This saved audio format is not supported for reprocessing. Use 16 or 48 kHz mono or stereo audio.";
const char* const kWebMTiming =
    "This WebM recording uses unsupported packet timing or audio trimming. Reprocessing stopped without changing "
    "your original transcript.";
const char* const kCouldNotDecode =
    "The saved audio could not be decoded for processing. Your original recording is unchanged.";
// decode() compares this with the message of a MeetingAudioRemuxError, so the wording must match
// the thrown text exactly.
const char* const kFileChanged = "The original recording changed during playback preparation.";

// Carries an error of the caller's own callbacks through the decoder and the
// demuxer so that it comes back untouched.
struct Passed {
    std::exception_ptr error;
};

// Each byte is widened before shifting, so a top byte of 0x80 or more doesn't shift into the sign
// bit of an int.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

struct Format {
    int sampleRate;
    int channels;
};

class Decoding {
public:
    // The file and both callbacks are kept by reference and must outlive this object.
    Decoding(const SavedAudioFile& file, const std::function<void()>& check,
             const std::function<void(const SavedAudioChunk&)>& write)
        : file(file), callerCheck(check), callerWrite(write) {}

    // Without the wrapper, the catch-all handlers further up would replace the caller's exception,
    // such as a cancellation, with a decode error.
    void check() {
        try {
            if (callerCheck) callerCheck();
        } catch (...) {
            throw Passed{std::current_exception()};
        }
    }

    void emit(const SavedAudioChunk& chunk) {
        if (chunk.source == "system-audio") {
            // App audio must start on a whole 48 kHz frame: a start of 0.5 ms is frame 24 and
            // passes, 0.01 ms is 0.48 and is refused.
            const double frames = chunk.startMs * 48.0;
            if (std::fabs(frames - std::round(frames)) > 0.0001)
                throw SavedAudioDecodeError(Code::timingInvalid, kAppAudioTiming);
        }
        try {
            if (callerWrite) callerWrite(chunk);
        } catch (...) {
            throw Passed{std::current_exception()};
        }
        // Totals change only after the write has returned, so a chunk whose write throws isn't
        // counted. The optional keeps a first start of 0 distinct from no chunk at all.
        if (!firstStartMs) firstStartMs = chunk.startMs;
        endMs = chunk.endMs();
        frameCount += chunk.frames();
    }

    Format wav();
    Format webm(const OpusDecoding& opus, bool& trackSeen);

    const SavedAudioFile& file;
    const std::function<void()>& callerCheck;
    const std::function<void(const SavedAudioChunk&)>& callerWrite;
    std::optional<double> firstStartMs;
    double endMs = 0;
    std::int64_t frameCount = 0;
};

// Accepts only the plain 44-byte header whose sizes agree with the file's length, then reads the
// data in large blocks and emits it in 100 ms chunks.
Format Decoding::wav() {
    const std::vector<std::uint8_t> header = file.read(0, 44);
    if (header.size() != 44) throw SavedAudioDecodeError(Code::sourceReadFailed, kCouldNotRead);
    const std::uint8_t* h = header.data();
    const std::uint16_t channels = le16(h + 22);
    const std::uint32_t sampleRate = le32(h + 24);
    const std::uint16_t blockAlign = le16(h + 32);
    const std::uint32_t dataBytes = le32(h + 40);
    // Besides the format, this proves that blockAlign is not zero, which the divisions below rely
    // on. Both length fields must match the file exactly, so trailing chunks or a cut-off file are
    // refused.
    const bool valid = std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVEfmt ", 8) == 0 && le32(h + 16) == 16 &&
                       le16(h + 20) == 1 && le16(h + 34) == 16 && channels != 0 &&
                       blockAlign == std::uint32_t(channels) * 2 &&
                       std::uint64_t(le32(h + 28)) == std::uint64_t(channels) * sampleRate * 2 &&
                       std::memcmp(h + 36, "data", 4) == 0 && std::int64_t(le32(h + 4)) + 8 == file.bytes &&
                       std::int64_t(dataBytes) + 44 == file.bytes;
    if (!valid) throw SavedAudioDecodeError(Code::sourceInitFailed, kUnsupportedCodec);
    if ((sampleRate != 48000 && sampleRate != 16000) || channels > 2) {
        throw SavedAudioDecodeError(Code::sourceInitFailed, kUnsupportedFormat);
    }

    const std::int64_t totalFrames = dataBytes / blockAlign;
    // Refuses a partial last frame and a track that would end, offset included, after the
    // eight-hour limit.
    if (dataBytes % blockAlign != 0 || file.offsetMs + double(totalFrames) * 1000.0 / sampleRate > kLongestTimelineMs) {
        throw SavedAudioDecodeError(Code::timingInvalid, kTimingInvalid);
    }
    const std::int64_t chunkFrames = sampleRate / 10;
    // Rounds the block down to whole chunks, so only the last chunk of the file can be short. For
    // 48 kHz stereo, 1,048,576 / 4 = 262,144 frames hold 54 chunks, giving 259,200 frames per
    // read.
    const std::int64_t blockFrames = chunkFrames * ((kReadBlockBytes / blockAlign) / chunkFrames);

    for (std::int64_t done = 0; done < totalFrames;) {
        check();
        const std::int64_t n = std::min(totalFrames - done, blockFrames);
        const std::vector<std::uint8_t> block = file.read(44 + done * blockAlign, n * blockAlign);
        // The loop below slices by frame index, so a short read must stop here.
        if (std::int64_t(block.size()) != n * blockAlign)
            throw SavedAudioDecodeError(Code::sourceReadFailed, kCouldNotRead);
        for (std::int64_t at = 0; at < n; at += chunkFrames) {
            const std::int64_t frames = std::min(chunkFrames, n - at);
            // The start is computed from the frame index rather than by adding up durations, which
            // keeps rounding errors from accumulating.
            SavedAudioChunk chunk{
                file.source, int(sampleRate), int(channels), file.offsetMs + double(done + at) * 1000.0 / sampleRate,
                std::vector<std::uint8_t>(block.begin() + at * blockAlign, block.begin() + (at + frames) * blockAlign)};
            emit(chunk);
        }
        done += n;
    }
    return Format{int(sampleRate), int(channels)};
}

// Stricter than the CAF layout: exactly 19 bytes, with pre-skip and output gain both zero, because
// this path applies neither trimming nor gain.
void validateOpusHead(const WebMOpusTrack& track) {
    const bool valid = [&] {
        if (!track.codecPrivate || track.codecPrivate->size() != 19) return false;
        const std::uint8_t* p = track.codecPrivate->data();
        return std::memcmp(p, "OpusHead", 8) == 0 && p[8] == 1 && std::uint64_t(p[9]) == track.channels &&
               le16(p + 10) == 0 && le16(p + 16) == 0 && p[18] == 0;
    }();
    if (!valid) throw SavedAudioDecodeError(Code::timingInvalid, kWebMTiming);
}

// Feeds demuxed packets through the clock and then the decoder. The callbacks share clock, decoder
// and channels, and the track callback must succeed before a packet is accepted.
Format Decoding::webm(const OpusDecoding& opus, bool& trackSeen) {
    WebMOpusDemuxer demuxer(file.bytes, file.read);
    OpusPacketClock clock(file.offsetMs);
    std::unique_ptr<OpusPacketDecoder> decoder;
    int channels = 0;
    demuxer.run(
        [&](const WebMOpusTrack& track) {
            validateOpusHead(track);
            channels = int(track.channels);
            // Whatever the factory throws, and a null result too, becomes the same init failure.
            try {
                decoder = opus.makeDecoder(channels);
            } catch (...) {
                throw SavedAudioDecodeError(Code::sourceInitFailed, kCannotDecode);
            }
            if (!decoder) throw SavedAudioDecodeError(Code::sourceInitFailed, kCannotDecode);
            trackSeen = true;
        },
        [&](std::span<const std::uint8_t> packet, double timestampMs) {
            if (!decoder) throw SavedAudioDecodeError(Code::timingInvalid, kWebMTiming);
            // Placement comes before decoding, because the decoder needs the packet's length in
            // frames.
            const OpusPacketClock::Placement placement = clock.place(packet, timestampMs);
            std::vector<std::uint8_t> pcm;
            try {
                pcm = decoder->decode(packet, placement.frames);
            } catch (...) {
                throw SavedAudioDecodeError(Code::decodeFailed, kCouldNotDecode);
            }
            const std::int64_t frameBytes = std::int64_t(channels) * 2;
            // The slices below use frame positions from the placement, so PCM of any other size
            // would put their iterators out of range or drop audio.
            if (std::int64_t(pcm.size()) != placement.frames * frameBytes) {
                throw SavedAudioDecodeError(Code::decodeFailed, kCouldNotDecode);
            }
            // Frames placed before the track's start are dropped.
            for (std::int64_t at = placement.startFrame < 0 ? -placement.startFrame : 0; at < placement.frames;
                 at += kWebMChunkFrames) {
                check();
                // A 5760-frame packet gives chunks of 4800 and 960. One placed at -480 with 960
                // frames starts at index 480 and gives a single 480-frame chunk at frame 0. The
                // clock's frames leave out the file offset, so it is added to the start time here.
                const std::int64_t frames = std::min(kWebMChunkFrames, placement.frames - at);
                SavedAudioChunk chunk{
                    file.source, kWebMRate, channels, double(placement.startFrame + at) / 48.0 + file.offsetMs,
                    std::vector<std::uint8_t>(pcm.begin() + at * frameBytes, pcm.begin() + (at + frames) * frameBytes)};
                emit(chunk);
            }
        },
        [&] { check(); });
    return Format{kWebMRate, channels};
}

}  // namespace

DecodedSavedAudio SavedAudioDecoder::decode(const SavedAudioFile& file, const OpusDecoding* opus,
                                            const std::function<void()>& check,
                                            const std::function<void(const SavedAudioChunk&)>& write) {
    // The finite test is needed on its own, since a NaN offset would pass both comparisons.
    if (!std::isfinite(file.offsetMs) || file.offsetMs < 0 || file.offsetMs >= kLongestTimelineMs) {
        throw SavedAudioDecodeError(Code::timingInvalid, kTimingInvalid);
    }
    Decoding decoding(file, check, write);
    // The order of the handlers matters: Passed is unwrapped before the catch-all can swallow it,
    // and decode errors keep their own code. Any other exception, such as one thrown by file.read,
    // is reported as a read failure.
    try {
        Format format{};
        if (file.isWAV) {
            format = decoding.wav();
        } else if (opus != nullptr) {
            bool trackSeen = false;
            format = decoding.webm(*opus, trackSeen);
            if (!trackSeen) throw SavedAudioDecodeError(Code::decodeFailed, kNoAudio);
        } else {
            throw SavedAudioDecodeError(Code::sourceInitFailed, kCannotDecode);
        }
        // Covers an empty data chunk, and a track whose packets were absent or lay wholly before
        // its start.
        if (decoding.frameCount < 1) throw SavedAudioDecodeError(Code::decodeFailed, kNoAudio);
        return DecodedSavedAudio{file.source,         decoding.firstStartMs, decoding.endMs,
                                 decoding.frameCount, format.sampleRate,     format.channels};
    } catch (const Passed& passed) {
        std::rethrow_exception(passed.error);
    } catch (const SavedAudioDecodeError&) {
        throw;
    } catch (const MeetingAudioRemuxError& error) {
        // A source that changed while being read counts as a read failure; other container errors
        // keep their sentence under decodeFailed.
        if (error.message == kFileChanged) throw SavedAudioDecodeError(Code::sourceReadFailed, kCouldNotRead);
        throw SavedAudioDecodeError(Code::decodeFailed, error.message);
    } catch (...) {
        throw SavedAudioDecodeError(Code::sourceReadFailed, kCouldNotRead);
    }
}

}  // namespace orvane
