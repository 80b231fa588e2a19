/*
 * Runs MeetingSpeakersJob from begin to its end over a temporary library and checks the attempt it
 * leaves in meeting-speakers.json. The stores, the process runner and the speaker runtime are the
 * real ones; the helper they start is a double that plays back a scenario. ScriptedRuntime sits
 * between the job and that runtime, and a hook sits in the file system, so a test can fail, cancel
 * or change things at a chosen step. The job's end callback fills a shared Ending, which the tests
 * compare with the stored record. Time and ids come from fixed sources, so exact values can be
 * expected.
 */
#include "CoreDomain/Speakers/MeetingSpeakersJob.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Playback/MeetingAudioRemuxCache.hpp"
#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "CoreDomain/Speakers/FluidAudioRuntime.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersError.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersStore.hpp"
#include "CoreDomain/Speakers/SpeakerRuntimeError.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "CorePlatform/Audio/LibOpusDecoding.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "CoreDomain/Library/LibraryFixtures.hpp"
#include "CoreDomain/Playback/MeetingAudioFixtures.hpp"
#include "support/BoundedWaits.hpp"
#include "support/CapturedLog.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/ManualClock.hpp"
#include "support/SpeakerRuntimeInstall.hpp"
#include "support/TempFiles.hpp"
#include "SpeakerMeetings.hpp"
#include "support/BuildPaths.hpp"

namespace orvane::speaker_job_tests {
namespace {

namespace fs = std::filesystem;
using library_fixtures::uuid;
using Job = MeetingSpeakersJob;

// Ids are made from small numbers: 1 is the meeting, and tests number their jobs from 49 upwards.
const std::string kMeeting = uuid(1);
// Two speakers share one second: A has the first half and B the second. This fits the default
// track of 48,000 frames at 48 kHz, which lasts exactly one second.
const char* const kSegments =
    R"([{"startSeconds":0,"endSeconds":0.5,"speakerId":"A"},{"startSeconds":0.5,"endSeconds":1,"speakerId":"B"}])";

// What the scripted port does on one source's run, before (or instead of)
// the real runtime.
struct SourceScript {
    std::function<void()> before;  // runs first, on the job thread
    // Thrown in place of the real run, so this source leaves no result at all, unlike a rewritten
    // status, which does leave one.
    std::optional<SpeakerRuntimeError> fail;
    std::optional<std::string> status;  // rewrites the real result's status
};

// The real default runtime over the diarizer double, with a script per source.
class ScriptedRuntime final : public SpeakerRuntime {
public:
    // The real runtime is shared with the fixture, which asks it directly for the expected
    // configuration digest.
    explicit ScriptedRuntime(std::shared_ptr<FluidAudioRuntime> real) : real_(std::move(real)) {}
    std::string providerId() const override { return real_->providerId(); }
    SpeakerAvailability availability() override { return real_->availability(); }
    std::string configurationSha256() override { return real_->configurationSha256(); }
    // Records the source, applies its script and otherwise hands the call on unchanged. The steps
    // run in a fixed order: the action first, then the failure, then the real run, and last the
    // new status.
    JSValue diarize(const std::string& id, const JSValue& input, SpeakerCancellation& cancellation,
                    const std::function<void(const std::string&)>& onPhase,
                    const SpeakerAudioWriter& writeAudio) override {
        // The first track of the input names the source, so the input must hold at least one
        // track.
        const std::string source = *(*(*input["tracks"]->array())[0]["source"]).string();
        SourceScript script;
        {
            // The script is copied out under the lock and run after its release. An action may
            // wait a long time or call back into the job, and must not hold the lock meanwhile.
            std::lock_guard hold(lock);
            runs.push_back(source);
            if (scripts.count(source)) script = scripts[source];
        }
        if (script.before) script.before();
        if (script.fail) throw *script.fail;
        JSValue result = real_->diarize(id, input, cancellation, onPhase, writeAudio);
        // Only the status changes; the rest of the result stays as the real run produced it.
        if (script.status) result.object()->set("status", JSValue(*script.status));
        return result;
    }

    // Guards the two members below while a job runs. Tests touch them without it, before a job
    // begins or after it has ended.
    std::mutex lock;
    std::map<std::string, SourceScript> scripts;
    // Sources in the order they were started, including those whose script then fails.
    std::vector<std::string> runs;

private:
    std::shared_ptr<FluidAudioRuntime> real_;
};

// A request for the test meeting. Without arguments it asks for no particular revision and retries
// nothing.
SpeakerJobRequest ask(std::optional<std::string> revision = std::nullopt,
                      std::optional<std::string> retryOf = std::nullopt) {
    SpeakerJobRequest request;
    request.meetingId = kMeeting;
    request.transcriptRevisionId = std::move(revision);
    request.retryOf = std::move(retryOf);
    return request;
}

// What the end callback reported. The count must come to 1 for a job, and an empty attempt means
// that no final attempt could be given.
struct Ending {
    int calls = 0;
    std::optional<JSValue> attempt;
};

// Sets up one meeting with the real stores around it. Members are built in the order they are
// declared and destroyed in reverse, so the folder must stay first: the root path is derived from
// it, and it must outlive the objects that use its files.
class MeetingSpeakersJobTest : public ::testing::Test {
protected:
    test::TempFolder folder{"orvane-speaker-job"};
    // canonical needs a path that exists, so it is applied to the folder, and the library name,
    // created later in SetUp, is appended.
    std::string root = fs::canonical(folder.path()).string() + "/library";
    std::shared_ptr<test::DelegatingFileSystem> files = std::make_shared<test::DelegatingFileSystem>();
    std::shared_ptr<PosixProcessRunner> runner = std::make_shared<PosixProcessRunner>();
    // Starts far above the numbers that tests give to meetings and jobs (at most 99), so a
    // generated id cannot collide with a chosen one. It is atomic because the job thread may ask
    // for ids too.
    std::atomic<int> nextId{700};
    std::shared_ptr<TranscriptRevisionStore> revisions;
    std::shared_ptr<MeetingLibraryStore> library;
    std::shared_ptr<MeetingAudioStore> audio;
    std::shared_ptr<MeetingSpeakersStore> store;
    test::SpeakerRuntimeInstall install{test::builtPath(ORVANE_FAKE_DIARIZER)};
    std::shared_ptr<FluidAudioRuntime> fluid;
    std::shared_ptr<ScriptedRuntime> runtime;
    // The job's time limit runs on this clock, so it passes only when a test moves the clock
    // forward.
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    // Taken by the end callback of makeJob. Tests read the ending after waiting for the job to
    // finish.
    std::mutex endingLock;
    Ending ending;
    // Counts hand-offs from preparation to analysis. A job stopped before that point leaves it
    // unchanged.
    std::atomic<int> handOffs{0};

    // The order follows the dependencies: library takes the revisions, the speakers store takes
    // the library, and the scripted runtime wraps the real one.
    void SetUp() override {
        fs::create_directories(meeting());
        revisions = std::make_shared<TranscriptRevisionStore>(
            root, *files, [] { return std::int64_t{1'772'370'000'000}; }, [this] { return uuid(nextId++); });
        library = std::make_shared<MeetingLibraryStore>(
            root, *files, revisions, [] { return std::int64_t{1'772'370'000'000}; }, [this] { return uuid(nextId++); });
        // The remux cache lies beside the library and not inside it, so nothing it writes turns up
        // in the meeting folders.
        audio = std::make_shared<MeetingAudioStore>(
            root, *files,
            std::make_shared<MeetingAudioRemuxCache>(fs::canonical(folder.path()).string() + "/cache", *files));
        store = std::make_shared<MeetingSpeakersStore>(root, *files, library);
        // The scenario is JSON joined by hand. The log path goes in unescaped, so it must hold no
        // quotes or backslashes.
        install.runScenario(R"({"log":")" + install.log() + R"(","segments":)" + kSegments + "}");
        fluid = std::make_shared<FluidAudioRuntime>(
            FluidAudioConfiguration{install.manifestPath(), install.scratch(), 900'000, true}, *files, *runner,
            [this] { return uuid(nextId++); });
        runtime = std::make_shared<ScriptedRuntime>(fluid);
        // Leaves a meeting that can be analysed, so a test that changes nothing gets a completed
        // attempt.
        writeMeeting();
    }

    fs::path meeting() const { return fs::path(root) / kMeeting; }

    // Frames count at 48 kHz and the offset is in milliseconds, so the defaults give a computer
    // audio track of 1,000 ms starting at 0. Tests call this again to restore or change the
    // meeting.
    void writeMeeting(std::int64_t systemFrames = 48'000, double systemOffset = 0, bool final = true) {
        speaker_meetings::writeMeeting(meeting(), kMeeting, systemFrames, systemOffset, final);
    }
    void writeTranscript(bool final = true, const std::string& text = "Hello there") {
        speaker_meetings::writeTranscript(meeting(), kMeeting, final, text);
    }

    // Parsed from the disk at each call. Changing the returned value has no effect on the job
    // until placeRecord writes it back.
    JSValue record() const { return JSValue::parse(library_fixtures::readFile(meeting() / "meeting-speakers.json")); }
    void placeRecord(const JSValue& value) const {
        library_fixtures::writeFile(meeting() / "meeting-speakers.json", value.pretty() + "\n");
    }

    // Builds a new context at each call, though the stores, the runtime and the clock in it are
    // the fixture's own. A test may change its copy, for instance to swap the runtime, without
    // touching other jobs.
    SpeakerJobContext context() {
        SpeakerJobContext context;
        context.library = library;
        context.audio = audio;
        context.store = store;
        context.runtime = runtime;
        context.fileSystem = files;
        context.runner = runner;
        context.converter = test::builtPath(ORVANE_AUDIO_CONVERT);
        context.opus = std::make_shared<LibOpusDecoding>();
        context.scratchDirectory = install.scratch();
        // The fixed time is 1,772,370,000,000 ms after the epoch, which is
        // 2026-03-01T13:00:00.000Z, the start and finish time expected in the attempt.
        context.nowMs = [] { return std::int64_t{1'772'370'000'000}; };
        context.makeID = [this] { return uuid(nextId++); };
        context.clock = clock;
        return context;
    }

    // The number becomes the id of the stored attempt, so a later retry can name it: the default
    // 50 is uuid(50). The limit is the message the attempt carries when the time-out, in seconds,
    // has passed.
    std::shared_ptr<Job> makeJob(SpeakerJobRequest request = ask(), int idNumber = 50, double timeoutSeconds = 1800,
                                 std::string limit = Job::shortLimitMessage) {
        // Both callbacks capture the fixture, so a job has to end before its test does; runJob
        // sees to that by waiting.
        return std::make_shared<Job>(
            uuid(idNumber), std::move(request), context(), timeoutSeconds, [this](Job&) { ++handOffs; },
            [this](Job&, const std::optional<JSValue>& attempt) {
                std::lock_guard hold(endingLock);
                ++ending.calls;
                ending.attempt = attempt;
            },
            std::move(limit));
    }

    // Begins the job and waits for its end; the refusal text when begin() failed.
    std::string runJob(const std::shared_ptr<Job>& job) {
        std::string failure;
        // Only a MeetingSpeakersError counts as a refusal. Another exception leaves this function
        // and fails the test.
        try {
            job->begin();
        } catch (const MeetingSpeakersError& error) {
            failure = error.message();
        }
        // Waits after a refusal too, because the end callback is still due then. The 60 seconds
        // are an upper bound, not a delay.
        EXPECT_TRUE(job->waitUntilDone(Gate::Clock::now() + std::chrono::seconds(60)));
        return failure;
    }

    // New attempts are added at the end of the record. The record must hold at least one, and the
    // attempt is returned as a copy because the parsed record ends with this call.
    JSValue lastAttempt() const {
        const JSValue value = record();
        return value["attempts"]->array()->back();
    }
};

// Follows the keys and gives a text to compare. A string comes bare and another value as compact
// JSON: the number 2 gives "2", a stored null gives "null" and an empty array "[]". A missing key
// gives "<absent>", so null and missing stay apart.
std::string textAt(const JSValue& value, std::initializer_list<const char*> path) {
    const JSValue* at = &value;
    for (const char* key : path) {
        at = (*at)[key];
        if (at == nullptr) return "<absent>";
    }
    return at->string() ? *at->string() : at->compact();
}

// --- isAnalyzable ---

TEST(MeetingSpeakersJobAnalyzable, DetailCases) {
    // Builds a detail that passes each check and then applies one change, so a row that fails can
    // fail for its own reason only.
    const auto detail = [](std::function<void(JSObject&)> change) {
        JSObject transcript{
            {"status", JSValue("completed")},
            {"segments", JSValue(JSValue::Array{JSObject{{"id", JSValue("1")}, {"isFinal", JSValue(true)}}})}};
        JSObject value{{"id", JSValue(kMeeting)},
                       {"recordingStatus", JSValue("completed")},
                       {"transcriptStatus", JSValue("completed")},
                       {"transcriptSha256", JSValue(std::string(64, 'a'))},
                       {"transcript", JSValue(transcript)}};
        change(value);
        return JSValue(std::move(value));
    };
    // Swaps the segment list. The transcript is copied out, changed and set back as a whole, which
    // leaves its status as it was.
    const auto segments = [](JSValue::Array items) {
        return [items](JSObject& d) {
            JSObject transcript = *d.get("transcript")->object();
            transcript.set("segments", JSValue(items));
            d.set("transcript", JSValue(transcript));
        };
    };
    struct Row {
        const char* name;
        std::function<void(JSObject&)> change;
        // The revision asked for must match the detail on both sides. Equal texts pass, and so
        // does none against none; r1 against r2, r1 against none and none against r1 do not.
        std::optional<std::string> revision;
        bool expected;
    };
    const std::vector<Row> rows = {
        {"complete detail", [](JSObject&) {}, std::nullopt, true},
        {"revision asked and given", [](JSObject& d) { d.set("transcriptRevisionId", JSValue("r1")); }, "r1", true},
        {"revision differs", [](JSObject& d) { d.set("transcriptRevisionId", JSValue("r2")); }, "r1", false},
        {"revision in detail, none asked", [](JSObject& d) { d.set("transcriptRevisionId", JSValue("r1")); },
         std::nullopt, false},
        {"revision asked, none in detail", [](JSObject&) {}, "r1", false},
        {"other meeting", [](JSObject& d) { d.set("id", JSValue(uuid(2))); }, std::nullopt, false},
        {"recording not completed", [](JSObject& d) { d.set("recordingStatus", JSValue("recording")); }, std::nullopt,
         false},
        {"transcript status failed", [](JSObject& d) { d.set("transcriptStatus", JSValue("failed")); }, std::nullopt,
         false},
        {"no transcript digest", [](JSObject& d) { d.set("transcriptSha256", std::nullopt); }, std::nullopt, false},
        {"no segments", segments({}), std::nullopt, false},
        {"segment without isFinal", segments({JSObject{{"id", JSValue("1")}}}), std::nullopt, false},
        {"segment not final", segments({JSObject{{"id", JSValue("1")}, {"isFinal", JSValue(false)}}}), std::nullopt,
         false},
        {"isFinal not a boolean", segments({JSObject{{"id", JSValue("1")}, {"isFinal", JSValue(1)}}}), std::nullopt,
         false},
        {"empty segment object", segments({JSObject{}}), std::nullopt, false},
    };
    for (const Row& row : rows) {
        const SpeakerJobRequest request = ask(row.revision);
        EXPECT_EQ(Job::isAnalyzable(detail(row.change), request), row.expected) << row.name;
    }
    // A detail without any fields is answered with false and not with an exception.
    EXPECT_FALSE(Job::isAnalyzable(JSValue(JSObject{}), ask()));
    EXPECT_EQ(Job::incompleteMessage(1, 2),
              "Speaker analysis is incomplete. 1 of 2 audio sources have completed speaker labels. Retry to analyze "
              "the remaining sources.");
}

// --- Preparation ---

TEST_F(MeetingSpeakersJobTest, TwoSourcesCompleteWithTheAttemptInItsKeyOrder) {
    // An empty text means begin() refused nothing.
    EXPECT_EQ(runJob(makeJob()), "");
    const JSValue attempt = lastAttempt();
    // The order of the keys is part of the stored format, so it is compared as a list. A completed
    // attempt has no message key.
    EXPECT_EQ(attempt.object()->keys(),
              (std::vector<std::string>{"id", "startedAt", "finishedAt", "status", "transcriptSha256", "providerId",
                                        "processingLocation", "analysisVersion", "recovery", "input", "progress",
                                        "results"}));
    EXPECT_EQ(textAt(attempt, {"status"}), "completed");
    EXPECT_EQ(textAt(attempt, {"id"}), uuid(50));
    EXPECT_EQ(textAt(attempt, {"startedAt"}), "2026-03-01T13:00:00.000Z");
    EXPECT_EQ(textAt(attempt, {"finishedAt"}), "2026-03-01T13:00:00.000Z");
    EXPECT_EQ(textAt(attempt, {"providerId"}), "fluidaudio");
    EXPECT_EQ(attempt["results"]->array()->size(), 2u);
    // The progress keeps its last state after the end: both sources counted, the final phase, and
    // the last source analysed still named as active.
    EXPECT_EQ(textAt(attempt, {"progress", "completedSources"}), "2");
    EXPECT_EQ(textAt(attempt, {"progress", "phase"}), "finalizing");
    EXPECT_EQ(textAt(attempt, {"progress", "activeSource"}), "system-audio");
    EXPECT_EQ(attempt["recovery"]->object()->keys(),
              (std::vector<std::string>{"schemaVersion", "configurationSha256", "reusedSources", "sourceFailures"}));
    EXPECT_EQ(textAt(attempt, {"recovery", "configurationSha256"}), fluid->configurationSha256());
    // The microphone is analysed before the computer audio. The outcome tests below rely on this
    // order when they script the first or the second source.
    EXPECT_EQ(runtime->runs, (std::vector<std::string>{"microphone", "system-audio"}));
    EXPECT_EQ(handOffs.load(), 1);
    EXPECT_EQ(ending.calls, 1);
    ASSERT_TRUE(ending.attempt);
    // The callback must report exactly what was written to the disk, not an earlier state.
    EXPECT_EQ(*ending.attempt, attempt);
    // The audio spooled for the helper must be gone once the job has ended.
    EXPECT_TRUE(fs::is_empty(install.scratch()));
}

TEST_F(MeetingSpeakersJobTest, PreparationRefusalsAndInputTiming) {
    struct Row {
        const char* name;
        std::function<void()> arrange;
        SpeakerJobRequest request;
        // An empty text means the job is accepted and completes; "<any>" means a refusal whose
        // wording is not compared.
        std::string message;
        bool unavailable = false;
    };
    const std::string timing = Job::timingMessage;
    // The limit looks at the end of a track, offset plus duration. 7,199,000 + 1,000 ms is
    // 7,200,000 ms, exactly two hours, and passes; half a millisecond more is refused.
    const std::vector<Row> rows = {
        {"track ending exactly at two hours", [this] { writeMeeting(48'000, 7'199'000); }, ask(), ""},
        {"track ending after two hours", [this] { writeMeeting(48'000, 7'199'000.5); }, ask(), timing},
        {"segment not final", [this] { writeTranscript(false); }, ask(), Job::notAnalyzableMessage},
        {"runtime not installed", [this] { fs::remove(install.manifestPath()); }, ask(),
         "Local speaker models are not installed. Install the approved local speaker runtime to analyze speakers.",
         true},
        {"retry of an unknown attempt", [] {}, ask(std::nullopt, uuid(99)), Job::retryMessage},
        {"revision that does not exist", [] {}, ask(uuid(98)), "<any>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The resets come before the row's own arrangement, which would otherwise be overwritten.
        // Removing the record lets the last check tell whether this row wrote one.
        writeMeeting();
        install.runScenario(R"({"log":")" + install.log() + R"(","segments":)" + kSegments + "}");
        fs::remove(meeting() / "meeting-speakers.json");
        row.arrange();
        std::optional<MeetingSpeakersError> failure;
        // The row's position gives ids 60 to 65. This works because the loop variable is a
        // reference into the vector and not a copy.
        auto job = makeJob(row.request, 60 + static_cast<int>(&row - rows.data()));
        // runJob would keep only the message, and the unavailable flag is checked here as well.
        try {
            job->begin();
        } catch (const MeetingSpeakersError& error) {
            failure = error;
        }
        ASSERT_TRUE(job->waitUntilDone(Gate::Clock::now() + std::chrono::seconds(60)));
        if (row.message.empty()) {
            EXPECT_EQ(failure ? failure->message() : "", "");
            EXPECT_EQ(textAt(lastAttempt(), {"status"}), "completed");
            continue;
        }
        ASSERT_TRUE(failure);
        if (row.message != "<any>") {
            EXPECT_EQ(failure->message(), row.message);
        }
        // Only the missing runtime counts as unavailable; the other refusals concern the request
        // or the meeting.
        EXPECT_EQ(failure->unavailable(), row.unavailable);
        // A refused preparation writes no attempt.
        EXPECT_FALSE(fs::exists(meeting() / "meeting-speakers.json"));
    }
}

TEST_F(MeetingSpeakersJobTest, InputDurationsAreRoundedUpToSixteenthsAndTheLatestEndWins) {
    // 48,001 frames at 48 kHz: 1000.0208 ms, stored as 1000.0625; the
    // microphone lasts exactly 1000 ms.
    writeMeeting(48'001, 500);
    EXPECT_EQ(runJob(makeJob()), "");
    const JSValue input = *lastAttempt()["input"];
    // 48,001 frames are 16,000.33 sixteenths of a millisecond, rounded up to 16,001, or 1000.0625
    // ms. With the offset of 500 this track ends at 1500.0625, later than the microphone at 1000,
    // so its end is the duration of the whole input.
    EXPECT_EQ(textAt(input, {"durationMs"}), "1500.0625");
    const auto& tracks = *input["tracks"]->array();
    EXPECT_EQ(textAt(tracks[0], {"durationMs"}), "1000");
    EXPECT_EQ(textAt(tracks[1], {"durationMs"}), "1000.0625");
    EXPECT_EQ(textAt(tracks[1], {"offsetMs"}), "500");
    EXPECT_EQ(tracks[1].object()->keys(),
              (std::vector<std::string>{"id", "source", "sha256", "offsetMs", "durationMs"}));
}

TEST_F(MeetingSpeakersJobTest, RetriesReuseCompletedSourcesAndRetireLeftovers) {
    // A completed attempt, then one whose computer audio fails: incomplete,
    // with the microphone result kept.
    EXPECT_EQ(runJob(makeJob(ask(), 49)), "");
    runtime->scripts["system-audio"].fail = SpeakerRuntimeError("helper crashed");
    EXPECT_EQ(runJob(makeJob(ask(), 50)), "");
    ASSERT_EQ(textAt(lastAttempt(), {"status"}), "incomplete");
    // Kept to show later that the retry takes over this very result and does not make a new one.
    const std::string micResult = textAt((*lastAttempt()["results"]->array())[0], {"id"});
    // Without its script the computer audio can succeed, and with the list emptied it will show
    // the retry's own runs alone.
    runtime->scripts.clear();
    runtime->runs.clear();

    // Retrying the completed attempt or an unknown one is refused.
    EXPECT_EQ(runJob(makeJob(ask(std::nullopt, uuid(49)), 52)), Job::retryMessage);
    EXPECT_EQ(runJob(makeJob(ask(std::nullopt, uuid(97)), 52)), Job::retryMessage);
    JSValue placed;

    // A leftover processing attempt of an earlier job is retired first.
    placed = record();
    // Attempt 50 serves as a template. The changes below give it the look of one still running: no
    // finish time, no message, no results, and no source counted as completed.
    JSValue leftover = (*placed["attempts"]->array())[1];
    leftover.object()->set("id", JSValue(uuid(53)));
    leftover.object()->set("status", JSValue("processing"));
    leftover.object()->set("finishedAt", JSValue(nullptr));
    leftover.object()->set("message", std::nullopt);
    leftover.object()->set("results", JSValue(JSValue::Array{}));
    leftover.object()->set("recovery", JSObject{{"schemaVersion", JSValue(1)},
                                                {"configurationSha256", JSValue(fluid->configurationSha256())},
                                                {"reusedSources", JSValue(JSValue::Array{})},
                                                {"sourceFailures", JSValue(JSValue::Array{})}});
    // The progress object is copied, changed and set back, which keeps its other fields.
    JSObject progress = *leftover["progress"]->object();
    progress.set("completedSources", JSValue(0));
    leftover.object()->set("progress", JSValue(progress));
    placed.object()->get("attempts")->array()->push_back(leftover);
    placeRecord(placed);

    // The retry of the incomplete attempt reuses the microphone result.
    EXPECT_EQ(runJob(makeJob(ask(std::nullopt, uuid(50)), 54)), "");
    const JSValue after = record();
    const auto& attempts = *after["attempts"]->array();
    // 49, 50, the leftover 53 and the retry 54; the two refused retries left nothing behind.
    ASSERT_EQ(attempts.size(), 4u);
    EXPECT_EQ(textAt(attempts[2], {"status"}), "interrupted");
    EXPECT_EQ(textAt(attempts[2], {"message"}), Job::interruptedMessage);
    // Retiring fills in the finish time, which was null when the leftover was placed.
    EXPECT_NE(textAt(attempts[2], {"finishedAt"}), "null");
    const JSValue& retry = attempts[3];
    EXPECT_EQ(textAt(retry, {"status"}), "completed");
    EXPECT_EQ(textAt(retry, {"recovery", "retryOf"}), uuid(50));
    // A reused source names the attempt and the result it was taken from, so the origin can be
    // traced.
    EXPECT_EQ(textAt(retry, {"recovery", "reusedSources"}),
              JSValue(JSValue::Array{JSObject{{"source", JSValue("microphone")},
                                              {"attemptId", JSValue(uuid(50))},
                                              {"resultId", JSValue(micResult)}}})
                  .compact());
    // The taken-over result keeps its id and its place before the new one.
    EXPECT_EQ(textAt((*retry["results"]->array())[0], {"id"}), micResult);
    EXPECT_EQ(retry["results"]->array()->size(), 2u);
    // The helper ran for the source that had failed and not again for the microphone.
    EXPECT_EQ(runtime->runs, (std::vector<std::string>{"system-audio"}));

    // An attempt whose every source is reusable: no spool, no run, completed.
    placed = record();
    // A copy of attempt 54, which holds completed results for both sources. Its status becomes
    // failed, since a completed attempt could not be retried.
    JSValue failed = placed["attempts"]->array()->back();
    failed.object()->set("id", JSValue(uuid(55)));
    failed.object()->set("status", JSValue("failed"));
    failed.object()->set("message", JSValue(Job::couldNotFinishMessage));
    failed.object()->set("recovery", JSObject{{"schemaVersion", JSValue(1)},
                                              {"configurationSha256", JSValue(fluid->configurationSha256())},
                                              {"reusedSources", JSValue(JSValue::Array{})},
                                              {"sourceFailures", JSValue(JSValue::Array{})}});
    placed.object()->get("attempts")->array()->push_back(failed);
    placeRecord(placed);
    runtime->runs.clear();
    EXPECT_EQ(runJob(makeJob(ask(std::nullopt, uuid(55)), 56)), "");
    EXPECT_EQ(textAt(lastAttempt(), {"status"}), "completed");
    // Reused sources count as completed, so the total is 2 although nothing ran.
    EXPECT_EQ(textAt(lastAttempt(), {"progress", "completedSources"}), "2");
    EXPECT_EQ(lastAttempt()["recovery"]->object()->get("reusedSources")->array()->size(), 2u);
    EXPECT_TRUE(runtime->runs.empty());

    // After a transcript change nothing is reusable.
    writeTranscript(true, "Hello again");
    // The retry of attempt 55 is still accepted. What changes is that its results no longer fit
    // the transcript, so both sources run again.
    runtime->runs.clear();
    EXPECT_EQ(runJob(makeJob(ask(std::nullopt, uuid(55)), 57)), "");
    EXPECT_EQ(textAt(lastAttempt(), {"recovery", "reusedSources"}), "[]");
    EXPECT_EQ(runtime->runs, (std::vector<std::string>{"microphone", "system-audio"}));
}

// --- Analysis ---

TEST_F(MeetingSpeakersJobTest, AnalysisOutcomes) {
    // Declared before the rows because their scripts capture it by reference; it is filled in the
    // loop, before the job begins.
    std::shared_ptr<Job> current;
    struct Row {
        const char* name;
        std::function<void(std::map<std::string, SourceScript>&)> script;
        std::string status;
        std::string message;
        // Counts the results stored, whatever their status, while the message counts completed
        // sources only. An incomplete microphone result beside a completed second one gives 2
        // results and the message "1 of 2".
        std::size_t results;
        std::string sourceFailures = "[]";
        double timeoutSeconds = 1800;
        std::string limit = Job::shortLimitMessage;
    };
    const auto timeOut = [this, &current] {
        // Three hours exceed both limits in the table, 1,800 s and 7,200 s.
        clock->advanceBy(std::chrono::hours(3));
        // Waits until the cancellation has reached the job. Without this the source could finish
        // before the time limit takes effect, and the outcome would depend on timing.
        EXPECT_TRUE(testing::cameWithin([&] { return current->cancellation().isCancelled(); },
                                        "the time limit to cancel the job"));
    };
    const std::string cancelled = Job::cancelledMessage;
    const std::string failed = Job::couldNotFinishMessage;
    const std::vector<Row> rows = {
        {"second source fails after the first completed",
         [](auto& s) { s["system-audio"].fail = SpeakerRuntimeError("helper crashed"); }, "incomplete",
         Job::incompleteMessage(1, 2), 1},
        {"blocked runtime with no result",
         [](auto& s) { s["microphone"].fail = SpeakerRuntimeError("no", false, true); }, "unavailable", failed, 0},
        {"first result failed with nothing completed", [](auto& s) { s["microphone"].status = "failed"; }, "failed",
         failed, 1},
        {"incomplete first result, second runs", [](auto& s) { s["microphone"].status = "incomplete"; }, "incomplete",
         Job::incompleteMessage(1, 2), 2, R"([{"source":"microphone","code":"source-incomplete-result"}])"},
        {"incomplete first, failing second",
         [](auto& s) {
             // The incomplete result is stored, while the thrown failure leaves none. That makes 1
             // result with 0 of 2 sources completed.
             s["microphone"].status = "incomplete";
             s["system-audio"].fail = SpeakerRuntimeError("helper crashed");
         },
         "incomplete", Job::incompleteMessage(0, 2), 1,
         R"([{"source":"microphone","code":"source-incomplete-result"}])"},
        {"cancelled result", [](auto& s) { s["system-audio"].status = "cancelled"; }, "cancelled", cancelled, 2},
        {"cancel while the second source runs", [&](auto& s) { s["system-audio"].before = [&] { current->cancel(); }; },
         "cancelled", cancelled, 1},
        {"time-out while running", [&](auto& s) { s["microphone"].before = timeOut; }, "failed", Job::shortLimitMessage,
         0},
        {"time-out on the long limit", [&](auto& s) { s["system-audio"].before = timeOut; }, "failed",
         Job::longLimitMessage, 1, "[]", 7200, Job::longLimitMessage},
        {"transcript rewritten under the job",
         [&](auto& s) { s["microphone"].before = [&] { writeTranscript(true, "Changed"); }; }, "failed", failed, 1},
        {"saved audio rewritten under the job",
         [&](auto& s) { s["microphone"].before = [&] { writeMeeting(48'000, 250); }; }, "failed", failed, 1},
        {"stop-preparation after hand-off changes nothing",
         [&](auto& s) { s["microphone"].before = [&] { current->stopPreparation(); }; }, "completed", "", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Some rows rewrite the transcript or the audio, so each row starts from a restored
        // meeting and no record.
        writeMeeting();
        fs::remove(meeting() / "meeting-speakers.json");
        runtime->scripts.clear();
        row.script(runtime->scripts);
        ending = {};
        // Set before begin(), because the scripts reach the job through this variable. The number
        // 50 can be used again since the record was removed.
        current = makeJob(ask(), 50, row.timeoutSeconds, row.limit);
        EXPECT_EQ(runJob(current), "");
        const JSValue attempt = lastAttempt();
        EXPECT_EQ(textAt(attempt, {"status"}), row.status);
        // A completed attempt has no message, which textAt shows as "<absent>".
        EXPECT_EQ(textAt(attempt, {"message"}), row.message.empty() ? "<absent>" : row.message);
        EXPECT_EQ(attempt["results"]->array()->size(), row.results);
        EXPECT_EQ(textAt(attempt, {"recovery", "sourceFailures"}), row.sourceFailures);
        EXPECT_EQ(ending.calls, 1);
        ASSERT_TRUE(ending.attempt);
        EXPECT_EQ(*ending.attempt, attempt);
        EXPECT_TRUE(fs::is_empty(install.scratch()));
        current.reset();
    }
}

// The terminal step's overrides, reached through the file system under the
// job after the last source was analysed.
TEST_F(MeetingSpeakersJobTest, TerminalStepOverrides) {
    struct Row {
        const char* name;
        // Runs for each file operation once armed. The counter belongs to the row's run and starts
        // at 0.
        std::function<void(Job&, const std::string& operation, const std::string& target, int& reads)> hook;
        std::string status;
        std::string message;
    };
    const std::vector<Row> rows = {
        // The terminal write reads the record (the second read after the
        // last run): a cancel there beats the decision "completed".
        {"cancel between the decision and its write",
         [](Job& job, const std::string& operation, const std::string& target, int& reads) {
             // The counter moves only when both earlier conditions hold, so opening another file
             // does not count. Comparing with 2 cancels once, even if the record is read again
             // later.
             if (operation == "openRead" && target.ends_with("/meeting-speakers.json") && ++reads == 2) job.cancel();
         },
         "cancelled", Job::cancelledMessage},
        {"spool removal fails",
         [](Job&, const std::string& operation, const std::string& target, int&) {
             // Throwing from the hook makes the removal fail with a file error, limited to the
             // job's own spool folder so that other removals work.
             if (operation == "removeDirectory" && target.find("/speaker-audio-") != std::string::npos) {
                 throw CoreFileError(CoreFileError::unavailable);
             }
         },
         "failed", Job::cleanupMessage},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(meeting() / "meeting-speakers.json");
        ending = {};
        auto job = makeJob();
        // Set when the computer audio starts, so the reads and writes of preparation and of the
        // first source are neither counted nor disturbed. It is set on the job thread, hence
        // atomic.
        std::atomic<bool> armed{false};
        int reads = 0;
        files->hook = [&](const std::string& operation, const std::string& target) {
            if (armed.load()) row.hook(*job, operation, target, reads);
        };
        runtime->scripts["system-audio"].before = [&] { armed = true; };
        EXPECT_EQ(runJob(job), "");
        // The hook refers to locals of this round and must be gone before they are.
        files->hook = {};
        const JSValue attempt = lastAttempt();
        EXPECT_EQ(textAt(attempt, {"status"}), row.status);
        EXPECT_EQ(textAt(attempt, {"message"}), row.message);
        // The override changes status and message; both results are kept.
        EXPECT_EQ(attempt["results"]->array()->size(), 2u);
        EXPECT_EQ(ending.calls, 1);
        // The row whose removal fails leaves its spool on the disk, so the folder is emptied by
        // hand for the next round.
        for (const auto& entry : fs::directory_iterator(install.scratch())) fs::remove_all(entry.path());
    }
}

TEST_F(MeetingSpeakersJobTest, AnotherWriterRetiringTheAttemptLeavesNoFinalAttempt) {
    // Must exist before the job runs, since the event is looked up in it afterwards.
    testing::CapturedLog log;
    runtime->scripts["microphone"].before = [this] {
        // Called in the middle of the run, this marks the job's own processing attempt as
        // interrupted. When the job then wants to write its end, the attempt is no longer open.
        Job::retireOrphans(*store, kMeeting, 1'772'370'000'000, [] { return std::nullopt; });
    };
    EXPECT_EQ(runJob(makeJob()), "");
    EXPECT_EQ(textAt(lastAttempt(), {"status"}), "interrupted");
    EXPECT_EQ(ending.calls, 1);
    // The end is still reported once, but without an attempt, because the final state on the disk
    // is not the job's own.
    EXPECT_FALSE(ending.attempt);
    const auto events = log.events("speakers_terminal_persistence_failed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].size(), 2u);  // event and level only
    EXPECT_EQ(*events[0].at("level").string(), "warn");
}

TEST_F(MeetingSpeakersJobTest, StopsDuringPreparationEndTheAttemptCancelled) {
    // The retirement read runs after the attempt check: stop from the
    // runtime's availability, which preparation asks before inspecting.
    std::shared_ptr<Job> job;
    // Passes each call on to the runtime inside, with an optional action before the configuration
    // digest is given.
    struct StoppingRuntime final : SpeakerRuntime {
        std::shared_ptr<SpeakerRuntime> inner;
        std::function<void()> onConfiguration;
        std::string providerId() const override { return inner->providerId(); }
        SpeakerAvailability availability() override { return inner->availability(); }
        std::string configurationSha256() override {
            // Runs before the answer, so the job is already stopped when it receives the digest.
            // An empty function is skipped.
            if (onConfiguration) onConfiguration();
            return inner->configurationSha256();
        }
        JSValue diarize(const std::string& id, const JSValue& input, SpeakerCancellation& c,
                        const std::function<void(const std::string&)>& p, const SpeakerAudioWriter& w) override {
            return inner->diarize(id, input, c, p, w);
        }
    };
    auto stopping = std::make_shared<StoppingRuntime>();
    stopping->inner = runtime;
    SpeakerJobContext stopContext = context();
    // Changes this copy only; the fixture's runtime stays in use for the second job. As makeJob
    // builds its own context, this job is constructed directly.
    stopContext.runtime = stopping;
    // Stopping at the first configuration question comes before the attempt
    // is written: nothing is stored.
    job = std::make_shared<Job>(
        uuid(80), ask(), stopContext, 1800, [](Job&) {},
        [this](Job&, const std::optional<JSValue>& attempt) {
            ++ending.calls;
            ending.attempt = attempt;
        });
    // Set after the job exists, since the action calls it.
    stopping->onConfiguration = [&] { job->stopPreparation(); };
    EXPECT_EQ(runJob(job), Job::couldNotFinishMessage);
    // No attempt was written yet, so there is none to end as cancelled, and the end callback below
    // gets an empty one.
    EXPECT_FALSE(fs::exists(meeting() / "meeting-speakers.json"));
    EXPECT_EQ(ending.calls, 1);
    EXPECT_FALSE(ending.attempt);

    // Stopping while the spool is made (after the attempt was written) ends
    // the attempt cancelled without a hand-off.
    stopping->onConfiguration = {};
    ending = {};
    // This job runs on the fixture's own runtime; the stop now comes from the file system hook.
    job = makeJob(ask(), 81);
    std::atomic<bool> stopped{false};
    files->hook = [&](const std::string& operation, const std::string& target) {
        // The exchange is evaluated last, so the first folder made inside the scratch directory
        // triggers the stop and later ones do not.
        if (operation == "createDirectory" && target.find("speaker-scratch/") != std::string::npos &&
            !stopped.exchange(true)) {
            job->stopPreparation();
        }
    };
    EXPECT_EQ(runJob(job), Job::couldNotFinishMessage);
    files->hook = {};
    EXPECT_TRUE(stopped.load());
    // The caller gets a refusal from begin(), but the attempt was already stored and has to be
    // closed, here as cancelled.
    EXPECT_EQ(textAt(lastAttempt(), {"status"}), "cancelled");
    EXPECT_EQ(textAt(lastAttempt(), {"message"}), Job::cancelledMessage);
    // Covers job 81 alone, because job 80 was given an empty hand-off callback of its own.
    EXPECT_EQ(handOffs.load(), 0);
    EXPECT_EQ(ending.calls, 1);
    ASSERT_TRUE(ending.attempt);
    EXPECT_TRUE(fs::is_empty(install.scratch()));
}

TEST_F(MeetingSpeakersJobTest, RacingStopsEndTheJobOnce) {
    // The stop moves through the job's course: after 0, 30 and 60 ms by cancel, after 15, 45 and
    // 75 ms by stopPreparation. Where it lands depends on the machine, so the checks hold for any
    // outcome.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        fs::remove(meeting() / "meeting-speakers.json");
        ending = {};
        auto job = makeJob(ask(), 90 + round);
        // The job is captured by value, so the thread keeps it alive; the rest is captured by
        // reference, which needs the join below.
        std::thread stopper([&, job] {
            std::this_thread::sleep_for(std::chrono::milliseconds(round * 15));
            if (round % 2 == 0) {
                job->cancel();
            } else {
                job->stopPreparation();
            }
        });
        // The text is ignored, since the stop may come early enough for a refusal or too late for
        // one.
        runJob(job);
        // Joined before the checks and before the round number changes, which the thread reads by
        // reference.
        stopper.join();
        EXPECT_EQ(ending.calls, 1);
        // A stop before the attempt was written leaves no record, which is a valid end as well.
        if (fs::exists(meeting() / "meeting-speakers.json")) {
            const std::string status = textAt(lastAttempt(), {"status"});
            // However the race goes, an attempt must not stay open once its job has ended.
            EXPECT_NE(status, "processing");
            if (ending.attempt) {
                EXPECT_EQ(*ending.attempt, lastAttempt());
            }
        }
    }
}

}  // namespace
}  // namespace orvane::speaker_job_tests
