#include "CoreDomain/Recovery/RecordingRecovery.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/AudioFormats/PcmWaveFormat.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/AudioFormats/WebMOpusMuxer.hpp"
#include "CoreDomain/Ports/CoreFolderClaim.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreDomain/Recovery/RecoveredAudio.hpp"
#include "CoreDomain/Shared/OrderedJSON.hpp"
#include "CoreDomain/Recording/RecordingFiles.hpp"
#include "CoreDomain/Transcripts/LiveTranscriptLines.hpp"
#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/BoundedWaits.hpp"
#include "support/CapturedLog.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/Gate.hpp"
#include "support/TempFiles.hpp"
#include "support/Unprivileged.hpp"

namespace orvane {
namespace recording_recovery_unit_tests {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Outcome = RecordingRecovery::Outcome;

constexpr std::int64_t startedAtMs = 1'767'225'600'000;  // 2026-01-01T00:00:00.000Z
const char* const meetingId = "8d3a5f0e-7c1b-4e2a-9f6d-0b1c2d3e4f50";

std::string readText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A 20 ms CELT packet: its TOC byte says one frame of 960 samples.
Bytes opusPacket() { return Bytes{0xF8, 0x01, 0x02, 0x03, 0x04, 0x05}; }

// The microphone header and clusters of `packets` 20 ms packets, 1 s a
// cluster, timed in ticks of `tickMs` that the header states.
struct Microphone {
    Bytes header;
    std::vector<Bytes> clusters;
};
Microphone microphone(int packets, int tickMs = 1) {
    Microphone made{WebMOpusMuxer::header(1, 7, "test"), {}};
    if (tickMs != 1) {
        // The muxer's TimecodeScale of 1,000,000 ns, 0x0F4240 in three bytes.
        const Bytes scale{0x2A, 0xD7, 0xB1, 0x83, 0x0F, 0x42, 0x40};
        const auto at = std::search(made.header.begin(), made.header.end(), scale.begin(), scale.end());
        EXPECT_NE(at, made.header.end());
        const std::uint32_t ticks = 1'000'000u * tickMs;
        at[4] = static_cast<std::uint8_t>(ticks >> 16);
        at[5] = static_cast<std::uint8_t>(ticks >> 8);
        at[6] = static_cast<std::uint8_t>(ticks);
    }
    WebMOpusMuxer muxer(1000 / tickMs);
    for (int at = 0; at < packets; ++at) {
        if (auto cluster = muxer.append(opusPacket(), at * 20 / tickMs)) made.clusters.push_back(std::move(*cluster));
    }
    if (auto cluster = muxer.flush()) made.clusters.push_back(std::move(*cluster));
    return made;
}

// The header with its TimecodeScale written in four bytes as `ticks`, its
// Info grown by the byte.
Bytes withScale(const Bytes& header, std::uint32_t ticks) {
    const Bytes scale{0x2A, 0xD7, 0xB1, 0x83, 0x0F, 0x42, 0x40};
    const Bytes info{0x15, 0x49, 0xA9, 0x66};
    Bytes out(header);
    const auto infoAt = std::search(out.begin(), out.end(), info.begin(), info.end()) - out.begin();
    EXPECT_EQ(out[infoAt + 4] & 0x80, 0x80);  // a one-byte size
    out[infoAt + 4] = static_cast<std::uint8_t>(out[infoAt + 4] + 1);
    const auto at = std::search(out.begin(), out.end(), scale.begin(), scale.end());
    EXPECT_NE(at, out.end());
    const Bytes four{0x2A,
                     0xD7,
                     0xB1,
                     0x84,
                     static_cast<std::uint8_t>(ticks >> 24),
                     static_cast<std::uint8_t>(ticks >> 16),
                     static_cast<std::uint8_t>(ticks >> 8),
                     static_cast<std::uint8_t>(ticks)};
    const auto from = at - out.begin();
    out.erase(out.begin() + from, out.begin() + from + static_cast<std::ptrdiff_t>(scale.size()));
    out.insert(out.begin() + from, four.begin(), four.end());
    return out;
}

// The cluster with its Timecode, the element after its id and open-ended size,
// written as eight bytes of `timecode`.
Bytes retimed(const Bytes& cluster, std::uint64_t timecode) {
    EXPECT_EQ(cluster[12], 0xE7);
    const std::size_t length = cluster[13] & 0x7F;
    Bytes out(cluster.begin(), cluster.begin() + 13);
    out.push_back(0x88);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(timecode >> shift));
    out.insert(out.end(), cluster.begin() + 14 + static_cast<std::ptrdiff_t>(length), cluster.end());
    return out;
}

Bytes joined(const Microphone& made) {
    Bytes all = made.header;
    for (const Bytes& cluster : made.clusters) all.insert(all.end(), cluster.begin(), cluster.end());
    return all;
}

std::optional<RecoveredAudio> keptWebM(const Bytes& file) {
    std::size_t at = 0;
    const RecoveredAudio::Read read = [&](std::int64_t maximum) {
        const std::size_t count = std::min<std::size_t>(file.size() - at, std::min<std::int64_t>(maximum, 7'000));
        Bytes piece(file.begin() + at, file.begin() + at + count);
        at += count;
        return piece;
    };
    return RecoveredAudio::ofWebM(static_cast<std::int64_t>(file.size()), read);
}

TEST(RecordingRecoveryWave, KeepsTheWholeFramesAndRefusesAHeaderNotItsOwn) {
    const PcmWaveFormat stereo(2, 48'000);
    const auto written = stereo.header(0);
    const Bytes zeroSizes(written.begin(), written.end());
    Bytes mono(zeroSizes);
    mono[22] = 1;
    Bytes notRiff(zeroSizes);
    notRiff[0] = 'X';
    Bytes stale(zeroSizes);
    stale[4] = 0x55;  // sizes of an older length are rewritten, not trusted
    stale[40] = 0x55;
    struct Case {
        const char* name;
        Bytes header;
        std::int64_t size;
        std::optional<RecoveredAudio> kept;
    };
    const std::vector<Case> cases = {
        {"header only", zeroSizes, 44, RecoveredAudio{44, 0}},
        {"whole frames, sizes 0", zeroSizes, 44 + 4 * 4800, RecoveredAudio{44 + 4 * 4800, 100}},
        {"a torn last frame", zeroSizes, 44 + 4 * 4800 + 3, RecoveredAudio{44 + 4 * 4800, 100}},
        {"stale sizes", stale, 44 + 4 * 48'000 + 1, RecoveredAudio{44 + 4 * 48'000, 1000}},
        {"shorter than a header", zeroSizes, 43, std::nullopt},
        {"another channel count", mono, 44 + 4 * 10, std::nullopt},
        {"not RIFF", notRiff, 44 + 4 * 10, std::nullopt},
        {"past the 32-bit sizes", zeroSizes, 44 + PcmWaveFormat::maximumDataBytes + 8, std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(RecoveredAudio::ofWave(testCase.header, testCase.size, 2, 48'000), testCase.kept);
    }
}

TEST(RecordingRecoveryWebM, ReadsTheTimecodeScaleAndBoundsTheTimesByWhatThePacketsHold) {
    const Microphone halfTicks = microphone(120, 2);  // 2.4 s in ticks of 2 ms
    Microphone farAhead = microphone(120);
    farAhead.clusters.back() = retimed(farAhead.clusters.back(), std::uint64_t{1} << 40);
    Microphone pastPlayback = microphone(120);
    pastPlayback.clusters.back() = retimed(pastPlayback.clusters.back(), std::uint64_t{1} << 62);
    Microphone noScale = microphone(120, 2);
    const Bytes two{0x2A, 0xD7, 0xB1, 0x83, 0x1E, 0x84, 0x80};
    std::fill_n(std::search(noScale.header.begin(), noScale.header.end(), two.begin(), two.end()) + 4, 3, 0);
    // Ticks of a second at most: with them every packet still ends within what the packets last.
    Microphone secondTicks = microphone(120);
    secondTicks.header = withScale(secondTicks.header, 1'000'000'000);
    Microphone pastSecondTicks = microphone(120);
    pastSecondTicks.header = withScale(pastSecondTicks.header, 1'000'000'001);
    struct Case {
        const char* name;
        Bytes file;
        std::optional<double> endMs;
    };
    const std::vector<Case> cases = {
        {"ticks of 2 ms", joined(halfTicks), 2400},
        {"a last cluster timed far past its packets", joined(farAhead), 2400},
        {"a time beyond what playback reads", joined(pastPlayback), std::nullopt},
        {"a timecode scale of 0", joined(noScale), std::nullopt},
        {"ticks of a second", joined(secondTicks), 2400},
        {"ticks past a second", joined(pastSecondTicks), std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto kept = keptWebM(testCase.file);
        ASSERT_EQ(kept.has_value(), testCase.endMs.has_value());
        if (!kept) continue;
        EXPECT_EQ(kept->bytes, static_cast<std::int64_t>(testCase.file.size()));
        EXPECT_DOUBLE_EQ(kept->endMs, *testCase.endMs);
    }
}

TEST(RecordingRecoveryWebM, CutsOnlyTheBlockOrClusterTornAtTheEnd) {
    const Microphone made = microphone(120);  // 2.4 s: clusters of 50, 50 and 20 packets
    ASSERT_EQ(made.clusters.size(), 3u);
    const Bytes whole = joined(made);
    const auto size = static_cast<std::int64_t>(whole.size());
    const std::int64_t lastCluster = size - static_cast<std::int64_t>(made.clusters.back().size());
    const std::int64_t block = 2 + 4 + static_cast<std::int64_t>(opusPacket().size());  // id, size, header, packet
    const auto cut = [&](std::int64_t bytes) { return Bytes(whole.begin(), whole.begin() + bytes); };
    Bytes garbage(whole);
    garbage.insert(garbage.end(), RecoveredAudio::maximumTornBytes + 1, 0);
    Bytes smallGarbage(whole);
    smallGarbage.insert(smallGarbage.end(), 100, 0);
    struct Case {
        const char* name;
        Bytes file;
        std::optional<RecoveredAudio> kept;
    };
    const std::vector<Case> cases = {
        {"whole", whole, RecoveredAudio{size, 2400}},
        {"cut inside the last block", cut(size - 3), RecoveredAudio{size - block, 2380}},
        {"cut after the last block's header", cut(size - block + 3), RecoveredAudio{size - block, 2380}},
        {"cut inside a cluster's header", cut(lastCluster + 5), RecoveredAudio{lastCluster, 2000}},
        {"a cluster with its time and no block", cut(lastCluster + 16), RecoveredAudio{lastCluster + 16, 2000}},
        {"header only", made.header, RecoveredAudio{static_cast<std::int64_t>(made.header.size()), 0}},
        {"a few stray bytes after the end", smallGarbage, RecoveredAudio{size, 2400}},
        {"more than a torn write after the end", garbage, std::nullopt},
        {"a header cut short", cut(20), std::nullopt},
        {"empty", Bytes{}, std::nullopt},
        {"not WebM", bytesOf("RIFF....WAVEfmt "), std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(keptWebM(testCase.file), testCase.kept);
    }
}

// The end of a recording from its tracks. An end past the library's dates
// needs a track written at or after a start near the last of them: file
// times cannot say so, hence the computation on its own.
TEST(RecordingRecoveryEnd, IsTheLatestEndOfATracksAudioWithinTheLibrarysDates) {
    using Track = RecordingRecovery::TrackEnd;
    const double latestMs = 8.64e15;
    const auto start = static_cast<double>(startedAtMs);
    const std::string early = "the tracks were last written before the recording started";
    const std::string range = "the end is out of range";
    struct Case {
        const char* name;
        std::int64_t startMs;
        std::vector<Track> tracks;
        std::int64_t endMs;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"the longer track",
         startedAtMs,
         {{start + 3'000, 0, 2'000}, {start + 3'000, 250, 1'000}},
         startedAtMs + 2'000,
         ""},
        {"an offset track that ends later",
         startedAtMs,
         {{start + 3'000, 0, 2'000}, {start + 3'000, 1'500, 1'000}},
         startedAtMs + 2'500,
         ""},
        {"a part of a millisecond rounded up", startedAtMs, {{start + 3'000, 0, 1'000.25}}, startedAtMs + 1'001, ""},
        {"one track written since the start is enough",
         startedAtMs,
         {{start - 1, 0, 10}, {start, 0, 20}},
         startedAtMs + 20,
         ""},
        {"no track written since the start", startedAtMs, {{start - 1, 0, 10}}, 0, early},
        {"an end at the library's latest date",
         static_cast<std::int64_t>(latestMs) - 2'000,
         {{latestMs, 0, 2'000}},
         static_cast<std::int64_t>(latestMs),
         ""},
        {"an end a millisecond past it", static_cast<std::int64_t>(latestMs) - 2'000, {{latestMs, 0, 2'001}}, 0, range},
        {"an offset that carries it past",
         static_cast<std::int64_t>(latestMs) - 2'000,
         {{latestMs, 604'800'000, 0}},
         0,
         range},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const RecordingRecovery::End end = RecordingRecovery::end(testCase.startMs, testCase.tracks);
        EXPECT_EQ(std::string(end.refusal), testCase.refusal);
        if (testCase.refusal.empty()) {
            EXPECT_EQ(end.ms, testCase.endMs);
        }
    }
}

// A final line of the live transcript, as its record of final lines holds it.
std::string recordLine(const std::string& id, double startMs, const std::string& text) {
    return JSValue::obj({{"id", JSValue(id)},
                         {"source", JSValue("microphone")},
                         {"startMs", JSValue(startMs)},
                         {"endMs", JSValue(startMs + 400)},
                         {"text", JSValue(text)},
                         {"isFinal", JSValue(true)}})
               .compact() +
           "\n";
}

// The texts of the settled transcript's segments, in order.
std::vector<std::string> settledTexts(const fs::path& transcript) {
    const JSValue document = JSValue::parse(readText(transcript));
    std::vector<std::string> texts;
    for (const JSValue& segment : *document["segments"]->array()) texts.push_back(*segment["text"]->string());
    return texts;
}

// A live transcript of this meeting as the recording writes it, with `segments`.
JSValue liveTranscript(const std::string& status, JSValue::Array segments,
                       const std::optional<std::string>& message = std::nullopt) {
    JSObject object{{"schemaVersion", JSValue(1)},
                    {"sessionId", JSValue(meetingId)},
                    {"providerId", JSValue("test")},
                    {"locale", JSValue("en")},
                    {"startedAt", JSValue(RecordingTime::iso(startedAtMs))},
                    {"status", JSValue(status)}};
    if (message) object.set("message", JSValue(*message));
    object.set("segments", JSValue(std::move(segments)));
    return JSValue(std::move(object));
}

// The one line transcript() holds.
JSValue::Array goodMorning() { return JSValue::Array{JSValue::parse(recordLine("1", 100, "Good morning"))}; }

// A meeting folder as a recording leaves it when its core dies: written by
// the real writer, never completed. Its quiet comes from the clock given to
// the recovery: no file time can be set back far enough, since the change
// time follows every change.
class RecordingRecoveryFolder : public ::testing::Test {
public:
    using Edit = std::function<Bytes(const Bytes&)>;

    void record(bool keepOpen = false, const Edit& microphoneCluster = {}) {
        RecordingFiles::Metadata metadata;
        metadata.id = meetingId;
        metadata.startedAtMs = startedAtMs;
        metadata.title = "Weekly sync";
        const Microphone made = microphone(75);  // 1.5 s; the last cluster is still in memory
        live = std::make_unique<RecordingFiles>(files, library.path().string(), metadata, PcmWaveFormat(2, 48'000),
                                                made.header);
        live->appendMicrophone(microphoneCluster ? microphoneCluster(made.clusters[0]) : made.clusters[0]);
        live->appendSystemAudio(Bytes(4 * 96'000, 1));  // 2 s
        if (!keepOpen) live.reset();
    }
    void transcript(const std::string& status) {
        std::ofstream(meeting() / "transcript.json", std::ios::trunc)
            << liveTranscript(status, goodMorning()).pretty() << "\n";
    }
    // A torn last frame, as a crash inside a write leaves it.
    void tear() const { std::ofstream(meeting() / wave, std::ios::app | std::ios::binary) << "xyz"; }
    void editManifest(const std::function<void(JSObject&)>& edit) const {
        JSValue manifest = JSValue::parse(readText(meeting() / "manifest.json"));
        edit(*manifest.object());
        std::ofstream(meeting() / "manifest.json") << manifest.pretty() << "\n";
    }
    // Sets the modification times of every file in the folder; their change times follow the clock.
    void setModified(double epochMs) const {
        const timespec at{static_cast<time_t>(epochMs / 1000), 0};
        const timespec times[2] = {at, at};
        for (const auto& entry : fs::directory_iterator(meeting()))
            ASSERT_EQ(::utimensat(AT_FDCWD, entry.path().c_str(), times, 0), 0);
    }
    // When a file of the folder last changed, as the quiet rule reads it.
    double lastChangeMs() const {
        double latest = 0;
        for (const auto& entry : fs::directory_iterator(meeting())) {
            const CoreFileMetadata seen = files.metadata(entry.path().string());
            latest = std::max({latest, seen.modifiedMs, seen.changedMs});
        }
        return latest;
    }
    fs::path meeting() const { return library / meetingId; }
    // What transcript() leaves once settled: its lines, and why it is incomplete.
    static std::string settledTranscript() {
        return liveTranscript("incomplete", goodMorning(), std::string(RecordingRecovery::transcriptMessage)).compact();
    }
    // The settled transcript keeps its one line and says why it is incomplete,
    // with `note`; a second settling finds nothing to do and changes nothing.
    void expectSettledOnceWith(const std::string& note) {
        const JSValue settledTranscript = JSValue::parse(readText(meeting() / "transcript.json"));
        EXPECT_EQ(*settledTranscript["status"]->string(), "incomplete");
        EXPECT_EQ(*settledTranscript["message"]->string(),
                  std::string(RecordingRecovery::transcriptMessage) + " " + note);
        EXPECT_EQ(settledTranscript["segments"]->array()->size(), 1u);
        const auto after = contents();
        EXPECT_EQ(settle().outcome, Outcome::notOpen);
        EXPECT_EQ(contents(), after);
    }
    // Every entry of the folder: a regular file's bytes, and what any other
    // is, never opened or followed (a FIFO would block the read).
    std::map<std::string, std::string> contents() const {
        std::map<std::string, std::string> all;
        for (const auto& entry : fs::directory_iterator(meeting())) {
            const fs::file_status status = fs::symlink_status(entry.path());
            std::string& seen = all[entry.path().filename().string()];
            if (fs::is_regular_file(status)) {
                seen = readText(entry.path());
            } else if (fs::is_symlink(status)) {
                seen = "a link to " + fs::read_symlink(entry.path()).string();
            } else {
                seen = fs::is_directory(status) ? "a folder" : fs::is_fifo(status) ? "a FIFO" : "another entry";
            }
        }
        return all;
    }
    RecordingRecovery::Result settle(const CoreFileSystem& with, double nowMs) {
        return RecordingRecovery::settle(with, meeting().string(), meetingId, nowMs, reader);
    }
    // A minute after the folder last changed: quiet.
    RecordingRecovery::Result settle() { return settle(files, lastChangeMs() + 60'000); }
    JSValue manifest() const { return JSValue::parse(readText(meeting() / "manifest.json")); }
    // A try that failed for a fault that may pass left the folder open, with
    // nothing aside and no temporary; the next try, on `with`, settles it.
    void expectPassingFailureThenSettled(const RecordingRecovery::Result& first, const CoreFileSystem& with) {
        EXPECT_EQ(first.outcome, RecordingRecovery::Outcome::failed);
        EXPECT_TRUE(first.passing);
        EXPECT_EQ(*manifest()["status"]->string(), "recording");
        for (const auto& [name, seen] : contents()) {
            EXPECT_FALSE(RecordingRecovery::isKeptAsideName(name)) << name;
            EXPECT_FALSE(CoreTemporaryFile::writerOf(name)) << name;
        }
        ASSERT_EQ(settle(with, lastChangeMs() + 60'000).outcome, RecordingRecovery::Outcome::settled);
    }

    static constexpr const char* wave = "system-audio.wav.partial";
    test::TempFolder library{"orvane-recovery"};
    PosixCoreFileSystem files;
    std::unique_ptr<RecordingFiles> live;
    RecordingRecovery::ManifestReader reader = [](const std::string&) {};
};

// A manifest written by another build, or by hand, may lack the end; the
// settling adds it without losing the tracks it describes.
TEST_F(RecordingRecoveryFolder, AManifestWithNoEndIsSettledWithItsTracks) {
    record();
    transcript("recording");
    JSValue written = manifest();
    JSObject without;
    for (const std::string& key : written.object()->keys())
        if (key != "endedAt") without.set(key, *written.object()->get(key));
    std::ofstream(meeting() / "manifest.json") << JSValue(std::move(without)).pretty() << "\n";
    ASSERT_EQ(settle().outcome, Outcome::settled);

    const JSValue settledManifest = manifest();
    EXPECT_EQ(*settledManifest["status"]->string(), "interrupted");
    EXPECT_EQ(*settledManifest["endedAt"]->string(), RecordingTime::iso(startedAtMs + 2000));
    ASSERT_EQ(settledManifest["tracks"]->array()->size(), 2u);
    for (const JSValue& track : *settledManifest["tracks"]->array())
        EXPECT_EQ(*track["bytes"]->number(), double(fs::file_size(meeting() / *track["file"]->string())));
}

TEST_F(RecordingRecoveryFolder, SettlesAQuietFolderAsAnInterruptedRecording) {
    record();
    transcript("recording");
    ASSERT_EQ(settle().outcome, Outcome::settled);

    const JSValue settledManifest = manifest();
    EXPECT_EQ(*settledManifest["status"]->string(), "interrupted");
    // The longer track, the computer audio's 2 s, ends the recording.
    EXPECT_EQ(*settledManifest["endedAt"]->string(), RecordingTime::iso(startedAtMs + 2000));
    const JSValue::Array& tracks = *settledManifest["tracks"]->array();
    ASSERT_EQ(tracks.size(), 2u);
    for (const JSValue& track : tracks) {
        EXPECT_TRUE(track["file"]->string()->ends_with(".partial"));
        EXPECT_EQ(*track["bytes"]->number(), double(fs::file_size(meeting() / *track["file"]->string())));
    }
    const std::string wav = readText(meeting() / wave);
    const auto header = PcmWaveFormat(2, 48'000).header(4 * 96'000);
    EXPECT_EQ(wav.substr(0, 44), std::string(header.begin(), header.end()));
    // Written as the writer writes its manifests.
    EXPECT_EQ(readText(meeting() / "manifest.json"), settledManifest.pretty() + "\n");

    EXPECT_EQ(JSValue::parse(readText(meeting() / "transcript.json")).compact(), settledTranscript());

    // Settled once: a second look finds nothing open.
    const auto after = contents();
    EXPECT_EQ(settle().outcome, Outcome::notOpen);
    EXPECT_EQ(contents(), after);
}

TEST_F(RecordingRecoveryFolder, LeavesALiveOrRecentRecordingAlone) {
    record(true);
    const auto before = contents();
    // The writer's claim keeps it, however quiet; no time is given to wait for.
    EXPECT_EQ(settle().outcome, Outcome::live);
    EXPECT_EQ(settle().quietAtMs, std::nullopt);
    EXPECT_EQ(contents(), before);
    live.reset();
    // Claimed by another recovery.
    {
        auto other = CoreFolderClaim::take(files, meeting().string());
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(settle().outcome, Outcome::live);
    }
    // Unclaimed but written a moment ago: a core on another machine may record.
    std::ofstream(meeting() / wave, std::ios::app) << "abcd";
    const RecordingRecovery::Result recent = settle(files, lastChangeMs() + 4'000);
    EXPECT_EQ(recent.outcome, Outcome::live);
    EXPECT_EQ(recent.quietAtMs, lastChangeMs() + RecordingRecovery::quietMs);
    EXPECT_EQ(*manifest()["status"]->string(), "recording");
    EXPECT_EQ(settle().outcome, Outcome::settled);
}

TEST_F(RecordingRecoveryFolder, AFolderIsQuietOnlyWhenItsLaterFileTimeLiesAQuietPeriodBehindTheClock) {
    const double hour = 3'600'000;
    struct Case {
        const char* name;
        // Changes the files' modification times, given the real time.
        std::function<void(RecordingRecoveryFolder&, double)> dated;
        // The recovery's clock, given when the folder last changed.
        std::function<double(double)> clock;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"a minute after the last change", {}, [](double last) { return last + 60'000; }, Outcome::settled},
        {"five seconds after it", {}, [](double last) { return last + 5'000; }, Outcome::live},
        {"modification times set back an hour, as a copy leaves them",
         [&](RecordingRecoveryFolder& folder, double now) { folder.setModified(now - hour); },
         [](double last) { return last + 5'000; }, Outcome::live},
        {"a change time ahead of the clock", {}, [](double last) { return last - 15'000; }, Outcome::live},
        {"modification times an hour ahead of the clock",
         [&](RecordingRecoveryFolder& folder, double now) { folder.setModified(now + hour); },
         [&](double last) { return last - hour + 60'000; }, Outcome::live},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(meeting());
        record();
        if (testCase.dated) testCase.dated(*this, CoreFileMetadata::realTimeMs());
        EXPECT_EQ(settle(files, testCase.clock(lastChangeMs())).outcome, testCase.outcome);
    }
}

// One member of the manifest that the settling cannot take never costs the
// meeting: a track it does not describe is left out as a damaged one is, its
// file as it is and its sentence in the transcript; a start the folder
// cannot be timed by is taken from the files, as an end is. The meeting
// settles with every line, and never stays "recording".
TEST_F(RecordingRecoveryFolder, AMemberOfTheManifestItCannotTakeCostsOnlyWhatItDescribes) {
    enum Track { microphoneTrack = 0, computerTrack = 1 };
    const auto track = [](Track at, const std::function<void(JSObject&)>& change) {
        return [at, change](JSObject& manifest) {
            JSValue::Array tracks = *manifest.get("tracks")->array();
            change(*tracks[at].object());
            manifest.set("tracks", JSValue(std::move(tracks)));
        };
    };
    const auto offset = [&](Track at, double value) {
        return track(at, [value](JSObject& element) { element.set("startOffsetMs", JSValue(value)); });
    };
    const auto started = [](std::optional<std::string> at) {
        return [at](JSObject& manifest) {
            manifest.set("startedAt", at ? std::optional<JSValue>(JSValue(*at)) : std::nullopt);
        };
    };
    const std::string lostMicrophone(RecordingRecovery::lostMicrophoneNote);
    const std::string lostComputer(RecordingRecovery::lostComputerNote);
    struct Case {
        const char* name;
        std::function<void(JSObject&)> edit;
        // The sources listed after, and the sentence the transcript gains.
        std::vector<std::string> listed;
        std::string note;
        // The start the settled manifest gives; by default the recording's own.
        std::optional<std::int64_t> startMs = startedAtMs;
        bool transcriptStarts = true;
    };
    const std::vector<Case> cases = {
        {"the computer audio's start offset -5", offset(computerTrack, -5), {"microphone"}, lostComputer},
        {"the computer audio's start offset 1e308", offset(computerTrack, 1e308), {"microphone"}, lostComputer},
        {"a start offset past any the writer gives", offset(microphoneTrack, 1e300), {"system-audio"}, lostMicrophone},
        {"a start offset a millisecond past a week", offset(computerTrack, 604'800'001), {"microphone"}, lostComputer},
        {"a negative start offset", offset(microphoneTrack, -1), {"system-audio"}, lostMicrophone},
        {"a sample rate of 0",
         track(computerTrack,
               [](JSObject& element) {
                   JSObject format = *element.objectMember("pcmFormat");
                   format.set("sampleRate", JSValue(0));
                   element.set("pcmFormat", JSValue(std::move(format)));
               }),
         {"microphone"},
         lostComputer},
        {"a track named outside the folder",
         track(microphoneTrack, [](JSObject& element) { element.set("file", JSValue("../microphone.webm.partial")); }),
         {"system-audio"},
         lostMicrophone},
        {"a second microphone",
         [](JSObject& manifest) {
             JSValue::Array tracks = *manifest.get("tracks")->array();
             tracks.push_back(tracks[0]);
             manifest.set("tracks", JSValue(std::move(tracks)));
         },
         {"microphone", "system-audio"},
         ""},
        {"no tracks member", [](JSObject& manifest) { manifest.set("tracks", std::nullopt); }, {}, ""},
        {"a start at 9999-12-31", started("9999-12-31T00:00:00.000Z"), {"microphone", "system-audio"}, ""},
        {"no start", started(std::nullopt), {"microphone", "system-audio"}, ""},
        {"a start that is no date", started("yesterday"), {"microphone", "system-audio"}, ""},
        {"the library's latest date as the start, long after the tracks were written",
         started("+275760-09-13T00:00:00.000Z"),
         {"microphone", "system-audio"},
         ""},
        {"a start after the tracks were last written",
         started("2099-01-01T00:00:00.000Z"),
         {"microphone", "system-audio"},
         ""},
        {"a start at 9999-12-31, the transcript's too",
         started("9999-12-31T00:00:00.000Z"),
         {"microphone", "system-audio"},
         "",
         std::nullopt,
         false},
        {"a start at 9999-12-31, the transcript's too, and no track",
         [&](JSObject& manifest) {
             started("9999-12-31T00:00:00.000Z")(manifest);
             manifest.set("tracks", std::nullopt);
         },
         {},
         "",
         std::nullopt,
         false},
    };
    const fs::path lines = meeting() / "transcript.lines";
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(meeting());
        record();
        tear();
        JSValue transcript = liveTranscript("recording", goodMorning());
        // A date the library holds, that times nothing either.
        if (!testCase.transcriptStarts) transcript.object()->set("startedAt", JSValue("9999-12-31T00:00:00.000Z"));
        std::ofstream(meeting() / "transcript.json") << transcript.pretty() << "\n";
        std::ofstream(lines, std::ios::binary) << recordLine("2", 500, "Just said.");
        editManifest(testCase.edit);
        const auto before = contents();
        ASSERT_EQ(settle().outcome, Outcome::settled);
        const JSValue settled = manifest();
        EXPECT_EQ(*settled["status"]->string(), "interrupted");
        std::vector<std::string> listed;
        for (const JSValue& each : *settled["tracks"]->array()) {
            listed.push_back(*each["source"]->string());
            EXPECT_EQ(*each["bytes"]->number(), double(fs::file_size(meeting() / *each["file"]->string())));
        }
        EXPECT_EQ(listed, testCase.listed);
        // A track left out keeps every byte, its torn end included.
        if (std::count(listed.begin(), listed.end(), "system-audio") == 0) {
            EXPECT_EQ(contents()[wave], before.at(wave));
        }
        if (std::count(listed.begin(), listed.end(), "microphone") == 0) {
            EXPECT_EQ(contents()["microphone.webm.partial"], before.at("microphone.webm.partial"));
        }
        // The start and end are dates the library holds, the end the audio's.
        const auto startMs = JSText::epochMs(*settled["startedAt"]->string());
        const auto endMs = JSText::epochMs(*settled["endedAt"]->string());
        ASSERT_TRUE(startMs && endMs);
        if (testCase.startMs) {
            EXPECT_EQ(*startMs, *testCase.startMs);
        }
        EXPECT_LE(*startMs, lastChangeMs());
        const bool computer = std::count(listed.begin(), listed.end(), "system-audio") == 1;
        EXPECT_EQ(*endMs - *startMs, computer ? 2000 : listed.empty() ? 0 : 1000);
        // Every line once, the record gone, each lost track told once.
        EXPECT_EQ(settledTexts(meeting() / "transcript.json"),
                  (std::vector<std::string>{"Good morning", "Just said."}));
        EXPECT_FALSE(fs::exists(lines));
        const JSValue settledTranscript = JSValue::parse(readText(meeting() / "transcript.json"));
        std::string message(RecordingRecovery::transcriptMessage);
        if (!testCase.note.empty()) message += " " + testCase.note;
        if (listed.empty()) message += " " + lostMicrophone + " " + lostComputer;
        EXPECT_EQ(*settledTranscript["message"]->string(), message);
        const auto after = contents();
        EXPECT_EQ(settle().outcome, Outcome::notOpen);
        EXPECT_EQ(contents(), after);
    }
}

// The line that tells of a settled recording says what was done with each
// track: the bytes of the one kept, or why it was left out; an element that
// describes a kind a second time is counted apart, never told as the kind's.
TEST_F(RecordingRecoveryFolder, TheLogTellsWhatWasKeptOfEachKindAndCountsASecondDescriptionApart) {
    const auto repeated = [](std::size_t at, int times) {
        return [at, times](JSObject& manifest) {
            JSValue::Array tracks = *manifest.get("tracks")->array();
            for (int i = 0; i < times; ++i) tracks.push_back(tracks[at]);
            manifest.set("tracks", JSValue(std::move(tracks)));
        };
    };
    struct Case {
        const char* name;
        std::function<void(JSObject&)> edit;
        bool damageMicrophone;
        // Why each kind was left out; none where its file's bytes are logged.
        std::optional<std::string> microphoneLeft;
        std::optional<std::string> computerLeft;
        double secondMicrophones;
        double secondComputers;
    };
    const std::vector<Case> cases = {
        {"one element of each kind", [](JSObject&) {}, false, std::nullopt, std::nullopt, 0, 0},
        {"a second microphone", repeated(0, 1), false, std::nullopt, std::nullopt, 1, 0},
        {"a second and a third computer audio", repeated(1, 2), false, std::nullopt, std::nullopt, 0, 2},
        {"a damaged microphone described twice", repeated(0, 1), true, "a track's header cannot be read", std::nullopt,
         1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(meeting());
        record();
        tear();
        transcript("recording");
        if (c.damageMicrophone) fs::resize_file(meeting() / "microphone.webm.partial", 20);
        editManifest(c.edit);
        testing::CapturedLog log;
        ASSERT_EQ(settle().outcome, Outcome::settled);
        const auto lines = log.events("recording_recovered");
        ASSERT_EQ(lines.size(), 1u);
        JSONValue::Object told = lines[0];
        for (const char* key : {"event", "level", "meetingId", "durationMs"}) told.erase(key);

        JSONValue::Object expected;
        const auto kind = [&](const char* prefix, const char* file, const std::optional<std::string>& left,
                              double second) {
            const std::string name(prefix);
            if (left) {
                expected.emplace(name + "Left", JSONValue(*left));
            } else {
                expected.emplace(name + "Bytes", JSONValue(double(fs::file_size(meeting() / file))));
            }
            if (second > 0) expected.emplace(name + "SecondDescriptionsLeft", JSONValue(second));
        };
        kind("microphone", "microphone.webm.partial", c.microphoneLeft, c.secondMicrophones);
        kind("systemAudio", wave, c.computerLeft, c.secondComputers);
        EXPECT_EQ(JSONValue(told).serialized(), JSONValue(expected).serialized());
    }
}

TEST_F(RecordingRecoveryFolder, AFolderThatCannotBeSettledKeepsEveryByte) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&, RecordingRecoveryFolder&)> damage;
    };
    const std::vector<Case> cases = {
        {"both headers damaged",
         [](const fs::path& at, RecordingRecoveryFolder&) {
             std::fstream wav(at / wave, std::ios::in | std::ios::out | std::ios::binary);
             wav.seekp(0);
             wav << "JUNK";
             fs::resize_file(at / "microphone.webm.partial", 20);
         }},
        {"both tracks missing, no transcript",
         [](const fs::path& at, RecordingRecoveryFolder&) {
             fs::remove(at / "microphone.webm.partial");
             fs::remove(at / wave);
         }},
        {"both tracks left out as not described, no transcript",
         [](const fs::path& at, RecordingRecoveryFolder& folder) {
             fs::remove(at / "transcript.json");
             folder.editManifest([](JSObject& manifest) {
                 JSValue::Array tracks = *manifest.get("tracks")->array();
                 for (JSValue& track : tracks) track.object()->set("startOffsetMs", JSValue(-5));
                 manifest.set("tracks", JSValue(std::move(tracks)));
             });
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(meeting());
        record();
        tear();
        testCase.damage(meeting(), *this);
        const auto before = contents();
        const RecordingRecovery::Result result = settle();
        EXPECT_EQ(result.outcome, Outcome::failed);
        EXPECT_EQ(contents(), before);
        // Told how the folder looks, so that it is not read again until a file changes.
        ASSERT_TRUE(result.failedLooks.has_value());
        EXPECT_TRUE(RecordingRecovery::unchanged(files, *result.failedLooks));
    }
}

// One damaged track does not cost the meeting: the folder is settled with
// its transcript and the tracks that keep audio, the damaged one left out of
// the manifest with every byte, and the transcript says which audio was
// lost. With nothing to keep, nothing changes.
TEST_F(RecordingRecoveryFolder, ADamagedTrackIsLeftOutWithItsBytesAndTheRestIsSettled) {
    const std::string microphoneFile = "microphone.webm.partial";
    const std::string lostMicrophone = "The microphone audio could not be recovered; its file was kept as it is.";
    const std::string lostComputer = "The computer audio could not be recovered; its file was kept as it is.";
    const auto cutTo = [](const std::string& name, std::uintmax_t size) {
        return [name, size](const fs::path& at) { fs::resize_file(at / name, size); };
    };
    const auto noise = [](const fs::path& at) {
        std::mt19937 random(7);
        std::string bytes(50'000, '\0');
        for (char& byte : bytes) byte = static_cast<char>(random());
        std::ofstream(at / wave, std::ios::binary | std::ios::trunc) << bytes;
    };
    // The recording's header up to its first cluster, as a kill before the
    // first cluster leaves it.
    const std::uintmax_t headerBytes = microphone(1).header.size();
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        // The sources the settled manifest lists.
        std::vector<std::string> listed;
        std::string note;
        bool transcriptKept = false;
        bool settles = true;
    };
    const std::vector<Case> cases = {
        {"computer audio of random bytes", noise, {"microphone"}, lostComputer},
        {"computer audio cut to nothing", cutTo(wave, 0), {"microphone"}, lostComputer},
        {"computer audio cut to its header", cutTo(wave, 44), {"microphone"}, lostComputer},
        {"a microphone cut to 44 bytes", cutTo(microphoneFile, 44), {"system-audio"}, lostMicrophone},
        {"a microphone holding only its EBML header", cutTo(microphoneFile, 36), {"system-audio"}, lostMicrophone},
        {"a microphone holding only the header before its first cluster",
         cutTo(microphoneFile, headerBytes),
         {"system-audio"},
         lostMicrophone},
        // The transcript's lines are all there is: settled with no track.
        {"both tracks damaged",
         [&](const fs::path& at) {
             noise(at);
             cutTo(microphoneFile, 0)(at);
         },
         {},
         lostMicrophone + " " + lostComputer},
        {"both tracks damaged, the transcript without lines",
         [&](const fs::path& at) {
             noise(at);
             cutTo(microphoneFile, 0)(at);
             JSValue empty = JSValue::parse(readText(at / "transcript.json"));
             empty.object()->set("segments", JSValue(JSValue::Array{}));
             std::ofstream(at / "transcript.json", std::ios::trunc) << empty.pretty() << "\n";
         },
         {},
         "",
         false,
         false},
        {"a damaged transcript beside good tracks",
         [](const fs::path& at) { std::ofstream(at / "transcript.json", std::ios::trunc) << "{\"segments\": ["; },
         {"microphone", "system-audio"},
         "",
         true},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(meeting());
        record();
        transcript("recording");
        testCase.damage(meeting());
        const auto before = contents();
        const RecordingRecovery::Result result = settle();
        if (!testCase.settles) {
            EXPECT_EQ(result.outcome, Outcome::failed);
            EXPECT_EQ(contents(), before);
            continue;
        }
        ASSERT_EQ(result.outcome, Outcome::settled);
        const JSValue settled = manifest();
        EXPECT_EQ(*settled["status"]->string(), "interrupted");
        std::vector<std::string> listed;
        for (const JSValue& track : *settled["tracks"]->array()) {
            listed.push_back(*track["source"]->string());
            EXPECT_EQ(*track["bytes"]->number(), double(fs::file_size(meeting() / *track["file"]->string())));
        }
        EXPECT_EQ(listed, testCase.listed);
        // The track left out keeps every byte, and the end is the kept audio's.
        const bool computerListed = std::count(listed.begin(), listed.end(), "system-audio") == 1;
        if (!computerListed) {
            EXPECT_EQ(contents()[wave], before.at(wave));
        }
        if (std::count(listed.begin(), listed.end(), "microphone") == 0) {
            EXPECT_EQ(contents()[microphoneFile], before.at(microphoneFile));
        }
        // Without audio the recording ends where it started.
        const std::int64_t lastsMs = computerListed ? 2000 : listed.empty() ? 0 : 1000;
        EXPECT_EQ(*settled["endedAt"]->string(), RecordingTime::iso(startedAtMs + lastsMs));
        if (testCase.transcriptKept) {
            EXPECT_EQ(contents()["transcript.json"], before.at("transcript.json"));
            continue;
        }
        // Settled once: the track left out is not looked at again.
        expectSettledOnceWith(testCase.note);
    }
}

// A track missing, or something at its name that is no regular file, costs
// only that track: the folder is settled with the rest, and what is at the
// name is never opened (a FIFO would block), followed or removed. With no
// track left the transcript's lines are kept alone; without lines nothing
// changes.
TEST_F(RecordingRecoveryFolder, ATrackMissingOrNotAFileIsLeftOutUnopenedAndTheRestIsSettled) {
    const std::string microphoneFile = "microphone.webm.partial";
    const fs::path outside = library / "outside.wav";
    const auto lost = [](bool computer, bool missing) {
        return std::string(RecordingRecovery::lostAudioNote(computer, missing));
    };
    // What is put at a track's name.
    enum class Put { nothing, folder, fifo, zeroLink, outsideLink };
    const auto put = [&](const std::string& name, Put what) {
        return [=](const fs::path& at) {
            fs::remove(at / name);
            switch (what) {
                case Put::nothing:
                    break;
                case Put::folder:
                    fs::create_directory(at / name);
                    break;
                case Put::fifo:
                    ASSERT_EQ(::mkfifo((at / name).c_str(), 0600), 0);
                    break;
                case Put::zeroLink:
                    fs::create_symlink("/dev/zero", at / name);
                    break;
                case Put::outsideLink:
                    fs::create_symlink(outside, at / name);
                    break;
            }
        };
    };
    struct Case {
        const char* name;
        std::vector<std::function<void(const fs::path&)>> damage;
        std::vector<std::string> listed;
        std::string note;
        bool settles = true;
    };
    std::vector<Case> cases;
    for (const auto& [what, label] : {std::pair(Put::nothing, "missing"), std::pair(Put::folder, "a folder"),
                                      std::pair(Put::fifo, "a FIFO"), std::pair(Put::zeroLink, "a link to /dev/zero"),
                                      std::pair(Put::outsideLink, "a link to a file outside the library")}) {
        const bool missing = what == Put::nothing;
        cases.push_back({"", {put(wave, what)}, {"microphone"}, lost(true, missing)});
        cases.back().name = label;
        cases.push_back({"", {put(microphoneFile, what)}, {"system-audio"}, lost(false, missing)});
        cases.back().name = label;
    }
    cases.push_back({"both missing",
                     {put(wave, Put::nothing), put(microphoneFile, Put::nothing)},
                     {},
                     lost(false, true) + " " + lost(true, true)});
    cases.push_back({"a FIFO beside a link to /dev/zero",
                     {put(wave, Put::fifo), put(microphoneFile, Put::zeroLink)},
                     {},
                     lost(false, false) + " " + lost(true, false)});
    cases.push_back({"a folder beside a damaged microphone, no transcript",
                     {put(wave, Put::folder),
                      [&](const fs::path& at) {
                          fs::resize_file(at / microphoneFile, 20);
                          fs::remove(at / "transcript.json");
                      }},
                     {},
                     "",
                     false});
    for (const Case& testCase : cases) {
        SCOPED_TRACE(std::string(testCase.name) +
                     ", listed: " + (testCase.listed.empty() ? std::string("none") : testCase.listed.front()));
        fs::remove_all(meeting());
        std::ofstream(outside, std::ios::trunc) << "not a track";
        record();
        transcript("recording");
        for (const auto& damage : testCase.damage) damage(meeting());
        // How each name looks, unfollowed, and what a link says.
        const auto looks = [&] {
            std::map<std::string, std::string> seen;
            for (const auto& entry : fs::directory_iterator(meeting())) {
                const fs::file_status status = fs::symlink_status(entry.path());
                std::string look = std::to_string(static_cast<int>(status.type()));
                if (status.type() == fs::file_type::symlink) look += " " + fs::read_symlink(entry.path()).string();
                if (status.type() == fs::file_type::regular && entry.path().filename() != "manifest.json" &&
                    entry.path().filename() != "transcript.json")
                    look += " " + readText(entry.path());
                seen[entry.path().filename().string()] = look;
            }
            return seen;
        };
        auto before = looks();
        test::DelegatingFileSystem watched;
        watched.relativeOpens = true;
        std::vector<std::string> opened;
        watched.hook = [&](const std::string& operation, const std::string& target) {
            if (operation.starts_with("open") && target.find(".partial") != std::string::npos) opened.push_back(target);
        };
        const RecordingRecovery::Result result = settle(watched, lastChangeMs() + 60'000);
        // Nothing at a name that is no regular file is opened.
        for (const std::string& target : opened) {
            for (const std::string& name : {microphoneFile, std::string(wave)}) {
                if (target.ends_with(name)) {
                    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(meeting() / name))) << target;
                }
            }
        }
        EXPECT_EQ(readText(outside), "not a track");
        if (!testCase.settles) {
            EXPECT_EQ(result.outcome, Outcome::failed);
            EXPECT_EQ(looks(), before);
            continue;
        }
        ASSERT_EQ(result.outcome, Outcome::settled);
        const JSValue settled = manifest();
        EXPECT_EQ(*settled["status"]->string(), "interrupted");
        std::vector<std::string> listed;
        for (const JSValue& track : *settled["tracks"]->array()) listed.push_back(*track["source"]->string());
        EXPECT_EQ(listed, testCase.listed);
        const bool computerListed = std::count(listed.begin(), listed.end(), "system-audio") == 1;
        const std::int64_t lastsMs = computerListed ? 2000 : listed.empty() ? 0 : 1000;
        EXPECT_EQ(*settled["endedAt"]->string(), RecordingTime::iso(startedAtMs + lastsMs));
        const JSValue settledTranscript = JSValue::parse(readText(meeting() / "transcript.json"));
        EXPECT_EQ(*settledTranscript["status"]->string(), "incomplete");
        EXPECT_EQ(*settledTranscript["message"]->string(),
                  std::string(RecordingRecovery::transcriptMessage) + " " + testCase.note);
        EXPECT_EQ(settledTranscript["segments"]->array()->size(), 1u);
        // What was left out is as it was: the rest was settled.
        auto after = looks();
        for (auto* seen : {&before, &after}) {
            for (const char* settledName :
                 {"manifest.json", "transcript.json", "system-audio.wav.partial", "microphone.webm.partial"}) {
                const bool keptListed = (std::string_view(settledName) == wave && computerListed) ||
                                        (std::string_view(settledName) == microphoneFile &&
                                         std::count(listed.begin(), listed.end(), "microphone") == 1);
                if (keptListed || std::string_view(settledName).ends_with(".json")) seen->erase(settledName);
            }
        }
        EXPECT_EQ(after, before);
        EXPECT_EQ(settle().outcome, Outcome::notOpen);
    }
}

// A track swapped between its look and its open, for a FIFO or for a link
// to a file outside the library, is left out as one seen so: the open
// neither blocks nor follows the link, the file it names keeps every byte,
// and the rest is settled.
TEST_F(RecordingRecoveryFolder, ATrackSwappedAsItOpensIsLeftOutAndNothingItNamesIsCut) {
    test::TempFolder elsewhere{"orvane-outside"};
    const fs::path outside = elsewhere / "outside.wav";
    for (const bool link : {false, true})
        for (const bool relativeOpens : {false, true}) {
            SCOPED_TRACE(std::string(link ? "a link outside the library" : "a FIFO") +
                         (relativeOpens ? ", below the folder" : ", by paths"));
            fs::remove_all(meeting());
            record();
            tear();
            transcript("recording");
            // A copy of the torn track, which a settling that followed the link would cut and repair.
            const std::string outsideBytes = readText(meeting() / wave);
            std::ofstream(outside, std::ios::binary | std::ios::trunc) << outsideBytes;
            test::DelegatingFileSystem swapping;
            swapping.relativeOpens = relativeOpens;
            bool swapped = false;
            swapping.hook = [&](const std::string& operation, const std::string& target) {
                if (swapped || !operation.starts_with("openReadWrite") || !target.ends_with(wave)) return;
                swapped = true;
                fs::remove(meeting() / wave);
                if (link) {
                    fs::create_symlink(outside, meeting() / wave);
                } else {
                    ASSERT_EQ(::mkfifo((meeting() / wave).c_str(), 0600), 0);
                }
            };
            ASSERT_EQ(settle(swapping, lastChangeMs() + 60'000).outcome, Outcome::settled);
            ASSERT_TRUE(swapped);
            EXPECT_EQ(link ? fs::is_symlink(meeting() / wave) : fs::is_fifo(meeting() / wave), true);
            EXPECT_EQ(readText(outside), outsideBytes);
            const JSValue settled = manifest();
            const JSValue::Array& tracks = *settled["tracks"]->array();
            ASSERT_EQ(tracks.size(), 1u);
            EXPECT_EQ(*tracks[0]["source"]->string(), "microphone");
            EXPECT_TRUE(JSValue::parse(readText(meeting() / "transcript.json"))["message"]->string()->ends_with(
                RecordingRecovery::lostComputerNote));
        }
}

// A track with another name may share its bytes with a file outside the
// library: it is left out as a damaged track is, never opened for writing
// or cut, its bytes and its other names as they were, and the meeting is
// settled with its transcript and the tracks that read. So is one given its
// other name between its look and its open.
TEST_F(RecordingRecoveryFolder, ATrackWithAnotherNameIsLeftOutUncutAndTheRestIsSettled) {
    const std::string microphoneFile = "microphone.webm.partial";
    test::TempFolder elsewhere{"orvane-outside"};
    enum class Where { meetingFolder, outsideTheLibrary };
    const auto otherName = [&](const std::string& name, Where where) {
        return where == Where::outsideTheLibrary ? elsewhere / (name + ".backup") : meeting() / (name + ".backup");
    };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Where>> linked;
        std::vector<std::string> listed;
        std::string note;
        bool asItOpens = false;
    };
    const std::string lostComputer(RecordingRecovery::lostComputerNote);
    const std::string lostMicrophone(RecordingRecovery::lostMicrophoneNote);
    const std::vector<Case> cases = {
        {"the computer audio, its other name outside the library",
         {{wave, Where::outsideTheLibrary}},
         {"microphone"},
         lostComputer},
        {"the computer audio, its other name in the meeting's folder",
         {{wave, Where::meetingFolder}},
         {"microphone"},
         lostComputer},
        {"the microphone, its other name outside the library",
         {{microphoneFile, Where::outsideTheLibrary}},
         {"system-audio"},
         lostMicrophone},
        {"both tracks, one name in the folder and one outside",
         {{wave, Where::meetingFolder}, {microphoneFile, Where::outsideTheLibrary}},
         {},
         lostMicrophone + " " + lostComputer},
        {"the computer audio given its other name as it opens",
         {{wave, Where::outsideTheLibrary}},
         {"microphone"},
         lostComputer,
         true},
    };
    for (const Case& testCase : cases)
        for (const bool relativeOpens : {false, true}) {
            SCOPED_TRACE(std::string(testCase.name) + (relativeOpens ? ", below the folder" : ", by paths"));
            fs::remove_all(meeting());
            for (const auto& entry : fs::directory_iterator(elsewhere.path())) fs::remove(entry.path());
            record();
            tear();
            transcript("recording");
            const auto link = [&] {
                for (const auto& [name, where] : testCase.linked)
                    fs::create_hard_link(meeting() / name, otherName(name, where));
            };
            if (!testCase.asItOpens) link();
            std::map<std::string, std::string> before;
            for (const auto& [name, where] : testCase.linked) before[name] = readText(meeting() / name);
            test::DelegatingFileSystem watched;
            watched.relativeOpens = relativeOpens;
            std::vector<std::string> openedForWriting;
            bool linked = false;
            watched.hook = [&](const std::string& operation, const std::string& target) {
                if (!operation.starts_with("openReadWrite")) return;
                if (testCase.asItOpens && !linked && target.ends_with(wave)) {
                    linked = true;
                    link();
                    return;
                }
                openedForWriting.push_back(target);
            };
            ASSERT_EQ(settle(watched, lastChangeMs() + 60'000).outcome, Outcome::settled);
            const JSValue settled = manifest();
            EXPECT_EQ(*settled["status"]->string(), "interrupted");
            std::vector<std::string> listed;
            for (const JSValue& track : *settled["tracks"]->array()) listed.push_back(*track["source"]->string());
            EXPECT_EQ(listed, testCase.listed);
            for (const auto& [name, where] : testCase.linked) {
                // Neither opened for writing nor cut: both names keep the bytes, and each other.
                for (const std::string& target : openedForWriting) EXPECT_FALSE(target.ends_with(name)) << target;
                EXPECT_EQ(readText(meeting() / name), before[name]);
                EXPECT_EQ(readText(otherName(name, where)), before[name]);
                EXPECT_EQ(fs::hard_link_count(otherName(name, where)), 2u);
            }
            expectSettledOnceWith(testCase.note);
        }
}

// Where no track holds audio, the tracks whose headers read are kept as
// before, and where a stop had sealed both and finished the transcript, a
// damaged track still makes the meeting interrupted, its transcript told.
TEST_F(RecordingRecoveryFolder, WithoutAudioTheReadableTracksStayAndASealedStopWithADamagedTrackIsInterrupted) {
    record();
    fs::resize_file(meeting() / wave, 44);
    fs::resize_file(meeting() / "microphone.webm.partial", microphone(1).header.size());
    ASSERT_EQ(settle().outcome, Outcome::settled);
    EXPECT_EQ(manifest()["tracks"]->array()->size(), 2u);

    fs::remove_all(meeting());
    record();
    transcript("completed");
    fs::rename(meeting() / wave, meeting() / "system-audio.wav");
    fs::rename(meeting() / "microphone.webm.partial", meeting() / "microphone.webm");
    fs::resize_file(meeting() / "microphone.webm", 20);
    ASSERT_EQ(settle().outcome, Outcome::settled);
    EXPECT_EQ(*manifest()["status"]->string(), "interrupted");
    EXPECT_EQ(manifest()["tracks"]->array()->size(), 1u);
    const JSValue kept = JSValue::parse(readText(meeting() / "transcript.json"));
    EXPECT_EQ(*kept["status"]->string(), "completed");
    EXPECT_EQ(*kept["message"]->string(), "The microphone audio could not be recovered; its file was kept as it is.");
}

TEST_F(RecordingRecoveryFolder, AClusterTimedFarPastItsPacketsEndsWhereTheyEnd) {
    // The microphone's 1 s, whatever its cluster says, stays within the computer audio's 2 s.
    record(false, [](const Bytes& cluster) { return retimed(cluster, std::uint64_t{1} << 40); });
    ASSERT_EQ(settle().outcome, Outcome::settled);
    EXPECT_EQ(*manifest()["endedAt"]->string(), RecordingTime::iso(startedAtMs + 2000));
}

TEST_F(RecordingRecoveryFolder, AManifestTheLibraryWouldRefuseIsNeverPlaced) {
    record();
    tear();
    transcript("recording");
    std::string read;
    reader = [&](const std::string& path) {
        read = readText(path);
        throw std::runtime_error("refused");
    };
    const auto before = contents();
    EXPECT_EQ(settle().outcome, Outcome::failed);
    EXPECT_EQ(contents(), before);
    // What it was shown is the manifest that would have gone in place.
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(*JSValue::parse(read)["status"]->string(), "interrupted");
}

TEST_F(RecordingRecoveryFolder, AnotherUsersFolderIsLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
    record();
    tear();
    ASSERT_EQ(::chown(meeting().c_str(), testing::nobodyID, testing::nobodyID), 0);
    const auto before = contents();
    EXPECT_EQ(settle().outcome, Outcome::notOurs);
    EXPECT_EQ(contents(), before);
}

// A stop that lost its end after its manifest: the manifest says the
// recording ended, the live transcript still says "recording". Each case
// starts from such a folder, changes it, and settles it with the clock given
// the time the folder last changed.
TEST_F(RecordingRecoveryFolder, ATranscriptLeftRecordingBesideAnEndedRecordingIsSettledAloneByTheSameRules) {
    const double hour = 3'600'000;
    const fs::path elsewhere = library / "elsewhere.json";
    std::optional<CoreFolderClaim> claimed;
    const auto quiet = [](double last) { return last + 60'000; };
    struct Case {
        const char* name;
        const char* ended;
        std::function<void(RecordingRecoveryFolder&)> change;
        std::function<double(double)> clock;
        Outcome outcome;
    };
    std::vector<Case> cases = {
        {"completed", "completed", {}, quiet, Outcome::settled},
        {"interrupted", "interrupted", {}, quiet, Outcome::settled},
        {"claimed by another core", "completed",
         [&](RecordingRecoveryFolder& folder) { claimed = CoreFolderClaim::take(folder.files, folder.meeting()); },
         quiet, Outcome::live},
        {"changed five seconds ago", "completed", {}, [](double last) { return last + 5'000; }, Outcome::live},
        {"modification times set back an hour, as a copy leaves them", "completed",
         [&](RecordingRecoveryFolder& folder) { folder.setModified(CoreFileMetadata::realTimeMs() - hour); },
         [](double last) { return last + 5'000; }, Outcome::live},
        {"a change time ahead of the clock", "completed", {}, [](double last) { return last - 15'000; }, Outcome::live},
        {"a track written after the two documents", "completed",
         [](RecordingRecoveryFolder& folder) {
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             std::ofstream(folder.meeting() / "system-audio.wav", std::ios::app | std::ios::binary) << "abcd";
         },
         [](double last) { return last + RecordingRecovery::quietMs - 50; }, Outcome::live},
        {"a transcript with a second name outside the folder", "completed",
         [&](RecordingRecoveryFolder& folder) {
             fs::create_hard_link(folder.meeting() / "transcript.json", elsewhere);
         },
         quiet, Outcome::failed},
        {"a transcript already final", "completed",
         [](RecordingRecoveryFolder& folder) { folder.transcript("incomplete"); }, quiet, Outcome::notOpen},
        {"a transcript that cannot be parsed", "completed",
         [](RecordingRecoveryFolder& folder) {
             std::ofstream(folder.meeting() / "transcript.json") << R"({"status": "recording", "segm)";
         },
         quiet, Outcome::failed},
        {"no transcript", "completed",
         [](RecordingRecoveryFolder& folder) { fs::remove(folder.meeting() / "transcript.json"); }, quiet,
         Outcome::notOpen},
    };
    // Root, whom no owner stops, is how CI runs; another user cannot be made otherwise.
    if (::geteuid() == 0) {
        cases.push_back({"another user's folder", "completed",
                         [](RecordingRecoveryFolder& folder) {
                             ASSERT_EQ(::chown(folder.meeting().c_str(), testing::nobodyID, testing::nobodyID), 0);
                         },
                         quiet, Outcome::notOurs});
    }
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(meeting());
        fs::remove(elsewhere);
        claimed.reset();
        record(true);
        if (std::string_view(testCase.ended) == "completed") {
            live->complete(startedAtMs + 2'000);
        } else {
            live->interrupt(startedAtMs + 2'000);
        }
        live.reset();
        transcript("recording");
        if (testCase.change) testCase.change(*this);
        const auto before = contents();
        const RecordingRecovery::Result result = settle(files, testCase.clock(lastChangeMs()));
        EXPECT_EQ(result.outcome, testCase.outcome);
        auto after = contents();
        if (testCase.outcome == Outcome::settled) {
            // The lines kept as an interrupted stop keeps them; every other file as it was, byte for byte.
            EXPECT_EQ(JSValue::parse(after["transcript.json"]).compact(), settledTranscript());
            EXPECT_EQ(*JSValue::parse(after["manifest.json"])["status"]->string(), testCase.ended);
            after.erase("transcript.json");
            auto others = before;
            others.erase("transcript.json");
            EXPECT_EQ(after, others);
            EXPECT_EQ(settle().outcome, Outcome::notOpen);
            continue;
        }
        EXPECT_EQ(after, before);
        if (testCase.outcome == Outcome::live && !claimed) {
            EXPECT_EQ(result.quietAtMs, lastChangeMs() + RecordingRecovery::quietMs);
        }
        if (testCase.outcome == Outcome::failed) {
            // Told how the folder looks, so that it is not read again until a file changes.
            ASSERT_TRUE(result.failedLooks.has_value());
            EXPECT_TRUE(RecordingRecovery::unchanged(files, *result.failedLooks));
        }
    }
}

// The record of final lines is a file of the folder like the others: a line
// just appended keeps the folder open on a disk whose claim another machine
// would not see, as it keeps one whose manifest already ended. Once quiet,
// the line the transcript lacks is folded in and the record goes, on either
// path.
TEST_F(RecordingRecoveryFolder, TheRecordOfFinalLinesCountsInTheQuietAndIsFoldedInAndRemoved) {
    test::DelegatingFileSystem shared;
    shared.locksBind = false;
    const fs::path lines = meeting() / "transcript.lines";
    for (const char* manifestStatus : {"recording", "completed"}) {
        SCOPED_TRACE(manifestStatus);
        fs::remove_all(meeting());
        record(true);
        if (std::string_view(manifestStatus) == "completed") live->complete(startedAtMs + 2'000);
        live.reset();
        transcript("recording");
        // Every other file has been quiet for longer than the record.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ofstream(lines, std::ios::app | std::ios::binary) << recordLine("2", 500, "Just said.");
        const auto before = contents();
        const RecordingRecovery::Result early = settle(shared, lastChangeMs() + RecordingRecovery::quietMs - 50);
        EXPECT_EQ(early.outcome, Outcome::live);
        EXPECT_EQ(early.quietAtMs, lastChangeMs() + RecordingRecovery::quietMs);
        EXPECT_EQ(contents(), before);

        ASSERT_EQ(settle(shared, lastChangeMs() + 60'000).outcome, Outcome::settled);
        EXPECT_EQ(*manifest()["status"]->string(),
                  std::string_view(manifestStatus) == "completed" ? "completed" : "interrupted");
        EXPECT_EQ(settledTexts(meeting() / "transcript.json"),
                  (std::vector<std::string>{"Good morning", "Just said."}));
        EXPECT_FALSE(fs::exists(lines));
    }
}

// Where no transcript that is the meeting's is left (none is there, or what
// is there is torn, no JSON, of another shape, one the library's own check
// refuses, or no regular file at all), the record's lines become the
// transcript, which says it was rebuilt from them. What was there keeps its
// bytes, or stays what it is, under the first free name of its own: a name
// taken by a file, a folder, a link or a FIFO is never replaced, and what is
// at the transcript's name and no regular file is moved by its name alone,
// never opened or followed. Beside a transcript that an earlier try, killed
// before its manifest went into place, already settled with the lines, the
// record goes. With no track left the lines are the meeting.
TEST_F(RecordingRecoveryFolder, WithoutATranscriptThatReadsTheRecordsLinesBecomeIt) {
    const fs::path lines = meeting() / "transcript.lines";
    const fs::path first = meeting() / std::string(RecordingRecovery::unreadableTranscriptName);
    const fs::path second = meeting() / RecordingRecovery::keptAsideName(2);
    const fs::path third = meeting() / RecordingRecovery::keptAsideName(3);
    test::TempFolder elsewhere{"orvane-outside"};
    const fs::path outside = elsewhere / "transcript.json";
    const std::string rebuilt =
        std::string(RecordingRecovery::transcriptMessage) + " " + std::string(RecordingRecovery::rebuiltTranscriptNote);
    const auto written = [this](const std::string& text) {
        return [this, text] { std::ofstream(meeting() / "transcript.json", std::ios::trunc) << text; };
    };
    const auto shaped = [&](const std::function<void(JSObject&)>& change) {
        JSValue document = liveTranscript("recording", goodMorning());
        change(*document.object());
        return written(document.pretty());
    };
    const auto taken = [&](const std::function<void(const fs::path&)>& take) {
        return [&, take] {
            written("{")();
            take(first);
        };
    };
    enum class Left { rebuilt, keptAside, merged };
    struct Case {
        const char* name;
        std::function<void()> put;
        Left left;
        // Where what was at the transcript's name ends.
        const fs::path* keptAt = nullptr;
    };
    const std::vector<Case> cases = {
        {"no transcript", [] {}, Left::rebuilt},
        {"a torn transcript", written(R"({"schemaVersion": 1, "segments": [)"), Left::keptAside, &first},
        {"a transcript that is no JSON", written("not a transcript"), Left::keptAside, &first},
        {"a transcript of another shape", written(R"({"schemaVersion": 2, "segments": {}})"), Left::keptAside, &first},
        {"a transcript with no status and no lines", shaped([](JSObject& document) {
             document.set("status", std::nullopt);
             document.set("segments", JSValue(JSValue::Array{}));
         }),
         Left::keptAside, &first},
        {"a transcript \"paused\" with no lines", shaped([](JSObject& document) {
             document.set("status", JSValue("paused"));
             document.set("segments", JSValue(JSValue::Array{}));
         }),
         Left::keptAside, &first},
        {"a transcript whose segments are no segments", shaped([](JSObject& document) {
             document.set("segments", JSValue::parse(R"([1, "x", null, [], {"id": 5}])"));
         }),
         Left::keptAside, &first},
        {"a transcript with a line that ends before it starts", shaped([](JSObject& document) {
             JSValue::Array segments = goodMorning();
             segments[0].object()->set("startMs", JSValue(900));
             document.set("segments", JSValue(std::move(segments)));
         }),
         Left::keptAside, &first},
        {"a transcript of another meeting",
         shaped([](JSObject& document) { document.set("sessionId", JSValue("another")); }), Left::keptAside, &first},
        {"a torn transcript whose first name for it a file takes",
         taken([](const fs::path& at) { std::ofstream(at) << "someone's"; }), Left::keptAside, &second},
        {"a torn transcript whose first name for it a folder takes",
         taken([](const fs::path& at) { fs::create_directory(at); }), Left::keptAside, &second},
        {"a torn transcript whose first name for it a link takes",
         taken([&](const fs::path& at) { fs::create_symlink(outside, at); }), Left::keptAside, &second},
        {"a torn transcript whose first name for it a FIFO takes",
         taken([](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }), Left::keptAside, &second},
        {"a torn transcript whose first two names for it files take", taken([&](const fs::path& at) {
             std::ofstream(at) << "someone's";
             std::ofstream(second) << "someone else's";
         }),
         Left::keptAside, &third},
        {"a FIFO at the transcript's name",
         [this] { ASSERT_EQ(::mkfifo((meeting() / "transcript.json").c_str(), 0600), 0); }, Left::keptAside, &first},
        {"a link to a file outside the library at the transcript's name",
         [&] { fs::create_symlink(outside, meeting() / "transcript.json"); }, Left::keptAside, &first},
        {"a folder at the transcript's name", [this] { fs::create_directory(meeting() / "transcript.json"); },
         Left::keptAside, &first},
        {"a transcript an earlier try settled with the record's first line",
         written(
             liveTranscript("incomplete", goodMorning(), std::string(RecordingRecovery::transcriptMessage)).pretty()),
         Left::merged},
    };
    // The disks it is settled on: a local one, and one that refuses every
    // rename that would not replace (a network or FUSE file system), whose
    // port goes below the folder or by paths.
    struct Disk {
        const char* name;
        int refusal;  // the exclusive rename's errno; -1: it renames
        bool relativeOpens;
    };
    const std::vector<Disk> disks = {
        {"", -1, true},
        {", on a disk that cannot rename without replacing (EINVAL)", EINVAL, true},
        {", on a disk whose kernel lacks the exclusive rename (ENOSYS), by paths", ENOSYS, false},
        {", through a port without the exclusive rename", 0, true}};
    const std::string outsideBytes = R"({"schemaVersion": 1, "segments": []})";
    for (const Disk& disk : disks)
        for (const bool noTrack : {false, true})
            for (const Case& testCase : cases) {
                SCOPED_TRACE(std::string(testCase.name) + (noTrack ? ", no track left" : "") + disk.name);
                fs::remove_all(meeting());
                std::ofstream(outside, std::ios::trunc) << outsideBytes;
                record();
                if (noTrack) {
                    fs::resize_file(meeting() / wave, 20);
                    fs::remove(meeting() / "microphone.webm.partial");
                }
                testCase.put();
                const std::string record = recordLine("1", 100, "Good morning") + recordLine("2", 500, "Just said.");
                std::ofstream(lines, std::ios::binary) << record;
                auto before = contents();
                test::DelegatingFileSystem port;
                port.relativeOpens = disk.relativeOpens;
                port.hook = [&](const std::string& operation, const std::string&) {
                    if (disk.refusal < 0 || !operation.starts_with("renameExclusive")) return;
                    throw disk.refusal == 0 ? CoreFileError(CoreFileError::unavailable)
                                            : CoreFileError::fromErrno(disk.refusal);
                };
                const RecordingRecovery::Result result = settle(port, lastChangeMs() + 60'000);
                EXPECT_EQ(readText(outside), outsideBytes);
                // A folder is kept aside by a move alone: without one nothing
                // is written, and the folder is shown as it will be settled
                // once the folder at the transcript's name is moved away.
                if (disk.refusal >= 0 && fs::is_directory(fs::symlink_status(meeting() / "transcript.json"))) {
                    EXPECT_EQ(result.outcome, Outcome::failed);
                    EXPECT_FALSE(result.changedFiles);
                    EXPECT_EQ(contents(), before);
                    ASSERT_TRUE(result.shown.has_value());
                    EXPECT_EQ(result.shown->waiting, RecordingRecovery::Waiting::fileInTheWay);
                    ASSERT_TRUE(result.shown->manifest.has_value());
                    EXPECT_EQ(*JSValue::parse(*result.shown->manifest)["status"]->string(), "interrupted");
                    EXPECT_FALSE(fs::exists(fs::symlink_status(first)));
                    continue;
                }
                ASSERT_EQ(result.outcome, Outcome::settled);
                EXPECT_EQ(*manifest()["status"]->string(), "interrupted");
                EXPECT_EQ(manifest()["tracks"]->array()->size(), noTrack ? 0u : 2u);
                EXPECT_FALSE(fs::exists(lines));
                const JSValue settledTranscript = JSValue::parse(readText(meeting() / "transcript.json"));
                EXPECT_EQ(*settledTranscript["status"]->string(), "incomplete");
                const std::string lost = noTrack ? " " + std::string(RecordingRecovery::missingMicrophoneNote) + " " +
                                                       std::string(RecordingRecovery::lostComputerNote)
                                                 : "";
                // Each line once, in order, and the library's own check takes it as the meeting's transcript.
                EXPECT_EQ(settledTexts(meeting() / "transcript.json"),
                          (std::vector<std::string>{"Good morning", "Just said."}));
                EXPECT_NO_THROW(SavedTranscript::parse(settledTranscript));
                EXPECT_EQ(*settledTranscript["sessionId"]->string(), meetingId);
                EXPECT_EQ(
                    *settledTranscript["message"]->string(),
                    (testCase.left == Left::merged ? std::string(RecordingRecovery::transcriptMessage) : rebuilt) +
                        lost);
                // Whatever else was there is as it was, under its own name or the one it was kept under.
                auto after = contents();
                if (testCase.keptAt) {
                    const std::string keptName = testCase.keptAt->filename().string();
                    EXPECT_TRUE(RecordingRecovery::isKeptAsideName(keptName));
                    EXPECT_EQ(after[keptName], before["transcript.json"]);
                    after.erase(keptName);
                } else {
                    EXPECT_FALSE(fs::exists(fs::symlink_status(first)));
                }
                for (const auto& name :
                     {std::string("transcript.json"), std::string("manifest.json"), std::string("transcript.lines"),
                      std::string(wave), std::string("microphone.webm.partial")}) {
                    before.erase(name);
                    after.erase(name);
                }
                EXPECT_EQ(after, before);
                const auto settledOnce = contents();
                EXPECT_EQ(settle(port, lastChangeMs() + 60'000).outcome, Outcome::notOpen);
                EXPECT_EQ(contents(), settledOnce);
            }
}

// A transcript that a failed speech helper already left "incomplete" keeps
// its own message and gains a sentence for each track lost, once however
// often it is settled; the record's lines it lacks are folded in by id, as
// into one that still says "recording". With nothing to add it is not
// written at all.
TEST_F(RecordingRecoveryFolder, AnIncompleteTranscriptKeepsItsMessageNamesTheLostTracksAndTakesTheRecordsLines) {
    const std::string failed = "Transcription stopped because the speech service failed.";
    const auto incomplete = [&](const std::string& message) {
        std::ofstream(meeting() / "transcript.json", std::ios::trunc)
            << liveTranscript("incomplete", goodMorning(), message).pretty() << "\n";
    };
    const fs::path lines = meeting() / "transcript.lines";
    struct Case {
        const char* name;
        std::string message;
        bool computerLost;
        bool newLine;
        std::string settledMessage;
    };
    const std::string lost(RecordingRecovery::missingComputerNote);
    const std::vector<Case> cases = {
        {"the computer audio lost", failed, true, false, failed + " " + lost},
        {"a line only in the record", failed, false, true, failed},
        {"both", failed, true, true, failed + " " + lost},
        {"the lost track already told, by a try killed before its manifest", failed + " " + lost, true, false,
         failed + " " + lost},
        {"nothing to add", failed, false, false, failed},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(meeting());
        record();
        incomplete(testCase.message);
        std::string record = recordLine("1", 100, "Good morning");
        if (testCase.newLine) record += recordLine("2", 500, "Just said.");
        std::ofstream(lines, std::ios::binary) << record;
        if (testCase.computerLost) fs::remove(meeting() / wave);
        const std::string before = readText(meeting() / "transcript.json");
        ASSERT_EQ(settle().outcome, Outcome::settled);
        EXPECT_EQ(*manifest()["status"]->string(), "interrupted");
        EXPECT_EQ(manifest()["tracks"]->array()->size(), testCase.computerLost ? 1u : 2u);
        const JSValue settled = JSValue::parse(readText(meeting() / "transcript.json"));
        EXPECT_EQ(*settled["status"]->string(), "incomplete");
        EXPECT_EQ(*settled["message"]->string(), testCase.settledMessage);
        const std::vector<std::string> texts = testCase.newLine ? std::vector<std::string>{"Good morning", "Just said."}
                                                                : std::vector<std::string>{"Good morning"};
        EXPECT_EQ(settledTexts(meeting() / "transcript.json"), texts);
        if (!testCase.newLine && testCase.settledMessage == testCase.message) {
            EXPECT_EQ(readText(meeting() / "transcript.json"), before);
        }
        EXPECT_FALSE(fs::exists(lines));
        const auto after = contents();
        EXPECT_EQ(settle().outcome, Outcome::notOpen);
        EXPECT_EQ(contents(), after);
    }
}

// The record is read no further than its limit, however large it is: a line
// that ends on the limit's last byte is folded in, the next is not.
TEST_F(RecordingRecoveryFolder, TheRecordIsReadOnlyUpToItsLimit) {
    record();
    transcript("recording");
    const std::string first = recordLine("2", 500, "First.");
    const std::string last = recordLine("3", 600, "At the limit.");
    std::string text = first;
    // A line that is no segment fills the record up to the last line within its limit.
    text.append(LiveTranscriptLines::maximumBytes - first.size() - last.size() - 1, 'x').push_back('\n');
    text += last;
    ASSERT_EQ(text.size(), LiveTranscriptLines::maximumBytes);
    text += recordLine("4", 700, "Past it.");
    const fs::path lines = meeting() / "transcript.lines";
    std::ofstream(lines, std::ios::binary) << text;
    // And a terabyte after it, which the disk does not hold: read whole, it would not fit in memory.
    fs::resize_file(lines, std::uintmax_t{1} << 40);

    ASSERT_EQ(settle().outcome, Outcome::settled);
    EXPECT_EQ(settledTexts(meeting() / "transcript.json"),
              (std::vector<std::string>{"Good morning", "First.", "At the limit."}));
    // It holds what no transcript holds (a line that is no segment, and all
    // past the limit), so it stays as it was.
    ASSERT_TRUE(fs::exists(lines));
    EXPECT_EQ(fs::file_size(lines), std::uintmax_t{1} << 40);
}

// A record of final lines alone, past its limit: what lies past the limit
// was never read, so the record stays as it was, however well the lines
// read fold in.
TEST_F(RecordingRecoveryFolder, ARecordOfFinalLinesPastItsLimitStays) {
    record();
    transcript("recording");
    // The same line given again and again, the last across the limit:
    // folded in once, the transcript holds every line that was read.
    const std::string said(1'000, 's');
    const std::string again = recordLine("2", 500, said);
    std::string text;
    while (text.size() <= LiveTranscriptLines::maximumBytes) text += again;
    text += recordLine("3", 600, "Past it.");
    ASSERT_GT(text.size(), LiveTranscriptLines::maximumBytes);
    const fs::path lines = meeting() / "transcript.lines";
    std::ofstream(lines, std::ios::binary) << text;

    ASSERT_EQ(settle().outcome, Outcome::settled);
    EXPECT_EQ(settledTexts(meeting() / "transcript.json"), (std::vector<std::string>{"Good morning", said}));
    ASSERT_TRUE(fs::exists(lines));
    EXPECT_TRUE(readText(lines) == text) << "the record changed";
}

// Which lines of the record the transcript takes, and whether the record
// then goes: a last line whose line feed never reached the disk is a line
// like the others, a torn last piece is none and keeps nothing, and a line
// that is a segment but not final is one no transcript holds, so the record
// stays byte for byte.
TEST_F(RecordingRecoveryFolder, ALastLineWithoutItsLineFeedIsALineAndAProvisionalOneKeepsTheRecord) {
    const fs::path lines = meeting() / "transcript.lines";
    const std::string said = recordLine("2", 500, "Just said.");
    const std::string unfed = said.substr(0, said.size() - 1);
    const std::string provisional = JSValue::obj({{"id", JSValue("3")},
                                                  {"source", JSValue("microphone")},
                                                  {"startMs", JSValue(700)},
                                                  {"endMs", JSValue(900)},
                                                  {"text", JSValue("Perhaps")},
                                                  {"isFinal", JSValue(false)}})
                                        .compact();
    struct Case {
        const char* name;
        std::string record;
        std::vector<std::string> texts;
        bool recordStays;
    };
    const std::vector<Case> cases = {
        {"a last line without its line feed",
         recordLine("1", 100, "Good morning") + unfed,
         {"Good morning", "Just said."},
         false},
        {"the only line, without its line feed", unfed, {"Good morning", "Just said."}, false},
        {"a torn last piece", said + unfed.substr(0, unfed.size() - 3), {"Good morning", "Just said."}, false},
        {"a provisional line", said + provisional + "\n", {"Good morning", "Just said."}, true},
        {"a provisional last line without its line feed", said + provisional, {"Good morning", "Just said."}, true},
    };
    for (const char* manifestStatus : {"recording", "interrupted"})
        for (const Case& testCase : cases) {
            SCOPED_TRACE(std::string(testCase.name) + ", the manifest " + manifestStatus);
            fs::remove_all(meeting());
            record(true);
            if (std::string_view(manifestStatus) == "interrupted") live->interrupt(startedAtMs + 2'000);
            live.reset();
            transcript("recording");
            std::ofstream(lines, std::ios::binary) << testCase.record;
            ASSERT_EQ(settle().outcome, Outcome::settled);
            EXPECT_EQ(settledTexts(meeting() / "transcript.json"), testCase.texts);
            EXPECT_EQ(fs::exists(lines), testCase.recordStays);
            if (testCase.recordStays) {
                EXPECT_EQ(readText(lines), testCase.record);
            }
            const auto after = contents();
            EXPECT_EQ(settle().outcome, Outcome::notOpen);
            EXPECT_EQ(contents(), after);
        }
}

// The record goes last, and only while it is the file that was read, no
// longer than it was: lines a late writer appended after the read, or
// another file of other bytes put at its name, stay. The next open takes
// what it now holds and only then removes it. Another file of the very
// bytes read is the file read, whatever its identity: it goes.
TEST_F(RecordingRecoveryFolder, ARecordGrownOrReplacedSinceTheReadIsNotRemoved) {
    const fs::path lines = meeting() / "transcript.lines";
    const std::string read = recordLine("1", 100, "Good morning") + recordLine("2", 500, "Just said.");
    const std::string late = recordLine("3", 900, "Said late.");
    const std::string other = recordLine("1", 100, "Good morning") + recordLine("3", 500, "Just said.");
    enum class Change { appended, replaced };
    struct Case {
        const char* name;
        Change change;
        std::string replacedBy;
        // Nothing where it goes at once.
        std::optional<std::string> left;
        std::vector<std::string> textsAtLast;
    };
    const std::vector<Case> cases = {
        {"a line appended after the read",
         Change::appended,
         "",
         read + late,
         {"Good morning", "Just said.", "Said late."}},
        {"another file of as many other bytes at its name",
         Change::replaced,
         other,
         other,
         {"Good morning", "Just said.", "Just said."}},
        {"another file with the same bytes at its name",
         Change::replaced,
         read,
         std::nullopt,
         {"Good morning", "Just said."}},
    };
    for (const char* manifestStatus : {"recording", "interrupted"})
        for (const bool relativeOpens : {false, true})
            for (const Case& testCase : cases) {
                SCOPED_TRACE(std::string(testCase.name) + ", the manifest " + manifestStatus +
                             (relativeOpens ? ", below the folder" : ", by paths"));
                fs::remove_all(meeting());
                record(true);
                if (std::string_view(manifestStatus) == "interrupted") live->interrupt(startedAtMs + 2'000);
                live.reset();
                transcript("recording");
                std::ofstream(lines, std::ios::binary) << read;
                test::DelegatingFileSystem changing;
                changing.relativeOpens = relativeOpens;
                bool changed = false;
                // As the settled transcript goes into place: after the read, before the record's removal.
                changing.hook = [&](const std::string& operation, const std::string& target) {
                    if (changed || !operation.starts_with("rename") || !target.ends_with("transcript.json")) return;
                    changed = true;
                    if (testCase.change == Change::appended) {
                        std::ofstream(lines, std::ios::app | std::ios::binary) << late;
                    } else {
                        std::ofstream(meeting() / "swap", std::ios::binary) << testCase.replacedBy;
                        fs::rename(meeting() / "swap", lines);
                    }
                };
                ASSERT_EQ(settle(changing, lastChangeMs() + 60'000).outcome, Outcome::settled);
                ASSERT_TRUE(changed);
                EXPECT_EQ(settledTexts(meeting() / "transcript.json"),
                          (std::vector<std::string>{"Good morning", "Just said."}));
                if (!testCase.left) {
                    EXPECT_FALSE(fs::exists(lines));
                    continue;
                }
                ASSERT_TRUE(fs::exists(lines));
                EXPECT_EQ(readText(lines), *testCase.left);

                ASSERT_EQ(settle().outcome, Outcome::settled);
                EXPECT_EQ(settledTexts(meeting() / "transcript.json"), testCase.textsAtLast);
                EXPECT_FALSE(fs::exists(lines));
            }
}

TEST_F(RecordingRecoveryFolder, AStopCutShortWhileRenamingFindsTheTracksWhereTheyAre) {
    record();
    fs::rename(meeting() / wave, meeting() / "system-audio.wav");
    ASSERT_EQ(settle().outcome, Outcome::settled);
    const JSValue settled = manifest();
    EXPECT_EQ(*(*settled["tracks"]->array())[1]["file"]->string(), "system-audio.wav");
    EXPECT_EQ(*(*settled["tracks"]->array())[0]["file"]->string(), "microphone.webm.partial");
}

// A stop that sealed both tracks and had the last lines of its transcript
// lacks only its manifest: the folder is settled "completed", the transcript
// left as it is, also where one sealed track holds no audio at all (a
// microphone that gave nothing before the stop), which is left out. Anything
// less is an interrupted recording.
TEST_F(RecordingRecoveryFolder, AStopThatLackedOnlyItsManifestIsSettledCompleted) {
    struct Case {
        const char* name;
        bool sealMicrophone;
        bool sealComputer;
        const char* transcriptStatus;  // null: no transcript
        const char* settled;
        const char* withoutAudio = nullptr;  // a track cut to its header
    };
    const std::vector<Case> cases = {
        {"both tracks sealed, transcript completed", true, true, "completed", "completed"},
        {"both tracks sealed, transcript still recording", true, true, "recording", "interrupted"},
        {"both tracks sealed, transcript incomplete", true, true, "incomplete", "interrupted"},
        {"only the computer audio sealed, transcript completed", false, true, "completed", "interrupted"},
        {"no track sealed, transcript completed", false, false, "completed", "interrupted"},
        {"both tracks sealed, no transcript", true, true, nullptr, "interrupted"},
        {"both sealed, the microphone without audio", true, true, "completed", "completed", "microphone.webm"},
        {"both sealed, the computer audio without audio", true, true, "completed", "completed", "system-audio.wav"},
        {"the microphone without audio unsealed", false, true, "completed", "interrupted", "microphone.webm.partial"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(meeting());
        record();
        if (testCase.sealMicrophone) fs::rename(meeting() / "microphone.webm.partial", meeting() / "microphone.webm");
        if (testCase.sealComputer) fs::rename(meeting() / wave, meeting() / "system-audio.wav");
        if (testCase.withoutAudio) {
            const std::string cut = testCase.withoutAudio;
            fs::resize_file(meeting() / cut, cut.starts_with("microphone") ? microphone(1).header.size() : 44);
        }
        if (testCase.transcriptStatus) transcript(testCase.transcriptStatus);
        const std::string before =
            fs::exists(meeting() / "transcript.json") ? readText(meeting() / "transcript.json") : "";
        ASSERT_EQ(settle().outcome, Outcome::settled);
        const JSValue settled = manifest();
        EXPECT_EQ(*settled["status"]->string(), testCase.settled);
        // The computer audio lasts 2 s, the microphone's 1 s.
        const bool computerAudible =
            !testCase.withoutAudio || std::string_view(testCase.withoutAudio) != "system-audio.wav";
        EXPECT_EQ(*settled["endedAt"]->string(), RecordingTime::iso(startedAtMs + (computerAudible ? 2000 : 1000)));
        for (const JSValue& track : *settled["tracks"]->array())
            EXPECT_EQ(*track["bytes"]->number(), double(fs::file_size(meeting() / *track["file"]->string())));
        EXPECT_EQ(settled["tracks"]->array()->size(), testCase.withoutAudio ? 1u : 2u);
        // An unsealed track without audio is told of in the transcript.
        const bool told = testCase.withoutAudio && std::string_view(testCase.settled) == "interrupted";
        if (testCase.transcriptStatus && std::string_view(testCase.transcriptStatus) != "recording" && !told) {
            EXPECT_EQ(readText(meeting() / "transcript.json"), before);
        }
        EXPECT_EQ(settle().outcome, Outcome::notOpen);
    }
}

TEST_F(RecordingRecoveryFolder, AFullDiskChangesNothingAndTheFolderIsSettledOnALaterTry) {
    record();
    tear();
    transcript("recording");
    test::DelegatingFileSystem full;
    full.hook = [](const std::string& operation, const std::string& target) {
        if (operation == "createExclusive" && target.find(".manifest.json.") != std::string::npos)
            throw CoreFileError(CoreFileError::noSpace);
    };
    const auto before = contents();
    const RecordingRecovery::Result failed = settle(full, lastChangeMs() + 60'000);
    EXPECT_EQ(failed.outcome, Outcome::failed);
    // Not a failure of the folder's own: tried again whatever changes.
    EXPECT_FALSE(failed.failedLooks.has_value());
    // Nothing was cut, not even the torn frame.
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(settle().outcome, Outcome::settled);
    EXPECT_EQ(fs::file_size(meeting() / wave), 44u + 4 * 96'000);
}

// The folder moved to `id`, its manifest saying so: a recording that another
// process made, as a core restarted after a kill finds it.
void movedTo(RecordingRecoveryFolder& folder, const std::string& id) {
    const fs::path to = folder.library / id;
    fs::rename(folder.meeting(), to);
    JSValue manifest = JSValue::parse(readText(to / "manifest.json"));
    manifest.object()->set("id", JSValue(id));
    std::ofstream(to / "manifest.json") << manifest.pretty() << "\n";
}

// So does a recording this process stopped itself, wherever it lies: no one
// else writes there.
TEST_F(RecordingRecoveryFolder, AFreeClaimThatEveryWriterWouldSeeSettlesAtOnceAndOnlyThen) {
    const std::string elsewhere = "5e0c4a1b-2d3f-4a5b-8c6d-7e8f9a0b1c2d";
    // Told for good, so a meeting of its own.
    const std::string stopped = "9b2e4c6d-8f0a-4b1c-9d3e-5f7a9b1c3d5e";
    test::DelegatingFileSystem shared;
    shared.locksBind = false;
    struct Case {
        const char* name;
        bool recordedHere;
        const CoreFileSystem& files;
        Outcome outcome;
        bool stoppedHere = false;
    };
    const std::vector<Case> cases = {
        {"recorded by another process on a local disk", false, files, Outcome::settled},
        {"recorded by another process on a disk other machines share", false, shared, Outcome::live},
        // Its transcript may yet take its last save.
        {"recorded by this process", true, files, Outcome::live},
        {"stopped by this process, its stop's manifest refused", true, files, Outcome::settled, true},
        {"stopped by this process on a disk other machines share", true, shared, Outcome::settled, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(meeting());
        fs::remove_all(library / elsewhere);
        fs::remove_all(library / stopped);
        record();
        transcript("recording");
        if (!c.recordedHere) movedTo(*this, elsewhere);
        if (c.stoppedHere) {
            movedTo(*this, stopped);
            RecordingRecovery::recordingHere(stopped);
            RecordingRecovery::stoppedHere(stopped);
        }
        const std::string id = c.stoppedHere ? stopped : c.recordedHere ? std::string(meetingId) : elsewhere;
        const fs::path folder = library / id;
        double last = 0;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const CoreFileMetadata seen = files.metadata(entry.path().string());
            last = std::max({last, seen.modifiedMs, seen.changedMs});
        }
        // A second after the last write: not quiet.
        const RecordingRecovery::Result result =
            RecordingRecovery::settle(c.files, folder.string(), id, last + 1'000, reader);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(*JSValue::parse(readText(folder / "manifest.json"))["status"]->string(),
                  c.outcome == Outcome::settled ? "interrupted" : "recording");
    }
}

TEST_F(RecordingRecoveryFolder, AFailureThatMayPassChangesNothingAndIsTriedAgainWhateverChanges) {
    struct Case {
        const char* name;
        int error;
    };
    const std::vector<Case> cases = {
        {"too many open files", EMFILE},
        {"a disk's passing fault", EIO},
        {"too little memory", ENOMEM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(meeting());
        record();
        tear();
        transcript("recording");
        test::DelegatingFileSystem failing;
        bool failed = false;
        failing.hook = [&](const std::string& operation, const std::string&) {
            if (operation == "openReadWrite" && !failed) {
                failed = true;
                throw CoreFileError::fromErrno(c.error);
            }
        };
        const auto before = contents();
        const RecordingRecovery::Result result = settle(failing, lastChangeMs() + 60'000);
        ASSERT_TRUE(failed);
        EXPECT_EQ(result.outcome, Outcome::failed);
        EXPECT_TRUE(result.passing);
        EXPECT_FALSE(result.failedLooks.has_value());
        EXPECT_EQ(contents(), before);
        // The same files, the error gone.
        EXPECT_EQ(settle(failing, lastChangeMs() + 60'000).outcome, Outcome::settled);
    }
}

TEST_F(RecordingRecoveryFolder, WhatIsLeftAloneForGoodIsLoggedOnceWithItsRealCause) {
    struct Case {
        const char* name;
        std::function<void(RecordingRecoveryFolder&)> make;
        Outcome outcome;
        const char* event;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a cluster timed past what playback reads, beside a computer-audio header not its own",
         [](RecordingRecoveryFolder& folder) {
             folder.record(false, [](const Bytes& cluster) { return retimed(cluster, std::uint64_t{1} << 62); });
             std::fstream wav(folder.meeting() / wave, std::ios::in | std::ios::out | std::ios::binary);
             wav << "JUNK";
         },
         Outcome::failed, "recording_recovery_failed", "a cluster's time is past what playback reads"},
        {"another user's folder",
         [](RecordingRecoveryFolder& folder) {
             folder.record();
             ASSERT_EQ(::chown(folder.meeting().c_str(), testing::nobodyID, testing::nobodyID), 0);
         },
         Outcome::notOurs, "recording_recovery_not_ours", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.outcome == Outcome::notOurs && ::geteuid() != 0) continue;
        fs::remove_all(meeting());
        testing::CapturedLog log;
        c.make(*this);
        EXPECT_EQ(settle().outcome, c.outcome);
        EXPECT_EQ(settle().outcome, c.outcome);
        const auto lines = log.events(c.event);
        ASSERT_EQ(lines.size(), 1u);
        if (c.reason) {
            const auto reason = lines[0].find("reason");
            ASSERT_TRUE(reason != lines[0].end() && reason->second.string());
            EXPECT_EQ(*reason->second.string(), c.reason);
        }
    }
}

TEST_F(RecordingRecoveryFolder, AFileDatedAheadOfTheClockIsLoggedOnceAndCountsOnlyUpToTheBound) {
    const double minute = 60'000;
    struct Case {
        const char* name;
        double aheadMs;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"half an hour ahead: it holds the folder", 30 * minute, Outcome::live},
        {"two hours ahead: no time at all", 120 * minute, Outcome::settled},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder of its own: each is told once.
        const std::string id = "6f1a2b3c-4d5e-4f60-8a1b-2c3d4e5f60a" + std::to_string(++n);
        fs::remove_all(meeting());
        record();
        movedTo(*this, id);
        const fs::path folder = library / id;
        const double now = CoreFileMetadata::realTimeMs();
        const timespec at{static_cast<time_t>((now + c.aheadMs) / 1000), 0};
        const timespec times[2] = {at, at};
        double changed = 0;
        for (const auto& entry : fs::directory_iterator(folder)) {
            ASSERT_EQ(::utimensat(AT_FDCWD, entry.path().c_str(), times, 0), 0);
            changed = std::max(changed, files.metadata(entry.path().string()).changedMs);
        }
        // Another disk's folder, so that the quiet decides.
        test::DelegatingFileSystem shared;
        shared.locksBind = false;
        const auto settleAt = [&](double nowMs) {
            return RecordingRecovery::settle(shared, folder.string(), id, nowMs, reader);
        };
        testing::CapturedLog log;
        // A minute after the last change the clock can vouch for.
        const RecordingRecovery::Result first = settleAt(changed + minute);
        EXPECT_EQ(first.outcome, c.outcome);
        if (c.outcome == Outcome::live) {
            EXPECT_EQ(settleAt(changed + minute).outcome, Outcome::live);
            ASSERT_TRUE(first.quietAtMs.has_value());
            EXPECT_NEAR(*first.quietAtMs, now + c.aheadMs + RecordingRecovery::quietMs, 1'000);
        }
        EXPECT_EQ(log.events("recording_recovery_file_ahead").size(), 1u);
    }
}

// Another core settles an unclaimed folder on a local disk at once: a
// recording starts only with its claim, unless the disk has no locks at all.
TEST(RecordingRecoveryClaim, ARecordingStartsWithoutItsClaimOnlyOnADiskWithoutLocks) {
    struct Case {
        const char* name;
        int error;
        bool starts;
    };
    const std::vector<Case> cases = {
        {"too many open files", EMFILE, false},
        {"too little memory", ENOMEM, false},
        {"a file system without locks", EOPNOTSUPP, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder library{"orvane-claim"};
        test::DelegatingFileSystem files;
        files.hook = [&](const std::string& operation, const std::string&) {
            if (operation == "tryLock") throw CoreFileError::fromErrno(c.error);
        };
        RecordingFiles::Metadata metadata;
        metadata.id = "3b9e1d2c-4f5a-4b6c-8d7e-9f0a1b2c3d4e";
        metadata.startedAtMs = startedAtMs;
        metadata.title = "Weekly sync";
        bool started = false;
        try {
            const RecordingFiles recording(files, library.path().string(), metadata, PcmWaveFormat(2, 48'000), {});
            started = true;
        } catch (const CoreFileError& error) {
            EXPECT_EQ(error.errorNumber(), c.error);
        }
        EXPECT_EQ(started, c.starts);
    }
}

// A kill at each write of the settling, the child's own port killing it
// there: the folder is left as it was or as settled, never hidden or
// blocked, and the next try settles it whole, each line of the transcript
// and of the record of final lines kept once.
// The writes a settling makes, as the hook names them.
const std::set<std::string>& settlingWrites() {
    static const std::set<std::string> writes{"createExclusive",
                                              "createExclusiveBelow",
                                              "write",
                                              "writeAt",
                                              "truncate",
                                              "sync",
                                              "rename",
                                              "renameBelow",
                                              "renameExclusive",
                                              "renameExclusiveBelow",
                                              "link",
                                              "remove",
                                              "removeBelow",
                                              "openReadWrite",
                                              "openReadWriteBelow"};
    return writes;
}

// A folder a recording left open, for the settlings cut short at each of
// their writes: a whole one, one whose microphone is left out as damaged or
// missing, one where no track reads and the lines are all it keeps, and one
// whose manifest does not describe the computer audio or starts in 9999. The
// transcript the recording left: still "recording"; none, a torn one, one
// the library refuses, a FIFO or a torn one whose first name aside is taken,
// the record of final lines holding the lines; or one a failed speech helper
// left "incomplete", the record holding a line it lacks. And a folder whose
// manifest ended, beside such a transcript: only the transcript is settled.
struct LeftOpen {
    enum class Left { none, damaged, missing, everyTrack, undescribed, lateStart };
    enum class Transcript { recording, missing, torn, incomplete, refused, fifo, nameTaken };
    Left left;
    Transcript transcript;
    bool ended = false;

    static constexpr const char* tornText = R"({"schemaVersion": 1, "segments": [)";
    static constexpr const char* failed = "Transcription stopped because the speech service failed.";

    static std::vector<LeftOpen> all() {
        std::vector<LeftOpen> folders;
        for (const Left left :
             {Left::none, Left::damaged, Left::missing, Left::everyTrack, Left::undescribed, Left::lateStart})
            folders.push_back({left, Transcript::recording});
        for (const Transcript kind :
             {Transcript::missing, Transcript::torn, Transcript::refused, Transcript::fifo, Transcript::nameTaken}) {
            folders.push_back({Left::none, kind});
            folders.push_back({Left::everyTrack, kind});
        }
        folders.push_back({Left::missing, Transcript::incomplete});
        for (const Transcript kind :
             {Transcript::recording, Transcript::missing, Transcript::torn, Transcript::incomplete})
            folders.push_back({Left::none, kind, true});
        return folders;
    }
    std::string name() const {
        return std::string(ended ? "ended, " : "") + "left out " + std::to_string(static_cast<int>(left)) +
               ", transcript " + std::to_string(static_cast<int>(transcript));
    }
    bool fromRecord() const { return transcript != Transcript::recording; }
    // What the settling moves aside: where to, and what it was.
    std::optional<std::pair<std::string, std::string>> keptAside() const {
        switch (transcript) {
            case Transcript::torn:
                return std::pair(std::string(RecordingRecovery::unreadableTranscriptName), std::string(tornText));
            case Transcript::refused:
                return std::pair(std::string(RecordingRecovery::unreadableTranscriptName), refusedText());
            case Transcript::fifo:
                return std::pair(std::string(RecordingRecovery::unreadableTranscriptName), std::string("a FIFO"));
            case Transcript::nameTaken:
                return std::pair(RecordingRecovery::keptAsideName(2), std::string(tornText));
            default:
                return std::nullopt;
        }
    }
    static std::string refusedText() {
        JSValue document = liveTranscript("recording", {});
        document.object()->set("segments", JSValue::parse(R"([1, "x", null, [], {"id": 5}])"));
        return document.pretty();
    }
};

void makeLeftOpen(RecordingRecoveryFolder& folder, const LeftOpen& made) {
    using Left = LeftOpen::Left;
    using Transcript = LeftOpen::Transcript;
    const fs::path at = folder.meeting();
    fs::remove_all(at);
    folder.record(made.ended);
    if (made.ended) {
        folder.live->interrupt(startedAtMs + 2'000);
        folder.live.reset();
    }
    folder.tear();
    folder.transcript("recording");
    if (made.fromRecord()) {
        std::ofstream(at / "transcript.lines", std::ios::binary)
            << recordLine("1", 100, "Good morning") + recordLine("2", 500, "Just said.");
    }
    switch (made.transcript) {
        case Transcript::recording:
            break;
        case Transcript::missing:
            fs::remove(at / "transcript.json");
            break;
        case Transcript::nameTaken:
            std::ofstream(at / std::string(RecordingRecovery::unreadableTranscriptName)) << "someone's";
            [[fallthrough]];
        case Transcript::torn:
            std::ofstream(at / "transcript.json", std::ios::trunc) << LeftOpen::tornText;
            break;
        case Transcript::refused:
            std::ofstream(at / "transcript.json", std::ios::trunc) << LeftOpen::refusedText();
            break;
        case Transcript::fifo:
            fs::remove(at / "transcript.json");
            ASSERT_EQ(::mkfifo((at / "transcript.json").c_str(), 0600), 0);
            break;
        case Transcript::incomplete:
            std::ofstream(at / "transcript.json", std::ios::trunc)
                << liveTranscript("incomplete", goodMorning(), std::string(LeftOpen::failed)).pretty();
            break;
    }
    const std::string microphoneFile = "microphone.webm.partial";
    switch (made.left) {
        case Left::none:
            break;
        case Left::damaged:
            fs::resize_file(at / microphoneFile, 44);
            break;
        case Left::missing:
            fs::remove(at / microphoneFile);
            break;
        case Left::everyTrack:
            fs::resize_file(at / microphoneFile, 44);
            fs::remove(at / RecordingRecoveryFolder::wave);
            ASSERT_EQ(::mkfifo((at / RecordingRecoveryFolder::wave).c_str(), 0600), 0);
            break;
        case Left::undescribed:
            folder.editManifest([](JSObject& manifest) {
                JSValue::Array tracks = *manifest.get("tracks")->array();
                tracks[1].object()->set("startOffsetMs", JSValue(-5));
                manifest.set("tracks", JSValue(std::move(tracks)));
            });
            break;
        case Left::lateStart:
            folder.editManifest(
                [](JSObject& manifest) { manifest.set("startedAt", JSValue("9999-12-31T00:00:00.000Z")); });
            break;
    }
}

// The folder as every settling of it ends, however often it was cut short
// before: each line once, each lost track told once, every byte of what was
// left out or moved aside kept, the record gone, the manifest ended.
void expectSettledLeftOpen(RecordingRecoveryFolder& folder, const LeftOpen& made) {
    using Left = LeftOpen::Left;
    using Transcript = LeftOpen::Transcript;
    const fs::path at = folder.meeting();
    const JSValue settled = folder.manifest();
    EXPECT_EQ(*settled["status"]->string(), "interrupted");
    const bool computerLeft = made.left == Left::everyTrack || made.left == Left::undescribed;
    const bool microphoneLeft =
        made.left == Left::everyTrack || made.left == Left::damaged || made.left == Left::missing;
    EXPECT_EQ(settled["tracks"]->array()->size(), 2u - computerLeft - microphoneLeft);
    if (made.left == Left::lateStart) {
        EXPECT_EQ(*settled["startedAt"]->string(), RecordingTime::iso(startedAtMs));
    }
    const JSValue settledText = JSValue::parse(readText(at / "transcript.json"));
    const std::string message = *settledText["message"]->string();
    if (made.left == Left::missing) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(at / "microphone.webm.partial")));
        EXPECT_NE(message.find(RecordingRecovery::missingMicrophoneNote), std::string::npos) << message;
    } else if (microphoneLeft) {
        EXPECT_EQ(fs::file_size(at / "microphone.webm.partial"), 44u);
        EXPECT_NE(message.find(RecordingRecovery::lostMicrophoneNote), std::string::npos) << message;
    }
    if (made.left == Left::everyTrack) {
        EXPECT_TRUE(fs::is_fifo(at / RecordingRecoveryFolder::wave));
    } else if (made.left == Left::undescribed) {
        // Left out with its torn end.
        EXPECT_EQ(fs::file_size(at / RecordingRecoveryFolder::wave), 44u + 4 * 96'000 + 3);
        EXPECT_NE(message.find(RecordingRecovery::lostComputerNote), std::string::npos) << message;
    } else {
        // An ended manifest's tracks stay as they are.
        EXPECT_EQ(fs::file_size(at / RecordingRecoveryFolder::wave), 44u + 4 * 96'000 + (made.ended ? 3 : 0));
    }
    // Each lost track told once.
    for (const bool computer : {false, true})
        for (const bool missing : {false, true}) {
            const std::string note(RecordingRecovery::lostAudioNote(computer, missing));
            const auto found = message.find(note);
            if (found != std::string::npos) {
                EXPECT_EQ(message.find(note, found + 1), std::string::npos) << message;
            }
        }
    if (!made.fromRecord()) {
        EXPECT_EQ(settledTexts(at / "transcript.json"), (std::vector<std::string>{"Good morning"}));
        if (made.left == Left::none || made.left == Left::lateStart) {
            EXPECT_EQ(settledText.compact(), RecordingRecoveryFolder::settledTranscript());
        }
    } else {
        EXPECT_EQ(settledTexts(at / "transcript.json"), (std::vector<std::string>{"Good morning", "Just said."}));
        const std::string opening = made.transcript == Transcript::incomplete
                                        ? std::string(LeftOpen::failed)
                                        : std::string(RecordingRecovery::transcriptMessage) + " " +
                                              std::string(RecordingRecovery::rebuiltTranscriptNote);
        EXPECT_TRUE(message.starts_with(opening)) << message;
    }
    EXPECT_FALSE(fs::exists(at / "transcript.lines"));
    const auto contents = folder.contents();
    if (const auto kept = made.keptAside()) {
        EXPECT_EQ(contents.at(kept->first), kept->second);
    }
    if (made.transcript == Transcript::nameTaken) {
        EXPECT_EQ(contents.at(std::string(RecordingRecovery::unreadableTranscriptName)), "someone's");
    }
    // Nothing else is kept aside: a settling cut short moved each thing once.
    std::size_t keptAside = 0;
    for (const auto& [name, bytes] : contents) keptAside += RecordingRecovery::isKeptAsideName(name);
    EXPECT_EQ(keptAside, made.transcript == Transcript::nameTaken ? 2u : made.keptAside() ? 1u : 0u);
}

TEST_F(RecordingRecoveryFolder, AKillAtAnyWriteOfTheSettlingLeavesTheOldStateOrTheNewAndTheNextTrySettles) {
    // By paths, and through a descriptor of the folder where the port opens below one.
    for (const LeftOpen& made : LeftOpen::all())
        for (const bool relativeOpens : {false, true})
            for (int point = 0, kills = 0; point < 200; ++point) {
                SCOPED_TRACE(std::string(relativeOpens ? "below the folder" : "by paths") + ", " + made.name() +
                             ", killed at write " + std::to_string(point));
                makeLeftOpen(*this, made);
                const double quietMs = lastChangeMs() + 60'000;
                const pid_t child = ::fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    test::DelegatingFileSystem dying;
                    dying.relativeOpens = relativeOpens;
                    int seen = 0;
                    dying.hook = [&](const std::string& operation, const std::string&) {
                        if (settlingWrites().contains(operation) && seen++ == point) ::raise(SIGKILL);
                    };
                    const Outcome outcome =
                        RecordingRecovery::settle(dying, meeting().string(), meetingId, quietMs, reader).outcome;
                    ::_exit(outcome == Outcome::settled ? 0 : 1);
                }
                int status = 0;
                ASSERT_TRUE(testing::reapedWithin(child, &status, "the settling child to end"));
                const std::string left = *manifest()["status"]->string();
                EXPECT_TRUE(left == "recording" || left == "interrupted") << left;
                if (made.transcript == LeftOpen::Transcript::recording) {
                    EXPECT_NO_THROW(JSValue::parse(readText(meeting() / "transcript.json")));
                }
                const Outcome next = settle().outcome;
                EXPECT_TRUE(next == Outcome::settled || next == Outcome::notOpen) << static_cast<int>(next);
                expectSettledLeftOpen(*this, made);
                if (!WIFSIGNALED(status)) {
                    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                    EXPECT_GT(kills, 3);
                    break;
                }
                ++kills;
            }
}

// A disk that fails at any one write of a settling (a passing fault, a full
// disk, too many open files) leaves what the next try settles as the first
// would have.
TEST_F(RecordingRecoveryFolder, AFaultAtAnyWriteOfTheSettlingIsSettledByTheNextTry) {
    const std::vector<int> errors{EIO, ENOSPC, EMFILE};
    for (const LeftOpen& made : LeftOpen::all())
        for (const bool relativeOpens : {false, true})
            for (int point = 0; point < 200; ++point) {
                const int error = errors[static_cast<std::size_t>(point) % errors.size()];
                SCOPED_TRACE(std::string(relativeOpens ? "below the folder" : "by paths") + ", " + made.name() + ", " +
                             ::strerrorname_np(error) + " at write " + std::to_string(point));
                makeLeftOpen(*this, made);
                test::DelegatingFileSystem failing;
                failing.relativeOpens = relativeOpens;
                int seen = 0;
                failing.hook = [&](const std::string& operation, const std::string&) {
                    if (settlingWrites().contains(operation) && seen++ == point) throw CoreFileError::fromErrno(error);
                };
                const RecordingRecovery::Result first = settle(failing, lastChangeMs() + 60'000);
                const bool reached = seen > point;
                if (reached) {
                    const std::string left = *manifest()["status"]->string();
                    EXPECT_TRUE(left == "recording" || left == "interrupted") << left;
                    const Outcome next = settle().outcome;
                    EXPECT_TRUE(next == Outcome::settled || next == Outcome::notOpen) << static_cast<int>(next);
                } else {
                    EXPECT_EQ(first.outcome, Outcome::settled);
                }
                expectSettledLeftOpen(*this, made);
                if (!reached) break;
            }
}

// The folder is swapped for a link to a copy of itself at a moment of the
// settling: every later write goes to the folder that was claimed, wherever
// it now is, and the link's target keeps every byte.
TEST_F(RecordingRecoveryFolder, AFolderSwappedForALinkMidSettleIsNotWrittenThrough) {
    struct Case {
        const char* name;
        std::set<std::string> operations;
        std::string target;  // a part of the operation's target
    };
    const std::vector<Case> cases = {
        {"as the first track opens", {"openReadWrite", "openReadWriteBelow"}, ".partial"},
        {"as the manifest is written aside", {"createExclusive", "createExclusiveBelow"}, ".manifest.json."},
        {"as the transcript goes into place", {"rename", "renameBelow"}, "transcript.json"},
    };
    const fs::path moved = library / "moved";
    const fs::path decoy = library / "decoy";
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(meeting());
        fs::remove_all(moved);
        fs::remove_all(decoy);
        record();
        tear();
        transcript("recording");
        fs::copy(meeting(), decoy);
        std::map<std::string, std::string> decoyBefore;
        for (const auto& entry : fs::directory_iterator(decoy))
            decoyBefore[entry.path().filename().string()] = readText(entry.path());
        const double nowMs = lastChangeMs() + 60'000;
        test::DelegatingFileSystem swapping;
        swapping.relativeOpens = true;
        bool swapped = false;
        swapping.hook = [&](const std::string& operation, const std::string& target) {
            if (swapped || !testCase.operations.count(operation) || target.find(testCase.target) == std::string::npos)
                return;
            swapped = true;
            fs::rename(meeting(), moved);
            fs::create_directory_symlink(decoy, meeting());
        };
        const RecordingRecovery::Result result = settle(swapping, nowMs);
        ASSERT_TRUE(swapped);
        std::map<std::string, std::string> decoyAfter;
        for (const auto& entry : fs::directory_iterator(decoy))
            decoyAfter[entry.path().filename().string()] = readText(entry.path());
        EXPECT_EQ(decoyAfter, decoyBefore);
        // The claimed folder was settled where it went.
        EXPECT_EQ(result.outcome, Outcome::settled);
        EXPECT_EQ(*JSValue::parse(readText(moved / "manifest.json"))["status"]->string(), "interrupted");
        EXPECT_EQ(JSValue::parse(readText(moved / "transcript.json")).compact(), settledTranscript());
        EXPECT_EQ(fs::file_size(moved / wave), 44u + 4 * 96'000);
        fs::remove(meeting());
    }
}

// A disk that fails while the two documents go into place leaves the torn
// ends cut, and perhaps the transcript settled; the next try settles the
// folder as the first would have.
TEST_F(RecordingRecoveryFolder, ADiskFailingAsTheDocumentsGoIntoPlaceIsSettledByTheNextTry) {
    for (const std::string document : {"transcript.json", "manifest.json"}) {
        SCOPED_TRACE(document);
        fs::remove_all(meeting());
        record();
        tear();
        transcript("recording");
        test::DelegatingFileSystem failing;
        failing.relativeOpens = true;
        failing.hook = [&](const std::string& operation, const std::string& target) {
            if ((operation == "rename" || operation == "renameBelow") && target.ends_with(document))
                throw CoreFileError::fromErrno(EIO);
        };
        const RecordingRecovery::Result failed = settle(failing, lastChangeMs() + 60'000);
        EXPECT_EQ(failed.outcome, Outcome::failed);
        EXPECT_EQ(*manifest()["status"]->string(), "recording");
        // Nothing of the try is left behind but what it put in place.
        for (const auto& entry : fs::directory_iterator(meeting()))
            EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
        ASSERT_EQ(settle().outcome, Outcome::settled);
        EXPECT_EQ(*manifest()["status"]->string(), "interrupted");
        EXPECT_EQ(*manifest()["endedAt"]->string(), RecordingTime::iso(startedAtMs + 2000));
        EXPECT_EQ(JSValue::parse(readText(meeting() / "transcript.json")).compact(), settledTranscript());
        EXPECT_EQ(fs::file_size(meeting() / wave), 44u + 4 * 96'000);
        const std::string wav = readText(meeting() / wave);
        const auto header = PcmWaveFormat(2, 48'000).header(4 * 96'000);
        EXPECT_EQ(wav.substr(0, 44), std::string(header.begin(), header.end()));
        EXPECT_EQ(settle().outcome, Outcome::notOpen);
    }
}

// The record of final lines is the only copy of what the user was told
// until the transcript placed holds each of its lines, by source and id with
// its text: then it goes, on either path, also where a settling killed at its
// last writes left it beside a manifest that ended. Short of that its lines
// are folded in, or it stays; a transcript with nothing to take is not
// written.
TEST_F(RecordingRecoveryFolder, TheRecordGoesOnlyOnceThePlacedTranscriptHoldsEachOfItsLines) {
    const fs::path lines = meeting() / "transcript.lines";
    const std::string both = recordLine("1", 100, "Good morning") + recordLine("2", 500, "Just said.");
    const auto placed = [this](const std::string& status, const std::vector<std::string>& record) {
        JSValue::Array segments;
        for (const std::string& line : record) segments.push_back(JSValue::parse(line));
        std::ofstream(meeting() / "transcript.json", std::ios::trunc)
            << liveTranscript(status, std::move(segments), std::string(RecordingRecovery::transcriptMessage)).pretty()
            << "\n";
    };
    enum class Manifest { recording, sealed, ended };
    struct Case {
        const char* name;
        Manifest manifest;
        std::function<void()> transcript;
        Outcome outcome;
        std::vector<std::string> texts;
        bool recordStays = false;
        bool transcriptWritten = true;
        const char* settledStatus = "incomplete";
        // The record beside it, where not `both`.
        std::string record = {};
    };
    // A line the user was shown whose start a hand made later than its end:
    // no transcript can hold it, so the record keeps it.
    const std::string damaged = both + R"({"id":"3","source":"microphone","startMs":950,"endMs":7,)"
                                       R"("text":"Last words.","isFinal":true})"
                                       "\n";
    const std::vector<Case> cases = {
        {"a completed transcript without lines beside sealed tracks",
         Manifest::sealed,
         [&] { placed("completed", {}); },
         Outcome::settled,
         {"Good morning", "Just said."},
         false,
         true,
         "completed"},
        {"a completed transcript holding every line beside sealed tracks",
         Manifest::sealed,
         [&] {
             placed("completed", {recordLine("1", 100, "Good morning"), recordLine("2", 500, "Just said.")});
         },
         Outcome::settled,
         {"Good morning", "Just said."},
         false,
         false,
         "completed"},
        {"an incomplete transcript whose line has another text",
         Manifest::recording,
         [&] {
             placed("incomplete", {recordLine("1", 100, "Good evening"), recordLine("2", 500, "Just said.")});
         },
         Outcome::settled,
         {"Good evening", "Just said."},
         true,
         false},
        {"an ended manifest, the transcript holding every line",
         Manifest::ended,
         [&] {
             placed("incomplete", {recordLine("1", 100, "Good morning"), recordLine("2", 500, "Just said.")});
         },
         Outcome::settled,
         {"Good morning", "Just said."},
         false,
         false},
        {"an ended manifest, the transcript lacking a line",
         Manifest::ended,
         [&] { placed("incomplete", {recordLine("1", 100, "Good morning")}); },
         Outcome::settled,
         {"Good morning", "Just said."}},
        {"an ended manifest, a completed transcript lacking a line",
         Manifest::ended,
         [&] { placed("completed", {recordLine("2", 500, "Just said.")}); },
         Outcome::settled,
         {"Good morning", "Just said."},
         false,
         true,
         "completed"},
        {"an ended manifest, the transcript's line of another text",
         Manifest::ended,
         [&] {
             placed("incomplete", {recordLine("1", 100, "Good evening"), recordLine("2", 500, "Just said.")});
         },
         Outcome::notOpen,
         {"Good evening", "Just said."},
         true,
         false},
        {"an ended manifest, a torn transcript",
         Manifest::ended,
         [this] { std::ofstream(meeting() / "transcript.json", std::ios::trunc) << R"({"schemaVersion": 1, "seg)"; },
         Outcome::settled,
         {"Good morning", "Just said."}},
        {"an ended manifest, no transcript",
         Manifest::ended,
         [this] { fs::remove(meeting() / "transcript.json"); },
         Outcome::settled,
         {"Good morning", "Just said."}},
        {"a record with a line no transcript can hold, the rest held",
         Manifest::recording,
         [&] {
             placed("incomplete", {recordLine("1", 100, "Good morning"), recordLine("2", 500, "Just said.")});
         },
         Outcome::settled,
         {"Good morning", "Just said."},
         true,
         false,
         "incomplete",
         damaged},
        {"an ended manifest, a record with a line no transcript can hold",
         Manifest::ended,
         [&] {
             placed("incomplete", {recordLine("1", 100, "Good morning"), recordLine("2", 500, "Just said.")});
         },
         Outcome::notOpen,
         {"Good morning", "Just said."},
         true,
         false,
         "incomplete",
         damaged},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(meeting());
        record(true);
        if (testCase.manifest == Manifest::ended) live->interrupt(startedAtMs + 2'000);
        live.reset();
        if (testCase.manifest == Manifest::sealed) {
            fs::rename(meeting() / "microphone.webm.partial", meeting() / "microphone.webm");
            fs::rename(meeting() / wave, meeting() / "system-audio.wav");
        }
        testCase.transcript();
        const std::string& beside = testCase.record.empty() ? both : testCase.record;
        std::ofstream(lines, std::ios::binary) << beside;
        const std::string before =
            fs::exists(meeting() / "transcript.json") ? readText(meeting() / "transcript.json") : "";
        test::DelegatingFileSystem counting;
        int transcriptWrites = 0;
        counting.hook = [&](const std::string& operation, const std::string& target) {
            if (operation.starts_with("createExclusive") && target.find("transcript.json") != std::string::npos)
                ++transcriptWrites;
        };
        ASSERT_EQ(settle(counting, lastChangeMs() + 60'000).outcome, testCase.outcome);
        EXPECT_EQ(settledTexts(meeting() / "transcript.json"), testCase.texts);
        EXPECT_EQ(*JSValue::parse(readText(meeting() / "transcript.json"))["status"]->string(), testCase.settledStatus);
        EXPECT_EQ(fs::exists(lines), testCase.recordStays);
        if (testCase.recordStays) {
            EXPECT_EQ(readText(lines), beside);
        }
        // A transcript with nothing to take is not written at all, not even with the same bytes.
        EXPECT_EQ(transcriptWrites, testCase.transcriptWritten ? 1 : 0);
        if (!testCase.transcriptWritten) {
            EXPECT_EQ(readText(meeting() / "transcript.json"), before);
        }
        EXPECT_NE(*manifest()["status"]->string(), "recording");
        const auto after = contents();
        EXPECT_EQ(settle().outcome, Outcome::notOpen);
        EXPECT_EQ(contents(), after);
    }
}

// A passing error on the move of a transcript that is not the meeting's
// (EIO, EMFILE, ENOMEM) fails the try, which changes nothing a later try
// reads differently: it settles the folder as one never disturbed. A disk
// that cannot move without replacing (EINVAL or ENOSYS) has its bytes
// copied aside instead, and is settled by the first try.
TEST_F(RecordingRecoveryFolder, APassingErrorOnTheMoveAsideFailsTheTryAndTheNextSettlesIt) {
    const std::string torn = R"({"schemaVersion": 1, "segments": [)";
    const std::string both = recordLine("1", 100, "Good morning") + recordLine("2", 500, "Just said.");
    const fs::path lines = meeting() / "transcript.lines";
    struct Case {
        const char* name;
        int error;
        bool cannot;
    };
    const std::vector<Case> cases = {
        {"a disk's passing fault", EIO, false},      {"too many open files", EMFILE, false},
        {"too little memory", ENOMEM, false},        {"a disk that cannot refuse to replace", EINVAL, true},
        {"a kernel without the call", ENOSYS, true},
    };
    for (const bool relativeOpens : {false, true})
        for (const Case& testCase : cases) {
            SCOPED_TRACE(std::string(testCase.name) + (relativeOpens ? ", below the folder" : ", by paths"));
            fs::remove_all(meeting());
            record();
            tear();
            std::ofstream(meeting() / "transcript.json") << torn;
            std::ofstream(lines, std::ios::binary) << both;
            test::DelegatingFileSystem failing;
            failing.relativeOpens = relativeOpens;
            int failures = 0;
            failing.hook = [&](const std::string& operation, const std::string&) {
                if (!operation.starts_with("renameExclusive") || failures > 0) return;
                ++failures;
                throw CoreFileError::fromErrno(testCase.error);
            };
            const RecordingRecovery::Result first = settle(failing, lastChangeMs() + 60'000);
            ASSERT_EQ(failures, 1);
            if (testCase.cannot) {
                EXPECT_EQ(first.outcome, Outcome::settled);
            } else {
                EXPECT_EQ(first.outcome, Outcome::failed);
                EXPECT_TRUE(first.passing);
                EXPECT_EQ(*manifest()["status"]->string(), "recording");
                EXPECT_EQ(readText(meeting() / "transcript.json"), torn);
                EXPECT_EQ(readText(lines), both);
                ASSERT_EQ(settle(failing, lastChangeMs() + 60'000).outcome, Outcome::settled);
            }
            EXPECT_EQ(*manifest()["status"]->string(), "interrupted");
            EXPECT_EQ(readText(meeting() / std::string(RecordingRecovery::unreadableTranscriptName)), torn);
            EXPECT_EQ(settledTexts(meeting() / "transcript.json"),
                      (std::vector<std::string>{"Good morning", "Just said."}));
            EXPECT_FALSE(fs::exists(lines));
            EXPECT_EQ(fs::file_size(meeting() / wave), 44u + 4 * 96'000);
        }
}

// What takes the chosen name between its look and the move is never
// replaced: the transcript goes to the next free name.
TEST_F(RecordingRecoveryFolder, ANameTakenJustBeforeTheMoveAsideIsNeverReplaced) {
    const std::string torn = R"({"schemaVersion": 1, "segments": [)";
    for (const bool relativeOpens : {false, true}) {
        SCOPED_TRACE(relativeOpens ? "below the folder" : "by paths");
        fs::remove_all(meeting());
        record();
        std::ofstream(meeting() / "transcript.json") << torn;
        std::ofstream(meeting() / "transcript.lines", std::ios::binary) << recordLine("1", 100, "Good morning");
        test::DelegatingFileSystem racing;
        racing.relativeOpens = relativeOpens;
        bool raced = false;
        racing.hook = [&](const std::string& operation, const std::string& target) {
            if (!operation.starts_with("renameExclusive") || raced ||
                !target.ends_with(RecordingRecovery::unreadableTranscriptName))
                return;
            raced = true;
            std::ofstream(meeting() / std::string(RecordingRecovery::unreadableTranscriptName)) << "someone's";
        };
        ASSERT_EQ(settle(racing, lastChangeMs() + 60'000).outcome, Outcome::settled);
        ASSERT_TRUE(raced);
        EXPECT_EQ(readText(meeting() / std::string(RecordingRecovery::unreadableTranscriptName)), "someone's");
        EXPECT_EQ(readText(meeting() / RecordingRecovery::keptAsideName(2)), torn);
        EXPECT_EQ(settledTexts(meeting() / "transcript.json"), (std::vector<std::string>{"Good morning"}));
    }
}

// Where every name of its own is taken, nothing is written: the transcript
// that is not the meeting's stays in place with the record and the tracks,
// and the folder is shown as it will be settled once a name is free. So on a
// disk that cannot rename without replacing, where nothing is copied over a
// name taken.
TEST_F(RecordingRecoveryFolder, WhereEveryNameAsideIsTakenTheTranscriptAndTheRecordStay) {
    const std::string torn = R"({"schemaVersion": 1, "segments": [)";
    const std::string line = recordLine("1", 100, "Good morning");
    for (const bool renames : {true, false})
        for (const bool noTrack : {false, true}) {
            SCOPED_TRACE(std::string(noTrack ? "no track left" : "with tracks") +
                         (renames ? "" : ", on a disk that cannot rename without replacing"));
            test::DelegatingFileSystem disk;
            disk.relativeOpens = true;
            disk.hook = [&](const std::string& operation, const std::string&) {
                if (!renames && operation.starts_with("renameExclusive")) throw CoreFileError::fromErrno(EINVAL);
            };
            fs::remove_all(meeting());
            record();
            if (noTrack) {
                fs::remove(meeting() / wave);
                fs::remove(meeting() / "microphone.webm.partial");
            }
            std::ofstream(meeting() / "transcript.json") << torn;
            std::ofstream(meeting() / "transcript.lines", std::ios::binary) << line;
            for (int number = 1; number <= RecordingRecovery::keptAsideNames; ++number)
                std::ofstream(meeting() / RecordingRecovery::keptAsideName(number)) << "someone's";
            const auto before = contents();
            const RecordingRecovery::Result result = settle(disk, lastChangeMs() + 60'000);
            EXPECT_EQ(result.outcome, Outcome::failed);
            EXPECT_FALSE(result.changedFiles);
            EXPECT_EQ(contents(), before);
            ASSERT_TRUE(result.shown.has_value());
            EXPECT_EQ(result.shown->waiting, RecordingRecovery::Waiting::fileInTheWay);
            ASSERT_TRUE(result.shown->manifest.has_value());
            EXPECT_EQ(*JSValue::parse(*result.shown->manifest)["status"]->string(), "interrupted");
            ASSERT_TRUE(result.shown->transcript.has_value());
            const JSValue shownTranscript = JSValue::parse(*result.shown->transcript);
            ASSERT_EQ(shownTranscript["segments"]->array()->size(), 1u);
            EXPECT_EQ(*(*shownTranscript["segments"]->array())[0]["text"]->string(), "Good morning");
        }
}

// On a disk that cannot rename without replacing, a file's bytes are copied
// into a temporary, synced and closed, then linked to its name aside and
// the temporary removed before the folder is synced; a FIFO gets the name
// as a second one. A name taken just before its link is never written: the
// next is tried. A fault of the copy or the link fails the try and leaves
// no name aside and no temporary, the transcript and the record as they
// were, and the next try settles the folder as one never disturbed.
TEST_F(RecordingRecoveryFolder, OnADiskThatCannotRenameWithoutReplacingTheCopyAsideNeverReplacesAndFailsWhole) {
    const std::string torn = R"({"schemaVersion": 1, "segments": [)";
    const std::string line = recordLine("1", 100, "Good morning");
    const std::string firstName(RecordingRecovery::unreadableTranscriptName);
    const std::string copyPrefix = "." + firstName + ".";
    constexpr auto npos = std::string::npos;
    struct Case {
        const char* name;
        bool fifo;
        // The operation hit once the name aside is being made, that making
        // included; nothing for an undisturbed settling.
        const char* operation;
        // Its errno; 0: the name aside is taken just before it.
        int error;
    };
    const std::vector<Case> cases = {
        {"a torn transcript", false, nullptr, 0},
        {"a FIFO", true, nullptr, 0},
        {"a torn transcript whose name aside is taken just before its link", false, "link", 0},
        {"a FIFO whose name aside is taken just before its link", true, "link", 0},
        {"a torn transcript whose temporary's create fails (ENOSPC)", false, "createExclusive", ENOSPC},
        {"a torn transcript whose copy fails (EIO)", false, "write", EIO},
        {"a torn transcript whose copy finds the disk full (ENOSPC)", false, "write", ENOSPC},
        {"a torn transcript whose copy fails to sync (EIO)", false, "sync", EIO},
        {"a torn transcript whose link finds the disk full (ENOSPC)", false, "link", ENOSPC},
        {"a torn transcript whose temporary fails to go once linked (EIO)", false, "remove", EIO},
        {"a FIFO whose link fails (EIO)", true, "link", EIO},
        {"a FIFO whose old name fails to go (EIO)", true, "remove", EIO},
    };
    for (const bool relativeOpens : {true, false})
        for (const Case& testCase : cases) {
            SCOPED_TRACE(std::string(testCase.name) + (relativeOpens ? ", below the folder" : ", by paths"));
            fs::remove_all(meeting());
            record();
            const fs::path at = meeting() / "transcript.json";
            if (testCase.fifo) {
                ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
            } else {
                std::ofstream(at) << torn;
            }
            std::ofstream(meeting() / "transcript.lines", std::ios::binary) << line;
            const std::string transcriptLook = contents()["transcript.json"];
            test::DelegatingFileSystem disk;
            disk.relativeOpens = relativeOpens;
            bool making = false;
            bool hit = false;
            std::vector<std::string> calls;
            disk.hook = [&](const std::string& operation, const std::string& target) {
                if (operation.starts_with("renameExclusive")) throw CoreFileError::fromErrno(EINVAL);
                const bool copying = operation.starts_with("createExclusive") && target.find(copyPrefix) != npos;
                if (copying || (operation.starts_with("link") && target.ends_with(firstName))) making = true;
                if (making) calls.push_back(operation);
                if (!making || hit || !testCase.operation || !operation.starts_with(testCase.operation)) return;
                hit = true;
                if (testCase.error != 0) throw CoreFileError::fromErrno(testCase.error);
                std::ofstream(meeting() / firstName) << "someone's";
            };
            const RecordingRecovery::Result first = settle(disk, lastChangeMs() + 60'000);
            EXPECT_EQ(hit, testCase.operation != nullptr);
            if (testCase.error != 0) {
                EXPECT_EQ(first.outcome, Outcome::failed);
                EXPECT_TRUE(first.passing);
                EXPECT_EQ(*manifest()["status"]->string(), "recording");
                const auto left = contents();
                EXPECT_EQ(left.at("transcript.json"), transcriptLook);
                EXPECT_EQ(left.at("transcript.lines"), line);
                for (const auto& [name, bytes] : left) {
                    EXPECT_FALSE(RecordingRecovery::isKeptAsideName(name)) << name;
                    EXPECT_FALSE(CoreTemporaryFile::writerOf(name)) << name;
                }
                making = false;
                ASSERT_EQ(settle(disk, lastChangeMs() + 60'000).outcome, Outcome::settled);
            } else {
                ASSERT_EQ(first.outcome, Outcome::settled);
            }
            const bool raced = testCase.operation && testCase.error == 0;
            const auto settled = contents();
            EXPECT_EQ(settled.at(firstName), raced ? "someone's" : transcriptLook);
            if (raced) {
                EXPECT_EQ(settled.at(RecordingRecovery::keptAsideName(2)), transcriptLook);
            }
            EXPECT_EQ(*manifest()["status"]->string(), "interrupted");
            EXPECT_EQ(settledTexts(at), (std::vector<std::string>{"Good morning"}));
            EXPECT_FALSE(fs::exists(meeting() / "transcript.lines"));
            if (!testCase.operation && !testCase.fifo) {
                // The copy's last write, then its sync, its close, its link,
                // the temporary's removal, and the folder's sync.
                const auto from = [&](std::vector<std::string>::const_iterator begin, const char* operation) {
                    return std::find_if(begin, calls.cend(),
                                        [&](const std::string& call) { return call.starts_with(operation); });
                };
                const auto lastWrite = std::find(calls.crbegin(), calls.crend(), "write");
                ASSERT_NE(lastWrite, calls.crend());
                const auto copySync = from(lastWrite.base(), "sync");
                ASSERT_NE(copySync, calls.cend());
                const auto copyClose = from(copySync, "close");
                ASSERT_NE(copyClose, calls.cend());
                const auto linked = from(copyClose, "link");
                ASSERT_NE(linked, calls.cend());
                const auto removed = from(linked, "remove");
                ASSERT_NE(removed, calls.cend());
                // The folder's sync before anything else is placed there.
                const auto synced = from(removed, "sync");
                ASSERT_NE(synced, calls.cend());
                EXPECT_LT(synced, from(removed, "rename"));
                EXPECT_EQ(fs::hard_link_count(meeting() / firstName), 1u);
                for (const auto& [name, bytes] : settled) EXPECT_FALSE(CoreTemporaryFile::writerOf(name)) << name;
            }
            const auto once = contents();
            EXPECT_EQ(settle(disk, lastChangeMs() + 60'000).outcome, Outcome::notOpen);
            EXPECT_EQ(contents(), once);
        }
}

// On a disk that cannot rename without replacing, a retry never keeps twice
// what an earlier try kept: a whole copy of the bytes under a name aside is
// the copy, a FIFO linked there and still at its old name only loses the
// old name, and an empty folder a killed move left takes the folder. What
// only looks alike (a part of the bytes, as many other bytes, a folder that
// holds something) is someone's, and the entry goes to the next name. A
// disk without hard links has the bytes copied straight to the name aside.
// A folder at the transcript's name is moved aside by a rename onto an
// empty folder made for it; a fault there fails the try, leaves nothing
// aside, and the next try settles it.
TEST_F(RecordingRecoveryFolder, OnADiskThatCannotRenameWithoutReplacingARetryKeepsNothingTwice) {
    const std::string torn = R"({"schemaVersion": 1, "segments": [)";
    const std::string line = recordLine("1", 100, "Good morning");
    const std::string firstName(RecordingRecovery::unreadableTranscriptName);
    const std::string secondName = RecordingRecovery::keptAsideName(2);
    enum class Kind { file, fifo, folder };
    struct Case {
        const char* name;
        Kind kind;
        // What an earlier try, or someone, left beside the transcript's name.
        std::function<void(const fs::path& meeting)> left;
        // The name aside that holds the entry once settled.
        std::string holding;
        // What the first name aside holds then, where it is not that entry.
        std::optional<std::string> firstHolds;
        // An operation of the disk failing once with this errno.
        const char* failing = nullptr;
        int error = 0;
        // After that failure, the first name aside taken by someone just
        // before this operation on it.
        const char* racing = nullptr;
    };
    const std::vector<Case> cases = {
        {"a whole copy already under the first name", Kind::file,
         [&](const fs::path& meeting) { std::ofstream(meeting / firstName) << torn; }, firstName, std::nullopt},
        {"a part of the bytes under the first name", Kind::file,
         [&](const fs::path& meeting) { std::ofstream(meeting / firstName) << torn.substr(0, 7); }, secondName,
         "file " + torn.substr(0, 7)},
        {"as many other bytes under the first name", Kind::file,
         [&](const fs::path& meeting) { std::ofstream(meeting / firstName) << std::string(torn.size(), 'x'); },
         secondName, "file " + std::string(torn.size(), 'x')},
        {"a FIFO linked to the first name, its old name left", Kind::fifo,
         [](const fs::path& meeting) {
             fs::create_hard_link(meeting / "transcript.json",
                                  meeting / std::string(RecordingRecovery::unreadableTranscriptName));
         },
         firstName, std::nullopt},
        {"a file on a disk without hard links (EPERM)", Kind::file, nullptr, firstName, std::nullopt, "link", EPERM},
        {"a file on a disk without hard links (EOPNOTSUPP)", Kind::file, nullptr, firstName, std::nullopt, "link",
         EOPNOTSUPP},
        {"a file on a disk without hard links (EMLINK)", Kind::file, nullptr, firstName, std::nullopt, "link", EMLINK},
        {"a file on a disk whose links cross devices (EXDEV)", Kind::file, nullptr, firstName, std::nullopt, "link",
         EXDEV},
        {"a file on a disk whose links are denied (EACCES)", Kind::file, nullptr, firstName, std::nullopt, "link",
         EACCES},
        {"a file on a disk without hard links whose first name is taken just before its create", Kind::file, nullptr,
         secondName, "file someone's", "link", EPERM, "createExclusive"},
        {"a whole copy already under the last name, every other one taken", Kind::file,
         [&](const fs::path& meeting) {
             for (int number = 1; number < RecordingRecovery::keptAsideNames; ++number)
                 std::ofstream(meeting / RecordingRecovery::keptAsideName(number)) << "someone's";
             std::ofstream(meeting / RecordingRecovery::keptAsideName(RecordingRecovery::keptAsideNames)) << torn;
         },
         RecordingRecovery::keptAsideName(RecordingRecovery::keptAsideNames), "file someone's"},
        {"a folder", Kind::folder, nullptr, firstName, std::nullopt},
        {"a folder beside an empty folder, which it never replaces", Kind::folder,
         [&](const fs::path& meeting) { fs::create_directory(meeting / firstName); }, secondName, "folder"},
        {"a folder beside a folder that holds something", Kind::folder,
         [&](const fs::path& meeting) {
             fs::create_directory(meeting / firstName);
             std::ofstream(meeting / firstName / "theirs.txt") << "theirs";
         },
         secondName, "folder theirs.txt"},
        {"a folder beside a file at the first name", Kind::folder,
         [&](const fs::path& meeting) { std::ofstream(meeting / firstName) << "someone's"; }, secondName,
         "file someone's"},
        {"a folder whose name aside fails to be made (EIO)", Kind::folder, nullptr, firstName, std::nullopt,
         "createDirectory", EIO},
        {"a folder whose move fails (EIO)", Kind::folder, nullptr, firstName, std::nullopt, "rename", EIO},
        {"a folder whose name aside is taken by a file just before it is made", Kind::folder, nullptr, secondName,
         "file someone's", "createDirectory", 0},
    };
    // A folder's names, a file's bytes, or the kind of anything else.
    const auto look = [](const fs::path& path) {
        const fs::file_status status = fs::symlink_status(path);
        if (fs::is_regular_file(status)) return "file " + readText(path);
        if (!fs::is_directory(status)) return std::string(fs::is_fifo(status) ? "fifo" : "other");
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(path)) names.insert(entry.path().filename().string());
        std::string listed = "folder";
        for (const std::string& name : names) listed += " " + name;
        return listed;
    };
    for (const bool relativeOpens : {true, false})
        for (const Case& testCase : cases) {
            SCOPED_TRACE(std::string(testCase.name) + (relativeOpens ? ", below the folder" : ", by paths"));
            fs::remove_all(meeting());
            record();
            const fs::path at = meeting() / "transcript.json";
            switch (testCase.kind) {
                case Kind::file:
                    std::ofstream(at) << torn;
                    break;
                case Kind::fifo:
                    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
                    break;
                case Kind::folder:
                    fs::create_directory(at);
                    std::ofstream(at / "notes.txt") << "notes";
                    break;
            }
            const std::string judgedLook = look(at);
            struct stat judged {};
            ASSERT_EQ(::lstat(at.c_str(), &judged), 0);
            if (testCase.left) testCase.left(meeting());
            std::ofstream(meeting() / "transcript.lines", std::ios::binary) << line;
            test::DelegatingFileSystem disk;
            disk.relativeOpens = relativeOpens;
            bool hit = false;
            bool raced = false;
            disk.hook = [&](const std::string& operation, const std::string& target) {
                if (operation.starts_with("renameExclusive")) throw CoreFileError::fromErrno(EINVAL);
                if (hit && testCase.racing && !raced && operation.starts_with(testCase.racing) &&
                    target.ends_with(firstName)) {
                    raced = true;
                    std::ofstream(meeting() / firstName) << "someone's";
                }
                // A disk that refuses links refuses each one.
                if (hit && testCase.racing && operation.starts_with(testCase.failing))
                    throw CoreFileError::fromErrno(testCase.error);
                if (hit || !testCase.failing || !operation.starts_with(testCase.failing)) return;
                hit = true;
                if (testCase.error != 0) throw CoreFileError::fromErrno(testCase.error);
                std::ofstream(meeting() / firstName) << "someone's";
            };
            const RecordingRecovery::Result first = settle(disk, lastChangeMs() + 60'000);
            EXPECT_EQ(hit, testCase.failing != nullptr);
            EXPECT_EQ(raced, testCase.racing != nullptr);
            // Only a fault that may pass fails the try; a disk without hard links is no fault.
            if (testCase.error == EIO) {
                EXPECT_EQ(look(at), judgedLook);
                expectPassingFailureThenSettled(first, disk);
            } else {
                ASSERT_EQ(first.outcome, Outcome::settled);
            }
            EXPECT_EQ(*manifest()["status"]->string(), "interrupted");
            EXPECT_EQ(settledTexts(at), (std::vector<std::string>{"Good morning"}));
            EXPECT_FALSE(fs::exists(meeting() / "transcript.lines"));
            // The entry under one name aside, the same entry; nothing else made beside it.
            EXPECT_EQ(look(meeting() / testCase.holding), judgedLook);
            if (testCase.kind == Kind::fifo) {
                struct stat held {};
                ASSERT_EQ(::lstat((meeting() / testCase.holding).c_str(), &held), 0);
                EXPECT_EQ(held.st_ino, judged.st_ino);
                EXPECT_EQ(held.st_nlink, 1u);
            }
            if (testCase.kind == Kind::file) {
                EXPECT_EQ(fs::hard_link_count(meeting() / testCase.holding), 1u);
            }
            std::set<std::string> aside;
            for (const auto& [name, seen] : contents()) {
                if (RecordingRecovery::isKeptAsideName(name)) aside.insert(name);
                EXPECT_FALSE(CoreTemporaryFile::writerOf(name)) << name;
            }
            std::set<std::string> wanted = testCase.firstHolds ? std::set<std::string>{firstName, testCase.holding}
                                                               : std::set<std::string>{firstName};
            if (testCase.holding == RecordingRecovery::keptAsideName(RecordingRecovery::keptAsideNames)) {
                for (int number = 1; number <= RecordingRecovery::keptAsideNames; ++number)
                    wanted.insert(RecordingRecovery::keptAsideName(number));
            }
            EXPECT_EQ(aside, wanted);
            if (testCase.firstHolds) {
                EXPECT_EQ(look(meeting() / firstName), *testCase.firstHolds);
            }
            const auto once = contents();
            EXPECT_EQ(settle(disk, lastChangeMs() + 60'000).outcome, Outcome::notOpen);
            EXPECT_EQ(contents(), once);
        }
}

// The temporaries of copies a killed core left (one cut short, one already
// linked to the first name aside) are swept by the next try, which takes
// the linked one's name for the copy: one name aside, of one link.
TEST_F(RecordingRecoveryFolder, OnADiskThatCannotRenameWithoutReplacingAKilledCopysTemporariesAreSweptNotKept) {
    const std::string torn = R"({"schemaVersion": 1, "segments": [)";
    const std::string firstName(RecordingRecovery::unreadableTranscriptName);
    record();
    std::ofstream(meeting() / "transcript.json") << torn;
    std::ofstream(meeting() / "transcript.lines", std::ios::binary) << recordLine("1", 100, "Good morning");
    // Named by a writer of this pid that started at another time: no longer running.
    const auto deadWriters = [&](const std::string& id) {
        return "." + firstName + "." + id + ".orvane-" + std::to_string(::getpid()) + "-1.tmp";
    };
    ASSERT_FALSE(CoreTemporaryFile::running(*CoreTemporaryFile::writerOf(deadWriters("1"))));
    std::ofstream(meeting() / deadWriters("1")) << torn.substr(0, 5);
    std::ofstream(meeting() / deadWriters("2")) << torn;
    fs::create_hard_link(meeting() / deadWriters("2"), meeting() / firstName);
    test::DelegatingFileSystem disk;
    disk.relativeOpens = true;
    disk.hook = [&](const std::string& operation, const std::string&) {
        if (operation.starts_with("renameExclusive")) throw CoreFileError::fromErrno(EINVAL);
    };
    ASSERT_EQ(settle(disk, lastChangeMs() + 60'000).outcome, Outcome::settled);
    EXPECT_EQ(settledTexts(meeting() / "transcript.json"), (std::vector<std::string>{"Good morning"}));
    std::set<std::string> left;
    for (const auto& [name, bytes] : contents())
        if (RecordingRecovery::isKeptAsideName(name) || CoreTemporaryFile::writerOf(name)) left.insert(name);
    EXPECT_EQ(left, std::set<std::string>{firstName});
    EXPECT_EQ(readText(meeting() / firstName), torn);
    EXPECT_EQ(fs::hard_link_count(meeting() / firstName), 1u);
}

// A try that fails for good where it keeps the torn transcript aside (a
// disk that neither renames without replacing nor links, whose create then
// fails) leaves every byte of the folder as it found it, the tracks' headers
// among them, and says it changed nothing; one that fails for good once the
// transcript is aside, at a track's header, says it changed a file.
TEST_F(RecordingRecoveryFolder, ATryThatFailsForGoodBeforeItsFirstChangeLeavesEveryByteAndSaysWhetherItChangedAny) {
    const std::string torn = R"({"schemaVersion": 1, "segments": [)";
    const std::string firstName(RecordingRecovery::unreadableTranscriptName);
    struct Case {
        const char* name;
        // The operation that fails for good (EROFS), and the name it fails on.
        const char* failing;
        std::string on;
        bool changed;
    };
    const std::vector<Case> cases = {
        {"the copy aside's create", "createExclusive", firstName, false},
        {"the track's new header", "writeAt", "", true},
    };
    for (const bool relativeOpens : {true, false})
        for (const Case& testCase : cases) {
            SCOPED_TRACE(std::string(testCase.name) + (relativeOpens ? ", below the folder" : ", by paths"));
            fs::remove_all(meeting());
            record();
            tear();
            std::ofstream(meeting() / "transcript.json") << torn;
            std::ofstream(meeting() / "transcript.lines", std::ios::binary) << recordLine("1", 100, "Good morning");
            const auto before = contents();
            test::DelegatingFileSystem disk;
            disk.relativeOpens = relativeOpens;
            bool failed = false;
            disk.hook = [&](const std::string& operation, const std::string& target) {
                if (operation.starts_with("renameExclusive")) throw CoreFileError::fromErrno(EINVAL);
                if (operation.starts_with("link")) throw CoreFileError::fromErrno(EXDEV);
                if (operation.starts_with(testCase.failing) && target.ends_with(testCase.on)) {
                    failed = true;
                    throw CoreFileError::fromErrno(EROFS);
                }
            };
            const RecordingRecovery::Result result = settle(disk, lastChangeMs() + 60'000);
            ASSERT_TRUE(failed);
            EXPECT_EQ(result.outcome, Outcome::failed);
            EXPECT_FALSE(result.passing);
            EXPECT_EQ(result.changedFiles, testCase.changed);
            if (!testCase.changed) {
                EXPECT_EQ(contents(), before);
            } else {
                EXPECT_EQ(readText(meeting() / firstName), torn);
            }
        }
}

// Two settlings at once on a disk with neither the exclusive rename nor
// working locks, so that no claim keeps the second out: each keeps the torn
// bytes under a name aside, and the one whose copy took the later name
// finds the other's and drops its own. A FIFO linked aside twice the same.
TEST_F(RecordingRecoveryFolder, TwoSettlingsAtOnceWithoutAClaimKeepTheTornTranscriptOnce) {
    const std::string torn = R"({"schemaVersion": 1, "segments": [)";
    const std::string firstName(RecordingRecovery::unreadableTranscriptName);
    for (const bool fifo : {false, true})
        for (const bool relativeOpens : {true, false}) {
            SCOPED_TRACE(std::string(fifo ? "a FIFO" : "a torn transcript") +
                         (relativeOpens ? ", below the folder" : ", by paths"));
            fs::remove_all(meeting());
            record();
            const fs::path at = meeting() / "transcript.json";
            if (fifo) {
                ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
            } else {
                std::ofstream(at) << torn;
            }
            std::ofstream(meeting() / "transcript.lines", std::ios::binary) << recordLine("1", 100, "Good morning");
            const auto noClaimNoRename = [](const std::string& operation, const std::string&) {
                if (operation.starts_with("renameExclusive")) throw CoreFileError::fromErrno(EINVAL);
                if (operation == "tryLock") throw CoreFileError::fromErrno(ENOLCK);
            };
            test::DelegatingFileSystem other;
            other.relativeOpens = relativeOpens;
            other.hook = noClaimNoRename;
            test::DelegatingFileSystem first;
            first.relativeOpens = relativeOpens;
            std::optional<Outcome> second;
            first.hook = [&](const std::string& operation, const std::string& target) {
                noClaimNoRename(operation, target);
                // The other settles the whole folder just before this one's name aside.
                if (!second && operation.starts_with("link") && target.ends_with(firstName))
                    second = settle(other, lastChangeMs() + 60'000).outcome;
            };
            const RecordingRecovery::Result late = settle(first, lastChangeMs() + 60'000);
            ASSERT_TRUE(second);
            EXPECT_EQ(*second, Outcome::settled);
            // A FIFO's link aside finds the other's transcript at its name
            // by then: changed under the try, which a later look finds settled.
            if (fifo) {
                EXPECT_EQ(late.outcome, Outcome::failed);
                EXPECT_TRUE(late.passing);
            } else {
                EXPECT_EQ(late.outcome, Outcome::settled);
            }
            std::set<std::string> aside;
            for (const auto& [name, seen] : contents()) {
                if (RecordingRecovery::isKeptAsideName(name)) aside.insert(name);
                EXPECT_FALSE(CoreTemporaryFile::writerOf(name)) << name;
            }
            EXPECT_EQ(aside, std::set<std::string>{firstName});
            if (fifo) {
                EXPECT_TRUE(fs::is_fifo(fs::symlink_status(meeting() / firstName)));
            } else {
                EXPECT_EQ(readText(meeting() / firstName), torn);
            }
            EXPECT_EQ(fs::hard_link_count(meeting() / firstName), 1u);
            EXPECT_EQ(settledTexts(at), (std::vector<std::string>{"Good morning"}));
            EXPECT_FALSE(fs::exists(meeting() / "transcript.lines"));
        }
}

// Where the old name of an entry linked aside fails to go, the name aside
// goes again only while it still holds that entry: one swapped in meanwhile
// is someone's.
TEST_F(RecordingRecoveryFolder, TheLinkAsidesUndoRemovesOnlyTheNameItMade) {
    const std::string firstName(RecordingRecovery::unreadableTranscriptName);
    for (const bool relativeOpens : {true, false}) {
        SCOPED_TRACE(relativeOpens ? "below the folder" : "by paths");
        fs::remove_all(meeting());
        record();
        const fs::path at = meeting() / "transcript.json";
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        std::ofstream(meeting() / "transcript.lines", std::ios::binary) << recordLine("1", 100, "Good morning");
        test::DelegatingFileSystem disk;
        disk.relativeOpens = relativeOpens;
        bool swapped = false;
        disk.hook = [&](const std::string& operation, const std::string& target) {
            if (operation.starts_with("renameExclusive")) throw CoreFileError::fromErrno(EINVAL);
            if (swapped || !operation.starts_with("remove") || !target.ends_with("transcript.json")) return;
            swapped = true;
            std::ofstream(meeting() / "theirs") << "someone's";
            fs::rename(meeting() / "theirs", meeting() / firstName);
            throw CoreFileError::fromErrno(EIO);
        };
        const RecordingRecovery::Result result = settle(disk, lastChangeMs() + 60'000);
        ASSERT_TRUE(swapped);
        EXPECT_EQ(result.outcome, Outcome::failed);
        EXPECT_EQ(readText(meeting() / firstName), "someone's");
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(at)));
        EXPECT_EQ(*manifest()["status"]->string(), "recording");
    }
}

// What is at the transcript's name and no regular file is never opened, on
// either path: a FIFO would block, a folder is no transcript.
TEST_F(RecordingRecoveryFolder, NoFIFOOrFolderAtTheTranscriptsNameIsEverOpened) {
    const std::set<std::string> opens{"openRead", "openReadBelow", "openReadWrite", "openReadWriteBelow", "openAppend"};
    for (const bool ended : {false, true})
        for (const bool fifo : {false, true})
            for (const bool relativeOpens : {false, true}) {
                SCOPED_TRACE(std::string(ended ? "ended" : "recording") + (fifo ? ", a FIFO" : ", a folder") +
                             (relativeOpens ? ", below the folder" : ", by paths"));
                fs::remove_all(meeting());
                record(true);
                if (ended) live->complete(startedAtMs + 2'000);
                live.reset();
                const fs::path at = meeting() / "transcript.json";
                if (fifo) {
                    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
                } else {
                    fs::create_directory(at);
                }
                std::ofstream(meeting() / "transcript.lines", std::ios::binary) << recordLine("1", 100, "Good morning");
                test::DelegatingFileSystem watching;
                watching.relativeOpens = relativeOpens;
                std::vector<std::string> opened;
                watching.hook = [&](const std::string& operation, const std::string& target) {
                    if (opens.contains(operation) &&
                        (target == "transcript.json" || target.ends_with("/transcript.json")))
                        opened.push_back(operation);
                };
                ASSERT_EQ(settle(watching, lastChangeMs() + 60'000).outcome, Outcome::settled);
                EXPECT_TRUE(opened.empty()) << opened.front();
                const fs::path kept = meeting() / std::string(RecordingRecovery::unreadableTranscriptName);
                EXPECT_EQ(fifo ? fs::is_fifo(fs::symlink_status(kept)) : fs::is_directory(fs::symlink_status(kept)),
                          true);
                EXPECT_EQ(settledTexts(at), (std::vector<std::string>{"Good morning"}));
            }
}

// What changes between the read and the writes is never acted on as what
// was read: a transcript swapped for another file is not moved aside, and a
// track that gained a name outside the folder is not cut. The try fails and
// is tried again, and the next one judges the folder as it now is.
TEST_F(RecordingRecoveryFolder, WhatChangedSinceTheReadIsNeitherMovedAsideNorCut) {
    test::TempFolder elsewhere{"orvane-outside"};
    const fs::path outside = elsewhere / "system-audio.wav";
    const std::string torn = R"({"schemaVersion": 1, "segments": [)";
    const std::string theirs = R"({"schemaVersion": 1, "segments": [ "written since"])";
    enum class Change { transcriptSwapped, trackLinked };
    for (const Change change : {Change::transcriptSwapped, Change::trackLinked})
        for (const bool relativeOpens : {false, true}) {
            SCOPED_TRACE(std::string(change == Change::trackLinked ? "a track linked" : "the transcript swapped") +
                         (relativeOpens ? ", below the folder" : ", by paths"));
            fs::remove_all(meeting());
            fs::remove(outside);
            record();
            tear();
            std::ofstream(meeting() / "transcript.json") << torn;
            std::ofstream(meeting() / "transcript.lines", std::ios::binary) << recordLine("1", 100, "Good morning");
            const std::uintmax_t trackBytes = fs::file_size(meeting() / wave);
            test::DelegatingFileSystem changing;
            changing.relativeOpens = relativeOpens;
            bool changed = false;
            changing.hook = [&](const std::string& operation, const std::string& target) {
                if (changed || !operation.starts_with("createExclusive") ||
                    target.find(".manifest.json.") == std::string::npos)
                    return;
                changed = true;
                if (change == Change::trackLinked) {
                    fs::create_hard_link(meeting() / wave, outside);
                } else {
                    std::ofstream(meeting() / "swap") << theirs;
                    fs::rename(meeting() / "swap", meeting() / "transcript.json");
                }
            };
            const RecordingRecovery::Result first = settle(changing, lastChangeMs() + 60'000);
            ASSERT_TRUE(changed);
            EXPECT_EQ(first.outcome, Outcome::failed);
            EXPECT_TRUE(first.passing);
            EXPECT_EQ(*manifest()["status"]->string(), "recording");
            if (change == Change::trackLinked) {
                // Neither name of the track was cut.
                EXPECT_EQ(fs::file_size(outside), trackBytes);
                EXPECT_EQ(readText(meeting() / "transcript.json"), torn);
            } else {
                EXPECT_EQ(readText(meeting() / "transcript.json"), theirs);
                EXPECT_FALSE(fs::exists(meeting() / std::string(RecordingRecovery::unreadableTranscriptName)));
            }
            ASSERT_EQ(settle(changing, lastChangeMs() + 60'000).outcome, Outcome::settled);
            EXPECT_EQ(*manifest()["status"]->string(), "interrupted");
            EXPECT_EQ(settledTexts(meeting() / "transcript.json"), (std::vector<std::string>{"Good morning"}));
            if (change == Change::trackLinked) {
                EXPECT_EQ(manifest()["tracks"]->array()->size(), 1u);
                EXPECT_EQ(fs::file_size(outside), trackBytes);
            } else {
                EXPECT_EQ(readText(meeting() / std::string(RecordingRecovery::unreadableTranscriptName)), theirs);
            }
        }
}

// Where a disk moves a file's times at each look or numbers an open file
// anew (rclone does both), the torn transcript is judged by its bytes, on
// each road of the keep-aside (a rename, a copy linked aside, a copy made in
// place): the same bytes are kept aside once and the folder settled, even
// where they were written again since the read; a copy of them an earlier
// try left is the copy; as many other bytes written in place since the read
// fail the try with nothing aside, and the next try keeps those aside.
TEST_F(RecordingRecoveryFolder, WhereLooksMoveTheTornTranscriptIsJudgedByItsBytes) {
    const std::string torn = R"({"schemaVersion": 1, "segments": [)";
    const std::string theirs(torn.size(), 'x');
    const std::string line = recordLine("1", 100, "Good morning");
    const std::string firstName(RecordingRecovery::unreadableTranscriptName);
    enum class Road { rename, linkedCopy, copyInPlace };
    enum class Change { none, sameBytesWritten, otherBytesOfItsSize, copyLeftByAnEarlierTry };
    struct Disk {
        const char* name;
        bool timesMove;
        bool renumbersOpenFiles;
    };
    const std::vector<Disk> disks = {
        {"times that move at each look", true, false},
        {"open files numbered anew", false, true},
        {"both", true, true},
    };
    const std::vector<std::pair<Road, const char*>> roads = {
        {Road::rename, "a rename"}, {Road::linkedCopy, "a copy linked aside"}, {Road::copyInPlace, "a copy in place"}};
    const std::vector<std::pair<Change, const char*>> changes = {
        {Change::none, "unchanged"},
        {Change::sameBytesWritten, "the same bytes written again"},
        {Change::otherBytesOfItsSize, "as many other bytes written in place"},
        {Change::copyLeftByAnEarlierTry, "a copy an earlier try left"},
    };
    for (const Disk& disk : disks)
        for (const auto& [roadOf, roadName] : roads)
            for (const auto& [changeOf, changeName] : changes) {
                const Road road = roadOf;
                const Change change = changeOf;
                // A rename leaves no copy behind.
                if (road == Road::rename && change == Change::copyLeftByAnEarlierTry) continue;
                SCOPED_TRACE(std::string(disk.name) + ", " + roadName + ", " + changeName);
                fs::remove_all(meeting());
                record();
                const fs::path at = meeting() / "transcript.json";
                std::ofstream(at) << torn;
                std::ofstream(meeting() / "transcript.lines", std::ios::binary) << line;
                if (change == Change::copyLeftByAnEarlierTry) std::ofstream(meeting() / firstName) << torn;
                test::DelegatingFileSystem moving;
                if (disk.timesMove) moving.looks = test::DelegatingFileSystem::flickeringTimes();
                moving.renumbersOpenFiles = disk.renumbersOpenFiles;
                bool written = false;
                moving.hook = [&](const std::string& operation, const std::string& target) {
                    if (road != Road::rename && operation.starts_with("renameExclusive"))
                        throw CoreFileError::fromErrno(EINVAL);
                    if (road == Road::copyInPlace && operation.starts_with("link"))
                        throw CoreFileError::fromErrno(EPERM);
                    // Once read, before anything is kept aside.
                    if (written || !operation.starts_with("createExclusive") ||
                        target.find(".manifest.json.") == std::string::npos)
                        return;
                    written = true;
                    if (change == Change::sameBytesWritten) std::ofstream(at) << torn;
                    if (change == Change::otherBytesOfItsSize) std::ofstream(at) << theirs;
                };
                const RecordingRecovery::Result first = settle(moving, lastChangeMs() + 60'000);
                ASSERT_TRUE(written);
                if (change == Change::otherBytesOfItsSize) {
                    EXPECT_EQ(readText(at), theirs);
                    expectPassingFailureThenSettled(first, moving);
                } else {
                    ASSERT_EQ(first.outcome, Outcome::settled);
                }
                EXPECT_EQ(*manifest()["status"]->string(), "interrupted");
                EXPECT_EQ(settledTexts(at), (std::vector<std::string>{"Good morning"}));
                EXPECT_FALSE(fs::exists(meeting() / "transcript.lines"));
                // Under the first name aside alone, of one link.
                const auto settled = contents();
                EXPECT_EQ(settled.at(firstName), change == Change::otherBytesOfItsSize ? theirs : torn);
                EXPECT_EQ(fs::hard_link_count(meeting() / firstName), 1u);
                for (const auto& [name, bytes] : settled) {
                    if (name != firstName) {
                        EXPECT_FALSE(RecordingRecovery::isKeptAsideName(name)) << name;
                    }
                    EXPECT_FALSE(CoreTemporaryFile::writerOf(name)) << name;
                }
                EXPECT_EQ(settle(moving, lastChangeMs() + 60'000).outcome, Outcome::notOpen);
                EXPECT_EQ(contents(), settled);
            }
}

// Where the disk cannot rename without replacing, only its own refusal
// (EINVAL, ENOSYS, EOPNOTSUPP) sends the keep-aside down the roads that need
// no such rename, by the writer's own rule; any other refusal fails the try
// with nothing aside.
TEST_F(RecordingRecoveryFolder, OnlyADiskWithoutTheExclusiveRenameTakesTheRoadsWithoutIt) {
    const std::string torn = R"({"schemaVersion": 1, "segments": [)";
    const std::string firstName(RecordingRecovery::unreadableTranscriptName);
    const struct {
        int error;
        bool refuses;
    } cases[] = {{EINVAL, true}, {ENOSYS, true}, {EOPNOTSUPP, true}, {EXDEV, false}, {EBUSY, false}, {ENOTDIR, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::strerrorname_np(c.error));
        fs::remove_all(meeting());
        record();
        std::ofstream(meeting() / "transcript.json") << torn;
        std::ofstream(meeting() / "transcript.lines", std::ios::binary) << recordLine("1", 100, "Good morning");
        const auto before = contents();
        test::DelegatingFileSystem disk;
        disk.relativeOpens = true;
        disk.hook = [&](const std::string& operation, const std::string&) {
            if (operation.starts_with("renameExclusive")) throw CoreFileError::fromErrno(c.error);
        };
        const RecordingRecovery::Result result = settle(disk, lastChangeMs() + 60'000);
        if (c.refuses) {
            ASSERT_EQ(result.outcome, Outcome::settled);
            EXPECT_EQ(readText(meeting() / firstName), torn);
            EXPECT_EQ(settledTexts(meeting() / "transcript.json"), (std::vector<std::string>{"Good morning"}));
        } else {
            EXPECT_EQ(result.outcome, Outcome::failed);
            EXPECT_EQ(contents(), before);
        }
    }
}

// A keep-aside that fails once it changed the folder says so, whatever it
// was doing then: a FIFO linked aside whose old name went, where the name
// aside it no longer needs fails to go (EROFS, for good); a copy made
// straight into its name aside whose sync fails (EIO), which stays whole
// and is what the next try keeps.
TEST_F(RecordingRecoveryFolder, AKeepAsideThatFailsAfterItChangedTheFolderSaysSo) {
    const std::string torn = R"({"schemaVersion": 1, "segments": [)";
    const std::string firstName(RecordingRecovery::unreadableTranscriptName);
    const std::string secondName = RecordingRecovery::keptAsideName(2);
    for (const bool fifo : {true, false})
        for (const bool relativeOpens : {true, false}) {
            SCOPED_TRACE(std::string(fifo ? "a FIFO whose twin fails to go" : "a copy in place whose sync fails") +
                         (relativeOpens ? ", below the folder" : ", by paths"));
            fs::remove_all(meeting());
            record();
            const fs::path at = meeting() / "transcript.json";
            if (fifo) {
                ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
                std::ofstream(meeting() / firstName) << "someone's";
            } else {
                std::ofstream(at) << torn;
            }
            std::ofstream(meeting() / "transcript.lines", std::ios::binary) << recordLine("1", 100, "Good morning");
            test::DelegatingFileSystem disk;
            disk.relativeOpens = relativeOpens;
            bool refused = false;
            bool wrote = false;
            bool failed = false;
            disk.hook = [&](const std::string& operation, const std::string& target) {
                if (operation.starts_with("renameExclusive")) throw CoreFileError::fromErrno(EINVAL);
                if (failed) return;
                if (fifo) {
                    // Someone gives the first name aside to the FIFO just before its old name goes.
                    if (operation.starts_with("remove") && target.ends_with("transcript.json")) {
                        fs::remove(meeting() / firstName);
                        fs::create_hard_link(at, meeting() / firstName);
                    }
                    if (operation.starts_with("remove") && target.ends_with(secondName)) {
                        failed = true;
                        throw CoreFileError::fromErrno(EROFS);
                    }
                    return;
                }
                if (operation.starts_with("link")) {
                    refused = true;
                    throw CoreFileError::fromErrno(EXDEV);
                }
                if (refused && operation == "write") wrote = true;
                if (wrote && operation == "sync") {
                    failed = true;
                    throw CoreFileError::fromErrno(EIO);
                }
            };
            const RecordingRecovery::Result first = settle(disk, lastChangeMs() + 60'000);
            ASSERT_TRUE(failed);
            EXPECT_EQ(first.outcome, Outcome::failed);
            EXPECT_EQ(first.passing, !fifo);
            EXPECT_TRUE(first.changedFiles);
            EXPECT_EQ(*manifest()["status"]->string(), "recording");
            if (fifo) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
                EXPECT_TRUE(fs::is_fifo(fs::symlink_status(meeting() / firstName)));
                continue;
            }
            EXPECT_EQ(readText(meeting() / firstName), torn);
            ASSERT_EQ(settle(disk, lastChangeMs() + 60'000).outcome, Outcome::settled);
            std::set<std::string> aside;
            for (const auto& [name, seen] : contents())
                if (RecordingRecovery::isKeptAsideName(name)) aside.insert(name);
            EXPECT_EQ(aside, std::set<std::string>{firstName});
            EXPECT_EQ(readText(meeting() / firstName), torn);
            EXPECT_EQ(settledTexts(at), (std::vector<std::string>{"Good morning"}));
        }
}

// Two settlings at once on a disk that neither renames without replacing
// nor links, nor locks: one counts the other's copy, made straight into its
// name aside, kept once it is whole, and settles the folder before that
// copy's maker looks again. The maker never takes it back: the torn bytes
// stay under that one name, and its own try, which finds the transcript
// changed, fails and finds the folder settled next time.
TEST_F(RecordingRecoveryFolder, ACopyInPlaceAnotherSettlingCountedIsNeverTakenBack) {
    const std::string torn = R"({"schemaVersion": 1, "segments": [)";
    const std::string firstName(RecordingRecovery::unreadableTranscriptName);
    for (const bool relativeOpens : {true, false}) {
        SCOPED_TRACE(relativeOpens ? "below the folder" : "by paths");
        fs::remove_all(meeting());
        record();
        const fs::path at = meeting() / "transcript.json";
        std::ofstream(at) << torn;
        std::ofstream(meeting() / "transcript.lines", std::ios::binary) << recordLine("1", 100, "Good morning");
        const auto noRoad = [](const std::string& operation, const std::string&) {
            if (operation.starts_with("renameExclusive")) throw CoreFileError::fromErrno(EINVAL);
            if (operation.starts_with("link")) throw CoreFileError::fromErrno(EXDEV);
            if (operation == "tryLock") throw CoreFileError::fromErrno(ENOLCK);
        };
        test::DelegatingFileSystem other;
        other.relativeOpens = relativeOpens;
        other.hook = noRoad;
        test::DelegatingFileSystem maker;
        maker.relativeOpens = relativeOpens;
        bool refused = false;
        bool wrote = false;
        std::optional<Outcome> second;
        maker.hook = [&](const std::string& operation, const std::string& target) {
            if (operation.starts_with("link")) refused = true;
            // Just after the copy's last write, before anything else of its maker.
            if (wrote && !second) second = settle(other, lastChangeMs() + 60'000).outcome;
            if (refused && operation == "write") wrote = true;
            noRoad(operation, target);
        };
        const RecordingRecovery::Result late = settle(maker, lastChangeMs() + 60'000);
        ASSERT_TRUE(second);
        EXPECT_EQ(*second, Outcome::settled);
        EXPECT_EQ(late.outcome, Outcome::failed);
        EXPECT_TRUE(late.passing);
        std::set<std::string> aside;
        for (const auto& [name, seen] : contents())
            if (RecordingRecovery::isKeptAsideName(name)) aside.insert(name);
        EXPECT_EQ(aside, std::set<std::string>{firstName});
        EXPECT_EQ(readText(meeting() / firstName), torn);
        EXPECT_EQ(settledTexts(at), (std::vector<std::string>{"Good morning"}));
        EXPECT_EQ(settle(maker, lastChangeMs() + 60'000).outcome, Outcome::notOpen);
    }
}

// Two settlings at once without locks, on a disk that cannot rename without
// replacing: one links a FIFO to the first name aside, the other to the
// second, and the first removes the old name (and settles the folder, or
// not yet) before the other looks again. The FIFO stays aside under one
// name: the other drops its own, then finds the transcript changed, or
// goes on with the entry kept.
TEST_F(RecordingRecoveryFolder, TwoSettlingsAtOnceNeverLinkAFIFOAsideTwice) {
    const std::string firstName(RecordingRecovery::unreadableTranscriptName);
    const std::string secondName = RecordingRecovery::keptAsideName(2);
    for (const bool settledBefore : {true, false})
        for (const bool relativeOpens : {true, false}) {
            SCOPED_TRACE(std::string(settledBefore ? "settled" : "its old name gone") +
                         (relativeOpens ? ", below the folder" : ", by paths"));
            fs::remove_all(meeting());
            record();
            const fs::path at = meeting() / "transcript.json";
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
            std::ofstream(meeting() / "transcript.lines", std::ios::binary) << recordLine("1", 100, "Good morning");
            const auto noClaimNoRename = [](const std::string& operation, const std::string&) {
                if (operation.starts_with("renameExclusive")) throw CoreFileError::fromErrno(EINVAL);
                if (operation == "tryLock") throw CoreFileError::fromErrno(ENOLCK);
            };
            // The first settling waits before its link, before its old name
            // goes, and where asked just after that.
            const auto beforeLink = std::make_shared<test::Gate>();
            const auto beforeRemoval = std::make_shared<test::Gate>();
            const auto afterRemoval = std::make_shared<test::Gate>();
            test::DelegatingFileSystem early;
            early.relativeOpens = relativeOpens;
            bool removing = false;
            early.hook = [&, beforeLink, beforeRemoval, afterRemoval](const std::string& operation,
                                                                      const std::string& target) {
                noClaimNoRename(operation, target);
                if (removing && !settledBefore) afterRemoval->passOnce();
                if (operation.starts_with("link") && target.ends_with(firstName)) beforeLink->passOnce();
                if (operation.starts_with("remove") && target.ends_with("transcript.json")) {
                    beforeRemoval->passOnce();
                    removing = true;
                }
            };
            std::atomic<bool> earlyDone = false;
            std::optional<Outcome> earlyOutcome;
            std::thread first([&] {
                earlyOutcome = settle(early, lastChangeMs() + 60'000).outcome;
                earlyDone = true;
            });
            ASSERT_TRUE(beforeLink->awaitWaiting()) << orvane::testing::waitedFor("the first settling's link");
            test::DelegatingFileSystem late;
            late.relativeOpens = relativeOpens;
            bool linkedSecond = false;
            bool waited = false;
            late.hook = [&](const std::string& operation, const std::string& target) {
                noClaimNoRename(operation, target);
                if (operation.starts_with("link") && target.ends_with(firstName) && !waited) {
                    beforeLink->release();
                    EXPECT_TRUE(beforeRemoval->awaitWaiting())
                        << orvane::testing::waitedFor("the first settling's removal");
                }
                if (linkedSecond && !waited) {
                    waited = true;
                    beforeRemoval->release();
                    if (settledBefore) {
                        EXPECT_TRUE(
                            orvane::testing::cameWithin([&] { return earlyDone.load(); }, "the first settling"));
                    } else {
                        EXPECT_TRUE(afterRemoval->awaitWaiting())
                            << orvane::testing::waitedFor("the first settling's removal to end");
                    }
                }
                if (operation.starts_with("link") && target.ends_with(secondName)) linkedSecond = true;
            };
            const RecordingRecovery::Result result = settle(late, lastChangeMs() + 60'000);
            beforeLink->release();
            beforeRemoval->release();
            afterRemoval->release();
            first.join();
            ASSERT_TRUE(waited);
            ASSERT_TRUE(earlyOutcome);
            EXPECT_EQ(*earlyOutcome, Outcome::settled);
            EXPECT_EQ(result.outcome, settledBefore ? Outcome::failed : Outcome::settled);
            EXPECT_EQ(result.passing, settledBefore);
            std::set<std::string> aside;
            for (const auto& [name, seen] : contents())
                if (RecordingRecovery::isKeptAsideName(name)) aside.insert(name);
            EXPECT_EQ(aside, std::set<std::string>{firstName});
            EXPECT_TRUE(fs::is_fifo(fs::symlink_status(meeting() / firstName)));
            EXPECT_EQ(fs::hard_link_count(meeting() / firstName), 1u);
            EXPECT_EQ(settledTexts(at), (std::vector<std::string>{"Good morning"}));
            EXPECT_EQ(settle(late, lastChangeMs() + 60'000).outcome, Outcome::notOpen);
        }
}

// A folder at the transcript's name goes onto the empty folder this try made
// for it, and only while its name aside still holds that one: another empty
// folder put there between the make and the move is someone's, and the
// folder goes to the next name.
TEST_F(RecordingRecoveryFolder, AFolderMovedAsideNeverReplacesAnEmptyFolderItDidNotMake) {
    const std::string firstName(RecordingRecovery::unreadableTranscriptName);
    for (const bool relativeOpens : {true, false}) {
        SCOPED_TRACE(relativeOpens ? "below the folder" : "by paths");
        fs::remove_all(meeting());
        record();
        const fs::path at = meeting() / "transcript.json";
        fs::create_directory(at);
        std::ofstream(at / "notes.txt") << "notes";
        std::ofstream(meeting() / "transcript.lines", std::ios::binary) << recordLine("1", 100, "Good morning");
        test::DelegatingFileSystem disk;
        disk.relativeOpens = relativeOpens;
        bool made = false;
        bool swapped = false;
        struct stat theirs {};
        disk.hook = [&](const std::string& operation, const std::string& target) {
            if (operation.starts_with("renameExclusive")) throw CoreFileError::fromErrno(EINVAL);
            if (operation.starts_with("createDirectory") && target.ends_with(firstName)) made = true;
            // Once the try looked at what it made, before it moves the folder.
            if (made && !swapped && target.ends_with("transcript.json")) {
                swapped = true;
                // Made before the try's own goes, so that it never reuses that one's inode.
                fs::create_directory(meeting() / "theirs");
                ASSERT_EQ(::lstat((meeting() / "theirs").c_str(), &theirs), 0);
                fs::rename(meeting() / "theirs", meeting() / firstName);
            }
        };
        ASSERT_EQ(settle(disk, lastChangeMs() + 60'000).outcome, Outcome::settled);
        ASSERT_TRUE(swapped);
        struct stat first {};
        ASSERT_EQ(::lstat((meeting() / firstName).c_str(), &first), 0);
        EXPECT_EQ(first.st_ino, theirs.st_ino);
        EXPECT_TRUE(fs::is_empty(meeting() / firstName));
        EXPECT_EQ(readText(meeting() / RecordingRecovery::keptAsideName(2) / "notes.txt"), "notes");
        EXPECT_EQ(settledTexts(at), (std::vector<std::string>{"Good morning"}));
    }
}

}  // namespace recording_recovery_unit_tests
}  // namespace orvane
