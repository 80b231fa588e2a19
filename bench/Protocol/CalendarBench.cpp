// Calendar plans and meeting-assistant preferences at their largest: parsing
// the text into the wire value is the baseline; decoding it as a record and
// encoding it back is measured against it in the same run. Encoding one
// assistant state with a full snapshot is reported beside them.

#include <benchmark/benchmark.h>

#include <string>

#include "CoreProtocol/Generated/Assistant.hpp"
#include "CoreProtocol/Generated/Calendar.hpp"
#include "CoreProtocol/Generated/CalendarRules.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {
namespace {

// Builds one object with 2,048 plans that differ only in their fingerprint and two override
// counts. The comma goes before every plan but the first, so the array has no trailing comma.
std::string calendarPlansText() {
    std::string text = R"({"nowMs":1714550000000,"plans":[)";
    for (int i = 0; i < 2048; ++i) {
        if (i > 0) text += ",";
        // The counts cycle through 0 to 6 and 0 to 2: plan 10 gets `seriesOverrides` 3 and
        // `laterOverrides` 1.
        text += R"({"canTakeRule":true,"meetingKeyFingerprint":"fp-)" + std::to_string(i) +
                R"(","automatic":"available","recording":{"source":"series","enabled":true,"readiness":"ready",)"
                R"("label":"Record this series","line":"This meeting will be recorded automatically."},)"
                R"("seriesRecording":{"enabled":true,"readiness":"ready"},)"
                R"("reminder":{"source":"all-supported","enabled":true,"readiness":"ready"},)"
                R"("seriesReminder":{"source":"off","enabled":false,"readiness":"off"},)"
                R"("brief":{"source":"occurrence","briefTarget":"claude-cli","readiness":"ready"},)"
                R"("seriesBrief":{"source":"inherit","briefTarget":"inherit","readiness":"ready"},)"
                R"("seriesOverrides":)" +
                std::to_string(i % 7) + R"(,"laterOverrides":)" + std::to_string(i % 3) + "}";
    }
    return text + "]}";
}

// Builds one rule. `middle` holds the members that differ between the lists and must come without
// braces or outer commas, since both commas are added here. Odd indexes give series rules and even
// ones occurrence rules, and the name of the start field changes with the scope. Index 3 gives
// rule-3 in cal-3 with scope series and `fromOccurrenceStartMs` 1714568400000, three hours after
// the base.
std::string calendarRuleText(int i, const char* middle) {
    const bool series = i % 2 == 1;
    return R"({"id":"rule-)" + std::to_string(i) + R"(","calendarId":"cal-)" + std::to_string(i % 5) +
           R"(","seriesId":"series-)" + std::to_string(i) + R"(",)" + middle + R"(,"scope":")" +
           (series ? "series" : "occurrence") + R"(",")" + (series ? "fromOccurrenceStartMs" : "occurrenceStartMs") +
           R"(":)" + std::to_string(1714557600000LL + i * 3600000LL) + "}";
}

// Joins four lists of 512, 512, 256 and 512 rules, 1,792 in all. Each loop counts from 0, so the
// three lists made by `calendarRuleText` share their rule ids.
std::string calendarPreferencesText() {
    std::string text =
        R"({"schemaVersion":1,"assistanceEnabled":true,"launchAtLogin":true,"calendarEnabled":true,)"
        R"("selectedCalendarIds":["cal-0","cal-1","cal-2","cal-3","cal-4"],"calendarRemindersEnabled":true,)"
        R"("calendarReminderPolicy":"selected-meetings","calendarReminderRules":[)";
    for (int i = 0; i < 512; ++i) {
        text += (i > 0 ? "," : "") + calendarRuleText(i, R"("enabled":true,"meetingKeyFingerprint":"fp")");
    }
    text += R"(],"calendarProcessingRules":[)";
    for (int i = 0; i < 512; ++i) {
        // These rules have a null fingerprint and a brief target where the reminder rules have a
        // string and an enabled flag, so decoding meets both forms.
        text += (i > 0 ? "," : "") + calendarRuleText(i, R"("meetingKeyFingerprint":null,"briefTarget":"codex-cli")");
    }
    text += R"(],"automaticRecordingEnabled":true,"seriesRules":[)";
    for (int i = 0; i < 256; ++i) {
        // The explicit `std::string` is needed because both neighbours are character pointers,
        // which can't be added. The loops above get by without it, as `calendarRuleText` already
        // returns a string.
        text += std::string(i > 0 ? "," : "") + R"({"id":"legacy-)" + std::to_string(i) +
                R"(","calendarId":"cal-1","seriesId":"series-)" + std::to_string(i) +
                R"(","meetingKey":"zoom:12345678)" + std::to_string(i) + R"(","enabled":true})";
    }
    text += R"(],"calendarRules":[)";
    for (int i = 0; i < 512; ++i) {
        text += (i > 0 ? "," : "") + calendarRuleText(i, R"("enabled":false,"meetingKeyFingerprint":"fp")");
    }
    // `pausedUntilMs` carries a word here and not a number, so the record has to accept text in
    // that field.
    return text + R"(],"pausedUntilMs":"until-resumed"})";
}

template <typename Record>
void calendarDecodeEncode(benchmark::State& state, const std::string& text) {
    // Parsed once before the loop, so the time holds only decoding and encoding, plus destroying
    // their results. `Record` needs a static `decode` whose result has `encoded()`.
    const JSONValue value = JSONValue::parse(text);
    for (auto _ : state) benchmark::DoNotOptimize(Record::decode(value).encoded());
}

void calendarParse(benchmark::State& state, const std::string& text) {
    // The parsed value is a temporary destroyed within the iteration, so the time includes freeing
    // it.
    for (auto _ : state) benchmark::DoNotOptimize(JSONValue::parse(text));
    // The rate is in bytes of JSON text, not in the size of the parsed value.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The text is built as the argument, before the timed loop starts, and lives until the call
// returns, so the reference stays valid.
void BM_CalendarPlansParse(benchmark::State& state) { calendarParse(state, calendarPlansText()); }
void BM_CalendarPlansDecodeEncode(benchmark::State& state) {
    calendarDecodeEncode<CalendarPlans>(state, calendarPlansText());
}
void BM_CalendarPreferencesParse(benchmark::State& state) { calendarParse(state, calendarPreferencesText()); }
void BM_CalendarPreferencesDecodeEncode(benchmark::State& state) {
    calendarDecodeEncode<CalendarAssistantPreferences>(state, calendarPreferencesText());
}
// All four report in microseconds, so a parse and its decode and encode can be read side by side.
BENCHMARK(BM_CalendarPlansParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CalendarPlansDecodeEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CalendarPreferencesParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CalendarPreferencesDecodeEncode)->Unit(benchmark::kMicrosecond);

void BM_AssistantStateEncode(benchmark::State& state) {
    std::string attempts;
    // The 32 attempts differ only in their series id.
    for (int i = 0; i < 32; ++i) {
        attempts += std::string(i > 0 ? "," : "") + R"({"calendarId":"cal-1","seriesId":"series-)" + std::to_string(i) +
                    R"(","occurrenceStartMs":1714557600000,"state":"saved","updatedAtMs":1714561200000})";
    }
    // The whole preferences text is nested in the snapshot, so its 1,792 rules make up the bulk of
    // the record. The snapshot closes after `activeOccurrence`, which makes `effect` its sibling.
    // Parsing and decoding happen once, outside the timing.
    const AssistantState record = AssistantState::decode(JSONValue::parse(
        R"({"snapshot":{"revision":42,"preferences":)" + calendarPreferencesText() +
        R"(,"status":"recording","calendarStatus":"ready","recordingPhase":"recording","activeCallId":"call-1",)"
        R"("startSuggestion":{"type":"suggest-start","callId":"call-1","surface":"zoom-desktop","applicationId":"us.zoom.xos"},)"
        R"("stopCountdown":{"callId":"call-1","deadlineMs":1714561200000},"error":"The recording could not start.",)"
        R"("attempts":[)" +
        attempts +
        R"(],"activeOccurrence":{"calendarId":"cal-1","seriesId":"series-1","occurrenceStartMs":1714557600000}},)"
        R"("effect":{"type":"show-stop-countdown","callId":"call-1","deadlineMs":1714561200000}})"));
    // This goes through `ordered().compact()`, not the `encoded()` used by the calendar
    // benchmarks, so the times don't cover the same steps.
    for (auto _ : state) benchmark::DoNotOptimize(record.ordered().compact());
}
BENCHMARK(BM_AssistantStateEncode)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvane
