/*
 * Exercises the POSIX file port on real files, comparing its results with direct system calls and
 * checking the error code of each refusal. The fixture gives every test a fresh folder, remembers
 * descriptors handed to kept, and closes and removes what is left at the end. Most refusals go
 * through codeOf, which turns a thrown CoreFileError into a value to compare. Tests of refused
 * permission run in an unprivileged child, and the count of directory reads runs in a process of
 * its own because its kernel filter cannot be taken off again.
 */
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Files/DeferredFileRelease.hpp"
#include "support/BindfsMount.hpp"
#include "support/HeldSystemCalls.hpp"
#include "support/TempFiles.hpp"
#include "support/Unprivileged.hpp"
#include "support/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane {
namespace {

using testing::runUnprivileged;

using Bytes = std::vector<std::uint8_t>;

// Both directions copy byte for byte, so zero bytes and broken UTF-8 survive the trip.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The values run from 0 to 250 and start over. Since 251 divides no power of two, a block written
// or read at the wrong place shows: byte 4,096 is 80, not 0.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t index = 0; index < size; ++index) bytes[index] = static_cast<std::uint8_t>(index % 251);
    return bytes;
}

// Another kind of exception passes through and fails the test by itself. When nothing is thrown
// the failure is recorded here, so the returned unavailable cannot make an expectation of that
// code pass unnoticed.
CoreFileError::Code codeOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const CoreFileError& error) {
        return error.code();
    }
    ADD_FAILURE() << "no CoreFileError thrown";
    return CoreFileError::unavailable;
}

// Gives each test an empty folder under root_ and one port, fs_. Tests may leave descriptors in
// open_ and files of any kind in the folder.
class PosixCoreFileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters in place, so it needs a string it
        // can change. root_ is set only after it succeeded.
        std::string folder = (std::filesystem::temp_directory_path() / "orvane-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        root_ = folder;
    }
    void TearDown() override {
        // The plain system call is used because a descriptor that fails to close must not throw
        // during the clean-up; the removal ignores its errors likewise.
        for (const int descriptor : open_) ::close(descriptor);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::string path(const std::string& name) const { return root_ + "/" + name; }

    // Remembers the descriptor so a failing test still closes it.
    std::int32_t kept(std::int32_t descriptor) {
        open_.push_back(descriptor);
        return descriptor;
    }
    // Taking the number out of the list matters as much as closing it: the kernel hands out free
    // numbers again, and TearDown would close whatever file had got this one. The number must have
    // come from kept.
    void closeKept(std::int32_t descriptor) {
        fs_.close(descriptor);
        open_.erase(std::find(open_.begin(), open_.end(), descriptor));
    }

    // Built with the port's own calls, so the name must still be free, its folder must exist, and
    // the file ends up readable by its owner alone.
    std::string makeFile(const std::string& name, const Bytes& content) {
        const std::string file = path(name);
        const auto descriptor = fs_.createExclusive(file);
        fs_.write(descriptor, content);
        fs_.close(descriptor);
        return file;
    }

    // Drops the file type from the mode: a regular file's 0100600 becomes 0600.
    static std::uint32_t permissions(const CoreFileMetadata& metadata) { return metadata.mode & 07777; }

    PosixCoreFileSystem fs_;
    std::string root_;
    // Descriptors that TearDown still has to close.
    std::vector<int> open_;
};

TEST(CoreFileErrorTest, MapsSystemErrorNumbers) {
    // EPERM and EACCES share one code, and numbers without a code of their own fall back to
    // unavailable, as does 0, which is no error at all.
    const std::vector<std::pair<int, CoreFileError::Code>> table = {
        {ENOENT, CoreFileError::notFound},       {EEXIST, CoreFileError::exists},
        {EPERM, CoreFileError::denied},          {EACCES, CoreFileError::denied},
        {ENOSPC, CoreFileError::noSpace},        {EDQUOT, CoreFileError::quotaExceeded},
        {EROFS, CoreFileError::readOnly},        {ELOOP, CoreFileError::unavailable},
        {ENOTDIR, CoreFileError::unavailable},   {EXDEV, CoreFileError::unavailable},
        {ENOTEMPTY, CoreFileError::unavailable}, {EINTR, CoreFileError::unavailable},
        {EIO, CoreFileError::unavailable},       {0, CoreFileError::unavailable},
    };
    for (const auto& [number, code] : table) {
        EXPECT_EQ(CoreFileError::fromErrno(number).code(), code) << number;
    }
}

TEST(RepairedUTF8Test, ReplacesEachInvalidSequence) {
    const std::string replacement = "\xEF\xBF\xBD";
    // A well-begun sequence that breaks off gives one replacement, as E2 82 does before x. A byte
    // that cannot follow ends the sequence before it: A0 is not allowed after ED, so ED, A0 and 80
    // are replaced one by one. The literal is split after \xFF because the compiler would take the
    // b as a further hex digit.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x99", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x99"},
        {"a\xFF"
         "b",
         "a" + replacement + "b"},
        {"\xC0\x80", replacement + replacement},  // overlong
        {"\xE2\x82"
         "x",
         replacement + "x"},                                                          // cut short
        {"\xED\xA0\x80", replacement + replacement + replacement},                    // surrogate
        {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},  // above U+10FFFF
        {"\xF0\x9F\x8E", replacement},                                                // cut at the end
        {"\x80\x80", replacement + replacement},                                      // lone continuations
    };
    for (const auto& [input, expected] : table) {
        // The length is passed on its own, so the text needs no terminating zero.
        EXPECT_EQ(repairedUTF8(input.data(), input.size()), expected);
    }
}

TEST_F(PosixCoreFileSystemTest, MetadataDescribesThePathItself) {
    const std::string file = makeFile("file", bytesOf("0123456789"));
    const CoreFileMetadata metadata = fs_.metadata(file);
    EXPECT_TRUE(metadata.isRegular());
    EXPECT_FALSE(metadata.isDirectory());
    EXPECT_EQ(metadata.size, 10);
    EXPECT_EQ(metadata.links, 1u);
    EXPECT_EQ(metadata.owner, ::getuid());
    EXPECT_EQ(fs_.userID(), ::getuid());

    // The kernel's own answer for the same path, taken with lstat so that a link would not be
    // followed here either.
    struct stat status;
    ASSERT_EQ(::lstat(file.c_str(), &status), 0);
    EXPECT_EQ(metadata.inode, status.st_ino);
    EXPECT_EQ(metadata.device, status.st_dev);
    // Times are milliseconds with a fraction: 2 seconds and 500,000 nanoseconds make 2000.5.
    EXPECT_DOUBLE_EQ(metadata.modifiedMs, status.st_mtim.tv_sec * 1000.0 + status.st_mtim.tv_nsec / 1e6);
    EXPECT_DOUBLE_EQ(metadata.changedMs, status.st_ctim.tv_sec * 1000.0 + status.st_ctim.tv_nsec / 1e6);

    const auto descriptor = kept(fs_.openRead(file));
    // Path and descriptor must agree in the whole record. Opening for reading changes neither of
    // the two times compared.
    EXPECT_EQ(fs_.metadata(descriptor), metadata);

    ASSERT_EQ(::symlink(file.c_str(), path("link").c_str()), 0);
    const CoreFileMetadata link = fs_.metadata(path("link"));
    // The top four bits of the mode hold the file type, and 0xA000 is a symbolic link. Its own
    // inode shows that the link was described and not its target.
    EXPECT_EQ(link.mode & 0xF000, 0xA000u);
    EXPECT_FALSE(link.isRegular());
    EXPECT_FALSE(link.isDirectory());
    EXPECT_NE(link.inode, metadata.inode);

    EXPECT_TRUE(fs_.metadata(root_).isDirectory());
    EXPECT_EQ(codeOf([&] { fs_.metadata(path("missing")); }), CoreFileError::notFound);
    // The explicit type selects the overload for descriptors. A descriptor that is not open has no
    // error code of its own and becomes unavailable.
    EXPECT_EQ(codeOf([&] { fs_.metadata(std::int32_t{-1}); }), CoreFileError::unavailable);
}

// Nothing exactly where the look fails as missing; the same look or the
// same failure everywhere else.
TEST_F(PosixCoreFileSystemTest, MetadataIfPresentIsMetadataWithoutTheMissingFailure) {
    const std::string file = makeFile("file", bytesOf("0123456789"));
    // A link to nothing is still an entry, so looking at it succeeds.
    ASSERT_EQ(::symlink(path("missing").c_str(), path("dangling").c_str()), 0);
    // The last path is built with its length of 8 to keep the zero byte; as a plain C string it
    // would end at "/tmp/a".
    const std::vector<std::string> paths{file,
                                         path("dangling"),
                                         root_,
                                         path("missing"),
                                         path("missing/below"),
                                         file + "/below",
                                         std::string("/tmp/a\0b", 8)};
    // The plain look serves as the model for each path. A missing parent counts as missing and
    // gives nothing, whereas a path below a regular file fails with another code and must still
    // throw.
    for (const std::string& each : paths) {
        SCOPED_TRACE(each);
        std::optional<CoreFileMetadata> looked;
        std::optional<CoreFileError::Code> failed;
        try {
            looked = fs_.metadata(each);
        } catch (const CoreFileError& error) {
            failed = error.code();
        }
        if (failed == CoreFileError::notFound) {
            EXPECT_EQ(fs_.metadataIfPresent(each), std::nullopt);
        } else if (failed) {
            EXPECT_EQ(codeOf([&] { fs_.metadataIfPresent(each); }), *failed);
        } else {
            EXPECT_EQ(fs_.metadataIfPresent(each), looked);
        }
    }
}

// Below an open folder the look is metadataIfPresent of the joined path, for
// relative paths of names only.
TEST_F(PosixCoreFileSystemTest, MetadataBelowIfPresentIsTheLookOfTheJoinedPath) {
    makeFile("file", bytesOf("0123456789"));
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0700), 0);
    makeFile("folder/inner", bytesOf("abc"));
    ASSERT_EQ(::symlink(path("missing").c_str(), path("dangling").c_str()), 0);
    const std::int32_t folder = fs_.openFolder(root_);
    // The joined path is looked at first and decides what the look below the folder must give: the
    // same record, nothing, or the same failure.
    for (const std::string& relative : std::vector<std::string>{"file", "folder", "folder/inner", "dangling", "missing",
                                                                "folder/missing", "missing/below", "file/below"}) {
        SCOPED_TRACE(relative);
        std::optional<CoreFileMetadata> looked;
        std::optional<CoreFileError::Code> failed;
        try {
            looked = fs_.metadataIfPresent(path(relative));
        } catch (const CoreFileError& error) {
            failed = error.code();
        }
        if (failed) {
            EXPECT_EQ(codeOf([&] { fs_.metadataBelowIfPresent(folder, relative); }), *failed);
        } else {
            EXPECT_EQ(fs_.metadataBelowIfPresent(folder, relative), looked);
        }
    }
    // Several of these, such as "./file", "folder/../file" and "folder//inner", would reach
    // entries that exist. They are refused for their form, before it matters what they name.
    for (const std::string& refused : std::vector<std::string>{"", "/file", "../file", "folder/../file", "./file",
                                                               "folder/", "folder//inner", std::string("fi\0le", 5)}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(codeOf([&] { fs_.metadataBelowIfPresent(folder, refused); }), CoreFileError::unavailable);
    }
    // Closed by hand because this descriptor was not given to kept.
    fs_.close(folder);
}

// What every look of the port reports, by path, by descriptor and below a
// folder: a file with a second name is looked at once more from the disk,
// and what that look reports is the same fields a plain look gives.
std::vector<std::pair<std::string, CoreFileMetadata>> everyLook(const PosixCoreFileSystem& files,
                                                                const std::string& folder, const std::string& name) {
    // The named file must exist, since the optional results below are dereferenced without a
    // check.
    const std::string file = folder + "/" + name;
    std::vector<std::pair<std::string, CoreFileMetadata>> looks;
    const std::int32_t opened = files.openFolder(folder);
    const std::int32_t descriptor = files.openRead(file);
    // Five ways to look at one file, each with a label, so a failing expectation can say which of
    // them went wrong.
    looks.emplace_back("by descriptor", files.metadata(descriptor));
    looks.emplace_back("below a folder", files.metadataBelow(opened, name));
    looks.emplace_back("below a folder if present", *files.metadataBelowIfPresent(opened, name));
    looks.emplace_back("by path", files.metadata(file));
    looks.emplace_back("by path if present", *files.metadataIfPresent(file));
    files.close(descriptor);
    files.close(opened);
    return looks;
}

TEST_F(PosixCoreFileSystemTest, AFileWithASecondNameReportsItsLinksWithTheFieldsOfAPlainLook) {
    const std::string file = makeFile("file", bytesOf("0123456789"));
    ASSERT_EQ(::link(file.c_str(), path("second").c_str()), 0);
    // lstat gives the reference values for a name that shares its inode with another.
    struct stat status {};
    ASSERT_EQ(::lstat(file.c_str(), &status), 0);
    for (const auto& [how, look] : everyLook(fs_, root_, "file")) {
        SCOPED_TRACE(how);
        EXPECT_EQ(look.links, 2u);
        EXPECT_EQ(look.device, status.st_dev);
        EXPECT_EQ(look.inode, status.st_ino);
        EXPECT_EQ(look.mode, status.st_mode);
        EXPECT_EQ(look.size, 10);
        EXPECT_EQ(look.owner, status.st_uid);
        EXPECT_DOUBLE_EQ(look.modifiedMs, status.st_mtim.tv_sec * 1000.0 + status.st_mtim.tv_nsec / 1e6);
        EXPECT_DOUBLE_EQ(look.changedMs, status.st_ctim.tv_sec * 1000.0 + status.st_ctim.tv_nsec / 1e6);
    }
    // Once the second name is gone, each look must drop back to one link without any delay.
    ASSERT_EQ(::unlink(path("second").c_str()), 0);
    for (const auto& [how, look] : everyLook(fs_, root_, "file")) EXPECT_EQ(look.links, 1u) << how;
}

// On a real bindfs mount the kernel keeps a linked name's attributes after
// its other name is removed, so a plain look reports two links for up to a
// second: every look of the port reports the one name left at once. Each
// look gets a name of its own, since the port's look refreshes what the
// kernel keeps.
TEST(PosixCoreFileSystemOnBindfs, ANameLeftByALinkAndARemovalReportsOneLinkAtOnce) {
    test::BindfsMount mount;
    if (!mount.why().empty()) {
        // Where the mount is required, its absence is a failure and not a skip, so the check
        // cannot drop out silently.
        if (test::BindfsMount::required()) FAIL() << mount.why();
        GTEST_SKIP() << mount.why();
    }
    const PosixCoreFileSystem files;
    const std::string folder = mount.path().string();
    // Leaves one name whose inode had two for a moment: the temporary file is written, linked to
    // its final name and then unlinked. The result tells whether a plain lstat still counts more
    // than one link.
    const auto linkedThenRemoved = [&](const std::string& name) {
        std::ofstream(folder + "/" + name + ".tmp") << "new\n";
        EXPECT_EQ(::link((folder + "/" + name + ".tmp").c_str(), (folder + "/" + name).c_str()), 0);
        EXPECT_EQ(::unlink((folder + "/" + name + ".tmp").c_str()), 0);
        // Whether the kernel's plain look lags here; a plain look keeps what it has.
        struct stat status {};
        return ::lstat((folder + "/" + name).c_str(), &status) == 0 && status.st_nlink > 1;
    };
    const std::int32_t opened = files.openFolder(folder);
    // The same five looks, kept as functions, so that each can be run right after its own name was
    // linked and left alone.
    const std::vector<std::pair<std::string, std::function<CoreFileMetadata(const std::string&)>>> looks{
        {"by descriptor",
         [&](const std::string& name) {
             const std::int32_t descriptor = files.openRead(folder + "/" + name);
             const CoreFileMetadata look = files.metadata(descriptor);
             files.close(descriptor);
             return look;
         }},
        {"below a folder", [&](const std::string& name) { return files.metadataBelow(opened, name); }},
        {"below a folder if present",
         [&](const std::string& name) { return *files.metadataBelowIfPresent(opened, name); }},
        {"by path", [&](const std::string& name) { return files.metadata(folder + "/" + name); }},
        {"by path if present", [&](const std::string& name) { return *files.metadataIfPresent(folder + "/" + name); }},
    };
    int lagged = 0;
    // The order inside the loop matters: the name is made, the plain look is taken, and the port's
    // look follows at once, while an old count may still be kept.
    for (std::size_t number = 0; number < looks.size(); ++number) {
        SCOPED_TRACE(looks[number].first);
        const std::string name = "placed-" + std::to_string(number);
        lagged += linkedThenRemoved(name) ? 1 : 0;
        const CoreFileMetadata look = looks[number].second(name);
        EXPECT_EQ(look.links, 1u);
        // "new\n" is 4 bytes long.
        EXPECT_EQ(look.size, 4);
        EXPECT_TRUE(look.isRegular());
    }
    files.close(opened);
    // Where this kernel does not lag, the cases above prove nothing new.
    if (lagged == 0) std::cout << "[ NOTE     ] plain looks on this bindfs mount never lagged\n";
}

TEST_F(PosixCoreFileSystemTest, OpenReadRefusesLinksAndNeverBlocks) {
    const std::string file = makeFile("file", bytesOf("abc"));
    ASSERT_EQ(::symlink(file.c_str(), path("link").c_str()), 0);
    // The refusal of a link has no code of its own, so it is told apart from a missing file, which
    // is notFound.
    EXPECT_EQ(codeOf([&] { kept(fs_.openRead(path("link"))); }), CoreFileError::unavailable);
    EXPECT_EQ(codeOf([&] { kept(fs_.openRead(path("missing"))); }), CoreFileError::notFound);
    // The path is 6 characters after the slash, with a zero byte in fifth place. Cut at that byte
    // it would name the existing file, so it has to be refused before the kernel sees it.
    EXPECT_EQ(codeOf([&] { kept(fs_.openRead(path(std::string("file\0x", 6)))); }), CoreFileError::unavailable);

    // A FIFO without a writer would block a plain open for good.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    // The open succeeds for a FIFO, so a caller that wants a regular file has to ask the metadata
    // afterwards.
    const auto fifo = kept(fs_.openRead(path("fifo")));
    EXPECT_FALSE(fs_.metadata(fifo).isRegular());

    const auto descriptor = kept(fs_.openRead(file));
    EXPECT_EQ(textOf(fs_.read(descriptor, 100)), "abc");
    // The descriptor is for reading alone, so writing through it fails.
    EXPECT_EQ(codeOf([&] { fs_.write(descriptor, bytesOf("x")); }), CoreFileError::unavailable);
}

TEST_F(PosixCoreFileSystemTest, OpenReadBelowAFolderRefusesLinksAtEveryStepAndEscapes) {
    ASSERT_EQ(::mkdir(path("meeting").c_str(), 0700), 0);
    const std::string file = makeFile("meeting/file", bytesOf("abc"));
    ASSERT_EQ(::symlink(file.c_str(), path("meeting/link").c_str()), 0);
    // A link to a folder, used both as the folder to open and as a step on the way to a file.
    ASSERT_EQ(::symlink(path("meeting").c_str(), path("linked").c_str()), 0);
    makeFile("plain", bytesOf("x"));
    ASSERT_EQ(::mkfifo(path("meeting/fifo").c_str(), 0600), 0);

    // openFolder takes neither a link to a folder nor a regular file.
    EXPECT_EQ(codeOf([&] { kept(fs_.openFolder(path("linked"))); }), CoreFileError::unavailable);
    EXPECT_EQ(codeOf([&] { kept(fs_.openFolder(path("plain"))); }), CoreFileError::unavailable);
    const auto folder = kept(fs_.openFolder(root_));
    EXPECT_TRUE(fs_.metadata(folder).isDirectory());

    const auto descriptor = kept(fs_.openReadBelow(folder, "meeting/file"));
    EXPECT_EQ(textOf(fs_.read(descriptor, 100)), "abc");
    EXPECT_EQ(codeOf([&] { fs_.write(descriptor, bytesOf("x")); }), CoreFileError::unavailable);
    // No writer: the open must not wait for one.
    EXPECT_FALSE(fs_.metadata(kept(fs_.openReadBelow(folder, "meeting/fifo"))).isRegular());

    // The test folder's own name lets a path climb out and come back to a file that exists, so its
    // refusal comes from the climbing and not from a missing file.
    const std::string outside = std::filesystem::path(root_).filename().string();
    const std::vector<std::pair<std::string, CoreFileError::Code>> refused = {
        {"meeting/link", CoreFileError::unavailable},  // a link as the file
        {"linked/file", CoreFileError::unavailable},   // a link as the folder
        {"meeting/missing", CoreFileError::notFound},
        {"plain/file", CoreFileError::unavailable},                       // a file as the folder
        {"../" + outside + "/meeting/file", CoreFileError::unavailable},  // out and back in
        {file, CoreFileError::unavailable},                               // absolute
        {std::string("meeting/file\0x", 14), CoreFileError::unavailable},
    };
    // Each relative path must fail with its own code, and a missing name stays distinct from a
    // forbidden form.
    for (const auto& [relative, code] : refused) {
        // clang 14 captures a structured binding only through an initialiser.
        EXPECT_EQ(codeOf([&, &relative = relative] { kept(fs_.openReadBelow(folder, relative)); }), code) << relative;
    }
}

TEST_F(PosixCoreFileSystemTest, OneNameBelowAFolderNeverLeavesItAndTheParentIsTheRealOne) {
    ASSERT_EQ(::mkdir(path("inner").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(path("elsewhere").c_str(), 0700), 0);
    // One link leads to a real folder outside, the other to nothing. Following the first would put
    // files in elsewhere, and creating through the second would make inner/missing.
    ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("inner/link").c_str()), 0);
    ASSERT_EQ(::symlink(path("inner/missing").c_str(), path("inner/dangling").c_str()), 0);
    const auto folder = kept(fs_.openFolder(path("inner")));

    const auto created = kept(fs_.createExclusiveBelow(folder, "new.md"));
    // A new file is for its owner alone, as with createExclusive.
    EXPECT_EQ(permissions(fs_.metadata(created)), 0600u);
    EXPECT_EQ(fs_.metadataBelow(folder, "new.md"), fs_.metadata(path("inner/new.md")));
    // A link is described, never followed, and never created through.
    EXPECT_EQ(fs_.metadataBelow(folder, "link"), fs_.metadata(path("inner/link")));
    // Two kinds of refusal: a proper single name that is taken, even by a dangling link, gives
    // exists, while a name with a slash, a dot name, an empty one or one with a zero byte gives
    // unavailable.
    const std::vector<std::pair<std::string, CoreFileError::Code>> refused = {
        {"new.md", CoreFileError::exists},          {"link", CoreFileError::exists},
        {"dangling", CoreFileError::exists},        {"link/x.md", CoreFileError::unavailable},
        {"../x.md", CoreFileError::unavailable},    {"..", CoreFileError::unavailable},
        {".", CoreFileError::unavailable},          {"", CoreFileError::unavailable},
        {path("x.md"), CoreFileError::unavailable}, {std::string("x\0y", 3), CoreFileError::unavailable},
    };
    for (const auto& [name, code] : refused)
        EXPECT_EQ(codeOf([&, &name = name] { kept(fs_.createExclusiveBelow(folder, name)); }), code) << name;
    for (const std::string name : {"../inner/new.md", "link/x", ".."}) {
        EXPECT_EQ(codeOf([&] { fs_.removeBelow(folder, name); }), CoreFileError::unavailable) << name;
        EXPECT_EQ(codeOf([&] { fs_.metadataBelow(folder, name); }), CoreFileError::unavailable) << name;
    }
    // The proof that nothing was created through either link while the names above were refused.
    EXPECT_TRUE(std::filesystem::is_empty(path("elsewhere")));
    EXPECT_FALSE(std::filesystem::exists(path("inner/missing")));

    // Opened for writing and renamed by one name below it, a link never followed.
    { std::ofstream(path("outside.md")) << "outside"; }
    ASSERT_EQ(::symlink(path("outside.md").c_str(), path("inner/to-outside").c_str()), 0);
    // Here it counts that each call throws a CoreFileError; which code it carries is left open.
    for (const std::string name : {"to-outside", "dangling", "../outside.md", "link/x", ""})
        (void)codeOf([&] { kept(fs_.openReadWriteBelow(folder, name)); });
    const auto opened = kept(fs_.openReadWriteBelow(folder, "new.md"));
    fs_.write(opened, std::vector<std::uint8_t>{'n', 'e', 'w'});
    EXPECT_EQ(fs_.metadataBelow(folder, "new.md").size, 3);
    // Either end of a rename may break the rule, so the bad name stands once as the source and
    // once as the target. The file must still be called new.md afterwards, or the next rename
    // fails.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"new.md", "../moved.md"}, {"../outside.md", "taken.md"}, {"new.md", "link/x"}, {"", "x"}}) {
        (void)codeOf([&, &from = from, &to = to] { fs_.renameBelow(folder, from, to); });
    }
    fs_.renameBelow(folder, "new.md", "renamed.md");
    EXPECT_EQ(fs_.metadataBelow(folder, "renamed.md").size, 3);
    // Over a link: the link goes, what it named stays.
    fs_.renameBelow(folder, "renamed.md", "to-outside");
    EXPECT_TRUE(fs_.metadataBelow(folder, "to-outside").isRegular());
    // Still the 7 bytes of "outside": the rename replaced the link and did not write through it.
    EXPECT_EQ(fs_.metadata(path("outside.md")).size, 7);
    EXPECT_FALSE(std::filesystem::exists(path("moved.md")));
    EXPECT_TRUE(std::filesystem::exists(path("outside.md")));
    // Back to its first name, which the removal at the end expects.
    fs_.renameBelow(folder, "to-outside", "new.md");

    // Removing a link takes the link alone; the folder it names must remain.
    fs_.removeBelow(folder, "link");
    EXPECT_TRUE(std::filesystem::exists(path("elsewhere")));
    fs_.removeBelow(folder, "new.md");
    EXPECT_EQ(codeOf([&] { fs_.metadataBelow(folder, "new.md"); }), CoreFileError::notFound);

    // Up from the folder: its real parent, whatever path reached it.
    ASSERT_EQ(::symlink(path("inner").c_str(), path("elsewhere/to-inner").c_str()), 0);
    // openFolder refuses a link as the last step. The added "/." makes the link a step on the way,
    // so the descriptor ends up on inner itself.
    const auto throughLink = kept(fs_.openFolder(path("elsewhere/to-inner") + "/."));
    const auto parent = kept(fs_.openParentFolder(throughLink));
    // The parent is root_, where inner really lies, and not elsewhere, through which it was
    // reached. Inodes are compared because a descriptor carries no path.
    EXPECT_EQ(fs_.metadata(parent).inode, fs_.metadata(root_).inode);
    const auto top = kept(fs_.openFolder("/"));
    // At the top the parent of a folder is that folder itself, so the climb ends there without an
    // error.
    EXPECT_EQ(fs_.metadata(kept(fs_.openParentFolder(top))).inode, fs_.metadata(top).inode);
}

// A second name below a folder: a link or a FIFO gets the name itself, never
// what a link names, and a taken name or one that leaves the folder is refused.
TEST_F(PosixCoreFileSystemTest, LinkBelowAFolderNamesTheEntryItselfAndNeverReplaces) {
    ASSERT_EQ(::mkdir(path("inner").c_str(), 0700), 0);
    { std::ofstream(path("outside.md")) << "outside"; }
    { std::ofstream(path("inner/file.md")) << "file"; }
    { std::ofstream(path("inner/taken.md")) << "taken"; }
    ASSERT_EQ(::symlink(path("outside.md").c_str(), path("inner/to-outside").c_str()), 0);
    ASSERT_EQ(::mkfifo(path("inner/pipe").c_str(), 0600), 0);
    const auto folder = kept(fs_.openFolder(path("inner")));

    // A regular file, a link and a FIFO. The second name must share inode and type with the first,
    // and the link count must rise by one.
    for (const std::string name : {"file.md", "to-outside", "pipe"}) {
        SCOPED_TRACE(name);
        const CoreFileMetadata before = fs_.metadataBelow(folder, name);
        fs_.linkBelow(folder, name, name + ".second");
        const CoreFileMetadata second = fs_.metadataBelow(folder, name + ".second");
        EXPECT_EQ(second.inode, before.inode);
        EXPECT_EQ(second.mode & 0xF000u, before.mode & 0xF000u);
        EXPECT_EQ(second.links, before.links + 1);
    }
    // Had the link been followed, outside.md would have two names now.
    EXPECT_EQ(fs_.metadata(path("outside.md")).links, 1u);

    // A taken target is refused even when it is a link, and a bad form is refused on either side,
    // whether or not the other name is good.
    const std::vector<std::tuple<std::string, std::string, CoreFileError::Code>> refused = {
        {"file.md", "taken.md", CoreFileError::exists},
        {"file.md", "to-outside", CoreFileError::exists},
        {"missing.md", "new.md", CoreFileError::notFound},
        {"file.md", "../escaped.md", CoreFileError::unavailable},
        {"../outside.md", "new.md", CoreFileError::unavailable},
        {"file.md", "", CoreFileError::unavailable},
        {"..", "new.md", CoreFileError::unavailable},
        {"file.md", std::string("x\0y", 3), CoreFileError::unavailable},
    };
    for (const auto& [from, to, code] : refused)
        EXPECT_EQ(codeOf([&, &from = from, &to = to] { fs_.linkBelow(folder, from, to); }), code) << from << " " << to;
    // The refused link left the old content in place.
    EXPECT_EQ(textOf(fs_.read(kept(fs_.openRead(path("inner/taken.md"))), 64)), "taken");
    EXPECT_FALSE(std::filesystem::exists(path("escaped.md")));
    EXPECT_FALSE(std::filesystem::exists(path("inner/new.md")));
}

// A folder made below a folder is the caller's alone and never made over
// anything; only an empty one is removed, and a link named is never followed.
TEST_F(PosixCoreFileSystemTest, FoldersBelowAFolderAreMadeExclusivelyAndRemovedOnlyEmpty) {
    ASSERT_EQ(::mkdir(path("inner").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(path("outside").c_str(), 0700), 0);
    { std::ofstream(path("inner/file.md")) << "file"; }
    ASSERT_EQ(::mkdir(path("inner/full").c_str(), 0700), 0);
    { std::ofstream(path("inner/full/kept.md")) << "kept"; }
    ASSERT_EQ(::symlink(path("outside").c_str(), path("inner/to-outside").c_str()), 0);
    const auto folder = kept(fs_.openFolder(path("inner")));

    // Made and removed again by the same single name, relative to the open folder.
    fs_.createDirectoryBelow(folder, "made");
    const CoreFileMetadata made = fs_.metadataBelow(folder, "made");
    EXPECT_TRUE(made.isDirectory());
    // The folder is open to its owner alone.
    EXPECT_EQ(permissions(made), 0700u);
    fs_.removeDirectoryBelow(folder, "made");
    EXPECT_FALSE(std::filesystem::exists(path("inner/made")));

    // Making over a file, a full folder or a link gives exists in each case. Removing refuses a
    // full folder, a file and a link to a folder with unavailable, and a missing name with
    // notFound.
    const std::vector<std::tuple<std::string, std::string, CoreFileError::Code>> refused = {
        {"make", "file.md", CoreFileError::exists},        {"make", "full", CoreFileError::exists},
        {"make", "to-outside", CoreFileError::exists},     {"make", "../escaped", CoreFileError::unavailable},
        {"make", "", CoreFileError::unavailable},          {"remove", "full", CoreFileError::unavailable},
        {"remove", "file.md", CoreFileError::unavailable}, {"remove", "to-outside", CoreFileError::unavailable},
        {"remove", "missing", CoreFileError::notFound},    {"remove", "..", CoreFileError::unavailable},
    };
    // The first column chooses the call, so both operations share one table and one check.
    for (const auto& [operation, name, code] : refused)
        EXPECT_EQ(codeOf([&, &operation = operation, &name = name] {
                      if (operation == "make") {
                          fs_.createDirectoryBelow(folder, name);
                      } else {
                          fs_.removeDirectoryBelow(folder, name);
                      }
                  }),
                  code)
            << operation << " " << name;
    // After all the refusals the contents, the link and the folder it names are as they were.
    EXPECT_EQ(textOf(fs_.read(kept(fs_.openRead(path("inner/full/kept.md"))), 64)), "kept");
    EXPECT_EQ(textOf(fs_.read(kept(fs_.openRead(path("inner/file.md"))), 64)), "file");
    EXPECT_TRUE(std::filesystem::is_symlink(path("inner/to-outside")));
    EXPECT_TRUE(std::filesystem::is_directory(path("outside")));
    EXPECT_FALSE(std::filesystem::exists(path("escaped")));
}

TEST_F(PosixCoreFileSystemTest, CreateExclusiveMakesAnOwnerOnlyFileAndNeverReplaces) {
    const std::string file = path("new");
    const auto descriptor = kept(fs_.createExclusive(file));
    EXPECT_EQ(permissions(fs_.metadata(file)), 0600u);
    fs_.write(descriptor, bytesOf("kept"));
    closeKept(descriptor);

    EXPECT_EQ(codeOf([&] { kept(fs_.createExclusive(file)); }), CoreFileError::exists);
    const auto check = kept(fs_.openRead(file));
    EXPECT_EQ(textOf(fs_.read(check, 100)), "kept");

    // A dangling link counts as a taken name. If the create followed it, the file would appear at
    // target, which the next lines rule out.
    ASSERT_EQ(::symlink(path("target").c_str(), path("dangling").c_str()), 0);
    EXPECT_EQ(codeOf([&] { kept(fs_.createExclusive(path("dangling"))); }), CoreFileError::exists);
    EXPECT_FALSE(std::filesystem::exists(path("target")));

    // The missing folder above is not created on the way; makeDirectory is the call that makes
    // parents.
    EXPECT_EQ(codeOf([&] { kept(fs_.createExclusive(path("missing/new"))); }), CoreFileError::notFound);

    // The core's descriptors never leak into a child it starts.
    EXPECT_EQ(::fcntl(check, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(PosixCoreFileSystemTest, SequentialReadStopsAtTheMaximumOrTheEnd) {
    const std::string file = makeFile("ten", bytesOf("0123456789"));
    const std::vector<std::pair<std::int64_t, std::string>> table = {
        {1, "0"}, {4, "0123"}, {10, "0123456789"}, {100, "0123456789"}};
    for (const auto& [maximum, expected] : table) {
        // Each row opens the file anew, because a sequential read moves the position that the next
        // one starts from.
        const auto descriptor = kept(fs_.openRead(file));
        EXPECT_EQ(textOf(fs_.read(descriptor, maximum)), expected) << maximum;
        closeKept(descriptor);
    }
    const auto descriptor = kept(fs_.openRead(file));
    // A maximum of 0 or less is an error and not an empty read. It must not move the position
    // either, as the read below still starts at the first byte.
    for (const std::int64_t bad : {0, -1}) {
        EXPECT_EQ(codeOf([&] { fs_.read(descriptor, bad); }), CoreFileError::unavailable) << bad;
    }
    EXPECT_EQ(textOf(fs_.read(descriptor, 4)), "0123");
    EXPECT_EQ(textOf(fs_.read(descriptor, 100)), "456789");
    // Empty bytes mean the end of the file, which is why a maximum of 0 may not return them too.
    EXPECT_TRUE(fs_.read(descriptor, 100).empty());

    // Several pieces, and a limit well above the size.
    const Bytes large = pattern(200'000);
    const std::string big = makeFile("big", large);
    const auto bigDescriptor = kept(fs_.openRead(big));
    EXPECT_EQ(fs_.read(bigDescriptor, 150'000), Bytes(large.begin(), large.begin() + 150'000));
    // The limit is 1,099,511,627,776 bytes while 50,000 are left, so the limit must not be taken
    // for the size of the buffer.
    EXPECT_EQ(fs_.read(bigDescriptor, std::int64_t{1} << 40), Bytes(large.begin() + 150'000, large.end()));
}

// The size a caller expects only sizes the buffer: a file that grew or
// shrank since the caller's look is read to its end or the limit all the same.
TEST_F(PosixCoreFileSystemTest, ReadExpectingASizeReadsWhatTheFileHolds) {
    const Bytes large = pattern(200'000);
    const std::string big = makeFile("big", large);
    const std::int64_t size = static_cast<std::int64_t>(large.size());
    // Each pair is the expected size and the maximum. A maximum one above the size, 200,001 here,
    // still returns 200,000 bytes; a caller can tell from it that the file did not grow past what
    // was expected.
    const std::vector<std::pair<std::int64_t, std::int64_t>> table = {
        {size, size + 1}, {size, size},         {0, size + 1},
        {10, size + 1},   {size * 3, size + 1}, {-1, size + 1},
        {size, 1},        {size, 70'000},       {0, std::int64_t{1} << 40}};
    for (const auto& [expected, maximum] : table) {
        const auto descriptor = kept(fs_.openRead(big));
        const Bytes read = fs_.readExpecting(descriptor, maximum, expected);
        // The expected size plays no part in the result: expecting 600,000 with a maximum of
        // 200,001 gives 200,000 bytes, and expecting 200,000 with a maximum of 70,000 gives
        // 70,000.
        const auto count = static_cast<std::size_t>(std::min(maximum, size));
        EXPECT_EQ(read, Bytes(large.begin(), large.begin() + static_cast<std::ptrdiff_t>(count)))
            << expected << " " << maximum;
        // The maximum also bounds the memory held, even when the caller expects three times the
        // real size.
        EXPECT_LE(read.capacity(), static_cast<std::uint64_t>(maximum)) << expected << " " << maximum;
        closeKept(descriptor);
    }
    const auto descriptor = kept(fs_.openRead(big));
    // A bad maximum is refused here as in the plain read, and before the position moves.
    EXPECT_EQ(codeOf([&] { fs_.readExpecting(descriptor, 0, size); }), CoreFileError::unavailable);
    // From the current position on.
    EXPECT_EQ(fs_.read(descriptor, 5), Bytes(large.begin(), large.begin() + 5));
    EXPECT_EQ(fs_.readExpecting(descriptor, size, size - 5), Bytes(large.begin() + 5, large.end()));
}

TEST_F(PosixCoreFileSystemTest, PositionedReadLeavesThePositionAlone) {
    const Bytes large = pattern(3 * 1'048'576 + 17);
    const std::string file = makeFile("big", large);
    const auto descriptor = kept(fs_.openRead(file));
    const std::int64_t offset = 100;
    // A little over two mebibytes from an uneven offset, so the request neither starts nor ends on
    // a round block.
    const std::int64_t count = 2 * 1'048'576 + 5;
    EXPECT_EQ(fs_.read(descriptor, count, offset), Bytes(large.begin() + offset, large.begin() + offset + count));
    // The offset leaves 17 bytes of the file, and they come back although a gibibyte was allowed.
    EXPECT_EQ(fs_.read(descriptor, 1 << 30, 3 * 1'048'576), Bytes(large.end() - 17, large.end()));
    // An offset beyond the end gives nothing and is no error, unlike a negative one.
    EXPECT_TRUE(fs_.read(descriptor, 10, static_cast<std::int64_t>(large.size()) + 5).empty());
    // The first sequential read still begins at byte 0 after all the positioned ones.
    EXPECT_EQ(fs_.read(descriptor, 3), Bytes(large.begin(), large.begin() + 3));

    EXPECT_EQ(codeOf([&] { fs_.read(descriptor, 10, -1); }), CoreFileError::unavailable);
    EXPECT_EQ(codeOf([&] { fs_.read(descriptor, 0, 0); }), CoreFileError::unavailable);
}

// An empty handler has to be installed: an ignored signal would not interrupt the read, and the
// default action would end the process.
void ignoreSignal(int) {}

TEST_F(PosixCoreFileSystemTest, InterruptedReadIsRetried) {
    struct sigaction action {};
    action.sa_handler = ignoreSignal;  // no SA_RESTART: a blocked read comes back with EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    kept(ends[0]);
    kept(ends[1]);

    // The signal is aimed at this thread, since a signal sent to the process might be taken by
    // another one.
    const pthread_t reader = ::pthread_self();
    std::thread interrupter([&] {
        // The first pause gives the read time to block, so that the signal finds it waiting. The
        // second one lets it be called again before data arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const char data[] = "hello";
        // The bytes come with the write end closed right after them. The read asks for up to 100
        // bytes and goes on until the end, so with the pipe left open it would wait for more than
        // the 5.
        EXPECT_EQ(::write(ends[1], data, 5), 5);
        ::close(ends[1]);
    });
    Bytes read;
    EXPECT_NO_THROW(read = fs_.read(ends[0], 100));
    interrupter.join();
    // The thread has closed this end itself, so TearDown must not close the same number again.
    // This waits for the join, after which the thread no longer uses it.
    open_.erase(std::find(open_.begin(), open_.end(), ends[1]));
    EXPECT_EQ(textOf(read), "hello");
    ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(PosixCoreFileSystemTest, WritesTruncatesAndSyncs) {
    const std::string file = path("file");
    const auto descriptor = kept(fs_.createExclusive(file));
    // Writing nothing is allowed and leaves the position alone.
    fs_.write(descriptor, Bytes{});
    fs_.write(descriptor, bytesOf("hello"));
    // Bytes 1 and 2 of "hello" are replaced, which gives "hXYlo". The next write starts at 8,
    // beyond the end at 5, so bytes 5 to 7 become zeros and the file is 9 long.
    fs_.write(descriptor, bytesOf("XY"), 1);
    fs_.write(descriptor, bytesOf("!"), 8);
    EXPECT_EQ(fs_.read(descriptor, 100, 0), bytesOf(std::string("hXYlo\0\0\0!", 9)));
    // The sequential position is where the last sequential write left it.
    fs_.write(descriptor, bytesOf(" world"));
    fs_.sync(descriptor);
    // The sequential position was still 5, so the 6 bytes of " world" cover the three zeros and
    // the "!" and end at 11.
    EXPECT_EQ(fs_.read(descriptor, 100, 0), bytesOf("hXYlo world"));

    EXPECT_EQ(codeOf([&] { fs_.write(descriptor, bytesOf("x"), -1); }), CoreFileError::unavailable);
    EXPECT_EQ(codeOf([&] { fs_.truncate(descriptor, -1); }), CoreFileError::unavailable);
    // Shortens the file to 5 bytes; growing it to 8 afterwards must bring zeros and not the old
    // text.
    fs_.truncate(descriptor, 5);
    EXPECT_EQ(fs_.metadata(descriptor).size, 5);
    fs_.truncate(descriptor, 8);
    EXPECT_EQ(fs_.read(descriptor, 100, 0), bytesOf(std::string("hXYlo\0\0\0", 8)));

    // Large writes go through whole.
    const Bytes large = pattern(5'000'000);
    // One system call may write less than it was given, so the whole block is read back and
    // compared.
    fs_.write(descriptor, large, 1'000);
    EXPECT_EQ(fs_.read(descriptor, 5'000'000, 1'000), large);
}

TEST_F(PosixCoreFileSystemTest, AFullDeviceReportsNoSpace) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // This device refuses each write as if the disk were full, which gives the real error without
    // filling a disk.
    const auto descriptor = kept(fs_.openAppend("/dev/full"));
    EXPECT_EQ(codeOf([&] { fs_.write(descriptor, bytesOf("x")); }), CoreFileError::noSpace);
}

TEST_F(PosixCoreFileSystemTest, OpenAppendCreatesOrAppends) {
    const std::string file = path("log");
    // The first open creates the file for its owner alone; the second one finds it and must keep
    // what it holds.
    auto descriptor = kept(fs_.openAppend(file));
    EXPECT_EQ(permissions(fs_.metadata(file)), 0600u);
    fs_.write(descriptor, bytesOf("one\n"));
    closeKept(descriptor);

    descriptor = kept(fs_.openAppend(file));
    fs_.write(descriptor, bytesOf("two\n"));
    closeKept(descriptor);
    const auto reader = kept(fs_.openRead(file));
    EXPECT_EQ(textOf(fs_.read(reader, 100)), "one\ntwo\n");

    // A log path that turns out to be a link is refused, so nothing is appended to the file it
    // names.
    ASSERT_EQ(::symlink(file.c_str(), path("link").c_str()), 0);
    EXPECT_EQ(codeOf([&] { kept(fs_.openAppend(path("link"))); }), CoreFileError::unavailable);
}

TEST_F(PosixCoreFileSystemTest, LinkRenameAndRemove) {
    const std::string first = makeFile("first", bytesOf("first"));
    const std::string second = makeFile("second", bytesOf("second"));

    // A link never replaces a taken name, whereas the rename further down does.
    EXPECT_EQ(codeOf([&] { fs_.link(first, second); }), CoreFileError::exists);
    fs_.link(first, path("hard"));
    EXPECT_EQ(fs_.metadata(first).links, 2u);
    EXPECT_EQ(fs_.metadata(path("hard")).inode, fs_.metadata(first).inode);

    // The old second is replaced without a question. Its name now leads to the first file, whose
    // content is read to prove it.
    fs_.rename(first, second);
    EXPECT_EQ(codeOf([&] { fs_.metadata(first); }), CoreFileError::notFound);
    const auto reader = kept(fs_.openRead(second));
    EXPECT_EQ(textOf(fs_.read(reader, 100)), "first");
    EXPECT_EQ(codeOf([&] { fs_.rename(path("missing"), path("other")); }), CoreFileError::notFound);

    ASSERT_EQ(::symlink(second.c_str(), path("link").c_str()), 0);
    // The link is removed and the file it names stays.
    fs_.remove(path("link"));
    EXPECT_TRUE(fs_.metadata(second).isRegular());
    fs_.remove(second);
    EXPECT_EQ(codeOf([&] { fs_.metadata(second); }), CoreFileError::notFound);
    EXPECT_EQ(codeOf([&] { fs_.remove(second); }), CoreFileError::notFound);
    fs_.createDirectory(path("folder"));
    // Folders have a call of their own for removal. Here it counts that the call throws and that
    // the folder is still there.
    EXPECT_THROW(fs_.remove(path("folder")), CoreFileError);
    EXPECT_TRUE(fs_.metadata(path("folder")).isDirectory());
}

// The listing opens a descriptor too and counts it. Since this happens in each call, two results
// can be compared, but a single one is not the exact number of files in use.
std::size_t openDescriptors() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// The held descriptors are closed by the release thread; a bounded wait for it.
bool releasedWithin(std::chrono::seconds limit) {
    // Polls until no release is pending. False means that the limit passed, so a stuck release
    // fails the test and does not hang it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (DeferredFileRelease::pending() > 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(PosixCoreFileSystemTest, RemoveFreeingLaterRemovesTheNameAtOnce) {
    const auto large = [&](const std::string& name) {
        const std::string file = makeFile(name, bytesOf("x"));
        // Grows the file to 20 mebibytes without writing them, which makes it large at little cost
        // in time.
        std::filesystem::resize_file(file, 20 * 1'048'576);
        return file;
    };
    const std::string target = large("target");
    // Counted once target exists and before any removal, so the final count must come back to it.
    const std::size_t before = openDescriptors();
    struct Row {
        const char* name;
        std::function<std::string()> make;
    };
    // Each row makes its entry only when it is called, just before the removal, and returns the
    // path to remove.
    const std::vector<Row> rows = {
        {"large file", [&] { return large("large"); }},
        {"small file", [&] { return makeFile("small", bytesOf("small")); }},
        {"link to a large file",
         [&] {
             EXPECT_EQ(::symlink(target.c_str(), path("link").c_str()), 0);
             return path("link");
         }},
        {"pipe, never opened for long",
         [&] {
             EXPECT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
             return path("pipe");
         }},
    };
    for (const Row& row : rows) {
        const std::string made = row.make();
        fs_.removeFreeingLater(made);
        // Checked right after the call: the name must be gone even if the space is freed later.
        EXPECT_EQ(codeOf([&] { fs_.metadata(made); }), CoreFileError::notFound) << row.name;
    }
    EXPECT_EQ(std::filesystem::file_size(target), 20u * 1'048'576) << "a link is never followed";
    EXPECT_EQ(codeOf([&] { fs_.removeFreeingLater(path("missing")); }), CoreFileError::notFound);
    fs_.createDirectory(path("folder"));
    EXPECT_THROW(fs_.removeFreeingLater(path("folder")), CoreFileError);
    EXPECT_TRUE(fs_.metadata(path("folder")).isDirectory());

    // A removal that is refused keeps the file and holds nothing open. The
    // folder is writable by no one, so the refusal holds for its owner too.
    const std::string kept = large("kept");
    // Everyone may read the file, so what stops the removal is the folder, closed to writing
    // below.
    ASSERT_EQ(::chmod(kept.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(root_.c_str(), 0555), 0);
    EXPECT_EQ(runUnprivileged([&] {
                  // Counted inside the child, before and after the refused call. Its result is an
                  // exit code: 0 for a denied removal that left no descriptor open, 1 for anything
                  // else.
                  const std::size_t open = openDescriptors();
                  const CoreFileError::Code code = codeOf([&] { fs_.removeFreeingLater(kept); });
                  return code == CoreFileError::denied && openDescriptors() == open ? 0 : 1;
              }),
              0);
    // Writing is allowed again, since TearDown could not empty the folder otherwise.
    ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);
    EXPECT_TRUE(fs_.metadata(kept).isRegular());

    // The count is compared only once nothing is pending, because a descriptor still held for
    // later release would be counted too.
    ASSERT_TRUE(releasedWithin(testing::generousWait));
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(PosixCoreFileSystemTest, ALocalDisksLockBindsEveryWriterAndNoDescriptorNone) {
    PosixCoreFileSystem files;
    struct Case {
        const char* name;
        std::string folder;
        bool binds;
    };
    const std::vector<Case> cases = {
        {"the test's own disk", root_, true},
        {"memory", "/dev/shm", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A machine without this folder skips the row and not the whole test.
        if (!std::filesystem::is_directory(c.folder)) continue;
        const int descriptor = files.openFolder(c.folder);
        // Kept by hand for TearDown, in the list that kept also uses.
        open_.push_back(descriptor);
        EXPECT_EQ(files.locksBindEveryWriter(descriptor), c.binds);
    }
    // A descriptor that cannot be asked gives false and does not throw, in line with treating any
    // doubt as a shared disk.
    EXPECT_FALSE(files.locksBindEveryWriter(-1));
}

// A shared disk taken for a local one would have its folders settled and its
// temporaries swept by a pid of this machine.
TEST(PosixCoreFileSystemTypes, OnlyLocalFileSystemsSayTheirLocksBindEveryWriter) {
    // The type numbers are passed in directly, so no such disk has to be mounted for the test.
    struct Case {
        const char* name;
        std::uint32_t type;
        bool binds;
    };
    // The answer must rest on an exact match: 0xEF53 binds, and 0xEF54 next to it does not. A new
    // local type therefore needs an entry before its locks are relied on.
    const Case cases[] = {
        {"ext4", 0xEF53, true},
        {"tmpfs", 0x01021994, true},
        {"btrfs", 0x9123683E, true},
        {"xfs", 0x58465342, true},
        {"overlay", 0x794C7630, true},
        {"NFS", 0x6969, false},
        {"SMB", 0x517B, false},
        {"CIFS", 0xFF534D42, false},
        {"SMB2", 0xFE534D42, false},
        {"AFS", 0x5346414F, false},
        {"kAFS", 0x6B414653, false},
        {"Coda", 0x73757245, false},
        {"NCP", 0x564C, false},
        {"9P", 0x01021997, false},
        {"Ceph", 0x00C36400, false},
        {"Lustre", 0x0BD00BD0, false},
        {"GPFS", 0x47504653, false},
        {"GFS2", 0x01161970, false},
        {"OCFS2", 0x7461636F, false},
        {"OrangeFS", 0x20030528, false},
        {"VirtualBox shared folder", 0x786F4256, false},
        {"FUSE", 0x65735546, false},
        // The disks that developers and CI build on.
        {"ZFS", 0x2FC12FC1, true},
        {"F2FS", 0xF2F52010, true},
        {"bcachefs", 0xCA451A4E, true},
        {"ramfs", 0x858458F6, true},
        {"eCryptfs", 0xF15F, true},
        {"exFAT", 0x2011BAB0, true},
        // A type the table does not know may be shared: any doubt is a shared disk.
        {"unknown: zero", 0, false},
        {"unknown: all ones", 0xFFFFFFFF, false},
        {"unknown: one past ext4", 0xEF54, false},
        {"unknown: a network file system newer than the table", 0x4E455746, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PosixCoreFileSystem::locksBindEveryWriterOn(c.type), c.binds);
    }
}

TEST_F(PosixCoreFileSystemTest, RenameAcrossVolumesIsUnavailable) {
    const std::string other = "/dev/shm";
    struct stat status;
    // The test needs two devices, for a rename within one would succeed.
    if (::stat(other.c_str(), &status) != 0 || status.st_dev == fs_.metadata(root_).device ||
        ::access(other.c_str(), W_OK) != 0) {
        GTEST_SKIP() << "no second writable volume";
    }
    const std::string file = makeFile("file", bytesOf("x"));
    // The process number keeps runs at the same time from sharing the name in this common folder.
    const std::string target = other + "/orvane-files-rename-" + std::to_string(::getpid());
    // The port reports the failure and does not fall back to copying.
    EXPECT_EQ(codeOf([&] { fs_.rename(file, target); }), CoreFileError::unavailable);
    ::unlink(target.c_str());
}

TEST_F(PosixCoreFileSystemTest, DirectoriesAreCreatedOwnerOnly) {
    fs_.createDirectory(path("one"));
    EXPECT_EQ(permissions(fs_.metadata(path("one"))), 0700u);
    // createDirectory makes one folder, with its parent already there, and refuses a taken name.
    EXPECT_EQ(codeOf([&] { fs_.createDirectory(path("one")); }), CoreFileError::exists);
    EXPECT_EQ(codeOf([&] { fs_.createDirectory(path("missing/two")); }), CoreFileError::notFound);

    // makeDirectory adds the parents it lacks, all for the owner alone. A folder that exists
    // already is fine, with or without a slash at the end.
    fs_.makeDirectory(path("missing/two"));
    EXPECT_EQ(permissions(fs_.metadata(path("missing"))), 0700u);
    EXPECT_EQ(permissions(fs_.metadata(path("missing/two"))), 0700u);
    fs_.makeDirectory(path("missing/two"));
    fs_.makeDirectory(path("missing/two/"));

    makeFile("file", bytesOf("x"));
    // These failures come as the standard library's exception and not as CoreFileError, so a
    // caller that catches only the latter would miss them.
    EXPECT_THROW(fs_.makeDirectory(path("file")), std::filesystem::filesystem_error);
    EXPECT_THROW(fs_.makeDirectory(path("file/below")), std::filesystem::filesystem_error);

    // This folder still holds two, so it is refused; the inner one has to go first.
    EXPECT_EQ(codeOf([&] { fs_.removeDirectory(path("missing")); }), CoreFileError::unavailable);
    fs_.removeDirectory(path("missing/two"));
    fs_.removeDirectory(path("missing"));
    EXPECT_EQ(codeOf([&] { fs_.metadata(path("missing")); }), CoreFileError::notFound);
}

TEST_F(PosixCoreFileSystemTest, EntriesListEveryNameButTheDots) {
    fs_.createDirectory(path("empty"));
    EXPECT_TRUE(fs_.entries(path("empty")).empty());

    fs_.createDirectory(path("full"));
    makeFile("full/file", bytesOf("x"));
    makeFile("full/.hidden", bytesOf("x"));
    fs_.createDirectory(path("full/folder"));
    ASSERT_EQ(::symlink("nowhere", path("full/link").c_str()), 0);
    // The name is made with the plain system call and holds a byte that is not valid UTF-8.
    const std::string invalid = path("full/bad\xFFname");
    ASSERT_EQ(::close(::open(invalid.c_str(), O_CREAT | O_WRONLY, 0600)), 0);

    auto names = fs_.entries(path("full"));
    // A folder is listed in no set order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    // The bad byte comes back as the replacement character. Such a name can be shown, but it no
    // longer opens the entry it came from.
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "bad\xEF\xBF\xBDname", "file", "folder", "link"}));

    EXPECT_EQ(codeOf([&] { fs_.entries(path("missing")); }), CoreFileError::notFound);
    EXPECT_EQ(codeOf([&] { fs_.entries(path("full/file")); }), CoreFileError::unavailable);

    // A bounded listing gives every name up to its bound, and nothing past it.
    for (const auto& [maximum, listed] :
         std::vector<std::pair<std::size_t, bool>>{{0, false}, {4, false}, {5, true}, {6, true}}) {
        // The folder has five names: a bound of 4 gives no list at all and not the first four,
        // while 5 is just enough.
        const auto bounded = fs_.entriesUpTo(path("full"), maximum);
        EXPECT_EQ(bounded.has_value(), listed) << maximum;
        if (!bounded) continue;
        auto sorted = *bounded;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, names) << maximum;
    }
    // An empty folder fits a bound of 0. The result is a list without names, which is not the same
    // as no list.
    EXPECT_EQ(fs_.entriesUpTo(path("empty"), 0), std::optional(std::vector<std::string>{}));
    EXPECT_EQ(codeOf([&] { fs_.entriesUpTo(path("missing"), 5); }), CoreFileError::notFound);
}

// Counts the directory reads (getdents64) of the calling thread from its
// making to its end, each held by the kernel until it is counted; the
// filter lasts as long as the process, so it wants a process of its own.
class CountedDirectoryReads {
public:
    // refusal_ takes errno right after listener_ is set, which works because the members are
    // declared in that order. The thread inherits the filter, so it must not read folders itself:
    // nobody would answer it.
    CountedDirectoryReads() : listener_(test::holdSystemCall(__NR_getdents64)), refusal_(errno) {
        if (listener_ >= 0) counter_ = std::thread([this] { countUntilStopped(); });
    }
    // The order matters: the flag ends the loop, the join waits for it, and only then is the
    // descriptor closed that the thread was using.
    ~CountedDirectoryReads() {
        stop_ = true;
        if (counter_.joinable()) counter_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    // The thread holds a pointer to this object, so the object must not be copied.
    CountedDirectoryReads(const CountedDirectoryReads&) = delete;
    CountedDirectoryReads& operator=(const CountedDirectoryReads&) = delete;

    // Why the kernel refused the filter; empty once it holds.
    std::string refusal() const {
        return listener_ >= 0 ? std::string()
                              : std::string("the kernel refused the filter: ") + std::strerror(refusal_);
    }
    long count() const { return count_.load(); }

private:
    void countUntilStopped() {
        while (!stop_) {
            // The short wait lets the loop see stop_ again even when no call ever arrives.
            const auto call = test::nextHeld(listener_, std::chrono::milliseconds(50));
            if (!call) continue;
            // Counted before the call is let go, so the count is up to date when the directory
            // read returns to its caller.
            ++count_;
            seccomp_notif_resp goOn{};
            goOn.id = call->id;
            // Tells the kernel to carry out the held call as it was made. The reading thread stays
            // blocked until this reply arrives.
            goOn.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &goOn);
        }
    }

    const int listener_;
    // Has a meaning only when listener_ is negative.
    const int refusal_;
    // Both values are shared between the two threads without a lock, hence atomic.
    std::atomic<bool> stop_{false};
    std::atomic<long> count_{0};
    std::thread counter_;
};

// A folder of 3,000 names of 200 characters, where one directory read yields
// about 140 of them: a bounded listing that read on to the end before it
// refused would make some twenty reads, and one of 100 needs only the first.
// Long names keep the folder small for as many reads. Empty when it went as it should.
std::string aBoundedListingStopsReadingPastItsBound() {
    // Made first, so that the folder's removal is still let through.
    const CountedDirectoryReads reads;
    // Without the filter there is nothing to count, so the reason is returned as the result.
    if (const std::string refusal = reads.refusal(); !refusal.empty()) return refusal;
    const test::TempFolder folder("orvane-files-many");
    const std::string many = (folder / "many").string();
    constexpr int names = 3'000;
    if (::mkdir(many.c_str(), 0700) != 0) return "cannot make the folder";
    const int into = ::open(many.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (into < 0) return "cannot open the folder";
    // Hard links to one file are made in half the time of as many files.
    const auto nameOf = [](int index) {
        std::string name = std::to_string(index);
        // Index 7 becomes "7" and 199 times "n". The digits in front keep the names apart, and
        // each has exactly 200 characters.
        return name + std::string(200 - name.size(), 'n');
    };
    for (int index = 0; index < names; ++index) {
        const std::string name = nameOf(index);
        // Index 0 creates the one real file, and each later index adds a name for it.
        const bool made =
            index == 0 ? ::close(::openat(into, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600)) == 0
                       : ::linkat(into, nameOf(0).c_str(), into, name.c_str(), 0) == 0;
        if (!made) {
            ::close(into);
            return "cannot make name " + std::to_string(index) + ": " + std::strerror(errno);
        }
    }
    ::close(into);
    const PosixCoreFileSystem files;
    // Reads made so far are subtracted, so that earlier ones do not count as the listing's.
    const long start = reads.count();
    if (files.entriesUpTo(many, 100)) return "a folder of 3,000 names was listed within 100";
    const long bounded = reads.count() - start;
    const auto whole = files.entriesUpTo(many, names);
    // What remains after the start and the bounded listing belongs to the whole one. With 3,000
    // names at about 140 for each read that is some 21, well above the 10 asked for; fewer would
    // mean that the comparison shows little.
    const long all = reads.count() - start - bounded;
    if (!whole || whole->size() != static_cast<std::size_t>(names)) return "the whole listing lost names";
    // The first read holds the bound: one more would already read past it.
    if (bounded != 1 || all < 10 * bounded)
        return "the bounded listing made " + std::to_string(bounded) + " directory reads, the whole one " +
               std::to_string(all);
    return {};
}

TEST(PosixCoreFileSystemEntries, ABoundedListingOfAFolderOfVeryManyNamesReadsOnlyItsStart) {
    // In this style the child runs the test program anew and does not go on from a fork of a
    // process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The filter stays in the child and dies with it, so the other tests keep their directory
    // reads. An exit code of 0 stands for a scenario that returned no message.
    EXPECT_EXIT(test::runHeldScenario(aBoundedListingStopsReadingPastItsBound), ::testing::ExitedWithCode(0), "");
}

TEST_F(PosixCoreFileSystemTest, CanonicalPathAndLinkTarget) {
    fs_.makeDirectory(path("real/inner"));
    makeFile("real/inner/file", bytesOf("x"));
    ASSERT_EQ(::symlink(path("real").c_str(), path("alias").c_str()), 0);
    // The temporary folder may itself lie behind a link, so expectations are built on its
    // canonical form and not on root_.
    const std::string canonicalRoot = fs_.canonicalPath(root_);
    EXPECT_EQ(canonicalRoot, std::filesystem::canonical(root_).string());
    EXPECT_EQ(fs_.canonicalPath(path("alias/./inner/../inner/file")), canonicalRoot + "/real/inner/file");
    EXPECT_EQ(codeOf([&] { fs_.canonicalPath(path("alias/missing")); }), CoreFileError::notFound);
    // Paths with no link take a shorter way than those with one: both give
    // what realpath gives, or fail as it does.
    ASSERT_EQ(::symlink("inner/file", path("real/to-file").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", path("real/dangling").c_str()), 0);
    for (const std::string name : {"real", "real/inner", "real/inner/file", "real/", "real//inner", "real/./inner",
                                   "real/inner/..", "alias", "alias/inner/file", "real/to-file", "real/dangling",
                                   "real/missing", "real/inner/file/below", "real/missing/below"}) {
        char* expected = ::realpath(path(name).c_str(), nullptr);
        // Saved at once, before another call can change errno; it is used only when realpath gave
        // null.
        const int expectedError = errno;
        if (expected) {
            EXPECT_EQ(fs_.canonicalPath(path(name)), expected) << name;
            // realpath allocated this text itself, since it was given no buffer, and the caller
            // has to free it.
            std::free(expected);
        } else {
            // The number from realpath goes through the same mapping as the port's own errors, so
            // the codes can be compared.
            EXPECT_EQ(codeOf([&] { fs_.canonicalPath(path(name)); }), CoreFileError::fromErrno(expectedError).code())
                << name;
        }
    }
    EXPECT_EQ(fs_.canonicalPath("/"), "/");

    // The text stored in the link, returned without following it or making it canonical.
    EXPECT_EQ(fs_.linkTarget(path("alias")), path("real"));
    ASSERT_EQ(::symlink("rel\xFF/x", path("odd").c_str()), 0);
    EXPECT_EQ(fs_.linkTarget(path("odd")), "rel\xEF\xBF\xBD/x");
    // The limit is 1,024 bytes. A target one byte longer is refused, not cut, since a shortened
    // path would name something else.
    const std::string longest(1'024, 'a');
    const std::string tooLong(1'025, 'a');
    ASSERT_EQ(::symlink(longest.c_str(), path("longest").c_str()), 0);
    ASSERT_EQ(::symlink(tooLong.c_str(), path("too-long").c_str()), 0);
    EXPECT_EQ(fs_.linkTarget(path("longest")), longest);
    EXPECT_EQ(codeOf([&] { fs_.linkTarget(path("too-long")); }), CoreFileError::unavailable);
    // A folder is no link and a missing path has no entry; the codes keep the two apart.
    EXPECT_EQ(codeOf([&] { fs_.linkTarget(path("real")); }), CoreFileError::unavailable);
    EXPECT_EQ(codeOf([&] { fs_.linkTarget(path("missing")); }), CoreFileError::notFound);
}

TEST_F(PosixCoreFileSystemTest, ProcessSetUpOperations) {
    const std::string file = makeFile("tool", bytesOf("#!/bin/sh\n"));
    const auto descriptor = kept(fs_.openRead(file));
    EXPECT_FALSE(fs_.isExecutable(file));
    // The mode is set through a descriptor opened for reading, which is enough for the owner.
    fs_.setMode(descriptor, 0700);
    EXPECT_EQ(permissions(fs_.metadata(file)), 0700u);
    EXPECT_TRUE(fs_.isExecutable(file));
    // A mode beyond 16 bits is refused, and the next line shows that the old mode was not touched.
    EXPECT_EQ(codeOf([&] { fs_.setMode(descriptor, 0x10000); }), CoreFileError::unavailable);
    EXPECT_EQ(permissions(fs_.metadata(file)), 0700u);
    // A question about a missing, empty or malformed path is answered with false and does not
    // throw.
    EXPECT_FALSE(fs_.isExecutable(path("missing")));
    EXPECT_FALSE(fs_.isExecutable(""));
    // Cut at its zero byte this path would name the tool, which is executable by now, so a plain
    // system call would say yes.
    EXPECT_FALSE(fs_.isExecutable(file + std::string("\0", 1)));

    const auto folder = kept(fs_.openDirectory(root_));
    EXPECT_TRUE(fs_.metadata(folder).isDirectory());
    // A folder's descriptor can be synced like a file's.
    fs_.sync(folder);
    closeKept(folder);
    ASSERT_EQ(::symlink(root_.c_str(), path("folder-link").c_str()), 0);
    EXPECT_EQ(codeOf([&] { kept(fs_.openDirectory(path("folder-link"))); }), CoreFileError::unavailable);
    EXPECT_EQ(codeOf([&] { kept(fs_.openDirectory(file)); }), CoreFileError::unavailable);
    EXPECT_EQ(codeOf([&] { kept(fs_.openDirectory(path("missing"))); }), CoreFileError::notFound);
}

TEST_F(PosixCoreFileSystemTest, CloseReportsABadDescriptor) {
    // Not handed to kept, as the test closes it itself. Nothing is opened between the two closes,
    // so the number is still free at the second one.
    const auto descriptor = fs_.createExclusive(path("file"));
    fs_.close(descriptor);
    EXPECT_EQ(codeOf([&] { fs_.close(descriptor); }), CoreFileError::unavailable);
}

TEST_F(PosixCoreFileSystemTest, RefusedPermissionIsDenied) {
    // Bits that refuse the owner as well as everyone else, so the check holds
    // whether or not the child is the files' owner.
    const std::string secret = makeFile("secret", bytesOf("x"));
    ASSERT_EQ(::chmod(secret.c_str(), 0000), 0);
    fs_.createDirectory(path("closed"));
    // The folder may be written and entered but not read, so listing it is what fails. It is made
    // before root_ loses its write permission, which would stop it from being made at all.
    ASSERT_EQ(::chmod(path("closed").c_str(), 0300), 0);
    ASSERT_EQ(::chmod(root_.c_str(), 0555), 0);

    // Two of these fail on the entry's own bits, openRead and entries; the other three fail
    // because root_ cannot be written.
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"openRead", [&] { fs_.openRead(secret); }},
        {"createExclusive", [&] { fs_.createExclusive(path("new")); }},
        {"createDirectory", [&] { fs_.createDirectory(path("new-folder")); }},
        {"entries", [&] { fs_.entries(path("closed")); }},
        {"remove", [&] { fs_.remove(secret); }},
    };
    for (const auto& [name, operation] : operations) {
        // The child reports by exit status: 0 for denied, 1 for another CoreFileError, 2 when the
        // operation succeeded or threw something else. The comparison is made in the parent, since
        // the child's memory is lost to it.
        const int status = runUnprivileged([&operation = operation] {
            try {
                operation();
            } catch (const CoreFileError& error) {
                return error.code() == CoreFileError::denied ? 0 : 1;
            } catch (...) {
            }
            return 2;
        });
        EXPECT_EQ(status, 0) << name;
    }
    // Restored so that TearDown can list and empty both folders.
    ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(path("closed").c_str(), 0700), 0);
}

}  // namespace
}  // namespace orvane
