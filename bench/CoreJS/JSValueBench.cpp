// Parse, compact print and pretty print of a ~30 MB transcript-like document.
// Throughput is counted in bytes of the compact document for all three, so the
// figures line up with compare-node.mjs, which measures JSON.parse and
// JSON.stringify on the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "BenchTimers.hpp"
#include "CoreJS/JSValue.hpp"
#include "TranscriptDocument.hpp"

namespace {

constexpr std::size_t kDocumentBytes = 30u * 1024u * 1024u;

const std::string& documentText() {
    static const std::string text = [] {
        std::string generated = orvane::bench::transcriptDocument(kDocumentBytes);
        // The comparison script asks for the exact bytes measured here.
        if (const char* path = std::getenv("ORVANE_BENCH_DOCUMENT_OUT")) {
            std::ofstream file(path, std::ios::binary);
            file.write(generated.data(), static_cast<std::streamsize>(generated.size()));
            if (!file) throw std::runtime_error("cannot write the benchmark document");
        }
        return generated;
    }();
    return text;
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!file) throw std::runtime_error("cannot write " + path);
}

const orvane::JSValue& documentValue() {
    static const orvane::JSValue value = [] {
        orvane::JSValue parsed = orvane::JSValue::parse(documentText());
        // The comparison script checks both printed forms against node's, byte for byte.
        if (const char* prefix = std::getenv("ORVANE_BENCH_PRINTED_OUT")) {
            writeFile(std::string(prefix) + ".compact.json", parsed.compact());
            writeFile(std::string(prefix) + ".pretty.json", parsed.pretty());
        }
        return parsed;
    }();
    return value;
}

void BM_Parse(benchmark::State& state) {
    const std::string& text = documentText();
    for (auto _ : state) {
        orvane::JSValue value = orvane::JSValue::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Compact(benchmark::State& state) {
    const orvane::JSValue& value = documentValue();
    const std::size_t size = documentText().size();
    for (auto _ : state) {
        std::string out = value.compact();
        benchmark::DoNotOptimize(out);
        if (!orvane::bench::holds(state, out.size() == size, "compact text differs from the document")) break;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_Pretty(benchmark::State& state) {
    const orvane::JSValue& value = documentValue();
    const std::size_t size = documentText().size();
    for (auto _ : state) {
        std::string out = value.pretty();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

}  // namespace

BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Compact)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pretty)->Unit(benchmark::kMillisecond)->UseRealTime();
