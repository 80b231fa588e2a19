// "library.list" over a generated library of 10,000 meetings, each with its
// manifest and a 20-segment "transcript.json". The baseline only opens and
// reads the same files; each iteration times the listing and, right after it,
// the baseline; "vsRead" is the ratio of the two sums of wall time and
// "vsReadCPU" of the processor time the thread spent on each.
//
// BM_ListFailedAgainstSettled lists 500 recordings left open that cannot be
// settled yet (a full disk refuses every file the recovery writes under
// them, so that each listing tries them again and shows them as they will be
// settled, writing nothing) against the same 500 once settled, each root by
// a store that listed it once before; "vsSettled" is the ratio of the wall
// times, "vsSettledCPU" of the processor times.
//
// BM_FirstOpenAfterACrash is the first listing of a library of 1,000 meetings
// that a crash left with 100 recordings cut short, their transcripts torn, so
// that the listing settles them: each keeps its torn transcript aside and
// rebuilds it from the record of its final lines. Each iteration lists a new
// copy by a new store, then lists it again, settled, by another new store:
// "vsSettled" is the ratio of the wall times, "vsSettledCPU" of the processor
// times. With noReplace 1 the disk refuses every exclusive rename, as one
// with no RENAME_NOREPLACE does (ORVANE_WRITES_NOREPLACE in the core's tests).
#include <benchmark/benchmark.h>

#include "BenchFiles.hpp"
#include "BenchTimers.hpp"
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/AudioFormats/PcmWaveFormat.hpp"
#include "CoreDomain/AudioFormats/WebMOpusMuxer.hpp"
#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Recording/RecordingFiles.hpp"
#include "CoreDomain/Transcripts/LiveTranscriptLines.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int kMeetings = 10'000;
constexpr int kSegments = 20;

std::string meetingId(int n) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%08x-0000-4000-8000-%012d", n, n);
    return buffer;
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A completed meeting n: its manifest and a transcript of kSegments lines.
void writeMeeting(const fs::path& root, int n) {
    const std::string id = meetingId(n);
    const fs::path meeting = root / id;
    fs::create_directory(meeting);
    char started[32];
    std::snprintf(started, sizeof started, "2026-%02d-%02dT10:00:00.000Z", 1 + n % 12, 1 + n % 28);
    writeText(meeting / "manifest.json",
              std::string("{\n  \"schemaVersion\": 1,\n  \"id\": \"") + id +
                  "\",\n  \"title\": \"Weekly sync\",\n  \"titleOrigin\": \"placeholder\",\n  \"startedAt\": \"" +
                  started +
                  "\",\n  \"endedAt\": null,\n  \"status\": \"completed\",\n  \"captureMode\": \"all-system\",\n"
                  "  \"tracks\": [{\"source\": \"microphone\", \"file\": \"microphone.webm\"}]\n}\n");
    std::string transcript = R"({"schemaVersion":1,"sessionId":")" + id +
                             R"(","providerId":"apple-speech","locale":"en-US","startedAt":")" + started +
                             R"(","status":"completed","segments":[)";
    for (int s = 0; s < kSegments; ++s) {
        if (s) transcript += ",";
        transcript += R"({"id":"s)" + std::to_string(s) + R"(","source":")" + (s % 2 ? "system-audio" : "microphone") +
                      R"(","startMs":)" + std::to_string(s * 3000) + R"(,"endMs":)" + std::to_string(s * 3000 + 2500) +
                      R"(,"text":"We should look at the budget for the next quarter, item )" + std::to_string(s) +
                      R"(.","isFinal":true})";
    }
    writeText(meeting / "transcript.json", transcript + "]}\n");
}

// Made once and removed at exit with the static.
const orvane::test::TempFolder& library() {
    static const std::unique_ptr<orvane::test::TempFolder> folder = [] {
        auto made = std::make_unique<orvane::test::TempFolder>("orvane-library-bench");
        for (int n = 0; n < kMeetings; ++n) writeMeeting(made->path(), n);
        return made;
    }();
    return *folder;
}

std::size_t readWhole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buffer[65'536];
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    return total;
}

// Opens and reads every manifest and transcript of the library once.
std::size_t readAll(const std::string& root) {
    std::size_t total = 0;
    DIR* folder = ::opendir(root.c_str());
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.size() != 36) continue;
        total += readWhole(root + "/" + name + "/manifest.json");
        total += readWhole(root + "/" + name + "/transcript.json");
    }
    ::closedir(folder);
    return total;
}

// A repeat listing of one store (range 0) may reuse what its last listing
// read; a first listing (range 1) is made by a new store each iteration and
// reads every meeting through the guarded reads.
void BM_ListAgainstRead(benchmark::State& state) {
    const bool first = state.range(0) == 1;
    const std::string root = library().path().string();
    orvane::PosixCoreFileSystem files;
    const auto makeStore = [&] {
        return std::make_unique<orvane::MeetingLibraryStore>(
            root, files,
            std::make_shared<orvane::TranscriptRevisionStore>(
                root, files, [] { return 0; }, [] { return std::string(); }),
            [] { return 0; });
    };
    auto store = makeStore();
    readAll(root);
    orvane::bench::PairedTimes times;
    for (auto _ : state) {
        if (first) {
            state.PauseTiming();
            store = makeStore();
            state.ResumeTiming();
        }
        const auto listing = times.measured([&] { return store->list([] { return false; }); });
        if (!orvane::bench::holds(state, listing.entries.size() == kMeetings, "the listing lost meetings")) break;
        state.PauseTiming();
        benchmark::DoNotOptimize(times.baseline([&] { return readAll(root); }));
        state.ResumeTiming();
    }
    times.report(state, "vsRead");
}

BENCHMARK(BM_ListAgainstRead)->ArgName("first")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

constexpr int kLeftOpen = 500;

// A microphone track of five packets: the writer's header and one cluster.
struct Microphone {
    std::vector<std::uint8_t> header = orvane::WebMOpusMuxer::header(1, 7, "bench");
    std::vector<std::uint8_t> cluster = [] {
        orvane::WebMOpusMuxer muxer(1000);
        for (int at = 0; at < 5; ++at) muxer.append(std::vector<std::uint8_t>{0xF8, 1, 2, 3}, at * 20);
        return *muxer.flush();
    }();
};

// The files of a recording left open, as the writer leaves them, or of the
// same recording settled.
void writeRecording(const fs::path& root, const std::string& id, bool open) {
    const fs::path meeting = root / id;
    fs::create_directory(meeting);
    const Microphone track;
    std::vector<std::uint8_t> microphone = track.header;
    microphone.insert(microphone.end(), track.cluster.begin(), track.cluster.end());
    const std::int64_t pcmBytes = 4 * 4800;
    const auto header = orvane::PcmWaveFormat(2, 48'000).header(pcmBytes);
    std::string wave(header.begin(), header.end());
    wave.append(static_cast<std::size_t>(pcmBytes), '\1');
    writeText(meeting / "microphone.webm.partial", std::string(microphone.begin(), microphone.end()));
    writeText(meeting / "system-audio.wav.partial", wave);
    writeText(meeting / "manifest.json",
              std::string("{\n  \"captureMode\": \"all-system\",\n  \"endedAt\": ") +
                  (open ? "null" : "\"2026-03-01T10:00:00.100Z\"") + ",\n  \"id\": \"" + id +
                  "\",\n  \"schemaVersion\": 1,\n  \"startedAt\": \"2026-03-01T10:00:00.000Z\",\n  \"status\": \"" +
                  (open ? "recording" : "interrupted") +
                  "\",\n  \"title\": \"Weekly sync\",\n  \"titleOrigin\": \"placeholder\",\n  \"tracks\": [\n"
                  "    {\"bytes\": " +
                  std::to_string(microphone.size()) +
                  ", \"file\": \"microphone.webm.partial\", \"mimeType\": \"audio/webm;codecs=opus\", "
                  "\"source\": \"microphone\"},\n    {\"bytes\": " +
                  std::to_string(wave.size()) +
                  ", \"file\": \"system-audio.wav.partial\", \"mimeType\": \"audio/wav\", \"pcmFormat\": "
                  "{\"channels\": 2, \"sampleRate\": 48000}, \"source\": \"system-audio\"}\n  ]\n}\n");
    writeText(
        meeting / "transcript.json",
        R"({"schemaVersion":1,"sessionId":")" + id + R"(","status":")" + (open ? "recording" : "incomplete") +
            R"(","segments":[{"id":"s0","source":"microphone","startMs":0,"endMs":90,"text":"Hello.","isFinal":true}]})");
}

// The two roots, made once and removed at exit with the static.
const orvane::test::TempFolder& leftOpen() {
    static const std::unique_ptr<orvane::test::TempFolder> folder = [] {
        auto made = std::make_unique<orvane::test::TempFolder>("orvane-library-bench-open");
        for (const char* kind : {"failed", "settled"}) {
            fs::create_directory(made->path() / kind);
            for (int n = 0; n < kLeftOpen; ++n) writeRecording(made->path() / kind, meetingId(n), true);
        }
        return made;
    }();
    return *folder;
}

// A store whose file clock runs an hour on: every folder has long been quiet.
std::unique_ptr<orvane::MeetingLibraryStore> quietStore(const std::string& root,
                                                        const orvane::CoreDirectoryFileSystem& files) {
    const auto later = [] { return orvane::CoreFileMetadata::realTimeMs() + 3'600'000; };
    return std::make_unique<orvane::MeetingLibraryStore>(
        root, files,
        std::make_shared<orvane::TranscriptRevisionStore>(
            root, files, [] { return 0; }, [] { return std::string(); }),
        [] { return 0; }, orvane::MeetingLibraryStore::MakeID(), later);
}

void BM_ListFailedAgainstSettled(benchmark::State& state) {
    orvane::PosixCoreFileSystem files;
    const std::string failedRoot = (leftOpen().path() / "failed").string();
    const std::string settledRoot = (leftOpen().path() / "settled").string();
    orvane::test::DelegatingFileSystem full;
    full.hook = [](const std::string& operation, const std::string&) {
        if (operation.starts_with("createExclusive")) throw orvane::CoreFileError(orvane::CoreFileError::noSpace);
    };
    const auto failed = quietStore(failedRoot, full);
    const auto settled = quietStore(settledRoot, files);
    // The first listing of each tries every folder: the full disk's fail, the others settle.
    failed->list([] { return false; });
    settled->list([] { return false; });
    const auto status = [](const std::string& root) {
        const orvane::JSValue manifest =
            orvane::JSValue::parse(orvane::bench::readText(fs::path(root) / meetingId(0) / "manifest.json"));
        return orvane::JSValue::stringOr(manifest["status"], "");
    };
    if (!orvane::bench::holds(state, status(failedRoot) == "recording" && status(settledRoot) == "interrupted",
                              "the full disk's folders were written, or the others not settled"))
        return;
    orvane::bench::PairedTimes times;
    for (auto _ : state) {
        const auto listing = times.measured([&] { return failed->list([] { return false; }); });
        // Shown as they will be settled.
        const bool shown = listing.entries.size() == kLeftOpen &&
                           orvane::JSValue::isText(listing.entries.front()["recordingStatus"], "interrupted");
        if (!orvane::bench::holds(state, shown, "the failed folders were not shown as they will be settled")) break;
        state.PauseTiming();
        const auto settledListing = times.baseline([&] { return settled->list([] { return false; }); });
        state.ResumeTiming();
        if (!orvane::bench::holds(state, settledListing.entries.size() == kLeftOpen,
                                  "the settled folders did not list"))
            break;
    }
    times.report(state, "vsSettled");
}

BENCHMARK(BM_ListFailedAgainstSettled)->Unit(benchmark::kMillisecond)->Iterations(20);

constexpr int kLibrary = 1'000;
constexpr int kCutShort = 100;
constexpr std::size_t kLines = 3;

// A recording whose core died a few lines in, as the writer leaves it: both
// tracks open (the computer audio's last frame torn), the record of its
// final lines, and a transcript torn in the middle of a save.
void writeCutShort(const orvane::CoreFileSystem& files, const fs::path& root, const std::string& id) {
    orvane::RecordingFiles::Metadata metadata;
    metadata.id = id;
    metadata.startedAtMs = 1'772'359'200'000;  // 2026-03-01T10:00:00Z
    metadata.title = "Weekly sync";
    const Microphone microphone;
    {
        orvane::RecordingFiles live(files, root.string(), metadata, orvane::PcmWaveFormat(2, 48'000),
                                    microphone.header);
        live.appendMicrophone(microphone.cluster);
        live.appendSystemAudio(std::vector<std::uint8_t>(4 * 96'000, 1));  // 2 s
    }
    const fs::path meeting = root / id;
    std::ofstream(meeting / "system-audio.wav.partial", std::ios::app | std::ios::binary) << "xyz";
    std::string lines;
    for (std::size_t at = 0; at < kLines; ++at)
        lines += orvane::LiveTranscriptLines::line(orvane::JSValue::obj(
            {{"id", orvane::JSValue(std::to_string(at + 1))},
             {"source", orvane::JSValue("microphone")},
             {"startMs", orvane::JSValue(static_cast<double>(at) * 500)},
             {"endMs", orvane::JSValue(static_cast<double>(at) * 500 + 400)},
             {"text", orvane::JSValue("We should look at the budget, item " + std::to_string(at + 1) + ".")},
             {"isFinal", orvane::JSValue(true)}}));
    writeText(meeting / std::string(orvane::LiveTranscriptLines::fileName), lines);
    const std::string whole = R"({"schemaVersion":1,"sessionId":")" + id + R"(","status":"recording","segments":[)" +
                              lines.substr(0, lines.find('\n')) + "]}";
    writeText(meeting / "transcript.json", whole.substr(0, whole.size() - 30));
}

// Every tenth meeting of the library cut short; made once, removed at exit
// with the static, and copied for each listing.
const orvane::test::TempFolder& crashedLibrary() {
    static const std::unique_ptr<orvane::test::TempFolder> folder = [] {
        auto made = std::make_unique<orvane::test::TempFolder>("orvane-library-bench-crash");
        const fs::path root = made->path() / "library";
        fs::create_directory(root);
        const orvane::PosixCoreFileSystem files;
        for (int n = 0; n < kLibrary; ++n) {
            if (n % (kLibrary / kCutShort) == 0) {
                writeCutShort(files, root, meetingId(n));
            } else {
                writeMeeting(root, n);
            }
        }
        return made;
    }();
    return *folder;
}

void BM_FirstOpenAfterACrash(benchmark::State& state) {
    const orvane::PosixCoreFileSystem local;
    orvane::test::DelegatingFileSystem replacingOnly;
    replacingOnly.hook = [](const std::string& operation, const std::string&) {
        // As a disk with no exclusive rename answers.
        if (operation.starts_with("renameExclusive")) throw orvane::CoreFileError::fromErrno(EINVAL);
    };
    const orvane::CoreDirectoryFileSystem& files =
        state.range(0) == 1 ? static_cast<const orvane::CoreDirectoryFileSystem&>(replacingOnly) : local;
    const fs::path made = crashedLibrary().path();
    const auto cutShort = [](const orvane::MeetingLibraryStore::Listing& listing) {
        int count = 0;
        for (const orvane::JSValue& entry : listing.entries)
            count += orvane::JSValue::isText(entry["recordingStatus"], "interrupted");
        return count;
    };
    // The torn transcript kept aside, and one rebuilt from the record.
    const auto rebuilt = [](const fs::path& meeting) {
        if (!fs::exists(meeting / "transcript.unreadable.json")) return false;
        const orvane::JSValue transcript = orvane::JSValue::parse(orvane::bench::readText(meeting / "transcript.json"));
        const orvane::JSValue* segments = transcript["segments"];
        return segments && segments->array() && segments->array()->size() == kLines;
    };
    orvane::bench::PairedTimes times;
    int copies = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path root = made / ("copy-" + std::to_string(copies++));
        fs::copy(made / "library", root, fs::copy_options::recursive);
        state.ResumeTiming();
        const auto listing =
            times.measured([&] { return quietStore(root.string(), files)->list([] { return false; }); });
        state.PauseTiming();
        const bool settled =
            listing.entries.size() == kLibrary && cutShort(listing) == kCutShort && rebuilt(root / meetingId(0));
        if (!orvane::bench::holds(state, settled, "the cut-short recordings were not settled")) break;
        const auto again = times.baseline([&] { return quietStore(root.string(), files)->list([] { return false; }); });
        fs::remove_all(root);
        state.ResumeTiming();
        if (!orvane::bench::holds(state, again.entries.size() == kLibrary && cutShort(again) == kCutShort,
                                  "the settled library did not list"))
            break;
    }
    times.report(state, "vsSettled");
}

BENCHMARK(BM_FirstOpenAfterACrash)->ArgName("noReplace")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
