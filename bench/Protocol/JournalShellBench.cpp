// Journal views at their largest, decoded and encoded against parsing the
// same text into the wire value; and the shell request union decoding its
// last alternative against its first.

#include <benchmark/benchmark.h>

#include <string>

#include "CoreProtocol/Generated/Journals.hpp"
#include "CoreProtocol/Generated/Shell.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {
namespace {

// Adding `i` to a twelve-digit number keeps the last group of the id at twelve digits, as a UUID
// needs: index 7 ends in 100000000007. The index also goes into the name and the outer series id,
// while the next meeting stays the same for all journals.
std::string journalSummaryText(int i) {
    return R"({"id":"0b6f3c1e-2a4d-4f6e-8b1a-)" + std::to_string(100000000000 + i) + R"(","name":"Weekly sync )" +
           std::to_string(i) +
           R"(","theme":"solid-ink","createdAt":"2024-05-01T10:00:00Z","meetingCount":12,)"
           R"("lastMeetingAt":"2024-05-08T10:00:00.000Z","follows":true,"series":{"calendarId":"cal-1","seriesId":"series-)" +
           std::to_string(i) +
           R"("},"meets":{"weekdays":[2,4],"startMs":1714557600000,"everyOtherWeek":false},"next":{"state":"later",)"
           R"("meeting":{"calendarId":"cal-1","seriesId":"series-1","occurrenceStartMs":1714557600000,)"
           R"("startMs":1714557600000,"endMs":1714561200000,"title":"Weekly sync","calendarTitle":"Work"}}})";
}

// One list of 200 items is used for both the action items and the open questions, so a page holds
// 400. `startMs` runs from 0 to 298,500 in steps of 1,500; `page` changes only the meeting id.
std::string journalPageText(int page) {
    std::string items;
    for (int i = 0; i < 200; ++i) {
        items += std::string(i > 0 ? "," : "") + R"({"text":"Send the revised budget to finance, item )" +
                 std::to_string(i) + R"(","detail":"Owner: Ana","startMs":)" + std::to_string(1500 * i) + "}";
    }
    return R"({"meetingId":"m)" + std::to_string(page) +
           R"(","title":"Weekly sync","startedAt":"2024-05-01T10:00:00Z","actionItems":[)" + items +
           R"(],"openQuestions":[)" + items + "]}";
}

// Joins one journal summary, 50 meetings and three pages, which together hold 1,200 items. The
// pages use ids m0 to m2 and `withoutBrief` names m3 and m4, all of them among the meetings m0 to
// m49, so keep at least five meetings if the count changes.
std::string journalReadingText() {
    std::string text = R"({"nowMs":1714550000000,"journal":)" + journalSummaryText(0) + R"(,"meetings":[)";
    for (int i = 0; i < 50; ++i) {
        text += std::string(i > 0 ? "," : "") + R"({"entry":{"id":"m)" + std::to_string(i) +
                R"(","title":"Weekly sync","captureMode":"all-system","titleOrigin":"user","startedAt":)"
                R"("2024-05-01T10:00:00Z","endedAt":"2024-05-01T11:00:00Z","durationMs":3600000,)"
                R"("recordingStatus":"completed","transcriptStatus":"completed","segmentCount":120},)"
                R"("joinedAt":"2024-05-01T11:00:00Z"})";
    }
    return text + R"(],"lastTime":)" + journalPageText(0) + R"(,"earlier":[)" + journalPageText(1) + "," +
           journalPageText(2) + R"(],"withoutBrief":["m3","m4"]})";
}

std::string journalShelfText() {
    std::string text = R"({"nowMs":1714550000000,"journals":[)";
    // Gives 1,000 summaries with distinct ids. The pointer can be added directly because
    // `journalSummaryText` returns a string.
    for (int i = 0; i < 1000; ++i) text += (i > 0 ? "," : "") + journalSummaryText(i);
    return text + "]}";
}

template <typename Record>
void journalDecodeEncode(benchmark::State& state, const std::string& text) {
    // Parsing stays outside the loop, so this time can be set against `journalParse` without
    // counting the parse twice.
    const JSONValue value = JSONValue::parse(text);
    for (auto _ : state) benchmark::DoNotOptimize(Record::decode(value).encoded());
}

void journalParse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(JSONValue::parse(text));
    // Multiplying by the text's size makes the rate comparable between the reading and the shelf,
    // whose texts differ in length.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Building the text is not timed: it is finished before `journalParse` enters its loop.
void BM_JournalReadingParse(benchmark::State& state) { journalParse(state, journalReadingText()); }
void BM_JournalReadingDecodeEncode(benchmark::State& state) {
    journalDecodeEncode<JournalReading>(state, journalReadingText());
}
void BM_JournalShelfParse(benchmark::State& state) { journalParse(state, journalShelfText()); }
void BM_JournalShelfDecodeEncode(benchmark::State& state) {
    journalDecodeEncode<JournalShelf>(state, journalShelfText());
}
BENCHMARK(BM_JournalReadingParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JournalReadingDecodeEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JournalShelfParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JournalShelfDecodeEncode)->Unit(benchmark::kMicrosecond);

// The frame is parsed once and only the choice and decoding of the alternative is timed. The value
// is const, so every iteration decodes the same input.
void shellDecode(benchmark::State& state, const char* frame) {
    const JSONValue value = JSONValue::parse(frame);
    for (auto _ : state) benchmark::DoNotOptimize(ShellMainRequest::decode(value));
}
// Has the same request id and empty params as the frame below, so the two differ only in the
// method name.
void BM_ShellFirstAlternative(benchmark::State& state) {
    shellDecode(state, R"({"requestId":"0b6f3c1e-2a4d-4f6e-8b1a-9c3d5e7f9a1b","method":"loginItem","params":{}})");
}
// Holds only while `reloadWindow` is the union's last alternative; if one is added after it, this
// frame must change too.
void BM_ShellLastAlternative(benchmark::State& state) {
    shellDecode(state, R"({"requestId":"0b6f3c1e-2a4d-4f6e-8b1a-9c3d5e7f9a1b","method":"reloadWindow","params":{}})");
}
// No unit is set, so these two report in nanoseconds, the library's default, unlike the journal
// benchmarks.
BENCHMARK(BM_ShellFirstAlternative);
BENCHMARK(BM_ShellLastAlternative);

}  // namespace
}  // namespace orvane
