#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include "orvane-core/CoreHeap.hpp"

// The sanitizers bring an allocator of their own, which neither takes these
// settings nor keeps glibc's arenas: g++ says so by a macro, clang by a feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVANE_HEAP_REPLACED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVANE_HEAP_REPLACED 1
#endif
#endif

namespace orvane {
namespace {

#if defined(ORVANE_HEAP_REPLACED)
constexpr bool heapReplaced = true;
#else
constexpr bool heapReplaced = false;
#endif

// The arenas glibc holds now, as malloc_info reports them: one <heap> each.
int arenaCount() {
    char* report = nullptr;
    std::size_t size = 0;
    FILE* out = ::open_memstream(&report, &size);
    if (out == nullptr) return -1;
    const bool written = ::malloc_info(0, out) == 0;
    std::fclose(out);
    const std::string text = written && report != nullptr ? std::string(report, size) : std::string();
    std::free(report);
    int count = 0;
    for (std::size_t at = text.find("<heap nr="); at != std::string::npos; at = text.find("<heap nr=", at + 1)) {
        ++count;
    }
    return count;
}

// Calls run on threads of their own. Each thread that allocates while every
// other one is alive would take an arena of its own up to glibc's default of
// eight per processor; the configured heap holds them all to its few.
TEST(CoreHeapTest, ManyThreadsAllocatingAtOnceShareTheBoundedArenas) {
    if (heapReplaced) GTEST_SKIP() << "the sanitizers replace the allocator";
    // Configured first, as main does, before any thread of this program starts.
    ASSERT_TRUE(CoreHeap::configure());
    constexpr int threads = 32;
    std::barrier allAlive(threads);
    std::vector<std::vector<void*>> blocks(threads);
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) {
        running.emplace_back([&, i] {
            for (int n = 0; n < 64; ++n) {
                void* block = std::malloc(4096);
                if (block != nullptr) std::memset(block, i, 4096);
                blocks[i].push_back(block);
            }
            allAlive.arrive_and_wait();
            for (void* block : blocks[i]) std::free(block);
            blocks[i].clear();
            // No thread ends, handing its arena on, before all have freed.
            allAlive.arrive_and_wait();
        });
    }
    for (std::thread& thread : running) thread.join();
    const int arenas = arenaCount();
    EXPECT_GT(arenas, 1) << "the threads took no arena of their own, or the report was not read";
    EXPECT_LE(arenas, CoreHeap::maximumArenas);
}

}  // namespace
}  // namespace orvane
