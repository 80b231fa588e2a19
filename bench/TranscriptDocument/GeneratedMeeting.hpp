#pragma once

// A generated meeting for the speaker benchmarks: two sources of 1,500 final
// passages each over three hours (scale 1), every passage with three text
// runs, six diarized intervals per passage, and every third passage split
// between two speakers so that it gets measured spans. Scale 2 is the same
// meeting doubled.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "BenchTimers.hpp"
#include "CoreDomain/SpeakerAttribution/MeetingSpeakerAttribution.hpp"
#include "support/SpeakerFixtures.hpp"

namespace orvane::bench_meeting {

constexpr int passagesPerSource = 1'500;
constexpr double slotMs = 7'200;  // three hours over 1,500 passages

struct Meeting {
    std::vector<SpeakerSegment> passages;
    std::vector<JSValue> results;
    std::vector<SpeakerAnnotation> annotations;
};

// Passage i says texts[i % texts.size()]; every text has 38 units with word
// breaks at 11 and 25, where the three runs meet.
inline Meeting generatedMeeting(int scale, const std::vector<std::string>& texts) {
    using namespace speaker_fixtures;
    Meeting meeting;
    const int passages = passagesPerSource * scale;
    const double durationMs = passages * slotMs;
    const std::array<std::string, 2> sources = {"microphone", "system-audio"};
    for (const std::string& source : sources) {
        const std::string prefix = source == "microphone" ? "m" : "s";
        std::vector<SpokenAt> spoken;
        for (int i = 0; i < passages; ++i) {
            const double start = i * slotMs;
            meeting.passages.push_back(passage(prefix + std::to_string(i), source, start, start + 6'000,
                                               texts[static_cast<std::size_t>(i) % texts.size()],
                                               std::vector<RunAt>{{0, 11, start, start + 2'000},
                                                                  {12, 25, start + 2'000, start + 4'000},
                                                                  {26, 38, start + 4'000, start + 6'000}}));
            const std::string speaker = "S" + std::to_string(i % 4);
            if (i % 3 == 0) {
                // Two speakers: the first four seconds, then the last two.
                const std::string next = "S" + std::to_string((i + 1) % 4);
                for (int k = 0; k < 4; ++k) spoken.push_back({speaker, start + k * 1'000.0, start + (k + 1) * 1'000.0});
                for (int k = 0; k < 4; ++k)
                    spoken.push_back({next, start + 4'000 + k * 500.0, start + 4'000 + (k + 1) * 500.0});
            } else {
                for (int k = 0; k < 6; ++k) spoken.push_back({speaker, start + k * 1'000.0, start + (k + 1) * 1'000.0});
            }
        }
        meeting.results.push_back(placedResult("r-" + prefix, {"S0", "S1", "S2", "S3"}, spoken, source, durationMs));
    }
    meeting.annotations = MeetingSpeakerAttribution::annotate(meeting.passages, meeting.results).annotations;
    return meeting;
}

// Times the work on the meeting and on the doubled one, one after the other in
// each iteration: "ratio" is the doubled time over the single one, "ms" the
// single time per iteration.
template <typename Work>
void timeBothSizes(benchmark::State& state, const std::array<Meeting, 2>& meetings, Work work) {
    double singleSeconds = 0;
    double doubledSeconds = 0;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        work(meetings[0]);
        singleSeconds += bench::seconds(begin);
        begin = std::chrono::steady_clock::now();
        work(meetings[1]);
        doubledSeconds += bench::seconds(begin);
    }
    state.counters["ratio"] = doubledSeconds / singleSeconds;
    state.counters["ms"] = singleSeconds * 1'000 / static_cast<double>(state.iterations());
}

}  // namespace orvane::bench_meeting
