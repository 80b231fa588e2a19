#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane::bench {

// Wall time since `since`, in seconds.
inline double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Processor time of the calling thread, the kernel's share included: on a
// loaded machine it leaves out the time spent waiting for a processor.
inline double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Processor time of the whole process, every thread and the kernel's share
// included: for work that runs on threads the caller does not own.
inline double processSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The middle value (the upper one of an even count); robust against the
// outliers of a shared machine. Not for an empty list.
inline double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// The sums of wall time and of the thread's processor time of a measured
// call and of its baseline, timed in turn; `report` sets their ratios as the
// counters `name` and `name` + "CPU".
class PairedTimes {
public:
    template <typename Call>
    auto measured(Call&& call) {
        return timed(own_, ownProcessor_, call);
    }
    template <typename Call>
    auto baseline(Call&& call) {
        return timed(baseline_, baselineProcessor_, call);
    }
    void report(benchmark::State& state, const std::string& name) const {
        state.counters[name] = own_ / baseline_;
        state.counters[name + "CPU"] = ownProcessor_ / baselineProcessor_;
    }

private:
    template <typename Call>
    static auto timed(double& wall, double& processor, Call& call) {
        const auto begin = std::chrono::steady_clock::now();
        const double started = threadSeconds();
        auto result = call();
        wall += seconds(begin);
        processor += threadSeconds() - started;
        return result;
    }

    double own_ = 0;
    double baseline_ = 0;
    double ownProcessor_ = 0;
    double baselineProcessor_ = 0;
};

// Whether `ok`; if not, the benchmark is marked failed with `why`: a text, or
// a function that makes it, called only then. On false the caller leaves at
// once with break or return and touches the timer no more: the library aborts
// the whole process on PauseTiming or ResumeTiming after an error.
template <typename Why>
[[nodiscard]] bool holds(benchmark::State& state, bool ok, Why&& why) {
    if (ok) return true;
    if constexpr (std::is_invocable_v<Why>) {
        state.SkipWithError(std::string(std::forward<Why>(why)()).c_str());
    } else {
        state.SkipWithError(std::string(std::forward<Why>(why)).c_str());
    }
    return false;
}

}  // namespace orvane::bench
