// Export and import over real recordings folders on the disk.
// - BM_BuildAgainstParsing (export): a saved three-hour meeting (5,000
//   segments, no analysis records) in a temporary recordings folder. Each
//   iteration reads it with the composition's `get` (the "library.get" path),
//   runs the whole export `build` of the same meeting with its lookups
//   answering from memory, and reads and parses the meeting's files (the
//   baseline); "vsBaseline" is build over parsing, "getVsBaseline" get over
//   parsing.
// - BM_ImportAgainstCopy (import): a finished meeting with two generated
//   1 GiB tracks (a WebM written by the recorder's muxer and a WAV file) and a
//   transcript. Each iteration imports it into an empty recordings folder
//   (copy, fsync, validation, publication), then copies the same two files
//   with a plain loop of 262,144-byte pread/pwrite and an fsync per file,
//   the two in alternating order, each run's output synced and deleted
//   before the other starts;
//   "vsBaseline" is the copy loop's time over the import's (a speed, so at
//   least 0.8 is the target). Wall time: both are dominated by the disk.
// - BM_ValidateAgainstParsing (import validation): a staged meeting with a
//   16 MiB transcript (about 8,000 segments with word timings), 1,000
//   completed revisions (two segments each) and a snapshot of every
//   revision. Each iteration validates the staged copy as an import does and
//   reads and parses each of its files once (the baseline), the two in
//   alternating order, and composes the meeting once with the composition's
//   `get` (the "library.get" path); "vsBaseline" is validation over parsing,
//   "getVsBaseline" get over parsing, in processor time. The arguments are
//   the numbers of revisions and snapshots: validation's time grows with
//   them linearly.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchFiles.hpp"
#include "BenchTimers.hpp"
#include "ComposedLibrary.hpp"
#include "CoreDomain/Exchange/MeetingExport.hpp"
#include "CoreDomain/Exchange/MeetingImport.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/AudioFormats/PcmWaveFormat.hpp"
#include "CoreDomain/Transcripts/SavedTranscript.hpp"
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
           R"("status":"completed","captureMode":"all-system","tracks":[)" +
           tracks + "]}";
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
    JSValue get() const { return stores.get(kMeetingId); }
};

// The plain reading of a folder: each JSON file under it read and parsed once.
void parseFiles(const fs::path& folder) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() == ".json")
            benchmark::DoNotOptimize(JSValue::parse(bench::readText(entry.path())));
    }
}

void BM_BuildAgainstParsing(benchmark::State& state) {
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
    double parsing = 0;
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
        parseFiles(scratch.path / kMeetingId);
        const double d = bench::threadSeconds();
        reading += b - a;
        building += c - b;
        parsing += d - c;
    }
    state.counters["getMs"] = 1'000 * reading / static_cast<double>(state.iterations());
    state.counters["buildMs"] = 1'000 * building / static_cast<double>(state.iterations());
    state.counters["parseMs"] = 1'000 * parsing / static_cast<double>(state.iterations());
    state.counters["vsBaseline"] = building / parsing;
    state.counters["getVsBaseline"] = reading / parsing;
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
        const auto count =
            static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size())));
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
    const std::int64_t microphone = test::writeRecordedWebM(source / "microphone.webm", static_cast<int>(gib / 1'035),
                                                            [](int n) { return std::optional(paddedPacket(n)); });
    const std::int64_t system = writeWav(source / "system-audio.wav", gib - 44);
    writeText(
        source / "manifest.json",
        manifest(R"({"source":"microphone","file":"microphone.webm","mimeType":"audio/webm;codecs=opus","bytes":)" +
                 std::to_string(microphone) +
                 R"(,"startOffsetMs":0,"timing":"estimated-start"},{"source":"system-audio","file":"system-audio.wav",)"
                 R"("mimeType":"audio/wav","bytes":)" +
                 std::to_string(system) + R"(,"startOffsetMs":0,"timing":"native-timeline"})"));
    writeText(source / "transcript.json", transcript(200, 60));

    const fs::path recordings = scratch.path / "Recordings";
    const fs::path copies = scratch.path / "copies";
    MeetingImport import;
    import.fileSystem = std::make_shared<PosixCoreFileSystem>();
    import.rootDirectory = recordings.string();
    import.savedMeeting = [&](const std::string&) { return Composed(recordings.string()).get();
};
import.makeID = [] { return makeUUID();
};  // namespace
import.now = [] { return kNow;
}
;
import.stopped = [] { return false;
}
;
// Each run's output is written back and deleted, and the deletion
// written back, before the other runs: 2 GiB of the other's pages still
// cached made the second writer of a round wait for reclaim, and an
// unwritten deletion made the first fsync of the next run wait for it.
const auto importOnce = [&] {
    const auto a = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(import.importDirectory(source.string()));
    const double seconds = bench::seconds(a);
    ::sync();
    fs::remove_all(recordings);
    ::sync();
    return seconds;
};
const auto copyOnce = [&] {
    fs::create_directories(copies);
    const auto b = std::chrono::steady_clock::now();
    copyFile(source / "microphone.webm", copies / "microphone.webm");
    copyFile(source / "system-audio.wav", copies / "system-audio.wav");
    const double seconds = bench::seconds(b);
    ::sync();
    fs::remove_all(copies);
    ::sync();
    return seconds;
};
::sync();
copyOnce();  // unmeasured: the first write after the source's was slow for either
double importing = 0;
double copying = 0;
int round = 0;
for (auto _ : state) {
    // Which runs first alternates, so neither always meets a colder cache.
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
state.counters["importS"] = importing / static_cast<double>(state.iterations());
state.counters["copyS"] = copying / static_cast<double>(state.iterations());
state.counters["vsBaseline"] = copying / importing;
}

// A completed reprocessing revision whose own transcript has two segments.
std::string revisionText(const std::string& id, int n) {
    const std::string stamp = "2024-05-02T10:" + std::string(n / 60 < 10 ? "0" : "") + std::to_string(n / 60) + ":" +
                              std::string(n % 60 < 10 ? "0" : "") + std::to_string(n % 60) + ".000Z";
    JSValue own = JSValue::parse(transcript(0, 0));
    JSValue::Array segments;
    for (int i = 0; i < 2; ++i) {
        segments.push_back(
            JSValue::obj({{"id", JSValue("r" + std::to_string(i))},
                          {"source", JSValue("microphone")},
                          {"startMs", JSValue(i * 1'000)},
                          {"endMs", JSValue(i * 1'000 + 900)},
                          {"text", JSValue("Revision " + std::to_string(n) + " part " + std::to_string(i))},
                          {"isFinal", JSValue(true)}}));
    }
    own.object()->set("segments", JSValue(std::move(segments)));
    const JSValue revision =
        JSValue::obj({{"schemaVersion", JSValue(1)},
                      {"id", JSValue(id)},
                      {"meetingId", JSValue(kMeetingId)},
                      {"createdAt", JSValue(stamp)},
                      {"providerId", JSValue("apple-speech")},
                      {"locale", JSValue("en-US")},
                      {"status", JSValue("completed")},
                      {"segmentCount", JSValue(2)},
                      {"audio", JSValue::parse(R"([{"source":"microphone","sha256":")" + std::string(64, 'a') +
                                               R"(","bytes":10,"offsetMs":0,"timingQuality":"approximate"}])")},
                      {"transcript", SavedTranscript::parse(std::move(own))}});
    return TranscriptRevisionStore::printed(revision);
}

// A transcript of whole segments within 16 MiB: twelve words a segment,
// each word with its recognizer timing and confidence, as a long meeting
// recognized with word alignment is saved.
std::string alignedTranscript() {
    const std::string word = "planning";
    std::string text;
    for (int w = 0; w < 12; ++w) text += (w > 0 ? " " : "") + word;
    std::string out = R"({"schemaVersion":1,"sessionId":")" + kMeetingId +
                      R"(","providerId":"apple-speech","locale":"en-US","startedAt":"2024-05-01T10:00:00.000Z",)"
                      R"("status":"completed","segments":[)";
    const std::string end = "]}";
    for (int i = 0;; ++i) {
        const int startMs = i * 2'160;
        std::string segment = std::string(i > 0 ? "," : "") + R"({"id":"seg-)" + std::to_string(i) + R"(","source":")" +
                              (i % 3 ? "microphone" : "system-audio") + R"(","startMs":)" + std::to_string(startMs) +
                              R"(,"endMs":)" + std::to_string(startMs + 2'000) + R"(,"text":")" + text +
                              R"(","isFinal":true,"words":[)";
        for (int w = 0; w < 12; ++w) {
            const int at = w * static_cast<int>(word.size() + 1);
            segment += std::string(w > 0 ? "," : "") + R"({"id":"w)" + std::to_string(w) +
                       R"(","textRange":{"start":)" + std::to_string(at) + R"(,"end":)" +
                       std::to_string(at + static_cast<int>(word.size())) +
                       R"(},"timing":{"meetingRange":{"startMs":)" + std::to_string(startMs + w * 160) +
                       R"(,"endMs":)" + std::to_string(startMs + w * 160 + 150) +
                       R"(},"origin":"recognizer"},"confidence":{"value":0.93,"scale":{"minimum":0,"maximum":1},)"
                       R"("kind":"recognition"}})";
        }
        segment += "]}";
        if (out.size() + segment.size() + end.size() > 16'777'216) break;
        out += segment;
    }
    return out + end;
}

void BM_ValidateAgainstParsing(benchmark::State& state) {
    const int revisionCount = static_cast<int>(state.range(0));
    const Scratch scratch("orvane-bench-validate");
    const fs::path meeting = scratch.path / kMeetingId;
    const fs::path revisionFolder = meeting / "transcript-revisions";
    const fs::path waiting = scratch.path / "waiting";
    fs::create_directories(revisionFolder);
    fs::create_directories(waiting);
    const std::int64_t microphone =
        test::writeRecordedWebM(meeting / "microphone.webm", 50, [](int n) { return std::optional(paddedPacket(n)); });
    writeText(
        meeting / "manifest.json",
        manifest(R"({"source":"microphone","file":"microphone.webm","mimeType":"audio/webm;codecs=opus","bytes":)" +
                 std::to_string(microphone) + R"(,"startOffsetMs":0,"timing":"estimated-start"})"));
    writeText(meeting / "transcript.json", transcript(2, 20));
    // Each revision's snapshot is taken while it is the only revision, so
    // that writing them stays linear; the others wait outside.
    {
        const Composed composed(scratch.path.string());
        for (int n = 0; n < revisionCount; ++n) {
            const std::string id = makeUUID();
            writeText(revisionFolder / (id + ".json"), revisionText(id, n));
            composed.stores.composition.capture(JSObject{{"meetingId", JSValue(kMeetingId)},
                                                         {"transcriptRevisionId", JSValue(id)},
                                                         {"preferCurrent", JSValue(false)}});
            fs::rename(revisionFolder / (id + ".json"), waiting / (id + ".json"));
        }
    }
    for (const auto& entry : fs::directory_iterator(waiting))
        fs::rename(entry.path(), revisionFolder / entry.path().filename());
    writeText(meeting / "transcript.json", alignedTranscript());

    MeetingImport import;
    import.fileSystem = std::make_shared<PosixCoreFileSystem>();
    import.rootDirectory = scratch.path.string();
    import.makeID = [] { return makeUUID();
};
import.now = [] { return kNow;
}
;
import.stopped = [] { return false;
}
;
const MeetingImport::Plan plan = import.inspectSource(import.readDirectory(meeting.string()));
if (!bench::holds(state,
                  plan.revisionCount == revisionCount && static_cast<int>(plan.snapshots.size()) == revisionCount,
                  "the staged meeting is not the one planned"))
    return;
const Composed composed(scratch.path.string());
const auto timed = [](const auto& work) {
    const double a = bench::threadSeconds();
    benchmark::DoNotOptimize(work());
    return bench::threadSeconds() - a;
};
const auto parseOnce = [&] {
    const double a = bench::threadSeconds();
    parseFiles(meeting);
    return bench::threadSeconds() - a;
};
const auto validateOnce = [&] {
    return timed([&] { return import.validateStagedMeeting(scratch.path.string(), plan); });
};
double parsing = 0;
double validating = 0;
double composing = 0;
int round = 0;
for (auto _ : state) {
    // Which runs first alternates: the first of a round also pays for
    // the pages its allocations take back from the system.
    if (round++ % 2 == 0) {
        parsing += parseOnce();
        validating += validateOnce();
    } else {
        validating += validateOnce();
        parsing += parseOnce();
    }
    composing += timed([&] { return composed.get(); });
}
state.counters["parseMs"] = 1'000 * parsing / static_cast<double>(state.iterations());
state.counters["validateMs"] = 1'000 * validating / static_cast<double>(state.iterations());
state.counters["getMs"] = 1'000 * composing / static_cast<double>(state.iterations());
state.counters["vsBaseline"] = validating / parsing;
state.counters["getVsBaseline"] = composing / parsing;
}

}  // namespace

BENCHMARK(BM_ValidateAgainstParsing)->Arg(100)->Arg(1'000)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildAgainstParsing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportAgainstCopy)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
