// Throughput of the audio engines, as multiples of real time:
// the AEC3 bridge on one thread, and the saved-audio decoder on a long Opus
// WebM track (two hours at full size, ten minutes by default) beside raw
// libopus decoding of the same packets.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <opus.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSize.hpp"
#include "BenchTimers.hpp"
#include "CoreDomain/AudioFormats/WebMOpusMuxer.hpp"
#include "CoreDomain/AudioFormats/SavedAudioDecoder.hpp"
#include "CorePlatform/Audio/LibOpusDecoding.hpp"
#include "CorePlatform/Audio/OpusPacketEncoder.hpp"
#include "OrvaneAEC3/OrvaneAEC3.h"
#include "support/SpeechLikeSignal.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Measures how many seconds of audio are processed per second of wall-clock time, for an echo
// canceller and for Opus decoding. The decoding benchmarks share one generated track, which is
// kept both as packets in memory and as a WebM file, so the file decoder and raw libopus handle
// the same audio. Each loop adds up the audio it covered and reports the sum as a rate: 200 means
// 200 seconds of audio in one second.
constexpr size_t kRate = 48000;

void BM_AEC3Bridge(benchmark::State& state) {
    const size_t samples = 10 * kRate;
    const std::vector<float> render = orvane::test::speechLikeSignal(samples, 1, 0.1f);
    std::vector<float> capture(samples, 0.0f);
    // The captured signal is the played one at half strength and 1,920 samples later, which is 40
    // ms at 48 kHz, so the canceller has a real echo to work on. Starting at 1,920 also keeps the
    // unsigned index from going below zero.
    for (size_t i = 1920; i < samples; ++i) capture[i] = 0.5f * render[i - 1920];
    // One frame of 480 samples, 10 ms at 48 kHz; the step and the 0.01 s in the loop have to match
    // it.
    std::vector<float> out(480);
    OrvaneAEC3* aec = orvane_aec3_create();
    if (!orvane::bench::holds(state, aec != nullptr, "AEC3 could not start")) return;
    size_t at = 0;
    double audioSeconds = 0;
    for (auto _ : state) {
        orvane_aec3_process(aec, render.data() + at, capture.data() + at, out.data());
        benchmark::DoNotOptimize(out.data());
        // The 480,000 samples are a multiple of 480, so the position goes from 479,520 back to
        // exactly 0 and a frame does not read past the end.
        at = (at + 480) % samples;
        audioSeconds += 0.01;
    }
    orvane_aec3_destroy(aec);
    state.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AEC3Bridge)->UseRealTime()->MinTime(2.0);

// 20 ms packets: ten distinct seconds of encoded audio repeated, which costs
// the decoder the same as fresh audio and keeps set-up short.
struct LongTrack {
    // 50 packets of 20 ms make a second: 30,000 packets for ten minutes, 360,000 for two hours.
    const size_t packetCount = (orvane::bench::fullSize() ? 2 * 3600 : 600) * 50;
    std::vector<Bytes> packets;
    std::string path;
    std::int64_t bytes = 0;

    LongTrack() {
        orvane::OpusPacketEncoder encoder(96000);
        const std::vector<float> source = orvane::test::speechLikeSignal(10 * kRate, 2, 0.1f);
        std::vector<Bytes> distinct = encoder.encode(orvane::PCMBuffer{48000, source});
        for (size_t i = 0; i < packetCount; ++i) packets.push_back(distinct[i % distinct.size()]);

        // `mkstemps` writes the chosen name into this array, so it has to be writable. The 5 is
        // the length of ".webm", which stays unchanged.
        char pattern[] = "/tmp/orvane-bench-XXXXXX.webm";
        const int fd = mkstemps(pattern, 5);
        if (fd < 0) throw std::runtime_error("no temporary file");
        path = pattern;
        // Besides writing, this keeps count of the bytes, and the sum later tells the decoder the
        // size of the file.
        auto put = [&](const Bytes& b) {
            if (::write(fd, b.data(), b.size()) != ssize_t(b.size())) throw std::runtime_error("short write");
            bytes += std::int64_t(b.size());
        };
        put(orvane::WebMOpusMuxer::header(1, 42, "orvane-bench"));
        orvane::WebMOpusMuxer muxer(1000);
        // Packet i starts at i × 20 ms. `append` hands back a cluster only at times, so its result
        // is tested before it is written.
        for (size_t i = 0; i < packets.size(); ++i) {
            if (auto cluster = muxer.append(packets[i], std::int64_t(i * 20))) put(*cluster);
        }
        // Writes what the muxer still holds; without it the end of the track would be missing from
        // the file.
        if (auto cluster = muxer.flush()) put(*cluster);
        ::close(fd);
    }
    ~LongTrack() { std::remove(path.c_str()); }

    // Built by the first benchmark that asks for it, before its timed loop. The destructor runs at
    // program exit and deletes the file.
    static LongTrack& shared() {
        static LongTrack track;
        return track;
    }
};

void BM_SavedAudioDecoderLongWebM(benchmark::State& state) {
    LongTrack& track = LongTrack::shared();
    const int fd = ::open(track.path.c_str(), O_RDONLY | O_CLOEXEC);
    orvane::SavedAudioFile file;
    file.source = "microphone";
    file.isWAV = false;
    file.offsetMs = 0;
    file.bytes = track.bytes;
    // `pread` takes its offset with each call, so reads do not depend on a shared file position.
    // Near the end fewer bytes may arrive, and the buffer is cut to that number. The descriptor
    // has to stay open until decoding is done.
    file.read = [fd](std::int64_t offset, std::int64_t count) {
        Bytes out(static_cast<size_t>(count));
        const ssize_t n = ::pread(fd, out.data(), out.size(), off_t(offset));
        if (n < 0) throw std::runtime_error("read failed");
        out.resize(size_t(n));
        return out;
    };
    const orvane::LibOpusDecoding opus;
    double audioSeconds = 0;
    for (auto _ : state) {
        std::int64_t frames = 0;
        // The second callback only counts the frames of each chunk, so no decoded audio is
        // collected here.
        const orvane::DecodedSavedAudio result = orvane::SavedAudioDecoder::decode(
            file, &opus, [] {}, [&](const orvane::SavedAudioChunk& chunk) { frames += chunk.frames(); });
        benchmark::DoNotOptimize(frames);
        audioSeconds += double(result.frameCount) / kRate;
    }
    ::close(fd);
    state.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SavedAudioDecoderLongWebM)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_RawLibopusSamePackets(benchmark::State& state) {
    LongTrack& track = LongTrack::shared();
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
    // 5,760 samples are 120 ms at 48 kHz, the longest an Opus packet can be. The 20 ms packets
    // here fill 960 of them.
    std::vector<opus_int16> pcm(5760);
    double audioSeconds = 0;
    for (auto _ : state) {
        std::int64_t frames = 0;
        for (const Bytes& packet : track.packets) {
            // `opus_decode` returns the samples per channel, so with one channel the sum is the
            // number of frames. The final 0 turns off decoding of error-correction data.
            frames += opus_decode(decoder, packet.data(), opus_int32(packet.size()), pcm.data(), 5760, 0);
        }
        benchmark::DoNotOptimize(frames);
        audioSeconds += double(frames) / kRate;
    }
    opus_decoder_destroy(decoder);
    state.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
}
// A single iteration already goes through the whole track.
BENCHMARK(BM_RawLibopusSamePackets)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
