// "journals.get" and "journals.addMeetings" through the handler on a book of
// 500 journals whose file is close to the 8 MiB limit. Each iteration times
// the method and, right after it, its baseline on the same file: for "get" a
// JSValue parse of the bytes, for "addMeetings" a parse, a compact print, a
// synced write of a new file and a folder sync. "vsBaseline" is the ratio of
// the two sums; "vsBaselineLater" leaves out the first iteration, whose call
// also starts the handler's worker thread and reads the file into a fresh
// store, and "firstVsBaseline" is that first iteration alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "BenchTimers.hpp"
#include "CoreDomain/Server/CoreReply.hpp"
#include "CoreDomain/Journals/JournalStore.hpp"
#include "CoreDomain/Journals/JournalsHandler.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/TempFiles.hpp"

namespace {

namespace fs = std::filesystem;
using orvane::JSValue;

constexpr std::size_t kJournals = 500;
// Members of each journal: 180 of about 90 bytes put the file near, and under,
// the 8 MiB limit.
constexpr std::size_t kMembers = 180;

std::string meetingId(std::size_t n) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%08zx-0000-4000-8000-%012zu", n, n);
    return buffer;
}

// A fresh profile folder holding the book's file.
std::unique_ptr<orvane::test::TempFolder> profile() {
    auto folder = std::make_unique<orvane::test::TempFolder>("orvane-journals-bench");
    orvane::JournalBook book;
    for (std::size_t j = 0; j < kJournals; ++j) {
        orvane::Journal journal{meetingId(1'000'000 + j),
                                "Weekly sync " + std::to_string(j),
                                orvane::JournalTheme::orbit,
                                1'714'557'600'000,
                                std::nullopt,
                                {}};
        if (j % 2) journal.series = orvane::JournalSeries{"calendar-1", "series-" + std::to_string(j)};
        for (std::size_t m = 0; m < kMembers; ++m) {
            journal.meetings.push_back({meetingId(j * kMembers + m), 1'714'557'600'000 + static_cast<std::int64_t>(m)});
        }
        book.journals.push_back(std::move(journal));
    }
    std::ofstream(folder->path() / "journals.json", std::ios::binary)
        << orvane::JournalStore::json(book).compact() << "\n";
    return folder;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

double seconds(std::chrono::steady_clock::time_point begin) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// The first iteration's pair of timings, kept apart from the sums of the rest.
struct FirstApart {
    double first = 0;
    double firstBaseline = 0;
    bool seen = false;

    // Called after each iteration with the running sums.
    void after(double own, double baseline) {
        if (seen) return;
        first = own;
        firstBaseline = baseline;
        seen = true;
    }
    void report(benchmark::State& state, double own, double baseline) const {
        state.counters["firstVsBaseline"] = first / firstBaseline;
        state.counters["vsBaselineLater"] = (own - first) / (baseline - firstBaseline);
    }
};

// Calls an ordered method of the handler and waits for its answer.
JSValue invoke(orvane::JournalsHandler& handler, const std::string& method, JSValue params) {
    for (auto& entry : handler.methods()) {
        if (entry.name != method) continue;
        std::promise<orvane::CoreReply::Outcome> answered;
        auto reply = std::make_shared<orvane::CoreReply>(
            [&answered](orvane::CoreReply::Outcome outcome) { answered.set_value(std::move(outcome)); });
        std::get<orvane::CoreMethod::Ordered>(entry.body).call(std::move(params), reply);
        orvane::CoreReply::Outcome outcome = answered.get_future().get();
        if (auto* failed = std::get_if<orvane::CoreFailure>(&outcome)) failed->raise();
        return std::move(*std::get<orvane::CoreMethodResult>(outcome).ordered);
    }
    throw std::logic_error("no method " + method);
}

// The least a change must do: parse, print, write a new file with a sync, and sync the folder.
void rewrite(const fs::path& folder, const std::string& bytes) {
    const JSValue document = JSValue::parse(bytes);
    const std::string printed = document.compact() + "\n";
    const std::string path = (folder / "baseline.json").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(fd, printed.data(), printed.size()) != static_cast<ssize_t>(printed.size())) std::abort();
    ::fsync(fd);
    ::close(fd);
    const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(directory);
    ::close(directory);
}

void BM_GetAgainstParse(benchmark::State& state) {
    const auto folder = profile();
    const std::string bytes = slurp(folder->path() / "journals.json");
    state.counters["fileBytes"] = static_cast<double>(bytes.size());
    orvane::JournalsHandler handler(folder->path().string(), std::make_shared<orvane::PosixCoreFileSystem>());
    double own = 0;
    double baseline = 0;
    FirstApart later;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        {
            // The answer is freed inside the timing, as the baseline's parse is.
            const JSValue document = invoke(handler, "journals.get", JSValue(orvane::JSObject()));
            if (!orvane::bench::holds(state, document["journals"]->array()->size() == kJournals, "journals lost"))
                break;
        }
        own += seconds(begin);
        state.PauseTiming();
        begin = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(JSValue::parse(bytes));
        baseline += seconds(begin);
        later.after(own, baseline);
        state.ResumeTiming();
    }
    state.counters["vsBaseline"] = own / baseline;
    later.report(state, own, baseline);
}

void BM_AddMeetingsAgainstRewrite(benchmark::State& state) {
    const auto folder = profile();
    orvane::JournalsHandler handler(folder->path().string(), std::make_shared<orvane::PosixCoreFileSystem>());
    const std::string journalId = meetingId(1'000'000);
    std::size_t next = 10'000'000;
    double own = 0;
    double baseline = 0;
    FirstApart later;
    for (auto _ : state) {
        JSValue params = JSValue::obj(
            {{"journalId", JSValue(journalId)}, {"meetingIds", JSValue(JSValue::Array{JSValue(meetingId(next++))})}});
        auto begin = std::chrono::steady_clock::now();
        invoke(handler, "journals.addMeetings", std::move(params));
        own += seconds(begin);
        state.PauseTiming();
        const std::string bytes = slurp(folder->path() / "journals.json");
        begin = std::chrono::steady_clock::now();
        rewrite(folder->path(), bytes);
        baseline += seconds(begin);
        later.after(own, baseline);
        state.ResumeTiming();
    }
    state.counters["vsBaseline"] = own / baseline;
    later.report(state, own, baseline);
}

BENCHMARK(BM_GetAgainstParse)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_AddMeetingsAgainstRewrite)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
