// Re-transcription of the generated meeting through the speech
// double, which answers at once, beside decoding the same two tracks alone,
// both as multiples of real time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoreDomain/Library/MeetingLibraryHandler.hpp"
#include "CoreDomain/Playback/PlaybackHandler.hpp"
#include "CoreDomain/AudioFormats/SavedAudioDecoder.hpp"
#include "CoreDomain/Transcription/TranscriptionHandler.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionsHandler.hpp"
#include "CorePlatform/Audio/LibOpusDecoding.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Processes/PosixHelperLauncher.hpp"
#include "BenchTimers.hpp"
#include "AudioMeeting.hpp"
#include "support/BuildPaths.hpp"

namespace {

using namespace orvane::bench;
using orvane::JSValue;

// The meeting with a completed transcript of one segment, and the speech
// double's scenario: ready, then every audio message taken as it comes.
AudioMeeting& transcribedMeeting() {
    AudioMeeting& meeting = AudioMeeting::shared();
    const auto folder = meeting.base / "library" / kBenchMeetingId;
    // The meeting is shared by the whole process, so the first caller writes both files and later
    // ones find them. The transcript's presence stands for the scenario too, so the two have to be
    // written together.
    if (!std::filesystem::exists(folder / "transcript.json")) {
        const JSValue transcript =
            JSValue::obj({{"schemaVersion", JSValue(1)},
                          {"sessionId", JSValue(kBenchMeetingId)},
                          {"providerId", JSValue("apple-speech")},
                          {"locale", JSValue("en-US")},
                          {"startedAt", JSValue("2026-01-02T10:00:00.000Z")},
                          {"status", JSValue("completed")},
                          {"segments", JSValue(JSValue::Array{JSValue::obj({{"id", JSValue("s1")},
                                                                            {"source", JSValue("microphone")},
                                                                            {"startMs", JSValue(1000)},
                                                                            {"endMs", JSValue(2000)},
                                                                            {"text", JSValue("Hello")},
                                                                            {"isFinal", JSValue(true)}})})}});
        const std::string text = transcript.compact();
        writeAll((folder / "transcript.json").string(), Bytes(text.begin(), text.end()));
        const std::string scenario =
            R"({"run": {"steps": [{"ready": {}}, {"serve": {"segments": [{"id": "r1", "source": "microphone", )"
            R"("startMs": 1000, "endMs": 2000, "text": "Hello again", "isFinal": true}]}}]}})";
        writeAll((meeting.base / "speech.json").string(), Bytes(scenario.begin(), scenario.end()));
    }
    return meeting;
}

void BM_ReprocessingMeeting(benchmark::State& state) {
    // Has to come before the environment variable below is set, because this call writes the
    // scenario file the variable names. A helper process inherits the environment it is started
    // with, so both have to be in place before the first transcription.
    AudioMeeting& meeting = transcribedMeeting();
    const std::size_t seconds = meetingSeconds();
    ::setenv("ORVANE_SPEECH_SCENARIO", (meeting.base / "speech.json").c_str(), 1);
    auto files = std::make_shared<orvane::PosixCoreFileSystem>();
    // Wall-clock milliseconds since the epoch. The revisions, library and transcription handlers
    // all get this same clock.
    const auto now = [] {
        return std::int64_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
    // Declared before the handlers because makeID refers to it: locals go away in reverse order,
    // so the counter outlasts them. Copies of makeID share it, so ids from different handlers
    // don't collide.
    int ids = 0;
    const auto makeID = [&ids] {
        char text[40];
        // The counter fills the first group in hexadecimal: the first id is
        // 00000001-0000-4000-8000-000000000000. That is 36 characters and a terminating zero,
        // which fits the 40 bytes.
        std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000", ++ids);
        return std::string(text);
    };
    auto revisions = std::make_shared<orvane::TranscriptRevisionsHandler>(files, now, makeID);
    auto library = std::make_shared<orvane::MeetingLibraryHandler>(files, revisions, now, "/nonexistent-home", makeID);
    auto playback = std::make_shared<orvane::PlaybackHandler>(files);
    auto work = std::make_shared<orvane::AudioWork>();
    orvane::CoreOutput output(-1);
    // Filled by position, so the order here has to follow the order of the struct's fields.
    const orvane::TranscriptionEnvironment environment{std::make_shared<orvane::PosixHelperLauncher>(),
                                                       orvane::test::builtPath(ORVANE_SPEECH_DOUBLE),
                                                       true,
                                                       orvane::SpeechProvider::apple(),
                                                       std::make_shared<orvane::LibOpusDecoding>(),
                                                       now,
                                                       makeID};
    // Works on the same playback, library and revisions objects created above, not on copies of
    // its own.
    auto handler =
        std::make_shared<orvane::TranscriptionHandler>(environment, playback, library, revisions, work, output);
    // Built once, since each iteration transcribes the same meeting with the same request.
    const JSValue params = JSValue::obj({{"store", JSValue("bench")},
                                         {"root", JSValue((meeting.base / "library").string())},
                                         {"cacheDirectory", JSValue((meeting.base / "cache").string())},
                                         {"meetingId", JSValue(kBenchMeetingId)},
                                         {"locale", JSValue("en-US")}});
    double audioSeconds = 0;
    for (auto _ : state) {
        // Called directly on the benchmark's thread, and the outcome is read from the returned
        // snapshot, so no promise is needed as in the cleanup benchmark.
        const auto result = handler->transcribe(params, nullptr);
        const JSValue* phase = result.snapshot["phase"];
        // The order of the tests matters: a missing phase, or one that isn't a string, gives a
        // null pointer and has to be ruled out before the comparison reads it.
        if (!orvane::bench::holds(state, phase && phase->string() && *phase->string() == "completed", [&] {
                return "reprocessing did not complete: " + result.snapshot.compact().substr(0, 300);
            }))
            break;
        // Reached after a completed run, so a failed one doesn't raise the rate.
        audioSeconds += double(seconds);
    }
    // Stopped before the playback handler, which it was given when it was built.
    handler->shutdown();
    playback->shutdown();
    // A rate over elapsed time: a 300-second meeting done in 1.5 seconds shows as 200.
    state.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    state.counters["audio_s"] = double(seconds);
}
// Measured in wall-clock time, because part of the work is done by a helper process whose
// processor time isn't this thread's.
BENCHMARK(BM_ReprocessingMeeting)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

// The saved-audio decoder alone over the same two tracks.
void BM_DecodeMeetingTracks(benchmark::State& state) {
    AudioMeeting& meeting = transcribedMeeting();
    const std::size_t seconds = meetingSeconds();
    const orvane::LibOpusDecoding opus;
    double audioSeconds = 0;
    for (auto _ : state) {
        // Each entry is a file name, the source name the decoder is told, and whether the file is
        // a WAV. The tuples need identical types to form one list, so a new entry has to keep this
        // shape.
        for (const auto& [name, source, wav] : {std::tuple{"microphone.webm", "microphone", false},
                                                std::tuple{"system-audio.wav", "system-audio", true}}) {
            const std::string path = (meeting.base / "library" / kBenchMeetingId / name).string();
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            orvane::SavedAudioFile file;
            file.source = source;
            file.isWAV = wav;
            file.bytes = std::int64_t(std::filesystem::file_size(path));
            // Keeps a copy of the descriptor's number, not ownership of it: the file has to stay
            // open until decode returns, and is closed after that.
            file.read = [fd](std::int64_t offset, std::int64_t count) {
                Bytes out(static_cast<std::size_t>(count));
                // pread takes its offset as an argument and leaves the file position alone, so the
                // decoder may ask for ranges in any order.
                const ssize_t n = ::pread(fd, out.data(), out.size(), off_t(offset));
                // Checked before the resize, where -1 cast to an unsigned size would become a huge
                // length.
                if (n < 0) throw std::runtime_error("read failed");
                // Cuts the buffer to what was read: asking for 4096 bytes with 1000 left returns
                // 1000, and a read at the end returns an empty vector.
                out.resize(std::size_t(n));
                return out;
            };
            std::int64_t frames = 0;
            // Decoded audio arrives in chunks that are counted and then dropped, so the
            // measurement covers reading and decoding without storing the result.
            orvane::SavedAudioDecoder::decode(
                file, &opus, [] {}, [&](const orvane::SavedAudioChunk& chunk) { frames += chunk.frames(); });
            // Uses the count, so the compiler can't treat the work that produced it as unneeded.
            benchmark::DoNotOptimize(frames);
            ::close(fd);
        }
        // Added once for both tracks, so the rate is in meeting time: five minutes count as 300
        // seconds, not 600. That keeps it comparable with the transcription figure above.
        audioSeconds += double(seconds);
    }
    state.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    state.counters["audio_s"] = double(seconds);
}
// One pass over the two tracks in wall-clock time, the same settings as the transcription
// benchmark.
BENCHMARK(BM_DecodeMeetingTracks)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
