// The executable as the shell meets it: frames at the size limits, ids the
// answers must echo exactly, streams the parent left non-blocking, many
// uploads that are never used, and how answers are written.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "CoreProtocol/JSONValue.hpp"
#include "support/BuildPaths.hpp"
#include "support/CoreShell.hpp"

// POSIX leaves this declaration to the program. ChildCore passes it to posix_spawn, so the core
// runs with the test's own environment.
extern char** environ;

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::CoreShell;
using testing::text;
namespace fs = std::filesystem;

// 4 MiB, counted in bytes: 4 * 1,048,576.
constexpr std::size_t frameLimit = 4'194'304;

// The core is looked up beside the running test binary, so the working directory does not matter.
std::string executablePath() { return (fs::read_symlink("/proc/self/exe").parent_path() / "orvane-core").string(); }

// A temporary profile directory that lives as long as the object. The tests declare it before the
// core, so the core has ended by the time the directory is removed.
class ProfileFolder {
public:
    ProfileFolder() {
        // mkdtemp replaces the XXXXXX in place, so it needs a writable string, which then holds
        // the real path.
        std::string pattern = (fs::temp_directory_path() / "orvane-streams-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
    }
    ~ProfileFolder() {
        // With an error code a failed removal is ignored; an exception leaving a destructor would
        // end the whole test program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::vector<std::string> arguments() const { return {"--profile", path_.string(), "--identity", "development"}; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The id is pasted in as JSON text, so a string id must bring its own quotes. The message is not
// escaped.
std::string errorText(const std::string& id, int code, const std::string& message) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":")" +
           message + R"("}})";
}

// After `core` read something odd: it still answers, and ends cleanly.
void expectServingThenCleanEnd(CoreShell& core) {
    // A failed ASSERT leaves only this helper and not the calling test, so the helper belongs at
    // the end of a test, where its callers have it.
    JSONValue pong = core.call(JSONValue("after"), "health.ping");
    ASSERT_NE(pong["result"], nullptr) << text(pong);
    // The end of its input is what tells the core to stop, so this must come before the two waits.
    core.closeInput();
    EXPECT_TRUE(core.waitForLog("core_stopped"));
    EXPECT_EQ(core.wait(), 0);
}

// The answer is compared byte for byte with the frame that comes back; the name only labels a
// failure.
struct LegalFrameCase {
    const char* name;
    std::string frame;
    std::string answer;
};

// All rows go to one core in turn, so each answer also shows that the frame before it left the
// core serving. A refused id is not echoed: the answer carries null instead.
TEST(CoreExecutableStreamTest, NoLegalFrameEndsTheCore) {
    const std::string invalidNull = errorText("null", -32600, "Invalid request.");
    auto withID = [](const std::string& idText, const std::string& method) {
        return R"({"jsonrpc":"2.0","id":)" + idText + R"(,"method":")" + method + R"("})";
    };
    // Ids sized so that the whole frame is exactly the frame limit.
    auto fullID = [&](const std::string& method, char fill) {
        // The size is taken with an empty id, so both quotes are already counted. For "no.such"
        // the frame around the id is 44 bytes, which leaves 4,194,304 - 44 = 4,194,260 fill
        // characters.
        const std::size_t around = withID(R"("")", method).size();
        return withID("\"" + std::string(frameLimit - around, fill) + "\"", method);
    };
    // The bound of 1,024 counts the characters between the quotes; one more is refused with a null
    // id. The long number in the table has the whole value 1, but is refused although the next
    // test has 7.0 accepted, so its length counts and not its value.
    const std::string longestID = "\"" + std::string(1024, 'i') + "\"";
    const std::vector<LegalFrameCase> cases{
        {"a 4 MB id of an unknown method", fullID("no.such", 'x'), invalidNull},
        {"a 4 MB id of a ping", fullID("health.ping", 'y'), invalidNull},
        {"a 4 MB id of a failing transfer read", fullID("core.transfer.read", 'z'), invalidNull},
        {"an id one unit past the bound", withID("\"" + std::string(1025, 'i') + "\"", "no.such"), invalidNull},
        {"an id at the bound", withID(longestID, "no.such"), errorText(longestID, -32601, "Method not found.")},
        {"a 4 MB integral number as id", withID("1." + std::string(frameLimit - 60, '0'), "health.ping"), invalidNull},
    };
    ProfileFolder profile;
    auto core = CoreShell::process(executablePath(), profile.arguments());
    // The hello has to be taken first: frames are read in order, and an unread hello would be
    // compared with the first row's answer.
    ASSERT_TRUE(core->frameText());  // hello
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Keeps the rows honest: a frame over the limit would no longer be a legal one.
        ASSERT_LE(row.frame.size(), frameLimit);
        core->send(row.frame);
        auto answer = core->frameText();
        ASSERT_TRUE(answer) << "the core ended";
        EXPECT_EQ(*answer, row.answer);
    }
    expectServingThenCleanEnd(*core);
}

// Both members are raw JSON text, so spelling is compared and not value: 1e3 must not come back as
// 1000.
struct IDCase {
    std::string written;                // the id as the request writes it
    std::optional<std::string> echoed;  // the id of the answer; none: refused
};

TEST(CoreExecutableStreamTest, IdsComeBackExactlyAsWritten) {
    // 9007199254740993 is 2^53 + 1, which a double would round to an even neighbour. The next rows
    // are the two ends of the signed 64-bit range, and one step past either end is refused. 7.0
    // and 1e3 are whole numbers and pass, while 7.5 is not. The escaped string must keep its
    // escapes and not come back as "A/b".
    const std::vector<IDCase> cases{
        {"9007199254740993", "9007199254740993"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"12345678901234567890123", std::nullopt},
        {"-0", "-0"},
        {"7.0", "7.0"},
        {"1e3", "1e3"},
        {"7.5", std::nullopt},
        {R"("\u0041\/b")", R"("\u0041\/b")"},
        {R"("")", R"("")"},
    };
    ProfileFolder profile;
    auto core = CoreShell::process(executablePath(), profile.arguments());
    ASSERT_TRUE(core->frameText());
    for (const auto& row : cases) {
        SCOPED_TRACE(row.written);
        core->send(R"({"jsonrpc":"2.0","id":)" + row.written + R"(,"method":"no.such"})");
        auto answer = core->frameText();
        ASSERT_TRUE(answer);
        if (row.echoed)
            EXPECT_EQ(*answer, errorText(*row.echoed, -32601, "Method not found."));
        else
            EXPECT_EQ(*answer, errorText("null", -32600, "Invalid request."));
    }
    // The exact id also survives a served call and a repeated "id" member.
    core->send(R"({"jsonrpc":"2.0","id":1,"method":"health.ping","id":9007199254740993})");
    auto pong = core->frameText();
    ASSERT_TRUE(pong);
    // Of the two id members the later one counts, so the 1 is dropped. Only the start is compared,
    // because the pid differs from run to run.
    EXPECT_TRUE(pong->starts_with(R"({"jsonrpc":"2.0","id":9007199254740993,"result":{"pid":)")) << *pong;
    expectServingThenCleanEnd(*core);
}

TEST(CoreExecutableStreamTest, UploadsThatAreNeverUsedStayBounded) {
    ProfileFolder profile;
    auto core = CoreShell::process(executablePath(), profile.arguments());
    ASSERT_TRUE(core->frameText());
    constexpr int uploads = 3000;
    std::string burst;
    // An append without a transferId opens a new upload and its answer names it, so this burst
    // opens 3,000 that hold no bytes.
    for (int i = 0; i < uploads; ++i)
        burst += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                 R"(,"method":"core.transfer.append","params":{"bytes":""}})"
                 "\n";
    core->write(burst);
    std::vector<std::string> ids;
    for (int i = 0; i < uploads; ++i) {
        JSONValue answer = core->frame();
        // The answers must come in request order, which makes ids run from the oldest upload to
        // the newest.
        ASSERT_EQ(*answer["id"], JSONValue(i));
        ids.push_back(*(*answer["result"])["transferId"]->string());
    }
    // Adds one byte to an upload that should already exist, and returns the reply whether it is a
    // result or an error.
    auto extend = [&](const std::string& id) {
        core->send(R"({"jsonrpc":"2.0","id":"x","method":"core.transfer.append","params":{"transferId":")" + id +
                   R"(","bytes":"AA=="}})");
        return core->frame();
    };
    // Only the two ends are probed. The test shows that the newest upload survives and the first
    // is gone, not how many are kept.
    EXPECT_NE(extend(ids.back())["result"], nullptr) << "the newest upload is kept";
    const JSONValue oldest = extend(ids.front());
    ASSERT_NE(oldest["error"], nullptr) << "the oldest upload was let go: " << text(oldest);
    // JSON-RPC's code for invalid params: the forgotten id is refused like a bad argument.
    EXPECT_EQ(*(*oldest["error"])["code"], JSONValue(-32602));
    expectServingThenCleanEnd(*core);
}

// A child core whose standard streams are set up by the test.
class ChildCore {
public:
    // These flags shape the core's ends of the streams; the test's own ends keep blocking.
    struct Streams {
        bool nonBlockingInput = false;
        bool nonBlockingOutput = false;
        bool packetOutput = false;  // each write of the core is one record
    };

    ChildCore(const std::vector<std::string>& arguments, Streams streams) {
        // Without this, writing to a core that has ended would kill the test process; now write()
        // fails and throws. The setting holds for the whole process, and the spawned core inherits
        // it.
        std::signal(SIGPIPE, SIG_IGN);
        int input[2], output[2], log[2];
        // Close-on-exec keeps the test's ends out of the child. If the core held a copy of the
        // write end of its own input, it would never see that input end.
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(log, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
        // A SOCK_SEQPACKET socket keeps record boundaries, so one read here returns what the core
        // wrote in one call. A pipe would run the writes together.
        if (streams.packetOutput) {
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, output) != 0)
                throw std::system_error(errno, std::generic_category(), "socketpair");
        } else if (::pipe2(output, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        // The flag belongs to the open file description, which dup2 shares, so it still holds on
        // the core's standard streams.
        if (streams.nonBlockingInput) ::fcntl(input[0], F_SETFL, ::fcntl(input[0], F_GETFL) | O_NONBLOCK);
        if (streams.nonBlockingOutput) ::fcntl(output[1], F_SETFL, ::fcntl(output[1], F_GETFL) | O_NONBLOCK);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, log[1], STDERR_FILENO);
        std::vector<std::string> words{executablePath()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        // The pointers lead into words, which must therefore not change until the spawn is done.
        // The list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        // The parent's copies of the child's ends are closed next. If they stayed open, reads of
        // the output and the log would never see an end after the core exits.
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        ::close(log[1]);
        input_ = input[1];
        output_ = output[0];
        log_ = log[0];
        // posix_spawn returns its error number, so that value is reported and not errno.
        if (spawned != 0) throw std::system_error(spawned, std::generic_category(), "posix_spawn");
        // The log is drained on its own, so the core never waits on it.
        logReader_ = std::thread([descriptor = log_] {
            char buffer[4096];
            while (::read(descriptor, buffer, sizeof buffer) > 0) {
            }
        });
    }
    // Closing the input asks the core to end. If it has not done so within ten seconds it is
    // killed and reaped, so no child outlives its test.
    ~ChildCore() {
        closeInput();
        // status_ is negative until the child has been reaped; a core that a test already waited
        // for is not waited for again.
        if (status_ < 0 && wait(10s) < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(output_);
        // The reader stops when the log ends, which takes the core's exit, so the join must follow
        // the wait or the kill.
        logReader_.join();
        ::close(log_);
    }

    // A pipe may take part of the bytes, so the rest is sent in further rounds. The call blocks
    // while the pipe is full, which is why a large burst needs its own thread.
    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t written = ::write(input_, bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) throw std::system_error(errno, std::generic_category(), "write to the core");
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
    }
    void closeInput() {
        // The descriptor is set to -1 after closing, so a second call, such as the destructor's,
        // does nothing.
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }

    // The bytes of one read of the output (one record on a packet socket);
    // nothing at the deadline or the end.
    std::optional<std::string> read(std::chrono::milliseconds timeout = 30s) {
        // Poll also reports a closed stream as ready; read then returns 0, which gives nothing
        // just as the deadline does.
        pollfd ready{output_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        // A record on the packet socket must fit in this 1 MiB, as the part beyond the buffer
        // would be lost.
        std::string buffer(1 << 20, '\0');
        ssize_t got = ::read(output_, buffer.data(), buffer.size());
        if (got <= 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(got));
        return buffer;
    }
    // Reads until `count` whole lines came; returns them. Stops early at the
    // deadline of one read.
    std::vector<std::string> lines(std::size_t count, std::size_t* reads = nullptr) {
        std::vector<std::string> found;
        while (found.size() < count) {
            auto chunk = read();
            if (!chunk) break;
            // On the packet socket this counts the core's writes; on a pipe it is only the number
            // of chunks.
            if (reads) ++*reads;
            partial_ += *chunk;
            std::size_t at = 0;
            // Cuts the whole lines out and keeps the rest for the next chunk or call: "a\nb\nc"
            // yields "a" and "b" and leaves "c" in partial_.
            for (std::size_t newline; (newline = partial_.find('\n', at)) != std::string::npos; at = newline + 1)
                found.push_back(partial_.substr(at, newline - at));
            partial_.erase(0, at);
        }
        // This can be more than count, since all whole lines of the last chunk are returned. The
        // callers compare the size exactly, so an extra line fails them.
        return found;
    }

    // Polls every 2 ms, because waitpid has no timeout, and returns -1 at the deadline. After a
    // success the child is reaped, so another call would find nothing and run to its deadline.
    int wait(std::chrono::milliseconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // A death by signal becomes 128 plus its number, as shells report it: SIGKILL, 9,
                // gives 137. It can thus not be taken for the clean 0.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(2ms);
        }
    }

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1, log_ = -1;
    int status_ = -1;
    // Output after the last newline, kept between calls of lines().
    std::string partial_;
    std::thread logReader_;
};

// The id is JSON text, as in errorText. The newline ends the frame, so pings can be joined into a
// burst.
std::string ping(const std::string& id) {
    return R"({"jsonrpc":"2.0","id":)" + id +
           R"(,"method":"health.ping"})"
           "\n";
}

TEST(CoreExecutableStreamTest, NonBlockingInputIsWaitedOn) {
    ProfileFolder profile;
    ChildCore core(profile.arguments(), {.nonBlockingInput = true});
    ASSERT_EQ(core.lines(1).size(), 1u) << "no hello";
    // On an empty non-blocking pipe a read fails at once with EAGAIN. A core that took this for
    // the end of input would be gone before the ping arrives.
    std::this_thread::sleep_for(300ms);  // nothing to read meanwhile
    core.write(ping("1"));
    auto answer = core.lines(1);
    ASSERT_EQ(answer.size(), 1u) << "the core ended on an empty read";
    EXPECT_TRUE(answer[0].starts_with(R"({"jsonrpc":"2.0","id":1,"result":)")) << answer[0];
    core.closeInput();
    EXPECT_EQ(core.wait(), 0);
}

TEST(CoreExecutableStreamTest, NonBlockingOutputWaitsForASlowReader) {
    ProfileFolder profile;
    ChildCore core(profile.arguments(), {.nonBlockingOutput = true});
    ASSERT_EQ(core.lines(1).size(), 1u);
    // About 2 MB of answers, far more than the pipe holds, while nobody reads.
    constexpr int requests = 2000;
    std::string burst;
    // The answer repeats the id, so each is over 1,000 bytes long. The longest id, four digits and
    // 1,000 dashes, is 1,004 characters and stays under the 1,024 bound.
    for (int i = 0; i < requests; ++i) burst += ping("\"" + std::to_string(i) + std::string(1000, '-') + "\"");
    // Written on its own thread: the core stops reading while its output is full.
    std::thread writer([&] {
        // An exception that left the thread function would terminate the test program.
        try {
            core.write(burst);
        } catch (const std::system_error&) {
            // The core ended; the answers below show it.
        }
    });
    // Gives the core time to fill its output pipe before anyone reads from it.
    std::this_thread::sleep_for(500ms);
    auto answers = core.lines(requests);
    // Joined after the reading: until the answers are drained the core may not read, and the
    // writer could not finish.
    writer.join();
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(requests)) << "the core gave up on a full pipe";
    for (int i = 0; i < requests; ++i) {
        // The dash after the number keeps answer 1 from matching answer 10.
        const std::string head = R"({"jsonrpc":"2.0","id":")" + std::to_string(i) + "-";
        ASSERT_TRUE(answers[static_cast<std::size_t>(i)].starts_with(head)) << "answer " << i;
    }
    core.closeInput();
    EXPECT_EQ(core.wait(), 0);
}

TEST(CoreExecutableStreamTest, PipelinedRequestsAreAnsweredInOrderInFewerWrites) {
    ProfileFolder profile;
    ChildCore core(profile.arguments(), {.packetOutput = true});
    ASSERT_EQ(core.lines(1).size(), 1u);
    constexpr int requests = 400;
    std::string burst;
    for (int i = 0; i < requests; ++i) burst += ping(std::to_string(i));
    // The 400 pings come to 19,890 bytes, below the usual 64 KiB of a Linux pipe, so this write
    // can finish before the answers are read.
    core.write(burst);
    std::size_t writes = 0;
    auto answers = core.lines(requests, &writes);
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(requests));
    for (int i = 0; i < requests; ++i) {
        const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + ",";
        ASSERT_TRUE(answers[static_cast<std::size_t>(i)].starts_with(head)) << "answer " << i << " out of order";
    }
    // 400 / 4 = 100, so fewer than 100 writes may carry the 400 answers, more than four in each on
    // average. The hello was read before the count began.
    EXPECT_LT(writes, static_cast<std::size_t>(requests) / 4) << "answers of a burst go out together";
    core.closeInput();
    EXPECT_EQ(core.wait(), 0);
}

TEST(CoreExecutableStreamTest, ALoneRequestIsAnsweredWithoutWaitingForMoreInput) {
    ProfileFolder profile;
    ChildCore core(profile.arguments(), {.packetOutput = true});
    ASSERT_EQ(core.lines(1).size(), 1u);
    // The later rounds check that the core also answers at once after it has already replied and
    // gone back to waiting.
    for (int round = 0; round < 3; ++round) {
        core.write(ping(std::to_string(round)));
        // The input stays open and silent: the answer goes out with nothing more read, or never. The wait
        // guards against a hang only.
        auto answer = core.read(30s);
        ASSERT_TRUE(answer) << "round " << round;
        EXPECT_TRUE(answer->starts_with(R"({"jsonrpc":"2.0","id":)" + std::to_string(round) + ",")) << *answer;
        // One read is one write here, so the closing newline shows that the answer went out whole.
        EXPECT_EQ(answer->back(), '\n');
    }
    core.closeInput();
    EXPECT_EQ(core.wait(), 0);
}

// A burst of calls to one method, each of which the core answers alone, is
// answered in full, each call as it is answered alone: calls past the core's
// threads wait for one instead of failing. The speech double's probe lingers,
// so that the availability calls of a burst are all in flight together.
TEST(CoreExecutableStreamTest, ABurstOfCallsIsAnsweredInFullAsEachIsAlone) {
    struct Case {
        const char* method;
        const char* params;
    };
    const Case cases[] = {
        {"transcription.availability", R"({"locale":"en-US"})"},
        {"speakers.readiness", "{}"},
        {"topics.readiness", "{}"},
        {"cleanup.settings.get", "{}"},
        {"recording.meetingMetadata", "{}"},
        {"generation.cancel", R"({"requestId":"none"})"},
        {"ui.storage.get", "{}"},
    };
    constexpr int burst = 200;
    ProfileFolder profile;
    ProfileFolder fixture;
    // The double takes the name orvane-speech in the fixture folder, and the JSON beside it
    // scripts a probe that sleeps 300 ms before it answers.
    fs::copy_file(test::builtPath(ORVANE_SPEECH_DOUBLE), fixture.path() / "orvane-speech");
    std::ofstream(fixture.path() / "orvane-speech.json")
        << R"({"probe": {"steps": [{"sleepMs": 300}, {"availability": {}}]}})";
    std::vector<std::string> arguments = profile.arguments();
    // A recording fixture is refused with the production identity; arguments() passes development.
    arguments.insert(arguments.end(), {"--recording-fixture", fixture.path().string()});
    auto core = CoreShell::process(executablePath(), arguments);
    core->frameText();  // hello
    // The next reply, past any notification.
    const auto reply = [&]() -> std::optional<JSONValue> {
        // Frames without an id are notifications and are skipped. The 60 seconds apply to each
        // frame, not to the whole wait.
        while (const auto frame = core->frameText(60s)) {
            JSONValue value = JSONValue::parse(*frame);
            if (value["id"] != nullptr) return value;
        }
        return std::nullopt;
    };
    const auto frame = [](const Case& call, int id) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + call.method + R"(","params":)" +
               call.params + "}\n";
    };
    // Ids run on across the methods, so a late answer to an earlier one falls outside the range
    // checked below. The first method uses 1 alone and 2 to 201 in its burst, the second 202 and
    // then 203 to 402.
    int next = 0;
    for (const Case& call : cases) {
        SCOPED_TRACE(call.method);
        core->write(frame(call, ++next));
        const auto alone = reply();
        ASSERT_TRUE(alone) << "no answer alone";
        // The lone answer is the model for the burst: only its id is replaced before each
        // comparison, so the rest of the text must match exactly.
        JSONValue::Object expected = *alone->object();
        const JSONValue* error = (*alone)["error"];
        // -32603 is JSON-RPC's internal error and cannot serve as a model. Another error may, as
        // long as the burst gets the same one.
        ASSERT_FALSE(error != nullptr && (*error)["code"]->number() == std::optional<double>(-32603)) << text(*alone);

        const int first = next + 1;
        std::string frames;
        for (int i = 0; i < burst; ++i) frames += frame(call, ++next);
        core->write(frames);
        // Answers may come in any order, so each is ticked off at id - first. The range is
        // asserted before the index is used.
        std::vector<bool> answered(burst, false);
        for (int i = 0; i < burst; ++i) {
            auto answer = reply();
            ASSERT_TRUE(answer) << i << " of " << burst << " answered";
            const int id = static_cast<int>(*(*answer)["id"]->number());
            ASSERT_GE(id, first);
            ASSERT_LT(id, first + burst);
            EXPECT_FALSE(answered[static_cast<std::size_t>(id - first)]) << id << " answered twice";
            answered[static_cast<std::size_t>(id - first)] = true;
            expected["id"] = JSONValue(id);
            EXPECT_EQ(text(*answer), text(JSONValue(expected))) << "call " << id;
        }
    }
    core->closeInput();
    EXPECT_EQ(core->wait(), 0);
}

}  // namespace
}  // namespace orvane
