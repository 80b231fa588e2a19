// "cleanup.run" on the generated meeting, from the spool to the
// published audio version, beside the raw AEC3 bridge over the same blocks,
// both as multiples of real time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoreDomain/Cleanup/AudioCleanupHandler.hpp"
#include "CorePlatform/Audio/LibOpusDecoding.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "OrvaneAEC3/OrvaneAEC3.h"
#include "BenchTimers.hpp"
#include "AudioMeeting.hpp"

namespace {

using namespace orvane::bench;

// Calls the handler's method directly with a reply object, waits for the answer and counts the
// meeting's length as processed once the answer says the run completed.
void BM_CleanupRunMeeting(benchmark::State& state) {
    AudioMeeting& meeting = AudioMeeting::shared();
    const std::size_t seconds = meetingSeconds();
    auto files = std::make_shared<orvane::PosixCoreFileSystem>();
    auto playback = std::make_shared<orvane::PlaybackHandler>(files);
    orvane::CoreOutput output(-1);
    auto handler = std::make_shared<orvane::AudioCleanupHandler>(
        orvane::AudioCleanupEnvironment((meeting.base / "profile").string(),
                                        std::make_shared<orvane::LibOpusDecoding>()),
        files, playback, std::make_shared<orvane::AudioWork>(), output);
    orvane::CoreMethod::Ordered run;
    for (const orvane::CoreMethod& method : handler->methods()) {
        // std::get throws if the method's body is of another kind, so a change of kind stops the
        // benchmark here.
        if (method.name == "cleanup.run") run = std::get<orvane::CoreMethod::Ordered>(method.body);
    }
    double audioSeconds = 0;
    double processorSeconds = 0;
    int operation = 0;
    for (auto _ : state) {
        const double before = processSeconds();
        const orvane::JSValue params =
            orvane::JSValue::obj({{"store", orvane::JSValue("bench")},
                                  {"root", orvane::JSValue((meeting.base / "library").string())},
                                  {"cacheDirectory", orvane::JSValue((meeting.base / "cache").string())},
                                  {"meetingId", orvane::JSValue(kBenchMeetingId)},
                                  {"operation", orvane::JSValue("bench-" + std::to_string(++operation))}});
        // The reply callback holds this promise by reference. Waiting on the future below keeps
        // the promise alive until the answer is set, and makes the iteration last as long as the
        // whole run.
        std::promise<std::string> answered;
        run.call(params, std::make_shared<orvane::CoreReply>([&answered](orvane::CoreReply::Outcome outcome) {
                     auto* result = std::get_if<orvane::CoreMethodResult>(&outcome);
                     // An error, or a result without an ordered value, becomes "failed", which
                     // can't pass the status test below.
                     answered.set_value(result && result->ordered ? result->ordered->compact() : "failed");
                 }));
        const std::string answer = answered.get_future().get();
        // A plain text search that relies on compact JSON having no space after the colon. The
        // message quotes at most 200 characters of the answer.
        if (!orvane::bench::holds(state, answer.find("\"status\":\"completed\"") != std::string::npos,
                                  [&] { return "cleanup did not complete: " + answer.substr(0, 200); }))
            break;
        // Both sums grow after the check, so a run that failed adds neither audio nor processor
        // time.
        processorSeconds += processSeconds() - before;
        audioSeconds += double(seconds);
    }
    // The cleanup handler was given the playback handler, so it is shut down first.
    handler->shutdown();
    playback->shutdown();
    // kIsRate divides by the elapsed time: 300 seconds of audio cleaned in 2 seconds show as 150.
    state.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    // The run works on the handler's threads; this counts their processor time.
    state.counters["x_realtime_cpu"] = processorSeconds > 0 ? audioSeconds / processorSeconds : 0;
    state.counters["audio_s"] = double(seconds);
}
// Wall-clock time is the measure because the calling thread mostly waits. One iteration already
// covers the whole meeting.
BENCHMARK(BM_CleanupRunMeeting)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

// The bridge alone over the same meeting's 10 ms blocks.
void BM_AEC3BridgeMeetingSameBlocks(benchmark::State& state) {
    AudioMeeting& meeting = AudioMeeting::shared();
    const std::size_t seconds = meetingSeconds();
    // One block of 10 ms at 48 kHz, overwritten by each call.
    std::vector<float> out(480);
    double audioSeconds = 0;
    double processorSeconds = 0;
    for (auto _ : state) {
        const double before = processSeconds();
        // A new canceller for each iteration, so nothing it learned carries over. Creating and
        // destroying it are part of the measured time.
        OrvaneAEC3* aec = orvane_aec3_create();
        if (!orvane::bench::holds(state, aec != nullptr, "AEC3 could not start")) return;
        // 100 blocks a second, so 30000 for the five-minute meeting.
        for (std::size_t block = 0; block < seconds * 100; ++block) {
            // The period is exactly 1000 blocks, so a block can't run past the end of the vectors:
            // block 999 starts at 479520 and block 1000 is back at 0.
            const std::size_t at = (block * 480) % kPeriodFrames;
            // Both pointers use the same offset, which keeps the echo in capture 50 ms behind
            // render.
            orvane_aec3_process(aec, meeting.render.data() + at, meeting.capture.data() + at, out.data());
            benchmark::DoNotOptimize(out.data());
        }
        orvane_aec3_destroy(aec);
        processorSeconds += processSeconds() - before;
        audioSeconds += double(seconds);
    }
    state.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    state.counters["x_realtime_cpu"] = processorSeconds > 0 ? audioSeconds / processorSeconds : 0;
    state.counters["audio_s"] = double(seconds);
}
BENCHMARK(BM_AEC3BridgeMeetingSameBlocks)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
