// The road of a brief job through the real core, over its pipes:
// - "CustomAIJobVsGenerate": "briefJobs.enqueue" of a Custom AI brief and
//   "briefJobs.wait" for its summary (dispatch, the attempt against a
//   loopback OpenAI-compatible server, settlement) against
//   `MeetingGenerationService::generate` of the same request in this process
//   on the same server, files and settings, with the same transcript
//   snapshots (the speaker state, empty here, is left out). Once with a server that answers
//   at once (the bare overhead of the job road) and once with one that takes
//   about a second for its answer, as a small local model does. The two run
//   in turns, each going first every other round. The counter "ratio" is the
//   quotient of the median wall times, "ratio_of_sums" that of the sums (a
//   shared machine's stalls weigh on it), "overhead_ms" the difference of the
//   medians.
// - "WaitCPUShare": the core's processor time while four "briefJobs.wait"
//   calls block on a job that never starts, in a file of 5,000 jobs, less
//   the same time with none; "share_per_wait" is one wait's part of one core,
//   beside "get_ms" and "get_cpu_ms", the wall and processor time of one
//   `BriefJobStore::get` of that job here (a wait reads it ten times a second).
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchTimers.hpp"
#include "Briefs/BriefJobsCore.hpp"
#include "ComposedLibrary.hpp"
#include "CoreDomain/Briefs/BriefFixtures.hpp"
#include "CoreDomain/Briefs/CustomAIProviderAdapter.hpp"
#include "CoreDomain/Briefs/CustomAISettingsStore.hpp"
#include "CoreDomain/Briefs/MeetingGenerationService.hpp"
#include "CoreDomain/Generation/CustomAIProvider.hpp"
#include "CoreJS/JSText.hpp"
#include "CorePlatform/Http/CurlHTTPTransport.hpp"
#include "support/OpenAICompatibleServer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
namespace briefs = orvane::test::briefs;
using test::OpenAICompatibleServer;

const std::string kMeeting = "0b0f7d8e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";

void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// One finished meeting of 60 passages.
void writeMeeting(const fs::path& library) {
    fs::create_directories(library / kMeeting);
    writeText(library / kMeeting / "manifest.json",
              R"({"schemaVersion":1,"id":")" + kMeeting +
                  R"(","title":"Weekly sync","titleOrigin":"placeholder","startedAt":"2026-03-01T10:00:00.000Z",)"
                  R"("endedAt":"2026-03-01T11:00:00.000Z","status":"completed","captureMode":"all-system"})");
    JSValue::Array segments;
    for (int n = 0; n < 60; ++n)
        segments.push_back(JSValue::obj({{"id", JSValue(std::to_string(n + 1))},
                                         {"source", JSValue(n % 2 ? "system-audio" : "microphone")},
                                         {"startMs", JSValue(n * 5000.0)},
                                         {"endMs", JSValue(n * 5000.0 + 4000)},
                                         {"text", JSValue("Passage " + std::to_string(n) +
                                                          ": we agreed to ship the release on Friday after review.")},
                                         {"isFinal", JSValue(true)}}));
    writeText(library / kMeeting / "transcript.json", JSValue::obj({{"schemaVersion", JSValue(1)},
                                                                    {"sessionId", JSValue(kMeeting)},
                                                                    {"providerId", JSValue("apple-speech")},
                                                                    {"locale", JSValue("en-US")},
                                                                    {"startedAt", JSValue("2026-03-01T10:00:00.000Z")},
                                                                    {"status", JSValue("completed")},
                                                                    {"segments", JSValue(std::move(segments))}})
                                                          .compact());
}

// The core's provider router as far as a Custom AI brief reaches it.
struct CustomAIOnly final : BriefProviderPort {
    explicit CustomAIOnly(std::shared_ptr<BriefCustomAIProvider> provider) : provider(std::move(provider)) {}
    std::shared_ptr<BriefCustomAIProvider> provider;
    JSValue status(const std::string&, const std::shared_ptr<GenerationCancellation>&) override {
        return JSValue::obj({{"available", JSValue(true)}});
    }
    JSValue generate(const std::string&, const JSValue& prepared, const JSValue* config,
                     const std::optional<std::string>& apiKey,
                     const std::shared_ptr<GenerationCancellation>& cancellation) override {
        const std::optional<JSValue> key = apiKey ? std::optional<JSValue>(JSValue(*apiKey)) : std::nullopt;
        return provider->generate(config, key ? &*key : nullptr, prepared, cancellation);
    }
    void stopWork(const std::string&) noexcept override {}
};

// The generation service this process builds over the core's files, with
// the composed-transcript snapshots the core's service takes too.
struct LocalService {
    bench::ComposedLibrary composed;
    std::unique_ptr<MeetingGenerationService> service;

    LocalService(const std::string& root, const std::string& settings) : composed(root, JSText::nowMs) {
        PosixCoreFileSystem& files = composed.files;
        MeetingGenerationService::Sources sources;
        sources.store =
            std::make_shared<MeetingNotesStore>(root, files, composed.stores.revisions, composed.stores.library);
        sources.settings = std::make_shared<CustomAISettingsStore>(settings, files, nullptr, makeUUID);
        sources.preferences = [] {
            return JSValue::parse(
                R"({"schemaVersion":4,"automaticTargetId":null,"processingAuthorizations":{"codex-cli":false,"claude-cli":false}})");
        };
        sources.providers = std::make_shared<CustomAIOnly>(std::make_shared<CustomAIProviderAdapter>(
            // The core's limits are the defaults.
            std::make_shared<CustomAIProvider>(std::make_shared<CurlHTTPTransport>(), CustomAIProvider::Limits{})));
        sources.cloudProvidersEnabled = false;
        // The service lives inside this holder, after the composition it reads.
        sources.snapshots = [held = &composed.stores.composition](const JSValue& request) {
            return JSValue(held->capture(request.object() ? *request.object() : JSObject()));
        };
        sources.pipelineDeadline = 1200;
        service = std::make_unique<MeetingGenerationService>(std::move(sources));
    }
};

std::string textOf(const JSValue* value) { return value && value->string() ? *value->string() : std::string(); }

// The answer of a model; `seconds` of it go by before the whole body is sent.
OpenAICompatibleServer::Response modelAnswer(double seconds) {
    OpenAICompatibleServer::Response answer = OpenAICompatibleServer::text(
        R"({"schemaVersion":1,"summary":[{"text":"We ship on Friday.","references":["S1"]}],"decisions":[],"actionItems":[],"openQuestions":[],"suggestedTitle":"Release plan"})");
    // The server pauses 20 ms after each piece.
    answer.chunks.assign(static_cast<std::size_t>(seconds / 0.02), 1);
    return answer;
}

void BM_CustomAIJobVsGenerate(benchmark::State& state) {
    const double modelSeconds = static_cast<double>(state.range(0)) / 1000;
    bench::BriefJobsCore core;
    writeMeeting(core.library);
    OpenAICompatibleServer server(core.folder.path() / "server");
    server.setModelIds({"llama"});
    server.queueCompletions({modelAnswer(modelSeconds)});
    core.start();
    const std::string saved =
        core.call("briefJobs.saveCustomAI",
                  core.params(R"(,"request":{"endpoint":")" + server.endpoint() +
                              R"(","model":"llama","contextWindowTokens":16384,"maxOutputTokens":2048})"));
    if (!bench::holds(state, saved.find(R"("settings")") != std::string::npos,
                      [&] { return "Custom AI was not saved: " + saved.substr(0, 200); }))
        return;
    LocalService local(core.library.string(), core.settings.string());
    const JSValue request = JSValue::obj({{"meetingId", JSValue(kMeeting)},
                                          {"targetId", JSValue("local-openai-compatible")},
                                          {"allowIncomplete", JSValue(false)}});
    const std::string enqueueParams = core.params(R"(,"request":)" + request.compact());

    std::vector<double> own, baseline;
    const auto job = [&]() -> bool {
        const auto begin = std::chrono::steady_clock::now();
        const JSValue queued = JSValue::parse(core.call("briefJobs.enqueue", enqueueParams));
        const JSValue* job = queued["result"] ? (*queued["result"])["job"] : nullptr;
        if (!bench::holds(state, job != nullptr,
                          [&] { return "the brief was not queued: " + queued.compact().substr(0, 200); }))
            return false;
        const JSValue waited = JSValue::parse(
            core.call("briefJobs.wait", core.params(R"(,"jobId":)" + JSValue(textOf((*job)["id"])).compact())));
        own.push_back(bench::seconds(begin));
        const JSValue* summary = waited["result"] ? (*waited["result"])["summary"] : nullptr;
        return bench::holds(state, summary && textOf((*summary)["status"]) == "completed",
                            [&] { return "the brief did not complete: " + waited.compact().substr(0, 200); });
    };
    const auto generate = [&]() -> bool {
        const auto begin = std::chrono::steady_clock::now();
        const JSValue generated = local.service->generate(&request, std::nullopt);
        baseline.push_back(bench::seconds(begin));
        return bench::holds(state, textOf(generated["status"]) == "completed", [&] {
            return "the baseline brief did not complete: " + generated.compact().substr(0, 200);
        });
    };
    bool jobFirst = true;
    for (auto _ : state) {
        if (!(jobFirst ? job() && generate() : generate() && job())) return;
        jobFirst = !jobFirst;
    }
    double ownSum = 0, baselineSum = 0;
    for (double s : own) ownSum += s;
    for (double s : baseline) baselineSum += s;
    state.counters["ratio"] = bench::median(own) / bench::median(baseline);
    state.counters["ratio_of_sums"] = ownSum / baselineSum;
    state.counters["overhead_ms"] = (bench::median(own) - bench::median(baseline)) * 1000;
}
BENCHMARK(BM_CustomAIJobVsGenerate)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_CustomAIJobVsGenerate)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(10);

// Processor time of another process, all its threads.
double processSeconds(pid_t pid) {
    clockid_t clock;
    timespec now{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &now) != 0) return -1;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void BM_WaitCPUShare(benchmark::State& state) {
    constexpr int waits = 4;
    constexpr auto window = std::chrono::seconds(3);
    bench::BriefJobsCore core;
    JSValue::Array jobs;
    for (unsigned n = 1; n < 5000; ++n) {
        JSValue job = briefs::job(n, "completed", core.store->folder().libraryId());
        jobs.push_back(briefs::with(job, {{"resultId", *job["attemptId"]}, {"updatedAt", JSValue(briefs::at(1500))}}));
    }
    // Queued, but not before 2099: it never starts, so every wait on it polls.
    const std::string waitedId = briefs::uuid(5000);
    jobs.push_back(briefs::with(briefs::job(5000, "queued", core.store->folder().libraryId()),
                                {{"notBefore", JSValue("2099-01-01T00:00:00.000Z")}}));
    core.writeJobs(std::move(jobs));
    core.start();
    const pid_t pid = core.core->pid();

    double gets = 0, getsCPU = 0;
    for (int n = 0; n < 20; ++n) {
        const auto begin = std::chrono::steady_clock::now();
        const double cpu = bench::threadSeconds();
        benchmark::DoNotOptimize(core.store->get(waitedId));
        getsCPU += bench::threadSeconds() - cpu;
        gets += bench::seconds(begin);
    }
    const auto cpuOver = [&] {
        const double cpu = processSeconds(pid);
        std::this_thread::sleep_for(window);
        return processSeconds(pid) - cpu;
    };

    double idle = 0, busy = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        idle = cpuOver();
        std::vector<int> ids;
        for (int n = 0; n < waits; ++n)
            ids.push_back(core.send("briefJobs.wait", core.params(R"(,"jobId":")" + waitedId + "\"")));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        busy = cpuOver();
        // Closing the queue ends the waits.
        ids.push_back(core.send("briefJobs.close", core.params()));
        if (!bench::holds(state, core.replies(ids), "the waits did not end with the queue")) return;
    }
    const double seconds = std::chrono::duration<double>(window).count();
    state.counters["idle_share"] = idle / seconds;
    state.counters["share_per_wait"] = (busy - idle) / seconds / waits;
    state.counters["get_ms"] = gets / 20 * 1000;
    state.counters["get_cpu_ms"] = getsCPU / 20 * 1000;
}
BENCHMARK(BM_WaitCPUShare)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
