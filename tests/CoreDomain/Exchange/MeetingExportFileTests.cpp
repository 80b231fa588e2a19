#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "CoreDomain/Exchange/MeetingExportDestinations.hpp"
#include "CoreDomain/Exchange/MeetingExportError.hpp"
#include "CoreDomain/Exchange/MeetingExportFile.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/KilledWriter.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProtected =
    "Save the export outside Orvane's recordings and application-data folders. Original meeting files cannot be "
    "replaced.";

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

class MeetingExportFileTest : public ::testing::Test {
protected:
    test::TempFolder temp{"orvane-export"};
    PosixCoreFileSystem files;
    fs::path recordings = temp / "Recordings";
    fs::path destination = temp / "Exports";

    void SetUp() override {
        fs::create_directories(recordings);
        fs::create_directories(destination);
    }

    // The refusal's message, or "written" with the file name.
    std::string attempt(
        const CoreMediaFileSystem& fileSystem, const std::string& path, const std::string& extension,
        const std::vector<std::string>& protectedDirectories,
        const std::function<std::string()>& contents = [] { return std::string("export\n"); }) {
        try {
            return "written " + MeetingExportFile::write(fileSystem, path, extension, protectedDirectories, contents);
        } catch (const MeetingExportError& error) {
            return error.message();
        }
    }

    std::size_t entryCount(const fs::path& folder) {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }
};

TEST_F(MeetingExportFileTest, ChosenPathsAndProtectedFolders) {
    fs::create_directories(temp / "Recordings2");
    fs::create_directories(temp / "real-data");
    fs::create_directory_symlink(temp / "real-data", temp / "data-link");
    const std::string missing = (temp / "not-yet").string();
    const std::vector<std::string> guarded{recordings.string(), missing, (temp / "data-link").string()};
    const struct {
        std::string path;
        const char* extension;
        std::vector<std::string> guarded;
        std::string result;
    } cases[] = {
        {(destination / "a.MD").string(), "md", guarded, "written a.MD"},
        {(destination / "a.markdown").string(), "md", guarded, "Choose a new .md file for this export."},
        {"Exports/a.md", "md", {}, "Choose a new .md file for this export."},
        {(destination / "a.txt").string(), "md", {}, "Choose a new .md file for this export."},
        {(destination / "b.txt").string(), "txt", guarded, "written b.txt"},
        {(recordings / "m1.md").string(), "md", guarded, kProtected},
        // The chosen text names the recordings folder even though the folder resolves elsewhere.
        {(destination / ".." / "Recordings" / "m2.md").string(), "md", guarded, kProtected},
        {(temp / "Recordings2" / "c.md").string(), "md", guarded, "written c.md"},
        {(temp / "real-data" / "d.md").string(), "md", guarded, kProtected},
        {(destination / "e.md").string(), "md", {"/"}, kProtected},
    };
    for (const auto& c : cases) EXPECT_EQ(attempt(files, c.path, c.extension, c.guarded), c.result) << c.path;

    // A protected folder the port reports as not found still refuses its own
    // text (here the folder exists but the port cannot resolve it).
    fs::create_directories(missing);
    test::DelegatingFileSystem unresolved;
    unresolved.relativeOpens = true;
    unresolved.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "canonicalPath" && target == missing + "/") throw CoreFileError(CoreFileError::notFound);
    };
    EXPECT_EQ(attempt(unresolved, missing + "/f.md", "md", {missing + "/"}), kProtected);
    EXPECT_FALSE(fs::exists(fs::path(missing) / "f.md"));
    EXPECT_FALSE(fs::exists(temp / "real-data" / "d.md"));
    EXPECT_FALSE(fs::exists(recordings / "m1.md"));
}

// Every way a chosen path can lead into the recordings folder, with
// Exports/link a link to it: the file lands where the kernel opens, so none
// may get a file there, whatever the path rules make of the text.
TEST_F(MeetingExportFileTest, NoPathLeadsIntoTheRecordingsFolder) {
    fs::create_directory_symlink(recordings, destination / "link");
    fs::create_directories(recordings / "\u0301dir");
    const std::string exports = destination.string();
    const std::string invalid = "Choose a new .md file for this export.";
    const struct {
        const char* label;
        std::string path;
        std::string result;
    } cases[] = {
        // "link/" and a combining mark is one name to the path rules, two to the kernel.
        {"joined separator", exports + "/link/\u0301x.md", invalid},
        {"joined separator, deeper", exports + "/link/\u0301dir/\u0301x.md", invalid},
        {"through the link", exports + "/link/x.md", kProtected},
        {"through the link, below", exports + "/link/\u0301dir/x.md", kProtected},
        {"up and in", exports + "/../Recordings/x.md", kProtected},
        {"absolute", (recordings / "x.md").string(), kProtected},
        {"the link itself as the name", exports + "/link", invalid},
    };
    for (const auto& c : cases) EXPECT_EQ(attempt(files, c.path, "md", {recordings.string()}), c.result) << c.label;
    EXPECT_EQ(entryCount(recordings), 1u);
    EXPECT_EQ(entryCount(recordings / "\u0301dir"), 0u);

    // A name that begins with a combining mark joins the "/" before it, even
    // where no link leads anywhere; one that carries it after a letter is
    // an ordinary name.
    EXPECT_EQ(attempt(files, exports + "/\u0301x.md", "md", {recordings.string()}), invalid);
    EXPECT_EQ(attempt(files, exports + "/e\u0301.md", "md", {recordings.string()}), "written e\u0301.md");
    EXPECT_EQ(entryCount(destination), 2u);
}

// A folder swapped for a link to the recordings folder between the check and
// the create: the file goes into the folder that was checked, never through
// the link, and is removed from there when the re-check refuses.
TEST_F(MeetingExportFileTest, AFolderSwappedForALinkBeforeTheCreateGetsNothingIntoTheRecordings) {
    const fs::path chosen = destination / "sub";
    const fs::path moved = temp / "Moved";
    fs::create_directories(chosen);
    test::DelegatingFileSystem swapping;
    swapping.relativeOpens = true;
    std::optional<std::size_t> atCreate;
    swapping.hook = [&](const std::string& operation, const std::string&) {
        if (operation.starts_with("createExclusive") && !fs::exists(moved)) {
            fs::rename(chosen, moved);
            fs::create_directory_symlink(recordings, chosen);
        } else if (operation == "metadataDescriptor" && fs::exists(moved) && !atCreate) {
            atCreate = entryCount(recordings);
        }
    };
    EXPECT_EQ(attempt(swapping, (chosen / "w.md").string(), "md", {recordings.string()}),
              "The destination folder changed. Choose the export location again.");
    EXPECT_EQ(atCreate, 0u);
    EXPECT_EQ(entryCount(recordings), 0u);
    EXPECT_EQ(entryCount(moved), 0u);

    // Swapped between resolving the folder and opening it: the folder opened
    // lies in the recordings folder though its text does not say so.
    const fs::path upper = destination / "upper";
    const fs::path upperMoved = temp / "UpperMoved";
    fs::create_directories(upper / "leaf");
    fs::create_directories(recordings / "leaf");
    swapping.hook = [&](const std::string& operation, const std::string&) {
        if (operation != "openFolder" || fs::exists(upperMoved)) return;
        fs::rename(upper, upperMoved);
        fs::create_directory_symlink(recordings, upper);
    };
    EXPECT_EQ(attempt(swapping, (upper / "leaf" / "v.md").string(), "md", {recordings.string()}), kProtected);
    EXPECT_EQ(entryCount(recordings / "leaf"), 0u);
}

TEST_F(MeetingExportFileTest, AnExistingFileIsNeverReplaced) {
    const fs::path existing = destination / "notes.md";
    { std::ofstream(existing) << "keep me"; }
    struct stat before {};
    ASSERT_EQ(::stat(existing.c_str(), &before), 0);
    EXPECT_EQ(
        attempt(files, existing.string(), "md", {recordings.string()}),
        "A file already exists at that location. Choose a different filename; existing files are never replaced.");
    struct stat after {};
    ASSERT_EQ(::stat(existing.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(readAll(existing), "keep me");

    // A file that appears at the name while the export is written is kept,
    // and the export's own temporary goes.
    const fs::path racing = destination / "racing.md";
    test::DelegatingFileSystem appearing;
    appearing.relativeOpens = true;
    appearing.hook = [&](const std::string& operation, const std::string&) {
        if (operation == "renameExclusiveBelow") std::ofstream(racing) << "theirs";
    };
    EXPECT_EQ(
        attempt(appearing, racing.string(), "md", {recordings.string()}),
        "A file already exists at that location. Choose a different filename; existing files are never replaced.");
    EXPECT_EQ(readAll(racing), "theirs");
    EXPECT_EQ(entryCount(destination), 2u);
}

TEST_F(MeetingExportFileTest, ContentThatChangesAfterThePreCheckLeavesNoFile) {
    int calls = 0;
    const auto contents = [&calls]() -> std::string {
        if (++calls == 2) throw MeetingExportError::changed();
        return "first";
    };
    EXPECT_EQ(attempt(files, (destination / "x.md").string(), "md", {recordings.string()}, contents),
              MeetingExportError::changed().message());
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(entryCount(destination), 0u);
}

TEST_F(MeetingExportFileTest, AFolderSwappedAfterTheCreateIsRefusedAndCleanedUp) {
    test::DelegatingFileSystem swapping;
    swapping.relativeOpens = true;
    const fs::path moved = temp / "Moved";
    bool createdOne = false;
    swapping.hook = [&](const std::string& operation, const std::string&) {
        if (operation.starts_with("createExclusive")) createdOne = true;
        if (operation != "metadataDescriptor" || !createdOne || fs::exists(moved)) return;
        fs::rename(destination, moved);
        fs::create_directory_symlink(moved, destination);
    };
    EXPECT_EQ(attempt(swapping, (destination / "y.md").string(), "md", {recordings.string()}),
              "The destination folder changed. Choose the export location again.");
    EXPECT_EQ(entryCount(moved), 0u);
}

TEST_F(MeetingExportFileTest, ASuccessfulWriteHoldsTheSecondTextWithOwnerOnlyMode) {
    int calls = 0;
    const auto contents = [&calls] {
        return ++calls == 1 ? std::string("pre-check") : std::string("# Weekly\n\u00E9\n");
    };
    EXPECT_EQ(attempt(files, (destination / "z.md").string(), "md", {recordings.string()}, contents), "written z.md");
    EXPECT_EQ(readAll(destination / "z.md"), "# Weekly\n\u00E9\n");
    struct stat written {};
    ASSERT_EQ(::stat((destination / "z.md").c_str(), &written), 0);
    EXPECT_EQ(written.st_mode & 0777, 0600u);
    EXPECT_EQ(entryCount(destination), 1u);
}

// A kill at each write of an export in turn, also where the file system
// cannot refuse to replace in a rename and the export is linked instead: the
// chosen name is absent or holds the whole export, and the same export to the
// same path then works and leaves nothing else beside it.
TEST_F(MeetingExportFileTest, AnExportKilledAtAnyWriteLeavesTheNameFreeOrWhole) {
    const std::set<std::string> writes = {
        "createExclusiveBelow", "write", "sync", "renameExclusiveBelow", "link", "linkBelow", "removeBelow", "remove"};
    const std::string text(100'000, 'x');
    const auto contents = [&] { return text; };
    const test::DelegatingFileSystem::Hook noExclusiveRename = [](const std::string& operation, const std::string&) {
        if (operation == "renameExclusiveBelow") throw CoreFileError(CoreFileError::unavailable);
    };
    const std::string exists =
        "A file already exists at that location. Choose a different filename; existing files are never replaced.";
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "linked into place" : "renamed into place");
        int killPoints = 0;
        for (int killAt = 0;; ++killAt) {
            SCOPED_TRACE("killed before write " + std::to_string(killAt));
            // A folder of its own: the sweep looks at each folder once per process.
            const fs::path folder = destination / ((linked ? "linked-" : "renamed-") + std::to_string(killAt));
            fs::create_directories(folder);
            const fs::path chosen = folder / "weekly.md";
            test::DelegatingFileSystem killed;
            killed.relativeOpens = true;
            const bool wasKilled = test::killedBeforeChange(
                killed, writes, killAt,
                [&] { MeetingExportFile::write(killed, chosen.string(), "md", {recordings.string()}, contents); },
                linked ? noExclusiveRename : test::DelegatingFileSystem::Hook());
            ++killPoints;
            if (fs::exists(chosen)) {
                EXPECT_EQ(readAll(chosen), text);
            }
            if (!wasKilled) {
                EXPECT_EQ(readAll(chosen), text);
                EXPECT_EQ(entryCount(folder), 1u);
                break;
            }
            const bool whole = fs::exists(chosen);
            EXPECT_EQ(attempt(files, chosen.string(), "md", {recordings.string()}, contents),
                      whole ? exists : "written weekly.md");
            EXPECT_EQ(readAll(chosen), text);
            EXPECT_EQ(entryCount(folder), 1u);
        }
        // Before the create, the write, its sync, the rename (or the link and
        // the temporary's removal) and the folder's sync, and the run that
        // finished.
        EXPECT_EQ(killPoints, linked ? 7 : 6);
    }
}

// A kill at each write of an export that notes its folder, the note's own
// writes included: once the next start settles the notes, the chosen folder
// holds nothing or the whole export, and no note is left.
TEST_F(MeetingExportFileTest, AKilledExportLeavesNothingInTheChosenFolderOnceTheNextStartSettles) {
    const std::set<std::string> writes = {"createExclusive", "createExclusiveBelow", "write", "sync",      "rename",
                                          "renameExclusive", "renameExclusiveBelow", "link",  "linkBelow", "remove",
                                          "removeBelow"};
    const std::string text(100'000, 'x');
    const auto contents = [&] { return text; };
    const MeetingExportDestinations notes((temp / "profile" / "export-destinations").string());
    int killPoints = 0;
    for (int killAt = 0;; ++killAt) {
        SCOPED_TRACE("killed before write " + std::to_string(killAt));
        const fs::path folder = destination / ("noted-" + std::to_string(killAt));
        fs::create_directories(folder);
        const fs::path chosen = folder / "weekly.md";
        test::DelegatingFileSystem killed;
        killed.relativeOpens = true;
        const bool wasKilled = test::killedBeforeChange(killed, writes, killAt, [&] {
            MeetingExportFile::write(killed, chosen.string(), "md", {recordings.string()}, contents, &notes);
        });
        ++killPoints;
        notes.settle(files);
        EXPECT_EQ(entryCount(temp / "profile" / "export-destinations"), 0u);
        if (fs::exists(chosen)) {
            EXPECT_EQ(readAll(chosen), text);
            EXPECT_EQ(entryCount(folder), 1u);
        } else {
            EXPECT_EQ(entryCount(folder), 0u);
        }
        if (!wasKilled) {
            EXPECT_TRUE(fs::exists(chosen));
            break;
        }
    }
    // The note's create, write, sync and placing, then the export's writes.
    EXPECT_GT(killPoints, 8);
}

// Only notes of writers that no longer run, and whose temporaries are gone, go.
TEST_F(MeetingExportFileTest, TheNextStartLeavesTheNotesOfLiveWritersAndOfNoRule) {
    const fs::path folder = temp / "profile" / "export-destinations";
    fs::create_directories(folder);
    const MeetingExportDestinations notes(folder.string());
    const std::string own = CoreTemporaryFile::name(".export-");
    const std::string dead = ".export-1.orvane-" + std::to_string((1 << 22) + 1) + "-1.tmp";
    const std::string deadToo = ".export-2.orvane-" + std::to_string((1 << 22) + 1) + "-1.tmp";
    const auto put = [](const fs::path& path, const std::string& text) { std::ofstream(path) << text; };
    notes.note(files, destination.string(), own);
    put(destination / own, "");
    put(folder / dead.substr(1), destination.string());  // cut short: no line feed
    put(destination / deadToo, "");
    put(folder / "export-3.tmp", destination.string() + "\n");
    notes.settle(files);
    EXPECT_TRUE(fs::exists(folder / own.substr(1)));
    EXPECT_TRUE(fs::exists(destination / own));
    EXPECT_FALSE(fs::exists(folder / dead.substr(1)));
    EXPECT_TRUE(fs::exists(destination / deadToo)) << "a note cut short names no folder";
    EXPECT_TRUE(fs::exists(folder / "export-3.tmp"));
    notes.forget(files, own);
    EXPECT_FALSE(fs::exists(folder / own.substr(1)));
}

// In the folder the user chose, the next start and the next export remove the
// temporary a killed export made there and nothing of the user's, though
// named like a dead writer's temporary: neither files of other names nor a
// folder with the user's file inside.
TEST_F(MeetingExportFileTest, OnlyTheKilledExportsOwnTemporaryGoesFromTheChosenFolder) {
    const fs::path folder = destination / "mine";
    fs::create_directories(folder / ".dir.orvane-99999-1.tmp");
    const std::vector<fs::path> users = {folder / ".notes-7.orvane-4194305-1.tmp",
                                         folder / ".report.draft.orvane-4194305-1.tmp",
                                         folder / ".dir.orvane-99999-1.tmp" / "draft.md"};
    for (const fs::path& path : users) std::ofstream(path) << "the user's";
    const auto export1 = [&](const std::string& name) { return (folder / name).string(); };
    const MeetingExportDestinations notes((temp / "profile" / "export-destinations").string());
    const std::string text(10'000, 'x');
    for (const bool atStart : {true, false}) {
        SCOPED_TRACE(atStart ? "the next start settles" : "the next export into the folder");
        const std::string chosen = export1(atStart ? "first.md" : "second.md");
        test::DelegatingFileSystem killed;
        killed.relativeOpens = true;
        // Killed with its temporary written, just before it takes the name.
        ASSERT_TRUE(test::killedBeforeChange(killed, {"renameExclusiveBelow", "link", "linkBelow"}, 0, [&] {
            MeetingExportFile::write(
                killed, chosen, "md", {recordings.string()}, [&] { return text; }, atStart ? &notes : nullptr);
        }));
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".export-")) left.push_back(entry.path());
        }
        ASSERT_EQ(left.size(), 1u);
        if (atStart) {
            notes.settle(files);
        } else {
            // Another folder's export sweeps only that folder; this one's clears it.
            EXPECT_EQ(attempt(files, export1("third.md"), "md", {recordings.string()}), "written third.md");
        }
        EXPECT_FALSE(fs::exists(left.front()));
        for (const fs::path& path : users) {
            EXPECT_TRUE(fs::exists(path)) << path;
            EXPECT_EQ(readAll(path), "the user's") << path;
        }
    }
    EXPECT_EQ(entryCount(temp / "profile" / "export-destinations"), 0u);
}

// Whatever took the killed export's temporary name in the chosen folder and is
// no regular file (a FIFO the user made there) is the user's: the settling
// leaves it, and its note goes.
TEST_F(MeetingExportFileTest, TheSettlingLeavesWhatIsNoRegularFileAtTheTemporarysName) {
    const fs::path folder = destination / "mine";
    fs::create_directories(folder);
    const MeetingExportDestinations notes((temp / "profile" / "export-destinations").string());
    test::DelegatingFileSystem killed;
    killed.relativeOpens = true;
    ASSERT_TRUE(test::killedBeforeChange(killed, {"renameExclusiveBelow", "link", "linkBelow"}, 0, [&] {
        MeetingExportFile::write(
            killed, (folder / "first.md").string(), "md", {recordings.string()},
            [] { return std::string(10'000, 'x'); }, &notes);
    }));
    std::optional<fs::path> left;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(".export-")) left = entry.path();
    ASSERT_TRUE(left);
    fs::remove(*left);
    ASSERT_EQ(::mkfifo(left->c_str(), 0600), 0);
    notes.settle(files);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(*left)));
    EXPECT_EQ(entryCount(temp / "profile" / "export-destinations"), 0u);
}

}  // namespace
}  // namespace orvane
