/*
 * Exercises temporary names that carry their writer's pid and process start, and the sweep that
 * uses them to tell abandoned files from those in use. Names are built and parsed back, writers
 * are checked against running, stopped and impossible processes, and real folders holding both
 * kinds are swept. A forked child plays another live writer. The last two tests turn to disks
 * where a pid proves nothing and the file's times decide instead.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using Writer = CoreTemporaryFile::Writer;

// One past the largest pid Linux hands out: no process has it.
constexpr std::int64_t deadPid = (std::int64_t{1} << 22) + 1;

// A child that makes a temporary name of its own and then waits to be killed.
class NamingChild {
public:
    // Returns once the child has written its name and closed its end of the pipe, so name() is
    // complete from then on.
    NamingChild() {
        int made[2];
        if (::pipe(made) != 0) throw std::runtime_error("pipe");
        // If the fork fails, pid_ is -1, the read below ends at once, and name() stays empty,
        // which the tests see as a name without a writer.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(made[0]);
            const std::string name = CoreTemporaryFile::name(".child.", "1");
            (void)!::write(made[1], name.data(), name.size());
            ::close(made[1]);
            // The child must never leave this constructor, or it would run the rest of the tests
            // as a second process. pause returns after a handled signal, hence the loop.
            for (;;) ::pause();
        }
        ::close(made[1]);
        char buffer[256];
        ssize_t count = 0;
        // The read ends only when no write end is open any more, which is why the parent closes
        // its own copy first; otherwise this would block for as long as the child lives.
        while ((count = ::read(made[0], buffer, sizeof buffer)) > 0)
            name_.append(buffer, static_cast<std::size_t>(count));
        ::close(made[0]);
    }
    ~NamingChild() { stop(); }
    NamingChild(const NamingChild&) = delete;
    NamingChild& operator=(const NamingChild&) = delete;

    const std::string& name() const { return name_; }
    void stop() {
        // Also keeps kill from getting 0 or -1, which address a whole process group or every
        // process that may be signalled.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        // Waiting reaps the child. Until then a killed process remains as a zombie and its pid is
        // still taken, so a check right after stop() could find it.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Makes a second call harmless: the destructor calls stop() again after a test has done
        // so, when the pid may already belong to another process.
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// Spells out the expected ending by hand, so that the names under test are not compared with their
// own code. Writer{12, 34} gives ".orvane-12-34.tmp".
std::string ownerPart(const Writer& writer) {
    return ".orvane-" + std::to_string(writer.pid) + "-" + std::to_string(writer.start) + ".tmp";
}

TEST(CoreTemporaryFile, NamesFollowOneRuleThatNoOtherNameMatches) {
    const Writer self = CoreTemporaryFile::self();
    EXPECT_EQ(self.pid, ::getpid());
    EXPECT_GT(self.start, 0u);
    EXPECT_EQ(CoreTemporaryFile::name(".journals.", "id"), ".journals.id" + ownerPart(self));
    // A prefix without a leading dot gets one, while ".journals." above keeps its single dot.
    EXPECT_EQ(CoreTemporaryFile::name("notes.json.", "id"), ".notes.json.id" + ownerPart(self));
    // Without an id, two calls with the same prefix must still give different names.
    EXPECT_NE(CoreTemporaryFile::name(".m."), CoreTemporaryFile::name(".m."));

    struct Case {
        std::string name;
        std::optional<Writer> writer;
    };
    // The last owner part counts, so 12 and 34 win over 7 and 8. A pid runs from 1 to 2147483647
    // and a start from 0 to 18446744073709551615; one past either limit is no writer. Leading
    // zeros and signs are refused, which leaves each writer a single spelling.
    const Case cases[] = {
        {CoreTemporaryFile::name(".journals.", "id"), self},
        {".x.orvane-1-0.tmp", Writer{1, 0}},
        {".a.orvane-7-8.orvane-12-34.tmp", Writer{12, 34}},
        {".x.orvane-2147483647-18446744073709551615.tmp", Writer{2147483647, 18446744073709551615u}},
        // Older names of the product, and names that only look alike.
        {".journals.0f8fad5b-d9cb-469f-a165-70867728950e.tmp", std::nullopt},
        {".manifest-title-0f8fad5b-d9cb-469f-a165-70867728950e.tmp", std::nullopt},
        {"manifest.json.tmp", std::nullopt},
        {"x.orvane-1-2.tmp", std::nullopt},
        {".orvane-1-2.tmp", std::nullopt},
        {"..orvane-1-2.tmp", std::nullopt},
        {".x.orvane-01-2.tmp", std::nullopt},
        {".x.orvane-0-2.tmp", std::nullopt},
        {".x.orvane-2147483648-2.tmp", std::nullopt},
        {".x.orvane-1-02.tmp", std::nullopt},
        {".x.orvane-1-.tmp", std::nullopt},
        {".x.orvane--2.tmp", std::nullopt},
        {".x.orvane-1-2x.tmp", std::nullopt},
        {".x.orvane-1-2-3.tmp", std::nullopt},
        {".x.orvane-+1-2.tmp", std::nullopt},
        {".x.orvane-1-18446744073709551616.tmp", std::nullopt},
        {".x.orvane-1-2.tmp.partial", std::nullopt},
        {".x.orvane-1-2.TMP", std::nullopt},
        {".x.Orvane-1-2.tmp", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CoreTemporaryFile::writerOf(c.name), c.writer);
    }
}

TEST(CoreTemporaryFile, AWriterRunsOnlyWhileItsProcessDoes) {
    const Writer self = CoreTemporaryFile::self();
    EXPECT_TRUE(CoreTemporaryFile::running(self));
    // The same pid with another start is a later process that took the pid over.
    EXPECT_FALSE(CoreTemporaryFile::running(Writer{self.pid, self.start + 1}));
    EXPECT_FALSE(CoreTemporaryFile::running(Writer{deadPid, 1}));
    // A start of 0 parses as a valid writer, yet it must not make an unused pid count as running.
    EXPECT_FALSE(CoreTemporaryFile::running(Writer{deadPid, 0}));

    NamingChild child;
    const auto writer = CoreTemporaryFile::writerOf(child.name());
    // Asserted rather than expected, because the lines below dereference the writer.
    ASSERT_TRUE(writer.has_value()) << child.name();
    // self() was already called in this process before the fork, so an identity merely remembered
    // and inherited by the child would show up here as the parent's pid.
    EXPECT_NE(writer->pid, self.pid);
    EXPECT_TRUE(CoreTemporaryFile::running(*writer));
    child.stop();
    EXPECT_FALSE(CoreTemporaryFile::running(*writer));
}

TEST(CoreTemporaryFile, ASweepRemovesOnlyWhatWritersThatNoLongerRunLeft) {
    test::TempFolder folder{"orvane-temporary"};
    PosixCoreFileSystem files;
    const Writer self = CoreTemporaryFile::self();
    // Stays alive until the test ends, so its file must survive both sweeps.
    NamingChild live;
    const auto put = [&](const std::string& name, bool old = false) {
        std::ofstream(folder / name) << "x";
        if (old) fs::last_write_time(folder / name, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    };
    const std::string legacyOld = ".journals.0f8fad5b-d9cb-469f-a165-70867728950e.tmp";
    const std::string legacyFresh = ".journals.1f8fad5b-d9cb-469f-a165-70867728950e.tmp";
    // A pid nobody holds, this process's pid with another start, and an unused pid with start 0:
    // each names a writer that no longer runs.
    const std::vector<std::string> gone = {
        ".journals.a.orvane-" + std::to_string(deadPid) + "-1.tmp",
        ".journals.b" + ownerPart(Writer{self.pid, self.start + 1}),
        ".revision-c" + ownerPart(Writer{deadPid, 0}),
    };
    const std::vector<std::string> kept = {
        CoreTemporaryFile::name(".journals.", "own"),
        live.name(),
        legacyFresh,
        ".journals.notes.tmp",
        ".journals.0F8FAD5B-D9CB-469F-A165-70867728950E.tmp",
        "journals.json",
        ".x.orvane-01-2.tmp",
        "x.orvane-" + std::to_string(deadPid) + "-1.tmp",
    };
    for (const std::string& name : gone) put(name);
    // All but the fresh legacy name are dated 400 days back, so a sweep that went by age alone
    // would wrongly remove them.
    for (const std::string& name : kept) put(name, name != legacyFresh);
    put(legacyOld, true);
    // A folder being built goes with its files, but not while it holds a
    // folder; a link is never a temporary file, whatever its name.
    const std::string building = ".v-1.orvane-" + std::to_string(deadPid) + "-1.tmp";
    const std::string folderName = ".d.orvane-" + std::to_string(deadPid) + "-1.tmp";
    const std::string linkName = ".l.orvane-" + std::to_string(deadPid) + "-1.tmp";
    fs::create_directory(folder / building);
    std::ofstream(folder / building / "microphone.wav") << "x";
    std::ofstream(folder / building / "result.json") << "x";
    fs::create_directories(folder / folderName / "inner");
    fs::create_symlink(folder / "journals.json", folder / linkName);

    // Looks at the entry itself; plain exists would follow the link and report on journals.json
    // instead.
    const auto present = [&](const std::string& name) { return fs::exists(fs::symlink_status(folder / name)); };
    // Without a rule for older names, those stay.
    CoreTemporaryFile::sweep(files, folder.path().string());
    for (const std::string& name : gone) EXPECT_FALSE(present(name)) << name;
    for (const std::string& name : kept) EXPECT_TRUE(present(name)) << name;
    EXPECT_TRUE(present(legacyOld));
    EXPECT_FALSE(present(building));
    EXPECT_TRUE(present(folderName + "/inner"));
    EXPECT_TRUE(present(linkName));

    // With it, only the older name last changed before this process began goes.
    CoreTemporaryFile::sweep(files, folder.path().string(),
                             [](std::string_view name) { return CoreTemporaryFile::isLegacyName(name, ".journals."); });
    EXPECT_FALSE(present(legacyOld));
    for (const std::string& name : kept) EXPECT_TRUE(present(name)) << name;

    // A missing folder has nothing to sweep.
    CoreTemporaryFile::sweep(files, (folder / "missing").string());
}

// Once per folder: a sweep with older names also does what a plain one
// would, so a plain one after it has nothing left to do; a plain one first
// still leaves the older names to a sweep that knows them.
TEST(CoreTemporaryFile, ASweepOnceWithOlderNamesCountsAsThePlainOneToo) {
    PosixCoreFileSystem files;
    const auto legacy = [](std::string_view name) { return CoreTemporaryFile::isLegacyName(name, ".journals."); };
    const std::string older = ".journals.0f8fad5b-d9cb-469f-a165-70867728950e.tmp";
    const std::string dead = ".journals.a.orvane-" + std::to_string(deadPid) + "-1.tmp";
    const auto put = [](const fs::path& path) {
        std::ofstream(path) << "x";
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24));
    };

    test::TempFolder withOlder{"orvane-temporary"};
    // Sweeps the folder while it is still empty. The dead writer's file is put there afterwards,
    // so whether it survives tells if a later call swept again.
    CoreTemporaryFile::sweepOnce(files, withOlder.path().string(), legacy);
    put(withOlder / dead);
    CoreTemporaryFile::sweepOnce(files, withOlder.path().string());
    EXPECT_TRUE(fs::exists(withOlder / dead)) << "a plain sweep ran again after one with older names";

    test::TempFolder plainFirst{"orvane-temporary"};
    CoreTemporaryFile::sweepOnce(files, plainFirst.path().string());
    put(plainFirst / older);
    put(plainFirst / dead);
    CoreTemporaryFile::sweepOnce(files, plainFirst.path().string());
    EXPECT_TRUE(fs::exists(plainFirst / dead)) << "a plain sweep ran twice";
    // The first sweep that knows older names still has to run here, and it takes the dead writer's
    // file along with the older one.
    CoreTemporaryFile::sweepOnce(files, plainFirst.path().string(), legacy);
    EXPECT_FALSE(fs::exists(plainFirst / older));
    EXPECT_FALSE(fs::exists(plainFirst / dead));
}

// Where a pid says nothing of the writer, a temporary goes only once all of
// it has been left unchanged for the quiet period; a time far ahead of the
// clock is no time.
TEST(CoreTemporaryFile, OnASharedDiskATemporaryIsLeftOnlyOnceItIsQuiet) {
    // A fixed time in milliseconds, handed to Judge, keeps the cases independent of the real
    // clock.
    constexpr double now = 1'800'000'000'000;
    const auto changed = [](double modified, double change) {
        CoreFileMetadata metadata;
        metadata.modifiedMs = modified;
        metadata.changedMs = change;
        return metadata;
    };
    struct Case {
        const char* name;
        CoreFileMetadata metadata;
        // True when the temporary counts as abandoned and may be removed.
        bool left;
    };
    const double quiet = CoreTemporaryFile::quietMs;
    const double ahead = CoreTemporaryFile::maximumAheadMs;
    // The later of the two times decides: modified a day ago but changed 5 ms ago is not quiet.
    // The limit itself is included, so exactly quietMs back is abandoned and 1 ms less is not. A
    // time up to maximumAheadMs in the future counts as recent; beyond that it protects nothing.
    const Case cases[] = {
        {"both times a quiet period back", changed(now - quiet, now - quiet), true},
        {"long ago", changed(now - 86'400'000, now - 86'400'000), true},
        {"written just now", changed(now - 1, now - 1), false},
        {"just short of the quiet period", changed(now - quiet + 1, now - quiet + 1), false},
        {"modification set back by a copy, changed just now", changed(now - 86'400'000, now - 5), false},
        {"modified just now, the change time old", changed(now - 5, now - 86'400'000), false},
        {"a little ahead of the clock", changed(now + 60'000, now + 60'000), false},
        {"further ahead than any clock is off", changed(now + ahead + 1, now + ahead + 1), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CoreTemporaryFile::Judge(false, now).left(c.metadata), c.left);
        // Judge does not ask whether the writer runs. With pids that tell, it raises no objection
        // whatever the times are, and the pid check decides.
        EXPECT_TRUE(CoreTemporaryFile::Judge(true, now).left(c.metadata)) << "a local disk goes by the pid alone";
    }
}

TEST(CoreTemporaryFile, OnASharedDiskASweepKeepsAFreshTemporaryOfAPidThatDoesNotRunHere) {
    test::TempFolder folder{"orvane-temporary"};
    test::DelegatingFileSystem files;
    const std::string file = ".export-1.orvane-" + std::to_string(deadPid) + "-1.tmp";
    const std::string building = ".v-1.orvane-" + std::to_string(deadPid) + "-1.tmp";
    const std::string legacy = ".journals.0f8fad5b-d9cb-469f-a165-70867728950e.tmp";
    const auto leave = [&] {
        std::ofstream(folder / file) << "";
        fs::create_directory(folder / building);
        std::ofstream(folder / building / "microphone.wav") << "x";
        std::ofstream(folder / legacy) << "x";
        // Sets only the modification time back. The system stamps the change time with the
        // present, so on a shared disk this file still counts as fresh.
        fs::last_write_time(folder / legacy, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    };
    const auto legacyName = [](std::string_view name) { return CoreTemporaryFile::isLegacyName(name, ".journals."); };
    leave();

    EXPECT_TRUE(CoreTemporaryFile::Judge(files, folder.path().string()).pidsTell());
    // A folder that cannot be found gives no ground for trusting pids, even though locksBind is
    // still on.
    EXPECT_FALSE(CoreTemporaryFile::Judge(files, (folder / "missing").string()).pidsTell());
    // From here the same folder is presented as a shared disk, where locks and pids of this
    // machine say nothing about other writers.
    files.locksBind = false;
    EXPECT_FALSE(CoreTemporaryFile::Judge(files, folder.path().string()).pidsTell());
    // Another machine's writer may be filling them: the pid is not its.
    CoreTemporaryFile::sweep(files, folder.path().string(), legacyName);
    EXPECT_TRUE(fs::exists(folder / file));
    EXPECT_TRUE(fs::exists(folder / building / "microphone.wav"));
    EXPECT_TRUE(fs::exists(folder / legacy));

    // The same disk seen as local: the pid tells, and all of it goes.
    files.locksBind = true;
    // The files are the ones the previous sweep kept; only locksBind differs. The legacy name goes
    // as well, because its modification time lies before this process began.
    CoreTemporaryFile::sweep(files, folder.path().string(), legacyName);
    EXPECT_FALSE(fs::exists(folder / file));
    EXPECT_FALSE(fs::exists(folder / building));
    EXPECT_FALSE(fs::exists(folder / legacy));
}

}  // namespace
}  // namespace orvane
