/*
 * Checks how RecordingPlatform turns a profile path, a program folder and an optional fixture
 * folder into the environments that recording, transcription, speaker and cleanup code receive.
 * Most tests build a temporary folder, place copies of one speech double in it under helper names,
 * and compare the resolved paths and flags. Where an environment holds callables, such as the
 * microphone list or the clock, files are changed between calls to show that the answer follows
 * the disk. One test goes further and launches the resolved companion as a real process.
 */
#include "CorePlatform/Recording/RecordingPlatform.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorePlatform/Recording/UnavailableMicrophone.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// The same program stands in for each helper, since the selection tests depend on a file's name
// and mode, not on what it does.
const std::string speechDouble = test::builtPath(ORVANE_SPEECH_DOUBLE);

// Puts a copy of the speech double into the folder under `name` with `mode`.
void substitute(const fs::path& folder, const std::string& name, fs::perms mode) {
    // Without overwrite_existing, copy_file would fail on a name that is already there.
    fs::copy_file(speechDouble, folder / name, fs::copy_options::overwrite_existing);
    // Replaces the whole mode, so the execute bits of the built program do not survive unless
    // `mode` has them.
    fs::permissions(folder / name, mode);
}

TEST(RecordingPlatform, SpeakersEnvironmentUsesTheCanonicalProfileAndTheConverterBesideTheCore) {
    test::TempFolder folder;
    const PosixCoreFileSystem files;
    // The expected paths below are built from the canonical root, so a symbolic link above the
    // temporary folder cannot make them differ.
    const std::string root = files.canonicalPath(folder.path().string());
    fs::create_directories(root + "/real/profile");
    // /linked/profile and /real/profile are now the same folder; the environment has to name it by
    // the second path.
    fs::create_directory_symlink(root + "/real", root + "/linked");
    fs::create_directories(root + "/bin");

    SpeakersEnvironment environment =
        RecordingPlatform::speakersEnvironment(files, root + "/linked/profile", root + "/bin");
    EXPECT_EQ(environment.manifestPath, root + "/real/profile/speaker-runtime/manifest.json");
    EXPECT_EQ(environment.scratchDirectory, root + "/real/profile/speaker-scratch");
    EXPECT_TRUE(environment.supported);
    // The bin folder is still empty here, so there is no converter to offer.
    EXPECT_FALSE(environment.converter);
    EXPECT_FALSE(environment.community1);
    EXPECT_NE(environment.opus, nullptr);
    EXPECT_NE(environment.runner, nullptr);
    // 36 characters is the length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(environment.makeID().size(), 36u);
    // The bound lies in the year 2020 when read as milliseconds; a clock that counted seconds
    // would stay far below it.
    EXPECT_GT(environment.nowMs(), 1'600'000'000'000);

    // A profile that cannot be resolved keeps its text.
    EXPECT_EQ(RecordingPlatform::speakersEnvironment(files, root + "/absent", root + "/bin").scratchDirectory,
              root + "/absent/speaker-scratch");

    // The file exists but has mode 0600, so existence alone is not enough.
    substitute(root + "/bin", "orvane-audio-convert", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(RecordingPlatform::speakersEnvironment(files, root + "/real/profile", root + "/bin").converter);
    fs::permissions(root + "/bin/orvane-audio-convert", fs::perms::owner_all);
    EXPECT_EQ(RecordingPlatform::speakersEnvironment(files, root + "/real/profile", root + "/bin").converter,
              root + "/bin/orvane-audio-convert");
    // A folder of that name is no converter.
    fs::remove(root + "/bin/orvane-audio-convert");
    // A new folder normally has execute bits, so a check of the mode alone would take it for a
    // program.
    fs::create_directory(root + "/bin/orvane-audio-convert");
    EXPECT_FALSE(RecordingPlatform::speakersEnvironment(files, root + "/real/profile", root + "/bin").converter);
}

TEST(RecordingPlatform, CompanionRuleAndFixtureEvents) {
    test::TempFolder fixture;
    const PosixCoreFileSystem files;
    substitute(fixture.path(), "orvane-speech", fs::perms::owner_all);
    // Without an execute bit the file is no substitute, for root too.
    substitute(fixture.path(), "orvane-meeting-topics", fs::perms::owner_read | fs::perms::owner_write);
    substitute(fixture.path(), "orvane-calendar", fs::perms::owner_all | fs::perms::group_exec);

    const RecordingHelperPaths helpers = RecordingPlatform::helpers(files, "/opt/orvane", fixture.path().string());
    EXPECT_EQ(helpers.speechExecutable, (fixture / "orvane-speech").string());
    EXPECT_TRUE(helpers.speechIsStandIn);
    EXPECT_EQ(helpers.captureExecutable, "/opt/orvane/orvane-capture");
    EXPECT_FALSE(helpers.captureIsStandIn);
    EXPECT_EQ(RecordingPlatform::fixtureEvents(files, "/opt/orvane", fixture.path().string()),
              (std::vector<std::string>{"recording_fixture_capture_real", "recording_fixture_speech_stand_in",
                                        "recording_fixture_categories_real", "recording_fixture_topics_real",
                                        "recording_fixture_chapters_real", "recording_fixture_titles_real",
                                        "recording_fixture_calendar_stand_in"}));

    // With no fixture folder, the path is built from the program folder alone.
    const RecordingHelperPaths plain = RecordingPlatform::helpers(files, "/opt/orvane", std::nullopt);
    EXPECT_EQ(plain.speechExecutable, "/opt/orvane/orvane-speech");
    EXPECT_FALSE(plain.speechIsStandIn);
}

TEST(RecordingPlatform, FixtureEnvironment) {
    test::TempFolder fixture;
    auto files = std::make_shared<const PosixCoreFileSystem>();
    substitute(fixture.path(), "orvane-capture", fs::perms::owner_all);
    const auto helpers = RecordingPlatform::helpers(*files, "/opt/orvane", fixture.path().string());
    const RecordingEnvironment environment =
        RecordingPlatform::environment(files, helpers, fixture.path().string(), SpeechProvider::apple());
    // Here the capture helper comes from the fixture; the same call without a fixture, further
    // down, reports otherPlatform.
    EXPECT_EQ(environment.captureSources->computerAudioSupport(), ComputerAudioSupport::supported);
    EXPECT_EQ(environment.microphones(),
              (std::vector<MicrophoneDevice>{{"orvane-fixture-microphone", "Orvane fixture microphone", true}}));
    // The environment was made before this file existed, so the list can only become empty if each
    // call looks at the folder again. An empty file is enough.
    std::ofstream(fixture / "microphone-end") << "";
    EXPECT_TRUE(environment.microphones().empty());
    EXPECT_EQ(environment.makeID().size(), 36u);

    const auto real = RecordingPlatform::helpers(*files, "/opt/orvane", std::nullopt);
    EXPECT_EQ(RecordingPlatform::environment(files, real, std::nullopt, SpeechProvider::apple())
                  .captureSources->computerAudioSupport(),
              ComputerAudioSupport::otherPlatform);

    UnavailableMicrophone unavailable;
    EXPECT_THROW(unavailable.open(std::nullopt), RecordingError);
}

TEST(RecordingPlatform, TranscriptionEnvironmentRunsTheResolvedSpeechCompanion) {
    test::TempFolder fixture;
    const PosixCoreFileSystem files;
    substitute(fixture.path(), "orvane-speech", fs::perms::owner_all);
    const TranscriptionEnvironment environment = RecordingPlatform::transcriptionEnvironment(
        RecordingPlatform::helpers(files, "/opt/orvane", fixture.path().string()));
    EXPECT_EQ(environment.speechExecutable, (fixture / "orvane-speech").string());
    EXPECT_TRUE(environment.speechSupported);
    EXPECT_EQ(environment.speechProvider, SpeechProvider::apple());
    ASSERT_NE(environment.opus, nullptr);
    EXPECT_NE(environment.opus->makeDecoder(1), nullptr);
    EXPECT_NE(environment.opus->makeDecoder(2), nullptr);

    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    using std::chrono::system_clock;
    // The two readings enclose the tested one. All are whole milliseconds, so equal values have to
    // be allowed.
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const std::int64_t now = environment.nowMs();
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    const std::string first = environment.makeID();
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(first.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_NE(first, environment.makeID());

    // The launcher really starts the resolved companion and reports its lines and exit.
    ASSERT_NE(environment.launcher, nullptr);
    // The callbacks below write to these by reference and may run on another thread, hence the
    // mutex. They are declared before `process` so that they outlive it.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::optional<HelperExit> ended;
    auto process = environment.launcher->launch(
        environment.speechExecutable, {"probe", "--locale", "en-US"}, 65536,
        [&](std::vector<std::uint8_t> line) {
            const std::lock_guard guard(lock);
            lines.emplace_back(line.begin(), line.end());
        },
        [&](HelperExit exit) {
            const std::lock_guard guard(lock);
            ended = exit;
            changed.notify_all();
        });
    // Wait without holding the mutex: the callbacks need it to deliver the line and the exit.
    ASSERT_TRUE(process->waitForExit(30));
    std::unique_lock guard(lock);
    // The process may have ended before its exit callback has run, so that is awaited separately.
    // The predicate also covers a callback that came first, whose notification would otherwise be
    // missed.
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return ended.has_value(); }));
    EXPECT_EQ(ended->status, 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"availability\""), std::string::npos);
    guard.unlock();

    // Without a fixture the companion beside the core is used; a missing one cannot start.
    const TranscriptionEnvironment plain =
        RecordingPlatform::transcriptionEnvironment(RecordingPlatform::helpers(files, "/opt/orvane", std::nullopt));
    EXPECT_EQ(plain.speechExecutable, "/opt/orvane/orvane-speech");
    // This relies on the machine having no program at that path. Any exception type will do.
    EXPECT_ANY_THROW(plain.launcher->launch(
        plain.speechExecutable, {"probe"}, 65536, [](std::vector<std::uint8_t>) {}, [](HelperExit) {}));
}

TEST(RecordingPlatform, SafeguardClockReadsTheFixtureFileEveryTime) {
    EXPECT_FALSE(RecordingPlatform::safeguardTime(std::nullopt));
    test::TempFolder fixture;
    // Made once, before the clock file exists, and used for every case, so a value kept from an
    // earlier read would show up as a mismatch.
    const auto clock = *RecordingPlatform::safeguardTime(fixture.path().string());
    const auto wallNow = [] {
        return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    struct Case {
        std::string file;
        std::optional<double> wall;  // none: the real wall clock
        std::optional<double> monotonic;
    };
    // The fields are independent: the first row sets only the monotonic time and leaves the wall
    // time real. A wall time of 0 is a value, not a gap, and 9007199254740991 is 2^53 - 1, which a
    // double still holds exactly.
    const std::vector<Case> cases = {
        {R"({"monotonicMs": 5000})", std::nullopt, 5000},
        {R"({"wallMs": 0, "monotonicMs": 1.5})", 0, std::nullopt},
        {R"({"wallMs": -1, "monotonicMs": "5"})", std::nullopt, std::nullopt},
        {R"({"wallMs": 9007199254740991})", 9007199254740991.0, std::nullopt},
        {"not json", std::nullopt, std::nullopt},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.file);
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the clock reads it.
        std::ofstream(fixture / "recording-clock.json", std::ios::trunc) << testCase.file;
        const double before = wallNow();
        const auto [wall, monotonic] = clock();
        // Tests whether a value is present, not whether it is nonzero, so the row with 0 is
        // compared exactly.
        if (testCase.wall) {
            EXPECT_EQ(wall, *testCase.wall);
        } else {
            // One millisecond of slack at each end admits a clock that drops fractions: 1000
            // passes against a reading of 1000.7.
            EXPECT_GE(wall, before - 1);
            EXPECT_LE(wall, wallNow() + 1);
        }
        if (testCase.monotonic) {
            EXPECT_EQ(monotonic, *testCase.monotonic);
        } else {
            EXPECT_GT(monotonic, 0);
            // 5000 is what the first row wrote, so seeing it again would mean a stale value.
            EXPECT_NE(monotonic, 5000);
        }
    }
}

TEST(RecordingPlatform, CleanupEnvironmentUsesTheCanonicalProfile) {
    test::TempFolder folder;
    fs::create_directory(folder / "profile");
    fs::create_directory_symlink(folder / "profile", folder / "link");
    const PosixCoreFileSystem files;
    EXPECT_EQ(RecordingPlatform::cleanupEnvironment(files, (folder / "link").string()).profile,
              fs::canonical(folder / "profile").string());
    // A profile that cannot be resolved keeps its text instead of raising an error.
    EXPECT_EQ(RecordingPlatform::cleanupEnvironment(files, "/missing/profile").profile, "/missing/profile");
}

}  // namespace
}  // namespace orvane
