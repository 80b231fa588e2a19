#include "CoreDomain/Jobs/LeasedJobFolder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CoreDomain/Jobs/JobFolderFixture.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreJS/MutexLock.hpp"
#include "support/KilledWriter.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::failureOf;
using test::JobFolderFixture;
using test::kLease;
using test::kStorage;

std::string tokenOf(const fs::path& leaseFile) {
    return *JSValue::parse(test::settingsFileText(leaseFile))["token"]->string();
}
double pidOf(const fs::path& leaseFile) { return *JSValue::parse(test::settingsFileText(leaseFile))["pid"]->number(); }

// The disk the lease processes started meanwhile stand on (LeaseHolder.cpp).
struct LeaseDisk {
    explicit LeaseDisk(const char* disk) { ::setenv("ORVANE_TEST_LEASE_DISK", disk, 1); }
    ~LeaseDisk() { ::unsetenv("ORVANE_TEST_LEASE_DISK"); }
    LeaseDisk(const LeaseDisk&) = delete;
    LeaseDisk& operator=(const LeaseDisk&) = delete;
};

// The lease check, under the folder's lock as the stores run it.
std::string checkFailure(LeasedJobFolder& folder) {
    return failureOf([&] {
        MutexLock guard(folder.lock);
        folder.assertLease();
    });
}

TEST(LeasedJobFolder, LeaseFilesAndFoldersAreCheckedWithTheRightFailure) {
    const std::string token = "0123abcd-0000-4000-8000-00000000abcd";
    std::string padded = test::leaseText(::getpid(), token);
    padded.insert(1, std::string(513 - padded.size(), ' '));
    struct Case {
        const char* name;
        std::function<void(JobFolderFixture&)> arrange;
        std::string message;
    };
    auto rewrite = [](std::function<std::string(const std::string&)> text) {
        return [text](JobFolderFixture& f) { JobFolderFixture::put(f.leaseFile(), text(tokenOf(f.leaseFile()))); };
    };
    auto moveBehindLink = [](std::function<fs::path(JobFolderFixture&)> path) {
        return [path](JobFolderFixture& f) {
            const fs::path target = path(f);
            fs::rename(target, target.string() + ".real");
            fs::create_directory_symlink(target.string() + ".real", target);
        };
    };
    const long long own = ::getpid();
    const std::vector<Case> cases{
        {"the held lease", {}, ""},
        {"owner.json with mode 0644", [](JobFolderFixture& f) { ::chmod(f.leaseFile().c_str(), 0644); }, kStorage},
        {"owner.json with two links",
         [](JobFolderFixture& f) { fs::create_hard_link(f.leaseFile(), f.directory() / "second"); }, kStorage},
        {"a symbolic link in place of owner.json",
         [](JobFolderFixture& f) {
             fs::rename(f.leaseFile(), f.directory() / "real.json");
             fs::create_symlink(f.directory() / "real.json", f.leaseFile());
         },
         kStorage},
        {"owner.json of 513 bytes", [&](JobFolderFixture& f) { JobFolderFixture::put(f.leaseFile(), padded); },
         kStorage},
        {"base folder with mode 0750", [](JobFolderFixture& f) { ::chmod(f.folder().base().c_str(), 0750); }, kStorage},
        {"job folder with mode 0750", [](JobFolderFixture& f) { ::chmod(f.directory().c_str(), 0750); }, kStorage},
        {"settings folder with mode 0755", [](JobFolderFixture& f) { ::chmod(f.settings.c_str(), 0755); }, ""},
        {"settings folder behind a symbolic link",
         moveBehindLink([](JobFolderFixture& f) { return fs::path(f.settings); }), kStorage},
        {"base folder behind a symbolic link",
         moveBehindLink([](JobFolderFixture& f) { return fs::path(f.folder().base()); }), kStorage},
        {"job folder behind a symbolic link", moveBehindLink([](JobFolderFixture& f) { return f.directory(); }),
         kStorage},
        {"an extra key", rewrite([&](const std::string& t) {
             return R"({"schemaVersion":1,"pid":)" + std::to_string(own) + R"(,"token":")" + t + R"(","x":1})";
         }),
         kLease},
        {"schema version 2", rewrite([&](const std::string& t) {
             return R"({"schemaVersion":2,"pid":)" + std::to_string(own) + R"(,"token":")" + t + R"("})";
         }),
         kLease},
        {"pid 0", rewrite([](const std::string& t) { return test::leaseText(0, t); }), kLease},
        {"pid 2147483648", rewrite([](const std::string& t) { return test::leaseText(2147483648LL, t); }), kLease},
        {"pid 1.5",
         rewrite([](const std::string& t) { return R"({"schemaVersion":1,"pid":1.5,"token":")" + t + R"("})"; }),
         kLease},
        {"an upper-case token",
         rewrite([&](const std::string&) { return test::leaseText(own, "0123ABCD-0000-4000-8000-00000000abcd"); }),
         kLease},
        {"a token of 35 bytes", rewrite([&](const std::string& t) { return test::leaseText(own, t.substr(1)); }),
         kLease},
        {"another token", rewrite([&](const std::string&) { return test::leaseText(own, token); }), kLease},
        {"not JSON", rewrite([](const std::string&) { return "{"; }), kLease},
        {"owner.json removed", [](JobFolderFixture& f) { fs::remove(f.leaseFile()); }, kLease},
    };
    for (const Case& c : cases) {
        JobFolderFixture fixture;
        fixture.acquire();
        if (c.arrange) c.arrange(fixture);
        EXPECT_EQ(checkFailure(fixture.folder()), c.message) << c.name;
    }
}

TEST(LeasedJobFolder, AFolderObjectWithoutTheLeaseFailsItsCheck) {
    JobFolderFixture fixture;
    EXPECT_EQ(checkFailure(fixture.folder()), kStorage) << "no folders yet";
    fixture.folder().ensureDirectories();
    EXPECT_EQ(checkFailure(fixture.folder()), kLease) << "no owner.json";
    fixture.acquire();
    auto other = fixture.makeStore();
    EXPECT_EQ(checkFailure(other->folder()), kLease) << "another object of the same process";
    // Giving up a lease that is not held does nothing.
    EXPECT_EQ(failureOf([&] {
                  MutexLock guard(other->folder().lock);
                  other->folder().releaseLease();
              }),
              "");
    EXPECT_TRUE(fs::exists(fixture.leaseFile()));
}

std::string sha256sum(const std::string& text) {
    test::TempFolder folder;
    test::putSettingsFile(folder / "text", text);
    std::string command = "sha256sum " + (folder / "text").string();
    std::FILE* pipe = ::popen(command.c_str(), "r");
    char digest[65] = {};
    if (!pipe || std::fread(digest, 1, 64, pipe) != 64) digest[0] = 0;
    if (pipe) ::pclose(pipe);
    return digest;
}

TEST(LeasedJobFolder, TheLibraryIdNamesTheResolvedRootWithItsMissingTail) {
    test::TempFolder root;
    fs::create_directories(root / "real" / "sub");
    fs::create_directory_symlink(root / "real", root / "link");
    PosixCoreFileSystem port;
    auto failure = [] { return std::make_exception_ptr(std::runtime_error("unresolved")); };
    const std::string written = (root / "link").string() + "/./sub/gone/../new1//new2/";
    const std::string canonical = LeasedJobFolder::canonicalLibraryRoot(written, port, failure);
    EXPECT_EQ(canonical, fs::canonical(root.path()).string() + "/real/sub/new1/new2");
    EXPECT_EQ(LeasedJobFolder::normalized("/a/./b/../../../c/"), "/c");
    EXPECT_EQ(LeasedJobFolder::normalized("/.."), "/");

    auto store = [&](const std::string& libraryRoot) {
        return AnalysisJobStore((root / "settings").string(), libraryRoot, port, AnalysisJobProcesses{1, {}}, makeUUID,
                                [] { return std::string(); });
    };
    const std::string id = store(written).folder().libraryId();
    EXPECT_EQ(id, sha256sum(canonical));
    EXPECT_EQ(store((root / "real" / "sub" / "new1" / "new2").string()).folder().libraryId(), id);
    EXPECT_EQ(store((root / "settings").string() + "/x").folder().directory(),
              (root / "settings").string() + "/meeting-analysis/" +
                  sha256sum(fs::canonical(root.path()).string() + "/settings/x"));
}

TEST(LeasedJobFolder, ReplaceOnlyOverwritesTheFileTheCallerRead) {
    struct Case {
        const char* name;
        bool existed;
        std::function<void(const fs::path&)> meanwhile;
        std::size_t bytes;
        bool replaced;
    };
    const std::vector<Case> cases{
        {"unchanged", true, {}, 100, true},
        {"still missing", false, {}, 100, true},
        {"one byte over the limit", true, {}, 101, false},
        {"another inode", true,
         [](const fs::path& p) {
             JobFolderFixture::put(p.string() + ".new", "other");
             fs::rename(p.string() + ".new", p);
         },
         100, false},
        {"another size", true, [](const fs::path& p) { JobFolderFixture::put(p, "stored plus"); }, 100, false},
        {"another time", true,
         [](const fs::path& p) { fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1)); }, 100, false},
        {"deleted", true, [](const fs::path& p) { fs::remove(p); }, 100, false},
        {"created when none was seen", false, [](const fs::path& p) { JobFolderFixture::put(p, "theirs"); }, 100,
         false},
    };
    for (const Case& c : cases) {
        JobFolderFixture fixture;
        fixture.acquire();
        const fs::path file = fixture.directory() / "data.json";
        std::optional<CoreFileMetadata> previous;
        if (c.existed) {
            JobFolderFixture::put(file, "stored");
            previous = fixture.files.metadata(file.string());
        }
        if (c.meanwhile) c.meanwhile(file);
        const bool existsBefore = fs::exists(file);
        const std::string before = existsBefore ? test::settingsFileText(file) : "";
        const std::string failure = failureOf([&] {
            MutexLock guard(fixture.folder().lock);
            fixture.folder().replace(file.string(), std::string(c.bytes, 'n'), 100, previous,
                                     [&]() -> std::optional<CoreFileMetadata> {
                                         if (!fs::exists(file)) return std::nullopt;
                                         return fixture.files.metadata(file.string());
                                     });
        });
        EXPECT_EQ(failure, c.replaced ? "" : kStorage) << c.name;
        if (c.replaced) {
            EXPECT_EQ(test::settingsFileText(file), std::string(c.bytes, 'n')) << c.name;
        } else {
            EXPECT_EQ(fs::exists(file), existsBefore) << c.name;
            if (existsBefore) {
                EXPECT_EQ(test::settingsFileText(file), before) << c.name;
            }
        }
        EXPECT_TRUE(fixture.names(".jobs.").empty()) << c.name;
    }
}

TEST(LeasedJobFolder, ReplaceNeedsTheLease) {
    JobFolderFixture fixture;
    fixture.acquire();
    const fs::path file = fixture.directory() / "data.json";
    auto other = fixture.makeStore();
    EXPECT_EQ(failureOf([&] {
                  MutexLock guard(other->folder().lock);
                  other->folder().replace(file.string(), "x", 100, std::nullopt, [] { return std::nullopt; });
              }),
              kStorage);
    EXPECT_FALSE(fs::exists(file));
}

TEST(LeasedJobFolder, ASecondProcessGetsTheLeaseOnlyAfterTheFirstEnds) {
    JobFolderFixture fixture;
    test::LeaseProcess first(fixture, "hold");
    ASSERT_EQ(first.line(), "held " + std::to_string(first.pid()));
    const std::string firstToken = tokenOf(fixture.leaseFile());
    {
        test::LeaseProcess second(fixture, "exit");
        EXPECT_EQ(second.line(), "failed " + kLease);
    }
    EXPECT_EQ(fixture.acquireFailure(), kLease);

    first.kill();
    first.wait();
    test::LeaseProcess third(fixture, "hold");
    ASSERT_EQ(third.line(), "held " + std::to_string(third.pid()));
    EXPECT_EQ(pidOf(fixture.leaseFile()), third.pid());
    EXPECT_NE(tokenOf(fixture.leaseFile()), firstToken);
    third.closeInput();
    EXPECT_EQ(third.line(), "released");
    EXPECT_FALSE(fs::exists(fixture.leaseFile()));
    EXPECT_EQ(fixture.acquireFailure(), "");
    EXPECT_EQ(pidOf(fixture.leaseFile()), ::getpid());
}

TEST(LeasedJobFolder, AGuardLeftByADeadProcessIsRecoveredUnlessItsProcessRuns) {
    JobFolderFixture fixture;
    {
        test::LeaseProcess crashed(fixture, "hold", "guard-renamed");
        EXPECT_EQ(crashed.line(), "");
    }
    const fs::path guardOwner = fixture.directory() / ".ownership-change" / "owner.json";
    ASSERT_TRUE(fs::exists(guardOwner));
    EXPECT_FALSE(fs::exists(fixture.leaseFile()));
    const std::string deadOwner = test::settingsFileText(guardOwner);
    {
        test::LiveProcess running;
        test::JobFolderFixture::put(guardOwner, test::leaseText(running.pid, tokenOf(guardOwner)));
        EXPECT_EQ(fixture.acquireFailure(), kLease);
        EXPECT_TRUE(fs::exists(guardOwner));
    }
    test::JobFolderFixture::put(guardOwner, deadOwner);
    bool recovered = false;
    fixture.files.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "createDirectory" && target.ends_with("/.ownership-change/recovery")) recovered = true;
    };
    EXPECT_EQ(fixture.acquireFailure(), "");
    EXPECT_TRUE(recovered);
    EXPECT_EQ(pidOf(fixture.leaseFile()), ::getpid());
    EXPECT_EQ(fixture.names(".ownership-change"), std::vector<std::string>{});
    EXPECT_EQ(fixture.names(".owner."), std::vector<std::string>{});
}

TEST(LeasedJobFolder, ADeadProcessesLeaseAndGuardAreTakenOver) {
    JobFolderFixture fixture;
    std::string deadToken;
    {
        test::LeaseProcess crashed(fixture, "hold", "lease-placed");
        EXPECT_EQ(crashed.line(), "");
        crashed.wait();
        deadToken = tokenOf(fixture.leaseFile());
    }
    EXPECT_TRUE(fs::exists(fixture.directory() / ".ownership-change"));
    EXPECT_EQ(fixture.acquireFailure(), "");
    EXPECT_EQ(pidOf(fixture.leaseFile()), ::getpid());
    EXPECT_NE(tokenOf(fixture.leaseFile()), deadToken);
    EXPECT_EQ(fixture.names(".ownership-change"), std::vector<std::string>{});
}

TEST(LeasedJobFolder, ASecondLinkLeftByADeadOwnerIsRemovedOnlyWhenItIsItsOwn) {
    // sweptFirst: this folder object looked at the folder before the owner
    // died, so its sweep of dead writers' temporaries is behind it.
    enum class Twist { none, sweptFirst, liveOwner, otherInode };
    for (Twist twist : {Twist::none, Twist::sweptFirst, Twist::liveOwner, Twist::otherInode}) {
        JobFolderFixture fixture;
        if (twist == Twist::sweptFirst) fixture.folder().ensureDirectories();
        {
            // Only the link road gives the lease a second name.
            const LeaseDisk disk("no-replace");
            test::LeaseProcess crashed(fixture, "hold", "lease-linked");
            EXPECT_EQ(crashed.line(), "");
        }
        ASSERT_EQ(fs::hard_link_count(fixture.leaseFile()), 2u);
        const std::string token = tokenOf(fixture.leaseFile());
        const std::vector<std::string> named = fixture.names(".owner." + token + ".");
        ASSERT_EQ(named.size(), 1u);
        fs::path temporary = fixture.directory() / named[0];
        std::optional<test::LiveProcess> running;
        if (twist == Twist::liveOwner) {
            running.emplace();
            JobFolderFixture::put(fixture.leaseFile(), test::leaseText(running->pid, token));
            // Its temporary name says the same writer.
            const fs::path live =
                fixture.directory() / (".owner." + token + ".orvane-" + std::to_string(running->pid) + "-0.tmp");
            fs::rename(temporary, live);
            temporary = live;
        }
        if (twist == Twist::otherInode) {
            // The second link under another name; the dead writer's name holds another file.
            fs::rename(temporary, fixture.directory() / "kept-link");
            JobFolderFixture::put(temporary, "unrelated");
            temporary = fixture.directory() / "kept-link";
        }
        const std::string failure = fixture.acquireFailure();
        if (twist == Twist::none || twist == Twist::sweptFirst) {
            MutexLock guard(fixture.folder().lock);
            EXPECT_EQ(failure, "");
            EXPECT_EQ(fs::hard_link_count(fixture.leaseFile()), 1u);
            EXPECT_EQ(tokenOf(fixture.leaseFile()), *(*fixture.folder().lease())["token"]->string());
            EXPECT_NE(tokenOf(fixture.leaseFile()), token);
            EXPECT_EQ(fixture.names(".ownership-change"), std::vector<std::string>{});
            EXPECT_EQ(fixture.names(".owner."), std::vector<std::string>{});
        } else {
            // The dead guard's recovery reads "owner.json" first and refuses
            // the doubly linked file with the lease failure; nothing is removed.
            EXPECT_EQ(failure, kLease) << static_cast<int>(twist);
            EXPECT_EQ(fs::hard_link_count(fixture.leaseFile()), 2u);
            EXPECT_TRUE(fs::exists(temporary));
        }
    }
}

// A lease write killed before its link leaves its temporary, which the next
// look at the folder removes; one whose writer still runs stays.
TEST(LeasedJobFolder, TheTemporaryOfAKilledLeaseWriteIsSweptAndALiveWritersKept) {
    for (const char* crash : {"lease-created", "lease-written"}) {
        SCOPED_TRACE(crash);
        JobFolderFixture fixture;
        {
            test::LeaseProcess crashed(fixture, "hold", crash);
            EXPECT_EQ(crashed.line(), "");
            crashed.wait();
        }
        EXPECT_EQ(fixture.names(".owner.").size(), 1u);
        EXPECT_FALSE(fs::exists(fixture.leaseFile()));
        const std::string live = CoreTemporaryFile::name(".owner.", "0123abcd-0000-4000-8000-00000000abcd");
        JobFolderFixture::put(fixture.directory() / live, "");
        // One named as before the rule, by a core that ran before this one.
        const fs::path older = fixture.directory() / ".owner.0123abcd-0000-4000-8000-00000000abce.tmp";
        JobFolderFixture::put(older, "");
        fs::last_write_time(older, fs::last_write_time(older) - std::chrono::hours(1));
        EXPECT_EQ(fixture.acquireFailure(), "");
        EXPECT_EQ(fixture.names(".owner."), std::vector<std::string>{live});
    }
}

TEST(LeasedJobFolder, AHalfMadeRecoveryIsNeverTrusted) {
    JobFolderFixture fixture;
    for (const char* crash : {"guard-renamed", "recovery-written"}) {
        test::LeaseProcess crashed(fixture, "hold", crash);
        EXPECT_EQ(crashed.line(), "") << crash;
    }
    const fs::path guard = fixture.directory() / ".ownership-change";
    ASSERT_TRUE(fs::exists(guard / "recovery" / "owner.json"));
    EXPECT_EQ(fixture.acquireFailure(), kLease);
    EXPECT_TRUE(fs::exists(guard / "recovery" / "owner.json"));
    EXPECT_FALSE(fs::exists(fixture.leaseFile()));
}

TEST(LeasedJobFolder, HoldingTheLeaseOnlyRechecksAndReleasingRemovesIt) {
    JobFolderFixture fixture;
    fixture.acquire();
    std::vector<std::string> operations;
    fixture.files.hook = [&](const std::string& operation, const std::string&) { operations.push_back(operation); };
    EXPECT_EQ(fixture.acquireFailure(), "");
    for (const std::string& operation : operations)
        EXPECT_TRUE(operation == "metadata" || operation == "openRead" || operation == "metadataDescriptor" ||
                    operation == "readAt" || operation == "close")
            << operation;
    fixture.files.hook = nullptr;
    {
        MutexLock guard(fixture.folder().lock);
        fixture.folder().releaseLease();
        EXPECT_FALSE(fixture.folder().lease());
        fixture.folder().releaseLease();
    }
    EXPECT_FALSE(fs::exists(fixture.leaseFile()));
}

TEST(LeasedJobFolder, AbandonedStagingFoldersOfDeadProcessesAreRemoved) {
    JobFolderFixture fixture;
    fixture.folder().ensureDirectories();
    const std::string dead = std::to_string(test::deadProcessID());
    const std::string own = std::to_string(::getpid());
    const std::vector<std::string> removed{
        ".ownership-change." + dead + ".a.tmp", ".ownership-change." + dead + ".b.retired",
        ".ownership-change.+" + dead + ".c.tmp", ".ownership-change.-" + dead + ".d.tmp",
        ".ownership-change." + own + ".e.retired"};
    std::vector<std::string> kept{".ownership-change." + own + ".f.tmp",
                                  ".ownership-change.12.a.b.tmp",
                                  ".ownership-change.12.tmp",
                                  ".ownership-change..a.tmp",
                                  ".ownership-change.1x.a.tmp",
                                  ".ownership-change.12.a.old"};
    for (const auto& names : {removed, kept})
        for (const std::string& name : names) {
            fs::create_directory(fixture.directory() / name);
            JobFolderFixture::put(fixture.directory() / name / "owner.json", "{}");
        }
    EXPECT_EQ(fixture.acquireFailure(), "");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(fixture.names(".ownership-change"), kept);
}

// A core that crashed while it staged a guard leaves the staged folder; the
// next core's first read clears it, and one whose pid a later process took
// over, by the writer's start time, but never one whose writer runs.
TEST(LeasedJobFolder, TheFirstLookClearsGuardsStagedByWritersThatNoLongerRun) {
    JobFolderFixture fixture;
    {
        test::LeaseProcess crashed(fixture, "hold", "guard-staged");
        EXPECT_EQ(crashed.line(), "");
    }
    ASSERT_EQ(fixture.names(".ownership-change.").size(), 1u) << "no staged guard was left";
    const CoreTemporaryFile::Writer self = CoreTemporaryFile::self();
    const std::string reused = ".ownership-change." + makeUUID() + ".orvane-" + std::to_string(self.pid) + "-" +
                               std::to_string(self.start + 1) + ".tmp";
    const std::string running = CoreTemporaryFile::name(".ownership-change.", makeUUID());
    for (const std::string& name : {reused, running}) {
        fs::create_directory(fixture.directory() / name);
        JobFolderFixture::put(fixture.directory() / name / "owner.json", "{}");
    }
    const std::unique_ptr<AnalysisJobStore> next = fixture.makeStore();
    EXPECT_EQ(next->get(makeUUID()), std::nullopt);
    EXPECT_EQ(fixture.names(".ownership-change."), std::vector<std::string>{running});

    // One left after that look goes at the next acquisition, by the same rule.
    fs::create_directory(fixture.directory() / reused);
    JobFolderFixture::put(fixture.directory() / reused / "owner.json", "{}");
    EXPECT_EQ(fixture.acquireFailure(), "");
    EXPECT_EQ(fixture.names(".ownership-change."), std::vector<std::string>{running});
}

// On a disk shared with other machines a pid that does not run here may be
// another machine's writer: its fresh guard and lease temporary stay.
TEST(LeasedJobFolder, OnASharedDiskFreshGuardsAndLeaseTemporariesOfAPidThatDoesNotRunHereStay) {
    const std::string dead = ".orvane-" + std::to_string((1 << 22) + 1) + "-1.tmp";
    const std::string guard = ".ownership-change." + makeUUID() + dead;
    // A guard named as before the rule, by its pid alone.
    const std::string older = ".ownership-change." + std::to_string(test::deadProcessID()) + ".a.tmp";
    const std::string lease = ".owner." + makeUUID() + dead;
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared" : "local");
        JobFolderFixture fixture;
        fixture.files.locksBind = !shared;
        {
            // Another process makes the folder, so that this one's first look comes after the leftovers.
            test::LeaseProcess crashed(fixture, "hold", "lease-created");
            EXPECT_EQ(crashed.line(), "");
            crashed.wait();
        }
        for (const std::string& name : {guard, older}) {
            fs::create_directory(fixture.directory() / name);
            JobFolderFixture::put(fixture.directory() / name / "owner.json", "{}");
        }
        JobFolderFixture::put(fixture.directory() / lease, "");
        const std::unique_ptr<AnalysisJobStore> next = fixture.makeStore();
        EXPECT_EQ(next->get(makeUUID()), std::nullopt);
        std::vector<std::string> both{guard, older};
        std::sort(both.begin(), both.end());
        EXPECT_EQ(fixture.names(".ownership-change."), shared ? both : std::vector<std::string>{});
        // The crashed process's own temporary as well as the one named for a pid that does not run.
        EXPECT_EQ(fixture.names(".owner.").size(), shared ? 2u : 0u);
    }
}

// On a file system that refuses every folder sync, a guard left by a crash
// is still taken over: otherwise that one crash would lock the folder for good.
TEST(LeasedJobFolder, AGuardLeftByACrashIsRecoveredWhereFolderSyncsAreRefused) {
    JobFolderFixture fixture;
    {
        test::LeaseProcess crashed(fixture, "hold", "guard-renamed");
        EXPECT_EQ(crashed.line(), "");
    }
    ASSERT_TRUE(fs::exists(fixture.directory() / ".ownership-change" / "owner.json"));
    bool recovered = false;
    int refused = 0;
    fixture.files.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "createDirectory" && target.ends_with("/.ownership-change/recovery")) recovered = true;
        std::error_code error;
        if (operation == "sync" && fs::is_directory(fs::path("/proc/self/fd") / target, error)) {
            ++refused;
            throw CoreFileError::fromErrno(EINVAL);
        }
    };
    EXPECT_EQ(fixture.acquireFailure(), "");
    fixture.files.hook = nullptr;
    EXPECT_TRUE(recovered);
    EXPECT_GT(refused, 0);
    EXPECT_EQ(pidOf(fixture.leaseFile()), ::getpid());
    EXPECT_EQ(fixture.names(".ownership-change"), std::vector<std::string>{});
}

TEST(LeasedJobFolder, AGuardHoldingAnExtraFileIsNeverTrusted) {
    JobFolderFixture fixture;
    fixture.folder().ensureDirectories();
    const fs::path guard = fixture.directory() / ".ownership-change";
    fs::create_directory(guard);
    ::chmod(guard.c_str(), 0700);
    JobFolderFixture::put(guard / "owner.json",
                          test::leaseText(test::deadProcessID(), "0123abcd-0000-4000-8000-00000000abcd"));
    JobFolderFixture::put(guard / "notes", "x");
    EXPECT_EQ(fixture.acquireFailure(), kLease);
    EXPECT_EQ(fixture.acquireFailure(), kLease);
    EXPECT_TRUE(fs::exists(guard / "notes"));
    fs::remove(guard / "notes");
    EXPECT_EQ(fixture.acquireFailure(), "");
    EXPECT_FALSE(fs::exists(guard));
}

// A disk as the lease meets it: its refusal of the exclusive rename and of
// links, 0 where it has them.
struct LeaseDiskCase {
    const char* name;
    int exclusive;
    int link;
    // The operation that puts "owner.json" in place on it.
    const char* placing;
};
const LeaseDiskCase kLeaseDisks[] = {
    {"a local disk", 0, 0, "renameExclusive"},
    {"no exclusive rename, EINVAL", EINVAL, 0, "link"},
    {"no exclusive rename, ENOSYS", ENOSYS, 0, "link"},
    {"links refused, EXDEV", EINVAL, EXDEV, "createExclusive"},
    {"links refused, EACCES", EINVAL, EACCES, "createExclusive"},
    {"links refused, EPERM", ENOSYS, EPERM, "createExclusive"},
    {"links refused, EMLINK", EINVAL, EMLINK, "createExclusive"},
    {"links refused, ENOTSUP", EINVAL, ENOTSUP, "createExclusive"},
    {"links refused, EROFS", EINVAL, EROFS, "createExclusive"},
    {"links refused, EIO (rclone)", EINVAL, EIO, "createExclusive"},
};
// One disk of each road.
const LeaseDiskCase* const kLeaseRoads[] = {&kLeaseDisks[0], &kLeaseDisks[1], &kLeaseDisks[3]};

// Throws as the disk answers the operation.
void refuseAsDisk(const LeaseDiskCase& disk, const std::string& operation) {
    if (operation == "renameExclusive" && disk.exclusive) throw CoreFileError::fromErrno(disk.exclusive);
    if (operation == "link" && disk.link) throw CoreFileError::fromErrno(disk.link);
}

// This process's lease, whole, under one name, and nothing of a lease
// write or guard left beside it.
void expectOwnLeaseAlone(JobFolderFixture& fixture) {
    ASSERT_TRUE(fs::exists(fixture.leaseFile()));
    EXPECT_EQ(pidOf(fixture.leaseFile()), ::getpid());
    EXPECT_EQ(fs::hard_link_count(fixture.leaseFile()), 1u);
    {
        MutexLock guard(fixture.folder().lock);
        ASSERT_TRUE(fixture.folder().lease());
        EXPECT_EQ(tokenOf(fixture.leaseFile()), *(*fixture.folder().lease())["token"]->string());
    }
    EXPECT_EQ(fixture.names(".owner."), std::vector<std::string>{});
    EXPECT_EQ(fixture.names(".ownership-change"), std::vector<std::string>{});
}

TEST(LeasedJobFolder, TheLeaseGoesIntoPlaceByTheRoadEachDiskHasAndIsGivenUp) {
    for (const LeaseDiskCase& disk : kLeaseDisks) {
        SCOPED_TRACE(disk.name);
        JobFolderFixture fixture;
        std::vector<std::string> placed;
        fixture.files.hook = [&](const std::string& operation, const std::string& target) {
            refuseAsDisk(disk, operation);
            if (target.ends_with("/owner.json") && target.find("/.ownership-change") == std::string::npos &&
                (operation == "renameExclusive" || operation == "link" || operation == "createExclusive"))
                placed.push_back(operation);
        };
        EXPECT_EQ(fixture.acquireFailure(), "");
        EXPECT_EQ(placed, std::vector<std::string>{disk.placing});
        expectOwnLeaseAlone(fixture);
        // The lease's text is the record, whatever the road.
        EXPECT_EQ(test::settingsFileText(fixture.leaseFile()),
                  test::leaseText(::getpid(), tokenOf(fixture.leaseFile())));
        EXPECT_EQ(checkFailure(fixture.folder()), "");
        {
            MutexLock guard(fixture.folder().lock);
            fixture.folder().releaseLease();
        }
        EXPECT_FALSE(fs::exists(fixture.leaseFile()));
        auto other = fixture.makeStore();
        EXPECT_EQ(failureOf([&] {
                      MutexLock guard(other->folder().lock);
                      other->folder().acquireLease();
                  }),
                  "");
        fixture.files.hook = nullptr;
    }
}

// Another owner's lease put in place just before this one's placing step
// is never written over, on any road.
TEST(LeasedJobFolder, ALeasePlacedMeanwhileIsNeverReplaced) {
    for (const LeaseDiskCase* disk : kLeaseRoads) {
        SCOPED_TRACE(disk->name);
        JobFolderFixture fixture;
        test::LiveProcess running;
        const std::string theirs = test::leaseText(running.pid, "0123abcd-0000-4000-8000-00000000abcd");
        bool put = false;
        fixture.files.hook = [&](const std::string& operation, const std::string& target) {
            const bool placing =
                operation == disk->placing && (operation == "createExclusive" ? target.ends_with("/owner.json")
                                                                              : target == fixture.leaseFile().string());
            if (placing && !put && target.find("/.ownership-change") == std::string::npos) {
                put = true;
                JobFolderFixture::put(fixture.leaseFile(), theirs);
            }
            refuseAsDisk(*disk, operation);
        };
        EXPECT_NE(fixture.acquireFailure(), "");
        fixture.files.hook = nullptr;
        EXPECT_TRUE(put);
        EXPECT_EQ(test::settingsFileText(fixture.leaseFile()), theirs);
        EXPECT_EQ(fs::hard_link_count(fixture.leaseFile()), 1u);
        EXPECT_EQ(fixture.names(".owner."), std::vector<std::string>{});
        EXPECT_EQ(fixture.acquireFailure(), kLease) << "their owner runs";
        MutexLock guard(fixture.folder().lock);
        EXPECT_FALSE(fixture.folder().lease());
    }
}

// A fault that may pass at any write of the lease's placement fails that try
// and leaves nothing of it: the next try takes the lease.
TEST(LeasedJobFolder, AFaultThatMayPassAtAnyWriteOfThePlacementLeavesNothingBehind) {
    const std::set<std::string> writes{"createExclusive", "write", "sync",  "close",
                                       "renameExclusive", "link",  "remove"};
    for (const LeaseDiskCase* disk : kLeaseRoads)
        for (const int error : {EIO, ENOSPC, EMFILE}) {
            bool reached = true;
            for (int number = 0; reached; ++number) {
                SCOPED_TRACE(std::string(disk->name) + ", " + std::strerror(error) + " at write " +
                             std::to_string(number));
                JobFolderFixture fixture;
                // Between the guard going into place and its retirement.
                bool within = false;
                int seen = 0;
                std::string faulted;
                bool temporaryKept = false;
                fixture.files.hook = [&](const std::string& operation, const std::string& target) {
                    refuseAsDisk(*disk, operation);
                    if (operation == "rename") within = target.ends_with("/.ownership-change");
                    if (!within || !writes.contains(operation) || seen++ != number) return;
                    faulted = operation;
                    // A temporary the disk would not remove is the sweep's once this process is gone.
                    temporaryKept = operation == "remove" && target.find("/.owner.") != std::string::npos;
                    throw CoreFileError::fromErrno(error);
                };
                const auto leftTemporaries = [&] {
                    if (!temporaryKept) return;
                    for (const std::string& name : fixture.names(".owner.")) fs::remove(fixture.directory() / name);
                };
                const std::string failure = fixture.acquireFailure();
                reached = !faulted.empty();
                if (!reached) {
                    EXPECT_EQ(failure, "");
                    break;
                }
                // The document's own steps fail it; a folder's sync or a
                // descriptor's close after it may pass unseen, and a link's
                // EIO, a FUSE disk's answer to every link, takes the road
                // without links.
                if (faulted == "createExclusive" || faulted == "write" || faulted == "renameExclusive" ||
                    (faulted == "link" && error != EIO)) {
                    EXPECT_NE(failure, "") << faulted;
                }
                if (faulted == "link" && error == EIO) {
                    EXPECT_EQ(failure, "");
                }
                leftTemporaries();
                if (failure.empty()) {
                    expectOwnLeaseAlone(fixture);
                    continue;
                }
                if (fs::exists(fixture.leaseFile())) {
                    // A lease created in place stays once whole, though its
                    // sync or close failed: this process's, held, and given
                    // up with the folder.
                    EXPECT_TRUE(disk->link != 0 || (faulted == "link" && error == EIO)) << faulted;
                    EXPECT_TRUE(faulted == "sync" || faulted == "close") << faulted;
                    {
                        MutexLock guard(fixture.folder().lock);
                        EXPECT_TRUE(fixture.folder().lease()) << faulted;
                    }
                    fixture.files.hook = nullptr;
                    EXPECT_EQ(fixture.acquireFailure(), "") << faulted;
                    expectOwnLeaseAlone(fixture);
                    continue;
                }
                {
                    MutexLock guard(fixture.folder().lock);
                    EXPECT_FALSE(fixture.folder().lease()) << faulted;
                }
                EXPECT_FALSE(fs::exists(fixture.leaseFile())) << faulted;
                EXPECT_EQ(fixture.names(".owner."), std::vector<std::string>{}) << faulted;
                EXPECT_EQ(fixture.names(".ownership-change"), std::vector<std::string>{}) << faulted;
                EXPECT_EQ(fixture.acquireFailure(), "") << faulted;
                fixture.files.hook = nullptr;
                expectOwnLeaseAlone(fixture);
            }
        }
}

// A placement whose undo the disk refused leaves this process's lease in
// place: it counts as held, so that it is given up with the folder, and a
// second name left beside it goes at the next look.
TEST(LeasedJobFolder, ALeaseLeftByAFailedUndoCountsAsHeld) {
    for (const LeaseDiskCase* disk : {kLeaseRoads[1], kLeaseRoads[2]}) {
        SCOPED_TRACE(disk->name);
        JobFolderFixture fixture;
        const bool inPlace = disk->link != 0;
        bool created = false;
        bool synced = false;
        bool leaseKept = false;
        fixture.files.hook = [&](const std::string& operation, const std::string& target) {
            refuseAsDisk(*disk, operation);
            const bool lease = target == fixture.leaseFile().string();
            if (operation == "createExclusive" && lease) created = true;
            // The in-place lease's sync fails, the link road's temporary stays.
            if (inPlace && created && operation == "sync" && !synced) {
                synced = true;
                throw CoreFileError::fromErrno(EIO);
            }
            if (!inPlace && operation == "remove" && target.find("/.owner.") != std::string::npos)
                throw CoreFileError::fromErrno(EACCES);
            if (operation == "remove" && lease && !leaseKept) {
                leaseKept = true;
                throw CoreFileError::fromErrno(EACCES);
            }
        };
        EXPECT_NE(fixture.acquireFailure(), "");
        fixture.files.hook = nullptr;
        // A lease created in place is never taken back once whole.
        EXPECT_EQ(leaseKept, !inPlace);
        {
            MutexLock guard(fixture.folder().lock);
            ASSERT_TRUE(fixture.folder().lease());
        }
        EXPECT_EQ(fixture.acquireFailure(), "");
        expectOwnLeaseAlone(fixture);
        {
            MutexLock guard(fixture.folder().lock);
            fixture.folder().releaseLease();
        }
        EXPECT_FALSE(fs::exists(fixture.leaseFile()));
    }
}

// A core killed at any write of an acquisition leaves one owner at most,
// and the next core takes the folder over on the same disk.
TEST(LeasedJobFolder, AnAcquisitionKilledAtAnyWriteNeverLeavesTwoOwnersOrALeaseThatBlocks) {
    const std::set<std::string> changes{"makeDirectory", "createDirectory", "createExclusive", "write",
                                        "sync",          "close",           "rename",          "renameExclusive",
                                        "link",          "remove",          "removeDirectory"};
    for (const LeaseDiskCase* disk : kLeaseRoads) {
        bool killed = true;
        for (int passing = 0; killed; ++passing) {
            SCOPED_TRACE(std::string(disk->name) + ", killed before change " + std::to_string(passing));
            JobFolderFixture fixture;
            const auto refuse = [disk](const std::string& operation, const std::string&) {
                refuseAsDisk(*disk, operation);
            };
            // The child's own store, which writes its own pid.
            const auto acquire = [&] {
                const std::unique_ptr<AnalysisJobStore> store = fixture.makeStore();
                MutexLock guard(store->folder().lock);
                store->folder().acquireLease();
            };
            killed = test::killedBeforeChange(fixture.files, changes, passing, acquire, refuse);
            fixture.files.hook = refuse;
            EXPECT_EQ(fixture.acquireFailure(), "");
            fixture.files.hook = nullptr;
            expectOwnLeaseAlone(fixture);
        }
    }
}

// What a kill leaves of a lease written in place: a start of its record,
// taken over under the guard; anything else stays refused.
TEST(LeasedJobFolder, ALeaseCutShortIsTakenOverAndAnythingElseStaysRefused) {
    test::LiveProcess running;
    const std::string whole = test::leaseText(running.pid, "0123abcd-0000-4000-8000-00000000abcd");
    const struct {
        std::string text;
        bool takenOver;
    } cases[] = {
        {"", true},
        {R"({"schema)", true},
        {R"({"schemaVersion":1,"pid":)", true},
        {whole.substr(0, whole.find(',')), true},
        {whole.substr(0, whole.find("abcd")), true},
        {whole.substr(0, whole.size() - 1), true},
        {whole, false},
        {R"({"schemaVersion":2,"pid":1)", false},
        {R"({"schemaVersion":1,"pid":,)", false},
        {whole.substr(0, whole.size() - 5) + "X", false},
        {whole + " ", false},
        {"{}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        JobFolderFixture fixture;
        fixture.folder().ensureDirectories();
        JobFolderFixture::put(fixture.leaseFile(), c.text);
        if (c.takenOver) {
            EXPECT_EQ(fixture.acquireFailure(), "");
            expectOwnLeaseAlone(fixture);
        } else {
            EXPECT_EQ(fixture.acquireFailure(), kLease);
            EXPECT_EQ(test::settingsFileText(fixture.leaseFile()), c.text);
        }
    }
}

// Two cores at once on a disk that gives no second name: one holds the
// lease, the other is told the folder is owned.
TEST(LeasedJobFolder, TwoOwnersRacingOnADiskWithoutLinksLeaveExactlyOne) {
    const LeaseDisk disk("no-link");
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        JobFolderFixture fixture;
        test::LeaseProcess one(fixture, "hold");
        test::LeaseProcess two(fixture, "hold");
        const std::string first = one.line();
        const std::string second = two.line();
        const bool oneHolds = first == "held " + std::to_string(one.pid());
        const bool twoHolds = second == "held " + std::to_string(two.pid());
        EXPECT_NE(oneHolds, twoHolds) << first << " / " << second;
        EXPECT_EQ(oneHolds ? second : first, "failed " + kLease);
        EXPECT_EQ(pidOf(fixture.leaseFile()), oneHolds ? one.pid() : two.pid());
        EXPECT_EQ(fs::hard_link_count(fixture.leaseFile()), 1u);
        EXPECT_EQ(fixture.names(".owner."), std::vector<std::string>{});
    }
}

// A disk that numbers a folder and what it holds anew whenever it is renamed
// (rclone's mount): the guard knows its own folder after each of its renames
// by the record only it wrote, so the lease is taken, and given up, as on a
// disk that keeps numbers. Another process's guard put in its place after
// either rename holds another token and is refused on both disks, and its
// record stays where it was put.
TEST(LeasedJobFolder, TheGuardKnowsItsOwnFolderRenumberedByARenameAndRefusesAnother) {
    enum class Swap { none, afterPlacing, beforeRetiring };
    const std::string foreignToken = "0123abcd-0000-4000-8000-00000000f00d";
    for (const bool renumbers : {true, false}) {
        for (const Swap swap : {Swap::none, Swap::afterPlacing, Swap::beforeRetiring}) {
            SCOPED_TRACE(std::string(renumbers ? "renumbering disk" : "local disk") + ", swap " +
                         std::to_string(static_cast<int>(swap)));
            JobFolderFixture fixture;
            fixture.files.renumbersOnRename = renumbers;
            test::LiveProcess other;
            const fs::path change = fixture.directory() / ".ownership-change";
            // Another process's guard at the guard's name, this process's moved aside.
            const auto putForeign = [&] {
                fs::rename(change, fixture.directory() / "aside");
                fs::create_directory(change);
                fs::permissions(change, fs::perms::owner_all);
                JobFolderFixture::put(change / "owner.json", test::leaseText(other.pid, foreignToken));
            };
            bool placed = false;
            bool swapped = false;
            fixture.files.hook = [&](const std::string& operation, const std::string& target) {
                if (swapped) return;
                if (swap == Swap::afterPlacing && placed) {
                    swapped = true;
                    putForeign();
                }
                if (operation == "rename" && target == change.string()) placed = true;
                if (swap == Swap::beforeRetiring && operation == "rename" && target.ends_with(".retired")) {
                    swapped = true;
                    putForeign();
                }
            };
            const std::string failure = fixture.acquireFailure();
            fixture.files.hook = {};
            // The foreign guard's record, wherever the attempt left it.
            std::size_t foreign = 0;
            for (const auto& entry : fs::recursive_directory_iterator(fixture.directory()))
                if (entry.path().filename() == "owner.json" &&
                    test::settingsFileText(entry.path()).find(foreignToken) != std::string::npos)
                    ++foreign;
            if (swap == Swap::none) {
                EXPECT_EQ(failure, "");
                EXPECT_EQ(pidOf(fixture.leaseFile()), ::getpid());
                EXPECT_EQ(fixture.names(".ownership-change"), std::vector<std::string>{});
                EXPECT_EQ(checkFailure(fixture.folder()), "");
                {
                    MutexLock guard(fixture.folder().lock);
                    fixture.folder().releaseLease();
                }
                EXPECT_FALSE(fs::exists(fixture.leaseFile()));
                continue;
            }
            EXPECT_TRUE(swapped);
            EXPECT_EQ(failure, kLease);
            EXPECT_EQ(foreign, 1u);
            // Refused before placing it, or with the lease placed before the refused release.
            EXPECT_EQ(fs::exists(fixture.leaseFile()), swap == Swap::beforeRetiring);
        }
    }
}

// The guard's read-back failing at its record's open. Only a repeatable EIO
// (rclone's mount with its file cache answers it for every file of a folder
// renamed there) says that this disk cannot hold the job folder, at each
// attempt; any other fault, and an EIO that a second look does not meet,
// fails that attempt alone with the fault. Either way this process's guard
// goes and no lease is placed, and the attempt after the fault takes the
// lease.
TEST(LeasedJobFolder, OnlyARepeatableEIOAtTheGuardsReadBackSaysTheDiskCannotHoldIt) {
    const std::string disk = AnalysisJobStore::diskMessage;
    const std::string fault = "file error unavailable";
    const struct {
        const char* name;
        std::vector<int> opens;  // the errors of the record's first opens, 0 for none
        bool forever;            // the last one at every open after them
        std::string failure;
    } cases[] = {
        {"EIO at every open", {EIO}, true, disk},
        {"EIO once", {EIO}, false, fault},
        {"EIO, then EMFILE", {EIO, EMFILE}, false, fault},
        {"EMFILE, then EIO", {EMFILE, EIO}, false, fault},
        {"EMFILE twice", {EMFILE, EMFILE}, false, fault},
        {"ENFILE twice", {ENFILE, ENFILE}, false, fault},
        {"ENOMEM twice", {ENOMEM, ENOMEM}, false, fault},
        {"EAGAIN twice", {EAGAIN, EAGAIN}, false, fault},
        {"EINTR twice", {EINTR, EINTR}, false, fault},
        {"EMFILE at every open", {EMFILE}, true, fault},
        {"an error without a number, twice", {-1, -1}, false, fault},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        JobFolderFixture fixture;
        const fs::path change = fixture.directory() / ".ownership-change";
        std::size_t opened = 0;
        fixture.files.hook = [&](const std::string& operation, const std::string& target) {
            if (operation != "openRead" || target != (change / "owner.json").string()) return;
            const std::size_t at = opened++;
            if (at >= one.opens.size() && !one.forever) return;
            const int error = one.opens[std::min(at, one.opens.size() - 1)];
            if (error == -1) throw CoreFileError(CoreFileError::unavailable);
            if (error != 0) throw CoreFileError::fromErrno(error);
        };
        for (int attempt = 0; attempt < (one.forever ? 2 : 1); ++attempt) {
            SCOPED_TRACE(attempt);
            EXPECT_EQ(fixture.acquireFailure(), one.failure);
            EXPECT_FALSE(fs::exists(fixture.leaseFile()));
            EXPECT_EQ(fixture.names(".ownership-change"), std::vector<std::string>{});
            MutexLock guard(fixture.folder().lock);
            EXPECT_FALSE(fixture.folder().lease());
        }
        fixture.files.hook = nullptr;
        EXPECT_EQ(fixture.acquireFailure(), "");
        expectOwnLeaseAlone(fixture);
    }
}

// A fault that may pass at the guard's read-back, and then at the rename
// that retires it: this process's guard stays where it was, and the next
// attempt knows it by its record, retires it and takes the lease. Another
// guard of this process's pid there is still another owner's.
TEST(LeasedJobFolder, AGuardThatAFailedAttemptCouldNotRetireGoesAtTheNextAttempt) {
    JobFolderFixture fixture;
    const fs::path change = fixture.directory() / ".ownership-change";
    int opens = 0;
    bool renameRefused = false;
    fixture.files.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "openRead" && target == (change / "owner.json").string() && opens++ < 2)
            throw CoreFileError::fromErrno(EMFILE);
        if (operation == "rename" && target.ends_with(".retired") && !renameRefused) {
            renameRefused = true;
            throw CoreFileError::fromErrno(ENOMEM);
        }
    };
    EXPECT_EQ(fixture.acquireFailure(), "file error unavailable");
    EXPECT_TRUE(renameRefused);
    ASSERT_TRUE(fs::exists(change / "owner.json"));
    const std::string left = test::settingsFileText(change / "owner.json");
    EXPECT_EQ(fixture.acquireFailure(), "");
    expectOwnLeaseAlone(fixture);
    {
        MutexLock guard(fixture.folder().lock);
        fixture.folder().releaseLease();
    }
    // The same record put back by hand is no longer one left by an attempt.
    fs::create_directory(change);
    ::chmod(change.c_str(), 0700);
    JobFolderFixture::put(change / "owner.json", left);
    EXPECT_EQ(fixture.acquireFailure(), kLease);
    EXPECT_TRUE(fs::exists(change / "owner.json"));
}

// A guard of a dead process that is refused for what it holds (its modes,
// a second name, another file, a record that is none) is never taken for a
// disk that cannot read back, whatever its first read-back met: the
// attempt answers the lease failure and leaves the guard as it is. The same
// guard read back on a disk that answers EIO at every open is the disk's.
TEST(LeasedJobFolder, AGuardRefusedForWhatItHoldsIsNeverTakenForAnUnreadableDisk) {
    const std::string record = test::leaseText(test::deadProcessID(), "0123abcd-0000-4000-8000-00000000abcd");
    const struct {
        const char* name;
        std::function<void(const fs::path& guard)> spoil;
        bool recordLooked;  // the refusal comes at the record's look, or before it
    } refusals[] = {
        {"its record 0644", [](const fs::path& guard) { ::chmod((guard / "owner.json").c_str(), 0644); }, true},
        {"its record with a second name",
         [](const fs::path& guard) { fs::create_hard_link(guard / "owner.json", guard.parent_path() / "kept"); }, true},
        {"the folder 0755", [](const fs::path& guard) { ::chmod(guard.c_str(), 0755); }, false},
        {"another file beside the record", [](const fs::path& guard) { JobFolderFixture::put(guard / "notes", "x"); },
         false},
        {"a record that is no lease", [](const fs::path& guard) { JobFolderFixture::put(guard / "owner.json", "{}"); },
         true},
    };
    // What the record's first look meets: nothing, or one EIO.
    for (const bool firstEIO : {false, true})
        for (const auto& refusal : refusals) {
            SCOPED_TRACE(std::string(refusal.name) + (firstEIO ? ", one EIO at its first look" : ""));
            JobFolderFixture fixture;
            fixture.folder().ensureDirectories();
            const fs::path guard = fixture.directory() / ".ownership-change";
            fs::create_directory(guard);
            ::chmod(guard.c_str(), 0700);
            JobFolderFixture::put(guard / "owner.json", record);
            refusal.spoil(guard);
            bool failed = false;
            fixture.files.hook = [&](const std::string& operation, const std::string& target) {
                if (!firstEIO || failed || target != (guard / "owner.json").string()) return;
                if (operation != "metadata" && operation != "openRead") return;
                failed = true;
                throw CoreFileError::fromErrno(EIO);
            };
            for (int attempt = 0; attempt < 2; ++attempt) {
                SCOPED_TRACE(attempt);
                EXPECT_EQ(fixture.acquireFailure(), kLease);
                EXPECT_TRUE(fs::exists(guard / "owner.json"));
                EXPECT_FALSE(fs::exists(fixture.leaseFile()));
            }
            EXPECT_EQ(failed, firstEIO && refusal.recordLooked);
        }
    // Whole, it is the disk's where every open of its record fails with EIO,
    // and it is taken over once the disk reads it back.
    JobFolderFixture fixture;
    fixture.folder().ensureDirectories();
    const fs::path guard = fixture.directory() / ".ownership-change";
    fs::create_directory(guard);
    ::chmod(guard.c_str(), 0700);
    JobFolderFixture::put(guard / "owner.json", record);
    fixture.files.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "openRead" && target == (guard / "owner.json").string()) throw CoreFileError::fromErrno(EIO);
    };
    EXPECT_EQ(fixture.acquireFailure(), AnalysisJobStore::diskMessage);
    EXPECT_TRUE(fs::exists(guard / "owner.json"));
    fixture.files.hook = nullptr;
    EXPECT_EQ(fixture.acquireFailure(), "");
    expectOwnLeaseAlone(fixture);
}

// Times that move by a millisecond at each look while nothing changes the
// files (rclone's write cache): the lease and the guards read as the same
// files once a second read finds the same bytes.
TEST(LeasedJobFolder, TheLeaseIsTakenCheckedAndGivenUpWhileTimesFlicker) {
    JobFolderFixture fixture;
    fixture.files.looks = test::DelegatingFileSystem::flickeringTimes();
    EXPECT_EQ(fixture.acquireFailure(), "");
    EXPECT_EQ(checkFailure(fixture.folder()), "");
    EXPECT_EQ(fixture.names(".ownership-change"), std::vector<std::string>{});
    {
        MutexLock guard(fixture.folder().lock);
        fixture.folder().releaseLease();
    }
    EXPECT_FALSE(fs::exists(fixture.leaseFile()));
    // A lease rewritten in place with other bytes of its size once the check
    // has read it is refused as changed: only its times told it apart.
    EXPECT_EQ(fixture.acquireFailure(), "");
    const fs::path lease = fixture.leaseFile();
    bool opened = false;
    bool rewritten = false;
    fixture.files.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "openRead" && target == lease.string()) opened = true;
        if (operation != "close" || !opened || rewritten) return;
        rewritten = true;
        std::string text = test::settingsFileText(lease);
        const std::size_t at = text.find("\"token\":\"") + 9;
        text[at] = text[at] == 'a' ? 'b' : 'a';
        const int descriptor = ::open(lease.c_str(), O_WRONLY);
        ASSERT_GE(descriptor, 0);
        ASSERT_EQ(::pwrite(descriptor, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        ::close(descriptor);
    };
    EXPECT_EQ(checkFailure(fixture.folder()), kStorage);
    EXPECT_TRUE(rewritten);
    fixture.files.hook = {};
}

}  // namespace
}  // namespace orvane
