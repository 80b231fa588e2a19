#include "CoreDomain/Recording/RecordingRecovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CoreDomain/AudioFormats/PcmWaveFormat.hpp"
#include "CoreDomain/AudioFormats/WebMOpusMuxer.hpp"
#include "CoreDomain/Ports/CoreFolderClaim.hpp"
#include "CoreDomain/Recording/OrderedJSON.hpp"
#include "CoreDomain/Recording/RecordingFiles.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"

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

// The microphone header and clusters of `packets` 20 ms packets, 1 s a cluster.
struct Microphone {
    Bytes header;
    std::vector<Bytes> clusters;
};
Microphone microphone(int packets) {
    Microphone made{WebMOpusMuxer::header(1, 7, "test"), {}};
    WebMOpusMuxer muxer(1000);
    for (int at = 0; at < packets; ++at) {
        if (auto cluster = muxer.append(opusPacket(), at * 20)) made.clusters.push_back(std::move(*cluster));
    }
    if (auto cluster = muxer.flush()) made.clusters.push_back(std::move(*cluster));
    return made;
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
// the real writer, never completed.
class RecordingRecoveryFolder : public ::testing::Test {
protected:
    void record(bool keepOpen = false) {
        RecordingFiles::Metadata metadata;
        metadata.id = meetingId;
        metadata.startedAtMs = startedAtMs;
        metadata.title = "Weekly sync";
        const Microphone made = microphone(75);  // 1.5 s; the last cluster is still in memory
        live = std::make_unique<RecordingFiles>(files, library.path().string(), metadata, PcmWaveFormat(2, 48'000),
                                                made.header);
        live->appendMicrophone(made.clusters[0]);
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
    void age() {
        const timespec ago{::time(nullptr) - 60, 0};
        const timespec times[2] = {ago, ago};
        for (const auto& entry : fs::directory_iterator(meeting()))
            ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
    }
    fs::path meeting() const { return library / meetingId; }
    std::map<std::string, std::string> contents() const {
        std::map<std::string, std::string> all;
        for (const auto& entry : fs::directory_iterator(meeting()))
            all[entry.path().filename().string()] = readText(entry.path());
        return all;
    }
    Outcome settle(const CoreFileSystem& with) {
        const double nowMs =
            std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
        return RecordingRecovery::settle(with, meeting().string(), meetingId, nowMs);
    }
    Outcome settle() { return settle(files); }

    test::TempFolder library{"orvane-recovery"};
    PosixCoreFileSystem files;
    std::unique_ptr<RecordingFiles> live;
};

TEST_F(RecordingRecoveryFolder, SettlesAQuietFolderAsAnInterruptedRecording) {
    record();
    transcript("recording");
    age();
    ASSERT_EQ(settle(), Outcome::settled);

    const JSValue manifest = JSValue::parse(readText(meeting() / "manifest.json"));
    EXPECT_EQ(*manifest["status"]->string(), "interrupted");
    // The longer track, the computer audio's 2 s, ends the recording.
    EXPECT_EQ(*manifest["endedAt"]->string(), RecordingTime::iso(startedAtMs + 2000));
    const JSValue::Array& tracks = *manifest["tracks"]->array();
    ASSERT_EQ(tracks.size(), 2u);
    for (const JSValue& track : tracks) {
        EXPECT_TRUE(track["file"]->string()->ends_with(".partial"));
        EXPECT_EQ(*track["bytes"]->number(), double(fs::file_size(meeting() / *track["file"]->string())));
    }
    const std::string wav = readText(meeting() / "system-audio.wav.partial");
    const auto header = PcmWaveFormat(2, 48'000).header(4 * 96'000);
    EXPECT_EQ(wav.substr(0, 44), std::string(header.begin(), header.end()));
    // Written as the writer writes its manifests.
    EXPECT_EQ(readText(meeting() / "manifest.json"), manifest.pretty() + "\n");

    const JSValue settled = JSValue::parse(readText(meeting() / "transcript.json"));
    EXPECT_EQ(settled.compact(),
              JSValue::obj({{"schemaVersion", JSValue(1)},
                            {"sessionId", JSValue(meetingId)},
                            {"status", JSValue("incomplete")},
                            {"message", JSValue(std::string(RecordingRecovery::transcriptMessage))},
                            {"segments", JSValue(JSValue::Array{JSValue::obj({{"text", JSValue("Good morning")}})})}})
                  .compact());

    // Settled once: a second look finds nothing open.
    const auto after = contents();
    EXPECT_EQ(settle(), Outcome::notOpen);
    EXPECT_EQ(contents(), after);
}

TEST_F(RecordingRecoveryFolder, LeavesALiveOrRecentRecordingAlone) {
    record(true);
    age();
    const auto before = contents();
    // The writer's claim keeps it, however quiet.
    EXPECT_EQ(settle(), Outcome::live);
    EXPECT_EQ(contents(), before);
    live.reset();
    // Claimed by another recovery.
    {
        auto other = CoreFolderClaim::take(files, meeting().string());
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(settle(), Outcome::live);
    }
    // Unclaimed but written a moment ago: a core on another machine may record.
    std::ofstream(meeting() / "system-audio.wav.partial", std::ios::app) << "abcd";
    EXPECT_EQ(settle(), Outcome::live);
    EXPECT_EQ(JSValue::parse(readText(meeting() / "manifest.json"))["status"]->compact(), "\"recording\"");
    age();
    EXPECT_EQ(settle(), Outcome::settled);
}

TEST_F(RecordingRecoveryFolder, AFolderThatCannotBeSettledKeepsEveryByte) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    const std::vector<Case> cases = {
        {"a computer-audio header not its own",
         [](const fs::path& at) {
             std::fstream wav(at / "system-audio.wav.partial", std::ios::in | std::ios::out | std::ios::binary);
             wav.seekp(0);
             wav << "JUNK";
         }},
        {"a microphone header cut short",
         [](const fs::path& at) { fs::resize_file(at / "microphone.webm.partial", 20); }},
        {"a track missing", [](const fs::path& at) { fs::remove(at / "microphone.webm.partial"); }},
        {"a track named outside the folder",
         [](const fs::path& at) {
             const std::string manifest = readText(at / "manifest.json");
             const std::string from = "\"microphone.webm.partial\"";
             std::string changed = manifest;
             changed.replace(changed.find(from), from.size(), "\"../microphone.webm.partial\"");
             std::ofstream(at / "manifest.json") << changed;
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        fs::remove_all(meeting());
        record();
        testCase.damage(meeting());
        age();
        const auto before = contents();
        EXPECT_EQ(settle(), Outcome::failed);
        EXPECT_EQ(contents(), before);
    }
}

TEST_F(RecordingRecoveryFolder, AStopCutShortWhileRenamingFindsTheTracksWhereTheyAre) {
    record();
    fs::rename(meeting() / "system-audio.wav.partial", meeting() / "system-audio.wav");
    age();
    ASSERT_EQ(settle(), Outcome::settled);
    const JSValue manifest = JSValue::parse(readText(meeting() / "manifest.json"));
    EXPECT_EQ(*(*manifest["tracks"]->array())[1]["file"]->string(), "system-audio.wav");
    EXPECT_EQ(*(*manifest["tracks"]->array())[0]["file"]->string(), "microphone.webm.partial");
}

TEST_F(RecordingRecoveryFolder, AManifestThatCannotBeWrittenIsSettledOnALaterTry) {
    record();
    // A torn last frame, as a crash inside a write leaves it.
    std::ofstream(meeting() / "system-audio.wav.partial", std::ios::app | std::ios::binary) << "xyz";
    age();
    test::DelegatingFileSystem full;
    full.hook = [](const std::string& operation, const std::string& target) {
        if (operation == "createExclusive" && target.find(".manifest.json.") != std::string::npos)
            throw CoreFileError(CoreFileError::noSpace);
    };
    EXPECT_EQ(settle(full), Outcome::failed);
    EXPECT_EQ(JSValue::parse(readText(meeting() / "manifest.json"))["status"]->compact(), "\"recording\"");
    // Only the torn frame went.
    EXPECT_EQ(fs::file_size(meeting() / "system-audio.wav.partial"), 44u + 4 * 96'000);
    age();
    EXPECT_EQ(settle(), Outcome::settled);
    EXPECT_EQ(fs::file_size(meeting() / "system-audio.wav.partial"), 44u + 4 * 96'000);
}

}  // namespace recording_recovery_unit_tests
}  // namespace orvane
