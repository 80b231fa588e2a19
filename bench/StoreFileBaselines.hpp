#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "BenchFiles.hpp"
#include "CoreJS/JSValue.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"

namespace orvane::bench {

// The bare rewrite a job store's update is measured against: parse, compact
// print, exclusive write, sync and rename over the target.
inline void rewriteCompact(const PosixCoreFileSystem& files, const std::filesystem::path& from,
                           const std::string& target) {
    const JSValue value = JSValue::parse(readText(from));
    std::string text = value.compact() + "\n";
    const std::string temporary = target + ".tmp";
    const int fd = files.createExclusive(temporary);
    files.write(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    files.sync(fd);
    files.close(fd);
    files.rename(temporary, target);
}

// Wall and processor-time ratios of an operation to its baseline, and the size
// of the file both worked on.
inline void reportRatios(benchmark::State& state, double own, double baseline, double ownCPU, double baselineCPU,
                         const std::filesystem::path& file) {
    state.counters["ratio"] = baseline > 0 ? own / baseline : 0;
    state.counters["cpuRatio"] = baselineCPU > 0 ? ownCPU / baselineCPU : 0;
    state.counters["MiB"] = static_cast<double>(std::filesystem::file_size(file)) / (1 << 20);
}

}  // namespace orvane::bench
