/*
 * Runs the microphone adapter against a real PulseAudio server started for each test, and checks
 * listing, recording, a change of default source and the loss of a chosen one. The fixture starts
 * the server and waits until pactl gets an answer; from then on pactl and the adapter both find it
 * through PULSE_SERVER, which the server object sets. Audio and health reports come back through
 * callbacks into a Heard object, which keeps them under a mutex while the test polls it. The last
 * test starts no server and points the adapter at a socket that does not exist.
 */
#include "CorePlatform/Audio/PulseMicrophone.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CoreDomain/Errors/RecordingError.hpp"
#include "support/TempFiles.hpp"
#include "support/WaitUntil.hpp"

extern char** environ;

namespace orvane {
namespace {

using namespace std::chrono_literals;

const char* const pulseServerProgram = "/usr/bin/pulseaudio";

// The output of a shell command run against the private server.
std::string commandOutput(const std::string& command) {
    // Captures standard output alone, so a caller that wants error text adds 2>&1. The exit status
    // is dropped, and a command that cannot be started looks like one that printed nothing:
    // callers check for an empty result.
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
        ::pclose(pipe);
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    // With the last newline gone, "ok\n" compares equal to "ok", and a listing of one line holds
    // no newline at all.
    return output;
}

// A private audio server for this test process only: its own folder, its
// own socket, two sine sources and a null sink (whose monitor the list must
// leave out). The adapter is pointed at it through PULSE_SERVER, never at
// the user's server.
class PrivateAudioServer {
public:
    PrivateAudioServer() {
        // The variables are set before the spawn because the child gets the environment as it is
        // at that moment; later pactl calls inherit it too.
        const std::string socket = (folder_.path() / "native").string();
        ::setenv("HOME", folder_.path().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
        ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        // With -n the server skips its default script and loads just the modules named here.
        // Staying in the foreground keeps pid_ the server's own, and the idle time of -1 stops it
        // from leaving while no client is connected.
        std::vector<std::string> arguments = {pulseServerProgram,
                                              "-n",
                                              "--daemonize=no",
                                              "--exit-idle-time=-1",
                                              "--use-pid-file=no",
                                              "--log-target=stderr",
                                              "--log-level=0",
                                              "-L",
                                              "module-native-protocol-unix socket=" + socket,
                                              "-L",
                                              "module-sine-source source_name=sine1 rate=44100",
                                              "-L",
                                              "module-sine-source source_name=sine2 rate=48000",
                                              "-L",
                                              "module-null-sink sink_name=speakers"};
        // These pointers lead into the strings of arguments, which must stay unchanged until the
        // spawn; the null marks the end of the list.
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, pulseServerProgram, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            // The spawn returns before the server listens, so its first real command is repeated
            // until it succeeds. It also makes sine1 the default source, which the tests below
            // count on.
            if (commandOutput("pactl set-default-source sine1 2>&1 && echo ok") == "ok") {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    ~PrivateAudioServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            // Waiting reaps the killed child, so the server is gone before the folder_ member
            // removes its files.
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        ::unsetenv("PULSE_SERVER");
    }
    bool ready() const { return ready_; }

private:
    test::TempFolder folder_{"orvane-pulse"};
    pid_t pid_ = -1;
    bool ready_ = false;
};

// What the adapter reported so far. The lock guards both frames and events, since callbacks write
// them while the test reads them.
struct Heard {
    std::mutex lock;
    std::int64_t frames = 0;
    std::vector<std::string> events;

    MicrophoneSink sink() {
        // The callbacks hold a pointer to this object, so it must outlive their use by the
        // microphone.
        return MicrophoneSink{[this](const MicrophoneAudio& audio) {
                                  std::lock_guard guard(lock);
                                  // Two bytes count as one frame, so 960 bytes add 480; this fits
                                  // single-channel 16-bit audio.
                                  frames += static_cast<std::int64_t>(audio.pcm.size() / 2);
                              },
                              [this](MicrophoneHealth health) {
                                  std::lock_guard guard(lock);
                                  events.emplace_back(microphoneHealthText(health));
                              },
                              [this](const std::string& message) {
                                  std::lock_guard guard(lock);
                                  // The prefix lets a test tell a failure from the health texts in
                                  // the same list.
                                  events.push_back("failed: " + message);
                              }};
    }
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = testing::generousWait) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                // The condition runs with the lock held, so it may read the fields directly but
                // must not lock again. The sleep lies outside this block, which lets callbacks in
                // between two looks.
                std::lock_guard guard(lock);
                if (done()) return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

class PulseMicrophoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(pulseServerProgram, X_OK) != 0) GTEST_SKIP() << "pulseaudio is not installed";
        server_ = std::make_unique<PrivateAudioServer>();
        ASSERT_TRUE(server_->ready()) << "the private audio server did not start";
    }
    // The fixture outlives the test body, so a microphone local to a test is destroyed before its
    // server is killed.
    std::unique_ptr<PrivateAudioServer> server_;
};

TEST_F(PulseMicrophoneTest, ListsSourcesWithoutMonitors) {
    const auto devices = PulseMicrophones::list();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].id, "sine1");
    EXPECT_EQ(devices[1].id, "sine2");
    EXPECT_TRUE(devices[0].isDefault);
    EXPECT_FALSE(devices[1].isDefault);
    EXPECT_FALSE(devices[0].name.empty());
}

TEST_F(PulseMicrophoneTest, RecordsTheDefaultAtItsRate) {
    PulseMicrophone microphone;
    const OpenedMicrophone opened = microphone.open(std::nullopt);
    // The rate tells which source was opened: sine1 runs at 44,100 and sine2 at 48,000.
    EXPECT_EQ(opened.sampleRate, 44100);
    EXPECT_EQ(opened.channels, 1);
    Heard heard;
    microphone.record(heard.sink());
    ASSERT_TRUE(heard.waitFor([&] { return heard.frames >= 48'000; }));
    // Heard was declared later and is destroyed first, so the microphone is closed while its sink
    // still exists.
    microphone.close();
}

// The number of the source with that name, from "pactl list short sources".
std::string sourceNumber(const std::string& name) {
    std::istringstream lines(commandOutput("pactl list short sources"));
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        // The name is the second field. In "3\tquiet2\t..." the tabs are at 1 and 8, so 8 - 1 - 1
        // = 6 characters are compared.
        if (tab != std::string::npos && line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1) == name) {
            return line.substr(0, tab);
        }
    }
    return "";
}

TEST_F(PulseMicrophoneTest, ChangeOfDefaultInterruptsOnceAndMovesTheStream) {
    // The sine sources hand out audio in bursts of about two seconds, which the
    // stall rules rightly answer with recoveries of their own; null sources flow
    // evenly, so every recovery seen here is the change of default.
    for (const char* module : {"module-null-source source_name=quiet1 rate=32000 channels=1",
                               "module-null-source source_name=quiet2 rate=48000 channels=2"}) {
        // A successful load prints the module's number, so an empty output means that it failed.
        ASSERT_FALSE(commandOutput(std::string("pactl load-module ") + module).empty()) << module;
    }
    commandOutput("pactl set-default-source quiet1");
    PulseMicrophone microphone;
    const OpenedMicrophone opened = microphone.open(std::nullopt);
    EXPECT_EQ(opened.sampleRate, 32000);
    Heard heard;
    microphone.record(heard.sink());
    ASSERT_TRUE(heard.waitFor([&] { return heard.frames >= 24'000; }));
    {
        std::lock_guard guard(heard.lock);
        ASSERT_TRUE(heard.events.empty()) << heard.events.front();
    }

    commandOutput("pactl set-default-source quiet2");
    ASSERT_TRUE(heard.waitFor([&] { return std::count(heard.events.begin(), heard.events.end(), "healthy") == 1; }));
    // Other changes of the server's settings are no change of default input.
    ASSERT_FALSE(commandOutput("pactl load-module module-null-sink sink_name=speakers2").empty());
    commandOutput("pactl set-default-sink speakers2");
    // Another half second of audio from the new default, and no second recovery.
    std::int64_t framesBefore;
    {
        std::lock_guard guard(heard.lock);
        framesBefore = heard.frames;
    }
    // The wait is relative, because the total had passed 24,000 before the default changed.
    ASSERT_TRUE(heard.waitFor([&] { return heard.frames >= framesBefore + 24'000; }));
    {
        std::lock_guard guard(heard.lock);
        EXPECT_EQ(heard.events, (std::vector<std::string>{"recovering", "healthy"}));
    }
    // One record stream remains, on the new default.
    const std::string streams = commandOutput("pactl list short source-outputs");
    // No newline means one line or none; the comparison below fails for none.
    EXPECT_EQ(std::count(streams.begin(), streams.end(), '\n'), 0) << streams;
    const std::string quiet2 = sourceNumber("quiet2");
    ASSERT_FALSE(quiet2.empty());
    // The second field is the source's number. The tab is compared with it, so that 3 does not
    // match 31.
    EXPECT_EQ(streams.substr(streams.find('\t') + 1, quiet2.size() + 1), quiet2 + "\t") << streams;
    microphone.close();
}

TEST_F(PulseMicrophoneTest, ChosenSourceThatGoesAwayIsNotReplaced) {
    const std::string module = commandOutput("pactl load-module module-sine-source source_name=sine3 rate=16000");
    ASSERT_FALSE(module.empty());
    // Outlives the microphone, whose closing still hands the sink its last audio.
    Heard heard;
    PulseMicrophone microphone;
    const OpenedMicrophone opened = microphone.open("sine3");
    EXPECT_EQ(opened.sampleRate, 16000);
    microphone.record(heard.sink());
    ASSERT_TRUE(heard.waitFor([&] { return heard.frames >= 9'600; }));
    commandOutput("pactl unload-module " + module);
    // Health reports can come before the failure, so the wait is for the last event to be one.
    ASSERT_TRUE(heard.waitFor([&] { return !heard.events.empty() && heard.events.back().starts_with("failed"); }));
    // As the last local, this guard is released before the microphone is destroyed, whose closing
    // may still call the sink and need the lock.
    std::lock_guard guard(heard.lock);
    EXPECT_EQ(
        heard.events.back(),
        "failed: The selected microphone is no longer available as the active input. Reconnect it or choose another "
        "microphone before recording again. Orvane did not select a replacement.");
    EXPECT_EQ(std::count(heard.events.begin(), heard.events.end(), "unavailable"), 1);
}

TEST(PulseMicrophoneWithoutServer, EmptyListAndNoMicrophone) {
    test::TempFolder folder;
    ::setenv("PULSE_SERVER", ("unix:" + (folder.path() / "missing").string()).c_str(), 1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(PulseMicrophones::list().empty());
    // A guard against waiting for a server that is not there.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    PulseMicrophone microphone;
    struct Case {
        std::optional<std::string> id;
        std::string message;
    };
    for (const auto& testCase :
         std::vector<Case>{{std::nullopt, "No microphone is available. Connect one, then start again."},
                           {"sine1",
                            "The selected microphone is not connected. Reconnect it or choose another microphone, then "
                            "start again."}}) {
        try {
            microphone.open(testCase.id);
            // Records the failure without ending the test, so the second case still runs.
            ADD_FAILURE() << "opened without a server";
        } catch (const RecordingError& error) {
            EXPECT_EQ(error.message(), testCase.message);
        }
    }
    ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace orvane
