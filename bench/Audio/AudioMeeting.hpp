// A generated meeting shared by the audio benchmarks, one hour long at full
// size and five minutes by default: a stereo computer-audio WAV and a
// microphone that hears the user plus a 50 ms echo of that audio at half
// gain, Opus-encoded in WebM, with its manifest.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSize.hpp"
#include "CoreDomain/AudioFormats/PcmWaveFormat.hpp"
#include "CoreDomain/AudioFormats/WebMOpusMuxer.hpp"
#include "CoreJS/JSValue.hpp"
#include "CorePlatform/Audio/OpusPacketEncoder.hpp"
#include "support/SpeechLikeSignal.hpp"

namespace orvane::bench {

using Bytes = std::vector<std::uint8_t>;

// Samples per second and channel of the generated signals. The 2400-frame echo delay, the WAV
// header and the PCM buffer below spell the same rate out as plain numbers, so a change here has
// to reach them too.
inline constexpr std::size_t kCleanupRate = 48000;
// 480000 frames. Both tracks are built by repeating this one period, so a meeting length that
// isn't a multiple of ten seconds would leave the WAV shorter than its header says: the loop that
// writes it runs seconds / 10 times in whole numbers.
inline constexpr std::size_t kPeriodFrames = 10 * kCleanupRate;  // ten distinct seconds, repeated
// A whole number of periods.
inline std::size_t meetingSeconds() { return fullSize() ? 3600 : 300; }
// Names the meeting's folder and is also the manifest's id and the meetingId the benchmarks send,
// so these have to stay one value.
inline const std::string kBenchMeetingId = "2f0c5a8e-3d9b-4c71-9a55-0b3e7d1c6f42";

// Creates or empties the file and hands over the content in a single write call. The exception
// carries the path as its message.
inline void writeAll(const std::string& path, const Bytes& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A partial write counts as a failure just like -1, because the result must equal the full
    // size.
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) throw std::runtime_error(path);
    ::close(fd);
}

// One meeting: a stereo computer-audio WAV and a microphone that hears the
// user plus a 50 ms echo of that audio at half gain, Opus-encoded in WebM.
struct AudioMeeting {
    // The temporary folder that holds the library, the profile and the cache path the benchmarks
    // pass on. This object owns it and deletes it in the destructor.
    std::filesystem::path base;
    std::vector<float> render;   // mono mix of the computer audio, one period
    std::vector<float> capture;  // the microphone before encoding, one period

    AudioMeeting() {
        const std::size_t seconds = meetingSeconds();
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/orvane-cleanup-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
        // Resolves symbolic links, such as /tmp on macOS, so that paths built from base contain
        // none above it.
        base = std::filesystem::canonical(pattern);
        const auto meeting = base / "library" / kBenchMeetingId;
        std::filesystem::create_directories(meeting);
        std::filesystem::create_directories(base / "profile");

        const std::vector<float> left = orvane::test::speechLikeSignal(kPeriodFrames, 11, 0.05f);
        const std::vector<float> right = orvane::test::speechLikeSignal(kPeriodFrames, 12, 0.05f);
        const std::vector<float> voice = orvane::test::speechLikeSignal(kPeriodFrames, 13);
        render.resize(kPeriodFrames);
        capture.resize(kPeriodFrames);
        // Finished before the capture loop starts, because the first capture samples read the end
        // of this mix.
        for (std::size_t i = 0; i < kPeriodFrames; ++i) render[i] = (left[i] + right[i]) * 0.5f;
        for (std::size_t i = 0; i < kPeriodFrames; ++i) {
            // 2400 frames are 50 ms at 48 kHz. The index wraps: i = 0 reads render[477600], so the
            // end of one period echoes into the start of the next and the repeats join without a
            // gap. Adding kPeriodFrames first keeps the unsigned subtraction from going below
            // zero.
            capture[i] = voice[i] * 0.5f + 0.5f * render[(i + kPeriodFrames - 2400) % kPeriodFrames];
        }

        // The WAV: the stereo period repeated for the meeting.
        const std::int64_t frames = std::int64_t(seconds * kCleanupRate);
        // A frame is 4 bytes, two channels of 16 bits. Five minutes are 14,400,000 frames and
        // 57,600,000 data bytes.
        const auto header = orvane::PcmWaveFormat(2, 48000).header(frames * 4);
        Bytes period(kPeriodFrames * 4);
        for (std::size_t i = 0; i < kPeriodFrames; ++i) {
            // Scaling by 32767 keeps -1.0 to 1.0 inside the 16-bit range, and the cast drops the
            // fraction: 0.5 becomes 16383.
            const auto l = static_cast<std::int16_t>(left[i] * 32767);
            const auto r = static_cast<std::int16_t>(right[i] * 32767);
            // WAV samples are little-endian, left before right. A left sample of -2 is stored as
            // FE FF.
            period[4 * i] = std::uint8_t(l & 0xFF);
            period[4 * i + 1] = std::uint8_t((l >> 8) & 0xFF);
            period[4 * i + 2] = std::uint8_t(r & 0xFF);
            period[4 * i + 3] = std::uint8_t((r >> 8) & 0xFF);
        }
        const std::string wavPath = (meeting / "system-audio.wav").string();
        const int wavFile = ::open(wavPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Also reports a failed open: the descriptor is tested here, so the first put throws if
        // the file couldn't be created.
        const auto put = [&](const std::uint8_t* bytes, std::size_t count) {
            if (wavFile < 0 || ::write(wavFile, bytes, count) != ssize_t(count)) throw std::runtime_error(wavPath);
        };
        put(header.data(), header.size());
        // Writes 30 periods by default and 360 at full size, holding one period in memory instead
        // of the whole track.
        for (std::size_t n = 0; n < seconds / 10; ++n) put(period.data(), period.size());
        ::close(wavFile);
        const std::int64_t wavBytes = std::int64_t(header.size()) + frames * 4;

        // The microphone: the encoded period repeated, 500 packets of 20 ms each.
        orvane::OpusPacketEncoder encoder(96000);
        std::vector<Bytes> distinct = encoder.encode(orvane::PCMBuffer{48000, capture});
        Bytes webm = orvane::WebMOpusMuxer::header(1, 42, "orvane-bench");
        orvane::WebMOpusMuxer muxer(1000);
        const std::size_t packets = seconds * 50;
        for (std::size_t i = 0; i < packets; ++i) {
            // The packets repeat but their times go on: with 500 distinct packets, packet 500 is
            // packet 0 again, stamped 10000 ms. append gives back a cluster on some calls and
            // nothing on the others.
            if (auto cluster = muxer.append(distinct[i % distinct.size()], std::int64_t(i * 20))) {
                webm.insert(webm.end(), cluster->begin(), cluster->end());
            }
        }
        // Takes out the packets still held in the muxer; without it the end of the track would be
        // missing. It has to come before webm.size() goes into the manifest.
        if (auto cluster = muxer.flush()) webm.insert(webm.end(), cluster->begin(), cluster->end());
        writeAll((meeting / "microphone.webm").string(), webm);

        char endedAt[64];
        // Start time plus the length: 300 seconds give 10:05, 3600 give 11:00.
        std::snprintf(endedAt, sizeof endedAt, "2026-01-02T%02zu:%02zu:00.000Z", 10 + seconds / 3600,
                      seconds / 60 % 60);
        // Built after both tracks because it records their exact sizes in bytes.
        const orvane::JSValue manifest = orvane::JSValue::obj(
            {{"schemaVersion", orvane::JSValue(1)},
             {"id", orvane::JSValue(kBenchMeetingId)},
             {"title", orvane::JSValue("Bench meeting")},
             {"startedAt", orvane::JSValue("2026-01-02T10:00:00.000Z")},
             {"endedAt", orvane::JSValue(endedAt)},
             {"status", orvane::JSValue("completed")},
             {"captureMode", orvane::JSValue("all-system")},
             {"tracks", orvane::JSValue(orvane::JSValue::Array{
                            orvane::JSValue::obj({{"source", orvane::JSValue("microphone")},
                                                  {"file", orvane::JSValue("microphone.webm")},
                                                  {"mimeType", orvane::JSValue("audio/webm")},
                                                  {"bytes", orvane::JSValue(std::int64_t(webm.size()))},
                                                  {"startOffsetMs", orvane::JSValue(0)},
                                                  {"timing", orvane::JSValue("estimated-start")}}),
                            orvane::JSValue::obj({{"source", orvane::JSValue("system-audio")},
                                                  {"file", orvane::JSValue("system-audio.wav")},
                                                  {"mimeType", orvane::JSValue("audio/wav")},
                                                  {"bytes", orvane::JSValue(wavBytes)},
                                                  {"startOffsetMs", orvane::JSValue(0)},
                                                  {"timing", orvane::JSValue("native-timeline")}})})}});
        const std::string text = manifest.compact();
        writeAll((meeting / "manifest.json").string(), Bytes(text.begin(), text.end()));
    }
    ~AudioMeeting() {
        std::error_code ignored;
        // The error_code overload reports failure without throwing, which matters in a destructor.
        std::filesystem::remove_all(base, ignored);
    }

    static AudioMeeting& shared() {
        // Built on the first call and kept until the process exits, so the benchmarks share one
        // folder, including whatever an earlier one left in it. If the constructor throws, the
        // next call tries again.
        static AudioMeeting meeting;
        return meeting;
    }
};

}  // namespace orvane::bench
