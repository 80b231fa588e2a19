// A whole meeting page of 20,000 lines in 2,000 turns (about 5 MB of JSON):
// parsing its text into the wire value is the baseline; decoding it as a
// record and encoding it back, and comparing two equal pages, are measured
// against it in the same run.

#include <benchmark/benchmark.h>

#include <string>

#include "CoreProtocol/Generated/MeetingReading.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {
namespace {

// Tied to fixed numbers in the text: 2,000 turns of 10 lines match the `segmentCount` of 20000,
// and 100 turns to a chapter fill exactly the 20 chapters listed. Change them together.
constexpr int meetingTurns = 2000;
constexpr int linesPerTurn = 10;

// The same object appears in the speaker list, in every turn and in every line, so decoding meets
// it over 22,000 times.
std::string speakerText(int i) {
    return R"({"id":"speaker-)" + std::to_string(i) + R"(","name":"Speaker )" + std::to_string(i) +
           R"(","provisional":false,"named":true})";
}

std::string meetingReadingText() {
    std::string text;
    // Reserves 6,291,456 bytes, more than the roughly 5 MB needed, so appending doesn't keep
    // moving the text.
    text.reserve(6 << 20);
    text += R"({"entry":{"id":"0b6f3c1e-2a4d-4f6e-8b1a-9c3d5e7f9a1b","title":"Quarterly planning","captureMode":)"
            R"("all-system","titleOrigin":"user","titleRevision":1,"startedAt":"2024-05-01T10:00:00Z","endedAt":)"
            R"("2024-05-01T12:00:00Z","durationMs":7200000,"recordingStatus":"completed","transcriptStatus":)"
            R"("completed","segmentCount":20000},"transcript":{"transcriptRevisionId":"r1","transcriptSha256":)"
            R"("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","status":"completed","chapters":[)";
    // Ids count from 1 while starts count from 0: chapter-1 starts at 0 and chapter-20 at
    // 6,840,000 ms. At six minutes each they fill the entry's `durationMs` of 7,200,000.
    for (int c = 0; c < 20; ++c) {
        if (c > 0) text += ",";
        text += R"({"id":"chapter-)" + std::to_string(c + 1) + R"(","heading":"Chapter )" + std::to_string(c + 1) +
                R"(","startMs":)" + std::to_string(c * 360000) + "}";
    }
    text += R"(],"speakers":[)" + speakerText(1) + "," + speakerText(2) + "," + speakerText(3) + R"(],"turns":[)";
    // Runs on across turns and is not reset. Steps of 360.25 are exact in a double, so the sum
    // doesn't drift.
    double ms = 0;
    for (int t = 0; t < meetingTurns; ++t) {
        if (t > 0) text += ",";
        // Speakers rotate through 1 to 3 and sources alternate. Turn 250 gets speaker-2, the
        // microphone and chapter-3, and its first line is seg-2500.
        const std::string speaker = speakerText(t % 3 + 1);
        const char* source = t % 2 == 0 ? "microphone" : "system-audio";
        text += R"({"id":"turn-)" + std::to_string(t) + R"(","speaker":)" + speaker + R"(,"source":")" + source +
                R"(","role":"contribution","chapterId":"chapter-)" + std::to_string(t / 100 + 1) +
                R"(","continued":false,"lines":[)";
        for (int l = 0; l < linesPerTurn; ++l) {
            if (l > 0) text += ",";
            const int n = t * linesPerTurn + l;
            text += R"({"source":")" + std::string(source) + R"(","segmentId":"seg-)" + std::to_string(n) +
                    R"(","textStart":)" + std::to_string(l * 12) + R"(,"startMs":)" + std::to_string(ms) +
                    R"(,"endMs":)" + std::to_string(ms + 350.5) +
                    R"(,"text":"We agreed the caf\u00e9 budget stays fixed until the review of line )" +
                    std::to_string(n) + R"( next week, then revisit it.","speaker":)" + speaker + "}";
            ms += 360.25;
        }
        text += "]}";
    }
    // The citation matches the second line of the first turn: seg-1 comes from the microphone and
    // starts at 360.25. Keep them in step if the line times change.
    text += R"(],"notes":["Saved chapter headings could not be verified and are omitted."],"correctable":true,)"
            R"("duplicates":[]},"brief":{"state":"saved","saved":{"id":"b1","text":"Summary [S1]","citations":[)"
            R"({"id":"S1","source":"microphone","segmentId":"seg-1","startMs":360.25}],"providerId":"claude-cli",)"
            R"("model":"sonnet","updatedAt":"2024-05-01T12:05:00Z","edited":false,"outdated":false,)"
            R"("speakersOutdated":false}}})";
    return text;
}

// Built on the first call and then shared by all benchmarks here. The library may call a benchmark
// function several times to settle the iteration count, and this avoids rebuilding the text each
// time.
const std::string& meetingReadingFixture() {
    static const std::string text = meetingReadingText();
    return text;
}

void BM_MeetingReadingParse(benchmark::State& state) {
    const std::string& text = meetingReadingFixture();
    for (auto _ : state) benchmark::DoNotOptimize(JSONValue::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    // Reports the text's size itself beside the rate, as a plain number not divided by time or
    // iterations.
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_MeetingReadingParse)->Unit(benchmark::kMillisecond);

void BM_MeetingReadingDecodeEncode(benchmark::State& state) {
    const JSONValue value = JSONValue::parse(meetingReadingFixture());
    // The decoded record is a temporary, so each iteration also pays for destroying it and the
    // encoded value.
    for (auto _ : state) benchmark::DoNotOptimize(MeetingReading::decode(value).encoded());
}
BENCHMARK(BM_MeetingReadingDecodeEncode)->Unit(benchmark::kMillisecond);

// The two halves apart, to show where the time goes.
void BM_MeetingReadingDecode(benchmark::State& state) {
    const JSONValue value = JSONValue::parse(meetingReadingFixture());
    for (auto _ : state) benchmark::DoNotOptimize(MeetingReading::decode(value));
}
BENCHMARK(BM_MeetingReadingDecode)->Unit(benchmark::kMillisecond);

void BM_MeetingReadingEncode(benchmark::State& state) {
    // Decoded once before the loop, so only `encoded()` and freeing its result are timed.
    const MeetingReading record = MeetingReading::decode(JSONValue::parse(meetingReadingFixture()));
    for (auto _ : state) benchmark::DoNotOptimize(record.encoded());
}
BENCHMARK(BM_MeetingReadingEncode)->Unit(benchmark::kMillisecond);

void BM_MeetingReadingEqual(benchmark::State& state) {
    const JSONValue value = JSONValue::parse(meetingReadingFixture());
    // Two records decoded separately from one value are equal but distinct objects. No difference
    // lets the comparison stop early, which makes this its longest case.
    const MeetingReading a = MeetingReading::decode(value);
    const MeetingReading b = MeetingReading::decode(value);
    for (auto _ : state) benchmark::DoNotOptimize(a == b);
}
BENCHMARK(BM_MeetingReadingEqual)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane
