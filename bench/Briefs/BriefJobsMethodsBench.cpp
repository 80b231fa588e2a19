// "briefJobs.list" of a library with 5,000 finished brief jobs, sent to the
// real core over its pipes and answered there, against `BriefJobStore::read`
// of the same file in this process. Each iteration times the call (request
// written, whole reply read) and then the read; the counter "ratio" is the
// quotient of the two wall-time sums.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "BenchTimers.hpp"
#include "CoreDomain/Briefs/BriefFixtures.hpp"
#include "CoreDomain/Briefs/BriefJobStore.hpp"
#include "CoreDomain/CoreIdentifier.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Processes/PlatformProcess.hpp"
#include "support/CoreShell.hpp"
#include "support/SettingsFiles.hpp"
#include "support/TempFiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
namespace briefs = orvane::test::briefs;

void BM_BriefJobsListOverTheWireVsStoreRead(benchmark::State& state) {
    test::TempFolder folder{"orvane-brief-jobs-list-bench"};
    const fs::path library = folder.path() / "library";
    const fs::path settings = folder.path() / "settings";
    fs::create_directories(library);
    fs::create_directories(folder.path() / "profile");
    PosixCoreFileSystem files;
    BriefJobStore store(settings.string(), library.string(), files,
                        AnalysisJobProcesses{PlatformProcess::currentID(), PlatformProcess::isRunning}, makeUUID);
    store.folder().ensureDirectories();
    JSValue::Array jobs;
    for (unsigned n = 1; n <= 5000; ++n) {
        JSValue job = briefs::job(n, "completed", store.folder().libraryId());
        jobs.push_back(briefs::with(job, {{"resultId", *job["attemptId"]}, {"updatedAt", JSValue(briefs::at(1500))}}));
    }
    test::putSettingsFile(store.path(), JSValue(JSObject{{"schemaVersion", JSValue(1)},
                                                         {"libraryId", JSValue(store.folder().libraryId())},
                                                         {"jobs", JSValue(std::move(jobs))}})
                                                .compact() +
                                            "\n");
    fs::permissions(store.path(), fs::perms::owner_read | fs::perms::owner_write);

    auto core = testing::CoreShell::process(
        ORVANE_CORE, {"--profile", (folder.path() / "profile").string(), "--identity", "development"});
    core->frameText();  // hello
    const std::string root = JSValue(library.string()).compact();
    int id = 0;
    const auto call = [&](const std::string& method, const std::string& params) {
        core->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" + method + R"(","params":)" +
                   params + "}");
        // Notifications (the work state) may come first.
        for (;;) {
            std::string frame = core->frameText(std::chrono::seconds(60)).value_or("");
            if (frame.empty() || frame.find(R"("method":)") == std::string::npos ||
                frame.find(R"("id":)" + std::to_string(id) + ",") != std::string::npos)
                return frame;
        }
    };
    call("briefJobs.open", R"({"root":)" + root + R"(,"settingsDirectory":)" + JSValue(settings.string()).compact() +
                               R"(,"audio":{"store":"library","root":)" + root + R"(},"cloudProvidersEnabled":false})");
    call("briefJobs.initialize", R"({"root":)" + root + "}");
    const std::string listParams = R"({"root":)" + root + R"(,"request":{}})";
    const std::string first = call("briefJobs.list", listParams);
    if (first.find(briefs::uuid(5000)) == std::string::npos) {
        state.SkipWithError(("the list did not answer with the jobs: " + first.substr(0, 200)).c_str());
        return;
    }

    double own = 0, baseline = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        const std::string reply = call("briefJobs.list", listParams);
        own += bench::seconds(begin);
        bytes = reply.size();
        begin = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(store.read());
        baseline += bench::seconds(begin);
    }
    state.counters["ratio"] = own / baseline;
    state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
    core->closeInput();
    core->wait();
}
BENCHMARK(BM_BriefJobsListOverTheWireVsStoreRead)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
