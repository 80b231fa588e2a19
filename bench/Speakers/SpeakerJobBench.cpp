// A two-hour speaker job (Opus WebM microphone and 16 kHz WAV computer audio,
// a completed transcript) with the diarizer double answering at once, in
// times realtime, beside the saved-audio decoder decoding the same two tracks
// alone, interleaved in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchTimers.hpp"
#include "CoreDomain/Library/LibraryFixtures.hpp"
#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Playback/MeetingAudioFixtures.hpp"
#include "CoreDomain/Playback/MeetingAudioRemuxCache.hpp"
#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "CoreDomain/AudioFormats/PcmWaveFormat.hpp"
#include "CoreDomain/Speakers/FluidAudioRuntime.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersJob.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersStore.hpp"
#include "CoreDomain/AudioFormats/SavedAudioDecoder.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "CorePlatform/Audio/LibOpusDecoding.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "support/SpeakerRuntimeInstall.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using library_fixtures::uuid;

// Both tracks take their length from this: 7,200 seconds of samples in the WAV and 7,200 × 50
// packets in the WebM. The transcript loop below does not use it; its 720 segments of 10 seconds
// cover two hours on their own, so a different length needs both places changed.
constexpr double kSeconds = 7'200;
constexpr int kRate = 16'000;

// Two hours of mono 16 kHz PCM16, written a second at a time.
std::int64_t writeLongWav(const fs::path& path) {
    // The cast comes first so that the product is formed in 64 bits: 7,200 × 16,000 samples × 2
    // bytes = 230,400,000 bytes. The size must be known before anything is written, because the
    // header that opens the file carries it.
    const std::int64_t dataBytes = static_cast<std::int64_t>(kSeconds) * kRate * 2;
    std::ofstream out(path, std::ios::binary);
    const auto header = PcmWaveFormat(1, kRate).header(dataBytes);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    std::vector<char> second(kRate * 2);
    // 31 is odd, so the truncated bytes run through all 256 values before repeating. The same
    // second is then written 7,200 times, which keeps memory use at 32,000 bytes.
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<char>(i * 31 + 7);
    for (int s = 0; s < static_cast<int>(kSeconds); ++s)
        out.write(second.data(), static_cast<std::streamsize>(second.size()));
    // The length of header and samples together, which the caller records as the size of the track
    // in the manifest.
    return static_cast<std::int64_t>(header.size()) + dataBytes;
}

// Wraps a file on disk as the random-access source the decoder pulls from. The stream sits behind
// a shared pointer because the read callback must be copyable and a stream is not; the file stays
// open until the last copy of the callback is gone.
SavedAudioFile openFile(const fs::path& path, const std::string& source, bool isWAV) {
    auto stream = std::make_shared<std::ifstream>(path, std::ios::binary);
    SavedAudioFile file;
    file.source = source;
    file.isWAV = isWAV;
    file.bytes = static_cast<std::int64_t>(fs::file_size(path));
    file.read = [stream](std::int64_t offset, std::int64_t count) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
        // A read that reached the end of the file leaves the stream in a failed state, in which
        // seekg and every later read would do nothing. Clearing first lets the decoder go back to
        // an earlier offset.
        stream->clear();
        stream->seekg(offset);
        stream->read(reinterpret_cast<char*>(bytes.data()), count);
        // Near the end fewer bytes arrive than were asked for: with 100 left and 4,096 requested,
        // the result holds 100. At or past the end it is empty.
        bytes.resize(static_cast<std::size_t>(stream->gcount()));
        return bytes;
    };
    return file;
}

// Builds one library folder, then in each iteration runs a whole job over it and decodes the same
// two files directly. All files, stores and the runtime are set up before the loop, so neither sum
// includes them.
void BM_TwoHourJobAgainstDecoding(benchmark::State& state) {
    test::TempFolder folder("orvane-speaker-job-bench");
    // Symbolic links in the temporary path are resolved once, here, so the library and the cache
    // derived from it share one real parent folder.
    const std::string base = fs::canonical(folder.path()).string();
    const std::string root = base + "/library";
    const std::string meetingId = uuid(1);
    const fs::path meeting = fs::path(root) / meetingId;
    fs::create_directories(meeting);
    PosixCoreFileSystem files;
    // 7,200 × 50 makes 360,000 packets, which over two hours is one for every 20 ms. The returned
    // value goes into the manifest as the size of this track, so the file has to be written before
    // the manifest.
    const auto mic = test::writeRecordedWebM(meeting / "microphone.webm", static_cast<int>(kSeconds * 50),
                                             [](int n) { return std::optional(test::silentOpusPacket(n)); });
    const auto sys = writeLongWav(meeting / "system-audio.wav");
    JSObject manifest = library_fixtures::manifestOf(meetingId);
    manifest.set("endedAt", JSValue("2026-03-01T12:00:00.000Z"));
    manifest.set("tracks",
                 JSValue(JSValue::Array{test::MeetingLibraryFixture::track("microphone", "microphone.webm",
                                                                           "audio/webm", mic, 0.0, "estimated-start"),
                                        test::MeetingLibraryFixture::track("system-audio", "system-audio.wav",
                                                                           "audio/wav", sys, 0.0, "native-timeline")}));
    library_fixtures::writeFile(meeting / "manifest.json", JSValue(manifest).pretty());
    JSValue::Array segments;
    // Segment i starts at i × 10,000 ms, so the last one, i = 719, starts at 7,190,000 ms and the
    // text reaches across the whole recording.
    for (int i = 0; i < 720; ++i)
        segments.push_back(library_fixtures::segment(std::to_string(i + 1), i * 10'000.0, "Hello there"));
    library_fixtures::writeFile(meeting / "transcript.json",
                                library_fixtures::transcriptOf(meetingId, segments).compact());

    test::SpeakerRuntimeInstall install(test::builtPath(ORVANE_FAKE_DIARIZER));
    // The answer is a single one-second segment however long the audio is, so the time measured
    // belongs to the work around the diarizer.
    install.runScenario(R"({"segments":[{"startSeconds":0,"endSeconds":1,"speakerId":"A"}]})");
    // The number ranges are kept apart so that no two ids coincide: 1 for the meeting, from 50 for
    // the jobs and from 700 for whatever the stores, the runtime and the job ask for.
    int next = 700;
    const auto makeID = [&next] { return uuid(next++); };
    const auto now = [] { return std::int64_t{1'772'370'000'000}; };
    PosixProcessRunner runner;
    auto revisions = std::make_shared<TranscriptRevisionStore>(root, files, now, makeID);
    auto library = std::make_shared<MeetingLibraryStore>(root, files, revisions, now, makeID);
    auto audio = std::make_shared<MeetingAudioStore>(root, files,
                                                     std::make_shared<MeetingAudioRemuxCache>(base + "/cache", files));
    auto store = std::make_shared<MeetingSpeakersStore>(root, files, library);
    auto runtime = std::make_shared<FluidAudioRuntime>(
        FluidAudioConfiguration{install.manifestPath(), install.scratch(), 900'000, true}, files, runner, makeID);
    const auto opus = std::make_shared<LibOpusDecoding>();
    // The job context takes shared pointers, but both objects live on this stack frame, so the
    // deleters do nothing. They must outlive every job that uses them, which holds because they
    // are declared before the loop.
    auto shared = std::shared_ptr<const PosixCoreFileSystem>(&files, [](const PosixCoreFileSystem*) {});
    auto sharedRunner = std::shared_ptr<const PosixProcessRunner>(&runner, [](const PosixProcessRunner*) {});

    double job = 0;
    double decode = 0;
    int jobNumber = 50;
    // The timer is not paused here, so the time the framework prints per iteration covers the job
    // and the decoding together. Only the counters, built from separate clocks, tell the two
    // apart.
    for (auto _ : state) {
        SpeakerJobContext context;
        context.library = library;
        context.audio = audio;
        context.store = store;
        context.runtime = runtime;
        context.fileSystem = shared;
        context.runner = sharedRunner;
        context.converter = test::builtPath(ORVANE_AUDIO_CONVERT);
        context.opus = opus;
        context.scratchDirectory = install.scratch();
        context.nowMs = now;
        context.makeID = makeID;
        // The last callback writes here by reference, so this must live longer than the job; it is
        // declared first and therefore destroyed last.
        std::optional<JSValue> ended;
        auto started = std::chrono::steady_clock::now();
        auto speakerJob = std::make_shared<MeetingSpeakersJob>(
            uuid(jobNumber++), SpeakerJobRequest{meetingId, std::nullopt, std::nullopt, std::nullopt}, context, 1800,
            [](MeetingSpeakersJob&) {},
            [&ended](MeetingSpeakersJob&, const std::optional<JSValue>& attempt) { ended = attempt; });
        speakerJob->begin();
        // If no attempt has been delivered when the wait returns, `ended` is still empty and the
        // check below fails with "no attempt".
        speakerJob->waitUntilDone(std::chrono::steady_clock::now() + std::chrono::hours(1));
        job += bench::seconds(started);
        const JSValue* status = ended ? (*ended)["status"] : nullptr;
        // An attempt that ended in any other status must not count as a speed. Returning skips the
        // counters, so a failed job yields no figures.
        if (!bench::holds(state, status && *status == JSValue("completed"),
                          [&] { return "the job did not complete: " + (ended ? ended->compact() : "no attempt"); }))
            return;

        started = std::chrono::steady_clock::now();
        // The tracks are decoded one after the other on this thread, so the baseline is the sum of
        // both and not the slower of the two.
        for (const auto& [path, source, isWAV] : {std::tuple{meeting / "microphone.webm", "microphone", false},
                                                  std::tuple{meeting / "system-audio.wav", "system-audio", true}}) {
            std::int64_t bytes = 0;
            SavedAudioDecoder::decode(
                openFile(path, source, isWAV), opus.get(), [] {},
                [&bytes](const SavedAudioChunk& chunk) { bytes += static_cast<std::int64_t>(chunk.pcm.size()); });
            benchmark::DoNotOptimize(bytes);
        }
        decode += bench::seconds(started);
    }
    const double runs = static_cast<double>(state.iterations());
    // Audio seconds over seconds spent: two jobs that take 40 seconds together give 7,200 × 2 / 40
    // = 360 times realtime.
    state.counters["jobRealtime"] = kSeconds * runs / job;
    state.counters["decodeRealtime"] = kSeconds * runs / decode;
    // Decode time over job time, so higher is better: 0.5 means the job takes twice as long as
    // decoding alone.
    state.counters["jobVsDecode"] = decode / job;
    state.counters["jobSeconds"] = job / runs;
}

BENCHMARK(BM_TwoHourJobAgainstDecoding)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
