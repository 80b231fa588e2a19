/*
 * Runs MeetingAudioRemuxCache against real files in a temporary folder. A test records a WebM
 * source, opens it through a DelegatingFileSystem and hands the descriptor and metadata to the
 * cache, then checks the returned copy, the entry count and the files in the cache's private
 * folder. The file system's hook sees each named operation, so tests use it to count builds, hold
 * one halfway, move the clock or change a source in mid-build. Refusals are compared by message
 * text. The fixture gathers the descriptors it opens or is given and closes them when the test
 * ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Playback/MeetingAudioRemuxCache.hpp"
#include "CoreDomain/AudioFormats/MeetingAudioRemuxError.hpp"
#include "MeetingAudioFixtures.hpp"
#include "support/BoundedWaits.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/ManualClock.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// An empty result means the call threw nothing, so "" can stand as the expected value of a
// success. Only MeetingAudioRemuxError is caught; another exception leaves this function and fails
// the test.
std::string remuxCacheFailure(const std::function<void()>& call) {
    try {
        call();
    } catch (const MeetingAudioRemuxError& error) {
        return error.message;
    }
    return "";
}

// A missing folder gives an empty list, the same as a folder without files. The order is whatever
// the directory iterator yields, so callers compare counts or a single name.
std::vector<std::string> folderNames(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

// The destructor body runs before the members are destroyed, so the descriptors are closed while
// the temporary folder object still exists. Each cache is local to its test and is gone by then.
class MeetingAudioRemuxCacheTest : public ::testing::Test {
protected:
    test::TempFolder folder{"orvane-remux-test"};
    test::DelegatingFileSystem files;
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    // Tests prepare from several threads at once.
    std::mutex openedLock;
    std::vector<std::int32_t> opened;

    // Takes the lock because prepare() calls this from the worker threads of some tests, and an
    // unguarded push_back there would be a data race.
    void keepOpen(std::int32_t descriptor) {
        std::lock_guard guard(openedLock);
        opened.push_back(descriptor);
    }

    ~MeetingAudioRemuxCacheTest() override {
        for (auto descriptor : opened) ::close(descriptor);
    }

    std::string cacheRoot() const { return (folder / "cache").string(); }

    // A recorded WebM source of `packets` packets, opened read-only.
    struct Source {
        fs::path path;
        std::int32_t descriptor;
        CoreFileMetadata metadata;
    };
    // Each packet lasts 20 ms, so the default of 50 packets gives the 1000 ms the tests expect.
    // The metadata is taken once at opening; a later change to the file does not show in the
    // returned Source.
    Source source(const std::string& name, int packets = 50) {
        const auto path = folder / name;
        test::writeRecordedWebM(path, packets, [](int n) { return std::optional(test::silentOpusPacket(n)); });
        return reopen(path);
    }
    // Gives a second descriptor and a new metadata snapshot for a file that is already there,
    // which lets a test play the part of another caller opening the same recording.
    Source reopen(const fs::path& path) {
        const auto descriptor = files.openRead(path.string());
        keepOpen(descriptor);
        return Source{path, descriptor, files.metadata(descriptor)};
    }
    // The returned descriptor belongs to the caller, so it is kept for closing at the end. When
    // the cache throws, keepOpen is not reached and there is nothing to close. No byte sample is
    // passed here.
    PreparedPlaybackAudio prepare(MeetingAudioRemuxCache& cache, const Source& s,
                                  PlaybackContainer container = PlaybackContainer::webm) {
        auto prepared = cache.prepare(s.descriptor, s.metadata, container);
        keepOpen(prepared.descriptor);
        return prepared;
    }
    // Empty while the cache reports no folder; folderNames then returns an empty list for it.
    std::string privateFolder(const MeetingAudioRemuxCache& cache) const { return cache.directoryPath().value_or(""); }
};

TEST_F(MeetingAudioRemuxCacheTest, ConstructionRules) {
    EXPECT_EQ(remuxCacheFailure([&] { MeetingAudioRemuxCache("cache", files); }),
              "The playback cache must be absolute.");
    MeetingAudioRemuxLimits zero;
    zero.maximumPackets = 0;
    EXPECT_EQ(remuxCacheFailure([&] { MeetingAudioRemuxCache(cacheRoot(), files, zero); }),
              "Invalid playback cache limits.");
    // Constructing the cache must not touch the disk: the root folder is still absent afterwards,
    // and also after a clear with nothing built.
    MeetingAudioRemuxCache cache(cacheRoot(), files);
    EXPECT_FALSE(fs::exists(cacheRoot()));
    cache.clear();  // never built anything: touches nothing
    EXPECT_FALSE(fs::exists(cacheRoot()));
}

TEST_F(MeetingAudioRemuxCacheTest, CopiesAreBuiltOncePerSourceAndContainer) {
    MeetingAudioRemuxCache cache(cacheRoot(), files);
    const auto s = source("microphone.webm");
    std::atomic<int> builds{0};
    // One createExclusive stands for one copy being made. The counter is atomic because the hook
    // runs on whichever thread is preparing.
    files.hook = [&](const std::string& operation, const std::string&) {
        if (operation == "createExclusive") ++builds;
    };
    std::vector<double> durations(2);
    // Both threads ask for the same source and container, so the later one must share the first
    // one's copy whether it arrives during or after the build. Each writes its own vector element,
    // so the results need no lock.
    std::thread a([&] { durations[0] = prepare(cache, s).durationMs; });
    std::thread b([&] { durations[1] = prepare(cache, s).durationMs; });
    a.join();
    b.join();
    EXPECT_EQ(builds.load(), 1);
    EXPECT_EQ(durations[0], 1000.0);
    EXPECT_EQ(durations[1], 1000.0);
    // The container is part of the key: the same source as CAF is a second build and a second
    // entry beside the WebM one.
    const auto caf = prepare(cache, s, PlaybackContainer::caf);
    EXPECT_EQ(builds.load(), 2);
    EXPECT_EQ(cache.entryCount(), 2u);
    EXPECT_NE(MeetingAudioRemuxCache::key(s.metadata, PlaybackContainer::webm),
              MeetingAudioRemuxCache::key(s.metadata, PlaybackContainer::caf));
    const auto name = fs::path(privateFolder(cache)).filename().string();
    EXPECT_EQ(name.size(), std::string("orvane-playback-").size() + 8);
    EXPECT_TRUE(name.starts_with("orvane-playback-"));
    // The cache reports a resolved path, so the root is made canonical too. Otherwise a symbolic
    // link in the temporary path would make two names of one folder differ.
    EXPECT_EQ(fs::path(privateFolder(cache)).parent_path(), fs::canonical(cacheRoot()));
    EXPECT_EQ(folderNames(privateFolder(cache)).size(), 2u);

    // A source whose times change gets a new key.
    CoreFileMetadata touched = s.metadata;
    // Only the metadata copy is altered, by one millisecond; the file stays as it is. That is
    // enough for another key.
    touched.modifiedMs += 1;
    EXPECT_NE(MeetingAudioRemuxCache::key(touched, PlaybackContainer::webm),
              MeetingAudioRemuxCache::key(s.metadata, PlaybackContainer::webm));
    EXPECT_GT(caf.metadata.size, 0);
}

// On a disk that moves a file's times at each look and numbers an open file
// anew (rclone), each open of a source looks like another file: a copy is
// found again by the source's kind, size and the caller's sample of its
// bytes, and another sample of the same size gets a copy of its own. Without
// a sample only looks that agree in full tell, and the moved ones refuse. A
// copy is told by its first and last bytes there: one rewritten is refused.
TEST_F(MeetingAudioRemuxCacheTest, WhereLooksMoveACopyIsFoundAgainByTheSourcesSizeAndSample) {
    MeetingAudioRemuxCache cache(cacheRoot(), files);
    // Both settings come before the first open, so even the first metadata snapshot is one of the
    // moving ones.
    files.looks = test::DelegatingFileSystem::flickeringTimes();
    files.renumbersOpenFiles = true;
    const auto first = source("microphone.webm");
    // The whole file serves as the sample, read through an ordinary stream and not through the
    // file system under test.
    std::ifstream in(first.path, std::ios::binary);
    const std::vector<std::uint8_t> sample{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::atomic<int> builds{0};
    files.hook = [&](const std::string& operation, const std::string&) {
        if (operation == "createExclusive") ++builds;
    };
    const auto prepared = [&](const Source& opened, const std::vector<std::uint8_t>& bytes) {
        auto made = cache.prepare(opened.descriptor, opened.metadata, PlaybackContainer::webm, bytes);
        keepOpen(made.descriptor);
        return made;
    };
    EXPECT_EQ(prepared(first, sample).durationMs, 1000.0);
    const auto again = reopen(first.path);
    // Secures the premise: the two openings have different metadata keys, so the single build
    // counted below can only come from matching by size and sample.
    ASSERT_NE(MeetingAudioRemuxCache::key(again.metadata, PlaybackContainer::webm),
              MeetingAudioRemuxCache::key(first.metadata, PlaybackContainer::webm));
    EXPECT_EQ(prepared(again, sample).durationMs, 1000.0);
    EXPECT_EQ(builds.load(), 1);
    EXPECT_EQ(cache.entryCount(), 1u);

    // Inverting the last byte keeps the length and is sure to change the content. The file on disk
    // is the same one, yet the sample alone makes it a second copy.
    std::vector<std::uint8_t> other = sample;
    other.back() ^= 0xFF;
    EXPECT_EQ(prepared(reopen(first.path), other).durationMs, 1000.0);
    EXPECT_EQ(builds.load(), 2);
    EXPECT_EQ(cache.entryCount(), 2u);

    EXPECT_EQ(remuxCacheFailure([&] { prepare(cache, reopen(first.path)); }),
              "The original recording changed during playback preparation.");

    // A copy rewritten in place with as many other bytes is no longer the copy made.
    for (const std::string& name : folderNames(privateFolder(cache))) {
        // Opening for both reading and writing without truncation keeps the contents, so put()
        // replaces the last byte and the size stays the same. Both copies are rewritten because
        // the names do not tell which one belongs to which sample.
        std::fstream copy(fs::path(privateFolder(cache)) / name, std::ios::in | std::ios::out | std::ios::binary);
        copy.seekp(-1, std::ios::end);
        copy.put('\x7f');
    }
    EXPECT_EQ(remuxCacheFailure([&] { prepared(reopen(first.path), sample); }), "The generated playback file changed.");
}

TEST_F(MeetingAudioRemuxCacheTest, SourceAndPendingBounds) {
    MeetingAudioRemuxCache cache(cacheRoot(), files);
    // The size check has a lower bound too: a source of three bytes is refused with the size
    // message.
    test::writeBytes(folder / "tiny.webm", {0x1A, 0x45, 0xDF});
    const auto tiny = reopen(folder / "tiny.webm");
    EXPECT_EQ(remuxCacheFailure([&] { prepare(cache, tiny); }),
              "This audio exceeds the supported seekable playback size.");

    // The first build waits inside its copy's creation while seven more sources queue.
    std::vector<Source> sources;
    // Nine sources, because eight fill the pending limit and the ninth has to be turned away.
    for (int i = 0; i < 9; ++i) sources.push_back(source("source-" + std::to_string(i) + ".webm", 5));
    std::mutex lock;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> holding{false};
    files.hook = [&](const std::string& operation, const std::string&) {
        // The exchange lets just the first createExclusive go on to the wait; later ones see true
        // and return. The operation is tested first so that another operation cannot use up the
        // flag.
        if (operation != "createExclusive" || holding.exchange(true)) return;
        std::unique_lock guard(lock);
        released.wait(guard, [&] { return release; });
    };
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it while the threads start.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { prepare(cache, sources[i]); });
    // The ninth request must not come before all eight are pending. It could otherwise be let in
    // and wait behind the held build, which is released only further down on this same thread.
    EXPECT_TRUE(testing::cameWithin([&] { return cache.pendingKeyCount() >= 8; }, "eight preparations to be pending"));
    EXPECT_EQ(remuxCacheFailure([&] { prepare(cache, sources[8]); }),
              "Playback preparation is busy. Try again after another meeting finishes loading.");
    {
        // The flag is set under the mutex so that the waiting thread cannot check it, miss the
        // change and then sleep through the notification.
        std::lock_guard guard(lock);
        release = true;
    }
    released.notify_all();
    for (auto& t : threads) t.join();
    // Finished keys leave the pending count, so the ninth source, refused a moment ago, now goes
    // through.
    EXPECT_EQ(cache.pendingKeyCount(), 0u);
    EXPECT_EQ(cache.entryCount(), 8u);
    prepare(cache, sources[8]);
}

TEST_F(MeetingAudioRemuxCacheTest, LeastRecentlyUsedEviction) {
    MeetingAudioRemuxCache cache(cacheRoot(), files);
    std::vector<Source> sources;
    // One source more than the 32 entries the cache keeps.
    for (int i = 0; i < 33; ++i) sources.push_back(source("source-" + std::to_string(i) + ".webm", 3));
    for (int i = 0; i < 32; ++i) prepare(cache, sources[i]);
    prepare(cache, sources[0]);  // the first becomes the most recent
    EXPECT_EQ(folderNames(privateFolder(cache)).size(), 32u);
    std::atomic<int> builds{0};
    files.hook = [&](const std::string& operation, const std::string&) {
        if (operation == "createExclusive") ++builds;
    };
    // With source 0 just used again, source 1 is the oldest. Adding source 32 drops source 1 and
    // deletes its file, so both the entries and the folder stay at 32. The counter was set up
    // after the first fills, so it reads 1 here and 2 once source 1 is rebuilt.
    prepare(cache, sources[32]);
    EXPECT_EQ(cache.entryCount(), 32u);
    EXPECT_EQ(folderNames(privateFolder(cache)).size(), 32u);
    prepare(cache, sources[0]);  // still cached
    EXPECT_EQ(builds.load(), 1);
    prepare(cache, sources[1]);  // was the oldest: rebuilt
    EXPECT_EQ(builds.load(), 2);
}

TEST_F(MeetingAudioRemuxCacheTest, ChangedFoldersAndCopiesAreRefusedWithoutTouchingThem) {
    MeetingAudioRemuxCache cache(cacheRoot(), files);
    const auto s = source("microphone.webm");
    prepare(cache, s);
    const fs::path mine = privateFolder(cache);
    const auto copy = mine / folderNames(mine).at(0);

    // An edited copy is refused each time.
    {
        // Appending one byte changes the size of the copy. The refusal is asked for twice because
        // it must neither repair nor rebuild the copy on the way.
        std::FILE* f = std::fopen(copy.c_str(), "ab");
        std::fputc(0, f);
        std::fclose(f);
    }
    EXPECT_EQ(remuxCacheFailure([&] { prepare(cache, s); }), "The generated playback file changed.");
    EXPECT_EQ(remuxCacheFailure([&] { prepare(cache, s); }), "The generated playback file changed.");

    // A replaced private folder: found or built, nothing in the new folder is touched.
    fs::rename(mine, folder / "moved-away");
    // The new folder has the same path as the old one, so a check by name alone would take it for
    // the cache's own.
    fs::create_directory(mine);
    test::writeBytes(mine / "foreign.bin", {1, 2, 3});
    EXPECT_EQ(remuxCacheFailure([&] { prepare(cache, s); }), "The playback cache directory changed.");
    // CAF has no copy yet, so this request would have to create a file; the foreign file being
    // alone afterwards shows that none was written.
    EXPECT_EQ(remuxCacheFailure([&] { prepare(cache, s, PlaybackContainer::caf); }),
              "The playback cache directory changed.");
    EXPECT_EQ(folderNames(mine), std::vector<std::string>{"foreign.bin"});
    EXPECT_EQ(remuxCacheFailure([&] { cache.clear(); }), "The playback cache directory changed.");
    EXPECT_EQ(folderNames(mine), std::vector<std::string>{"foreign.bin"});
}

TEST_F(MeetingAudioRemuxCacheTest, ClearAndDispose) {
    MeetingAudioRemuxCache cache(cacheRoot(), files);
    const auto s = source("microphone.webm");
    prepare(cache, s);
    const fs::path first = privateFolder(cache);
    // A foreign file keeps the folder: the copies go, the error comes back, the cache stays usable.
    test::writeBytes(first / "foreign.bin", {1});
    // The failure to remove the folder comes back as a CoreFileError, which remuxCacheFailure
    // would not catch.
    EXPECT_THROW(cache.clear(), CoreFileError);
    EXPECT_EQ(folderNames(first), std::vector<std::string>{"foreign.bin"});
    fs::remove(first / "foreign.bin");
    cache.clear();
    EXPECT_FALSE(fs::exists(first));
    // After a successful clear the cache makes itself a new private folder under another name.
    // After dispose it refuses for good, and a second dispose does nothing.
    prepare(cache, s);
    const fs::path second = privateFolder(cache);
    EXPECT_NE(second, first);
    cache.dispose();
    EXPECT_FALSE(fs::exists(second));
    EXPECT_EQ(remuxCacheFailure([&] { prepare(cache, s); }), "Seekable playback preparation is closed.");
    cache.dispose();
}

TEST_F(MeetingAudioRemuxCacheTest, FailedBuildsLeaveNoFile) {
    // The empty braces keep the default limits so that the manual clock can be passed after them;
    // the deadline can then be tested without waiting.
    MeetingAudioRemuxCache cache(cacheRoot(), files, {}, clock);
    const auto empty = source("empty.webm", 0);
    EXPECT_EQ(remuxCacheFailure([&] { prepare(cache, empty); }), "This recording has no playable audio packets.");
    EXPECT_TRUE(folderNames(privateFolder(cache)).empty());

    // The deadline: exactly 120 s still passes, a nanosecond more fails at the next write.
    const auto s = source("microphone.webm");
    for (const auto& [late, failure] : std::vector<std::pair<std::chrono::nanoseconds, std::string>>{
             {std::chrono::seconds(120), ""},
             {std::chrono::seconds(120) + std::chrono::nanoseconds(1), "Playback preparation took too long."}}) {
        // Without this clear the second round would find the copy made by the first, write nothing
        // and never move the clock.
        cache.clear();
        clock->advanceTo(std::chrono::milliseconds(0));
        bool advanced = false;
        // The structured binding is captured by name, since not every compiler lets a default
        // capture take one.
        files.hook = [&, &late = late](const std::string& operation, const std::string&) {
            // The clock jumps once, at the first write, when the build has already begun. Later
            // writes then see exactly 120 s, which leaves one file, or 120 s and 1 ns, which
            // leaves none.
            if (operation == "writeAt" && !advanced) {
                advanced = true;
                clock->advanceBy(late);
            }
        };
        EXPECT_EQ(remuxCacheFailure([&] { prepare(cache, s); }), failure);
        // The hook refers to variables of this loop round, so it must be gone before they are.
        files.hook = nullptr;
        EXPECT_EQ(folderNames(privateFolder(cache)).size(), failure.empty() ? 1u : 0u);
    }

    // Appending to the source between the two CAF passes.
    cache.clear();
    const auto grown = source("grown.webm");
    int firstReads = 0;
    files.hook = [&](const std::string& operation, const std::string&) {
        // Only readAt calls are counted, and at the second one the source grows by four bytes. It
        // then no longer agrees with the metadata taken when it was opened, and the unfinished
        // copy must go.
        if (operation != "readAt" || ++firstReads != 2) return;
        std::FILE* f = std::fopen(grown.path.c_str(), "ab");
        std::fputs("more", f);
        std::fclose(f);
    };
    EXPECT_EQ(remuxCacheFailure([&] { prepare(cache, grown, PlaybackContainer::caf); }),
              "The original recording changed during playback preparation.");
    files.hook = nullptr;
    EXPECT_TRUE(folderNames(privateFolder(cache)).empty());
}

// Needs ffprobe on the search path. It is an independent reader: its duration must agree with the
// one the cache reports, for 20, 1460 and 10000 ms.
TEST_F(MeetingAudioRemuxCacheTest, FfprobeReadsTheDurationOfSeekableWebMCopies) {
    MeetingAudioRemuxCache cache(cacheRoot(), files);
    for (const int packets : {1, 73, 500}) {
        const auto s = source("microphone-" + std::to_string(packets) + ".webm", packets);
        const auto prepared = prepare(cache, s);
        std::string copy;
        for (const auto& name : folderNames(privateFolder(cache))) {
            const auto path = fs::path(privateFolder(cache)) / name;
            // Copies from earlier rounds are still in the folder, so the current one is picked out
            // by its size, which grows with the packet count.
            if (static_cast<std::int64_t>(fs::file_size(path)) == prepared.metadata.size) copy = path.string();
        }
        ASSERT_FALSE(copy.empty());
        const std::string command =
            "ffprobe -v error -show_entries format=duration -of default=noprint_wrappers=1:nokey=1 '" + copy + "'";
        std::FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char line[128] = {};
        // Nothing is read when ffprobe is absent or prints no duration. The result is kept until
        // the pipe is closed, so that the assertion cannot return with the pipe still open.
        const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
        ::pclose(pipe);
        ASSERT_TRUE(read) << copy;
        // ffprobe prints seconds, hence the factor and the 1 ms tolerance. The cache's own figure
        // must be the packet count times 20.
        EXPECT_NEAR(std::stod(line) * 1000, prepared.durationMs, 1.0) << packets;
        EXPECT_DOUBLE_EQ(prepared.durationMs, packets * 20.0);
    }
}

}  // namespace
}  // namespace orvane
