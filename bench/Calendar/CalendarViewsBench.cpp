// Calendar views against their cheapest honest baselines:
// - "vsSort" (planner, next meeting): `CalendarPlannerView::ready` and
//   `NextMeeting::choose` over 2,048 occurrences in 32 calendars, against a
//   std::stable_sort of copies of the same occurrences by startMs alone.
// - "vsResolve" (plan): `CalendarPlanRule::plan` of one occurrence with 512
//   rules in each rule list, against one `CalendarRecordingRules::resolve`
//   of the same occurrence.
// Each iteration times the operation and its baseline right after it; the
// counters are ratios of the two sums.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "CoreDomain/Calendar/CalendarPlanRule.hpp"
#include "CoreDomain/Calendar/CalendarPlannerView.hpp"
#include "CoreDomain/Calendar/CalendarRecordingRules.hpp"
#include "CoreDomain/Calendar/IcuLocalDays.hpp"
#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "CoreDomain/Calendar/NextMeeting.hpp"

namespace {

using namespace orvane;
using Scope = MeetingAssistantPreferences::Rule::Scope;

// The earliest start in the list and the base for the rule scopes. It is a constant rather than
// the clock, so each run works on the same times.
constexpr std::int64_t kNow = 1'714'572'000'000;

// Called with indexes 0 to 63. The number after the colon also ends the meeting link of an
// occurrence with the same index, so rules and occurrences refer to the same meetings.
std::string zoomKey(int index) { return "zoom:" + std::to_string(1'000'000 + index); }

// The 2,048 occurrences share 512 starts, 20 minutes apart. Because 7919 is odd, i * 7919 % 512
// reaches each slot once in 512 steps, so four occurrences fall on each start. As 512 is a
// multiple of 32 and 64, those four also agree in calendar, series and key and differ only in
// title: i = 1, 513, 1025 and 1537 all land in slot 239.
std::vector<CalendarOccurrence> occurrences() {
    std::vector<CalendarOccurrence> listed;
    for (int i = 0; i < 2048; ++i) {
        // Scattered starts over a week, many equal, so the tie keys are read.
        std::int64_t start = kNow + (static_cast<std::int64_t>(i * 7919 % 512) * 1'200'000);
        // Each occurrence lasts 30 minutes, longer than the 20-minute step, so occurrences in
        // neighbouring slots overlap.
        listed.push_back({"calendar-" + std::to_string(i % 32), "series-" + std::to_string(i % 64), start, start,
                          start + 1'800'000, "Meeting " + std::to_string(i), true, "confirmed", "stable", "accepted",
                          zoomKey(i % 64), "https://zoom.us/j/" + std::to_string(1'000'000 + i % 64)});
    }
    return listed;
}

// Selects the same 32 calendars that occurrences() uses and fills the three rule lists to equal
// length. With 0 the lists stay empty and just the switches and the selection remain.
MeetingAssistantPreferences preferences(int rulesPerList) {
    MeetingAssistantPreferences document;
    document.assistanceEnabled = true;
    document.calendarEnabled = true;
    document.automaticRecordingEnabled = true;
    document.calendarReminderPolicy = "all-supported";
    for (int c = 0; c < 32; ++c) document.selectedCalendarIds.push_back("calendar-" + std::to_string(c));
    // The moduli match those in occurrences(), so rule i names the calendar, series and key of
    // occurrence i. With 512 rules, eight share each combination; rules 5, 69 and 133 are three of
    // them.
    for (int i = 0; i < rulesPerList; ++i) {
        std::string calendar = "calendar-" + std::to_string(i % 32);
        std::string series = "series-" + std::to_string(i % 64);
        auto print = *MeetingKey::fingerprint(zoomKey(i % 64));
        // Odd rules get a series scope and even ones an occurrence scope. Since 64 is even, the
        // rules that share a series also share the kind of scope, and differ in its time.
        Scope scope = i % 2 ? Scope::series(kNow + i) : Scope::occurrence(kNow + i);
        document.calendarRules.push_back({"r" + std::to_string(i), calendar, series, true, print, scope});
        document.calendarReminderRules.push_back({"m" + std::to_string(i), calendar, series, true, print, scope});
        document.calendarProcessingRules.push_back(
            {"p" + std::to_string(i), calendar, series, print, "inherit", scope});
    }
    return document;
}

// Divides the summed times instead of averaging the ratios, so slow iterations weigh more: 2 and 6
// ms against 1 and 2 ms gives 8 / 3, not the mean of 2 and 3. The time the library itself reports
// for the benchmark covers both callables.
template <typename Own, typename Baseline>
void ratio(benchmark::State& state, const char* name, Own own, Baseline baseline) {
    double ownSeconds = 0;
    double baselineSeconds = 0;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        own();
        // One reading ends the first span and starts the second, so no time between them goes
        // uncounted.
        auto middle = std::chrono::steady_clock::now();
        baseline();
        auto end = std::chrono::steady_clock::now();
        ownSeconds += std::chrono::duration<double>(middle - begin).count();
        baselineSeconds += std::chrono::duration<double>(end - middle).count();
    }
    state.counters[name] = ownSeconds / baselineSeconds;
}

void sortByStart(const std::vector<CalendarOccurrence>& listed) {
    // The sort needs its own copy: sorting the shared list would hand later iterations sorted
    // input. The cost of copying is part of the baseline.
    auto copy = listed;
    std::stable_sort(copy.begin(), copy.end(),
                     [](const CalendarOccurrence& a, const CalendarOccurrence& b) { return a.startMs < b.startMs; });
    benchmark::DoNotOptimize(copy.data());
}

void BM_PlannerAgainstSort(benchmark::State& state) {
    auto listed = occurrences();
    // No rules here, so the planner is measured without any rule matching.
    auto document = preferences(0);
    std::vector<LocalCalendar> calendars;
    for (int c = 0; c < 32; ++c)
        calendars.push_back({"calendar-" + std::to_string(c), "Calendar " + std::to_string(c)});
    std::unordered_set<MeetingOccurrenceIdentity> recorded{{"calendar-3", "series-3", kNow}};
    ratio(
        state, "vsSort",
        [&] {
            auto planner =
                CalendarPlannerView::ready(listed, document, recorded, calendars, CalendarAccess::fullAccess, kNow);
            benchmark::DoNotOptimize(planner.meetings.data());
        },
        [&] { sortByStart(listed); });
}
BENCHMARK(BM_PlannerAgainstSort)->Unit(benchmark::kMillisecond);

void BM_NextMeetingAgainstSort(benchmark::State& state) {
    auto listed = occurrences();
    std::vector<LocalCalendar> calendars;
    for (int c = 0; c < 32; ++c)
        calendars.push_back({"calendar-" + std::to_string(c), "Calendar " + std::to_string(c)});
    std::unordered_set<MeetingOccurrenceIdentity> recorded{{"calendar-3", "series-3", kNow}};
    IcuLocalDays days("America/New_York");
    ratio(
        state, "vsSort",
        [&] {
            // The time passed is one hour before the earliest start, so all the listed meetings
            // still lie ahead.
            auto card =
                NextMeeting::choose(listed, recorded, calendars, CalendarAccess::fullAccess, kNow - 3'600'000, days);
            benchmark::DoNotOptimize(card.changesAtMs);
        },
        [&] { sortByStart(listed); });
}
BENCHMARK(BM_NextMeetingAgainstSort)->Unit(benchmark::kMillisecond);

void BM_PlanAgainstResolve(benchmark::State& state) {
    auto listed = occurrences();
    CalendarPlanRule::Context context;
    context.preferences = preferences(512);
    context.calendarAccess = "full-access";
    context.setupReady = true;
    context.nowMs = kNow;
    // Shared by both callables below. The plan reads it and the baseline advances it afterwards,
    // so both handle the same occurrence in an iteration. This relies on ratio() running the plan
    // first.
    std::size_t next = 0;
    ratio(
        state, "vsResolve",
        [&] {
            JSValue plan = CalendarPlanRule::plan(listed[next % listed.size()], context);
            benchmark::DoNotOptimize(plan);
        },
        [&] {
            // The modulo wraps the index after 2,048 iterations, so any iteration count stays
            // within the list.
            auto resolution = CalendarRecordingRules::resolve(listed[next++ % listed.size()], context.preferences);
            benchmark::DoNotOptimize(resolution.enabled);
        });
}
BENCHMARK(BM_PlanAgainstResolve)->Unit(benchmark::kMicrosecond);

}  // namespace
