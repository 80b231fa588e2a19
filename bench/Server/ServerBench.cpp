#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "BenchTimers.hpp"
#include "support/CoreShell.hpp"
#include "support/TestHandlers.hpp"

namespace orvane {
namespace {

// A server in this process over real pipes, with one method that accepts any
// params and answers true.
std::unique_ptr<testing::CoreShell> startServer() {
    auto handler = std::make_shared<testing::TestHandler>(
        "bench", std::vector<CoreMethod>{CoreMethod(
                     "bench.accept", true, [](const JSONValue&) { return CoreMethodResult(JSONValue(true)); })});
    auto shell = testing::CoreShell::inProcess({handler});
    shell->frameText();  // hello
    return shell;
}

// Requests written back to back, replies read as they come: round trips per
// second through the reader thread, the router and the writer.
void BM_PipelinedPing(benchmark::State& state) {
    auto shell = startServer();
    const auto batch = static_cast<int>(state.range(0));
    std::string requests;
    for (int i = 0; i < batch; ++i)
        requests += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                    R"(,"method":"health.ping"})"
                    "\n";
    for (auto _ : state) {
        shell->write(requests);
        for (int i = 0; i < batch; ++i) {
            if (!orvane::bench::holds(state, shell->frameText().has_value(), "no reply")) return;
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PipelinedPing)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// One params frame of 4 MiB (the frame limit) read, split, parsed, checked
// and answered.
void BM_LargeParamsFrame(benchmark::State& state) {
    auto shell = startServer();
    const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"bench.accept","params":{"text":")";
    const std::string tail = R"("}})";
    std::string frame = head;
    const std::size_t fill = 4'194'304 - head.size() - tail.size();
    for (std::size_t i = 0; i < fill; ++i) frame.push_back(static_cast<char>('a' + i % 26));
    frame += tail;
    frame.push_back('\n');
    for (auto _ : state) {
        shell->write(frame);
        auto reply = shell->frameText();
        if (!orvane::bench::holds(state, reply && reply->find("\"result\":true") != std::string::npos, "no result"))
            return;
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_LargeParamsFrame)->UseRealTime()->Unit(benchmark::kMillisecond);

// One "core.transfer.append" of a full 2 MiB chunk: schema check, base64
// decoding and the store.
void BM_TransferAppendChunk(benchmark::State& state) {
    auto shell = startServer();
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string chunk;
    for (std::size_t i = 0; i < 2'796'200; ++i) chunk.push_back(digits[i % 64]);
    chunk += "QQ==";  // 2,097,151 bytes in all
    const std::string frame = R"({"jsonrpc":"2.0","id":1,"method":"core.transfer.append","params":{"bytes":")" + chunk +
                              R"("}})"
                              "\n";
    for (auto _ : state) {
        shell->write(frame);
        auto reply = shell->frameText();
        if (!orvane::bench::holds(state, reply && reply->find("\"result\"") != std::string::npos, "append refused"))
            return;
    }
    state.SetBytesProcessed(state.iterations() * 2'097'151);
}
BENCHMARK(BM_TransferAppendChunk)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane
