/*
 * Checks that a recording manifest is replaced as a whole or not at all, and that a damaged one is
 * moved aside with its bytes intact. Each test works in its own temporary folder and compares the
 * names in it with an exact set, so a stray temporary file fails the test. Most faults come from
 * real conditions, such as a missing folder or a directory in the target's place; a failing folder
 * flush is simulated by the fsync below, switched through failFolderFlushes.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "RecordingCore/AtomicManifest.hpp"
#include "RecordingCore/RecordingError.hpp"
#include "RecordingCore/RecordingJSON.hpp"
#include "RecordingCore/RecordingValidation.hpp"
#include "RecordingFixtures.hpp"
#include "support/Unprivileged.hpp"

// A disk that refuses to flush folders, when a test asks for it: this binary's
// fsync stands in front of the C library's.
namespace {
// Atomic because fsync may run on any thread that writes a manifest. It outlives the test that
// sets it, so that test must reset it.
std::atomic<bool> failFolderFlushes{false};
}

extern "C" int fsync(int descriptor) {
    using Sync = int (*)(int);
    // RTLD_NEXT finds the definition after this one in search order; a plain call to fsync would
    // come back here and recurse.
    static const Sync next = reinterpret_cast<Sync>(::dlsym(RTLD_NEXT, "fsync"));
    struct stat status;
    // Ordinary files still flush normally, so a write gets as far as its folder flush before
    // anything fails.
    if (failFolderFlushes.load() && ::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
        errno = EIO;
        return -1;
    }
    return next(descriptor);
}

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace orvane::testing;
namespace A = OrvaneAtomicManifest;

class AtomicManifestTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "recording-XXXXXX").string();
        // mkdtemp replaces the six X in place, so pattern must be writable and holds the real path
        // afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    static void put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
        return out;
    }

    // Gives the case of the recording error that action throws; other exceptions pass through and
    // fail the test. If nothing is thrown, the fallback recordingNotFound matches no expectation
    // in these tests, so the comparison fails as well.
    static OrvaneRecordingError::Case errorOf(const std::function<void()>& action) {
        try {
            action();
        } catch (const OrvaneRecordingError& error) {
            return error.errorCase();
        }
        ADD_FAILURE() << "no recording error";
        return OrvaneRecordingError::Case::recordingNotFound;
    }

    // Drops the error category and keeps the number, which is compared as an errno value. The
    // fallback is 0, which no test here expects.
    static std::errc systemErrorOf(const std::function<void()>& action) {
        try {
            action();
        } catch (const std::system_error& error) {
            return static_cast<std::errc>(error.code().value());
        }
        ADD_FAILURE() << "no system error";
        return std::errc{};
    }

    fs::path folder;
};

TEST_F(AtomicManifestTest, OnlyExactJsonExtensionsAreWritten) {
    const OrvanePersistedRecording recording = activeRecording();
    for (const char* name : {"recording.JSON", "recording", "recording.json.tmp", "recording.jsonx", "json"}) {
        EXPECT_EQ(errorOf([&] { A::write(recording, folder / name); }),
                  OrvaneRecordingError::Case::recordingDataInvalid)
            << name;
    }
    EXPECT_TRUE(names().empty());

    // The name is checked before encoding: a record that cannot be encoded still
    // fails with the name error.
    OrvanePersistedRecording broken = recording;
    broken.transcription().setProgress(std::numeric_limits<double>::infinity());
    EXPECT_EQ(errorOf([&] { A::write(broken, folder / "recording.JSON"); }),
              OrvaneRecordingError::Case::recordingDataInvalid);

    A::write(recording, folder / "anything.else.json");
    EXPECT_EQ(read(folder / "anything.else.json"), OrvaneRecordingJSON::string(recording));
}

TEST_F(AtomicManifestTest, WriteReplacesTheWholeFileAndLeavesNoTemporaryFile) {
    const fs::path target = folder / "recording.json";
    // The old content is long so that an overwrite in place without truncation would leave x bytes
    // behind the closing brace.
    put(target, std::string(10'000, 'x'));
    OrvanePersistedRecording recording = completedRecording(3);
    A::write(recording, target);
    const std::string written = read(target);
    EXPECT_EQ(written, OrvaneRecordingJSON::string(recording));
    EXPECT_EQ(written.front(), '{');
    EXPECT_EQ(written.back(), '}');
    // audioBytes comes first in the text although the fixture passes the file name first, so key
    // order does not follow the constructor. The unset message is left out, not written as null.
    EXPECT_LT(written.find("\"audioBytes\""), written.find("\"audioFile\""));
    EXPECT_EQ(written.find("message"), std::string::npos);
    EXPECT_EQ(OrvaneRecordingJSON::decoder().decode<OrvanePersistedRecording>(written), recording);
    EXPECT_EQ(names(), std::set<std::string>{"recording.json"});
}

TEST_F(AtomicManifestTest, FailedWritesKeepThePreviousDocument) {
    const fs::path target = folder / "recording.json";
    put(target, "previous");
    OrvanePersistedRecording broken = activeRecording();
    // NaN has no JSON form, so encoding fails, and the target must not have been touched by then.
    broken.transcription().setProgress(std::numeric_limits<double>::quiet_NaN());
    EXPECT_THROW(A::write(broken, target), OrvaneRecordingEncodingError);
    EXPECT_EQ(read(target), "previous");

    EXPECT_EQ(systemErrorOf([&] { A::write(activeRecording(), folder / "missing" / "recording.json"); }),
              std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(folder / "missing"));
    EXPECT_EQ(names(), std::set<std::string>{"recording.json"});
}

TEST_F(AtomicManifestTest, WriteWithoutPermissionFailsAndChangesNothing) {
    // Root ignores permission bits, so the write has to run as another user, and switching to one
    // takes root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
    const fs::path target = folder / "recording.json";
    put(target, "previous");
    // mkdtemp creates the folder with mode 0700. With 0755 the other user can enter it but not
    // create a file there, so EACCES comes from the write itself and not from reaching the folder.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    const int status = testing::runUnprivileged([&] {
        try {
            A::write(activeRecording(), target);
        } catch (const std::system_error& error) {
            // Exit codes: 0 for the expected EACCES, 3 for another system error, 1 for a write
            // that went through.
            return error.code().value() == EACCES ? 0 : 3;
        }
        return 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read(target), "previous");
    EXPECT_EQ(names(), std::set<std::string>{"recording.json"});
}

TEST_F(AtomicManifestTest, ReadersNeverSeeAPartialDocument) {
    const fs::path target = folder / "recording.json";
    OrvanePersistedRecording small = activeRecording();
    OrvanePersistedRecording large = completedRecording(2);
    large.transcription().setMessage(std::string(200'000, 'm'));
    const std::string smallText = OrvaneRecordingJSON::string(small);
    const std::string largeText = OrvaneRecordingJSON::string(large);
    A::write(small, target);

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        // Each pass opens the path anew and must get one of the two texts complete; an empty, cut
        // or mixed read counts as torn.
        while (!done) {
            const std::string bytes = read(target);
            if (bytes != smallText && bytes != largeText) ++torn;
        }
    });
    std::thread other([&] {
        for (int i = 0; i < 50; ++i) A::write(small, target);
    });
    // This thread and other write to the same target at once, so their temporary files must not
    // collide either.
    for (int i = 0; i < 50; ++i) A::write(large, target);
    other.join();
    // The reader stops on done alone, so done is set once both writers have finished and before
    // the reader is joined; joining first would hang.
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(names(), std::set<std::string>{"recording.json"});
}

// Any name the file system takes can be a target: the temporary name does
// not grow with it.
TEST_F(AtomicManifestTest, LongTargetNamesAreWritten) {
    for (const std::size_t length : {std::size_t{214}, std::size_t{255}}) {
        // Five characters go to .json, so the whole name has exactly length characters. 255 bytes
        // is the usual Linux limit for one name, and a temporary name made by adding a suffix to
        // it would be refused.
        const std::string name = std::string(length - 5, 'm') + ".json";
        A::write(activeRecording(), folder / name);
        EXPECT_EQ(read(folder / name), OrvaneRecordingJSON::string(activeRecording())) << length;
        EXPECT_EQ(names(), std::set<std::string>{name}) << length;
        // Removed so that the next round's set of names holds one entry again.
        fs::remove(folder / name);
    }
}

// A write that fails after its temporary file exists leaves no trace of it.
TEST_F(AtomicManifestTest, AFailedRenameRemovesTheTemporaryFile) {
    // A folder with something in it cannot be replaced by a file.
    const fs::path target = folder / "recording.json";
    fs::create_directory(target);
    put(target / "inside", "kept");
    EXPECT_EQ(systemErrorOf([&] { A::write(activeRecording(), target); }), std::errc::is_a_directory);
    EXPECT_EQ(names(), std::set<std::string>{"recording.json"});
    EXPECT_EQ(read(target / "inside"), "kept");
}

// Once the new document is in place the write has happened: a failing flush
// of the folder is logged, and the caller hears success, so it never writes
// again what is already written.
TEST_F(AtomicManifestTest, AFailedFolderFlushAfterTheRenameIsLoggedNotThrown) {
    const fs::path target = folder / "recording.json";
    put(target, "previous");
    const int log = ::memfd_create("stderr", MFD_CLOEXEC);
    ASSERT_GE(log, 0);
    const int standardError = ::dup(STDERR_FILENO);
    ::dup2(log, STDERR_FILENO);
    failFolderFlushes = true;
    // The outcome is stored, not asserted on the spot, so that the flag and stderr are back to
    // normal before a check reports or an exception leaves the test.
    bool threw = false;
    try {
        A::write(completedRecording(2), target);
    } catch (...) {
        threw = true;
    }
    failFolderFlushes = false;
    ::dup2(standardError, STDERR_FILENO);
    ::close(standardError);
    EXPECT_FALSE(threw);
    EXPECT_EQ(read(target), OrvaneRecordingJSON::string(completedRecording(2)));
    EXPECT_EQ(names(), std::set<std::string>{"recording.json"});
    char buffer[512] = {};
    // pread at offset 0 reads from the start although logging has moved the shared offset to the
    // end.
    const ssize_t count = ::pread(log, buffer, sizeof buffer - 1, 0);
    ::close(log);
    const std::string logged(buffer, count > 0 ? static_cast<std::size_t>(count) : 0);
    // errno 5 is the EIO set by fsync above. Comparing the whole text also proves that exactly one
    // line was logged.
    EXPECT_EQ(logged, "{\"event\":\"recording_manifest_flush_failed\",\"level\":\"warning\",\"errno\":5}\n");
}

TEST_F(AtomicManifestTest, RetainingADamagedManifestMovesItAsideUnderANewName) {
    const fs::path manifest = folder / "recording.json";
    put(manifest, "{damaged");
    const fs::path first = A::retainCorruptRecording(manifest);
    put(manifest, "{damaged again");
    const fs::path second = A::retainCorruptRecording(manifest);

    EXPECT_NE(first, second);
    for (const fs::path& moved : {first, second}) {
        EXPECT_EQ(moved.parent_path(), folder);
        const std::string name = moved.filename().string();
        // 18 characters of prefix, 36 of UUID and 5 of .json make 59.
        EXPECT_EQ(name.size(), 59u);
        EXPECT_EQ(name.rfind("recording-corrupt-", 0), 0u);
        EXPECT_EQ(moved.extension(), ".json");
        const std::string uuid = name.substr(18, 36);
        EXPECT_EQ(OrvaneRecordingValidation::canonicalUUID(uuid), uuid);
        // Index 14 is the first digit of the third group, where a UUID states its version; 4 means
        // random.
        EXPECT_EQ(uuid[14], '4');
    }
    EXPECT_EQ(read(first), "{damaged");
    EXPECT_EQ(read(second), "{damaged again");
    // recording.json is absent from the set, so the file was moved, not copied.
    EXPECT_EQ(names(), (std::set<std::string>{first.filename().string(), second.filename().string()}));
}

TEST_F(AtomicManifestTest, RetentionRefusesOtherNamesAndReportsAMissingManifest) {
    put(folder / "other.json", "{}");
    EXPECT_EQ(errorOf([&] { A::retainCorruptRecording(folder / "other.json"); }),
              OrvaneRecordingError::Case::recordingDataInvalid);
    // One letter in another case is enough for a refusal.
    EXPECT_EQ(errorOf([&] { A::retainCorruptRecording(folder / "Recording.json"); }),
              OrvaneRecordingError::Case::recordingDataInvalid);
    EXPECT_EQ(names(), std::set<std::string>{"other.json"});
    EXPECT_EQ(systemErrorOf([&] { A::retainCorruptRecording(folder / "recording.json"); }),
              std::errc::no_such_file_or_directory);
    EXPECT_EQ(names(), std::set<std::string>{"other.json"});
}

}  // namespace
}  // namespace orvane
