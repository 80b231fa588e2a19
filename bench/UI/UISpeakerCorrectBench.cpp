// "ui.meetingSpeakers.correct" of 200 passages against 200 direct
// "speakers.assign" calls of the same passages, in the same iterations, over
// the real speaker handlers in process. The meeting has 200 passages on each
// source and a completed attempt with two labelled speakers per source; the
// correction gives every microphone passage to one speaker and the direct
// calls give them back to the other, so each side changes all 200 every
// time. "vsAssign" is the ratio of the two wall-time sums, "vsAssignCPU" that
// of the process time each side took (the calls run on threads of their own).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchTimers.hpp"
#include "SpeakerBenchMeetings.hpp"
#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/Library/MeetingLibraryHandler.hpp"
#include "CoreDomain/Playback/PlaybackHandler.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersServiceHandler.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersStore.hpp"
#include "CoreDomain/Speakers/SpeakersHandler.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionsHandler.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "support/SpeakerFixtures.hpp"
#include "support/TempFiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
namespace sf = orvane::speaker_fixtures;

constexpr int kPassages = 200;  // on each source
constexpr double kPassageMs = 3'000;
constexpr double kDurationMs = kPassages * kPassageMs;

// One source's result: speaker "S<i % 2>" talks through passage i.
JSValue resultOf(const std::string& trackId, const std::string& source) {
    std::vector<sf::SpokenAt> spoken;
    for (int i = 0; i < kPassages; ++i)
        spoken.push_back({i % 2 == 0 ? "S0" : "S1", i * kPassageMs, (i + 1) * kPassageMs});
    return sf::placedResult("r-" + trackId, {"S0", "S1"}, spoken, source, kDurationMs);
}

// The meeting's manifest, transcript and speaker record; the transcript's digest.
std::string writeMeeting(const fs::path& meeting, const std::string& meetingId, const std::string& attemptId) {
    const std::string sha = CoreSHA256::hex(
        bench::writeSpeakerMeeting(meeting, meetingId, kPassages, kPassageMs, "2026-03-01T10:10:00.000Z"));
    const JSValue attempt = bench::completedAttempt(attemptId, sha, resultOf("mic", "microphone"),
                                                    resultOf("sys", "system-audio"), kDurationMs);
    JSValue::Array labels;
    for (const std::string track : {"mic", "sys"}) {
        for (const std::string speaker : {"S0", "S1"})
            labels.push_back(
                sf::label(attemptId, sf::speakerKey("r-" + track, track, speaker), "Person " + track + speaker));
    }
    std::ofstream(meeting / MeetingSpeakersStore::filename, std::ios::binary)
        << sf::record({attempt}, std::move(labels), {}).pretty() << "\n";
    return sha;
}

double labelVersion(const JSValue* holder) {
    const JSValue* version = holder != nullptr ? (*holder)["labelVersion"] : nullptr;
    return version != nullptr ? version->number().value_or(-1) : -1;
}

void BM_CorrectAgainstAssigns(benchmark::State& state) {
    test::TempFolder folder("orvane-speaker-correct-bench");
    const std::string base = fs::canonical(folder.path()).string();
    const std::string root = base + "/library";
    const std::string cache = base + "/cache";
    fs::create_directories(cache);
    const std::string meetingId = sf::fixtureMeetingId;
    const std::string attemptId = sf::speakerUUID(50);
    const std::string sha = writeMeeting(fs::path(root) / meetingId, meetingId, attemptId);

    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    CoreOutput output(sink);
    auto files = std::make_shared<PosixCoreFileSystem>();
    const auto now = [] { return std::int64_t{1'772'370'000'000}; };
    std::atomic<int> ids{500};
    const auto makeID = [&ids] { return sf::speakerUUID(ids++); };
    auto revisions = std::make_shared<TranscriptRevisionsHandler>(files, now, makeID);
    auto library = std::make_shared<MeetingLibraryHandler>(files, revisions, now, "/home/bench", makeID);
    auto playback = std::make_shared<PlaybackHandler>(files);
    SpeakersEnvironment environment;
    environment.manifestPath = base + "/speaker-runtime/manifest.json";
    environment.scratchDirectory = base + "/speaker-scratch";
    // Never run here: no job is started.
    environment.runner = std::make_shared<PosixProcessRunner>();
    environment.nowMs = now;
    environment.makeID = makeID;
    auto speakers = std::make_shared<SpeakersHandler>(environment, files, playback, library, output);
    auto work = std::make_shared<AudioWork>();
    auto service = MeetingSpeakersServiceHandler::make(speakers, library, revisions, playback, {},
                                                       SpeakersCompositionPort::unconnected(), work, output, now);
    auto local = std::make_shared<CoreLocalCalls>(
        std::vector<std::shared_ptr<CoreDomainHandler>>{revisions, library, playback, speakers, service}, &output);
    auto gateway = UIGatewayHandler::make(work, &output, std::nullopt, false, makeID);
    gateway->connect(local);
    const auto renderer =
        std::make_shared<CoreLocalCalls>(std::vector<std::shared_ptr<CoreDomainHandler>>{gateway}, nullptr);
    const SessionAudio::Store background{sf::speakerUUID(3), cache};
    {
        MutexLock guard(gateway->lock);
        gateway->root = root;
        gateway->audio = SessionAudio{{sf::speakerUUID(2), cache}, background, {sf::speakerUUID(4), std::nullopt}};
    }
    const auto call = [&](const char* method, JSObject request) {
        JSObject params = background.params(root);
        params.set("request", JSValue(std::move(request)));
        return local->call(method, JSValue(std::move(params)), 120);
    };

    const JSValue first = *call("speakers.state", JSObject{{"meetingId", JSValue(meetingId)}})["state"];
    std::vector<std::string> voices;
    for (const JSValue& speaker : *first["speakers"]->array()) {
        if (*speaker["source"]->string() == "microphone") voices.push_back(*speaker["id"]->string());
    }
    if (!bench::holds(state,
                      !first["stale"]->boolean().value_or(true) && voices.size() == 2 &&
                          first["annotations"]->array()->size() == 400u,
                      [&] { return "the generated meeting does not annotate: " + first.compact().substr(0, 300); }))
        return;
    JSValue::Array passages;
    for (int i = 0; i < kPassages; ++i)
        passages.push_back(
            JSObject{{"source", JSValue("microphone")}, {"segmentId", JSValue(bench::passageId("microphone", i))}});
    double version = labelVersion(&first);

    double own = 0;
    double baseline = 0;
    double ownCPU = 0;
    double baselineCPU = 0;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        double cpu = bench::processSeconds();
        const JSValue corrected =
            renderer->call("ui.meetingSpeakers.correct",
                           JSValue(JSObject{{"request", JSValue(JSObject{{"meetingId", JSValue(meetingId)},
                                                                         {"transcriptSha256", JSValue(sha)},
                                                                         {"attemptId", JSValue(attemptId)},
                                                                         {"expectedLabelVersion", JSValue(version)},
                                                                         {"passages", JSValue(passages)},
                                                                         {"speakerId", JSValue(voices[0])},
                                                                         {"reset", JSValue(false)}})}}),
                           600);
        own += bench::seconds(started);
        ownCPU += bench::processSeconds() - cpu;
        version = labelVersion(corrected["names"]);
        if (!bench::holds(state, version >= 0,
                          [&] { return "the correction gave no panel: " + corrected.compact().substr(0, 300); }))
            break;
        started = std::chrono::steady_clock::now();
        cpu = bench::processSeconds();
        for (const JSValue& passage : passages) {
            const JSValue assigned = call("speakers.assign", JSObject{{"meetingId", JSValue(meetingId)},
                                                                      {"transcriptSha256", JSValue(sha)},
                                                                      {"attemptId", JSValue(attemptId)},
                                                                      {"source", *passage["source"]},
                                                                      {"segmentId", *passage["segmentId"]},
                                                                      {"speakerId", JSValue(voices[1])},
                                                                      {"expectedLabelVersion", JSValue(version)}});
            version = labelVersion(assigned["state"]);
        }
        baseline += bench::seconds(started);
        baselineCPU += bench::processSeconds() - cpu;
    }
    gateway->shutdown();
    service->shutdown();
    speakers->shutdown();
    library->shutdown();
    revisions->shutdown();
    ::close(sink);
    state.counters["vsAssign"] = own / baseline;
    state.counters["vsAssignCPU"] = ownCPU / baselineCPU;
    state.counters["correctMs"] = own * 1000 / static_cast<double>(state.iterations());
    state.counters["assignsMs"] = baseline * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CorrectAgainstAssigns)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
