// Export and import over real recordings folders on the disk.
// - BM_BuildAgainstGet (export): a saved three-hour meeting (5,000 segments,
//   no analysis records) in a temporary recordings folder. Each iteration
//   reads it with the composition's `get` (the "library.get" path, the
//   baseline) and then runs the whole export `build` of the same meeting
//   with its lookups answering from memory; "vsBaseline" is build over get.
// - BM_ImportAgainstCopy (import): a finished meeting with two generated
//   1 GiB tracks (a WebM written by the recorder's muxer and a WAV file) and a
//   transcript. Each iteration imports it into an empty recordings folder
//   (copy, fsync, validation, publication), then copies the same two files
//   with a plain loop of 262,144-byte pread/pwrite and an fsync per file,
//   the two in alternating order;
//   "vsBaseline" is the copy loop's time over the import's (a speed, so at
//   least 0.8 is the target). Wall time: both are dominated by the disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchTimers.hpp"
#include "ComposedLibrary.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisStore.hpp"
#include "CoreDomain/Analysis/MeetingChaptersRecords.hpp"
#include "CoreDomain/Analysis/MeetingTopicsRecords.hpp"
#include "CoreDomain/Exchange/MeetingExport.hpp"
#include "CoreDomain/Exchange/MeetingImport.hpp"
#include "CoreDomain/CoreIdentifier.hpp"
#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "CoreDomain/Recording/PcmWaveFormat.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersStore.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptComposition.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/RecordedWebM.hpp"

namespace {

using namespace orvane;
namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'772'370'000'000;
const std::string kMeetingId = "2f0c5a8e-3d9b-4c71-9a55-0b3e7d1c6f42";

struct Scratch {
    fs::path path;
    explicit Scratch(const std::string& name) {
        path = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Scratch() { fs::remove_all(path); }
};

void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string manifest(const std::string& tracks) {
    return R"({"schemaVersion":1,"id":")" + kMeetingId +
           R"(","title":"Quarterly planning","startedAt":"2024-05-01T10:00:00.000Z","endedAt":"2024-05-01T13:00:00.000Z",)"
           R"("status":"completed","captureMode":"all-system","tracks":[)" + tracks + "]}";
}

std::string transcript(int segments, std::size_t textBytes) {
    std::string text = R"({"schemaVersion":1,"sessionId":")" + kMeetingId +
                       R"(","providerId":"apple-speech","locale":"en-US","startedAt":"2024-05-01T10:00:00.000Z",)"
                       R"("status":"completed","segments":[)";
    for (int i = 0; i < segments; ++i) {
        if (i > 0) text += ",";
        text += R"({"id":"seg-)" + std::to_string(i) + R"(","source":")" + (i % 3 ? "microphone" : "system-audio") +
                R"(","startMs":)" + std::to_string(i * 2'160) + R"(,"endMs":)" + std::to_string(i * 2'160 + 2'000) +
                R"(,"text":")" + std::string(textBytes, 'a') + R"(","isFinal":true})";
    }
    return text + "]}";
}

// The composition of a recordings folder over the real stores.
struct Composed : bench::ComposedLibrary {
    explicit Composed(const std::string& root) : ComposedLibrary(root, [] { return kNow; }) {}
    JSValue get() const { return JSValue(composition->get(JSObject{{"meetingId", JSValue(kMeetingId)}})); }
};

void BM_BuildAgainstGet(benchmark::State& state) {
    const Scratch scratch("orvane-bench-export");
    fs::create_directories(scratch.path / kMeetingId);
    writeText(scratch.path / kMeetingId / "manifest.json", manifest(""));
    writeText(scratch.path / kMeetingId / "transcript.json", transcript(5'000, 60));
    const Composed composed(scratch.path.string());
    const JSValue first = composed.get();
    const JSObject request{{"meetingId", JSValue(kMeetingId)},
                           {"transcriptSha256", *first["transcriptSha256"]},
                           {"format", JSValue("markdown")},
                           {"content", JSValue("transcript")}};
    double reading = 0;
    double building = 0;
    for (auto _ : state) {
        const double a = bench::threadSeconds();
        const JSValue detail = composed.get();
        const double b = bench::threadSeconds();
        MeetingExport exporter;
        exporter.detail = [&detail](const JSValue&) { return detail; };
        exporter.summary = [](const std::string&, const std::string&) { return JSValue(nullptr); };
        exporter.speakers = [](const std::string&) { return JSValue::obj({{"attempts", JSValue::Array{}}}); };
        exporter.chapters = [](const std::string&) { return JSValue::obj({{"attempts", JSValue::Array{}}}); };
        benchmark::DoNotOptimize(exporter.build(request));
        const double c = bench::threadSeconds();
        reading += b - a;
        building += c - b;
    }
    state.counters["getMs"] = 1'000 * reading / static_cast<double>(state.iterations());
    state.counters["buildMs"] = 1'000 * building / static_cast<double>(state.iterations());
    state.counters["vsBaseline"] = building / reading;
}

// A 1,030-byte Opus packet of one silent frame and its padding.
std::vector<std::uint8_t> paddedPacket(int) {
    std::vector<std::uint8_t> packet{0xFB, 0x41, 0xFF, 0xFF, 0xFF, 0xFF, 0x0A, 0xFF, 0xFE};
    packet.resize(packet.size() + 4 * 254 + 0x0A, 0);
    return packet;
}

std::int64_t writeWav(const fs::path& path, std::int64_t dataBytes) {
    const auto header = PcmWaveFormat(1, 16'000).header(dataBytes);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::int64_t at = ::pwrite(fd, header.data(), header.size(), 0);
    std::vector<char> block(1 << 20, 7);
    for (std::int64_t left = dataBytes; left > 0;) {
        const auto count = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size())));
        at += ::pwrite(fd, block.data(), count, at);
        left -= static_cast<std::int64_t>(count);
    }
    ::close(fd);
    return at;
}

// The plain copy of one file: positioned reads and writes of 262,144 bytes, then fsync.
void copyFile(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::vector<char> buffer(262'144);
    for (off_t at = 0;;) {
        const ssize_t count = ::pread(in, buffer.data(), buffer.size(), at);
        if (count <= 0) break;
        ::pwrite(out, buffer.data(), static_cast<std::size_t>(count), at);
        at += count;
    }
    ::fsync(out);
    ::close(out);
    ::close(in);
}

void BM_ImportAgainstCopy(benchmark::State& state) {
    const Scratch scratch("orvane-bench-import");
    const fs::path source = scratch.path / "source" / kMeetingId;
    fs::create_directories(source);
    constexpr std::int64_t gib = 1'073'741'824;
    const std::int64_t microphone =
        test::writeRecordedWebM(source / "microphone.webm", static_cast<int>(gib / 1'035), [](int n) {
            return std::optional(paddedPacket(n));
        });
    const std::int64_t system = writeWav(source / "system-audio.wav", gib - 44);
    writeText(source / "manifest.json",
              manifest(R"({"source":"microphone","file":"microphone.webm","mimeType":"audio/webm;codecs=opus","bytes":)" +
                       std::to_string(microphone) +
                       R"(,"startOffsetMs":0,"timing":"estimated-start"},{"source":"system-audio","file":"system-audio.wav",)"
                       R"("mimeType":"audio/wav","bytes":)" + std::to_string(system) +
                       R"(,"startOffsetMs":0,"timing":"native-timeline"})"));
    writeText(source / "transcript.json", transcript(200, 60));

    const fs::path recordings = scratch.path / "Recordings";
    const fs::path copies = scratch.path / "copies";
    double importing = 0;
    double copying = 0;
    int round = 0;
    for (auto _ : state) {
        fs::remove_all(recordings);
        fs::remove_all(copies);
        fs::create_directories(copies);
        ::sync();
        MeetingImport import;
        import.fileSystem = std::make_shared<PosixCoreFileSystem>();
        import.rootDirectory = recordings.string();
        import.savedMeeting = [&](const std::string&) { return Composed(recordings.string()).get(); };
        import.makeID = [] { return makeUUID(); };
        import.now = [] { return kNow; };
        import.stopped = [] { return false; };
        const auto importOnce = [&] {
            const auto a = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(import.importDirectory(source.string()));
            const double seconds = bench::seconds(a);
            ::sync();
            return seconds;
        };
        const auto copyOnce = [&] {
            const auto b = std::chrono::steady_clock::now();
            copyFile(source / "microphone.webm", copies / "microphone.webm");
            copyFile(source / "system-audio.wav", copies / "system-audio.wav");
            const double seconds = bench::seconds(b);
            ::sync();
            return seconds;
        };
        // Which runs first alternates, so neither always meets the other's
        // dirty pages or a colder cache.
        double imported = 0;
        double copied = 0;
        if (round++ % 2 == 0) {
            imported = importOnce();
            copied = copyOnce();
        } else {
            copied = copyOnce();
            imported = importOnce();
        }
        importing += imported;
        copying += copied;
        state.SetIterationTime(imported);
    }
    fs::remove_all(recordings);
    fs::remove_all(copies);
    state.counters["importS"] = importing / static_cast<double>(state.iterations());
    state.counters["copyS"] = copying / static_cast<double>(state.iterations());
    state.counters["vsBaseline"] = copying / importing;
}

}  // namespace

BENCHMARK(BM_BuildAgainstGet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportAgainstCopy)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
