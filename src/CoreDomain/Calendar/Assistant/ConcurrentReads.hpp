#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "CoreDomain/Work/WorkThread.hpp"

namespace orvane {

// Runs blocking reads at once, one new thread each, and gives their results
// in the order of the reads.
struct ConcurrentReads {
    static constexpr std::size_t stackBytes = 1024 * 1024;

    // A read that throws, or whose thread cannot be created, gives nothing.
    // A single read runs on the calling thread.
    template <typename T>
    static std::vector<std::optional<T>> run(const std::vector<std::function<std::optional<T>()>>& reads) {
        std::vector<std::optional<T>> results(reads.size());
        if (reads.size() == 1) {
            results[0] = guarded(reads[0]);
            return results;
        }
        // Each thread writes only its own slot; joining orders those writes
        // before the copy below.
        std::vector<WorkThread> threads;
        threads.reserve(reads.size());
        for (std::size_t index = 0; index < reads.size(); ++index) {
            try {
                threads.push_back(WorkThread::start(
                    "", stackBytes, [&read = reads[index], &slot = results[index]] { slot = guarded(read); }));
            } catch (...) {
                // No thread: the slot stays empty.
            }
        }
        for (auto& thread : threads) thread.join();
        return results;
    }

private:
    template <typename T>
    static std::optional<T> guarded(const std::function<std::optional<T>()>& read) {
        try {
            return read();
        } catch (...) {
            return std::nullopt;
        }
    }
};

}  // namespace orvane
