/*
 * Runs Community1Runtime with real files and real processes against a fake diarizer whose answers
 * are scripted as JSON. Fixture lays out a complete installation, and a test then breaks or
 * rewrites one part of it before asking the runtime. The fake helper logs its starts to a file,
 * from which the tests read back how often it ran and with which arguments, environment and
 * folder. The manifest vouches for the model folder, so whoever changes that folder must write the
 * manifest again unless a refusal is wanted.
 */
#include "CoreDomain/Speakers/Community1Runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "CoreDomain/Speakers/SpeakerCancellation.hpp"
#include "CoreDomain/Speakers/SpeakerRuntimeError.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "support/SpeakerFixtures.hpp"
#include "support/SpeakerRuntimeInstall.hpp"
#include "support/BuildPaths.hpp"

namespace orvane::community1_tests {
namespace {

namespace fs = std::filesystem;
namespace fixtures = speaker_fixtures;

// A usable answer has exactly these four keys, and its reason is null when the status is ready.
// The table of probe answers departs from this shape one point at a time.
const char* const readyProbe = R"({"type":"probe","status":"ready","reason":null,"runtime":"onnxruntime 1.17"})";
// Expected whenever the probe fails or its answer has the wrong shape; the kind of fault does not
// show in the text.
const SpeakerAvailability couldNotCheck{
    "runtime-required", "The speaker helper could not check this computer. Reinstall Orvane if this continues."};
const SpeakerAvailability ready{"ready",
                                "The speaker helper and the installed Community-1 models match their fingerprints."};

// Reads one JSON value from each line. A file that does not exist yields an empty list, since
// getline fails at once, so a helper that was never started counts as zero entries.
std::vector<JSONValue> logLines(const std::string& path) {
    std::vector<JSONValue> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) lines.push_back(JSONValue::parse(line));
    return lines;
}

// Returns a writer that pushes the given number of frames as zero bytes and reports the total. At
// 16 kHz a block of 160,000 frames is ten seconds, so 960,000 frames arrive as six blocks of
// 320,000 bytes each.
SpeakerAudioWriter silence(std::int64_t frames) {
    return [frames](const SpeakerChunkSink& sink) {
        for (std::int64_t done = 0; done < frames;) {
            // The last block shrinks to what is left, so done ends exactly on frames and the loop
            // stops.
            const std::int64_t block = std::min<std::int64_t>(160'000, frames - done);
            sink(std::vector<std::uint8_t>(static_cast<std::size_t>(block * 2)));
            done += block;
        }
        return frames;
    };
}

// Owns the installation together with the file system and process runner handed to the runtime.
// The tests declare it before the runtime, so it is destroyed after it.
struct Fixture {
    test::SpeakerRuntimeInstall install{test::builtPath(ORVANE_FAKE_DIARIZER)};
    PosixCoreFileSystem fileSystem;
    PosixProcessRunner runner;
    // Goes into the configuration when runtime() is called, so a test has to fill it before that
    // call.
    std::map<std::string, std::string> environment;

    // Leaves an installation that reports ready: a library file, a good probe answer and a run
    // without segments. runScenario() also creates the model folder and the manifest, so no
    // further setup is needed.
    Fixture() {
        std::ofstream(library(), std::ios::binary) << std::string(300, '\x7f');
        probe(readyProbe);
        runScenario("[]");
    }
    std::string library() const { return install.root() + "/install/libonnxruntime.so"; }
    std::string models() const { return install.profile() + "/speaker-runtime/community1"; }
    // The answer is spliced into the scenario as raw JSON, quotes included, and replaces the one
    // set before.
    void probe(const std::string& answer) const {
        install.probeScenario(R"({"log":")" + install.log() + R"(","probe":)" + answer + "}");
    }
    // The run scenario lies in the model folder, so the manifest follows it.
    void runScenario(const std::string& segments, const std::string& extra = "") const {
        // The folder must exist first, because an ofstream does not create directories and would
        // fail without a word.
        fs::create_directories(models());
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the manifest is made. Since extra is pasted right after the segments, it has to begin
        // with a comma, as in ,"exit":4.
        std::ofstream(models() + "/scenario.json")
            << R"({"log":")" + install.log() + R"(","requestedCompute":"community1-onnxruntime-cpu","segments":)" +
                   segments + extra + "}";
        // Has to come last: a model folder that differs from its manifest is reported as changed,
        // and the run would be refused before the scenario is used.
        install.writeManifest(install.community1Manifest());
    }
    // An empty helper path selects the installed one. The id is fixed so that the attempt folder
    // can be predicted: its first twelve hex digits give community1-c0ffee001111.
    Community1Runtime runtime(std::string helper = {}) const {
        return Community1Runtime({install.manifestPath(), install.scratch(), helper.empty() ? install.helper() : helper,
                                  library(), 3'600'000, true, environment},
                                 fileSystem, runner,
                                 [] { return std::string("c0ffee00-1111-4000-8000-000000000001"); });
    }
    // Counts the starts whose only argument is probe. Runs are logged in the same file but carry
    // --models and --audio, so they are left out.
    std::size_t probes() const {
        std::size_t count = 0;
        for (const JSONValue& line : logLines(install.log()))
            if (line["arguments"]->serialized() == R"(["probe"])") ++count;
        return count;
    }
};

// The track and the whole recording get the same duration, which makes the audio end in the
// interval tests unambiguous.
JSValue inputOf(double durationMs) {
    return fixtures::input({fixtures::track("mic", "microphone", 0, durationMs)}, durationMs);
}

TEST(Community1RuntimeTest, ProbeAnswersAreCheckedAndKeptPerHelper) {
    struct Case {
        const char* name;
        std::string answer;
        SpeakerAvailability expected;
        // 1 means the first answer was kept and used again, 2 that the helper had to be asked a
        // second time.
        std::size_t probesAfterTwoChecks;
    };
    // An unsupported answer is kept just like a ready one, and its reason reaches the caller word
    // for word. Answers of the wrong shape are not kept, so a later check can still succeed.
    const Case cases[] = {
        {"ready", readyProbe, ready, 1},
        {"ready with a reason", R"({"type":"probe","status":"ready","reason":"fine","runtime":null})", couldNotCheck,
         2},
        {"a fifth key", R"({"type":"probe","status":"ready","reason":null,"runtime":null,"gpu":false})", couldNotCheck,
         2},
        {"another type", R"({"type":"check","status":"ready","reason":null,"runtime":null})", couldNotCheck, 2},
        {"unsupported",
         R"({"type":"probe","status":"unsupported","reason":"This processor lacks AVX2.","runtime":null})",
         {"unsupported", "This processor lacks AVX2."},
         1},
        {"unsupported without a reason", R"({"type":"probe","status":"unsupported","reason":null,"runtime":null})",
         couldNotCheck, 2},
        {"not JSON", R"("ready")", couldNotCheck, 2},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // A new fixture for each row starts with its own log and runtime, so no count or kept
        // answer carries over.
        Fixture fixture;
        fixture.probe(row.answer);
        Community1Runtime runtime = fixture.runtime();
        EXPECT_EQ(runtime.availability(), row.expected);
        // The repeated question is the point of the row: the result must not change, and the log
        // then shows whether the helper was started again.
        EXPECT_EQ(runtime.availability(), row.expected);
        EXPECT_EQ(fixture.probes(), row.probesAfterTwoChecks);
    }

    // A failing probe is not kept; a replaced helper is probed again.
    Fixture fixture;
    // The answer itself is the good one, so only exit status 2 can lead to the refusal.
    fixture.install.probeScenario(R"({"log":")" + fixture.install.log() + R"(","probe":)" + readyProbe +
                                  R"(,"exit":2})");
    Community1Runtime runtime = fixture.runtime();
    EXPECT_EQ(runtime.availability(), couldNotCheck);
    fixture.probe(readyProbe);
    EXPECT_EQ(runtime.availability(), ready);
    EXPECT_EQ(runtime.availability(), ready);
    // Three checks but two probes: the failed one, the good one, and then the kept answer.
    EXPECT_EQ(fixture.probes(), 2u);
    // The path stays the same and only the file grows by one byte, so the kept answer must depend
    // on the file's state. The changed helper is asked again and still accepted; in the FluidAudio
    // tests a changed helper is refused.
    std::ofstream(fixture.install.helper(), std::ios::app | std::ios::binary) << '\0';
    EXPECT_EQ(runtime.availability(), ready);
    EXPECT_EQ(fixture.probes(), 3u);
}

TEST(Community1RuntimeTest, AvailabilityFollowsTheInstallation) {
    const SpeakerAvailability missingHelper{
        "runtime-required", "The speaker helper is missing. Reinstall Orvane to label speakers on this computer."};
    struct Case {
        const char* name;
        std::function<void(Fixture&)> change;
        std::string helper;  // "" for the installed one
        SpeakerAvailability expected;
    };
    // The path with .. leads to the installed helper itself, so it is refused for its form and not
    // because the file is absent. The added model file comes after the manifest was written, which
    // is why the models count as changed.
    const Case cases[] = {
        {"installed", [](Fixture&) {}, "", ready},
        {"a helper path with ..", [](Fixture&) {}, "/install/../install/orvane-fake-diarizer", missingHelper},
        {"a helper without execute bits", [](Fixture& f) { ::chmod(f.install.helper().c_str(), 0600); }, "",
         missingHelper},
        {"no runtime library", [](Fixture& f) { fs::remove(f.library()); }, "", missingHelper},
        {"no manifest",
         [](Fixture& f) { fs::remove(f.install.manifestPath()); },
         "",
         {"models-required",
          "Local speaker models are not installed. Install them to label speakers on this computer."}},
        {"the default runtime's manifest",
         [](Fixture& f) { f.install.writeManifest(f.install.fluidManifest()); },
         "",
         {"models-required",
          "Local speaker models could not be verified. Install them again before labeling speakers."}},
        {"a shared scratch folder",
         [](Fixture& f) {
             // The mode is set with chmod because the mode of a newly created directory depends on
             // the umask.
             fs::create_directories(f.install.scratch());
             ::chmod(f.install.scratch().c_str(), 0755);
         },
         "",
         {"runtime-required", "The local speaker-analysis workspace is unavailable or not private."}},
        {"a changed model",
         [](Fixture& f) { std::ofstream(f.models() + "/extra.onnx") << "x"; },
         "",
         {"models-required", "The installed speaker models are unavailable or changed."}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Fixture fixture;
        row.change(fixture);
        // An empty string has to stay empty, as it makes runtime() choose the installed helper;
        // any other path is taken below the installation root.
        const std::string helper = row.helper.empty() ? "" : fixture.install.root() + row.helper;
        EXPECT_EQ(fixture.runtime(helper).availability(), row.expected);
    }
    Fixture fixture;
    // Built by hand because Fixture::runtime() passes true for the sixth setting. The installation
    // is otherwise ready, so only this false can produce the answer below.
    Community1Runtime unsupported({fixture.install.manifestPath(),
                                   fixture.install.scratch(),
                                   fixture.install.helper(),
                                   fixture.library(),
                                   3'600'000,
                                   false,
                                   {}},
                                  fixture.fileSystem, fixture.runner, [] { return std::string("x"); });
    // The extra parentheses are needed because the preprocessor would take the commas inside the
    // braces as separators between macro arguments.
    EXPECT_EQ(
        unsupported.availability(),
        (SpeakerAvailability{
            "unsupported",
            "This computer records audio only for now. Speaker labels on this kind of computer will come later."}));
}

TEST(Community1RuntimeTest, RunsWithTheConfiguredEnvironmentAndClipsTenSecondsPastTheEnd) {
    Fixture fixture;
    fixture.environment = {{"LANG", "de_DE.UTF-8"}, {"ORT_THREADS", "2"}};
    // The audio lasts 60 s. An end at 69.5 is 9.5 s past it and is clipped to 60,000 ms; the later
    // scenario with 70.5 is 10.5 s past and fails the whole run.
    fixture.runScenario(R"([{"startSeconds":50,"endSeconds":69.5,"speakerId":"S1"}])");
    Community1Runtime runtime = fixture.runtime();
    SpeakerCancellation cancellation;
    // 960,000 frames at 16 kHz are 60 s, matching the duration in the input.
    const JSValue result = runtime.diarize(
        "r", inputOf(60'000), cancellation, [](const std::string&) {}, silence(960'000));
    EXPECT_EQ((*result["intervals"]->array())[0]["endMs"]->compact(), "60000");
    // Two other warnings come first, so the one about clipping has index 2.
    EXPECT_EQ((*result["warnings"]->array())[2],
              JSValue("Clipped 1 interval end to the exact audio end under community1-clip-at-audio-end-v1."));
    const JSValue& provider = *result["provider"];
    EXPECT_EQ(*provider["id"], JSValue("community1"));
    EXPECT_EQ(*provider["configurationSha256"], JSValue(runtime.configurationSha256()));
    EXPECT_EQ(provider["requestedCompute"]->compact(), R"("community1-onnxruntime-cpu")");

    const std::vector<JSONValue> log = logLines(fixture.install.log());
    // One diarize call starts the helper twice; the second entry is the run with --models and
    // --audio.
    ASSERT_EQ(log.size(), 2u);
    // LANG and ORT_THREADS come from the configuration, while LC_ALL is added by the runtime. The
    // comparison covers the full set, so a variable inherited from the test process would show up.
    const std::string environment = R"({"LANG":"de_DE.UTF-8","LC_ALL":"C","ORT_THREADS":"2"})";
    EXPECT_EQ(log[0]["environment"]->serialized(), environment);
    EXPECT_EQ(log[1]["environment"]->serialized(), environment);
    const std::string directory = *log[1]["directory"]->string();
    EXPECT_EQ(directory, fixture.install.scratch() + "/community1-c0ffee001111");
    EXPECT_EQ(log[1]["arguments"]->serialized(),
              R"(["--models=)" + fixture.models() + R"(","--audio=)" + directory + R"(/input.wav"])");
    // The attempt folder, which held the recording as input.wav, must be gone once the call has
    // returned.
    EXPECT_FALSE(fs::exists(directory));

    // The same runtime is used again, so it has to pick up the new scenario and manifest on its
    // next run.
    fixture.runScenario(R"([{"startSeconds":50,"endSeconds":70.5,"speakerId":"S1"}])");
    try {
        runtime.diarize(
            "r", inputOf(60'000), cancellation, [](const std::string&) {}, silence(960'000));
        // Reached only if nothing was thrown; without it a run that wrongly succeeds would pass
        // unnoticed.
        ADD_FAILURE();
    } catch (const SpeakerRuntimeError& error) {
        EXPECT_EQ(error.message, "The local speaker helper returned invalid intervals.");
    }
    fixture.runScenario("[]", R"(,"exit":4)");
    try {
        runtime.diarize(
            "r", inputOf(1000), cancellation, [](const std::string&) {}, silence(16'000));
        ADD_FAILURE();
    } catch (const SpeakerRuntimeError& error) {
        EXPECT_EQ(error.message, "The local speaker helper did not finish successfully.");
    }
    try {
        // The scenario still ends with exit status 4, so getting the message about the track shows
        // that the input is refused before the helper's result matters.
        runtime.diarize(
            "r", fixtures::input({fixtures::track(), fixtures::systemTrack()}), cancellation, [](const std::string&) {},
            silence(1));
        ADD_FAILURE();
    } catch (const SpeakerRuntimeError& error) {
        EXPECT_EQ(error.message, "Local speaker analysis requires one mono 16 kHz track of at most two hours.");
    }
}

}  // namespace
}  // namespace orvane::community1_tests
