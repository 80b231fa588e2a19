/*
 * Pins down what a recording leaves on disk, after first checking the JSON printer and the time
 * text its manifest depends on. RecordingFiles creates a folder named after the recording's id,
 * appends audio to tracks with ".partial" names and describes them in manifest.json. From there
 * complete, or seal followed by commit, gives the tracks their final names, while interrupt leaves
 * the partial names in place. The tests follow these paths through the real file system in a
 * temporary library, including the order of calls, the folder claim, failed renames and the size
 * limits.
 */
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreDomain/Recording/RecordingFiles.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "CoreDomain/Ports/CoreFolderClaim.hpp"
#include "CoreDomain/Shared/OrderedJSON.hpp"
#include "CoreDomain/Errors/RecordingError.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that track bytes and line ends arrive unchanged. A file that cannot be opened
// gives an empty string, so a missing manifest shows up as a failed text comparison.
std::string readText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(OrderedJSON, PrintsInInsertionOrderWithItsOwnQuoting) {
    struct Case {
        const char* name;
        OrderedJSON value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"members keep their order", OrderedJSON::Object{{"b", 1}, {"a", 2}}, "{\n  \"b\": 1,\n  \"a\": 2\n}"},
        {"escapes", OrderedJSON(std::string("\t\"\x01\x1F/\x7F\\\b\f\n\r")),
         "\"\\t\\\"\\u0001\\u001F/\x7F\\\\\\b\\f\\n\\r\""},
        {"non-ASCII raw", OrderedJSON("caf\xC3\xA9 \xF0\x9F\x8E\x99"), "\"caf\xC3\xA9 \xF0\x9F\x8E\x99\""},
        {"empty object in an array", OrderedJSON::Array{OrderedJSON::Object{}, 1}, "[\n  {},\n  1\n]"},
        {"empty containers", OrderedJSON::Object{{"a", OrderedJSON::Array{}}, {"b", OrderedJSON::Object{}}},
         "{\n  \"a\": [],\n  \"b\": {}\n}"},
        {"nesting", OrderedJSON::Object{{"x", OrderedJSON::Array{OrderedJSON::Object{{"k", nullptr}}, true}}},
         "{\n  \"x\": [\n    {\n      \"k\": null\n    },\n    true\n  ]\n}"},
        {"integers", OrderedJSON::Array{std::int64_t{-9'223'372'036'854'775'807 - 1}, false},
         "[\n  -9223372036854775808,\n  false\n]"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(testCase.value.text(), testCase.text);
    }
}

// Times before 1970 must round down, not toward zero: -1 ms is the last millisecond of 1969, with
// 999 as its fraction. Years are padded to four characters with the minus sign counted, so year -1
// prints as -001, and years past 9999 simply grow to five digits.
TEST(RecordingTime, IsoTextOfEpochMilliseconds) {
    struct Case {
        std::int64_t epochMs;
        const char* text;
    };
    for (const auto& testCase : std::vector<Case>{{0, "1970-01-01T00:00:00.000Z"},
                                                  {1'714'554'187'250, "2024-05-01T09:03:07.250Z"},
                                                  {-1, "1969-12-31T23:59:59.999Z"},
                                                  {951'782'400'000, "2000-02-29T00:00:00.000Z"},
                                                  {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},
                                                  {-62'135'596'800'001, "0000-12-31T23:59:59.999Z"},
                                                  {-62'198'755'200'000, "-001-01-01T00:00:00.000Z"}}) {
        EXPECT_EQ(RecordingTime::iso(testCase.epochMs), testCase.text);
    }
    // The extremes do not overflow.
    EXPECT_FALSE(RecordingTime::iso(std::numeric_limits<std::int64_t>::max()).empty());
    EXPECT_FALSE(RecordingTime::iso(std::numeric_limits<std::int64_t>::min()).empty());
}

// Gives each test its own library folder on the real file system. Nothing is created inside it
// until a test builds a RecordingFiles, so a test can prepare the recording's folder beforehand.
class RecordingFilesTest : public ::testing::Test {
protected:
    // The id here has to match the one in folder(), or the helpers would look in the wrong place.
    // The title holds quotation marks so that the manifest has something to escape, and the start
    // time is 2024-05-01T09:03:07.250Z.
    RecordingFiles::Metadata metadata() const {
        RecordingFiles::Metadata value;
        value.id = "3f2b8c1e-0000-4000-8000-000000000001";
        value.startedAtMs = 1'714'554'187'250;
        value.title = "Weekly \"sync\"";
        value.titleOrigin = RecordingArtifactTitleOrigin::placeholder;
        value.captureMode = RecordingArtifactCaptureMode::allSystem;
        return value;
    }
    fs::path folder() const { return library_.path() / "3f2b8c1e-0000-4000-8000-000000000001"; }
    // Reads the disk anew on each call, so it shows the manifest as it is now. To compare with an
    // earlier state, save the text first.
    std::string manifestText() const { return readText(folder() / "manifest.json"); }

    PosixCoreFileSystem fileSystem_;
    test::TempFolder library_;
    // Written ahead of any appended microphone audio, so these 37 bytes count toward the track:
    // appending three more makes 40.
    const std::vector<std::uint8_t> header_ = std::vector<std::uint8_t>(37, 0x1A);
};

TEST_F(RecordingFilesTest, ManifestRightAfterCreation) {
    RecordingFiles files(fileSystem_, library_.path().string(), metadata(), PcmWaveFormat(2, 48000), header_);
    // Comparing the whole text also fixes the key order and the final line break. The system track
    // already counts 44 bytes, the size of its WAV header, before any audio arrives. The
    // microphone track has no offset or timing yet, because no start has been reported for it.
    EXPECT_EQ(manifestText(), R"({
  "captureMode": "all-system",
  "endedAt": null,
  "id": "3f2b8c1e-0000-4000-8000-000000000001",
  "schemaVersion": 1,
  "startedAt": "2024-05-01T09:03:07.250Z",
  "status": "recording",
  "title": "Weekly \"sync\"",
  "titleOrigin": "placeholder",
  "tracks": [
    {
      "bytes": 37,
      "file": "microphone.webm.partial",
      "mimeType": "audio/webm;codecs=opus",
      "source": "microphone"
    },
    {
      "bytes": 44,
      "file": "system-audio.wav.partial",
      "mimeType": "audio/wav",
      "pcmFormat": {
        "channels": 2,
        "sampleRate": 48000
      },
      "source": "system-audio",
      "startOffsetMs": 0,
      "timing": "native-timeline"
    }
  ]
}
)");
    EXPECT_EQ(fs::file_size(folder() / "microphone.webm.partial"), 37u);
    // The folder is open to its owner alone: mode 0700, with no bits for group or others.
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    // A second recording with the same id finds its files taken.
    EXPECT_THROW(RecordingFiles(fileSystem_, library_.path().string(), metadata(), PcmWaveFormat(2, 48000), header_),
                 CoreFileError);
}

TEST_F(RecordingFilesTest, TargetAndDiagnosticsStandBeforeTheEnd) {
    auto value = metadata();
    value.captureMode = RecordingArtifactCaptureMode::selectedApp;
    value.captureTarget = RememberedRecordingApplication("us.zoom.xos", "zoom.us");
    // The first value and the second integer are absent, and the expected text has no key for
    // either: an absent value is left out, not written as null.
    value.microphoneDiagnostics = RecordingMicrophoneDiagnostics(
        WirePresence<std::string>(), true, false, true, WirePresence<std::int64_t>(48000), WirePresence<std::int64_t>(),
        RecordingMicrophoneDiagnosticsSupportsAllEchoCancellation::unknown);
    // With an empty header the microphone track starts at 0 bytes, which the last check of this
    // test looks for.
    RecordingFiles files(fileSystem_, library_.path().string(), value, PcmWaveFormat(1, 16000), {});
    const std::string text = manifestText();
    // Cuts the text just before "endedAt", so only the optional blocks and their place after the
    // capture mode are compared. The expected text therefore ends in the two spaces that indent
    // the next key.
    EXPECT_EQ(text.substr(0, text.find("\"endedAt\"")), R"({
  "captureMode": "selected-app",
  "captureTarget": {
    "id": "us.zoom.xos",
    "name": "zoom.us"
  },
  "microphoneDiagnostics": {
    "echoCancellation": true,
    "noiseSuppression": false,
    "autoGainControl": true,
    "sampleRate": 48000,
    "supportsAllEchoCancellation": "unknown"
  },
  )");
    EXPECT_NE(text.find("\"bytes\": 0,\n      \"file\": \"microphone.webm.partial\""), std::string::npos);
}

TEST_F(RecordingFilesTest, AudioSilenceOffsetsAndCompletion) {
    // Two channels of 16-bit samples make a frame 4 bytes. The 400 bytes are thus 100 frames, the
    // silence of 1000 frames is 4000 bytes, and the last 4 bytes are one frame, giving 1101 frames
    // and 4404 bytes after the 44-byte header.
    RecordingFiles files(fileSystem_, library_.path().string(), metadata(), PcmWaveFormat(2, 48000), header_);
    files.appendMicrophone({1, 2, 3});
    // An empty chunk is accepted and adds nothing, as is a silence of zero frames further down.
    files.appendMicrophone({});
    files.appendSystemAudio(std::vector<std::uint8_t>(400, 7));
    files.appendSystemSilence(1000);
    files.appendSystemSilence(0);
    files.appendSystemAudio(std::vector<std::uint8_t>(4, 9));
    EXPECT_EQ(files.tracks()[1].bytes, 44 + 400 + 4000 + 4);
    EXPECT_EQ(files.systemAudioFrames(), 100 + 1000 + 1);
    // The silence is a hole in the file, not written zeros.
    struct stat status {};
    ASSERT_EQ(::stat((folder() / "system-audio.wav.partial").c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 44 + 400 + 4000 + 4);
    // The first valid start wins: 300 comes too late and -1 is out of range, so the completed
    // manifest must show 250.
    files.setMicrophoneStart(250);
    files.setMicrophoneStart(300);
    files.setMicrophoneStart(-1);

    try {
        // Three bytes are not a multiple of the 4-byte frame. The chunk must be refused whole,
        // since a partial write would shift the samples after it; the data size of 4404 checked
        // below shows that none of it was kept.
        files.appendSystemAudio({1, 2, 3});
        ADD_FAILURE() << "half a frame accepted";
    } catch (const RecordingError& error) {
        EXPECT_EQ(error, RecordingError("PCM16 WAV chunks must contain complete audio frames.", -32602));
    }

    // The end lies 60,000 ms after the start in metadata(), which is where the artifact's duration
    // comes from.
    const RecordingArtifact artifact = files.complete(1'714'554'247'250);
    for (const auto& entry : fs::directory_iterator(folder())) {
        EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
    }
    const std::string wav = readText(folder() / "system-audio.wav");
    ASSERT_EQ(wav.size(), 44u + 4404u);
    // Bytes 40 to 43 of the WAV header hold the data size, lowest byte first: 4404 is hex 1134,
    // stored as 34 11 00 00. Each byte goes through unsigned char because a plain char may be
    // signed, and a value from 80 hex up would then fill the higher bits with ones.
    const auto dataSize = static_cast<std::uint32_t>(static_cast<unsigned char>(wav[40])) |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(wav[41])) << 8 |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(wav[42])) << 16 |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(wav[43])) << 24;
    EXPECT_EQ(dataSize, 4404u);
    // Ten bytes past the 400 bytes of sound lies inside the silence, which has to read back as
    // zero although it was never written.
    EXPECT_EQ(wav[44 + 400 + 10], 0);
    EXPECT_EQ(readText(folder() / "microphone.webm").size(), 40u);
    const std::string text = manifestText();
    EXPECT_NE(text.find("\"endedAt\": \"2024-05-01T09:04:07.250Z\""), std::string::npos);
    EXPECT_NE(text.find("\"status\": \"completed\""), std::string::npos);
    EXPECT_NE(
        text.find("\"file\": \"microphone.webm\",\n      \"mimeType\": \"audio/webm;codecs=opus\",\n      \"source\": "
                  "\"microphone\",\n      \"startOffsetMs\": 250,\n      \"timing\": \"estimated-start\""),
        std::string::npos);
    EXPECT_EQ(artifact.durationMs, 60'000);
    EXPECT_EQ(artifact.files.size(), 2u);
    EXPECT_EQ(artifact.files[1].bytes, 4448);
    EXPECT_EQ(artifact.files[1].path, (folder() / "system-audio.wav").string());
    EXPECT_EQ(artifact.endedAt.rawValue(), "2024-05-01T09:04:07.250Z");

    // Each kind of append is tried on its own, so that one missing its closed check cannot hide
    // behind another.
    for (auto append : std::vector<std::function<void()>>{[&] { files.appendMicrophone({1}); },
                                                          [&] {
                                                              files.appendSystemAudio({1, 2, 3, 4});
                                                          },
                                                          [&] { files.appendSystemSilence(10); }}) {
        try {
            append();
            ADD_FAILURE() << "append after completion";
        } catch (const RecordingError& error) {
            EXPECT_EQ(error, RecordingError("The recording is closed.", -32000));
        }
    }
}

TEST_F(RecordingFilesTest, OffsetPastSevenDaysIsIgnored) {
    RecordingFiles files(fileSystem_, library_.path().string(), metadata(), PcmWaveFormat(1, 48000), {});
    // Seven days are 604,800,000 ms, so this is one millisecond too many. The offset is dropped
    // without an error, and the manifest must not claim an estimated start.
    files.setMicrophoneStart(604'800'001);
    files.interrupt(1'714'554'187'250);
    EXPECT_EQ(manifestText().find("estimated-start"), std::string::npos);
    EXPECT_NE(manifestText().find("\"status\": \"interrupted\""), std::string::npos);
    // An interrupted recording keeps its ".partial" track names, unlike a completed one.
    EXPECT_TRUE(fs::exists(folder() / "system-audio.wav.partial"));
}

TEST_F(RecordingFilesTest, FailedRenameInterrupts) {
    RecordingFiles files(fileSystem_, library_.path().string(), metadata(), PcmWaveFormat(2, 48000), header_);
    // A non-empty folder where the WAV track must go.
    fs::create_directories(folder() / "system-audio.wav" / "taken");
    // The rename fails because a file cannot replace a directory. The error reaches the caller,
    // but the manifest is settled first: it says "interrupted" and still lists the WAV track under
    // the partial name it really has.
    EXPECT_THROW(files.complete(1'714'554'247'250), CoreFileError);
    EXPECT_NE(manifestText().find("\"status\": \"interrupted\""), std::string::npos);
    EXPECT_NE(manifestText().find("\"file\": \"system-audio.wav.partial\""), std::string::npos);
    // The failed attempt ended the session, so a second try gets a RecordingError about the state
    // and does not run the renames again.
    try {
        files.complete(1'714'554'247'250);
        ADD_FAILURE() << "completed twice";
    } catch (const RecordingError& error) {
        EXPECT_EQ(error, RecordingError("The recording session is not active.", -32000));
    }
}

// Sealed, the tracks are final but the manifest still says "recording" and
// the folder stays claimed, so that a crash before the commit leaves a folder
// the next start settles; the commit, or its failure, gives the claim back.
TEST_F(RecordingFilesTest, ASealedRecordingWaitsForItsCommitUnderTheClaim) {
    // Tests the claim by trying to take it: no value means that somebody holds it, even within
    // this same process. A claim won here is a temporary, destroyed before the lambda returns.
    const auto claimed = [&] { return !CoreFolderClaim::take(fileSystem_, folder().string()).has_value(); };
    {
        RecordingFiles files(fileSystem_, library_.path().string(), metadata(), PcmWaveFormat(2, 48000), header_);
        const RecordingArtifact artifact = files.seal(1'714'554'247'250);
        EXPECT_EQ(artifact.files[1].path, (folder() / "system-audio.wav").string());
        EXPECT_TRUE(fs::exists(folder() / "microphone.webm"));
        EXPECT_TRUE(fs::exists(folder() / "system-audio.wav"));
        EXPECT_NE(manifestText().find("\"status\": \"recording\""), std::string::npos);
        // Sealing already closes the recording to new audio, before the commit, because the
        // artifact it returned states final paths and sizes.
        EXPECT_TRUE(files.closed());
        EXPECT_TRUE(claimed());
        EXPECT_THROW(files.appendMicrophone({1}), RecordingError);
        files.commit();
        EXPECT_NE(manifestText().find("\"status\": \"completed\""), std::string::npos);
        EXPECT_NE(manifestText().find("\"endedAt\": \"2024-05-01T09:04:07.250Z\""), std::string::npos);
        EXPECT_NE(manifestText().find("\"file\": \"system-audio.wav\""), std::string::npos);
        EXPECT_FALSE(claimed());
        // A commit can happen only once; the second is refused as a matter of state.
        EXPECT_THROW(files.commit(), RecordingError);
    }
    // The next block uses the same id, and creating a recording whose files exist would throw.
    fs::remove_all(folder());
    {
        RecordingFiles files(fileSystem_, library_.path().string(), metadata(), PcmWaveFormat(2, 48000), header_);
        files.seal(1'714'554'247'250);
        // A non-empty folder where the manifest must go: neither manifest can be placed.
        fs::remove(folder() / "manifest.json");
        fs::create_directories(folder() / "manifest.json" / "taken");
        // The file error comes from placing the manifest. Even so the claim must be given back, or
        // the folder would stay locked while this object lives, and the commit counts as used up:
        // the next call reports a RecordingError, not another file error.
        EXPECT_THROW(files.commit(), CoreFileError);
        EXPECT_FALSE(claimed());
        EXPECT_THROW(files.commit(), RecordingError);
    }
}

TEST_F(RecordingFilesTest, StaleTemporaryManifestIsRemoved) {
    // A manifest a crashed writer (a pid no process has) left, and a file that
    // only looks like one.
    fs::create_directories(folder());
    // The number 4194305 is one above the highest process id Linux hands out, 4,194,304, so no
    // running writer can own this file.
    const std::string orphan = ".manifest.json.1.orvane-4194305-77.tmp";
    // The stream is a temporary that closes at the end of the statement, so the file is on disk
    // before RecordingFiles looks through the folder.
    std::ofstream(folder() / orphan) << "left by a crash";
    std::ofstream(folder() / "manifest.json.tmp") << "not of the rule";
    RecordingFiles files(fileSystem_, library_.path().string(), metadata(), PcmWaveFormat(2, 48000), {});
    EXPECT_FALSE(fs::exists(folder() / orphan));
    EXPECT_TRUE(fs::exists(folder() / "manifest.json.tmp"));
    EXPECT_NE(manifestText().find("\"status\": \"recording\""), std::string::npos);
    // A manifest write that fails removes its own temporary file at once.
    const std::string saved = manifestText();
    // Moves the good manifest aside and puts a filled directory in its place, which makes the next
    // manifest write fail at its last step.
    fs::rename(folder() / "manifest.json", folder() / "saved.json");
    fs::create_directories(folder() / "manifest.json" / "taken");
    EXPECT_THROW(files.interrupt(1), CoreFileError);
    // writerOf recognises names that follow the temporary file rule, so no entry in the folder may
    // give a writer. The "manifest.json.tmp" from above does not follow it and may stay.
    for (const auto& entry : fs::directory_iterator(folder()))
        EXPECT_FALSE(CoreTemporaryFile::writerOf(entry.path().filename().string())) << entry.path();
    fs::remove_all(folder() / "manifest.json");
    fs::rename(folder() / "saved.json", folder() / "manifest.json");
    EXPECT_EQ(manifestText(), saved);
}

TEST_F(RecordingFilesTest, SilenceThatCannotFitIsRefused) {
    RecordingFiles files(fileSystem_, library_.path().string(), metadata(), PcmWaveFormat(2, 48000), {});
    try {
        // Half the largest 64-bit value times 4 bytes per frame does not fit in 64 bits, so the
        // limit has to be noticed without relying on that product.
        files.appendSystemSilence(std::numeric_limits<std::int64_t>::max() / 2);
        ADD_FAILURE() << "overflow accepted";
    } catch (const RecordingError& error) {
        EXPECT_EQ(error, RecordingError("The recording reached its duration limit.", -32000));
    }
    try {
        // These frames take 4,294,967,260 bytes. The RIFF size field also counts 36 header bytes,
        // which makes 4,294,967,296, one more than 32 bits can hold.
        files.appendSystemSilence(1'073'741'815);
        ADD_FAILURE() << "past 4 GB accepted";
    } catch (const RecordingError& error) {
        EXPECT_EQ(error.message(),
                  "The WAV recording reached the 4 GB RIFF limit. Stop this recording and start a new one.");
    }
    // A refused silence must leave the frame count alone, or later audio would be placed too late
    // on the timeline.
    EXPECT_EQ(files.systemAudioFrames(), 0);
}

}  // namespace
}  // namespace orvane
