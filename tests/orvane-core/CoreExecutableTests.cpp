#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/BoundedWaits.hpp"
#include "support/CoreShell.hpp"
#include "support/BuildPaths.hpp"

extern char** environ;

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::CoreShell;
using testing::text;
using Arguments = std::vector<std::string>;
namespace fs = std::filesystem;

std::string coreExecutable() { return (fs::read_symlink("/proc/self/exe").parent_path() / "orvane-core").string(); }

// A folder of its own for each test, removed afterwards.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "orvane-entry-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = fs::canonical(pattern);
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    std::string string() const { return path_.string(); }

private:
    fs::path path_;
};

JSONValue logEvent(std::string_view event, std::string_view level) {
    return JSONValue(JSONValue::Object{{"event", JSONValue(event)}, {"level", JSONValue(level)}});
}

std::string shown(const Arguments& arguments) {
    std::string text;
    for (const auto& word : arguments) text += "[" + word + "]";
    return text;
}

TEST(CoreExecutableTest, ServesUntilEndOfInputWithEitherOptionOrder) {
    TemporaryFolder profile;
    const Arguments orders[] = {
        {"--profile", profile.string(), "--identity", "development"},
        {"--identity", "production", "--profile", profile.string()},
    };
    for (const auto& arguments : orders) {
        SCOPED_TRACE(shown(arguments));
        const std::string identity = arguments[0] == "--identity" ? arguments[1] : arguments[3];
        auto core = CoreShell::process(coreExecutable(), arguments);
        EXPECT_EQ(text(core->frame()), R"({"jsonrpc":"2.0","method":"hello","params":{"build":"0.0.0","identity":")" +
                                           identity + R"(","protocolVersion":1}})");
        auto started = core->logLine();
        ASSERT_TRUE(started);
        EXPECT_EQ(*started, logEvent("core_started", "info"));

        // The work handler is wired in.
        EXPECT_EQ(text(core->call(JSONValue(1), "work.state")),
                  R"({"id":1,"jsonrpc":"2.0","result":{"busy":false,"libraryActive":false,"recordingActive":false}})");
        // So is the secrets handler, with its key in the profile folder.
        JSONValue sealed =
            core->call(JSONValue(2), "secrets.seal",
                       JSONValue(JSONValue::Object{{"purpose", "custom-ai-key"}, {"plaintext", "not telling"}}));
        ASSERT_NE(sealed["result"], nullptr) << text(sealed);
        EXPECT_EQ(*(*sealed["result"])["status"], JSONValue("sealed"));
        EXPECT_TRUE(fs::is_regular_file(profile.path() / "secrets" / "storage-key"));
        core->closeInput();
        EXPECT_TRUE(core->waitForLog("core_stopped"));
        EXPECT_EQ(core->wait(), 0);
        EXPECT_FALSE(core->frameText(1s));
    }
}

TEST(CoreExecutableTest, BuildAndFixtureOptions) {
    TemporaryFolder profile;
    // The fixture provides the speech companion only, as a copy of its double.
    TemporaryFolder fixture;
    fs::copy_file(test::builtPath(ORVANE_SPEECH_DOUBLE), fixture.path() / "orvane-speech");
    auto core = CoreShell::process(coreExecutable(), {"--build", "1.2.3+dev-4", "--recording-fixture", fixture.string(),
                                                      "--identity", "development", "--profile", profile.string()});
    EXPECT_EQ(
        *core->frame()["params"],
        JSONValue(JSONValue::Object{{"protocolVersion", 1}, {"build", "1.2.3+dev-4"}, {"identity", "development"}}));
    for (const char* event :
         {"recording_fixture_enabled", "recording_fixture_capture_real", "recording_fixture_speech_stand_in",
          "recording_fixture_categories_real", "recording_fixture_topics_real", "recording_fixture_chapters_real",
          "recording_fixture_titles_real", "recording_fixture_calendar_real"}) {
        auto line = core->logLine();
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, logEvent(event, "info"));
    }
    EXPECT_TRUE(core->waitForLog("core_started"));
    // "shutdown" ends the run as the end of input does.
    EXPECT_EQ(*core->call(JSONValue("s"), "shutdown")["result"], JSONValue(JSONValue::Object{{"status", "stopping"}}));
    EXPECT_TRUE(core->waitForLog("core_stopped"));
    EXPECT_EQ(core->wait(), 0);
}

TEST(CoreExecutableTest, RefusedCommandLinesExitWith64BeforeHello) {
    const Arguments refused[] = {
        {"--profile", "relative/profile", "--identity", "development"},
        {"--profile", "/p", "--identity", "staging"},
        {"--profile", "/p"},
        {"--profile", "/p", "--identity", "development", "--profile", "/q"},
        {"--profile", "/p", "--identity", "development", "--foo", "x"},
        {"--profile", "/p", "--identity", "development", "--build"},
        {"--profile", "/p", "--identity", "production", "--recording-fixture", "/fixture"},
        {"--profile", "/p", "--identity", "development", "--secrets", "file"},
        {"--profile", "/p", "--identity", "development", "--build", ""},
        {"--profile", "/p", "--identity", "development", "--build", std::string(65, 'a')},
        {"--profile", "/p", "--identity", "development", "--build", "1.0/2"},
        {"--prepare-profile", "--app-data", "/tmp", "--build", "1"},
        {},
    };
    for (const auto& arguments : refused) {
        SCOPED_TRACE(shown(arguments));
        auto core = CoreShell::process(coreExecutable(), arguments);
        EXPECT_EQ(core->wait(), 64);
        EXPECT_FALSE(core->frameText(1s)) << "something was written on standard output";
        auto line = core->logLine(1s);
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, logEvent("invalid_arguments", "error"));
        EXPECT_FALSE(core->logLine(1s));
    }
}

TEST(CoreExecutableTest, MissingResourceBundleIsAnIOFailure) {
    TemporaryFolder folder;
    // The same executable, away from the bundle that sits beside the original.
    const fs::path lonely = folder.path() / "orvane-core";
    fs::copy_file(coreExecutable(), lonely);
    auto core = CoreShell::process(lonely.string(), {"--profile", folder.string(), "--identity", "development"});
    EXPECT_EQ(core->wait(), 74);
    EXPECT_FALSE(core->frameText(1s));
    auto line = core->logLine(1s);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, logEvent("core_io_failure", "error"));
}

// Starts the core with its standard output on a pipe whose reading end is
// already closed; returns the exit status and what it logged.
std::pair<int, std::string> runWithClosedOutput(const Arguments& arguments) {
    int input[2], output[2], log[2];
    if (::pipe2(input, O_CLOEXEC) || ::pipe2(output, O_CLOEXEC) || ::pipe2(log, O_CLOEXEC))
        throw std::system_error(errno, std::generic_category(), "pipe2");
    ::close(output[0]);
    std::signal(SIGPIPE, SIG_IGN);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, log[1], STDERR_FILENO);
    std::vector<std::string> words{coreExecutable()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    ::close(log[1]);
    if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "posix_spawn");

    std::string logged;
    char buffer[4096];
    for (;;) {
        pollfd ready{log[0], POLLIN, 0};
        if (::poll(&ready, 1, 30'000) <= 0) break;
        ssize_t got = ::read(log[0], buffer, sizeof buffer);
        if (got <= 0) break;
        logged.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(log[0]);
    ::close(input[1]);
    int status = 0;
    EXPECT_TRUE(testing::reapedWithin(child, &status, "the core to end", testing::childRunWait));
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), logged};
}

// The system call the process's main thread waits in, as /proc shows it:
// its number and its arguments in hexadecimal ("1 0x2 ..." for a write to
// standard error); "running" when it runs.
std::string waitingCall(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    std::string line;
    std::getline(file, line);
    return line;
}

// A stop signal that comes while the core still reads its options and its
// fixture stops it as any other: it waits, blocked, for the watcher. The core
// is held there by its log pipe, full before it starts, at its first line.
TEST(CoreExecutableTest, AStopSignalWhileTheOptionsAreReadStopsTheCoreCleanly) {
    TemporaryFolder profile;
    TemporaryFolder fixture;
    int input[2], output[2], log[2];
    if (::pipe2(input, O_CLOEXEC) || ::pipe2(output, O_CLOEXEC) || ::pipe2(log, O_CLOEXEC))
        throw std::system_error(errno, std::generic_category(), "pipe2");
    ::fcntl(log[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'x');
    while (::write(log[1], filler.data(), filler.size()) > 0) {
    }
    // The core's end blocks again, as a log pipe does.
    ::fcntl(log[1], F_SETFL, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, log[1], STDERR_FILENO);
    std::vector<std::string> words{coreExecutable(), "--recording-fixture", fixture.string(), "--identity",
                                   "development",    "--profile",           profile.string()};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    ::close(log[1]);
    ASSERT_EQ(spawned, 0);

    // Its first log line ("recording_fixture_enabled") waits for room.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (waitingCall(child).rfind("1 0x2 ", 0) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(waitingCall(child).rfind("1 0x2 ", 0), 0u) << waitingCall(child);
    ASSERT_EQ(::kill(child, SIGTERM), 0);

    std::string logged;
    std::string written;
    char buffer[4096];
    for (pollfd ends[2] = {{log[0], POLLIN, 0}, {output[0], POLLIN, 0}}; ends[0].fd >= 0 || ends[1].fd >= 0;) {
        if (::poll(ends, 2, 30'000) <= 0) break;
        for (pollfd& end : ends) {
            if (end.fd < 0 || end.revents == 0) continue;
            const ssize_t got = ::read(end.fd, buffer, sizeof buffer);
            if (got > 0) {
                (end.fd == log[0] ? logged : written).append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            ::close(end.fd);
            end.fd = -1;
        }
    }
    ::close(input[1]);
    int status = 0;
    EXPECT_TRUE(testing::reapedWithin(child, &status, "the core to end", testing::childRunWait));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "status");
    const std::string lines = logged.substr(std::min(logged.size(), logged.find_first_not_of('x')));
    EXPECT_NE(lines.find(R"({"event":"core_stopped","level":"info"})"), std::string::npos) << lines;
    EXPECT_EQ(written.rfind(R"({"jsonrpc":"2.0","method":"hello",)", 0), 0u) << written;
}

// A stop signal that comes while the libraries start, before main has run,
// stops the core as one that comes later does: blocked from the executable's
// first initialiser, it waits for the watcher. A preloaded library's
// initialiser sends it to the process.
TEST(CoreExecutableTest, AStopSignalWhileTheLibrariesStartStopsTheCoreCleanly) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        TemporaryFolder profile;
        auto core = CoreShell::process(coreExecutable(), {"--identity", "development", "--profile", profile.string()},
                                       {{"LD_PRELOAD", test::builtPath(ORVANE_EARLY_SIGNAL_LIBRARY)},
                                        {"ORVANE_EARLY_SIGNAL", std::to_string(signal)}});
        EXPECT_EQ(core->wait(30s), 0);
        EXPECT_TRUE(core->waitForLog("core_stopped", 5s).has_value());
    }
}

// CPU seconds the process has used (user and system), from /proc: unlike the
// wall clock it hardly moves with the load of a shared machine.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14 || index == 15) ticks += std::stod(field);
        if (index == 15) break;
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time the core spends answering a frame whose params object has `keys` members.
double secondsToAnswer(CoreShell& core, std::string_view method, int keys, bool nonASCII) {
    std::string frame = R"({"jsonrpc":"2.0","id":7,"method":")" + std::string(method) + R"(","params":{)";
    frame.reserve(static_cast<std::size_t>(keys) * 16);
    for (int i = 0; i < keys; ++i) {
        if (i > 0) frame += ',';
        frame += '"';
        // Precomposed and decomposed accents in turn: every key is
        // normalised and none repeats.
        if (nonASCII) frame += i % 2 == 0 ? "\xC3\xA9" : "e\xCC\x81";
        frame += 'k' + std::to_string(i) + "\":0";
    }
    frame += "}}";
    const double before = cpuSeconds(core.pid());
    core.send(frame);
    const JSONValue answer = core.frame(120s);
    const double seconds = cpuSeconds(core.pid()) - before;
    EXPECT_NE(answer["error"], nullptr) << text(answer).substr(0, 200);
    return seconds;
}

struct ManyKeys {
    const char* name;
    const char* method;  // unknown: the wire reader only; ordered: both readers
    bool nonASCII;
};

// One case per reader and kind of key, each its own process, so that they run side by side.
class CoreExecutableManyKeysTest : public ::testing::TestWithParam<ManyKeys> {};

TEST_P(CoreExecutableManyKeysTest, ObjectsWithManyKeysAreReadInLinearTime) {
    // A reader that compares each key with every earlier one takes minutes
    // over one legal frame, and no other frame is served meanwhile.
    TemporaryFolder profile;
    auto core = CoreShell::process(coreExecutable(), {"--profile", profile.string(), "--identity", "development"});
    core->frame();
    constexpr int keys = 100'000;
    const ManyKeys& c = GetParam();
    double single = 1e9;
    double twice = 1e9;
    // Linear gives about 2 (a little more for the map's logarithm and
    // caches); quadratic 4. A linear reader shows it in the first round as a
    // rule; further rounds only take the noise of a loaded machine out.
    for (int round = 0; round < 3 && (round == 0 || twice / single >= 3.3); ++round) {
        single = std::min(single, secondsToAnswer(*core, c.method, keys, c.nonASCII));
        twice = std::min(twice, secondsToAnswer(*core, c.method, 2 * keys, c.nonASCII));
    }
    EXPECT_LT(twice / single, 3.3) << single << " s, then " << twice << " s";
    EXPECT_EQ(text(core->call(JSONValue(8), "health.ping")).substr(0, 22), R"({"id":8,"jsonrpc":"2.0)");
}

INSTANTIATE_TEST_SUITE_P(, CoreExecutableManyKeysTest,
                         ::testing::Values(ManyKeys{"UnknownMethodASCII", "no.such.method", false},
                                           ManyKeys{"UnknownMethodNonASCII", "no.such.method", true},
                                           ManyKeys{"OrderedASCII", "secrets.seal", false},
                                           ManyKeys{"OrderedNonASCII", "secrets.seal", true}),
                         [](const ::testing::TestParamInfo<ManyKeys>& info) { return std::string(info.param.name); });

TEST(CoreExecutableTest, ClosedOutputIsAnIOFailure) {
    TemporaryFolder profile;
    auto [status, logged] = runWithClosedOutput({"--profile", profile.string(), "--identity", "development"});
    EXPECT_EQ(status, 74);
    EXPECT_EQ(logged, "{\"event\":\"core_io_failure\",\"level\":\"error\"}\n");
}

}  // namespace
}  // namespace orvane
