/*
 * Runs FluidAudioRuntime with real files and real processes against a fake diarizer, from the
 * checks on the installation through a run to the configuration fingerprint. Tests script the
 * helper through Fixture::scenario(), call diarize() with generated silence, and then inspect the
 * result, the helper's log and the scratch folder. Attempt folders must be gone after a run,
 * whether it succeeded, failed or was cancelled. Manifest and scenario are read anew by later
 * calls, so one runtime can serve several setups in turn.
 */
#include "CoreDomain/Speakers/FluidAudioRuntime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/Speakers/SpeakerCancellation.hpp"
#include "CoreDomain/Speakers/SpeakerRuntimeError.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "support/SpeakerFixtures.hpp"
#include "support/SpeakerRuntimeInstall.hpp"
#include "support/BuildPaths.hpp"

namespace orvane::fluid_audio_tests {
namespace {

namespace fs = std::filesystem;
namespace fixtures = speaker_fixtures;

// Shared by the cases where a manifest exists but is not accepted, be it for its content or its
// file mode.
const char* const notVerified =
    "Local speaker models could not be verified. Install them again before analyzing speakers.";

// Pushes `frames` frames of silence in blocks of at most ten seconds.
SpeakerAudioWriter silence(std::int64_t frames) {
    // The count is captured by value because the writer is called after silence() has returned.
    return [frames](const SpeakerChunkSink& sink) {
        for (std::int64_t done = 0; done < frames;) {
            // The last block takes only what remains. The 64,000 frames of the four-second test
            // fit into one block of 128,000 bytes, the dataBytes expected in its log.
            const std::int64_t block = std::min<std::int64_t>(160'000, frames - done);
            // Two bytes per frame, as for 16-bit mono; the vector starts out filled with zeros,
            // which is silence.
            const std::vector<std::uint8_t> bytes(static_cast<std::size_t>(block * 2));
            sink(bytes);
            done += block;
        }
        return frames;
    };
}

// Reads one JSON value per line, in the order in which the helper was started. A missing file
// gives an empty list and no error.
std::vector<JSONValue> logLines(const std::string& path) {
    std::vector<JSONValue> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) lines.push_back(JSONValue::parse(line));
    return lines;
}

// Owns the installation and the services that the runtime is built on. It writes no manifest of
// its own accord: a test calls scenario() or writeManifest() before it uses the runtime.
struct Fixture {
    test::SpeakerRuntimeInstall install{test::builtPath(ORVANE_FAKE_DIARIZER)};
    PosixCoreFileSystem fileSystem;
    PosixProcessRunner runner;
    // Counted up by the id generator, which reaches it through this; the fixture therefore has to
    // stay in place and outlive its runtimes.
    int ids = 0;

    FluidAudioConfiguration configuration(double timeoutMs = 900'000) const {
        return {install.profile() + "/speaker-runtime/manifest.json", install.profile() + "/speaker-scratch", timeoutMs,
                true};
    }
    // Adding to 100,000,000,000 keeps the last group at twelve digits, so the first id ends in
    // 100000000001. The folder name shows only the leading digits a1b2c3d4e5f6, which are the same
    // for every id made here.
    FluidAudioRuntime runtime(double timeoutMs = 900'000) {
        return FluidAudioRuntime(configuration(timeoutMs), fileSystem, runner, [this] {
            return "a1b2c3d4-e5f6-4000-8000-" + std::to_string(100'000'000'000 + ++ids);
        });
    }
    // A run scenario that logs and prints the given segments.
    void scenario(const std::string& segments, const std::string& extra = "", const char* policy = nullptr) const {
        // Text in extra follows the segments directly and so has to begin with a comma. A null
        // policy leaves the manifest without an output policy.
        install.runScenario(R"({"log":")" + install.log() + R"(","segments":)" + segments + extra + "}", policy);
    }
    // The scratch folder has to exist, because directory_iterator throws on a missing one. The
    // tests ask only after a diarize call has been made.
    std::vector<std::string> attemptFolders() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(install.scratch())) names.push_back(entry.path().filename());
        return names;
    }
};

// One microphone track that starts at 0 and lasts as long as the recording, so there is a single
// audio end to reason about.
JSValue inputOf(double durationMs) {
    return fixtures::input({fixtures::track("mic", "microphone", 0, durationMs)}, durationMs);
}

// An empty string means the work ended without a SpeakerRuntimeError. Other exceptions pass
// through, so they cannot be mistaken for success.
std::string messageOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const SpeakerRuntimeError& error) {
        return error.message;
    }
    return "";
}

TEST(FluidAudioRuntimeTest, AvailabilityFollowsTheInstallation) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> change;
        SpeakerAvailability expected;
        // Defaults to true so that only the row about an unsupported computer has to name it.
        bool supported = true;
    };
    // Turns an edit into a change for the table. It starts from the valid manifest, so the refusal
    // in a row can only come from the one thing edited there.
    const auto manifestWith = [](const std::function<void(JSObject&)>& edit) {
        // The edit is copied into the returned function, because that function runs long after the
        // temporary passed to manifestWith is gone.
        return [edit](Fixture& fixture) {
            JSValue manifest = fixture.install.fluidManifest();
            edit(*manifest.object());
            fixture.install.writeManifest(manifest);
        };
    };
    const SpeakerAvailability unverified{"models-required", notVerified};
    // An output policy is either absent or preserve-short-overlap-v1. Writing out "baseline" is
    // refused, although the fingerprint uses that very word for an absent policy. The upper-case
    // fingerprint has the right length and valid hex digits, so its case alone is at fault.
    const Case cases[] = {
        {"installed",
         [](Fixture&) {},
         {"ready", "The installed FluidAudio helper and model match their configured fingerprints."}},
        {"with the overlap policy",
         manifestWith([](JSObject& m) { m.set("outputPolicy", JSValue("preserve-short-overlap-v1")); }),
         {"ready", "The installed FluidAudio helper and model match their configured fingerprints."}},
        {"not supported",
         [](Fixture&) {},
         {"unsupported", "Local FluidAudio speaker analysis requires Apple Silicon macOS."},
         false},
        {"no manifest",
         [](Fixture& f) { fs::remove(f.install.manifestPath()); },
         {"models-required",
          "Local speaker models are not installed. Install the approved local speaker runtime to analyze speakers."}},
        {"an extra key", manifestWith([](JSObject& m) { m.set("extra", JSValue(1)); }), unverified},
        {"schema version 2", manifestWith([](JSObject& m) { m.set("schemaVersion", JSValue(2)); }), unverified},
        {"another purpose",
         manifestWith([](JSObject& m) { m.set("purpose", JSValue("community1-local-diarization")); }), unverified},
        {"a baseline policy", manifestWith([](JSObject& m) { m.set("outputPolicy", JSValue("baseline")); }),
         unverified},
        {"a relative helper path",
         manifestWith([](JSObject& m) { m.get("executable")->object()->set("path", JSValue("install/helper")); }),
         unverified},
        {"an upper-case fingerprint",
         manifestWith([](JSObject& m) { m.get("executable")->object()->set("sha256", JSValue(std::string(64, 'A'))); }),
         unverified},
        {"a readable manifest", [](Fixture& f) { ::chmod(f.install.manifestPath().c_str(), 0644); }, unverified},
        {"the community manifest", [](Fixture& f) { f.install.writeManifest(f.install.community1Manifest()); },
         unverified},
        {"a shared scratch folder",
         [](Fixture& f) {
             // Mode 0750 gives access to the group but not to others, and that is already too much
             // for a private workspace. chmod is used because the umask affects the mode of a new
             // directory.
             fs::create_directories(f.install.scratch());
             ::chmod(f.install.scratch().c_str(), 0750);
         },
         {"runtime-required", "The local FluidAudio helper or its private workspace is unavailable or changed."}},
        {"a changed helper",
         [](Fixture& f) { std::ofstream(f.install.helper(), std::ios::app) << "x"; },
         {"runtime-required", "The local FluidAudio helper or its private workspace is unavailable or changed."}},
        {"a helper without execute bits",
         [](Fixture& f) { ::chmod(f.install.helper().c_str(), 0600); },
         {"runtime-required", "The local FluidAudio helper or its private workspace is unavailable or changed."}},
        {"a changed model",
         [](Fixture& f) { std::ofstream(f.install.models() + "/extra.bin") << "x"; },
         {"models-required", "The installed FluidAudio model is unavailable or changed."}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Fixture fixture;
        // Written before the change, so that a row can edit, replace or delete a manifest that was
        // good until then.
        fixture.install.writeManifest(fixture.install.fluidManifest());
        row.change(fixture);
        // Assembled here and not through Fixture::runtime(), because that offers no way to set
        // supported.
        FluidAudioConfiguration configuration = fixture.configuration();
        configuration.supported = row.supported;
        FluidAudioRuntime runtime(configuration, fixture.fileSystem, fixture.runner, [] { return std::string("id"); });
        EXPECT_EQ(runtime.availability(), row.expected);
    }
}

TEST(FluidAudioRuntimeTest, RunsTheHelperInAPrivateAttemptFolder) {
    // The cast is needed because the list deduces a single element type, and a bare nullptr and a
    // string literal do not agree on one.
    for (const char* policy : {static_cast<const char*>(nullptr), "preserve-short-overlap-v1"}) {
        SCOPED_TRACE(policy ? policy : "no policy");
        Fixture fixture;
        // B speaks first although A sorts first, so the labels below show that speakers are
        // numbered by first appearance. The second segment starts exactly where the first ends.
        fixture.scenario(
            R"([{"startSeconds":0.5,"endSeconds":2,"speakerId":"B"},{"startSeconds":2,"endSeconds":3,"speakerId":"A"}])",
            R"(,"peakMemoryBytes":4096)", policy);
        FluidAudioRuntime runtime = fixture.runtime();
        std::vector<std::string> phases;
        SpeakerCancellation cancellation;
        // 4000 ms at 16 kHz are 64,000 frames, so the silence fills the stated duration exactly.
        const JSValue result = runtime.diarize(
            "result-1", inputOf(4000), cancellation, [&](const std::string& phase) { phases.push_back(phase); },
            silence(64'000));
        // The phases have to arrive once each and in this order; the comparison of whole vectors
        // would catch a repeated or missing one.
        EXPECT_EQ(phases, (std::vector<std::string>{"loading", "processing", "finalizing"}));
        EXPECT_EQ(result["speakers"]->compact(), R"([{"id":"B","label":"Speaker 1"},{"id":"A","label":"Speaker 2"}])");
        EXPECT_EQ(*(*result["intervals"]->array())[0]["endMs"], JSValue(2000));
        // The peak memory is the number scripted above, carried from the helper's output into the
        // result.
        EXPECT_EQ(result["metrics"]->compact(), R"({"processingMs":5,"peakMemoryBytes":4096})");
        const JSValue& provider = *result["provider"];
        EXPECT_EQ(*provider["configurationSha256"], JSValue(runtime.configurationSha256()));
        // The expected fingerprint is computed from the model folder itself, so the result must
        // name the models that are really on disk.
        EXPECT_EQ(provider["models"]->compact(),
                  R"([{"id":"speaker-diarization-coreml","revision":"r2","sha256":")" +
                      test::SpeakerRuntimeInstall::fingerprint(fixture.install.models()) + R"("}])");
        EXPECT_EQ(provider["requestedCompute"]->compact(), R"("coreml-all;fbank-cpuOnly")");
        // Stays null; a helper that does report an actual compute is refused, as the table of
        // helper faults shows.
        EXPECT_TRUE(provider["actualCompute"]->isNull());
        const std::size_t warnings = result["warnings"]->array()->size();
        // Two warnings come with either setting, and the overlap policy adds a third at the end.
        EXPECT_EQ(warnings, policy ? 3u : 2u);
        if (policy) {
            EXPECT_EQ(
                (*result["warnings"]->array())[2],
                JSValue(
                    "Short and overlapping speaker intervals are retained; uncertain attribution remains unassigned."));
        }

        const std::vector<JSONValue> log = logLines(fixture.install.log());
        // The helper is started just once. Its readiness is judged from files and fingerprints,
        // without a probe as in the Community-1 runtime.
        ASSERT_EQ(log.size(), 1u);
        const JSONValue& run = log.front();
        std::vector<std::string> arguments;
        for (const JSONValue& argument : *run["arguments"]->array()) arguments.push_back(*argument.string());
        const std::string directory = *run["directory"]->string();
        // Order matters in this comparison: models, audio, and the policy flag last if there is
        // one. The folder is taken from the log, which ties the audio path to the directory the
        // helper really ran in.
        std::vector<std::string> expected{"--models=" + fixture.install.models(),
                                          "--audio=" + directory + "/input.wav"};
        if (policy) expected.emplace_back("--preserve-short-overlap");
        EXPECT_EQ(arguments, expected);
        // This is the helper's entire environment, so nothing from the test process, such as PATH,
        // may leak into it.
        EXPECT_EQ(run["environment"]->serialized(),
                  R"({"HF_HUB_OFFLINE":"1","LANG":"C","LC_ALL":"C","TRANSFORMERS_OFFLINE":"1"})");
        EXPECT_EQ(directory, fixture.install.scratch() + "/fluidaudio-a1b2c3d4e5f6");
        const JSONValue& wave = *run["wave"];
        // 64,000 frames of 2 bytes make 128,000 bytes of data, and the 44-byte header brings the
        // file to 128,044.
        EXPECT_EQ(wave.serialized(),
                  R"({"bitsPerSample":16,"channels":1,"dataBytes":128000,"fileBytes":128044,"format":1,"frames":64000,)"
                  R"("riff":"RIFFWAVEfmt data","sampleRate":16000})");
        // The log has kept the folder's name, so its removal can be checked after the run. The
        // next line also rules out leftovers under another name.
        EXPECT_FALSE(fs::exists(directory));
        EXPECT_TRUE(fixture.attemptFolders().empty());
    }
}

TEST(FluidAudioRuntimeTest, NormalisesIntervalsAtTheAudioEnd) {
    struct Case {
        const char* name;
        std::string segments;
        std::string intervals;  // start-end pairs in ms, or the error
        std::vector<std::string> warnings;
    };
    // Builds the JSON for one segment. The numbers go through JSValue so that they are printed as
    // JSON, and the speaker is S1 unless a row needs a second one.
    const auto segment = [](double start, double end, const std::string& speaker = "S1") {
        return R"({"startSeconds":)" + JSValue(start).compact() + R"(,"endSeconds":)" + JSValue(end).compact() +
               R"(,"speakerId":")" + speaker + R"("})";
    };
    const std::string invalid = "The local FluidAudio helper returned invalid intervals.";
    const char* clippedOne =
        "Clipped 1 interval end to the exact audio end under fluid-eof-crossing-end-250ms-drop-tail-v1.";
    const char* droppedOne = "Dropped 1 wholly post-end interval under fluid-eof-crossing-end-250ms-drop-tail-v1.";
    // The audio ends at 60 s. An end up to 0.25 s later is clipped, so 60.25 becomes 60,000 ms,
    // while 60.3 fails the whole run even beside a good segment. A segment that starts at 60 or
    // later within that margin is dropped. With plural counts, the ends 60.2 and 60.1 are clipped
    // and the starts 60 and 60.1 dropped, giving two of each.
    const Case cases[] = {
        {"clipped and dropped",
         "[" + segment(59.0, 60.2) + "," + segment(60.1, 60.2) + "]",
         "59000-60000",
         {clippedOne, droppedOne}},
        {"end exactly 0.25 s past", "[" + segment(10, 60.25) + "]", "10000-60000", {clippedOne}},
        {"start exactly at the end", "[" + segment(60, 60.1) + "," + segment(1, 2) + "]", "1000-2000", {droppedOne}},
        {"plural counts",
         "[" + segment(58, 60.2, "S2") + "," + segment(59, 60.1) + "," + segment(60, 60.1) + "," + segment(60.1, 60.2) +
             "]",
         "58000-60000 59000-60000",
         {"Clipped 2 interval ends to the exact audio end under fluid-eof-crossing-end-250ms-drop-tail-v1.",
          "Dropped 2 wholly post-end intervals under fluid-eof-crossing-end-250ms-drop-tail-v1."}},
        {"too far past the end", "[" + segment(1, 2) + "," + segment(59.0, 60.3) + "]", invalid, {}},
        {"empty interval", "[" + segment(10, 10) + "]", invalid, {}},
        {"negative start", "[" + segment(-0.1, 1) + "]", invalid, {}},
        {"start after end", "[" + segment(3, 2) + "]", invalid, {}},
    };
    // One fixture and one runtime serve the whole table, so the runs also show that a new scenario
    // is picked up.
    Fixture fixture;
    FluidAudioRuntime runtime = fixture.runtime();
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        fixture.scenario(row.segments);
        SpeakerCancellation cancellation;
        // Receives either the intervals or the error message, so that one comparison covers both
        // outcomes. A run that fails where intervals are expected then shows its message.
        std::string got;
        std::vector<std::string> warnings;
        try {
            const JSValue result = runtime.diarize(
                "r", inputOf(60'000), cancellation, [](const std::string&) {}, silence(960'000));
            for (const JSValue& interval : *result["intervals"]->array())
                got += (got.empty() ? "" : " ") + interval["startMs"]->compact() + "-" + interval["endMs"]->compact();
            const JSValue::Array& all = *result["warnings"]->array();
            // Starts at 2 to skip the two warnings that come with each successful run; what
            // remains concerns clipping and dropping.
            for (std::size_t i = 2; i < all.size(); ++i) warnings.push_back(*all[i].string());
        } catch (const SpeakerRuntimeError& error) {
            got = error.message;
        }
        EXPECT_EQ(got, row.intervals);
        // A run that throws leaves the list empty, which is why the invalid rows expect no
        // warnings.
        EXPECT_EQ(warnings, row.warnings);
    }
    // Asked after the last row, so leftovers from any of the runs, refused ones included, would be
    // found here.
    EXPECT_TRUE(fixture.attemptFolders().empty());
}

TEST(FluidAudioRuntimeTest, HelperFaultsFailTheRun) {
    struct Case {
        const char* name;
        // A fragment without a leading comma; the loop adds the comma when it builds the scenario.
        std::string scenario;
        double timeoutMs;
        const char* message;
    };
    const char* failed = "The local FluidAudio helper did not finish successfully.";
    const char* invalid = "The local FluidAudio helper returned invalid output.";
    // Faults of the process, such as its exit status, running time or amount of output, give one
    // message, and faults in what it printed give the other. 8,388,609 is 8 x 1,048,576 + 1, a
    // single byte over 8 MiB. With SIGTERM ignored, that signal alone cannot end the helper, yet
    // the run still has to fail and clean up.
    const Case cases[] = {
        {"exit status 3", R"("exit":3)", 900'000, failed},
        {"timed out", R"("sleep":30,"exit":0)", 500, failed},
        {"timed out ignoring SIGTERM", R"("sleep":30,"ignoreTerm":true)", 500, failed},
        {"output over 8 MiB", R"("outputBytes":8388609)", 900'000, failed},
        {"invalid UTF-8", R"("invalidUTF8":true)", 900'000, invalid},
        {"not JSON", R"("stdout":"speakers: 2")", 900'000, invalid},
        {"an extra key", R"("extraKey":true)", 900'000, invalid},
        {"another requested compute", R"("requestedCompute":"coreml-all")", 900'000, invalid},
        {"an actual compute", R"("actualCompute":"coreml-all")", 900'000, invalid},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Fixture fixture;
        fixture.scenario("[]", "," + row.scenario);
        // The limit comes from the row: 500 ms against a helper that sleeps 30 s, and otherwise
        // the ordinary 900,000 ms.
        FluidAudioRuntime runtime = fixture.runtime(row.timeoutMs);
        SpeakerCancellation cancellation;
        try {
            runtime.diarize(
                "r", inputOf(1000), cancellation, [](const std::string&) {}, silence(16'000));
            ADD_FAILURE();
        } catch (const SpeakerRuntimeError& error) {
            // Compared with an error built from the message alone; errors for cancelled or blocked
            // runs are built with further arguments.
            EXPECT_EQ(error, SpeakerRuntimeError(row.message));
        }
        EXPECT_TRUE(fixture.attemptFolders().empty());
    }
}

TEST(FluidAudioRuntimeTest, RefusalsBeforeAndAroundTheHelper) {
    Fixture fixture;
    // The sleep keeps the helper busy long enough to be cancelled below. The calls before that are
    // refused without waiting for it.
    fixture.scenario("[]", R"(,"sleep":30)");
    FluidAudioRuntime runtime = fixture.runtime();
    const auto none = [](const std::string&) {};

    SpeakerCancellation early;
    // Cancelled before diarize is called, so the message has to say that the analysis never
    // started.
    early.cancel();
    try {
        runtime.diarize("r", inputOf(1000), early, none, silence(16'000));
        ADD_FAILURE();
    } catch (const SpeakerRuntimeError& error) {
        EXPECT_EQ(error, SpeakerRuntimeError("Local speaker analysis was cancelled before starting.", true));
    }
    // Never cancelled, so it can be handed to several calls without affecting their outcome.
    SpeakerCancellation fresh;
    const char* shape = "Local FluidAudio analysis requires one mono 16 kHz track of at most two hours.";
    EXPECT_EQ(messageOf([&] {
                  runtime.diarize("r", fixtures::input({fixtures::track(), fixtures::systemTrack()}), fresh, none,
                                  silence(1));
              }),
              shape);
    // An id with a space gets the same message as a wrong track layout, and so does the empty
    // input on the next line.
    EXPECT_EQ(messageOf([&] { runtime.diarize("bad id", inputOf(1000), fresh, none, silence(16'000)); }), shape);
    EXPECT_EQ(messageOf([&] { runtime.diarize("r", JSValue::obj({}), fresh, none, silence(16'000)); }), shape);

    // A cancel while the helper runs stops it.
    SpeakerCancellation cancellation;
    // The cancel has to come from another thread because diarize blocks this one. The delay lets
    // the call get under way first.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancellation.cancel();
    });
    // A steady clock is used because a change of the system time must not disturb the measured
    // duration.
    const auto started = std::chrono::steady_clock::now();
    try {
        runtime.diarize("r", inputOf(1000), cancellation, none, silence(16'000));
        ADD_FAILURE();
    } catch (const SpeakerRuntimeError& error) {
        EXPECT_EQ(error, SpeakerRuntimeError::cancellation());
    }
    // Has to happen before the thread object is destroyed, since destroying a joinable std::thread
    // ends the program. It also keeps cancellation alive while the thread uses it.
    canceller.join();
    // Below the helper's 30 s: a guard against waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(fixture.attemptFolders().empty());

    // A second diarize while one runs fails at once and leaves the first alone: the first is held until the
    // second returned, so a second that waited for it would not return before the hold's two minutes.
    const std::string held = fixture.install.profile() + "/held";
    // The helper waits as long as this file exists, so it has to be there before the first run
    // starts.
    std::ofstream(held).put('x');
    fixture.scenario(R"([{"startSeconds":0,"endSeconds":1,"speakerId":"S"}])", R"(,"holdWhile":")" + held + "\"");
    // Atomic because this thread reads it while the other may be writing. firstMessage needs no
    // such care, as it is read only after the join.
    std::atomic<bool> firstDone = false;
    // Differs from the empty string on purpose, because an empty string means success here.
    std::string firstMessage = "unset";
    // The first run gets its own cancellation object, and its flag is set only after the message
    // has been stored.
    std::thread first([&] {
        SpeakerCancellation own;
        firstMessage = messageOf([&] { runtime.diarize("r", inputOf(1000), own, none, silence(16'000)); });
        firstDone = true;
    });
    while (fixture.attemptFolders().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above has seen an attempt folder, so the first run is inside diarize and this call
    // meets a busy runtime.
    SpeakerCancellation second;
    const auto secondStarted = std::chrono::steady_clock::now();
    EXPECT_EQ(messageOf([&] { runtime.diarize("r", inputOf(1000), second, none, silence(16'000)); }),
              "Local speaker analysis is already processing audio.");
    EXPECT_LT(std::chrono::steady_clock::now() - secondStarted, std::chrono::seconds(60));
    // Still false because the held file exists, which proves that the refusal came while the first
    // run was active.
    EXPECT_FALSE(firstDone);
    // Lets the helper go on; without this the join would wait for the hold to run out.
    fs::remove(held);
    first.join();
    // An empty message means the first run succeeded, so the refused call neither stopped it nor
    // removed its folder.
    EXPECT_EQ(firstMessage, "");

    // Not ready: blocked with the availability's reason.
    std::ofstream(fixture.install.models() + "/extra.bin") << "x";
    try {
        runtime.diarize("r", inputOf(1000), fresh, none, silence(16'000));
        ADD_FAILURE();
    } catch (const SpeakerRuntimeError& error) {
        // The third argument marks the run as blocked, as opposed to the second, which marks a
        // cancellation.
        EXPECT_EQ(error, SpeakerRuntimeError("The installed FluidAudio model is unavailable or changed.", false, true));
    }
    // Restores the model folder to what the manifest describes, so that the next call gets past
    // the availability check.
    fs::remove(fixture.install.models() + "/extra.bin");

    // The execute bit lost after the availability check.
    EXPECT_EQ(messageOf([&] {
                  // The writer is called after the availability check and before the helper
                  // starts, which makes it the place to take the execute bit away in between.
                  runtime.diarize("r", inputOf(1000), fresh, none, [&](const SpeakerChunkSink& sink) {
                      ::chmod(fixture.install.helper().c_str(), 0600);
                      // The audio is still delivered in full, so the missing execute bit is the
                      // only thing wrong.
                      return silence(16'000)(sink);
                  });
              }),
              "The installed FluidAudio helper is not executable.");
    EXPECT_TRUE(fixture.attemptFolders().empty());
}

// Pins down what goes into the configuration fingerprint by building the digest by hand, and then
// changes one thing after another. Moving the files must keep it, while another timeout or output
// policy must alter it.
TEST(FluidAudioRuntimeTest, ConfigurationFingerprintCoversSettingsNotPaths) {
    Fixture fixture;
    fixture.install.writeManifest(fixture.install.fluidManifest());
    FluidAudioRuntime runtime = fixture.runtime();
    const std::string before = runtime.configurationSha256();
    const std::string helperPrint = test::SpeakerRuntimeInstall::fingerprint(fixture.install.helper());
    const std::string modelPrint = test::SpeakerRuntimeInstall::fingerprint(fixture.install.models());
    CoreSHA256 expected;
    // The digest is taken over this exact text, so key order and spacing count. The output policy
    // reads "baseline" because the manifest has none, and 900000 is the fixture's default timeout.
    // No path occurs in it.
    expected.update(
        R"({"schemaVersion":1,"provider":"fluidaudio","version":"0.7.1","settings":{"helperProtocol":1,)"
        R"("requestedCompute":"coreml-all;fbank-cpuOnly","outputNormalization":{"id":)"
        R"("fluid-eof-crossing-end-250ms-drop-tail-v1","maximumOvershootMs":250},"outputPolicy":"baseline"},)"
        R"("executableSha256":")" +
        helperPrint +
        R"(","model":{"id":"speaker-diarization-coreml","revision":"r2",)"
        R"("sha256":")" +
        modelPrint + R"("},"timeoutMs":900000})");
    EXPECT_EQ(before, expected.hexDigest());

    // The same installation moved elsewhere.
    fs::rename(fixture.install.root() + "/install", fixture.install.root() + "/moved");
    // Names the new locations but keeps the fingerprints taken before the move, since the contents
    // have not changed.
    JSValue manifest = JSValue::obj({
        {"schemaVersion", JSValue(1)},
        {"purpose", JSValue("user-installed-local-diarization")},
        {"version", JSValue("0.7.1")},
        {"executable", JSValue::obj({{"path", JSValue(fixture.install.root() + "/moved/orvane-fake-diarizer")},
                                     {"sha256", JSValue(helperPrint)}})},
        {"model", JSValue::obj({{"id", JSValue("speaker-diarization-coreml")},
                                {"revision", JSValue("r2")},
                                {"path", JSValue(fixture.install.root() + "/moved/models")},
                                {"sha256", JSValue(modelPrint)}})},
    });
    fixture.install.writeManifest(manifest);
    // The same runtime is asked again and reads the new manifest; only the paths differ, so the
    // digest stays.
    EXPECT_EQ(runtime.configurationSha256(), before);
    // One second less than the default timeout is enough to give another digest.
    EXPECT_NE(fixture.runtime(899'000).configurationSha256(), before);
    // The manifest now differs from the previous one in the policy alone, so the changed digest
    // can have no other cause.
    manifest.object()->set("outputPolicy", JSValue("preserve-short-overlap-v1"));
    fixture.install.writeManifest(manifest);
    EXPECT_NE(runtime.configurationSha256(), before);

    fs::remove(fixture.install.manifestPath());
    // The runtime has returned digests before, yet it throws now and does not fall back on an
    // earlier one.
    EXPECT_EQ(messageOf([&] { runtime.configurationSha256(); }), "Speaker runtime configuration cannot be verified.");
}

}  // namespace
}  // namespace orvane::fluid_audio_tests
