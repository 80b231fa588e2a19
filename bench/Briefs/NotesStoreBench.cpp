// One checkpoint of a running brief through the meeting notes store, for
// records of about 1 MiB and 16 MiB, against writing the same bytes through
// the same port with the same syncs and rename.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "CoreDomain/Briefs/MeetingNotesStore.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "SummaryRecordGenerator.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace notesstorebench {

using namespace summarybench;

struct Library {
    test::TempFolder root{"orvane-notes-bench"};
    PosixCoreFileSystem files;
    MeetingNotesStore store{root.path().string(), files, nullptr, nullptr};
    JSValue record;
    std::string text;
    std::filesystem::path notes = root / meetingId / "notes";
    std::string path = (notes / (summaryId + ".json")).string();

    explicit Library(int sourceCount) : record(pendingRecord(sourceCount, 16)), text(record.pretty() + "\n") {
        std::filesystem::create_directories(notes);
        std::ofstream(path, std::ios::binary) << text;
    }
};

Library& library(int sourceCount) {
    static Library small(2560);
    static Library large(41984);
    return sourceCount == 2560 ? small : large;
}

void BM_RawReplacement(benchmark::State& state) {
    Library& l = library(static_cast<int>(state.range(0)));
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(l.text.data()), l.text.size());
    const std::string temporary = l.path + ".raw.tmp";
    for (auto _ : state) {
        const std::int32_t file = l.files.createExclusive(temporary);
        l.files.write(file, bytes);
        l.files.sync(file);
        l.files.close(file);
        l.files.rename(temporary, l.path);
        const std::int32_t folder = l.files.openRead(l.notes.string());
        l.files.sync(folder);
        l.files.close(folder);
    }
    state.counters["MiB"] = static_cast<double>(l.text.size()) / (1 << 20);
}
BENCHMARK(BM_RawReplacement)->Arg(2560)->Arg(41984)->Unit(benchmark::kMillisecond);

void BM_SaveCheckpoint(benchmark::State& state) {
    Library& l = library(static_cast<int>(state.range(0)));
    for (auto _ : state) l.store.saveCheckpoint(l.record, std::nullopt, nullptr);
    state.counters["MiB"] = static_cast<double>(l.text.size()) / (1 << 20);
}
BENCHMARK(BM_SaveCheckpoint)->Arg(2560)->Arg(41984)->Unit(benchmark::kMillisecond);

}  // namespace notesstorebench
}  // namespace orvane
