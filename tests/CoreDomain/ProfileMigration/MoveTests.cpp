/*
 * Runs the profile move on temporary application-data folders and compares the result with that of
 * an undisturbed run. Steps are cut short in three ways: a checkpoint that throws at a chosen
 * stage, a file-system hook that fails or changes something at a chosen operation, and a host that
 * answers whether a pid is alive. What one run leaves for the next is on disk, so the tests resume
 * by creating a new migration over the same folder. The file system and the host belong to the
 * fixture and are shared by the runs of a test, so their hooks stay set until they are cleared.
 */
#include <gtest/gtest.h>

#include "MigrationTestSupport.hpp"

namespace orvane {
namespace {

using namespace migration_test;
using Error = DesktopProfileMigrationError;
using Stage = DesktopProfileMigrationStage;

// Stored beside the dead pid in the planted lock, which then reads {"pid":N,"token":"..."}.
const std::string guardToken = "0123abcd-0123-4567-89ab-cdef01234567";

// One application-data folder with the older profile and a stale guard lock
// (so the reclaim stage is reached too), migrated through `prepare`.
class MoveTest : public ::testing::Test {
protected:
    AppData appData;
    HookedFileSystem files;
    ScriptedHost host;
    // Both paths are computed from appData, so they have to stay declared after it.
    std::string source = appData.older();
    std::string destination = appData.profile();

    void SetUp() override {
        // Every run plays a process that has ended by the next one.
        host.pid = deadPid();
        host.parentPid = deadPid();
    }
    // Takes the folder as an argument because the loops below build a new AppData for each round
    // instead of using the member.
    void buildWithStaleGuard(const AppData& folder) {
        buildOlderProfile(folder, deadPid());
        writeFile(folder.lock(), R"({"pid":)" + std::to_string(deadPid()) + R"(,"token":")" + guardToken + "\"}");
    }
    // Creates a new migration for each call, so a second call knows only what the first one left
    // on disk. Hooks set on files and host still apply.
    std::string prepare(DesktopProfileMigration::Checkpoint checkpoint = {}) {
        DesktopProfileMigration migration(files, host, std::move(checkpoint));
        return migration.prepare(appData.string());
    }
    // Needs a journal with a string "phase": neither pointer is checked before it is dereferenced,
    // so call it only once a run has written the journal.
    std::string phase() { return *JSValue::parse(readFile(appData.journal()))["phase"]->string(); }
    // The profile an undisturbed run produces, computed once and kept for the later calls. It uses
    // a file system and a host of its own, so hooks set by the calling test cannot disturb it.
    // Being made by the same migration, it shows only that a resumed run ends like an undisturbed
    // one; the exact contents are asserted in AnUninterruptedMigration. No stale guard is planted
    // here, so a match also shows that reclaiming one leaves no trace in the profile.
    static std::map<std::string, std::string> expectedTree() {
        static const std::map<std::string, std::string> reference = [] {
            AppData folder(true);
            buildOlderProfile(folder, deadPid());
            HookedFileSystem files;
            ScriptedHost host;
            DesktopProfileMigration(files, host).prepare(folder.string());
            return tree(folder.profile(), folder.string());
        }();
        return reference;
    }
};

TEST_F(MoveTest, AnUninterruptedMigration) {
    buildWithStaleGuard(appData);
    std::vector<Stage> stages;
    EXPECT_EQ(prepare([&](Stage stage) { stages.push_back(stage); }), destination);
    // The order matters for resuming: the stale guard goes first, the rename comes before any
    // change inside the profile, the lock is backed up before it is removed, and the four file
    // writes precede the two folder moves.
    EXPECT_EQ(stages, (std::vector<Stage>{Stage::guardReclaim, Stage::prepared, Stage::moved,
                                          Stage::appearanceLockBackedUp, Stage::appearanceLockRemoved,
                                          Stage::fileWritten, Stage::fileWritten, Stage::fileWritten,
                                          Stage::fileWritten, Stage::directoryMoved, Stage::directoryMoved}));
    EXPECT_EQ(phase(), "complete");
    // The folder that held the older profile goes too, not just the profile itself.
    EXPECT_FALSE(fs::exists(appData / "@plenarwick"));
    EXPECT_FALSE(fs::exists(appData.lock()));
    EXPECT_FALSE(fs::exists(appData.lock() + ".recovery"));

    const fs::path profile = destination;
    // A library's id is the SHA-256 of its absolute Recordings path. Moving the profile therefore
    // changes the id, and the folders named after it and the ids stored in the queue files have to
    // follow.
    const std::string oldId = sha256(source + "/Recordings");
    const std::string newId = sha256(destination + "/Recordings");
    EXPECT_FALSE(fs::exists(profile / "brief-jobs" / oldId));
    // The id stands both at the top of the queue and in each job, and the two must change
    // together. The text is compared byte for byte, including the newline at its end.
    EXPECT_EQ(
        readFile(profile / "brief-jobs" / newId / "jobs.json"),
        R"({"schemaVersion":1,"libraryId":")" + newId + R"(","jobs":[{"id":"j1","libraryId":")" + newId + "\"}]}\n");
    EXPECT_TRUE(fs::exists(profile / "meeting-analysis" / newId / "job-j2" / "state.json"));
    // Unlike the compact queue files, the settings are expected with two-space indentation.
    EXPECT_EQ(readFile(profile / "library-storage-settings.json"),
              "{\n  \"schemaVersion\": 1,\n  \"directory\": \"" + destination + "/Recordings\"\n}\n");
    const JSValue manifest = JSValue::parse(readFile(profile / "speaker-runtime" / "manifest.json"));
    EXPECT_EQ(*(*manifest["model"])["path"]->string(), destination + "/speaker-runtime/model");
    EXPECT_FALSE(fs::exists(profile / ".appearance-write.lock"));
    // A backup is named after the SHA-256 of the file's path inside the profile. The lock lies at
    // the top, so its path is just its name.
    EXPECT_TRUE(fs::exists(profile / ".profile-migration-backup" / (sha256(".appearance-write.lock") + ".original")));
    EXPECT_EQ(readFile(profile / "Recordings" / "meeting-1" / "meeting.json"), R"({"title":"Planning"})");
    EXPECT_EQ(treeDifference(tree(destination, appData.string()), expectedTree()), "");

    // Once complete, another run changes nothing.
    stages.clear();
    // Kept as text so that any difference in the journal shows, not just a changed phase.
    const std::string journal = readFile(appData.journal());
    EXPECT_EQ(prepare([&](Stage stage) { stages.push_back(stage); }), destination);
    EXPECT_TRUE(stages.empty());
    EXPECT_EQ(readFile(appData.journal()), journal);
    EXPECT_EQ(treeDifference(tree(destination, appData.string()), expectedTree()), "");
}

TEST_F(MoveTest, AnInterruptionAfterAnyStageIsFinishedByTheNextRun) {
    // A stage that occurs several times stops the run at its first occurrence. For fileWritten
    // that is after one of four files, which leaves three files and both folder moves to the next
    // run.
    for (const Stage stop : DesktopProfileMigrationStages::all) {
        if (stop == Stage::speakerManifestBackedUp || stop == Stage::speakerManifestWritten)
            continue;  // the repair's own test
        SCOPED_TRACE(std::string(DesktopProfileMigrationStages::rawValue(stop)));
        AppData folder(true);
        buildWithStaleGuard(folder);
        DesktopProfileMigration interrupted(files, host, [&](Stage stage) {
            if (stage == stop) throw std::runtime_error("interrupted");
        });
        // The checkpoint throws a runtime_error, yet prepare has to report its own error type.
        EXPECT_THROW(interrupted.prepare(folder.string()), Error);
        host.pid = deadPid();
        DesktopProfileMigration(files, host).prepare(folder.string());
        EXPECT_EQ(*JSValue::parse(readFile(folder.journal()))["phase"]->string(), "complete");
        EXPECT_EQ(treeDifference(tree(folder.profile(), folder.string()), expectedTree()), "");
        // Holds for a stop at guardReclaim as well, where the first run ends while it is still
        // dealing with the stale lock.
        EXPECT_FALSE(fs::exists(folder.lock()));
        EXPECT_FALSE(fs::exists(folder.lock() + ".recovery"));
    }
}

TEST_F(MoveTest, TheSpeakerRepairIsFinishedAfterAnInterruption) {
    for (const Stage stop : {Stage::speakerManifestBackedUp, Stage::speakerManifestWritten}) {
        SCOPED_TRACE(std::string(DesktopProfileMigrationStages::rawValue(stop)));
        AppData folder;
        // The profile was moved without its manifest being rewritten.
        const std::string manifest = installSpeakerRuntime(folder.older());
        // Renaming by hand leaves a destination with neither a source nor a journal. In this state
        // prepare does not plan a move but goes on to the speaker repair, whose two stages the
        // loop stops at.
        fs::rename(folder.older(), folder.profile());
        writeFile(fs::path(folder.profile()) / "speaker-runtime" / "manifest.json", manifest);
        DesktopProfileMigration interrupted(files, host, [&](Stage stage) {
            if (stage == stop) throw std::runtime_error("interrupted");
        });
        EXPECT_THROW(interrupted.prepare(folder.string()), Error);
        host.pid = deadPid();
        DesktopProfileMigration(files, host).prepare(folder.string());
        // The result is the same for both stops: whether the manifest was still old or already
        // rewritten, it ends as the old text rebased exactly once.
        EXPECT_EQ(readFile(fs::path(folder.profile()) / "speaker-runtime" / "manifest.json"),
                  *SpeakerRuntimeProfileMigration::rebased(manifest, folder.older(), folder.profile()));
    }
}

// Every file-system step that changes something fails once in turn; the
// next run must end with the same profile, and nothing may be lost. The steps
// are shared out over four slices that run side by side.
class MoveFailureMatrix : public MoveTest, public ::testing::WithParamInterface<int> {};

TEST_P(MoveFailureMatrix, AFailureAtAnyChangingStepIsFinishedByTheNextRun) {
    // Must equal the number of values in Range(0, 4) at the instantiation below; with fewer values
    // some steps would not be tried.
    constexpr int slices = 4;
    // Operation names as the hook receives them. Others, such as "openRead" and "read", are
    // neither counted nor made to fail.
    const std::set<std::string> changing{
        "createExclusive", "write",           "sync",         "link", "rename", "remove",
        "createDirectory", "removeDirectory", "openDirectory"};
    int total = 0;
    {
        AppData folder(true);
        buildWithStaleGuard(folder);
        // A first run without failures counts the changing steps; count() gives 1 for a name in
        // the set and 0 otherwise.
        files.before = [&](const std::string& operation, const std::string&) { total += changing.count(operation); };
        DesktopProfileMigration(files, host).prepare(folder.string());
        files.before = nullptr;
    }
    // If the hook were not called or the names no longer matched, total would be 0 and the loop
    // below would pass without trying a single step.
    ASSERT_GT(total, 40);
    // Slice 0 takes steps 1, 5, 9 and so on, slice 3 takes 4, 8, 12. Together the four cover each
    // step from 1 to total exactly once.
    for (int failAt = 1 + GetParam(); failAt <= total; failAt += slices) {
        SCOPED_TRACE("failing step " + std::to_string(failAt));
        AppData folder(true);
        buildWithStaleGuard(folder);
        int seen = 0;
        files.before = [&](const std::string& operation, const std::string&) {
            // Only changing operations raise seen, and the test for equality fails a single step:
            // the ones after it succeed again, so whatever the run does after the failure meets a
            // working file system.
            if (changing.count(operation) && ++seen == failAt) throw CoreFileError(CoreFileError::noSpace);
        };
        host.pid = deadPid();
        // Some failures are absorbed (the plan's speaker step, the legacy
        // parent's removal); every other one ends the run with a message.
        try {
            DesktopProfileMigration(files, host).prepare(folder.string());
        } catch (const Error&) {
        }
        // The hook refers to seen, which ends with this round, while files lives on in the
        // fixture. It has to be cleared before the next round.
        files.before = nullptr;
        host.pid = deadPid();
        try {
            DesktopProfileMigration(files, host).prepare(folder.string());
        } catch (const Error& error) {
            // Recorded without ending the test, so the remaining steps of the slice are still
            // tried. The comparison below is skipped because the profile is not expected to be
            // finished.
            ADD_FAILURE() << "not resumed: " << error.message;
            continue;
        }
        EXPECT_EQ(treeDifference(tree(folder.profile(), folder.string()), expectedTree()), "");
        // Also checked for failures before the rename, where the first run left the older profile
        // in place.
        EXPECT_FALSE(fs::exists(folder.older()));
    }
}

// The end of the range is excluded, so GetParam() gives 0 to 3.
INSTANTIATE_TEST_SUITE_P(Slices, MoveFailureMatrix, ::testing::Range(0, 4));

TEST_F(MoveTest, StateTable) {
    // No journal, source or destination: an empty private profile.
    EXPECT_EQ(prepare(), destination);
    // Masking with perms::all keeps the 0777 bits, so this expects exactly 0700.
    EXPECT_EQ(fs::status(destination).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(appData.journal()));

    // Both present without a journal.
    fs::create_directories(source);
    // Without a journal nothing tells which of the two folders is current, so the run must refuse
    // instead of choosing one.
    EXPECT_THROW(prepare(), Error);
    fs::remove_all(appData / "@plenarwick");
    fs::remove_all(destination);

    // "complete" with the source present again.
    buildOlderProfile(appData, deadPid());
    prepare();
    fs::create_directories(source);
    EXPECT_THROW(prepare(), Error);
    // Removes only the empty source folder. The parent that create_directories made again stays
    // behind, and the finished migration accepts that.
    fs::remove(source);
    EXPECT_NO_THROW(prepare());

    // A destination that is not the renamed source.
    DesktopProfileMigration migration(files, host, [](Stage stage) {
        if (stage == Stage::moved) throw std::runtime_error("cut");
    });
    AppData other;
    buildOlderProfile(other, deadPid());
    EXPECT_THROW(migration.prepare(other.string()), Error);
    // The moved profile is kept under another name, so it still holds its inode and the folder
    // created next cannot be given the same one. The journal's path exists again but leads to a
    // different folder.
    fs::rename(other.profile(), other / "moved-away");
    fs::create_directories(other.profile());
    host.pid = deadPid();
    try {
        DesktopProfileMigration(files, host).prepare(other.string());
        ADD_FAILURE();
    } catch (const Error& error) {
        // EXPECT_THROW would check only the type; catching the error tells a failure from a busy
        // profile.
        EXPECT_EQ(error, Error::failure());
    }
}

TEST_F(MoveTest, AChangeInsideTheSourceAroundPlanningIsBusy) {
    buildOlderProfile(appData, deadPid());
    // Makes the hook act once, even if the settings are opened again.
    bool added = false;
    files.before = [&](const std::string& operation, const std::string& path) {
        // The plan reads the settings: add a file before the second digest.
        if (!added && operation == "openRead" && path == source + "/library-storage-settings.json") {
            added = true;
            writeFile(fs::path(source) / "Recordings" / "late.txt", "late");
        }
    };
    try {
        prepare();
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::busy());
    }
    // The change is noticed before the journal is written and before the rename, so a later run
    // can start from the beginning.
    EXPECT_FALSE(fs::exists(appData.journal()));
    EXPECT_TRUE(fs::exists(source));
}

TEST_F(MoveTest, AnInodeBeyondSafeIntegersIsRefusedWithNothingChanged) {
    buildOlderProfile(appData, deadPid());
    const auto before = tree(source, appData.string());
    files.filter = [&](const std::string& path, CoreFileMetadata metadata) {
        // 9007199254740992 is 2^53, one more than the largest integer a double can hold without
        // ambiguity: 2^53 + 1 would round to the same value, so such a number no longer identifies
        // one inode. Only the source's metadata is altered.
        if (path == source) metadata.inode = 9007199254740992ull;
        return metadata;
    };
    EXPECT_THROW(prepare(), Error);
    EXPECT_FALSE(fs::exists(appData.journal()));
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(tree(source, appData.string()), before);
}

TEST_F(MoveTest, ALiveAppearanceLockOwnerStopsTheMoveAfterTheRename) {
    buildOlderProfile(appData, deadPid());
    const std::string lockText = readFile(fs::path(source) / ".appearance-write.lock");
    // The writer starts again between the first checks and the retirement.
    std::int64_t lockPid = 0;
    {
        const JSValue lock = JSValue::parse(lockText);
        lockPid = static_cast<std::int64_t>(*lock["pid"]->number());
    }
    bool started = false;
    // Only the lock owner's state is scripted. Other pids go to the real host, so the pid this run
    // plays is judged as usual.
    host.alive = [&](std::int64_t pid) { return pid == lockPid ? started : host.real.isAlive(pid); };
    // It starts once the backup folder is made, after the last activity check.
    files.before = [&](const std::string& operation, const std::string& path) {
        // The |= keeps started true once the backup folder is made; a plain assignment would reset
        // it at the next operation.
        started |= operation == "createDirectory" && fs::path(path).filename() == ".profile-migration-backup";
    };
    try {
        prepare();
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::busy());
    }
    EXPECT_TRUE(fs::exists(destination));
    // The rename is not undone: the journal stays at "moved" and the lock stays in the profile,
    // which is where the next run picks up.
    EXPECT_EQ(phase(), "moved");
    EXPECT_TRUE(fs::exists(fs::path(destination) / ".appearance-write.lock"));
    // Without the hook the lock owner counts as ended again, so the next run may retire the lock.
    host.alive = nullptr;
    files.before = nullptr;
    host.pid = deadPid();
    prepare();
    EXPECT_EQ(phase(), "complete");
    EXPECT_FALSE(fs::exists(fs::path(destination) / ".appearance-write.lock"));
}

TEST_F(MoveTest, AFileInsideARenamedQueueFolderIsFoundAtItsNewPlace) {
    buildOlderProfile(appData, deadPid());
    // Stopping at moved leaves the queue files unwritten, since the writes come after that stage.
    EXPECT_THROW(prepare([](Stage stage) {
                     if (stage == Stage::moved) throw std::runtime_error("cut");
                 }),
                 Error);
    // The queue folder already carries its new name while its file does not
    // hold the new content yet.
    const std::string oldId = sha256(source + "/Recordings");
    const std::string newId = sha256(destination + "/Recordings");
    const fs::path base = fs::path(destination) / "brief-jobs";
    // The old content now lies under brief-jobs/newId. A resumed run that looked only under oldId
    // would not find jobs.json, and one that took the new name as proof of completion would leave
    // the old id inside it.
    fs::rename(base / oldId, base / newId);
    host.pid = deadPid();
    prepare();
    EXPECT_EQ(phase(), "complete");
    EXPECT_EQ(treeDifference(tree(destination, appData.string()), expectedTree()), "");
}

}  // namespace
}  // namespace orvane
