#include "CoreDomain/Recording/RecordingController.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Ports/CoreFolderClaim.hpp"
#include "CoreDomain/Recording/RecordingRig.hpp"
#include "CoreDomain/Recording/RecordingStartPlan.hpp"
#include "CoreDomain/Transcripts/LiveTranscriptLines.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "support/BoundedWaits.hpp"
#include "support/WaitUntil.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Answer;
using test::RecordingRig;

using test::captureDouble;
using test::speechDouble;

std::string repeat(const std::string& piece, int count) {
    std::string text;
    for (int index = 0; index < count; ++index) text += piece;
    return text;
}

RecordingStartRequest baseRequest() {
    return RecordingStartRequest("Weekly sync", WirePresence<RecordingStartRequestTitleOrigin>(),
                                 RecordingStartRequestCaptureMode::allSystem,
                                 WirePresence<RememberedRecordingApplication>(), WirePresence<std::string>(),
                                 WirePresence<std::string>(), "/recordings");
}

TEST(RecordingStartPlan, ValidationRules) {
    struct Case {
        std::string name;
        std::function<void(RecordingStartRequest&)> change;
        std::string refusal;  // empty: accepted
    };
    const std::string title = "Recording title must be between 1 and 200 characters.";
    const std::string mismatch = "The recording mode and capture target do not match.";
    const std::string target = "Invalid recording capture target.";
    const std::string locale = "Choose a valid transcription language.";
    const std::string directory = "The library directory must be an absolute path.";
    const auto selectedApp = [](std::string id, std::string name) {
        return [id, name](RecordingStartRequest& r) {
            r.captureMode = RecordingStartRequestCaptureMode::selectedApp;
            r.captureTarget = RememberedRecordingApplication(id, name);
        };
    };
    const std::vector<Case> cases = {
        {"200 single-grapheme emoji", [](auto& r) { r.title = repeat("\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD", 200); }, ""},
        {"201 emoji", [](auto& r) { r.title = repeat("\xF0\x9F\x91\x8B", 201); }, title},
        {"blank title", [](auto& r) { r.title = " \n"; }, title},
        {"a bell inside the title", [](auto& r) { r.title = "Sync\x07 notes"; }, title},
        {"selected-app without a target",
         [](auto& r) { r.captureMode = RecordingStartRequestCaptureMode::selectedApp; }, mismatch},
        {"all-system with a target",
         [](auto& r) { r.captureTarget = RememberedRecordingApplication("us.zoom.xos", "Zoom"); }, mismatch},
        {"a target name ending in a line break", selectedApp("us.zoom.xos", "Zoom\n"), target},
        {"a target id that reads as an option", selectedApp("--all-system", "Zoom"), target},
        {"a valid target", selectedApp("us.zoom.xos", "Zoom"), ""},
        {"a blank microphone", [](auto& r) { r.microphoneId = std::string("  "); }, "Invalid microphone."},
        {"a 65-unit locale", [](auto& r) { r.transcriptionLocale = "en-" + std::string(62, 'a'); }, locale},
        {"an unknown locale", [](auto& r) { r.transcriptionLocale = std::string("not a locale"); }, locale},
        {"a relative directory", [](auto& r) { r.libraryDirectory = "rel/x"; }, directory},
        {"a . piece", [](auto& r) { r.libraryDirectory = "/a/./b"; }, directory},
        {"a .. piece", [](auto& r) { r.libraryDirectory = "/a/../b"; }, directory},
        {"a home-relative directory", [](auto& r) { r.libraryDirectory = "~/x"; }, directory},
        {"a NUL inside", [](auto& r) { r.libraryDirectory = std::string("/a\0b", 4); }, directory},
        {"a doubled slash", [](auto& r) { r.libraryDirectory = "/a//b"; }, ""},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        RecordingStartRequest request = baseRequest();
        testCase.change(request);
        try {
            const RecordingStartPlan plan(request);
            EXPECT_EQ(testCase.refusal, "");
        } catch (const RecordingError& error) {
            EXPECT_EQ(error.message(), testCase.refusal);
            EXPECT_EQ(error.rpcCode(), -32602);
        }
    }

    RecordingStartRequest padded = baseRequest();
    padded.title = "  Board review\n";
    padded.transcriptionLocale = std::string("en-US");
    const RecordingStartPlan plan(padded);
    EXPECT_EQ(plan.title, "Board review");
    EXPECT_EQ(plan.titleOrigin, RecordingArtifactTitleOrigin::unknown);
    EXPECT_EQ(plan.transcriptionLocale, "en-US");
}

TEST(RecordingController, DiagnosticsAndEndedMessages) {
    struct Case {
        OpenedMicrophone opened;
        std::optional<std::string> label;
        std::optional<std::int64_t> rate;
        std::optional<std::int64_t> channels;
    };
    const std::vector<Case> cases = {
        {{" Studio mic ", 384'000, 32}, "Studio mic", 384'000, 32},
        {{"   ", 384'001, 33}, std::nullopt, std::nullopt, std::nullopt},
        {{"Mic\x01", 0, 0}, std::nullopt, std::nullopt, std::nullopt},
        {{repeat("a", 201), 1, 1}, std::nullopt, 1, 1},
    };
    for (const Case& testCase : cases) {
        const auto diagnostics = RecordingController::diagnostics(testCase.opened);
        EXPECT_EQ(diagnostics.label.isPresent() ? std::optional(diagnostics.label.value()) : std::nullopt,
                  testCase.label);
        EXPECT_EQ(diagnostics.sampleRate.isPresent() ? std::optional(diagnostics.sampleRate.value()) : std::nullopt,
                  testCase.rate);
        EXPECT_EQ(diagnostics.channels.isPresent() ? std::optional(diagnostics.channels.value()) : std::nullopt,
                  testCase.channels);
        EXPECT_FALSE(diagnostics.echoCancellation);
    }

    const std::string fallback = "Recording stopped unexpectedly. Partial audio has been kept.";
    EXPECT_EQ(RecordingController::endedMessage(repeat("x", 2'500)), repeat("x", 2'000));
    EXPECT_EQ(RecordingController::endedMessage(repeat("x", 2'000)), repeat("x", 2'000));
    EXPECT_EQ(RecordingController::endedMessage(" \n\t "), fallback);
    EXPECT_EQ(RecordingController::endedMessage(""), fallback);
    // A character of two units that would end at unit 2,001 is left out whole.
    EXPECT_EQ(RecordingController::endedMessage(repeat("x", 1'999) + "\xF0\x9F\x91\x8B"), repeat("x", 1'999));
}

TEST(RecordingController, RecordsWithTheFixtureMicrophoneAndTheDoubles) {
    RecordingRig rig(captureDouble, speechDouble, true);
    rig.countLiveCleanups();
    const Answer started = rig.start(rig.request("en-US"));
    ASSERT_TRUE(started.result) << started.message;
    const std::string id = RecordingRig::sessionIdOf(started);
    EXPECT_EQ(*(*started.result)["libraryPath"]->string(), rig.library.path().string());
    EXPECT_EQ(*(*started.result)["startedAt"]->string(), "2026-01-02T10:00:00.000Z");
    EXPECT_EQ(rig.liveCleanups, 1);

    EXPECT_TRUE(fs::exists(rig.folder(id) / "microphone.webm.partial"));
    EXPECT_TRUE(fs::exists(rig.folder(id) / "system-audio.wav.partial"));
    const JSValue manifest = rig.manifest(id);
    EXPECT_EQ(*manifest["status"]->string(), "recording");
    EXPECT_EQ(*manifest["startedAt"]->string(), "2026-01-02T10:00:00.000Z");
    EXPECT_EQ(*manifest["titleOrigin"]->string(), "unknown");

    const Answer second = rig.start(rig.request());
    EXPECT_EQ(second.message, "Orvane already has an active recording.");
    EXPECT_EQ(second.code, -32000);

    ASSERT_TRUE(rig.waitSent("recording.levels", 3));
    ASSERT_FALSE(rig.waitSpeechLog("audio microphone").empty());
    rig.now = RecordingRig::startedAtMs + 5'000;

    const Answer stopped = rig.stop(id);
    ASSERT_TRUE(stopped.result) << stopped.message;
    const JSONValue& artifact = *stopped.result;
    EXPECT_EQ(*artifact["durationMs"]->number(), 5'000);
    EXPECT_EQ(*artifact["titleOrigin"]->string(), "unknown");
    EXPECT_EQ(*(*artifact["transcript"])["status"]->string(), "completed");
    EXPECT_TRUE(fs::exists(rig.folder(id) / "microphone.webm"));
    EXPECT_TRUE(fs::exists(rig.folder(id) / "transcript.json"));
    EXPECT_EQ(*rig.manifest(id)["status"]->string(), "completed");

    const Answer again = rig.stop(id);
    EXPECT_EQ(again.message, "The recording session is not active.");

    // Every event followed its notification.
    std::lock_guard guard(rig.lock);
    EXPECT_FALSE(rig.events.empty());
}

TEST(RecordingController, LiveTranscriptionAndLiveCleanupFollowTheLocaleAndTheRate) {
    {
        RecordingRig rig(captureDouble, speechDouble);
        rig.countLiveCleanups();
        const Answer started = rig.start(rig.request());
        ASSERT_TRUE(started.result) << started.message;
        const std::string id = RecordingRig::sessionIdOf(started);
        const Answer stopped = rig.stop(id);
        ASSERT_TRUE(stopped.result) << stopped.message;
        EXPECT_EQ((*stopped.result)["transcript"], nullptr);
        EXPECT_TRUE(rig.speech.log().empty());
        EXPECT_FALSE(fs::exists(rig.folder(id) / "transcript.json"));
        EXPECT_EQ(rig.liveCleanups, 0);
    }
    {
        RecordingRig rig(captureDouble, speechDouble);
        rig.countLiveCleanups();
        rig.captureSteps(
            R"([{"started": {"captureStartedAtMs": 1767348000000, "sampleRate": 44100, "channels": 1}},)"
            R"( {"silence": {"frames": 44100}}, {"audio": {"frames": 441}}, {"awaitStop": {}}, {"stopped": {}}])");
        const Answer started = rig.start(rig.request("en-US"));
        ASSERT_TRUE(started.result) << started.message;
        // Frame 44,100 of a 44,100 Hz stream is one second in.
        const auto lines = rig.waitSpeechLog("audio system-audio");
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.front().find(" 44100 1 1000.0 "), std::string::npos) << lines.front();
        EXPECT_EQ(rig.liveCleanups, 0);
        ASSERT_TRUE(rig.stop(RecordingRig::sessionIdOf(started)).result);
    }
}

TEST(RecordingController, MicrophoneAudioFlow) {
    RecordingRig rig(captureDouble, speechDouble);
    rig.captureSteps(R"([{"started": {"captureStartedAtMs": 1767348000000}}, {"awaitStop": {}}, {"stopped": {}}])");
    rig.now = RecordingRig::startedAtMs + 1'500;
    const Answer started = rig.start(rig.request("en-US"));
    ASSERT_TRUE(started.result) << started.message;
    const std::string id = RecordingRig::sessionIdOf(started);
    const MicrophoneSink sink = rig.script->currentSink();
    const std::size_t ticksBefore = rig.sent("recording.levels").size();

    // PCM frame 480 with an offset of 1,500 ms is frame 72,480, 1,510 ms in.
    MicrophoneAudio pcm;
    pcm.pcm.assign(960, 0);
    pcm.pcmStartFrame = 480;
    pcm.peak = 1.5f;
    sink.audio(pcm);
    const auto lines = rig.waitSpeechLog("audio microphone");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find(" 48000 1 1510.0 960"), std::string::npos) << lines.front();

    // A tick reports the peak since the last one: the PCM's is clamped. Ticks
    // run on the queue that writes the audio, so the tick that reports a
    // later peak comes after that audio's job, and its bytes are no longer
    // pending.
    const auto microphoneAt = [](double level) {
        return [level](const JSONValue& params) { return *params["microphone"]->number() == level; };
    };
    ASSERT_TRUE(rig.waitSentWhere("recording.levels", microphoneAt(1.0)));

    // Packets are stamped by count: the 101st opens a cluster at 2,000 ms.
    MicrophoneAudio packets;
    packets.packets.assign(101, std::vector<std::uint8_t>{0xF8, 0xFF, 0xFE});
    packets.peak = 0.25f;
    sink.audio(packets);
    ASSERT_TRUE(rig.waitSentWhere("recording.levels", microphoneAt(0.25)));
    // With nothing pending, exactly the limit is accepted.
    MicrophoneAudio limit;
    limit.pcm.assign(RecordingController::pendingMicrophoneLimit, 0);
    sink.audio(limit);

    const std::size_t ticksAfter = rig.sent("recording.levels").size();
    ASSERT_TRUE(rig.waitSent("recording.levels", std::max(ticksBefore + 3, ticksAfter + 2)));
    {
        const auto levels = rig.sent("recording.levels");
        EXPECT_EQ(*levels.back()["microphone"]->number(), 0.0);
        EXPECT_EQ(*levels.back()["systemAudio"]->number(), 0.0);
    }
    EXPECT_TRUE(rig.sent("recording.ended").empty());

    const Answer stopped = rig.stop(id);
    ASSERT_TRUE(stopped.result) << stopped.message;
    const std::string webm = test::readText(rig.folder(id) / "microphone.webm");
    // Cluster timecodes: 0x1F43B675, a size, then 0xE7 and the timecode.
    std::vector<int> timecodes;
    for (std::size_t at = webm.find("\x1F\x43\xB6\x75"); at != std::string::npos;
         at = webm.find("\x1F\x43\xB6\x75", at + 4)) {
        std::size_t cursor = at + 4;
        const auto first = static_cast<unsigned char>(webm[cursor]);
        int width = 1;
        while (width <= 8 && !(first & (0x80 >> (width - 1)))) ++width;
        cursor += static_cast<std::size_t>(width);
        ASSERT_EQ(static_cast<unsigned char>(webm[cursor]), 0xE7);
        const int length = static_cast<unsigned char>(webm[cursor + 1]) & 0x7F;
        int value = 0;
        for (int index = 0; index < length; ++index)
            value = value * 256 + static_cast<unsigned char>(webm[cursor + 2 + index]);
        timecodes.push_back(value);
    }
    EXPECT_EQ(timecodes, (std::vector<int>{0, 2000}));
}

TEST(RecordingController, PendingMicrophoneLimitEndsTheRecording) {
    RecordingRig rig(captureDouble, speechDouble);
    const Answer started = rig.start(rig.request());
    ASSERT_TRUE(started.result) << started.message;
    const std::string id = RecordingRig::sessionIdOf(started);
    MicrophoneAudio over;
    over.pcm.assign(RecordingController::pendingMicrophoneLimit + 1, 0);
    rig.script->currentSink().audio(over);
    ASSERT_TRUE(rig.waitSent("recording.ended", 1));
    const auto ended = rig.sent("recording.ended").front();
    EXPECT_EQ(*ended["source"]->string(), "microphone");
    EXPECT_EQ(*ended["message"]->string(),
              "Microphone audio could not be saved fast enough. The pending audio limit was reached; recording is "
              "incomplete.");
    EXPECT_EQ(rig.stop(id).message, "The recording session is not active.");
}

TEST(RecordingController, CaptureFailuresAreAnnouncedOnceAndTearDown) {
    {
        RecordingRig rig(captureDouble, speechDouble);
        const Answer started = rig.start(rig.request("en-US"));
        ASSERT_TRUE(started.result) << started.message;
        const std::string id = RecordingRig::sessionIdOf(started);
        const MicrophoneSink sink = rig.script->currentSink();
        sink.failed("The microphone was disconnected.");
        sink.failed("Again.");
        ASSERT_TRUE(rig.waitSent("recording.ended", 1));
        // The queued teardown writes the manifest as interrupted.
        EXPECT_TRUE(testing::cameWithin([&] { return *rig.manifest(id)["status"]->string() == "interrupted"; },
                                        "the manifest to be written as interrupted"));
        const auto ended = rig.sent("recording.ended");
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(*ended[0]["source"]->string(), "microphone");
        EXPECT_EQ(*ended[0]["message"]->string(), "The microphone was disconnected.");
        // The observer heard the same, once.
        std::lock_guard guard(rig.lock);
        std::vector<RecordingControllerEvent> endings;
        for (const auto& event : rig.events) {
            if (event.kind == RecordingControllerEvent::Kind::ended) endings.push_back(event);
        }
        ASSERT_EQ(endings.size(), 1u);
        EXPECT_EQ(endings[0].source, "microphone");
        EXPECT_EQ(endings[0].message, "The microphone was disconnected.");
    }
    {
        // The companion ends on its own: computer-audio failures carry no source.
        // It ends once the start has answered, however long the start took.
        RecordingRig rig(captureDouble, speechDouble);
        const fs::path exitNow = rig.capture.folder() / "exit";
        rig.captureSteps(R"([{"started": {"captureStartedAtMs": 1767348000000}}, {"awaitFile": ")" + exitNow.string() +
                         R"("}, {"exit": 3}])");
        const Answer started = rig.start(rig.request());
        ASSERT_TRUE(started.result) << started.message;
        std::ofstream(exitNow) << "";
        ASSERT_TRUE(rig.waitSent("recording.ended", 1));
        const auto ended = rig.sent("recording.ended").front();
        EXPECT_EQ(ended["source"], nullptr);
        EXPECT_FALSE(ended["message"]->string()->empty());
    }
}

TEST(RecordingController, StartFailuresAndInterruptions) {
    {
        // A capture failure during the start fails it with that failure's message
        // and leaves no transcript behind.
        RecordingRig rig(captureDouble, speechDouble);
        rig.script->failOnRecord = "The microphone stopped delivering audio.";
        const Answer started = rig.start(rig.request("en-US"));
        EXPECT_EQ(started.message, "The microphone stopped delivering audio.");
        EXPECT_EQ(started.code, -32000);
        const auto folders = std::vector<fs::directory_entry>(fs::directory_iterator(rig.library.path()), {});
        ASSERT_EQ(folders.size(), 1u);
        EXPECT_EQ(*rig.manifest(folders[0].path().filename())["status"]->string(), "interrupted");
        EXPECT_FALSE(fs::exists(folders[0].path() / "transcript.json"));
        EXPECT_TRUE(rig.sent("recording.ended").empty());
        // The controller is free again.
        rig.script->failOnRecord.reset();
        const Answer next = rig.start(rig.request());
        ASSERT_TRUE(next.result) << next.message;
        ASSERT_TRUE(rig.stop(RecordingRig::sessionIdOf(next)).result);
    }
    {
        // An interruption without an id refuses a waiting start before any microphone opens.
        RecordingRig rig(captureDouble, speechDouble);
        rig.captureSteps(R"([{"sleepMs": 60000}])");
        auto first = rig.startLater(rig.request());
        ASSERT_TRUE(testing::cameWithin([&] { return !rig.capture.log().empty(); }, "the capture to start"));
        auto waiting = rig.startLater(rig.request());
        EXPECT_EQ(*(*rig.interrupt(std::nullopt).result)["interrupted"]->boolean(), true);
        EXPECT_EQ(first.get().message, "Recording was cancelled.");
        const Answer refused = waiting.get();
        EXPECT_EQ(refused.message, "Recording was cancelled.");
        EXPECT_EQ(refused.code, -32000);
        EXPECT_EQ(rig.script->made, 1);
    }
    {
        RecordingRig rig(captureDouble, speechDouble);
        EXPECT_EQ(*(*rig.interrupt(std::string("unknown")).result)["interrupted"]->boolean(), false);
        const Answer started = rig.start(rig.request());
        ASSERT_TRUE(started.result) << started.message;
        const std::string id = RecordingRig::sessionIdOf(started);
        EXPECT_EQ(*(*rig.interrupt(std::string("unknown")).result)["interrupted"]->boolean(), false);
        EXPECT_TRUE(rig.controller->interruptNow(id));
        EXPECT_EQ(*rig.manifest(id)["status"]->string(), "interrupted");
        EXPECT_TRUE(fs::exists(rig.folder(id) / "microphone.webm.partial"));
        EXPECT_EQ(rig.stop(id).message, "The recording session is not active.");
    }
    {
        // A recordings folder below a plain file fails the start with the files' message.
        RecordingRig rig(captureDouble, speechDouble);
        { std::ofstream(rig.library.path() / "plain-file") << "x"; }
        const RecordingStartRequest request("Weekly sync", WirePresence<RecordingStartRequestTitleOrigin>(),
                                            RecordingStartRequestCaptureMode::allSystem,
                                            WirePresence<RememberedRecordingApplication>(), WirePresence<std::string>(),
                                            WirePresence<std::string>(),
                                            (rig.library.path() / "plain-file" / "recordings").string());
        const Answer started = rig.start(request);
        EXPECT_EQ(started.message,
                  "The recording files could not be created. Check that the recordings folder is available, then "
                  "start again.");
        EXPECT_EQ(started.code, -32000);
        const Answer next = rig.start(rig.request());
        ASSERT_TRUE(next.result) << next.message;
        ASSERT_TRUE(rig.stop(RecordingRig::sessionIdOf(next)).result);
    }
    {
        RecordingRig rig(captureDouble, speechDouble);
        rig.script->openFailure = "Orvane cannot use this microphone.";
        EXPECT_EQ(rig.start(rig.request()).message, "Orvane cannot use this microphone.");
        EXPECT_TRUE(fs::is_empty(rig.library.path()));
    }
}

TEST(RecordingController, AFailedCaptureStopKeepsPartialTracks) {
    RecordingRig rig(captureDouble, speechDouble);
    rig.captureSteps(R"([{"started": {"captureStartedAtMs": 1767348000000}}, {"awaitStop": {}}, {"exit": 3}])");
    const Answer started = rig.start(rig.request("en-US"));
    ASSERT_TRUE(started.result) << started.message;
    const std::string id = RecordingRig::sessionIdOf(started);
    const Answer stopped = rig.stop(id);
    ASSERT_FALSE(stopped.result);
    EXPECT_EQ(stopped.code, -32000);
    EXPECT_FALSE(stopped.message.empty());
    EXPECT_EQ(*rig.manifest(id)["status"]->string(), "interrupted");
    EXPECT_TRUE(fs::exists(rig.folder(id) / "microphone.webm.partial"));
    EXPECT_TRUE(fs::exists(rig.folder(id) / "system-audio.wav.partial"));
}

// The final lines of a saved transcript, none when there is none.
std::set<std::string> finalLines(const fs::path& transcript) {
    std::set<std::string> lines;
    if (!fs::exists(transcript)) return lines;
    const JSValue document = JSValue::parse(test::readText(transcript));
    for (const JSValue& segment : JSValue::arrayOrEmpty(document["segments"])) {
        if (segment["isFinal"] && segment["isFinal"]->boolean() == true) lines.insert(*segment["text"]->string());
    }
    return lines;
}

// The lines the renderer has been told are final so far.
std::set<std::string> announcedFinalLines(RecordingRig& rig) {
    std::set<std::string> lines;
    for (const JSONValue& params : rig.sent("recording.transcription")) {
        const JSONValue* event = params["event"];
        const JSONValue* segment = event ? (*event)["segment"] : nullptr;
        const JSONValue* isFinal = segment ? (*segment)["isFinal"] : nullptr;
        if (isFinal && isFinal->boolean() == std::optional(true)) lines.insert(*(*segment)["text"]->string());
    }
    return lines;
}

// A fresh store over the rig's library, read through `files`, its file clock
// ten seconds ahead: the folder's quiet, without the wait.
std::unique_ptr<MeetingLibraryStore> freshStore(const RecordingRig& rig, const CoreDirectoryFileSystem& files,
                                                std::function<double()> fileClock = {}) {
    const std::string root = rig.library.path().string();
    const auto clock = [] { return std::int64_t{1'772'370'000'000}; };
    const auto makeID = [] { return std::string("7d3f1c2a-5b8e-4f60-9a1d-2c4e6b8f0a13"); };
    auto revisions = std::make_shared<TranscriptRevisionStore>(root, files, clock, makeID);
    if (!fileClock) fileClock = [] { return RecordingEnvironment::wallClockMs() + 11'000.0; };
    return std::make_unique<MeetingLibraryStore>(root, files, revisions, clock, makeID, std::move(fileClock));
}

// A fresh store's entry of the rig's one meeting, read through `files`; null
// unless it lists exactly one.
JSValue listedAlone(const RecordingRig& rig, const CoreDirectoryFileSystem& files) {
    auto listing = freshStore(rig, files)->list({});
    if (listing.entries.size() != 1) return JSValue(nullptr);
    return std::move(listing.entries[0]);
}

// What a fresh store makes of the rig's one meeting once its folder has been
// quiet: listed with `status`, every line of `onDisk` read.
void expectListedWithLines(const RecordingRig& rig, const std::string& id, const std::string& status,
                           const std::set<std::string>& onDisk) {
    PosixCoreFileSystem files;
    const auto store = freshStore(rig, files);
    const auto listing = store->list({});
    ASSERT_EQ(listing.entries.size(), 1u);
    EXPECT_EQ(*listing.entries[0]["recordingStatus"]->string(), status);
    const MeetingRead read = store->read(id, "original", std::nullopt);
    const JSValue* saved = read.detail.get("transcript");
    ASSERT_TRUE(saved && saved->object()) << JSValue(read.detail).compact();
    std::set<std::string> lines;
    for (const JSValue& segment : JSValue::arrayOrEmpty((*saved)["segments"])) lines.insert(*segment["text"]->string());
    for (const std::string& line : onDisk) EXPECT_TRUE(lines.count(line)) << line;
}

// Whether the session let go of the rig's meeting folder: a stop whose writes
// fail answers before its session, still held by the threads it ends, lets go
// of the folder, and a store reading the folder meanwhile takes it for one
// still being recorded; a next core starts only once the killed one is gone.
::testing::AssertionResult letGoOfItsFolder(const RecordingRig& rig, const std::string& id) {
    PosixCoreFileSystem claims;
    return testing::cameWithin([&] { return CoreFolderClaim::take(claims, rig.folder(id).string()).has_value(); },
                               "the session to let go of its folder", 60s);
}

// The speech double's scenario of the stop tests: one line final before the
// stop, the other made final by it.
const char* const linesAroundTheStop =
    R"("run": {"steps": [{"ready": {}}, {"serve": {"segments": [)"
    R"({"id": "s1", "source": "system-audio", "startMs": 0, "endMs": 200, "text": "Before the stop.", "isFinal": true},)"
    R"({"id": "s2", "source": "system-audio", "startMs": 300, "endMs": 3600000, "text": "As it stops.", "isFinal": false}]}}]})";

// Starts a recording over linesAroundTheStop and waits until its first line
// is final on disk; its id, empty when it never got there.
std::string startedWithALineOnDisk(RecordingRig& rig) {
    rig.speech.scenario(linesAroundTheStop);
    const Answer started = rig.start(rig.request("en-US"));
    if (!started.result) {
        ADD_FAILURE() << started.message;
        return "";
    }
    const std::string id = RecordingRig::sessionIdOf(started);
    const fs::path transcript = rig.folder(id) / "transcript.json";
    for (int wait = 0; wait < 400 && finalLines(transcript).empty(); ++wait) std::this_thread::sleep_for(50ms);
    if (finalLines(transcript) != std::set<std::string>{"Before the stop."}) {
        ADD_FAILURE() << "the first line never reached the disk";
        return "";
    }
    return id;
}

// What moves or changes a file that a reader of the folder finds; writes
// into a temporary file are not seen until it is placed.
const std::set<std::string> stopPlacing = {"writeAt", "truncate", "rename", "renameExclusive", "link", "remove"};
// Every change a killed process no longer makes.
const std::set<std::string> stopChanging = {
    "write",  "writeAt",         "truncate",      "sync",    "rename",        "renameExclusive", "link",
    "remove", "createExclusive", "makeDirectory", "setMode", "openReadWrite", "openAppend"};

// Whether the folder's tracks are sealed and its transcript completed: all
// the recovery needs to settle it completed.
bool sealedAndCompleted(const RecordingRig& rig, const std::string& id) {
    const fs::path transcript = rig.folder(id) / "transcript.json";
    return fs::exists(rig.folder(id) / "microphone.webm") && fs::exists(rig.folder(id) / "system-audio.wav") &&
           *JSValue::parse(test::readText(transcript))["status"]->string() == "completed";
}

// A kill at each write of a stop in turn: the crash point lets the writes
// before it reach the disk and refuses every one after it, as a killed
// process makes none. The speech double makes its last line final as the
// stop arrives. A fresh store, once the folder has been quiet, lists the
// meeting and reads every final line that was on disk at that moment, and
// every line the renderer had been told was final. A stop that lacked only
// its manifest comes back completed, any other interrupted.
TEST(RecordingController, AStopKilledAtAnyOfItsWritesKeepsTheLinesOnDisk) {
    for (int crashAt = 0;; ++crashAt) {
        SCOPED_TRACE("crash before write " + std::to_string(crashAt));
        RecordingRig rig(captureDouble, speechDouble, true);
        const std::string id = startedWithALineOnDisk(rig);
        ASSERT_FALSE(id.empty());
        const fs::path transcript = rig.folder(id) / "transcript.json";

        std::mutex crashLock;
        int placed = 0;
        std::optional<std::string> crashed;
        std::set<std::string> onDisk;
        std::set<std::string> announced;
        // Tracks sealed and the transcript completed: only the manifest is missing.
        bool whole = false;
        rig.files->hook = [&](const std::string& operation, const std::string& target) {
            std::lock_guard guard(crashLock);
            if (!crashed && stopPlacing.count(operation) && placed++ == crashAt) {
                crashed = operation + " " + target;
                onDisk = finalLines(transcript);
                announced = announcedFinalLines(rig);
                whole = sealedAndCompleted(rig, id);
            }
            if (crashed && stopChanging.count(operation)) throw CoreFileError(CoreFileError::unavailable);
        };
        rig.now = RecordingRig::startedAtMs + 3'000;
        const Answer stopped = rig.stop(id);
        rig.files->hook = {};
        std::lock_guard crashGuard(crashLock);
        SCOPED_TRACE(crashed.value_or("no crash"));
        if (!crashed) {
            ASSERT_TRUE(stopped.result) << stopped.message;
            onDisk = finalLines(transcript);
            EXPECT_EQ(onDisk, (std::set<std::string>{"Before the stop.", "As it stops."}));
            announced = announcedFinalLines(rig);
            EXPECT_EQ(announced, onDisk);
        }
        EXPECT_TRUE(announced.count("Before the stop."));

        ASSERT_TRUE(letGoOfItsFolder(rig, id));
        const std::string status = crashed && !whole ? "interrupted" : "completed";
        expectListedWithLines(rig, id, status, onDisk);
        expectListedWithLines(rig, id, status, announced);
        if (!crashed) break;
    }
}

// A kill at each write to the record of final lines in turn: its making, each
// append and its removal once the stop's last save holds every line. The
// crash point lets the writes before it reach the disk and refuses every
// change after it. Each final line is told only once the record or
// "transcript.json" holds it, so a fresh store, once the folder has been
// quiet, reads every line the renderer had been told was final by then, and
// lets go of the record.
TEST(RecordingController, ARecordingKilledAtAnyWriteOfItsRecordOfFinalLinesKeepsEveryLineTold) {
    const std::vector<std::string> spoken = {"One.", "Two.", "Three.", "Four."};
    std::string segments;
    for (std::size_t at = 0; at < spoken.size(); ++at) {
        segments += std::string(at ? "," : "") + R"({"id": "r)" + std::to_string(at) +
                    R"(", "source": "system-audio", "startMs": )" + std::to_string(300 * at) + R"(, "endMs": )" +
                    std::to_string(300 * at + 200) + R"(, "text": ")" + spoken[at] + R"(", "isFinal": true})";
    }
    // The record's descriptor shows as a number: it is found by what it opens.
    const auto record = [](const std::string& target) {
        const std::string name = "/" + std::string(LiveTranscriptLines::fileName);
        if (target.find_first_not_of("0123456789") != std::string::npos) return target.ends_with(name);
        std::error_code ignored;
        return fs::read_symlink("/proc/self/fd/" + target, ignored).string().ends_with(name);
    };
    for (int crashAt = 0;; ++crashAt) {
        SCOPED_TRACE("crash before write " + std::to_string(crashAt) + " of the record");
        RecordingRig rig(captureDouble, speechDouble, true);
        rig.speech.scenario(R"("run": {"steps": [{"ready": {}}, {"serve": {"segments": [)" + segments + "]}}]}");
        std::mutex crashLock;
        std::condition_variable changed;
        int placed = 0;
        std::optional<std::string> crashed;
        std::set<std::string> announced;
        bool whole = false;
        std::string id;
        // Once the file is first in place, its whole-file writes wait as on
        // a busy disk until the kill or the stop: the lines told meanwhile
        // are held by the record alone.
        bool inPlace = false;
        bool stopping = false;
        rig.files->hook = [&](const std::string& operation, const std::string& target) {
            std::unique_lock guard(crashLock);
            if (operation == "rename" && target.ends_with("/transcript.json")) inPlace = true;
            if (inPlace && operation == "createExclusive" && target.find("/.transcript.json.") != std::string::npos)
                changed.wait_for(guard, 30s, [&] { return crashed || stopping; });
            if (!crashed && stopChanging.count(operation) && record(target) && placed++ == crashAt) {
                crashed = operation + " " + target;
                announced = announcedFinalLines(rig);
                whole = sealedAndCompleted(rig, id);
                changed.notify_all();
            }
            if (crashed && stopChanging.count(operation)) throw CoreFileError(CoreFileError::unavailable);
        };
        const Answer started = rig.start(rig.request("en-US"));
        ASSERT_TRUE(started.result) << started.message;
        {
            std::lock_guard guard(crashLock);
            id = RecordingRig::sessionIdOf(started);
        }
        const auto waiting = [&] {
            std::lock_guard guard(crashLock);
            return !crashed && announcedFinalLines(rig).size() < spoken.size();
        };
        for (int wait = 0; wait < 400 && waiting(); ++wait) std::this_thread::sleep_for(50ms);
        {
            std::lock_guard guard(crashLock);
            stopping = true;
            changed.notify_all();
        }
        rig.now = RecordingRig::startedAtMs + 3'000;
        const Answer stopped = rig.stop(id);
        rig.files->hook = {};
        std::lock_guard crashGuard(crashLock);
        SCOPED_TRACE(crashed.value_or("no crash"));
        if (!crashed) {
            ASSERT_TRUE(stopped.result) << stopped.message;
            announced = announcedFinalLines(rig);
            EXPECT_EQ(announced, std::set<std::string>(spoken.begin(), spoken.end()));
        }
        ASSERT_TRUE(letGoOfItsFolder(rig, id));
        const std::string status = crashed && !whole ? "interrupted" : "completed";
        if (announced.empty()) {
            // Killed before its first line was told: the transcript may not be in place yet.
            PosixCoreFileSystem files;
            EXPECT_EQ(JSValue::stringOr(listedAlone(rig, files)["recordingStatus"], ""), status);
        } else {
            expectListedWithLines(rig, id, status, announced);
        }
        EXPECT_FALSE(fs::exists(rig.folder(id) / std::string(LiveTranscriptLines::fileName)));
        if (!crashed) break;
        ASSERT_LT(crashAt, 50) << "the record is written more often than its lines";
    }
}

// A slow disk makes the stop's last save of the live transcript miss its
// limit: the stop commits its manifest without it, and a kill right after
// the manifest keeps the save from ever landing. A fresh store settles the
// transcript and reads every final line that was on disk.
TEST(RecordingController, AKillAfterTheManifestOfAStopWhoseLastTranscriptSaveIsLateKeepsTheLinesOnDisk) {
    RecordingRig rig(captureDouble, speechDouble, true);
    const std::string id = startedWithALineOnDisk(rig);
    ASSERT_FALSE(id.empty());
    const fs::path transcript = rig.folder(id) / "transcript.json";

    std::mutex crashLock;
    std::condition_variable changed;
    bool committed = false;
    int slowSaves = 0;
    std::set<std::string> onDisk;
    rig.files->hook = [&](const std::string& operation, const std::string& target) {
        std::unique_lock guard(crashLock);
        if (!committed && operation == "createExclusive" && target.find("/.transcript.json.") != std::string::npos) {
            // The save goes on only once the stop has given up waiting for it.
            ++slowSaves;
            changed.wait_for(guard, 60s, [&] { return committed; });
            --slowSaves;
            changed.notify_all();
        }
        if (committed && stopChanging.count(operation)) throw CoreFileError(CoreFileError::unavailable);
        if (operation == "rename" && target.ends_with("/manifest.json")) {
            // This write lands, and is the last.
            committed = true;
            onDisk = finalLines(transcript);
            changed.notify_all();
        }
    };
    rig.now = RecordingRig::startedAtMs + 3'000;
    rig.stop(id);
    {
        std::unique_lock guard(crashLock);
        ASSERT_TRUE(committed);
        changed.wait_for(guard, 60s, [&] { return slowSaves == 0; });
        ASSERT_EQ(slowSaves, 0);
    }
    rig.files->hook = {};
    EXPECT_EQ(*rig.manifest(id)["status"]->string(), "completed");
    EXPECT_EQ(*JSValue::parse(test::readText(transcript))["status"]->string(), "recording");
    EXPECT_TRUE(onDisk.count("Before the stop."));
    expectListedWithLines(rig, id, "completed", onDisk);
}

// A save of the live transcript that the disk holds past the stop's wait
// runs on after the stop, into the file system, the writes and the output
// the controller was given: their owner frees them only once it has run.
TEST(RecordingController, ASaveLateForItsStopHasRunBeforeItsOwnerFreesWhatItUses) {
    struct Held {
        std::mutex lock;
        std::condition_variable changed;
        bool released = false;
        int waiting = 0;
        int passed = 0;
    };
    auto held = std::make_shared<Held>();
    const auto release = [held] {
        std::lock_guard guard(held->lock);
        held->released = true;
        held->changed.notify_all();
    };
    auto rig = std::make_unique<RecordingRig>(captureDouble, speechDouble);
    // A test that stops early lets the save go before the rig waits for it.
    struct Releases {
        std::function<void()> release;
        ~Releases() { release(); }
    } releases{release};
    // Holds only a pointer of its own: it runs on after the rig may be gone.
    rig->files->hook = [held](const std::string& operation, const std::string& target) {
        if (operation != "createExclusive" || target.find("/.transcript.json.") == std::string::npos) return;
        std::unique_lock guard(held->lock);
        ++held->waiting;
        held->changed.notify_all();
        held->changed.wait(guard, [&] { return held->released; });
        ++held->passed;
    };
    const Answer started = rig->start(rig->request("en-US"));
    ASSERT_TRUE(started.result) << started.message;
    const std::string id = RecordingRig::sessionIdOf(started);
    {
        std::unique_lock guard(held->lock);
        ASSERT_TRUE(held->changed.wait_for(guard, 20s, [&] { return held->waiting > 0; }));
    }
    ASSERT_TRUE(rig->stop(id).result);
    ASSERT_TRUE(rig->writes.pending(id));

    // The save goes on a while after the rig starts to go: without a wait
    // for it, the rig is gone by then.
    std::thread releasing([release] {
        std::this_thread::sleep_for(300ms);
        release();
    });
    rig.reset();
    {
        std::lock_guard guard(held->lock);
        EXPECT_GT(held->passed, 0);
    }
    releasing.join();
}

// The stop's manifest meets an error that passes after some failures in a
// row. Fewer than the stop's tries and the stop completes; more and the stop
// fails, but the folder, whose tracks are sealed and whose transcript is
// completed, is never written "interrupted": listings while the error lasts
// leave it recording on disk (shown completed, as it will be settled, where
// the disk is what fails), and the first once it has passed settles it
// completed with every line.
TEST(RecordingController, AnErrorThatPassesAtTheStopsManifestLeavesTheMeetingCompleted) {
    struct Error {
        const char* name;
        int number;
    };
    const std::vector<Error> errors = {{"a full disk", ENOSPC},       {"a full quota", EDQUOT},
                                       {"a disk's fault", EIO},       {"too many open files", EMFILE},
                                       {"a full file table", ENFILE}, {"too little memory", ENOMEM}};
    // How often the stop writes its manifest before it gives up.
    constexpr int stopTries = 4;
    for (const Error& error : errors) {
        for (int failures = 1; failures <= 10; ++failures) {
            SCOPED_TRACE(std::string(error.name) + ", " + std::to_string(failures) + " failures");
            RecordingRig rig(captureDouble, speechDouble, true);
            const std::string id = startedWithALineOnDisk(rig);
            ASSERT_FALSE(id.empty());
            std::mutex failLock;
            int failed = 0;
            const auto failedSoFar = [&] {
                std::lock_guard guard(failLock);
                return failed;
            };
            rig.files->hook = [&](const std::string& operation, const std::string& target) {
                std::lock_guard guard(failLock);
                if (operation == "createExclusive" && target.find("/.manifest.json.") != std::string::npos &&
                    failed < failures) {
                    ++failed;
                    throw CoreFileError::fromErrno(error.number);
                }
            };
            rig.now = RecordingRig::startedAtMs + 3'000;
            const Answer stopped = rig.stop(id);
            const bool answered = failures < stopTries;
            EXPECT_EQ(stopped.result.has_value(), answered) << stopped.message;
            if (!answered) {
                EXPECT_EQ(stopped.message, "The recording could not be saved completely. Partial audio has been kept.");
            }
            EXPECT_EQ(failedSoFar(), std::min(failures, stopTries));
            EXPECT_EQ(*rig.manifest(id)["status"]->string(), answered ? "completed" : "recording");
            const bool disk = error.number == ENOSPC || error.number == EDQUOT || error.number == EIO;
            while (failedSoFar() < failures) {
                const int before = failedSoFar();
                EXPECT_EQ(JSValue::stringOr(listedAlone(rig, *rig.files)["recordingStatus"], ""),
                          disk ? "completed" : "recording");
                ASSERT_GT(failedSoFar(), before) << "the listing did not try to settle the folder";
                EXPECT_EQ(*rig.manifest(id)["status"]->string(), "recording");
            }
            const JSValue entry = listedAlone(rig, *rig.files);
            rig.files->hook = {};
            EXPECT_EQ(JSValue::stringOr(entry["recordingStatus"], ""), "completed") << entry.compact();
            EXPECT_EQ(JSValue::stringOr(entry["transcriptStatus"], ""), "completed") << entry.compact();
            const std::set<std::string> lines = finalLines(rig.folder(id) / "transcript.json");
            EXPECT_EQ(lines, (std::set<std::string>{"Before the stop.", "As it stops."}));
            expectListedWithLines(rig, id, "completed", lines);
        }
    }
}

// The stop's manifest refused past its last try, by an error that has passed
// when the library next looks: the core that stopped the recording knows no
// one else writes its folder, and settles it a moment after its last write,
// without waiting for it to be quiet; so too after an interrupt, or a stop
// that could not give its tracks their final names either. Unless the
// transcript's last save was late for the stop: it may land later still,
// and the quiet rule waits for it.
TEST(RecordingController, AFolderWhoseStopManifestWasRefusedIsSettledWithoutWaitingForItsQuiet) {
    struct Case {
        const char* name;
        bool lateSave;
        const char* listed;
        bool interrupted = false;
        bool sealRefused = false;
    };
    for (const Case& c : {Case{"its transcript saved", false, "completed"},
                          Case{"its transcript's last save late for the stop", true, "recording"},
                          Case{"interrupted, its transcript saved", false, "interrupted", true},
                          Case{"its tracks' final names refused too", false, "interrupted", false, true}}) {
        SCOPED_TRACE(c.name);
        RecordingRig rig(captureDouble, speechDouble, true);
        const std::string id = startedWithALineOnDisk(rig);
        ASSERT_FALSE(id.empty());
        std::mutex saveLock;
        std::condition_variable changed;
        bool answered = false;
        int heldSaves = 0;
        rig.files->hook = [&](const std::string& operation, const std::string& target) {
            if (c.sealRefused && operation == "rename" && target.ends_with("/microphone.webm"))
                throw CoreFileError::fromErrno(ENOSPC);
            if (operation != "createExclusive") return;
            if (target.find("/.manifest.json.") != std::string::npos) throw CoreFileError::fromErrno(ENOSPC);
            std::unique_lock guard(saveLock);
            if (c.lateSave && !answered && target.find("/.transcript.json.") != std::string::npos) {
                // The save goes on only once the stop has answered.
                ++heldSaves;
                changed.wait_for(guard, 60s, [&] { return answered; });
                --heldSaves;
                changed.notify_all();
            }
        };
        rig.now = RecordingRig::startedAtMs + 3'000;
        // An interrupt answers whatever its manifest met.
        const Answer stopped = c.interrupted ? rig.interrupt(id) : rig.stop(id);
        {
            std::unique_lock guard(saveLock);
            answered = true;
            changed.notify_all();
            changed.wait_for(guard, 60s, [&] { return heldSaves == 0; });
            ASSERT_EQ(heldSaves, 0);
        }
        // The late save has landed by now; later ones find the disk as it is.
        rig.controller->awaitCheckpoints();
        rig.files->hook = {};
        ASSERT_EQ(stopped.result.has_value(), c.interrupted) << stopped.message;
        ASSERT_EQ(*rig.manifest(id)["status"]->string(), "recording");
        PosixCoreFileSystem files;
        double lastChangeMs = 0;
        for (const auto& entry : fs::directory_iterator(rig.folder(id))) {
            const CoreFileMetadata seen = files.metadata(entry.path().string());
            lastChangeMs = std::max({lastChangeMs, seen.modifiedMs, seen.changedMs});
        }
        // A second after the folder last changed: far from quiet.
        const auto store = freshStore(rig, files, [&] { return lastChangeMs + 1'000; });
        const auto listing = store->list({});
        ASSERT_EQ(listing.entries.size(), 1u);
        EXPECT_EQ(JSValue::stringOr(listing.entries[0]["recordingStatus"], ""), c.listed);
        if (std::string_view(c.listed) == "completed") {
            EXPECT_EQ(finalLines(rig.folder(id) / "transcript.json"),
                      (std::set<std::string>{"Before the stop.", "As it stops."}));
        }
    }
}

TEST(RecordingController, ShutdownWaitsNoLongerThanItsLimit) {
    RecordingRig rig(captureDouble, speechDouble);
    const Answer started = rig.start(rig.request());
    ASSERT_TRUE(started.result) << started.message;
    // A close of two minutes, let go once the shutdown returned: the upper bound guards against a hang only.
    rig.script->closeDelay = 120s;
    const auto before = std::chrono::steady_clock::now();
    rig.controller->shutdown(1);
    const auto waited = std::chrono::steady_clock::now() - before;
    rig.script->releaseClose();
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 60s);
}

}  // namespace
}  // namespace orvane
