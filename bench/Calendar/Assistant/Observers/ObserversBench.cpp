// - "vsParse": the native messaging decoder over 100,000 messages of about
//   1 KiB, fed in 4 KiB chunks, against JSValue parsing the same payloads
//   alone.
// - "vsReadAndHash": the relay executable's identity check of a 32 MiB file
//   against one read of it and its SHA-256 digest.
// Each iteration times the operation and its baseline right after it; the
// counters are ratios of the two sums.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchFiles.hpp"
#include "BenchTimers.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/ChromeNativeMessageDecoder.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/ChromeNativeMessaging.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/MeetChromeRelayFactory.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/TempFiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using bench::threadSeconds;

void BM_DecoderAgainstParse(benchmark::State& state) {
    std::vector<std::string> payloads;
    std::string stream;
    for (int i = 0; i < 100'000; ++i) {
        JSValue message = JSObject{{"schemaVersion", 1},
                                   {"relaySessionId", "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b"},
                                   {"sequence", i + 1},
                                   {"type", "observation"},
                                   {"note", JSValue(std::string(880, static_cast<char>('a' + i % 26)))},
                                   {"tabs", JSValue::Array{JSValue(i), JSValue(true), JSValue(nullptr)}}};
        std::string frame = ChromeNativeMessaging::encode(message);
        payloads.push_back(frame.substr(4));
        stream += frame;
    }
    double own = 0, baseline = 0;
    std::size_t decoded = 0;
    for (auto _ : state) {
        double begin = threadSeconds();
        ChromeNativeMessageDecoder decoder(16384);
        for (std::size_t at = 0; at < stream.size(); at += 4096) {
            auto values = decoder.push(std::string_view(stream).substr(at, 4096));
            decoded += values.size();
            benchmark::DoNotOptimize(values);
        }
        decoder.finish();
        own += threadSeconds() - begin;
        begin = threadSeconds();
        for (const auto& payload : payloads) {
            auto value = JSValue::parse(payload);
            benchmark::DoNotOptimize(value);
        }
        baseline += threadSeconds() - begin;
    }
    if (!bench::holds(state, decoded == payloads.size() * state.iterations(), "messages lost")) return;
    state.counters["vsParse"] = own / baseline;
    state.counters["messageBytes"] = static_cast<double>(payloads.front().size());
}

void BM_ExecutableIdentityAgainstReadAndHash(benchmark::State& state) {
    test::TempFolder folder{"orvane-relay-identity-bench"};
    const fs::path executable = folder / "relay";
    {
        std::string contents(MeetChromeRelayFactory::maximumExecutableBytes, '\0');
        for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>((i * 131) >> 7);
        std::ofstream(executable, std::ios::binary) << contents;
    }
    fs::permissions(executable, fs::perms(0755));
    CoreSHA256 digest;
    digest.update(bench::readText(executable));
    const std::vector<MeetChromeRelayBuild> builds{{digest.hexDigest(), std::string(40, 'c')}};
    PosixCoreFileSystem fileSystem;
    double own = 0, baseline = 0;
    for (auto _ : state) {
        double begin = threadSeconds();
        auto identity = MeetChromeRelayFactory::executableIdentity(executable.string(), builds, fileSystem);
        benchmark::DoNotOptimize(identity);
        own += threadSeconds() - begin;
        begin = threadSeconds();
        CoreSHA256 plain;
        plain.update(bench::readText(executable));
        auto hex = plain.hexDigest();
        benchmark::DoNotOptimize(hex);
        baseline += threadSeconds() - begin;
    }
    state.counters["vsReadAndHash"] = own / baseline;
}

BENCHMARK(BM_DecoderAgainstParse)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ExecutableIdentityAgainstReadAndHash)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
