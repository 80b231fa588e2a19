/*
 * Tests the Meet relay over a real child process, and the factory that checks an executable both
 * before and after launching it. RelayDouble copies a relay double into a temporary folder and
 * writes a JSON scenario beside it, which scripts its replies, faults and ending.
 * RelayWithDoubleTest starts MeetChromeRelay on that child directly, while FactoryTest goes
 * through MeetChromeRelayFactory::create with either a ScriptedRelayChild or the real process. The
 * double reports what it received in a log file, so a scenario has to be written before the
 * launch, and the tests poll the log with eventually.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "CoreDomain/Calendar/Assistant/Observers/ChromeValues.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/MeetChromeRelay.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/MeetChromeRelayFactory.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/ObserverFixtures.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/ScriptedRelayChild.hpp"
#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CorePlatform/Processes/ProcessRelayChild.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"
#include "support/Unprivileged.hpp"
#include "support/BuildPaths.hpp"

namespace orvane {
namespace process_relay_child_tests {

using namespace observer_fixtures;
using test::TempFolder;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sixty-four lower-case hexadecimal digits, the same form that the factory's own fresh challenge
// is checked for below.
const std::string challenge = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string relaySession = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
// Forty characters; a value of 64 in its place is refused as malformed below.
const std::string cdhash(40, 'c');

// Tests the condition before the time, so it runs at least once even with no time left. It runs on
// the calling thread, so whatever it reads from other threads must be atomic or locked.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds within = 5000ms) {
    auto until = std::chrono::steady_clock::now() + within;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A missing file gives an empty text, so a log can be polled before the child has created it.
std::string readText(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Returns the message of a CalendarError, or an empty text when the action went through. Other
// exceptions pass on and fail the test.
std::string failure(const std::function<void()>& action) {
    try {
        action();
    } catch (const CalendarError& error) {
        return error.message();
    }
    return "";
}

// Gives the digest in the form the list of admitted builds uses, so a test can admit a file it has
// just written.
std::string digestOf(const fs::path& path) {
    CoreSHA256 digest;
    digest.update(readText(path));
    return digest.hexDigest();
}

// Builds a whole observation frame as the child sends it. The sequence is the caller's, so that a
// test can send 1, start at 2 or repeat a number.
JSValue observationMessage(std::int64_t sequence, std::int64_t at) {
    return JSObject{{"schemaVersion", 1},
                    {"relaySessionId", JSValue(relaySession)},
                    {"sequence", sequence},
                    {"type", "observation"},
                    {"session", sessionJSON(session())},
                    {"envelope", envelopeJSON(1, 1, observationJSON("joined", at))}};
}

// A copy of the relay double in a folder of its own, with its scenario beside
// it (the double's environment cannot name one) and a log.
struct RelayDouble {
    // Declared first because both paths below are built from it, and members are initialised in
    // the order of their declaration.
    TempFolder folder{"orvane-meet-relay"};
    fs::path executable = folder / "relay";
    fs::path log = folder / "log";

    RelayDouble() {
        fs::copy_file(test::builtPath(ORVANE_MEET_RELAY), executable);
        // Sets the mode outright, because the factory refuses files that are writable by the group
        // or by others, or that are not executable.
        fs::permissions(executable, fs::perms(0755));
    }
    void scenario(const std::string& json) const {
        // JSON with "LOG" standing for the log's path.
        std::string text = json;
        // Replaces the first LOG only. A scenario must contain one, since replace throws
        // std::out_of_range for a position that was not found. The path goes in as it is, without
        // JSON escaping.
        text.replace(text.find("LOG"), 3, log.string());
        // Written under the executable's path plus ".json", over the scenario of an earlier start.
        std::ofstream(executable.string() + ".json") << text;
    }
    std::string logged() const { return readText(log); }
};

struct RelayWithDoubleTest : ::testing::Test {
    RelayDouble relayDouble;
    // Atomic, so that the relay may read the time from a thread other than the test's.
    std::atomic<std::int64_t> clock{1'000'000};
    // Declared last and so released first, while the clock that its callback reads through this
    // still exists.
    std::shared_ptr<MeetChromeRelay> relay;

    // The scenario has to be on disk before the child is launched. The assignment lets go of the
    // preceding relay, so one test can start several in turn.
    void start(const std::string& json, double readiness = 3, double shutdown = 3) {
        relayDouble.scenario(json);
        relay = MeetChromeRelay::start(
            ProcessRelayChild::launch(relayDouble.executable.string()), challenge, {client()},
            [this] { return clock.load(); }, readiness, shutdown, [] { return true; });
    }
};

TEST_F(RelayWithDoubleTest, AnsweringChildBecomesReadyAndReports) {
    std::string messages = "[" + observationMessage(1, clock).compact() + "]";
    start(R"({"log":"LOG","then":"stay","messages":)" + messages + "}");
    relay->waitReady();
    // waitReady covers the handshake only; the observation comes in afterwards on its own, so it
    // is polled for.
    ASSERT_TRUE(eventually([&] { return relay->observe().state == MeetingObservation::State::joined; }));
    EXPECT_NE(relayDouble.logged().find("hello {\"schemaVersion\":1,\"type\":\"hello\",\"challenge\":\"" + challenge),
              std::string::npos);
    relay->dispose();
    // Its input closed, a child that stays is terminated after the grace.
    ASSERT_TRUE(eventually([&] { return relayDouble.logged().find("signal 15") != std::string::npos; }));
}

TEST_F(RelayWithDoubleTest, ChildFaultsFailTheRelay) {
    struct Case {
        const char* name;
        std::string scenario;
        // Whether waitReady returns; nothing when the ready frame may share a
        // read with the fault, which then discards it too, or when the child
        // ends at once (its exit may be seen before its output).
        std::optional<bool> readyFirst;
        // The child waits for the gate, made once waitReady has returned.
        bool gated = false;
    };
    // Numbering starts at 1, so a first message with 2 leaves a gap, while sending 1 twice repeats
    // a number.
    auto skipped = observationMessage(2, clock).compact();
    auto repeated = observationMessage(1, clock).compact();
    const std::vector<Case> cases{
        {"capitalised challenge", R"({"log":"LOG","ready":"capitals"})", false},
        {"wrong challenge", R"({"log":"LOG","ready":"wrong"})", false},
        {"fifth key", R"({"log":"LOG","ready":"fifth-key"})", false},
        {"garbage", R"({"log":"LOG","raw":"garbage"})", std::nullopt},
        {"oversized frame", R"({"log":"LOG","raw":"oversized"})", std::nullopt},
        {"skipped sequence", R"({"log":"LOG","messages":[)" + skipped + "]}", true},
        {"repeated sequence", R"({"log":"LOG","messages":[)" + repeated + "," + repeated + "]}", true},
        {"exit at once", R"({"log":"LOG","then":"quit"})", std::nullopt},
        {"exit after ready", R"({"log":"LOG","then":"quit-later"})", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The texts searched for below must come from this case's child, and a gate left over from
        // an earlier case would let a gated child quit too soon.
        fs::remove(relayDouble.log);
        fs::remove(relayDouble.log.string() + ".gate");
        start(c.scenario);
        std::string waited = failure([&] { relay->waitReady(); });
        // Cases without a value accept either result of waitReady; for them only the closing of
        // the relay is required.
        if (c.readyFirst) {
            EXPECT_EQ(waited, *c.readyFirst ? "" : "Meet detection is unavailable. Native bridge validation failed.");
        }
        if (c.gated) {
            // waitReady has returned and the child is still held at its gate, so the relay must be
            // open. Making the gate file lets the child quit, which puts the exit after the
            // readiness for certain.
            EXPECT_FALSE(relay->isClosed());
            std::ofstream(relayDouble.log.string() + ".gate");
        }
        EXPECT_TRUE(eventually([&] { return relay->isClosed(); }));
        // Every one of these ends by itself once its input is closed.
        EXPECT_TRUE(eventually([&] {
            auto log = relayDouble.logged();
            return log.find("input closed") != std::string::npos || log.find("quit") != std::string::npos;
        }));
        // Leaves time for a late signal to reach the log before its absence is checked.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(relayDouble.logged().find("signal"), std::string::npos);
    }
}

TEST_F(RelayWithDoubleTest, NeverReadyTimesOutAndAnIgnoringChildIsStillSignalled) {
    // The child never reports ready, so waitReady gives up after 0.2 s. Its input is then closed,
    // and signal 15 follows after the shutdown grace of 0.3 s. The child holds on for 2 s, so the
    // signal must be logged well before that hold ends.
    start(R"({"log":"LOG","ready":"never","then":"ignore-term","holdSeconds":2})", 0.2, 0.3);
    EXPECT_EQ(failure([&] { relay->waitReady(); }), "Meet detection is unavailable. Native bridge validation failed.");
    ASSERT_TRUE(eventually([&] { return relayDouble.logged().find("input closed") != std::string::npos; }));
    ASSERT_TRUE(eventually([&] { return relayDouble.logged().find("signal 15") != std::string::npos; }));
    EXPECT_EQ(relayDouble.logged().find("held out"), std::string::npos);  // still running after the signal
}

// --- The factory, with isMac given as true ---

struct FactoryTest : ::testing::Test {
    RelayDouble relayDouble;
    test::DelegatingFileSystem fileSystem;
    // Names of the file system calls in their order. An empty list proves that the executable was
    // not touched.
    std::vector<std::string> operations;
    std::vector<MeetChromeRelayBuild> builds;
    std::atomic<int> launches{0};
    // The child made by the latest in-process launch, kept because a create that throws leaves no
    // other way to see how its child was treated.
    std::shared_ptr<ScriptedRelayChild> scripted;
    // Admits whatever process it is asked about. Tests about refusal replace it before calling
    // create.
    MeetChromeRelayFactory::Verifier verifier = [](std::int32_t, const std::string&) {
        return std::optional<std::string>("TEAM1:relay");
    };
    // Runs between the two identity checks.
    std::function<void()> duringLaunch;

    FactoryTest() {
        fileSystem.hook = [this](const std::string& operation, const std::string&) { operations.push_back(operation); };
        // Admits exactly the copy on disk, so path() passes until a test changes the file or the
        // list.
        builds = {{digestOf(relayDouble.executable), cdhash}};
    }

    // Fills in arguments that are admitted, so a test names only what it varies. Without
    // withBuilds the fixture's list is used, whereas an empty vector really means no builds.
    // inProcess chooses between a scripted child and launching the file itself.
    std::shared_ptr<MeetChromeRelay> create(const std::string& path, bool inProcess = true,
                                            std::optional<std::vector<MeetChromeRelayBuild>> withBuilds = {},
                                            std::vector<ValidatedChromeNativeClient> clients = {client()},
                                            bool isMac = true) {
        return MeetChromeRelayFactory::create(
            path, false, withBuilds.value_or(builds), clients, verifier, fileSystem, isMac,
            [&](const std::string& executable) -> std::shared_ptr<MeetChromeRelayChild> {
                ++launches;
                if (duringLaunch) duringLaunch();
                // The assignment yields the pointer it stores, so the relay and the fixture hold
                // the same child.
                if (inProcess) return scripted = std::make_shared<ScriptedRelayChild>();
                return ProcessRelayChild::launch(executable);
            },
            [] { return std::int64_t{1'000'000}; });
    }
    std::string path() const { return relayDouble.executable.string(); }
};

TEST_F(FactoryTest, AbsentWithoutTouchingTheFile) {
    // Without builds, clients, a Mac or a verifier the factory returns null instead of throwing,
    // and it decides so before it reads the file.
    EXPECT_EQ(create(path(), true, std::vector<MeetChromeRelayBuild>{}), nullptr);
    EXPECT_EQ(create(path(), true, std::nullopt, {}), nullptr);
    EXPECT_EQ(create(path(), true, std::nullopt, {client()}, false), nullptr);
    EXPECT_EQ(create(path(), true, MeetChromeRelayBuild::production(), ValidatedChromeNativeClient::production(),
                     MeetChromeRelayFactory::isMac),
              nullptr);
    verifier = nullptr;
    EXPECT_EQ(create(path()), nullptr);
    EXPECT_TRUE(operations.empty());
    EXPECT_EQ(launches, 0);
}

TEST_F(FactoryTest, RefusesMalformedBuildsAndPathsBeforeAnyRead) {
    // The digest is the right one in capitals, so it is refused for its form and not for its
    // value.
    std::string upper = builds[0].sha256;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(failure([&] {
                  create(path(), true, std::vector<MeetChromeRelayBuild>{{upper, cdhash}});
              }),
              "Native bridge executable is not admitted.");
    EXPECT_EQ(failure([&] {
                  // The second value has 64 characters where the admitted build has 40.
                  create(path(), true, std::vector<MeetChromeRelayBuild>{{builds[0].sha256, std::string(64, '1')}});
              }),
              "Native bridge executable is not admitted.");
    // A relative path is refused before the file system is asked about it.
    EXPECT_EQ(failure([&] { create("relay"); }), "Native bridge executable is not admitted.");
    EXPECT_TRUE(operations.empty());
}

TEST_F(FactoryTest, RefusesFilesThatAreNotAnAdmittedBuild) {
    TempFolder other("orvane-meet-relay-files");
    auto made = [&](const std::string& name, const std::string& contents, int mode) {
        fs::path file = other / name;
        std::ofstream(file) << contents;
        // Set after the file is made, because the process's umask would remove bits such as group
        // write at creation.
        fs::permissions(file, fs::perms(mode));
        return file.string();
    };
    std::string linked = made("linked", "x", 0755);
    // Gives the file a second name, which raises its link count to 2. The mode and the contents
    // stay as they were.
    fs::create_hard_link(linked, other / "second-link");
    std::string big = made("big", "", 0755);
    // One byte above the largest size allowed, reached by extending the file rather than by
    // writing its contents.
    fs::resize_file(big, MeetChromeRelayFactory::maximumExecutableBytes + 1);
    std::string symlink = (other / "symlink").string();
    // The target is the admitted file itself, so only the link can be the reason for the refusal.
    fs::create_symlink(path(), symlink);
    struct Case {
        const char* name;
        std::string path;
    };
    std::vector<Case> cases{
        {"group-writable", made("group", "x", 0775)},
        {"others-writable", made("others", "x", 0757)},
        {"not executable", made("plain", "x", 0644)},
        {"two links", linked},
        {"empty", made("empty", "", 0755)},
        {"over 32 MiB", big},
        {"digest of no build", made("unknown", "#!/bin/sh\n", 0755)},
        {"a symbolic link to the admitted file", symlink},
        {"missing", (other / "missing").string()},
        {"a folder", other.path().string()},
    };
    // Only root can give a file to another user. The copy has the admitted contents, which leaves
    // its owner as the reason for the refusal.
    if (::geteuid() == 0) {
        std::string foreign = made("foreign", readText(relayDouble.executable), 0755);
        ASSERT_EQ(::chown(foreign.c_str(), testing::nobodyID, testing::nobodyID), 0);
        cases.push_back({"owned by another user", foreign});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(failure([&] { create(c.path); }), "Native bridge executable is not admitted.") << c.name;
    }
    EXPECT_EQ(launches, 0);
    // Exactly the largest size passes the size rule (and then fails on its digest only).
    fs::resize_file(big, MeetChromeRelayFactory::maximumExecutableBytes);
    EXPECT_EQ(failure([&] { MeetChromeRelayFactory::executableIdentity(big, builds, fileSystem); }),
              "Native bridge executable is not admitted.");
    // Once its digest is listed, the same file passes, which shows that its size was not what
    // refused it above. The entry is builds[1], as the constructor put one build in the list.
    builds.push_back({digestOf(big), cdhash});
    EXPECT_EQ(MeetChromeRelayFactory::executableIdentity(big, builds, fileSystem).build, builds[1]);
}

TEST_F(FactoryTest, AFileChangedDuringLaunchStopsTheChildAtOnce) {
    TempFolder other("orvane-meet-relay-swap");
    fs::path admitted = other / "admitted";
    std::ofstream(admitted) << "#!/bin/sh\n# another admitted build\n";
    fs::path unknown = other / "unknown";
    std::ofstream(unknown) << "#!/bin/sh\n# not admitted\n";
    for (const auto& file : {admitted, unknown}) fs::permissions(file, fs::perms(0755));
    // As a listed build this file would pass an identity check by itself. It must still be
    // refused, because it is not the file that was checked before the launch. The unknown file
    // already fails the second check, hence its other message.
    builds.push_back({digestOf(admitted), cdhash});
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string message;
    };
    const std::vector<Case> cases{
        {"touched",
         [&] {
             // Keeps the access time and sets only the modification time. Contents and digest stay
             // the same, so the change shows in the file's metadata alone.
             struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
         },
         "Native bridge executable changed."},
        {"swapped for another admitted build",
         [&] { fs::copy_file(admitted, path(), fs::copy_options::overwrite_existing); },
         "Native bridge executable changed."},
        {"swapped for an unknown file", [&] { fs::copy_file(unknown, path(), fs::copy_options::overwrite_existing); },
         "Native bridge executable is not admitted."},
    };
    fs::path pristine = other / "pristine";
    fs::copy_file(path(), pristine);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The preceding case altered the executable, so contents and mode are put back before
        // create runs its first check.
        fs::copy_file(pristine, path(), fs::copy_options::overwrite_existing);
        fs::permissions(path(), fs::perms(0755));
        duringLaunch = c.change;
        EXPECT_EQ(failure([&] { create(path()); }), c.message);
        ASSERT_TRUE(scripted);
        // The child was already launched when the second check failed, so create has to close its
        // input and terminate it, once each, before the error leaves.
        EXPECT_EQ(scripted->inputCloses, 1);
        EXPECT_EQ(scripted->terminations, 1);
    }
}

TEST_F(FactoryTest, IdentityChecksCatchAChangeWhileTheFileIsRead) {
    auto touch = [&] {
        struct timespec times[2] = {{0, UTIME_OMIT}, {777, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
    };
    struct Case {
        const char* operation;  // the file is touched just before it
        std::string message;
    };
    // The moment of the change decides the message. A touch before the file is opened is reported
    // as a change, while one after the opening and before the first read gives a refusal.
    const std::vector<Case> cases{
        {"openRead", "Native bridge executable changed."},
        {"read", "Native bridge executable is not admitted."},
    };
    for (const auto& c : cases) {
        operations.clear();
        bool touched = false;
        fileSystem.hook = [&](const std::string& operation, const std::string&) {
            // This hook replaces the one from the constructor, so it has to record the calls
            // itself for the check of the last one.
            operations.push_back(operation);
            // The flag limits the touch to the first matching call, since an operation such as
            // read may occur more than once.
            if (operation == c.operation && !touched) {
                touched = true;
                touch();
            }
        };
        EXPECT_EQ(failure([&] { MeetChromeRelayFactory::executableIdentity(path(), builds, fileSystem); }), c.message)
            << c.operation;
        // The descriptor is closed on the way out.
        EXPECT_EQ(operations.back(), "close") << c.operation;
    }
    fileSystem.hook = nullptr;
    // The file keeps the changed modification time but no longer changes during the check, so it
    // is admitted: the time itself is no ground for refusal.
    EXPECT_EQ(MeetChromeRelayFactory::executableIdentity(path(), builds, fileSystem).build, builds[0]);
}

TEST_F(FactoryTest, AProcessTheVerifierDoesNotAdmitIsStopped) {
    // A missing identity and one containing a space are refused alike.
    for (std::optional<std::string> identity :
         {std::optional<std::string>(), std::optional<std::string>("id with space")}) {
        verifier = [identity](std::int32_t, const std::string&) { return identity; };
        EXPECT_EQ(failure([&] { create(path()); }), "Native bridge process is not admitted.");
        // Each create makes a new scripted child, so the counts start from zero in both rounds.
        EXPECT_EQ(scripted->inputCloses, 1);
        EXPECT_EQ(scripted->terminations, 1);
    }
}

TEST_F(FactoryTest, StartsTheDoubleWithAPlainEnvironmentAndOnlyStandardDescriptors) {
    // The relay calls the verifier from its child's output thread too, and
    // may do so after the test's scope: the record is shared and locked.
    struct Calls {
        std::mutex lock;
        std::vector<std::string> requirements;
        std::vector<std::int32_t> processIds;
    };
    auto calls = std::make_shared<Calls>();
    verifier = [calls](std::int32_t processId, const std::string& requirement) {
        std::lock_guard guard(calls->lock);
        calls->processIds.push_back(processId);
        calls->requirements.push_back(requirement);
        return std::optional<std::string>("TEAM1:relay");
    };
    relayDouble.scenario(R"({"log":"LOG"})");
    auto relay = create(path(), false);
    ASSERT_TRUE(relay);
    // create returns only after the child has answered, so readiness needs no polling here.
    EXPECT_TRUE(relay->isReady());
    std::vector<std::string> requirements;
    {
        std::lock_guard guard(calls->lock);
        // Copied under the lock so that the checks below run without it, as the relay may still be
        // calling the verifier.
        requirements = calls->requirements;
        for (const std::int32_t processId : calls->processIds) EXPECT_GT(processId, 0);
    }
    // A lower bound, because the relay asks the verifier again by itself and the number of calls
    // by now is not fixed.
    ASSERT_GE(requirements.size(), 2u);
    EXPECT_EQ(requirements[0],
              "identifier \"" ORVANE_APPLICATION_ID ".meeting-bridge\" and cdhash H\"" + cdhash + "\"");
    // With true the identifier gains ".dev"; create passes false, which gives the plain one
    // checked above.
    EXPECT_EQ(MeetChromeRelayFactory::requirement(true, builds[0]),
              "identifier \"" ORVANE_APPLICATION_ID ".dev.meeting-bridge\" and cdhash H\"" + cdhash + "\"");
    relay->dispose();
    // Disposing closes the child's input. Waiting until the child has logged that makes sure that
    // the earlier entries are in the text read next.
    ASSERT_TRUE(eventually([&] { return relayDouble.logged().find("input closed") != std::string::npos; }));
    std::string log = relayDouble.logged();
    // What the double logs before the hello is its argument, environment and descriptors. The
    // exact match shows that nothing of the test's own environment got through.
    EXPECT_EQ(log.substr(0, log.find("hello")),
              "arg --app-relay\nenv LANG=en_US.UTF-8\nenv PATH=/usr/bin:/bin\nfds 0 1 2\n");
    // The challenge is fresh: 64 lower-case hexadecimal digits.
    auto at = log.find("\"challenge\":\"");
    // Must hold before the next step, which computes a position from it.
    ASSERT_NE(at, std::string::npos);
    // 13 is the length of the searched text, "challenge" with its two quotes, the colon and the
    // opening quote of the value, so the digits start right there.
    EXPECT_TRUE(ChromeValues::isLowerHex(log.substr(at + 13, 64), 64));
}

TEST_F(FactoryTest, AChildThatNeverAnswersFailsAfterFiveSeconds) {
    relayDouble.scenario(R"({"log":"LOG","ready":"never"})");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure([&] { create(path(), false); }),
              "Meet detection is unavailable. Native bridge validation failed.");
    // The time covers the whole of create, identity checks included, so the wait for an answer
    // makes up nearly all of it. The bound lies 100 ms under the five seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
    // Giving up must also close the child's input, which is how this child learns that it should
    // end.
    EXPECT_TRUE(eventually([&] { return relayDouble.logged().find("input closed") != std::string::npos; }));
}

}  // namespace process_relay_child_tests
}  // namespace orvane
