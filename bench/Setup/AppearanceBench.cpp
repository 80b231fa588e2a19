/*
 * Times saving a large appearance document through the handler's "appearance.save" method, and
 * beside it a baseline that checks, decodes, encodes and writes the same kind of document by hand.
 * Both start from the store's default document, filled up by one shared builder before timing
 * begins, and both work in a temporary folder of their own. In the handler run, the revision from
 * each reply goes into the next request, so the saves form a chain and must run in order. The
 * baseline keeps no such state between rounds.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CoreDomain/Setup/AppearanceHandler.hpp"
#include "CoreDomain/Setup/AppearanceDomain.hpp"
#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace {

// 200 stickers and 200 strokes holding 20,000 points in all; `variant`
// changes the mode so that consecutive saves differ.
Appearance benchDocument(const Appearance& base, int variant) {
    Appearance document = base;
    document.mode = variant % 2 ? AppearanceMode::dark : AppearanceMode::light;
    // The base's own stickers and strokes go first, so the document's size does not depend on what
    // the defaults hold.
    document.stickers.clear();
    document.strokes.clear();
    for (int s = 0; s < 200; ++s)
        document.stickers.emplace_back("sticker-" + std::to_string(s), AppearanceStickerAssetId::spark,
                                       0.25 + s / 1000.0, 0.3125, 0.125);
    for (int k = 0; k < 200; ++k) {
        std::vector<AppearanceStrokePointsItem> points;
        // The small shift by k gives each stroke its own points while x stays below 1: for k = 199
        // and p = 99, x is 0.99 + 0.000995 = 0.990995 and y is 0.599.
        for (int p = 0; p < 100; ++p) points.emplace_back(p / 100.0 + 0.001 * k / 200.0, 0.5 + p / 1000.0);
        document.strokes.emplace_back("stroke-" + std::to_string(k), AppearanceStrokeColor::accent, 2.5,
                                      std::move(points));
    }
    return document;
}

// Returns a copy of the callable, so it does not depend on the list that methods() gave. An
// unknown name throws, and so does an entry whose body holds another kind of callable, through
// std::get.
CoreMethod::Immediate method(AppearanceHandler& handler, const std::string& name) {
    for (auto& entry : handler.methods())
        if (entry.name == name) return std::get<CoreMethod::Immediate>(entry.body);
    throw std::logic_error(name);
}

// The whole method: request checks, three reads, the guarded verified write.
void BM_AppearanceSaveThroughTheHandler(benchmark::State& state) {
    test::TempFolder folder{"orvane-appearance-bench"};
    AppearanceHandler handler(folder.path().string(), std::make_shared<PosixCoreFileSystem>());
    auto save = method(handler, "appearance.save");
    std::string revision = handler.store().get().revision;
    int variant = 0;
    // Both documents are encoded ahead of the loop, which keeps building them out of the timing.
    // Index 0 is light and 1 is dark.
    std::vector<JSONValue> documents = {benchDocument(handler.store().defaults(), 0).encoded(),
                                        benchDocument(handler.store().defaults(), 1).encoded()};
    for (auto _ : state) {
        // The counter starts at 0, so saves go light, dark, light; copying the document into the
        // params is timed too.
        JSONValue params(JSONValue::Object{{"appearance", documents[variant++ % 2]}, {"expectedRevision", revision}});
        CoreMethodResult result = save.call(params);
        revision = *result.result["revision"]->string();
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_AppearanceSaveThroughTheHandler)->Unit(benchmark::kMillisecond);

// The baseline: the same document's schema check and strict decode, and one
// write of its bytes to a new file with a sync.
void BM_AppearanceCheckDecodeAndWrite(benchmark::State& state) {
    test::TempFolder folder{"orvane-appearance-bench"};
    PosixCoreFileSystem port;
    AppearanceDomain::prepare();
    // This handler only supplies the default document; the writes below go straight to the port.
    AppearanceHandler handler(folder.path().string(), std::make_shared<PosixCoreFileSystem>());
    const JSONValue document = benchDocument(handler.store().defaults(), 0).encoded();
    for (auto _ : state) {
        bool accepted = AppearanceDomain::validator().accepts(document, "Appearance");
        Appearance decoded = Appearance::decode(document);
        const std::string bytes = AppearanceStore::encoded(decoded);
        // A new name each round suits the exclusive create, which needs a path that does not exist
        // yet.
        const std::string path = (folder / (makeUUID() + ".json")).string();
        const std::int32_t descriptor = port.createExclusive(path);
        port.write(descriptor, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        port.sync(descriptor);
        port.close(descriptor);
        // Removal keeps files from piling up in the folder, and its cost is part of the measured
        // time.
        port.remove(path);
        benchmark::DoNotOptimize(accepted);
    }
}
BENCHMARK(BM_AppearanceCheckDecodeAndWrite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane
