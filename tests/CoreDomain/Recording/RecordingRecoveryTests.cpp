#include "CoreDomain/Recovery/RecordingRecovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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
#include "CoreDomain/Shared/OrderedJSON.hpp"
#include "CoreDomain/Recording/RecordingFiles.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/DelegatingFileSystem.hpp"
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

std::optional<RecordingRecovery::Kept> keptWebM(const Bytes& file) {
    std::size_t at = 0;
    const RecordingRecovery::Read read = [&](std::int64_t maximum) {
        const std::size_t count = std::min<std::size_t>(file.size() - at, std::min<std::int64_t>(maximum, 7'000));
        Bytes piece(file.begin() + at, file.begin() + at + count);
        at += count;
        return piece;
    };
    return RecordingRecovery::keptWebM(static_cast<std::int64_t>(file.size()), read);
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
        std::optional<RecordingRecovery::Kept> kept;
    };
    const std::vector<Case> cases = {
        {"header only", zeroSizes, 44, RecordingRecovery::Kept{44, 0}},
        {"whole frames, sizes 0", zeroSizes, 44 + 4 * 4800, RecordingRecovery::Kept{44 + 4 * 4800, 100}},
        {"a torn last frame", zeroSizes, 44 + 4 * 4800 + 3, RecordingRecovery::Kept{44 + 4 * 4800, 100}},
        {"stale sizes", stale, 44 + 4 * 48'000 + 1, RecordingRecovery::Kept{44 + 4 * 48'000, 1000}},
        {"shorter than a header", zeroSizes, 43, std::nullopt},
        {"another channel count", mono, 44 + 4 * 10, std::nullopt},
        {"not RIFF", notRiff, 44 + 4 * 10, std::nullopt},
        {"past the 32-bit sizes", zeroSizes, 44 + PcmWaveFormat::maximumDataBytes + 8, std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(RecordingRecovery::keptWave(testCase.header, testCase.size, 2, 48'000), testCase.kept);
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
    garbage.insert(garbage.end(), RecordingRecovery::maximumTornBytes + 1, 0);
    Bytes smallGarbage(whole);
    smallGarbage.insert(smallGarbage.end(), 100, 0);
    struct Case {
        const char* name;
        Bytes file;
        std::optional<RecordingRecovery::Kept> kept;
    };
    const std::vector<Case> cases = {
        {"whole", whole, RecordingRecovery::Kept{size, 2400}},
        {"cut inside the last block", cut(size - 3), RecordingRecovery::Kept{size - block, 2380}},
        {"cut after the last block's header", cut(size - block + 3), RecordingRecovery::Kept{size - block, 2380}},
        {"cut inside a cluster's header", cut(lastCluster + 5), RecordingRecovery::Kept{lastCluster, 2000}},
        {"a cluster with its time and no block", cut(lastCluster + 16),
         RecordingRecovery::Kept{lastCluster + 16, 2000}},
        {"header only", made.header, RecordingRecovery::Kept{static_cast<std::int64_t>(made.header.size()), 0}},
        {"a few stray bytes after the end", smallGarbage, RecordingRecovery::Kept{size, 2400}},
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
        std::ofstream(meeting() / "transcript.json")
            << JSValue::obj({{"schemaVersion", JSValue(1)},
                             {"sessionId", JSValue(meetingId)},
                             {"status", JSValue(status)},
                             {"segments", JSValue(JSValue::Array{JSValue::obj({{"text", JSValue("Good morning")}})})}})
                   .pretty()
            << "\n";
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
        return JSValue::obj({{"schemaVersion", JSValue(1)},
                             {"sessionId", JSValue(meetingId)},
                             {"status", JSValue("incomplete")},
                             {"message", JSValue(std::string(RecordingRecovery::transcriptMessage))},
                             {"segments", JSValue(JSValue::Array{JSValue::obj({{"text", JSValue("Good morning")}})})}})
            .compact();
    }
    std::map<std::string, std::string> contents() const {
        std::map<std::string, std::string> all;
        for (const auto& entry : fs::directory_iterator(meeting()))
            all[entry.path().filename().string()] = readText(entry.path());
        return all;
    }
    RecordingRecovery::Result settle(const CoreFileSystem& with, double nowMs) {
        return RecordingRecovery::settle(with, meeting().string(), meetingId, nowMs, reader);
    }
    // A minute after the folder last changed: quiet.
    RecordingRecovery::Result settle() { return settle(files, lastChangeMs() + 60'000); }
    JSValue manifest() const { return JSValue::parse(readText(meeting() / "manifest.json")); }

    static constexpr const char* wave = "system-audio.wav.partial";
    test::TempFolder library{"orvane-recovery"};
    PosixCoreFileSystem files;
    std::unique_ptr<RecordingFiles> live;
    RecordingRecovery::ManifestReader reader = [](const std::string&) {};
};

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

TEST_F(RecordingRecoveryFolder, AFolderThatCannotBeSettledKeepsEveryByte) {
    const fs::path elsewhere = library / "elsewhere.wav";
    const auto offset = [](double value) {
        return [value](const fs::path&, RecordingRecoveryFolder& folder) {
            folder.editManifest([&](JSObject& manifest) {
                JSValue::Array tracks = *manifest.get("tracks")->array();
                tracks[0].object()->set("startOffsetMs", JSValue(value));
                manifest.set("tracks", JSValue(std::move(tracks)));
            });
        };
    };
    const auto started = [](const std::string& at) {
        return [at](const fs::path&, RecordingRecoveryFolder& folder) {
            folder.editManifest([&](JSObject& manifest) { manifest.set("startedAt", JSValue(at)); });
        };
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&, RecordingRecoveryFolder&)> damage;
    };
    const std::vector<Case> cases = {
        {"a computer-audio header not its own",
         [](const fs::path& at, RecordingRecoveryFolder&) {
             std::fstream wav(at / wave, std::ios::in | std::ios::out | std::ios::binary);
             wav.seekp(0);
             wav << "JUNK";
         }},
        {"a microphone header cut short",
         [](const fs::path& at, RecordingRecoveryFolder&) { fs::resize_file(at / "microphone.webm.partial", 20); }},
        {"a track missing",
         [](const fs::path& at, RecordingRecoveryFolder&) { fs::remove(at / "microphone.webm.partial"); }},
        {"a track named outside the folder",
         [](const fs::path& at, RecordingRecoveryFolder&) {
             const std::string manifest = readText(at / "manifest.json");
             const std::string from = "\"microphone.webm.partial\"";
             std::string changed = manifest;
             changed.replace(changed.find(from), from.size(), "\"../microphone.webm.partial\"");
             std::ofstream(at / "manifest.json") << changed;
         }},
        {"a track with a second name outside the folder",
         [&](const fs::path& at, RecordingRecoveryFolder&) { fs::create_hard_link(at / wave, elsewhere); }},
        {"a start offset past any the writer gives", offset(1e300)},
        {"a negative start offset", offset(-1)},
        {"a start the library's dates cannot hold", started("+275760-09-13T00:00:00.000Z")},
        {"a start after the tracks were last written", started("2099-01-01T00:00:00.000Z")},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(meeting());
        fs::remove(elsewhere);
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

TEST_F(RecordingRecoveryFolder, AStopCutShortWhileRenamingFindsTheTracksWhereTheyAre) {
    record();
    fs::rename(meeting() / wave, meeting() / "system-audio.wav");
    ASSERT_EQ(settle().outcome, Outcome::settled);
    const JSValue settled = manifest();
    EXPECT_EQ(*(*settled["tracks"]->array())[1]["file"]->string(), "system-audio.wav");
    EXPECT_EQ(*(*settled["tracks"]->array())[0]["file"]->string(), "microphone.webm.partial");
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

}  // namespace recording_recovery_unit_tests
}  // namespace orvane
