// Reading a frame, decoding its params as a record, checking them against the
// schema and writing the result back, each on its own; and the reply to one
// "core.transfer.read" of a whole chunk, and the frame of one
// "core.transfer.append" read and decoded, each against copying its bytes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "BenchTimers.hpp"
#include "CoreProtocol/CoreWireLimits.hpp"
#include "CoreProtocol/Generated/Appearance.hpp"
#include "CoreProtocol/Generated/Transfers.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"
#include "CoreProtocol/WireTypes.hpp"

namespace orvane {
namespace {

// An appearance with 40 strokes of 100 points and 20 stickers.
std::string appearanceText() {
    std::string text = R"({"schemaVersion":2,"mode":"dark","accent":"forest","background":"orbit","font":"book",)"
                       R"("flairVisible":true,"stickers":[)";
    for (int i = 0; i < 20; ++i) {
        if (i > 0) text += ",";
        text += R"({"id":"sticker-)" + std::to_string(i) + R"(","assetId":"star","x":0.25,"y":0.5,"size":0.125})";
    }
    text += R"(],"strokes":[)";
    for (int i = 0; i < 40; ++i) {
        if (i > 0) text += ",";
        text += R"({"id":"stroke-)" + std::to_string(i) + R"(","color":"ink","width":2.5,"points":[)";
        for (int p = 0; p < 100; ++p) {
            if (p > 0) text += ",";
            text += R"({"x":0.)" + std::to_string(100 + p) + R"(,"y":0.)" + std::to_string(300 + p) + "}";
        }
        text += "]}";
    }
    return text + "]}";
}

void BM_ParseFrame(benchmark::State& state) {
    std::string text = appearanceText();
    for (auto _ : state) benchmark::DoNotOptimize(JSONValue::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseFrame);

void BM_DecodeRecord(benchmark::State& state) {
    JSONValue value = JSONValue::parse(appearanceText());
    for (auto _ : state) benchmark::DoNotOptimize(Appearance::decode(value));
}
BENCHMARK(BM_DecodeRecord);

void BM_SchemaCheck(benchmark::State& state) {
    JSONValue value = JSONValue::parse(appearanceText());
    WireSchemaValidator validator;
    for (auto _ : state) benchmark::DoNotOptimize(validator.accepts(value, "Appearance"));
}
BENCHMARK(BM_SchemaCheck);

void BM_EncodeAndWrite(benchmark::State& state) {
    Appearance appearance = Appearance::decode(JSONValue::parse(appearanceText()));
    for (auto _ : state) benchmark::DoNotOptimize(appearance.encoded().serialized());
}
BENCHMARK(BM_EncodeAndWrite);

void BM_OrderedCompact(benchmark::State& state) {
    Appearance appearance = Appearance::decode(JSONValue::parse(appearanceText()));
    for (auto _ : state) benchmark::DoNotOptimize(appearance.ordered().compact());
}
BENCHMARK(BM_OrderedCompact);

// The bytes of a whole transfer chunk, every byte value many times over.
std::vector<std::uint8_t> wholeChunk() {
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(CoreWireLimits::bytesMaximumByteLength));
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 131 + i / 4099);
    return chunk;
}

// The reply text of a whole transfer chunk (its bytes as base64 in a JSON
// string), as the core writes it, against the floor of any reply: copying the
// chunk's bytes and the text's length. "vsCopy" is the median of the rounds'
// ratios.
void BM_TransferChunkReply(benchmark::State& state) {
    const std::vector<std::uint8_t> chunk = wholeChunk();
    const std::size_t textBytes = (chunk.size() + 2) / 3 * 4;
    std::vector<char> copy(chunk.size() + textBytes);
    std::vector<double> ratios;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        std::vector<std::uint8_t> bytes(chunk);
        const std::string reply = CoreTransferReadResult(std::move(bytes), false).encoded().serialized();
        const double written = bench::seconds(started);
        benchmark::DoNotOptimize(reply.data());
        started = std::chrono::steady_clock::now();
        std::memcpy(copy.data(), chunk.data(), chunk.size());
        std::memcpy(copy.data() + chunk.size(), reply.data(), textBytes);
        benchmark::DoNotOptimize(copy.data());
        ratios.push_back(written / bench::seconds(started));
    }
    state.counters["vsCopy"] = bench::median(ratios);
}
BENCHMARK(BM_TransferChunkReply)->Unit(benchmark::kMillisecond);

// The frame of one "core.transfer.append" of a whole chunk read, its base64
// text checked as the schema checks "bytes" and decoded as the record decodes
// it, against copying the frame and the bytes.
void BM_TransferChunkBytes(benchmark::State& state) {
    const std::vector<std::uint8_t> chunk = wholeChunk();
    const std::string frame = R"({"jsonrpc":"2.0","id":7,"method":"core.transfer.append","params":{"bytes":")" +
                              wireBase64Encoded(chunk) + R"("}})";
    std::vector<char> copy(chunk.size() + frame.size());
    std::vector<double> ratios;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        const JSONValue request = JSONValue::parse(frame);
        const std::string& text = *(*request["params"])["bytes"]->string();
        const bool accepted = wireIsBase64(text);
        const std::optional<std::vector<std::uint8_t>> bytes = wireBase64Decoded(text);
        const double decoded = bench::seconds(started);
        if (!bench::holds(state, accepted && bytes && *bytes == chunk, "the chunk does not decode to its bytes"))
            return;
        started = std::chrono::steady_clock::now();
        std::memcpy(copy.data(), frame.data(), frame.size());
        std::memcpy(copy.data() + frame.size(), chunk.data(), chunk.size());
        benchmark::DoNotOptimize(copy.data());
        ratios.push_back(decoded / bench::seconds(started));
    }
    state.counters["vsCopy"] = bench::median(ratios);
}
BENCHMARK(BM_TransferChunkBytes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane
