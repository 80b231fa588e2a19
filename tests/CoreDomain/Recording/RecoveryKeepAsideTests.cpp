#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Recovery/RecoveredTranscript.hpp"
#include "CoreDomain/Recovery/RecoveryKeepAside.hpp"
#include "CoreDomain/Recovery/RecoveryFolder.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Every entry of the folder: a regular file's bytes, what any other is.
std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> all;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const fs::file_status status = fs::symlink_status(entry.path());
        std::string& seen = all[entry.path().filename().string()];
        if (fs::is_regular_file(status)) {
            std::ifstream in(entry.path(), std::ios::binary);
            seen.assign(std::istreambuf_iterator<char>(in), {});
        } else if (fs::is_symlink(status)) {
            seen = "a link to " + fs::read_symlink(entry.path()).string();
        } else {
            seen = fs::is_fifo(status) ? "a FIFO" : "another entry";
        }
    }
    return all;
}

// On a disk that cannot rename without replacing, the keep-aside goes by
// links: a FIFO or a link gets its name aside as a second name, a file's
// bytes are copied and the copy linked there. A keep that fails for good
// once that name stays (the disk refuses the look that follows) has changed
// the folder, and says so: the library must not tell the user its files
// were kept as they are.
TEST(RecoveryKeepAside, AKeepThatFailsOnceItsNameAsideStaysSaysTheFolderChanged) {
    const std::string transcript(RecoveredTranscript::name);
    const std::string firstName(RecoveredTranscript::unreadableTranscriptName);
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
        // Which look at the name aside, from its link on, the disk refuses:
        // a copy's writer looks once itself, and a look it cannot make there
        // takes nothing back.
        int refusedLook;
    } cases[] = {
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, 1},
        {"a link", [](const fs::path& at) { fs::create_symlink("elsewhere.json", at); }, 1},
        {"a torn transcript, copied", [](const fs::path& at) { std::ofstream(at) << R"({"segments": [)"; }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder folder("orvane-keep-aside");
        c.make(folder.path() / transcript);
        const auto before = contents(folder.path());
        test::DelegatingFileSystem disk;
        bool linked = false;
        int looks = 0;
        bool refused = false;
        disk.hook = [&](const std::string& operation, const std::string& target) {
            if (operation.starts_with("renameExclusive")) throw CoreFileError::fromErrno(EINVAL);
            if (operation.starts_with("link") && target.ends_with(firstName)) linked = true;
            if (linked && !refused && operation.starts_with("metadata") && target.ends_with(firstName) &&
                ++looks == c.refusedLook) {
                refused = true;
                throw CoreFileError::fromErrno(EACCES);
            }
        };
        RecoveryFolder at(disk, folder.path().string());
        const std::optional<CoreFileMetadata> judged = at.look(transcript);
        ASSERT_TRUE(judged);
        bool changed = false;
        // A regular file is judged with the bytes the recovery read of it.
        RecoveryKeepAside::Judged seen{*judged, std::nullopt};
        if (judged->isRegular()) {
            std::ifstream in(folder.path() / transcript, std::ios::binary);
            seen.bytes = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        EXPECT_THROW(RecoveryKeepAside::keep(at, seen, changed), CoreFileError);
        ASSERT_TRUE(refused) << "the look after the link was never made";
        disk.hook = nullptr;
        const auto after = contents(folder.path());
        EXPECT_TRUE(after.contains(firstName)) << "the name aside did not stay";
        EXPECT_NE(after, before);
        EXPECT_TRUE(changed) << "a folder that was changed is said to be as it was";
    }
}

// On a disk without the rename that never replaces whose names of one entry
// report numbers of their own (mergerfs without use_ino), a second name
// cannot be told from a swap: an entry without bytes to copy keeps its one
// name, nothing left aside, and the keep says it has no road there. Where
// the numbers hold, the same entry is linked aside.
TEST(RecoveryKeepAside, AnEntryWhoseSecondNameReportsAnotherNumberIsNotLinkedAside) {
    const std::string transcript(RecoveredTranscript::name);
    const std::string firstName(RecoveredTranscript::unreadableTranscriptName);
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
    } entries[] = {
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"a link", [](const fs::path& at) { fs::create_symlink("elsewhere.json", at); }},
    };
    for (const auto& entry : entries)
        for (const bool apart : {true, false}) {
            SCOPED_TRACE(std::string(entry.name) + (apart ? ", names numbered apart" : ", one number"));
            test::TempFolder folder("orvane-keep-aside");
            entry.make(folder.path() / transcript);
            const auto before = contents(folder.path());
            test::DelegatingFileSystem disk;
            disk.numbersNamesApart = apart;
            disk.hook = [](const std::string& operation, const std::string&) {
                if (operation.starts_with("renameExclusive")) throw CoreFileError::fromErrno(EINVAL);
            };
            RecoveryFolder at(disk, folder.path().string());
            const std::optional<CoreFileMetadata> judged = at.look(transcript);
            ASSERT_TRUE(judged);
            bool changed = false;
            // A FIFO or a link: no bytes were read of it.
            const RecoveryKeepAside::Outcome outcome =
                RecoveryKeepAside::keep(at, RecoveryKeepAside::Judged{*judged, std::nullopt}, changed);
            disk.hook = nullptr;
            if (apart) {
                EXPECT_EQ(outcome, RecoveryKeepAside::Outcome::cannot);
                EXPECT_EQ(contents(folder.path()), before);
                EXPECT_FALSE(changed);
            } else {
                EXPECT_EQ(outcome, RecoveryKeepAside::Outcome::kept);
                EXPECT_EQ(contents(folder.path()),
                          (std::map<std::string, std::string>{{firstName, before.at(transcript)}}));
            }
        }
}

}  // namespace
}  // namespace orvane
