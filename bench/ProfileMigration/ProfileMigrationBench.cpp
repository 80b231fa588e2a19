/*
 * Times the profile migration in two ways. Two benchmarks start `orvane-core` as a child process
 * through `runCore` and count its whole life, from fork to exit. The other two work in this
 * process on the tree built by `LargeRuntime`: one migrates it, and the other hashes the same
 * model files once for comparison. Each benchmark gets its own temporary folder, which goes away
 * when the benchmark function returns. `prepare` changes the tree, so `restore` has to run after
 * each migration before the next one can start.
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchTimers.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/ProfileMigration/DesktopProfileMigration.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/ProfileMigration/PosixProfileMigrationHost.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// The core is looked up beside the running benchmark binary, whatever the working directory is, so
// both must be in one folder.
std::string coreExecutable() { return (fs::read_symlink("/proc/self/exe").parent_path() / "orvane-core").string(); }

// A private folder removed with its files.
struct BenchFolder {
    fs::path path;
    BenchFolder() {
        std::string pattern = (fs::temp_directory_path() / "orvane-bench-XXXXXX").string();
        // `mkdtemp` writes the chosen name over the X's, which is why the pattern is a mutable
        // string. On failure no folder exists yet, so skipping the destructor leaves nothing
        // behind.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path = fs::canonical(pattern);
    }
    ~BenchFolder() {
        // The overload with an error code keeps the destructor from throwing; a folder that can't
        // be removed is left in place.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

void writeBenchFile(const fs::path& path, const std::string& bytes,
                    fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    // The unnamed stream is closed at the end of this statement, so the bytes are written out
    // before the mode is set. An existing file is truncated.
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, mode);
}

// Starts the core with the arguments; `untilLine` reads standard output up to
// the first line feed, then closes standard input and waits for the exit.
int runCore(const std::vector<std::string>& arguments) {
    // `input` becomes the child's standard input and `output` its standard output; index 0 is the
    // reading end, 1 the writing end.
    int input[2], output[2];
    if (::pipe(input) != 0 || ::pipe(output) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(input[0], 0), ::dup2(output[1], 1);
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 2);
        ::close(input[0]), ::close(input[1]), ::close(output[0]), ::close(output[1]);
        const std::string program = coreExecutable();
        // The pointers borrow from `program` and `arguments`, which stay alive until `execv`
        // replaces the process. The list must end in a null pointer.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(input[0]), ::close(output[1]);
    char c = 0;
    // Stops at a line feed, or at end of file if the child exits without one. End of file can only
    // arrive because the parent has closed its own copy of the writing end. Input stays open until
    // here, so the child doesn't see its end before the first line is out.
    while (::read(output[0], &c, 1) == 1 && c != '\n') {
    }
    ::close(input[1]);
    char rest[4096];
    // Draining until end of file keeps the child from blocking on a full pipe, which would leave
    // `waitpid` waiting forever.
    while (::read(output[0], rest, sizeof rest) > 0) {
    }
    ::close(output[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A normal exit gives its code, with 127 when `execv` failed; a child ended by a signal gives
    // -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A preparation with nothing to move (the profile exists, no older one): the
// guard, the activity checks and the speaker-runtime look, as a child process.
void BM_PreparationWithNothingToMove(benchmark::State& state) {
    BenchFolder appData;
    fs::create_directories(appData.path / "Orvane");
    for (auto _ : state) {
        const int status = runCore({"--prepare-profile", "--app-data", appData.path.string()});
        if (!orvane::bench::holds(state, status == 0,
                                  [&] { return "the preparation ended with " + std::to_string(status); }))
            break;
    }
}
// Real time is needed because the work happens in the child, whose processor time isn't part of
// this process's own.
BENCHMARK(BM_PreparationWithNothingToMove)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// The baseline: a server start to its "hello", then end of input.
void BM_ServerStartToHello(benchmark::State& state) {
    // One folder serves all iterations of a run: the first start finds it empty, later ones find
    // what earlier starts left.
    BenchFolder profile;
    for (auto _ : state) {
        const int status = runCore({"--profile", profile.path.string(), "--identity", "development"});
        if (!orvane::bench::holds(state, status == 0, [&] { return "the core ended with " + std::to_string(status); }))
            break;
    }
}
BENCHMARK(BM_ServerStartToHello)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

constexpr std::int64_t modelFiles = 512;
// 512 files of 1,048,576 bytes make 536,870,912 bytes. The 64-bit type leaves room for multiplying
// by the iterations.
constexpr std::int64_t fileBytes = 1 << 20;

// An older profile whose speaker model folder holds 512 MiB.
struct LargeRuntime {
    // Must stay declared before `source`, which is initialized from its path.
    BenchFolder appData;
    fs::path source = appData.path / "@plenarwick" / "desktop";
    std::string manifest;

    LargeRuntime() {
        std::string block(fileBytes, '\0');
        CoreSHA256 listing;
        std::vector<std::pair<std::string, std::string>> records;
        for (std::int64_t i = 0; i < modelFiles; ++i) {
            // Changes one byte in every 4,096. As `k` is a multiple of 256, the stored byte is
            // just the low eight bits of `i`: neighbouring files differ, while part-1000 and
            // part-1256 are equal.
            for (std::int64_t k = 0; k < fileBytes; k += 4096)
                block[static_cast<std::size_t>(k)] = static_cast<char>(i + k);
            // Starting at 1000 keeps every number four digits long, part-1000 to part-1511, so
            // creation order is also name order.
            const std::string name = "part-" + std::to_string(1000 + i);
            writeBenchFile(source / "speaker-runtime" / "model" / name, block);
            records.emplace_back(name, CoreSHA256::hex(std::string_view(block)));
        }
        for (const auto& [name, hex] : records) {
            listing.update(name);
            // The length is given because a view made from the literal alone would stop at the
            // zero byte and be empty. Each file adds its name, a zero byte, its hex digest and a
            // line feed; a change in that order changes the model digest in the manifest.
            listing.update(std::string_view("\0", 1));
            listing.update(hex);
            listing.update(std::string_view("\n"));
        }
        const std::string helper = "#!/bin/sh\nexit 0\n";
        writeBenchFile(source / "speaker-runtime" / "bin" / "helper", helper, fs::perms::owner_all);
        // The paths are absolute and point into `source`. They are inserted without JSON escaping,
        // so the temporary path must not contain quotes or backslashes.
        manifest =
            R"({"schemaVersion":1,"purpose":"user-installed-local-diarization","version":"1","executable":{"path":")" +
            (source / "speaker-runtime" / "bin" / "helper").string() + R"(","sha256":")" +
            CoreSHA256::hex(std::string_view(helper)) + R"("},"model":{"id":"model","revision":"r1","path":")" +
            (source / "speaker-runtime" / "model").string() + R"(","sha256":")" + listing.hexDigest() + R"("}})";
        writeBenchFile(source / "speaker-runtime" / "manifest.json", manifest);
    }

    // Back to the state before the migration.
    void restore() {
        const fs::path profile = appData.path / "Orvane";
        // The backup goes first, while it is still under `profile`; otherwise the rename would
        // carry it into the restored source.
        fs::remove_all(profile / ".profile-migration-backup");
        fs::remove(appData.path / ".orvane-profile-migration.json");
        fs::create_directories(source.parent_path());
        // Both paths lie under `appData`, so the tree is moved back by a rename and no model file
        // is written again.
        fs::rename(profile, source);
        // Removing the manifest first makes the rewrite create a new file, independent of the old
        // one's mode or links.
        fs::remove(source / "speaker-runtime" / "manifest.json");
        writeBenchFile(source / "speaker-runtime" / "manifest.json", manifest);
    }
};

void BM_MigrationOf512MiBModel(benchmark::State& state) {
    LargeRuntime runtime;
    const PosixCoreFileSystem files;
    const PosixProfileMigrationHost host;
    const DesktopProfileMigration migration(files, host);
    for (auto _ : state) {
        migration.prepare(runtime.appData.path.string());
        // Undoing the migration is kept off the clock, so only `prepare` is measured.
        state.PauseTiming();
        runtime.restore();
        state.ResumeTiming();
    }
    // Counts the model's bytes once per iteration, however often they are read, so the rate
    // compares directly with the single hash pass.
    state.SetBytesProcessed(state.iterations() * modelFiles * fileBytes);
}
BENCHMARK(BM_MigrationOf512MiBModel)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The baseline: one SHA-256 pass over the same files in 65,536-byte reads.
void BM_OneHashPassOver512MiB(benchmark::State& state) {
    LargeRuntime runtime;
    std::vector<char> buffer(65'536);
    for (auto _ : state) {
        // The directory order is unspecified, but each file has its own hasher, so it doesn't
        // matter.
        for (const auto& entry : fs::directory_iterator(runtime.source / "speaker-runtime" / "model")) {
            CoreSHA256 hasher;
            const int descriptor = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
            ssize_t count;
            // A file of 1 MiB takes sixteen full reads, and a seventeenth returns 0 and ends the
            // loop.
            while ((count = ::read(descriptor, buffer.data(), buffer.size())) > 0)
                hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
            ::close(descriptor);
            benchmark::DoNotOptimize(hasher.hexDigest());
        }
    }
    state.SetBytesProcessed(state.iterations() * modelFiles * fileBytes);
}
BENCHMARK(BM_OneHashPassOver512MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace orvane
