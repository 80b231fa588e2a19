/*
 * Builds real files and folders in temporary directories and checks how InstalledAsset
 * fingerprints or refuses them. Expected digests come from the system's sha256sum, so the hashing
 * code is never compared with itself. A folder's digest is the digest of a listing text, which
 * listingLine rebuilds here, while a single file's digest covers its bytes alone. Refusals are
 * compared by their exact reason text through reasonOf. The later tests use a file system with a
 * hook, which changes the disk in the middle of a walk or counts the calls made.
 */
#include "CoreDomain/Speakers/InstalledAsset.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/Speakers/InstalledAssetError.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders first, so a case can name a nested path directly. The stream is a
// temporary that closes at the end of its statement, so the bytes can be read by another process
// as soon as this returns.
void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The digest as the system's own sha256sum prints it for the bytes on stdin.
std::string sha256sum(const std::string& bytes) {
    // The folder must live until the pipe has been read, because the shell opens the file by its
    // path.
    test::TempFolder folder("orvane-sum");
    writeFile(folder / "in", bytes);
    FILE* pipe = ::popen(("sha256sum < '" + (folder / "in").string() + "'").c_str(), "r");
    // Room for 64 hex digits and a terminator. Reading stops after 64 characters, which leaves out
    // the spaces and the dash that sha256sum prints after the digest.
    char line[65] = {};
    const std::size_t got = std::fread(line, 1, 64, pipe);
    ::pclose(pipe);
    return std::string(line, got);
}

// One listing entry is the relative path, a zero byte, 64 hex digits and a line feed. The zero
// byte needs the constructor with a length, since a plain "\0" literal would convert to an empty
// string.
std::string listingLine(const std::string& relative, const std::string& contents) {
    return relative + std::string("\0", 1) + sha256sum(contents) + "\n";
}

// A file of `bytes` zero bytes that takes no room on the disk.
void writeHole(const fs::path& path, off_t bytes) {
    fs::create_directories(path.parent_path());
    // truncate needs an existing file, so an empty one is made first and then stretched to the
    // wanted size.
    std::ofstream(path, std::ios::binary).close();
    ASSERT_EQ(::truncate(path.c_str(), bytes), 0);
}

// sha256sum of `bytes` zero bytes.
std::string zeroSum(std::size_t bytes) {
    // The zeros are streamed through the pipe, so a digest over 268,435,456 bytes needs neither a
    // buffer of that size nor a file.
    FILE* pipe = ::popen(("head -c " + std::to_string(bytes) + " /dev/zero | sha256sum").c_str(), "r");
    char line[65] = {};
    const std::size_t got = std::fread(line, 1, 64, pipe);
    ::pclose(pipe);
    return std::string(line, got);
}

// Gives the reason of an InstalledAssetError, or an empty text when the work went through. An
// exception of another type is not caught and fails the test.
std::string reasonOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const InstalledAssetError& error) {
        return error.reason();
    }
    return "";
}

// One row of the folder table. A row with a listing expects success and leaves the reason empty; a
// row with nullptr for the listing expects a refusal with that reason.
struct TreeCase {
    const char* name;
    // Gets a root that already exists and is empty.
    std::function<void(const fs::path& root)> build;
    // Either the reason of the refusal or the listing text whose digest is expected.
    std::function<std::string()> listing;
    const char* reason;
};

// Runs the whole table through one loop, with a fresh tree for each row.
TEST(InstalledAssetTest, FolderFingerprintsAndRefusals) {
    // Levels 1 to 31 each add "d/", so a file right under this path sits at level 32, the deepest
    // accepted. One more folder "e" puts it at level 33, which is refused. The trailing slash lets
    // the path be joined directly with a file name in the listing.
    const std::string deep = [] {
        std::string path;
        for (int level = 1; level < 32; ++level) path += "d/";
        return path;
    }();
    const TreeCase cases[] = {
        {"one file x", [](const fs::path& root) { writeFile(root / "x", "hello"); },
         [] { return listingLine("x", "hello"); }, ""},
        {"upper case before lower case",
         [](const fs::path& root) {
             // Written in the opposite order to the listing. Names sort by byte value, where "B"
             // (0x42) comes before "a" (0x61), whatever the order of creation or the locale.
             writeFile(root / "a", "1");
             writeFile(root / "B", "2");
         },
         [] { return listingLine("B", "2") + listingLine("a", "1"); }, ""},
        {"a dot sorts before a slash",
         [](const fs::path& root) {
             // The listing sorts whole relative paths, not names folder by folder. A dot is 0x2E
             // and a slash 0x2F, so "a.b" comes before "a/b", although the name "a" alone would
             // sort before "a.b".
             writeFile(root / "a" / "b", "1");
             writeFile(root / "a.b", "2");
         },
         [] { return listingLine("a.b", "2") + listingLine("a/b", "1"); }, ""},
        {"an empty file counts", [](const fs::path& root) { writeFile(root / "empty", ""); },
         [] { return listingLine("empty", ""); }, ""},
        {"space and accented letter pass", [](const fs::path& root) { writeFile(root / "caf\xC3\xA9 one", "x"); },
         [] { return listingLine("caf\xC3\xA9 one", "x"); }, ""},
        {"file at level 32", [deep](const fs::path& root) { writeFile(root / deep / "f", "x"); },
         [deep] { return listingLine(deep + "f", "x"); }, ""},
        {"file at level 33", [deep](const fs::path& root) { writeFile(root / deep / "e" / "f", "x"); }, nullptr,
         "Installed asset directory nesting is too deep."},
        {"only an empty subfolder", [](const fs::path& root) { fs::create_directories(root / "sub"); }, nullptr,
         "Installed asset directory is empty."},
        {"link to a file inside",
         [](const fs::path& root) {
             // The link points to a file of the same tree, so a link is refused even when its
             // target would have been hashed anyway.
             writeFile(root / "f", "x");
             fs::create_symlink(root / "f", root / "link");
         },
         nullptr, "Installed assets require canonical absolute paths."},
        {"link to a folder inside",
         [](const fs::path& root) {
             writeFile(root / "sub" / "f", "x");
             fs::create_directory_symlink(root / "sub", root / "z");
         },
         nullptr, "Installed assets require canonical absolute paths."},
        {"second hard link inside the tree",
         [](const fs::path& root) {
             // Both names lie inside the tree and share one file, whose link count is then 2.
             writeFile(root / "f", "x");
             fs::create_hard_link(root / "f", root / "g");
         },
         nullptr, "Installed asset is too large, contains too many files, or is hard-linked."},
        {"line feed in a name", [](const fs::path& root) { writeFile(root / "a\nb", "x"); }, nullptr,
         "Installed asset name is invalid."},
        {"right-to-left mark in a name", [](const fs::path& root) { writeFile(root / "a\xE2\x80\x8F", "x"); }, nullptr,
         "Installed asset name is invalid."},
        // Two halves of 268,435,456 bytes: the whole tree may hold 536,870,912.
        {"a tree of exactly 536,870,912 bytes",
         [](const fs::path& root) {
             writeHole(root / "a", 268'435'456);
             writeHole(root / "b", 268'435'456);
         },
         [] {
             // Both halves are the same run of zeros, so one digest serves both listing lines.
             const std::string half = zeroSum(268'435'456);
             return "a" + std::string("\0", 1) + half + "\nb" + std::string("\0", 1) + half + "\n";
         },
         ""},
        {"one byte more",
         [](const fs::path& root) {
             // 268,435,456 + 268,435,457 = 536,870,913, one byte over what the whole tree may
             // hold.
             writeHole(root / "a", 268'435'456);
             writeHole(root / "b", 268'435'457);
         },
         nullptr, "Installed asset is too large, contains too many files, or is hard-linked."},
        {"zero-width joiner in a name",
         [](const fs::path& root) {
             // The literal is split because a hex escape swallows every hex digit after it: with
             // "b" attached, \x8D would be read as \x8Db.
             writeFile(root /
                           "a\xE2\x80\x8D"
                           "b",
                       "x");
         },
         nullptr, "Installed asset name is invalid."},
    };
    PosixCoreFileSystem fileSystem;
    for (const TreeCase& row : cases) {
        SCOPED_TRACE(row.name);
        test::TempFolder folder("orvane-asset");
        // The temporary folder may itself be reached through a link, which hash would refuse, so
        // its path is resolved first and the tree is placed below it.
        const std::string root = fileSystem.canonicalPath(folder.path().string()) + "/tree";
        fs::create_directory(root);
        row.build(root);
        // An empty std::function is false, which sends the refusal rows to the other branch.
        if (row.listing) {
            const InstalledAssetDigest digest = InstalledAsset::hash(root, fileSystem);
            EXPECT_EQ(digest.sha256, sha256sum(row.listing()));
        } else {
            EXPECT_EQ(reasonOf([&] { InstalledAsset::hash(root, fileSystem); }), row.reason);
        }
    }
}

// Checks single files, then how verify tells files from folders and a wrong kind from a changed
// fingerprint.
TEST(InstalledAssetTest, FileFingerprintIsThePlainDigestAndCountsBytes) {
    PosixCoreFileSystem fileSystem;
    test::TempFolder folder("orvane-asset");
    const std::string root = fileSystem.canonicalPath(folder.path().string());
    const std::string contents(200'000, 'q');
    writeFile(root + "/helper", contents);
    const InstalledAssetDigest digest = InstalledAsset::hash(root + "/helper", fileSystem);
    // Compares digest, byte count and file count together: a single file counts as 1 file, and its
    // name plays no part in the digest.
    EXPECT_EQ(digest, (InstalledAssetDigest{sha256sum(contents), 200'000, 1}));
    // The flag says whether a folder is expected. With false the file passes and the digest comes
    // back; with true the same file is of the wrong kind.
    EXPECT_EQ(InstalledAsset::verify({root + "/helper", digest.sha256}, false, fileSystem), digest);
    EXPECT_EQ(reasonOf([&] {
                  InstalledAsset::verify({root + "/helper", digest.sha256}, true, fileSystem);
              }),
              "Installed asset has the wrong kind.");
    writeFile(root + "/models/m", "x");
    // The folder's own correct fingerprint is used, so the kind is the one thing wrong in the next
    // check.
    const std::string folderPrint = InstalledAsset::hash(root + "/models", fileSystem).sha256;
    EXPECT_EQ(reasonOf([&] {
                  InstalledAsset::verify({root + "/models", folderPrint}, false, fileSystem);
              }),
              "Installed asset has the wrong kind.");
    // Here the kind is right and the fingerprint is well formed, but it belongs to the other
    // asset, so the comparison of digests is what fails.
    EXPECT_EQ(reasonOf([&] {
                  InstalledAsset::verify({root + "/models", digest.sha256}, true, fileSystem);
              }),
              "Installed asset fingerprint changed.");
    // The root itself given through a link.
    fs::create_directory_symlink(root + "/models", root + "/linked");
    EXPECT_EQ(reasonOf([&] { InstalledAsset::hash(root + "/linked", fileSystem); }),
              "Installed assets require canonical absolute paths.");
    // A trailing slash names the same folder but is not the canonical spelling, so it is refused
    // like a link.
    EXPECT_EQ(reasonOf([&] { InstalledAsset::hash(root + "/models/", fileSystem); }),
              "Installed assets require canonical absolute paths.");
    // A second link outside the tree still counts.
    fs::create_hard_link(root + "/models/m", root + "/outside");
    // The walk of models never meets the other name. It can tell only from the link count of m,
    // which is now 2.
    EXPECT_EQ(reasonOf([&] { InstalledAsset::hash(root + "/models", fileSystem); }),
              "Installed asset is too large, contains too many files, or is hard-linked.");
}

TEST(InstalledAssetTest, FileCountLimit) {
    PosixCoreFileSystem fileSystem;
    test::TempFolder folder("orvane-asset");
    const std::string root = fileSystem.canonicalPath(folder.path().string());
    // 10,000 files over two folders (each folder may list at most 10,000 names).
    for (int i = 0; i < 10'000; ++i) writeFile(root + (i < 5'000 ? "/a/" : "/b/") + std::to_string(i), "");
    const InstalledAssetDigest digest = InstalledAsset::hash(root, fileSystem);
    EXPECT_EQ(digest.files, 10'000);
    EXPECT_EQ(digest.bytes, 0);
    // File number 10,001 lies in the root, so no single folder comes near its own limit and the
    // total is what refuses the tree.
    writeFile(root + "/c", "");
    EXPECT_EQ(reasonOf([&] { InstalledAsset::hash(root, fileSystem); }),
              "Installed asset is too large, contains too many files, or is hard-linked.");
}

// The hook runs inside the file system calls of the walk itself, so each change lands at a known
// step without a second thread or any waiting.
TEST(InstalledAssetTest, ChangesDuringTheWalkAreRefused) {
    test::DelegatingFileSystem fileSystem;
    test::TempFolder folder("orvane-asset");
    const std::string root = fileSystem.canonicalPath(folder.path().string());
    writeFile(root + "/tree/f", std::string(100'000, 'a'));

    // Appended to between two reads.
    bool appended = false;
    fileSystem.hook = [&](const std::string& operation, const std::string&) {
        // The flag limits the append to the first read; without it the file would grow at each
        // read.
        if (operation == "read" && !appended) {
            appended = true;
            std::ofstream(root + "/tree/f", std::ios::app) << "more";
        }
    };
    EXPECT_EQ(reasonOf([&] { InstalledAsset::hash(root + "/tree", fileSystem); }),
              "Installed asset changed while hashing.");

    // Touched between its metadata check and its opening.
    fileSystem.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "openRead" && target == root + "/tree/f") {
            // Sets access and modification time to one second after the epoch. Size and contents
            // stay as they were, so the metadata alone gives the change away.
            struct timespec times[2] = {{1, 0}, {1, 0}};
            ::utimensat(AT_FDCWD, target.c_str(), times, 0);
        }
    };
    EXPECT_EQ(reasonOf([&] { InstalledAsset::hash(root + "/tree", fileSystem); }),
              "Installed asset changed while opening.");

    // A new entry appears in a folder while its children are visited.
    fileSystem.hook = [&](const std::string& operation, const std::string& target) {
        // The check for g makes the entry appear once. The file f is left untouched, so it is the
        // folder's own change that must be noticed.
        if (operation == "openRead" && target == root + "/tree/f" && !fs::exists(root + "/tree/g"))
            writeFile(root + "/tree/g", "x");
    };
    EXPECT_EQ(reasonOf([&] { InstalledAsset::hash(root + "/tree", fileSystem); }),
              "Installed asset changed while hashing.");
}

TEST(InstalledAssetTest, MalformedFingerprintIsRefusedWithoutTouchingTheDisk) {
    test::DelegatingFileSystem fileSystem;
    int calls = 0;
    // Counts each operation that reaches the file system, so that the final zero proves the form
    // is checked before any access.
    fileSystem.hook = [&](const std::string&, const std::string&) { ++calls; };
    const std::string upper(64, 'A');
    // Each row breaks one rule and keeps the other half well formed: upper-case hex digits, 63
    // digits in place of 64, a relative path, and a doubled slash.
    for (const InstalledAssetFingerprint& print : {InstalledAssetFingerprint{"/opt/helper", upper},
                                                   InstalledAssetFingerprint{"/opt/helper", std::string(63, 'a')},
                                                   InstalledAssetFingerprint{"relative/helper", std::string(64, 'a')},
                                                   InstalledAssetFingerprint{"/opt//helper", std::string(64, 'a')}}) {
        EXPECT_EQ(reasonOf([&] { InstalledAsset::verify(print, false, fileSystem); }),
                  "Installed asset fingerprint is invalid.");
    }
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace orvane
