// Sorting a library's worth of meeting titles the way the renderer lists them.
#include "CoreJS/JSIntl.hpp"
#include "CoreJS/JSSort.hpp"
#include "CoreJS/JSText.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The state starts from the same value in each call, so both benchmarks sort the same titles.
// There are 12 * 10 * 6 * 12 = 8,640 possible titles, so a list of 10,000 must contain duplicates
// and the comparators also meet equal strings.
std::vector<std::string> meetingTitles(std::size_t count) {
    static const char* const kinds[] = {"Weekly sync", "design review", "1:1",     "Planning",
                                        "Retro",       "Customer call", "Standup", "All hands",
                                        "Interview",   "Budget Q3",     "Roadmap", "Onboarding"};
    static const char* const people[] = {"Ana",        "bob",    "Chlo\xC3\xA9", "\xC3\x89mile", "Zo\xC3\xAB",
                                         "Mar\u00EDa", "li wei", "Sam",          "O'Neil",       "J\xC3\xBCrgen"};
    std::vector<std::string> titles;
    titles.reserve(count);
    std::uint32_t state = 12345;
    auto next = [&state] {
        // Relies on unsigned 32-bit wraparound as the modulus. The low bits of such a generator
        // repeat after short periods, so the shift drops eight of them before the callers take a
        // remainder.
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (std::size_t i = 0; i < count; ++i) {
        std::string title = kinds[next() % std::size(kinds)];
        title += " with ";
        title += people[next() % std::size(people)];
        title += " \xE2\x80\x94 ";
        // Months are not padded, so titles end in forms such as 2024-2 and 2024-10.
        title += std::to_string(2020 + next() % 6) + "-" + std::to_string(1 + next() % 12);
        titles.push_back(std::move(title));
    }
    return titles;
}

void BM_SortTitlesWithIntlCompare(benchmark::State& state) {
    const auto titles = meetingTitles(10000);
    for (auto _ : state) {
        // The input is const and the sorted result is separate, so each iteration starts from the
        // same unsorted order.
        auto sorted = orvane::jsSorted(
            titles, [](const std::string& a, const std::string& b) { return orvane::JSIntl::compare(a, b); });
        benchmark::DoNotOptimize(sorted.data());
    }
    // Counts titles, not comparisons, so the reported rate is titles sorted per second.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(titles.size()));
}
BENCHMARK(BM_SortTitlesWithIntlCompare)->Unit(benchmark::kMillisecond);

// The same sort under the fixed byte order, as a baseline for the collator's cost.
void BM_SortTitlesWithFixedOrder(benchmark::State& state) {
    // Same count and contents as above, so the comparator is what separates the two timings.
    const auto titles = meetingTitles(10000);
    for (auto _ : state) {
        auto sorted = orvane::jsSorted(
            titles, [](const std::string& a, const std::string& b) { return orvane::JSText::localeCompare(a, b); });
        benchmark::DoNotOptimize(sorted.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(titles.size()));
}
BENCHMARK(BM_SortTitlesWithFixedOrder)->Unit(benchmark::kMillisecond);

}  // namespace
