/*
 * Covers the speaker runtime's part of the move: hashing its files, rewriting the absolute paths
 * in its manifest, and repairing a manifest that still names the older profile after the folder
 * was moved. The digest tests call the hashing directly and compare the reason of each refusal.
 * The repair tests follow one order: verify the moved files, back up the old manifest, then write
 * the new one. Whether a backup exists decides if a problem is passed over or reported.
 */
#include <gtest/gtest.h>

#include "CoreDomain/Speakers/InstalledAssetError.hpp"
#include "MigrationTestSupport.hpp"
#include "support/Unprivileged.hpp"

namespace orvane {
namespace {

using namespace migration_test;
using Error = DesktopProfileMigrationError;

class SpeakerRuntimeTest : public ::testing::Test {
protected:
    AppData appData;
    HookedFileSystem files;
    ScriptedHost host;
    std::vector<DesktopProfileMigrationStage> stages;
    // Refers to files, host and stages, so it must stay declared after them. Its checkpoint
    // records the stages and does not interrupt; tests that need an interruption create a second
    // migration.
    DesktopProfileMigration migration{files, host,
                                      [this](DesktopProfileMigrationStage stage) { stages.push_back(stage); }};
    fs::path source = appData.older();
    fs::path destination = appData.profile();

    // Gives the reason of an InstalledAssetError, or an empty string if the body ends normally.
    // Other exceptions pass through and fail the test.
    std::string reason(const std::function<void()>& body) {
        try {
            body();
        } catch (const InstalledAssetError& error) {
            return error.reason();
        }
        return "";
    }
    // The runtime installed in the older profile, then moved by the folder rename.
    std::string movedRuntime() {
        const std::string manifest = installSpeakerRuntime(source);
        fs::create_directories(source.parent_path());
        fs::rename(source, destination);
        // Puts back the original text, whose paths still name the older profile, now that the
        // files lie under the destination.
        writeFile(destination / "speaker-runtime" / "manifest.json", manifest);
        return manifest;
    }
    fs::path manifestPath() const { return destination / "speaker-runtime" / "manifest.json"; }
    // The name is spelled out, not computed, so a change in how the repair names its backup fails
    // these tests. Backups left by an earlier run would no longer be found.
    fs::path backupPath() const {
        return destination / ".profile-migration-backup" /
               "6de446d29684f25e790123b9c186d734866c403b585cddbd0c662358c652d7f8.original";
    }
};

TEST_F(SpeakerRuntimeTest, DigestOfAModelFolderListsRelativePathsInCodeUnitOrder) {
    installSpeakerRuntime(destination);
    // A folder's digest is the SHA-256 of one line per file: relative path, a zero byte, the hex
    // SHA-256 of the content, a newline. The zero is appended as a char because a string literal
    // would end at it. A single file, as checked below, gives the plain SHA-256 of its content.
    const std::string expected =
        sha256(std::string("a") + '\0' + sha256("model a") + "\nb/c" + '\0' + sha256("model c") + "\n");
    EXPECT_EQ(migration.speakers.digest(destination / "speaker-runtime" / "model", true), expected);
    EXPECT_EQ(migration.speakers.digest(destination / "speaker-runtime" / "bin" / "helper", false),
              sha256("#!/bin/sh\nexit 0\n"));
}

TEST_F(SpeakerRuntimeTest, DigestRefusals) {
    const fs::path model = destination / "model";
    const fs::path helper = destination / "helper";
    struct Case {
        const char* name;
        std::function<void()> make;
        fs::path path;
        bool directory;
        const char* reason;
        bool givesAFileAway = false;  // only root may, so without root the row is left out
    };
    // Each row breaks one rule. In the row with the trailing slash the folder itself would pass,
    // so the refusal comes from the way the path is written.
    const Case cases[] = {
        {"a link inside", [&] { writeFile(model / "a", "x"), fs::create_symlink(model / "a", model / "l"); }, model,
         true, "Speaker runtime assets require canonical paths."},
        {"only an empty folder", [&] { fs::create_directories(model / "empty"); }, model, true,
         "Speaker runtime asset is empty."},
        {"no execute bit", [&] { writeFile(helper, "x", 0600); }, helper, false,
         "Speaker runtime helper is not executable."},
        {"a file as the model", [&] { writeFile(helper, "x", 0700); }, helper, true,
         "Speaker runtime asset has the wrong kind."},
        {"a hard link", [&] { writeFile(model / "a", "x"), fs::create_hard_link(model / "a", model / "b"); }, model,
         true, "Speaker runtime assets exceed limits or contain hard links."},
        {"a control character in a name", [&] { writeFile(model / "a\tb", "x"); }, model, true,
         "Speaker runtime asset name is invalid."},
        {"a path with a trailing slash", [&] { writeFile(model / "a", "x"); }, model.string() + "/", true,
         "Speaker runtime assets require canonical paths."},
        {"another owner", [&] { writeFile(model / "a", "x"), (void)::chown((model / "a").c_str(), 4242, 4242); }, model,
         true, "Speaker runtime assets must be owned regular files or directories.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The result of chown is ignored in that row. Without the right to give files away the
        // owner would stay the same and the expected refusal would not come.
        if (c.givesAFileAway && !testing::mayGiveFilesAway()) continue;
        // Starts each row from an empty folder, so leftovers such as the link of the first row
        // cannot cause a refusal in a later one.
        fs::remove_all(destination);
        fs::create_directories(destination);
        c.make();
        EXPECT_EQ(reason([&] { migration.speakers.digest(c.path, c.directory); }), c.reason);
    }
}

TEST_F(SpeakerRuntimeTest, DigestNoticesFilesThatChange) {
    const fs::path model = destination / "model";
    writeFile(model / "a", "bytes");
    files.before = [&](const std::string& operation, const std::string&) {
        // The file grows from 5 to 14 bytes after it was opened, so what is read no longer matches
        // what was found at the start.
        if (operation == "read") writeFile(model / "a", "bytes and more");
    };
    EXPECT_EQ(reason([&] { migration.speakers.digest(model, true); }), "Speaker runtime asset changed while hashing.");
    files.before = [&](const std::string& operation, const std::string& path) {
        if (operation == "openRead") {
            // The rename puts a different file at the same path just before it is opened. Its
            // temporary name disappears with it, so the folder gains no extra entry.
            writeFile(model / "n", "new"), fs::rename(model / "n", path);
        }
    };
    EXPECT_EQ(reason([&] { migration.speakers.digest(model, true); }), "Speaker runtime asset changed while opening.");
}

TEST_F(SpeakerRuntimeTest, RebasedRewritesOnlyPathsUnderTheSourceInPlace) {
    const std::string manifest = installSpeakerRuntime(source);
    std::string modelOnly = manifest;
    // The executable elsewhere: only the model is under the older profile.
    const std::string helperPath = (source / "speaker-runtime" / "bin" / "helper").string();
    // Now only one of the two paths lies under the source, which shows that each is judged by
    // itself.
    modelOnly.replace(modelOnly.find(helperPath), helperPath.size(), "/opt/speaker/helper");
    const auto rebased = SpeakerRuntimeProfileMigration::rebased(modelOnly, source, destination);
    ASSERT_TRUE(rebased);
    // The text ends with exactly one newline, whether or not the manifest already had one.
    EXPECT_EQ(rebased->back(), '\n');
    EXPECT_EQ(rebased->find("\n\n"), std::string::npos);
    const JSValue value = JSValue::parse(*rebased);
    EXPECT_EQ(value.object()->keys(),
              (std::vector<std::string>{"schemaVersion", "purpose", "version", "executable", "model"}));
    EXPECT_EQ(*(*value["executable"])["path"]->string(), "/opt/speaker/helper");
    EXPECT_EQ(*(*value["model"])["path"]->string(), (destination / "speaker-runtime" / "model").string());
    EXPECT_EQ((*value["model"]).object()->keys(), (std::vector<std::string>{"id", "revision", "path", "sha256"}));
    // Rebasing twice changes nothing: with no path left under the source there is no new text to
    // return, and hasLegacyPaths agrees.
    EXPECT_FALSE(SpeakerRuntimeProfileMigration::rebased(*rebased, source, destination));
    EXPECT_FALSE(SpeakerRuntimeProfileMigration::hasLegacyPaths(*rebased, source));
    EXPECT_TRUE(SpeakerRuntimeProfileMigration::hasLegacyPaths(modelOnly, source));
    // With a byte order mark in front, the text counts as having no legacy paths, although they
    // are there.
    EXPECT_FALSE(SpeakerRuntimeProfileMigration::hasLegacyPaths("\xEF\xBB\xBF" + modelOnly, source));
    // Verified where the files now are: only the model.
    fs::create_directories(destination / "speaker-runtime");
    // The helper is left behind on purpose. The manifest names it outside the source, so
    // verification must not look for it at the destination.
    fs::rename(source / "speaker-runtime" / "model", destination / "speaker-runtime" / "model");
    EXPECT_NO_THROW(migration.speakers.verifyRelocated(modelOnly, source, destination));
    writeFile(destination / "speaker-runtime" / "model" / "a", "changed");
    EXPECT_EQ(reason([&] { migration.speakers.verifyRelocated(modelOnly, source, destination); }),
              "The moved speaker runtime fingerprint changed.");
    // An invalid manifest throws, which sets it apart from a valid one that needs no change and
    // gives an empty result.
    EXPECT_EQ(reason([&] { SpeakerRuntimeProfileMigration::rebased("{}", source, destination); }),
              "Speaker runtime manifest is invalid.");
}

TEST_F(SpeakerRuntimeTest, RepairRewritesAMovedManifestOnceWithABackup) {
    const std::string old = movedRuntime();
    migration.repairMovedSpeakerRuntime(source, destination, appData.string());
    // The backup comes first, so an interruption between the two stages still leaves the old bytes
    // on disk.
    EXPECT_EQ(stages,
              (std::vector<DesktopProfileMigrationStage>{DesktopProfileMigrationStage::speakerManifestBackedUp,
                                                         DesktopProfileMigrationStage::speakerManifestWritten}));
    EXPECT_EQ(readFile(backupPath()), old);
    const std::string rebased = readFile(manifestPath());
    EXPECT_EQ(rebased, *SpeakerRuntimeProfileMigration::rebased(old, source, destination));
    // The replaced manifest has mode 0600. With 0644 the next read would refuse it, as the last
    // test shows.
    EXPECT_EQ(fs::status(manifestPath()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Pointing into the profile already: nothing happens.
    stages.clear();
    migration.repairMovedSpeakerRuntime(source, destination, appData.string());
    EXPECT_TRUE(stages.empty());
    // Empty for a manifest without legacy paths, which is what makes the repeated repair do
    // nothing.
    EXPECT_FALSE(migration.legacySpeakerManifestBytes(manifestPath(), source));
}

TEST_F(SpeakerRuntimeTest, RepairInterruptedAfterItsBackupComparesItNextTime) {
    const std::string old = movedRuntime();
    DesktopProfileMigration interrupted(files, host, [](DesktopProfileMigrationStage stage) {
        if (stage == DesktopProfileMigrationStage::speakerManifestBackedUp) throw std::runtime_error("cut");
    });
    // Called directly, the repair lets the checkpoint's exception through unchanged; it is prepare
    // that turns it into its own error type.
    EXPECT_THROW(interrupted.repairMovedSpeakerRuntime(source, destination, appData.string()), std::runtime_error);
    EXPECT_EQ(readFile(manifestPath()), old);
    EXPECT_EQ(readFile(backupPath()), old);
    migration.repairMovedSpeakerRuntime(source, destination, appData.string());
    // Both stages are reported again although the backup already exists: the repair compares it
    // with the manifest and then goes on.
    EXPECT_EQ(stages.size(), 2u);
    EXPECT_EQ(readFile(manifestPath()), *SpeakerRuntimeProfileMigration::rebased(old, source, destination));

    // A backup that does not hold the old bytes stops the repair.
    writeFile(manifestPath(), old);
    // One added space is enough, since the backup must match the manifest byte for byte. The
    // repair then stops before it writes, so the manifest keeps its old text.
    writeFile(backupPath(), old + " ");
    EXPECT_THROW(migration.repairMovedSpeakerRuntime(source, destination, appData.string()), Error);
    EXPECT_EQ(readFile(manifestPath()), old);
}

TEST_F(SpeakerRuntimeTest, AManifestThatCannotBeTrustedIsLeftAloneUntilABackupExists) {
    const std::string old = movedRuntime();
    fs::permissions(manifestPath(), static_cast<fs::perms>(0644));
    // Reading a manifest that others may read throws, but the repair below takes the same refusal
    // as a reason to do nothing, because no backup shows that a repair had begun.
    EXPECT_THROW(migration.readSpeakerManifest(manifestPath()), Error);
    migration.repairMovedSpeakerRuntime(source, destination, appData.string());
    EXPECT_EQ(readFile(manifestPath()), old);
    EXPECT_TRUE(stages.empty());
    EXPECT_FALSE(fs::exists(destination / ".profile-migration-backup"));

    // Changed files: nothing without a backup, failure with one.
    fs::permissions(manifestPath(), static_cast<fs::perms>(0600));
    // The model no longer matches the fingerprint in the manifest, so rewriting the paths would
    // vouch for files that have changed.
    writeFile(destination / "speaker-runtime" / "model" / "a", "tampered");
    migration.repairMovedSpeakerRuntime(source, destination, appData.string());
    EXPECT_EQ(readFile(manifestPath()), old);
    // A backup means that an earlier repair got past its checks. The same mismatch is now an
    // error, and the manifest still stays as it was.
    writeFile(backupPath(), old);
    EXPECT_THROW(migration.repairMovedSpeakerRuntime(source, destination, appData.string()), Error);
    EXPECT_EQ(readFile(manifestPath()), old);
}

}  // namespace
}  // namespace orvane
