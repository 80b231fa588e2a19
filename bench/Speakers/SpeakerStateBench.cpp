// The speaker state of a three-hour meeting (3,000 passages on two sources,
// 20,000 diarized intervals, 20 labels, 100 corrections) beside reading the
// same record through the store and the same detail through the library, in
// the same iterations.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchTimers.hpp"
#include "SpeakerBenchMeetings.hpp"
#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersJob.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersService.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersStore.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/SpeakerFixtures.hpp"
#include "support/TempFiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
namespace sf = orvane::speaker_fixtures;

// Divided by the 1,500 passages of a source this gives 7,200 ms for each. `resultOf` writes that
// 7,200 out as a number, so a new duration or passage count has to be carried over there, or the
// intervals drift away from the passages.
constexpr double kDurationMs = 10'800'000;
constexpr int kPassagesPerSource = 1'500;
constexpr int kIntervalsPerSource = 10'000;
constexpr int kSpeakersPerSource = 10;

void writeFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The track ids are part of the result ids and of every speaker key, so results, labels and
// corrections have to take them from the same mapping.
std::string sourceTrackId(const std::string& source) { return source == "microphone" ? "mic" : "sys"; }

// One source's result: speaker k talks through passages k, k + 10, ...; each
// passage is cut into intervals of that speaker.
JSValue resultOf(const std::string& source) {
    std::vector<std::string> speakers;
    for (int k = 0; k < kSpeakersPerSource; ++k) speakers.push_back("S" + std::to_string(k));
    std::vector<sf::SpokenAt> spoken;
    // Whole milliseconds: 7,200 per passage, seven one-second intervals in each.
    const int perPassage = kIntervalsPerSource / kPassagesPerSource + 1;
    // 10,000 / 1,500 is 6 in whole numbers, plus 1 makes 7 intervals a passage. They therefore run
    // out in passage 1,428, which gets four, and the passages after it have none. For example, i =
    // 15 falls in passage 2 as its second interval: speaker S2 from 15,400 to 16,400 ms.
    for (int i = 0; i < kIntervalsPerSource; ++i) {
        const int passage = i / perPassage;
        const double start = passage * 7'200.0 + (i % perPassage) * 1'000.0;
        spoken.push_back({speakers[static_cast<std::size_t>(passage % kSpeakersPerSource)], start, start + 1'000.0});
    }
    // The id becomes "r-mic" or "r-sys", the same text the speaker keys of the labels and
    // corrections are built from.
    return sf::placedResult("r-" + sourceTrackId(source), speakers, spoken, source, kDurationMs);
}

// Writes a meeting and its speaker record to disk, wires the service to the real store and
// library, and checks one state before timing. The loop then times the state against the two reads
// it is compared with.
void BM_StateAgainstStoreAndRead(benchmark::State& state) {
    test::TempFolder folder("orvane-speaker-state-bench");
    const std::string root = fs::canonical(folder.path()).string();
    PosixCoreFileSystem files;
    // Both id callbacks draw on this one counter by reference, so the two stores never hand out
    // the same id. The attempt uses number 50, below the range.
    int next = 500;
    const auto clock = [] { return std::int64_t{1'772'370'000'000}; };
    auto revisions =
        std::make_shared<TranscriptRevisionStore>(root, files, clock, [&] { return sf::speakerUUID(next++); });
    auto library =
        std::make_shared<MeetingLibraryStore>(root, files, revisions, clock, [&] { return sf::speakerUUID(next++); });
    auto store = std::make_shared<MeetingSpeakersStore>(root, files, library);
    const std::string meetingId = sf::fixtureMeetingId;
    const fs::path meeting = fs::path(root) / meetingId;
    const double passageMs = kDurationMs / kPassagesPerSource;
    bench::writeSpeakerMeeting(meeting, meetingId, kPassagesPerSource, passageMs, "2026-03-01T13:00:00.000Z");
    // The hash is taken from the library's own reading of the transcript, so the meeting must be
    // written first. The attempt and the corrections carry it to show which text they belong to.
    const std::string sha =
        *library->read(meetingId, "original", std::nullopt).detail.get("transcriptSha256")->string();

    const std::string attemptId = sf::speakerUUID(50);
    const JSValue attempt =
        bench::completedAttempt(attemptId, sha, resultOf("microphone"), resultOf("system-audio"), kDurationMs);
    JSValue::Array labels;
    for (const std::string source : {"microphone", "system-audio"}) {
        for (int k = 0; k < kSpeakersPerSource; ++k) {
            const std::string track = sourceTrackId(source);
            // The key has to repeat the result id, track id and speaker id made in `resultOf`,
            // otherwise the label would name a speaker that does not exist. The names come out as
            // "Person mic0" or "Person sys0".
            labels.push_back(sf::label(attemptId, sf::speakerKey("r-" + track, track, "S" + std::to_string(k)),
                                       "Person " + source.substr(0, 3) + std::to_string(k)));
        }
    }
    JSValue::Array corrections;
    // Every 15th microphone passage up to 1,485 is given to S3. Those passages were generated for
    // S0 or S5, since 15i modulo 10 is 0 or 5, so no correction merely repeats the speaker already
    // there.
    for (int i = 0; i < 100; ++i) {
        JSValue correction =
            sf::correction(attemptId, "mic-" + std::to_string(i * 15), sf::speakerKey("r-mic", "mic", "S3"));
        // The fixture's values are replaced with this meeting's hash and times. For i = 1 the
        // correction covers 108,000 to 115,100 ms.
        correction.object()->set("transcriptSha256", JSValue(sha));
        correction.object()->set("startMs", JSValue(i * 15 * passageMs));
        correction.object()->set("endMs", JSValue(i * 15 * passageMs + passageMs - 100));
        corrections.push_back(std::move(correction));
    }
    // The record is written straight to its file and not through the store, so the store first
    // meets it when the service reads it.
    writeFile(meeting / MeetingSpeakersStore::filename,
              sf::record({attempt}, std::move(labels), std::move(corrections)).pretty() + "\n");

    MeetingSpeakersService::Sources sources;
    // These callbacks hold references to locals of this function; the service is used only while
    // those are alive.
    sources.record = [&](const std::string& id) { return std::pair(store->get(id), std::optional<std::string>()); };
    sources.store = store;
    sources.detail = [&](const std::string& id, const std::optional<std::string>& revision) {
        return JSValue(library->read(id, revision ? "revision" : "original", revision).detail);
    };
    // The generated meeting is measured without any audio inspection: a call to this source ends
    // in an exception.
    sources.inspectAudio = [](const std::string&) -> JSValue { throw std::runtime_error("no audio"); };
    sources.sameAudioInput = MeetingSpeakersJob::sameAudioInput;
    const MeetingSpeakersService service(sources);
    const JSValue first = service.state(meetingId, std::nullopt);
    // Guards against timing a state that matched nothing: the record must not be stale, and all
    // 1,500 passages of both sources must be annotated. The call also serves as an untimed first
    // run.
    if (!bench::holds(state, !*first["stale"]->boolean() && first["annotations"]->array()->size() == 3'000u,
                      "the generated meeting does not annotate"))
        return;
    double own = 0;
    double baseline = 0;
    // The timer runs through both halves, so the framework's time per iteration is their sum;
    // `stateMs` is the state alone.
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(service.state(meetingId, std::nullopt));
        own += bench::seconds(start);
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(store->get(meetingId));
        benchmark::DoNotOptimize(library->read(meetingId, "original", std::nullopt));
        baseline += bench::seconds(start);
    }
    state.counters["speakers"] = static_cast<double>(first["speakers"]->array()->size());
    // Own time over baseline, so lower is better: 1.5 means the state takes half as long again as
    // the two reads together.
    state.counters["vsStoreAndRead"] = own / baseline;
    state.counters["stateMs"] = own * 1000 / static_cast<double>(state.iterations());
    state.counters["storeAndReadMs"] = baseline * 1000 / static_cast<double>(state.iterations());
}

BENCHMARK(BM_StateAgainstStoreAndRead)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
