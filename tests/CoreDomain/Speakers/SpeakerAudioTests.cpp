/*
 * Feeds recorded chunks through the speaker audio spool and checks the WAV files, the conversion
 * to 16 kHz mono and the strict reader that hands samples on. A track is appended in time order,
 * ended once and then asked for as prepared audio. Stereo or 48 kHz input starts a conversion when
 * its track ends, while 16 kHz mono is handed out as it is. Real folders, processes and the built
 * converter are used, with shell scripts in its place where a conversion has to fail or hang.
 * Cancellation and disposal are checked at several stages, since either has to stop work that is
 * already running.
 */
#include "CoreDomain/Speakers/SpeakerAudio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/AudioFormats/PcmWaveFormat.hpp"
#include "CoreDomain/Speakers/SpeakerCancellation.hpp"
#include "CoreDomain/Speakers/SpeakerFiles.hpp"
#include "CoreDomain/Speakers/SpeakerRuntimeError.hpp"
#include "CoreDomain/AudioFormats/SavedAudioDecoder.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/SpeakerFixtures.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

namespace orvane::speaker_audio_tests {
namespace {

namespace fs = std::filesystem;
namespace fixtures = speaker_fixtures;

// Binary mode keeps the bytes as stored, which the checks on offsets and sizes below depend on.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
std::uint32_t le32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    // Starts with the highest byte and shifts it up, so bytes 80 BB 00 00 give 0xBB80, which is
    // 48,000. The cast to unsigned char keeps a byte such as 0x80 from turning negative.
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}
std::string le32Text(std::uint32_t value) {
    std::string out(4, '\0');
    // The reverse of le32, lowest byte first: 16 becomes 10 00 00 00 in hexadecimal.
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i) & 0xFF);
    return out;
}
// The low half comes first in le32Text, so its first two bytes are already the 16-bit form.
std::string le16Text(std::uint16_t value) { return le32Text(value).substr(0, 2); }

// Returns "" when the work succeeds, so an expected message of "" means success. Exceptions of
// other types pass through and fail the test.
std::string messageOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const SpeakerRuntimeError& error) {
        return error.message;
    }
    return "";
}

// The real runner, remembering each run and optionally giving it another time-out.
class RecordingRunner final : public ProcessRunning {
public:
    std::optional<double> timeoutSeconds;
    // Mutable because start is const in the interface, yet each run has to be remembered.
    mutable std::vector<ProcessRun> runs;

    std::shared_ptr<RunningProcess> start(const ProcessRun& run) const override {
        // The run is stored before the time-out is replaced, so tests see what the spool asked for
        // and not what the test put in its place.
        runs.push_back(run);
        ProcessRun changed = run;
        if (timeoutSeconds) changed.timeoutSeconds = *timeoutSeconds;
        return real_.start(changed);
    }

private:
    PosixProcessRunner real_;
};

std::string converterPath() { return test::builtPath(ORVANE_AUDIO_CONVERT); }

// Two bytes are made per sample, so 480 mono frames give 960 bytes, or 10 ms at 48 kHz. The fill
// is not zero, which lets a test tell recorded sound from inserted silence.
SavedAudioChunk chunk(double startMs, std::int64_t frames, int rate = 48'000, int channels = 1,
                      std::string source = "microphone", std::uint8_t fill = 0x55) {
    return {std::move(source), rate, channels, startMs,
            std::vector<std::uint8_t>(static_cast<std::size_t>(frames * channels * 2), fill)};
}

// The audio object is declared last and so destroyed first, while the folder, file system, runner
// and cancellation it was given still exist.
struct Spool {
    test::TempFolder folder{"orvane-spool"};
    PosixCoreFileSystem fileSystem;
    RecordingRunner runner;
    SpeakerCancellation cancellation;
    int ids = 0;
    std::unique_ptr<SpeakerAudio> audio;

    explicit Spool(std::vector<JSValue> tracks = {fixtures::track("mic", "microphone", 0, 1000)},
                   std::optional<std::string> converter = converterPath()) {
        // Adding a large base keeps the number at 13 digits while the counter makes each
        // identifier different, as in 0000-1000000000001 and then 0000-1000000000002.
        audio = SpeakerAudio::create(root(), tracks, fileSystem, runner, std::move(converter), cancellation,
                                     [this] { return "0000-" + std::to_string(1'000'000'000'000 + ++ids); });
    }
    // The canonical path matters because a root reached through a link is refused, and a temporary
    // folder may itself lie behind one. The "scratch" folder is left for the spool to create.
    std::string root() const { return fileSystem.canonicalPath(folder.path().string()) + "/scratch"; }
    std::string file(const std::string& source) const { return audio->directory() + "/" + source + ".wav"; }
};

struct TimingCase {
    const char* name;
    double durationMs;
    std::vector<SavedAudioChunk> chunks;
    // An empty message marks a row whose last chunk is accepted. The default of -1 below skips the
    // size check.
    const char* message;             // of the last chunk
    std::int64_t framesInFile = -1;  // after the chunks, when they pass
};

TEST(SpeakerAudioTest, ChunksArePlacedOnTheTimelineOrRefused) {
    // The length of one frame in milliseconds, about 0.0208, used to place chunks slightly off the
    // frame grid.
    const double frame = 1000.0 / 48'000;
    // At 48 frames per millisecond, a chunk at 500 ms starts at frame 24,000 and 4,800 more frames
    // end it at 28,800. A chunk at 900 ms starts at 43,200, so 16,800 frames reach 60,000, which
    // is 0.25 s past the end and still accepted, then cut to 48,000. The row of 524,290 bytes is
    // two bytes above 512 KiB. It also lasts longer than two seconds, yet the refusal names the
    // chunk and not the timing.
    const TimingCase cases[] = {
        {"a chunk at 500 ms leaves silence before it", 1000, {chunk(500, 4'800)}, "", 28'800},
        {"a later chunk that overlaps",
         1000,
         {chunk(500, 4'800), chunk(400, 480)},
         "Speaker audio has invalid timing or format."},
        {"0.01 frames off a whole frame",
         1000,
         {chunk(100 + 0.01 * frame, 480)},
         "Speaker audio has invalid timing or format."},
        {"0.0005 frames off a whole frame", 1000, {chunk(100 + 0.0005 * frame, 480)}, "", 4'800 + 480},
        {"ends 0.25 s past the duration and is cut", 1000, {chunk(900, 16'800)}, "", 48'000},
        {"ends one frame further", 1000, {chunk(900, 16'801)}, "Speaker audio has invalid timing or format."},
        {"two seconds in one chunk", 3000, {chunk(0, 96'000)}, "", 96'000},
        {"one frame more than two seconds", 3000, {chunk(0, 96'001)}, "Speaker audio has invalid timing or format."},
        {"a rate change", 1000, {chunk(0, 480), chunk(10, 160, 16'000)}, "Speaker audio has invalid timing or format."},
        {"a channel change",
         1000,
         {chunk(0, 480), chunk(10, 480, 48'000, 2)},
         "Speaker audio has invalid timing or format."},
        {"44.1 kHz", 1000, {chunk(0, 441, 44'100)}, "Invalid speaker audio chunk."},
        {"three channels", 1000, {chunk(0, 480, 48'000, 3)}, "Invalid speaker audio chunk."},
        {"odd byte count",
         1000,
         {SavedAudioChunk{"microphone", 48'000, 1, 0, std::vector<std::uint8_t>(961)}},
         "Invalid speaker audio chunk."},
        {"524,290 bytes",
         10'000,
         {SavedAudioChunk{"microphone", 48'000, 1, 0, std::vector<std::uint8_t>(524'290)}},
         "Invalid speaker audio chunk."},
        {"a source not in the spool", 1000, {chunk(0, 480, 48'000, 1, "system-audio")}, "Invalid speaker audio chunk."},
        {"a chunk starting after the end writes nothing", 1000, {chunk(0, 480), chunk(1000, 480)}, "", 48'000},
    };
    for (const TimingCase& row : cases) {
        SCOPED_TRACE(row.name);
        // A new spool for each row, because a refused or accepted chunk would otherwise shift the
        // position that the next row starts from.
        Spool spool({fixtures::track("mic", "microphone", 0, row.durationMs)});
        std::string message;
        // Each append overwrites the message, so the row judges its last chunk. Earlier chunks are
        // there to set the position, rate and channel count.
        for (const SavedAudioChunk& piece : row.chunks) message = messageOf([&] { spool.audio->append(piece); });
        EXPECT_EQ(message, row.message);
        if (row.framesInFile >= 0) {
            // The file grows to the last written frame; a chunk past the end
            // fills the gap to the end with silence.
            EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(spool.file("microphone"))), 44 + 2 * row.framesInFile);
        }
    }
}

TEST(SpeakerAudioTest, SilenceFillsTheGapAndEndTrackClosesTheFile) {
    Spool spool;
    spool.audio->append(chunk(500, 4'800));
    const std::string open = readAll(spool.file("microphone"));
    // While the track is open, the size field at byte 40 of the header is still zero. It is filled
    // in when the track ends.
    EXPECT_EQ(le32(open, 40), 0u);
    // The first byte that is not zero lies right after the 44-byte header and 24,000 silent frames
    // of two bytes, which is where 500 ms begins.
    EXPECT_EQ(open.find_first_not_of('\0', 44), 44u + 2 * 24'000);

    // 0.2 s short is padded; the header then names every frame.
    spool.audio->append(chunk(600, 9'600));
    // The sound now ends at 800 ms of a 1,000 ms track. That shortfall is small enough to be
    // filled with silence.
    EXPECT_EQ(messageOf([&] { spool.audio->endTrack("microphone"); }), "");
    const std::string closed = readAll(spool.file("microphone"));
    EXPECT_EQ(closed.size(), 44u + 2 * 48'000);
    EXPECT_EQ(le32(closed, 40), 2u * 48'000);
    // 800 ms is frame 38,400. From there to the end of the file there is nothing but zero bytes.
    EXPECT_EQ(closed.find_first_not_of('\0', 44 + 2 * 38'400), std::string::npos);
    EXPECT_EQ(messageOf([&] { spool.audio->endTrack("microphone"); }), "Speaker audio is empty or already ended.");

    Spool early;
    // 33,600 frames are 700 ms, so 0.3 s is missing. That is refused, where the 0.2 s above was
    // padded.
    early.audio->append(chunk(0, 48'000 - 14'400));
    EXPECT_EQ(messageOf([&] { early.audio->endTrack("microphone"); }),
              "Speaker audio ended before the saved timeline.");
    Spool empty;
    // A track that never received a chunk cannot be ended, and it gives the same message as one
    // ended twice.
    EXPECT_EQ(messageOf([&] { empty.audio->endTrack("microphone"); }), "Speaker audio is empty or already ended.");

    Spool stereo;
    stereo.audio->append(chunk(0, 48'000, 48'000, 2));
    stereo.audio->endTrack("microphone");
    const std::string both = readAll(stereo.file("microphone"));
    // A stereo frame takes four bytes, so one second at 48 kHz is 192,000 bytes of data behind the
    // header.
    EXPECT_EQ(le32(both, 40), 2u * 2 * 48'000);
    EXPECT_EQ(both.size(), 44u + 4 * 48'000);
}

TEST(SpeakerAudioTest, CreationChecksTracksAndStorage) {
    PosixCoreFileSystem fileSystem;
    RecordingRunner runner;
    SpeakerCancellation cancellation;
    test::TempFolder folder("orvane-spool");
    const std::string root = fileSystem.canonicalPath(folder.path().string());
    // Returns the refusal message, or "" when the spool was created. No converter is given, and
    // creation does not object to that.
    const auto create = [&](std::vector<JSValue> tracks, const std::string& at) {
        return messageOf([&] {
            SpeakerAudio::create(at, tracks, fileSystem, runner, std::nullopt, cancellation,
                                 [] { return std::string("abc"); });
        });
    };
    const std::string invalid = "Speaker audio preparation options are invalid.";
    // Two tracks of one source are refused even though their ids differ.
    EXPECT_EQ(create({fixtures::track(), fixtures::track("m2")}, root + "/a"), invalid);
    EXPECT_EQ(create({}, root + "/a"), invalid);
    EXPECT_EQ(create({fixtures::track("mic", "microphone", 0, 0)}, root + "/a"), invalid);
    EXPECT_EQ(create({fixtures::track("mic", "microphone", -1, 10)}, root + "/a"), invalid);
    // A start of 7,000,000 ms plus 200,001 ms ends at 7,200,001 ms, one millisecond past two
    // hours.
    EXPECT_EQ(create({fixtures::track("mic", "microphone", 7'000'000, 200'001)}, root + "/a"), invalid);
    EXPECT_EQ(create({fixtures::track("mic", "speaker", 0, 10)}, root + "/a"), invalid);
    EXPECT_EQ(create({fixtures::track()}, "relative"), invalid);
    // The first accepted call. It leaves a spool under the fixed identifier "abc", which the next
    // call runs into.
    EXPECT_EQ(create({fixtures::track(), fixtures::systemTrack()}, root + "/a"), "");
    // The same identifier every time: the second spool collides eight times.
    EXPECT_EQ(create({fixtures::track()}, root + "/a"), "Speaker audio preparation requires private local storage.");
    // The folder is about to get mode 0755, which lets other users read it, so it does not count
    // as private storage.
    fs::create_directory(root + "/open");
    ::chmod((root + "/open").c_str(), 0755);
    EXPECT_EQ(create({fixtures::track()}, root + "/open"), "Speaker audio preparation requires private local storage.");
    // The target is the very folder that was accepted before, so the link is what gets refused.
    fs::create_directory_symlink(root + "/a", root + "/linked");
    EXPECT_EQ(create({fixtures::track()}, root + "/linked"),
              "Speaker audio preparation requires private local storage.");
    // The root "/b" would be acceptable, so the message shows that creation looks at the
    // cancellation as well.
    cancellation.cancel();
    EXPECT_EQ(create({fixtures::track()}, root + "/b"), "Local speaker analysis was cancelled.");
}

TEST(SpeakerAudioTest, PreparedHandsOutTheSpoolFileOrAConversion) {
    // 1000.04 ms at 16 kHz is 16,000.64 frames, which counts as 16,001. One frame more than is
    // appended below is therefore promised.
    Spool mono({fixtures::track("mic", "microphone", 0, 1000.04)});
    mono.audio->append(chunk(0, 16'000, 16'000));
    mono.audio->endTrack("microphone");
    const SpeakerAudio::Prepared same = mono.audio->prepared("microphone");
    // Mono audio at 16 kHz already has the wanted form, so the path is the spool file itself and
    // no process is started.
    EXPECT_EQ(same.path, mono.file("microphone"));
    EXPECT_EQ(same.frames, 16'001);
    EXPECT_TRUE(mono.runner.runs.empty());

    Spool pair({fixtures::track("mic", "microphone", 0, 2000), fixtures::track("sys", "system-audio", 0, 2000)});
    // A 1 kHz tone in both channels, recorded at 48 kHz.
    std::vector<std::uint8_t> tone(static_cast<std::size_t>(96'000 * 4));
    // Writes the same sample to both channels, four bytes per frame with the low byte first.
    // Identical channels should keep their level when mixed down to one.
    for (std::size_t frame = 0; frame < 96'000; ++frame) {
        const auto sample = static_cast<std::int16_t>(
            std::lround(8'000 * std::sin(2 * M_PI * 1000 * static_cast<double>(frame) / 48'000)));
        for (std::size_t channel = 0; channel < 2; ++channel) {
            tone[frame * 4 + channel * 2] = static_cast<std::uint8_t>(sample & 0xFF);
            tone[frame * 4 + channel * 2 + 1] = static_cast<std::uint8_t>((sample >> 8) & 0xFF);
        }
    }
    // This is exactly two seconds, the longest a chunk may be. At 384,000 bytes it also stays
    // below the limit on bytes.
    pair.audio->append({"microphone", 48'000, 2, 0, tone});
    pair.audio->endTrack("microphone");
    // The conversion starts when its track ends; `prepared` takes it over.
    EXPECT_EQ(pair.runner.runs.size(), 1u);
    // The system track is still open. Prepared audio is held back until each track has ended, even
    // for a track that is finished itself.
    EXPECT_EQ(messageOf([&] { pair.audio->prepared("microphone"); }), "Speaker audio preparation is incomplete.");
    pair.audio->append(chunk(0, 32'000, 16'000, 1, "system-audio"));
    pair.audio->endTrack("system-audio");
    const SpeakerAudio::Prepared converted = pair.audio->prepared("microphone");
    EXPECT_EQ(converted.path, pair.audio->directory() + "/microphone-16k.wav");
    EXPECT_EQ(converted.frames, 32'000);
    // Still one run: the system track was already 16 kHz mono, and asking for the microphone
    // reused the conversion that had been started.
    ASSERT_EQ(pair.runner.runs.size(), 1u);
    const ProcessRun& run = pair.runner.runs.front();
    EXPECT_EQ(run.executable, converterPath());
    // The order of the arguments is part of the agreement with the converter, which refuses a list
    // that differs.
    EXPECT_EQ(run.arguments, (std::vector<std::string>{pair.file("microphone"), converted.path, "-f", "WAVE", "-d",
                                                       "LEI16@16000", "-c", "1"}));
    // The process gets an empty environment, no working directory and no input, and none of its
    // output is kept. It has 60 seconds and no grace period when it is stopped.
    EXPECT_TRUE(run.environment.empty());
    EXPECT_FALSE(run.directory);
    EXPECT_FALSE(run.input);
    EXPECT_EQ(run.maximumOutputBytes, 0);
    EXPECT_EQ(run.timeoutSeconds, 60);
    EXPECT_EQ(run.terminateGraceSeconds, 0);

    std::vector<std::int16_t> samples;
    const std::int64_t delivered = SpeakerAudio::readPrepared(
        converted.path, converted.frames, pair.fileSystem, pair.cancellation, [&](std::span<const std::uint8_t> block) {
            // Joins two bytes to one signed sample, low byte first. The samples of all blocks are
            // collected in order, so the block size plays no part in the checks below.
            for (std::size_t at = 0; at + 1 < block.size(); at += 2)
                samples.push_back(static_cast<std::int16_t>(block[at] | block[at + 1] << 8));
        });
    EXPECT_EQ(delivered, 32'000);
    // The tone keeps its frequency: two sign changes per period over the
    // middle second, away from the filter's edges.
    int crossings = 0;
    for (std::size_t at = 8'001; at < 24'000; ++at) crossings += (samples[at - 1] < 0) != (samples[at] < 0);
    // 1,000 periods with two sign changes each give 2,000. The margin of 4 allows for where the
    // counted second begins and ends.
    EXPECT_NEAR(crossings, 2'000, 4);
    // The tone was made with a peak of 8,000. A channel lost in the mix would leave about half of
    // that and fail here.
    EXPECT_GT(*std::max_element(samples.begin() + 8'000, samples.begin() + 24'000), 7'000);
}

TEST(SpeakerAudioTest, ConverterFailuresAndCancellation) {
    test::TempFolder tools("orvane-tools");
    const auto script = [&](const std::string& name, const std::string& body) {
        const std::string path = (tools / name).string();
        // The stream is a temporary that closes at the end of the statement, so the script is
        // complete before it is made executable and run.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0700);
        return path;
    };
    struct Case {
        const char* name;
        std::optional<std::string> converter;
        std::optional<double> timeout;
        const char* message;
    };
    // Each failure of a running converter gives one and the same message, whether by exit status,
    // signal, time-out or a program that cannot be started. A spool created without a converter
    // has its own message. The slow script uses exec so that the sleeping program is the started
    // process itself and no child stays behind when it is stopped.
    const Case cases[] = {
        {"no converter", std::nullopt, std::nullopt, "Speaker audio conversion is unavailable on this platform."},
        {"exit status 1", script("fails", "exit 1"), std::nullopt, "Saved audio conversion failed or was cancelled."},
        {"killed", script("killed", "kill -9 $$"), std::nullopt, "Saved audio conversion failed or was cancelled."},
        {"time-out", script("slow", "exec sleep 30"), 0.3, "Saved audio conversion failed or was cancelled."},
        {"missing program", (tools / "absent").string(), std::nullopt,
         "Saved audio conversion failed or was cancelled."},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Spool spool({fixtures::track("mic", "microphone", 0, 1000)}, row.converter);
        // Has to be set before the track ends, because that is when the conversion is started.
        spool.runner.timeoutSeconds = row.timeout;
        // Stereo at 48 kHz cannot be handed out as it is, so each row is sure to need the
        // converter.
        spool.audio->append(chunk(0, 48'000, 48'000, 2));
        spool.audio->endTrack("microphone");
        // The failure appears when the audio is asked for. Ending the track does not throw, even
        // if the program does not exist.
        EXPECT_EQ(messageOf([&] { spool.audio->prepared("microphone"); }), row.message);
    }

    // A cancel stops a running conversion at once.
    Spool spool({fixtures::track("mic", "microphone", 0, 1000)}, script("hangs", "exec sleep 30"));
    spool.audio->append(chunk(0, 48'000, 48'000, 2));
    spool.audio->endTrack("microphone");
    // Cancels from a second thread, since the main thread is by then expected to be waiting for
    // the conversion.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        spool.cancellation.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    const std::string message = messageOf([&] { spool.audio->prepared("microphone"); });
    // Joined before the checks, because destroying a thread that is still joinable ends the
    // program.
    canceller.join();
    EXPECT_EQ(message, "Saved audio conversion failed or was cancelled.");
    // Below the converter's 30 s: a guard against waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

    // Disposing of the spool stops a conversion nobody asked for yet, so the
    // folder can go.
    Spool unused({fixtures::track("mic", "microphone", 0, 1000)}, script("hangs", "exec sleep 30"));
    unused.audio->append(chunk(0, 48'000, 48'000, 2));
    unused.audio->endTrack("microphone");
    // Makes sure there is a conversion to stop. Without one, the quick disposal below would prove
    // nothing.
    ASSERT_EQ(unused.runner.runs.size(), 1u);
    const auto disposing = std::chrono::steady_clock::now();
    EXPECT_EQ(messageOf([&] { unused.audio->dispose(); }), "");
    EXPECT_LT(std::chrono::steady_clock::now() - disposing, std::chrono::seconds(20));
    // The folder is gone as soon as dispose returns, so nothing is left to a later clean-up.
    EXPECT_FALSE(fs::exists(unused.audio->directory()));
}

TEST(SpeakerAudioTest, ConverterRefusesAnyOtherArgumentList) {
    test::TempFolder folder("orvane-convert");
    PosixProcessRunner runner;
    Spool spool({fixtures::track("mic", "microphone", 0, 100)});
    spool.audio->append(chunk(0, 4'800, 48'000, 2));
    spool.audio->endTrack("microphone");
    const std::string input = spool.file("microphone");
    const std::string output = (folder / "out.wav").string();
    // The lists vary one thing each: no options, two channels, an extra word, another rate, and
    // the input moved to the end.
    const std::vector<std::vector<std::string>> lists = {
        {input, output},
        {input, output, "-f", "WAVE", "-d", "LEI16@16000", "-c", "2"},
        {input, output, "-f", "WAVE", "-d", "LEI16@16000", "-c", "1", "extra"},
        {input, output, "-f", "WAVE", "-d", "LEI16@22050", "-c", "1"},
        {output, "-f", "WAVE", "-d", "LEI16@16000", "-c", "1", input},
    };
    for (const auto& arguments : lists) {
        ProcessRun run;
        run.executable = converterPath();
        run.arguments = arguments;
        run.timeoutSeconds = 10;
        // Status 64 stands for a refused argument list here, while an unusable input gives 1
        // below.
        EXPECT_EQ(runner.start(run)->wait().status, 64);
        // A refused list must not even create an empty output file, which could be taken for a
        // result.
        EXPECT_FALSE(fs::exists(output));
    }
    // An input that is not a spool file leaves no output behind.
    std::ofstream(folder / "bad.wav") << "RIFF";
    ProcessRun run;
    run.executable = converterPath();
    run.arguments = {(folder / "bad.wav").string(), output, "-f", "WAVE", "-d", "LEI16@16000", "-c", "1"};
    run.timeoutSeconds = 10;
    EXPECT_EQ(runner.start(run)->wait().status, 1);
    EXPECT_FALSE(fs::exists(output));
    // The same run with a valid input succeeds, so the failure before it was due to the input and
    // not to the options or the output path.
    run.arguments[0] = input;
    EXPECT_EQ(runner.start(run)->wait().status, 0);
    // The 4,800 frames at 48 kHz are 100 ms, which makes 1,600 frames of two bytes at 16 kHz.
    EXPECT_EQ(fs::file_size(output), 44u + 2 * 1'600);
}

TEST(SpeakerAudioTest, ConverterResamplesALongInputWithoutSeams) {
    // Long enough to be resampled in stretches side by side. Left a + b and
    // right a - b mix to exactly a, a sine that survives the resampler.
    test::TempFolder folder("orvane-convert-long");
    constexpr int rate = 48'000;
    // 7,214,401 frames, a number that three does not divide, so the length of the result depends
    // on rounding.
    constexpr std::int64_t frames = 150 * rate + 14'401;
    constexpr double pi = 3.141592653589793;
    // The expected signal as a function of time. It is used to build the input and again to judge
    // each output sample at the other rate.
    const auto a = [&](double seconds) { return 3'000 * std::sin(2 * pi * 440 * seconds); };
    std::vector<std::int16_t> samples(static_cast<std::size_t>(frames * 2));
    for (std::int64_t frame = 0; frame < frames; ++frame) {
        const double t = static_cast<double>(frame) / rate;
        const auto mixed = static_cast<std::int16_t>(std::lround(a(t)));
        // This tone is added to the left and subtracted from the right, so it vanishes in a
        // correct mix. If one channel were ignored it would remain, with a peak of 2,000.
        const auto side = static_cast<std::int16_t>(std::lround(2'000 * std::sin(2 * pi * 3'000 * t)));
        samples[static_cast<std::size_t>(2 * frame)] = static_cast<std::int16_t>(mixed + side);
        samples[static_cast<std::size_t>(2 * frame + 1)] = static_cast<std::int16_t>(mixed - side);
    }
    const fs::path input = folder / "in.wav";
    const fs::path output = folder / "out.wav";
    {
        // The inner scope closes the file before the converter opens it. Otherwise the last
        // buffered samples might not be on disk yet.
        std::ofstream out(input, std::ios::binary);
        // The header takes the size of the data in bytes: two channels of two bytes make four per
        // frame.
        const auto header = PcmWaveFormat(2, rate).header(frames * 4);
        out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
        out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
    }
    PosixProcessRunner runner;
    ProcessRun run;
    run.executable = converterPath();
    run.arguments = {input.string(), output.string(), "-f", "WAVE", "-d", "LEI16@16000", "-c", "1"};
    run.timeoutSeconds = 60;
    ASSERT_EQ(runner.start(run)->wait().status, 0);

    const std::string bytes = readAll(output);
    // Adding one before dividing by three rounds to the nearest frame. 7,214,401 / 3 is
    // 2,404,800.33, and the formula gives 7,214,402 / 3 = 2,404,800.
    const std::int64_t expected = (frames + 1) / 3;
    ASSERT_EQ(static_cast<std::int64_t>(bytes.size()), 44 + 2 * expected);
    EXPECT_EQ(le32(bytes, 40), 2 * expected);
    // Every sample within the resampler's ripple and dither of the sine; a
    // stretch placed a frame off or a channel left out is hundreds off.
    // The first and last 50 ms hold the filter's edges.
    int worst = 0;
    for (std::int64_t at = 800; at < expected - 800; ++at) {
        std::int16_t sample = 0;
        // Copies the two bytes instead of casting the pointer, since the text buffer promises no
        // alignment for 16-bit values.
        std::memcpy(&sample, bytes.data() + 44 + 2 * at, 2);
        worst = std::max(worst, static_cast<int>(std::lround(std::fabs(sample - a(static_cast<double>(at) / 16'000)))));
    }
    EXPECT_LE(worst, 8);
}

// A WAV file of the given chunks (identifier and body) with a RIFF size that
// matches unless `riffDelta` says otherwise.
std::string wave(const std::vector<std::pair<std::string, std::string>>& chunks, int riffDelta = 0) {
    // The RIFF size counts from "WAVE" on, so it is eight less than the length of the file. One
    // 16-byte "fmt " chunk and 200 bytes of "data" give 4 + 24 + 208 = 236 in a file of 244 bytes.
    std::string body = "WAVE";
    for (const auto& [tag, bytes] : chunks) {
        body += tag + le32Text(static_cast<std::uint32_t>(bytes.size())) + bytes;
        // The padding byte is left out of the chunk's own size but does count in the RIFF size.
        if (bytes.size() % 2 == 1) body += '\0';
    }
    return "RIFF" + le32Text(static_cast<std::uint32_t>(static_cast<int>(body.size()) + riffDelta)) + body;
}
std::string format(std::uint32_t rate = 16'000, std::size_t size = 16) {
    // PCM, one channel, the rate, bytes per second, bytes per frame and bits per sample, 16 bytes
    // in all. The byte rate is twice the sample rate because a mono frame takes two bytes.
    std::string out = le16Text(1) + le16Text(1) + le32Text(rate) + le32Text(rate * 2) + le16Text(2) + le16Text(16);
    // A larger size adds zero bytes behind the known fields, which lets the cases test the limit
    // on this chunk's length.
    out.resize(size, '\0');
    return out;
}
// A fill that is not zero, so that a frame added as silence can be found in what is delivered.
std::string samples(std::size_t frames) { return std::string(frames * 2, '\x07'); }

TEST(SpeakerAudioTest, ReadPreparedIsStrict) {
    struct Case {
        const char* name;
        std::string file;
        std::int64_t expected;
        const char* message;
        bool padded = false;  // the last frame delivered is silence
        // When set, the file is instead "fmt ", a "junk" chunk of this many
        // bytes left as a hole, and 100 frames of "data".
        std::uint32_t hole = 0;
    };
    // The chunk headers are examined up to the 64th: "data" may be the 64th
    // chunk, not the 65th.
    const auto dataAsChunk = [](int position) {
        // "fmt " is the first chunk, and empty "junk" chunks fill the places up to the one before
        // "data". For position 64 that makes 1 + 62 + 1 chunks.
        std::vector<std::pair<std::string, std::string>> chunks{{"fmt ", format()}};
        while (static_cast<int>(chunks.size()) < position - 1) chunks.emplace_back("junk", "");
        chunks.emplace_back("data", samples(100));
        return wave(chunks);
    };
    std::vector<std::pair<std::string, std::string>> manyChunks;
    // A "data" chunk that claims more bytes than the file holds.
    const std::string overlong = [] {
        // The RIFF size matches the real length, so the one false number is the "data" size: it
        // claims 1,000 bytes and has 10.
        const std::string body = "WAVEfmt " + le32Text(16) + format() + "data" + le32Text(1'000) + samples(5);
        return "RIFF" + le32Text(static_cast<std::uint32_t>(body.size())) + body;
    }();
    manyChunks.emplace_back("fmt ", format());
    // With "fmt " this makes 65 chunks, so "data" would be the 66th.
    for (int i = 0; i < 64; ++i) manyChunks.emplace_back("junk", "");
    manyChunks.emplace_back("data", samples(100));
    // One frame too few or too many is evened out, and two frames short is refused. The 252 bytes
    // around the hole and 536,870,660 inside it add up to 536,870,912, which is 512 MiB. The next
    // row adds two bytes because an odd chunk would need padding. For the length limit, two hours
    // at 16 kHz are 115,200,000 frames, and the last row asks for one more.
    const Case cases[] = {
        {"exact", wave({{"fmt ", format()}, {"data", samples(16'001)}}), 16'001, ""},
        {"one frame short is padded", wave({{"fmt ", format()}, {"data", samples(16'000)}}), 16'001, "", true},
        {"one frame long is cut", wave({{"fmt ", format()}, {"data", samples(16'002)}}), 16'001, ""},
        {"two frames short", wave({{"fmt ", format()}, {"data", samples(15'999)}}), 16'001,
         "Converted speaker audio does not match the saved duration."},
        {"another chunk is skipped, odd sizes padded",
         wave({{"fmt ", format()}, {"LIST", "abc"}, {"data", samples(100)}}), 100, ""},
        {"data before fmt", wave({{"data", samples(100)}, {"fmt ", format()}}), 100, "Invalid speaker WAV data."},
        {"two fmt chunks", wave({{"fmt ", format()}, {"fmt ", format()}, {"data", samples(100)}}), 100,
         "Invalid speaker WAV format."},
        {"fmt of 1,024 bytes", wave({{"fmt ", format(16'000, 1'024)}, {"data", samples(100)}}), 100, ""},
        {"fmt of 1,025 bytes", wave({{"fmt ", format(16'000, 1'025)}, {"data", samples(100)}}), 100,
         "Invalid speaker WAV format."},
        {"22,050 Hz", wave({{"fmt ", format(22'050)}, {"data", samples(100)}}), 100,
         "Speaker WAV must be mono PCM16 at 16 kHz."},
        {"65 chunks before data", wave(manyChunks), 100, "Converted speaker audio does not match the saved duration."},
        {"data as the 64th chunk", dataAsChunk(64), 100, ""},
        {"data as the 65th chunk", dataAsChunk(65), 100, "Converted speaker audio does not match the saved duration."},
        // 252 bytes around the hole.
        {"a file of exactly 536,870,912 bytes", "", 100, "", false, 536'870'660},
        {"a file two bytes larger", "", 100, "Invalid prepared speaker audio.", false, 536'870'662},
        {"RIFF size off by one", wave({{"fmt ", format()}, {"data", samples(100)}}, 1), 100,
         "Invalid prepared speaker WAV."},
        {"only the RIFF header", wave({}), 100, "Converted speaker audio does not match the saved duration."},
        {"shorter than a RIFF header", "RIFF", 100, "Truncated speaker WAV."},
        {"a file cut inside a chunk header", wave({{"fmt ", format()}}).substr(0, 30), 100,
         "Invalid prepared speaker WAV."},
        {"a chunk past the end", overlong, 100, "Invalid speaker WAV chunk."},
        {"an odd data size", wave({{"fmt ", format()}, {"data", samples(100) + "x"}}), 100,
         "Converted speaker audio does not match the saved duration."},
        {"no expected frames", wave({{"fmt ", format()}, {"data", samples(100)}}), 0,
         "Invalid expected speaker audio duration."},
        {"past two hours", wave({{"fmt ", format()}, {"data", samples(100)}}), 115'200'001,
         "Invalid expected speaker audio duration."},
    };
    PosixCoreFileSystem fileSystem;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        test::TempFolder folder("orvane-prepared");
        const std::string path = (folder / "in.wav").string();
        if (row.hole == 0) {
            std::ofstream(path, std::ios::binary) << row.file;
        } else {
            // The RIFF header and the "fmt " chunk take 36 bytes. With the header of the "junk"
            // chunk the hole starts at byte 44.
            const std::string head = wave({{"fmt ", format()}}).substr(0, 36) + "junk" + le32Text(row.hole);
            const std::string tail = "data" + le32Text(200) + samples(100);
            const std::string riff =
                "RIFF" + le32Text(static_cast<std::uint32_t>(head.size() + row.hole + tail.size() - 8));
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
            // Overwrites the first eight bytes, because the size in the head was computed for a
            // file that ends after "fmt ". The new one counts the hole and the tail.
            ASSERT_EQ(::pwrite(fd, riff.data(), riff.size(), 0), 8);
            // Writing far past the end leaves a gap that reads as zeros. On file systems with
            // sparse files it takes hardly any disk space.
            ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(head.size() + row.hole)),
                      static_cast<ssize_t>(tail.size()));
            ::close(fd);
        }
        SpeakerCancellation cancellation;
        std::string delivered;
        std::size_t largest = 0;
        const std::string message = messageOf([&] {
            // The returned count equals the expected frames even where the file had one more or
            // one fewer. When the call throws, this comparison is skipped and the message decides.
            EXPECT_EQ(SpeakerAudio::readPrepared(path, row.expected, fileSystem, cancellation,
                                                 [&](std::span<const std::uint8_t> block) {
                                                     largest = std::max(largest, block.size());
                                                     delivered.append(reinterpret_cast<const char*>(block.data()),
                                                                      block.size());
                                                 }),
                      row.expected);
        });
        EXPECT_EQ(message, row.message);
        if (*row.message == '\0') {
            EXPECT_EQ(delivered.size(), static_cast<std::size_t>(2 * row.expected));
            // In the padded row the first byte that differs from the fill starts the last frame.
            // In other accepted rows there is no such byte, so no header or neighbouring chunk was
            // delivered as sound.
            EXPECT_EQ(delivered.find_first_not_of('\x07'), row.padded ? delivered.size() - 2 : std::string::npos);
            // 320,000 bytes are 160,000 frames, or ten seconds, so a long recording is never
            // handed over in one piece.
            EXPECT_LE(largest, 320'000u);
        }
    }
}

TEST(SpeakerAudioTest, ReadPreparedNoticesChangesLinksAndCancellation) {
    test::DelegatingFileSystem fileSystem;
    test::TempFolder folder("orvane-prepared");
    const std::string path = (folder / "in.wav").string();
    // 400,000 frames are 800,000 bytes, which arrive as blocks of 320,000, 320,000 and 160,000.
    std::ofstream(path, std::ios::binary) << wave({{"fmt ", format()}, {"data", samples(400'000)}});
    SpeakerCancellation cancellation;
    int blocks = 0;
    EXPECT_EQ(messageOf([&] {
                  SpeakerAudio::readPrepared(path, 400'000, fileSystem, cancellation,
                                             [&](std::span<const std::uint8_t>) {
                                                 // The file grows by two bytes while the first block
                                                 // is being handled. The samples themselves stay as
                                                 // they were.
                                                 if (++blocks == 1)
                                                     std::ofstream(path, std::ios::binary | std::ios::app) << "xx";
                                             });
              }),
              "Prepared speaker audio changed.");
    // All three blocks were delivered before the change was reported. A receiver must therefore
    // discard what it has if the call throws.
    EXPECT_EQ(blocks, 3);

    fs::create_symlink(path, folder / "link.wav");
    EXPECT_EQ(messageOf([&] {
                  SpeakerAudio::readPrepared((folder / "link.wav").string(), 400'000, fileSystem, cancellation,
                                             [](std::span<const std::uint8_t>) {});
              }),
              "Invalid prepared speaker audio.");

    // A new file, since the first one has been altered and would be refused for its size.
    std::ofstream(folder / "ok.wav", std::ios::binary) << wave({{"fmt ", format()}, {"data", samples(400'000)}});
    blocks = 0;
    try {
        SpeakerAudio::readPrepared((folder / "ok.wav").string(), 400'000, fileSystem, cancellation,
                                   [&](std::span<const std::uint8_t>) {
                                       if (++blocks == 1) cancellation.cancel();
                                   });
        // Reached if the reader returns normally, which would mean the cancellation was missed.
        ADD_FAILURE();
    } catch (const SpeakerRuntimeError& error) {
        // The flag tells a cancellation from a real failure, so callers need not compare the
        // message.
        EXPECT_TRUE(error.cancelled);
    }
    // The cancellation is noticed before a second block is handed over.
    EXPECT_EQ(blocks, 1);
}

TEST(SpeakerAudioTest, DisposeClosesAndRemovesWithoutFollowingLinks) {
    Spool spool({fixtures::track(), fixtures::systemTrack()});
    // Leaves a track open with data in it, so disposal has a file to close as well as folders to
    // remove.
    spool.audio->append(chunk(0, 480));
    test::TempFolder elsewhere("orvane-elsewhere");
    std::ofstream(elsewhere / "keep") << "x";
    // The link leads out of the spool. Removing the tree must delete the link and leave the file
    // behind it, as the check on "keep" shows.
    fs::create_directory_symlink(elsewhere.path(), spool.audio->directory() + "/link");
    fs::create_directories(spool.audio->directory() + "/sub/deeper");
    spool.audio->dispose();
    EXPECT_FALSE(fs::exists(spool.audio->directory()));
    EXPECT_TRUE(fs::exists(elsewhere / "keep"));
    // After disposal the object can still be called, and each method refuses with its own message
    // instead of touching the removed files.
    EXPECT_EQ(messageOf([&] { spool.audio->append(chunk(10, 480)); }), "Speaker audio upload is not available.");
    EXPECT_EQ(messageOf([&] { spool.audio->endTrack("microphone"); }), "Speaker audio upload is busy.");
    EXPECT_EQ(messageOf([&] { spool.audio->prepared("microphone"); }), "Speaker audio preparation is incomplete.");
    // Once more, with the folder already gone.
    EXPECT_EQ(messageOf([&] { spool.audio->dispose(); }), "");

    // A removal that fails.
    test::DelegatingFileSystem failing;
    test::TempFolder tree("orvane-tree");
    std::ofstream(tree / "f") << "x";
    // Makes each removal fail as denied, whichever path it concerns.
    failing.hook = [](const std::string& operation, const std::string&) {
        if (operation == "remove") throw CoreFileError(CoreFileError::denied);
    };
    // The failure is reported through the return value and not as an exception. The same tree goes
    // once the hook is cleared, so a failed removal can be tried again.
    EXPECT_FALSE(SpeakerFiles::removeTree(tree.path().string(), failing));
    EXPECT_TRUE(fs::exists(tree / "f"));
    failing.hook = nullptr;
    EXPECT_TRUE(SpeakerFiles::removeTree(tree.path().string(), failing));
}

TEST(SpeakerAudioTest, CancellationStopsTheSpool) {
    // Ten seconds of track and 10 ms of sound leave it far from complete, so ending or preparing
    // it would fail even without a cancellation.
    Spool spool({fixtures::track("mic", "microphone", 0, 10'000)});
    spool.audio->append(chunk(0, 480));
    spool.cancellation.cancel();
    // Each of the three calls must report the cancellation, ahead of the complaint about a short
    // or unfinished track that it would otherwise make.
    for (const auto& work : std::vector<std::function<void()>>{[&] { spool.audio->append(chunk(10, 480)); },
                                                               [&] { spool.audio->endTrack("microphone"); },
                                                               [&] { spool.audio->prepared("microphone"); }}) {
        try {
            work();
            ADD_FAILURE();
        } catch (const SpeakerRuntimeError& error) {
            EXPECT_TRUE(error.cancelled);
        }
    }
}

}  // namespace
}  // namespace orvane::speaker_audio_tests
