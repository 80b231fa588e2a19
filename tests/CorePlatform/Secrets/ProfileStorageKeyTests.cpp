/*
 * Runs the shared sealing contract over keys kept in a profile folder, then checks what that
 * contract cannot see: modes, owners, leftover files and races between key makers. Several tests
 * seal once so that a key file exists, restrict it, and then ask a newly built source over the
 * same folder. The error code matters throughout: with an absent key unsealing is unreadable,
 * while a key that exists but is refused or out of reach makes it unavailable.
 */
#include "CoreDomain/Log/CoreLog.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Secrets/ProfileStorageKey.hpp"
#include "CorePlatform/Secrets/UnavailableStorageKey.hpp"
#include "SealingContract.hpp"
#include "SecretsTestSupport.hpp"
#include "support/BoundedWaits.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::shared_ptr<const CoreProcessFileSystem> posix() { return std::make_shared<PosixCoreFileSystem>(); }

// lstat reports a symbolic link's own mode, not its target's. The mask keeps the set-id and sticky
// bits, so equality with 0700 also proves those clear. A path that cannot be examined gives 0.
unsigned modeOf(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777u;
}

// The umask cuts down the mode given to open, and an existing file ignores it, so fchmod sets it
// exactly. A failed ASSERT returns from this helper only; the calling test runs on.
void writeFile(const std::string& path, const Bytes& bytes, mode_t mode = 0600) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(::write(descriptor, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::fchmod(descriptor, mode);
    ::close(descriptor);
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Every test of the contract gets a new profile of its own.
KeyStore profileStore() {
    // Both lambdas share this list, which grows with each fresh call and keeps the earlier
    // folders, so one test can hold two stores at once. Reopen goes to the newest folder and needs
    // a fresh call before it, as back() on an empty list is undefined.
    auto folders = std::make_shared<std::vector<std::unique_ptr<TemporaryFolder>>>();
    auto reopen = [folders] {
        return std::make_shared<ProfileStorageKey>(folders->back()->path() + "/secrets", posix());
    };
    return KeyStore{"ProfileFile",
                    [folders, reopen]() -> std::shared_ptr<CoreStorageKeySource> {
                        folders->push_back(std::make_unique<TemporaryFolder>());
                        return reopen();
                    },
                    reopen};
}

INSTANTIATE_TEST_SUITE_P(ProfileStorageKey, SealingContract, ::testing::Values(profileStore()),
                         [](const auto& info) { return info.param.name; });

class ProfileStorageKeyTest : public ::testing::Test {
protected:
    TemporaryFolder profile_;
    std::string secrets_ = profile_.path() + "/secrets";
    std::string keyPath_ = secrets_ + "/storage-key";
    CoreSealer sealer_{std::make_shared<ProfileStorageKey>(secrets_, posix())};
};

TEST_F(ProfileStorageKeyTest, UnsealingWithoutAKeyFileIsUnreadableAndCreatesNothing) {
    const Bytes foreign = CoreSealer(std::make_shared<ProfileStorageKey>(profile_.path() + "/other", posix()))
                              .seal(bytesOf("abc"), CoreSecretPurpose::customAIKey);
    EXPECT_EQ(sealErrorOf([&] { sealer_.unseal(foreign, CoreSecretPurpose::customAIKey); }), CoreSealError::unreadable);
    EXPECT_FALSE(fs::exists(secrets_));
}

TEST_F(ProfileStorageKeyTest, TheFirstSealCreatesAPrivateFolderAndKeyFileAndNoTemporaryFile) {
    sealer_.seal(bytesOf("abc"), CoreSecretPurpose::customAIKey);
    EXPECT_EQ(modeOf(secrets_), 0700u);
    EXPECT_EQ(modeOf(keyPath_), 0600u);
    EXPECT_EQ(readFile(keyPath_).size(), 32u);
    EXPECT_EQ(namesIn(secrets_), std::set<std::string>{"storage-key"});
    // A second source, without leave to create a key, must return exactly the raw bytes in the
    // file.
    const CoreStorageKey key = *ProfileStorageKey(secrets_, posix()).key(false);
    EXPECT_EQ(readFile(keyPath_), Bytes(key.begin(), key.end()));
}

TEST_F(ProfileStorageKeyTest, AnExistingOpenFolderIsClosedToTheOwner) {
    ASSERT_EQ(::mkdir(secrets_.c_str(), 0755), 0);
    ::chmod(secrets_.c_str(), 0755);
    sealer_.seal(bytesOf("abc"), CoreSecretPurpose::customAIKey);
    EXPECT_EQ(modeOf(secrets_), 0700u);
}

TEST_F(ProfileStorageKeyTest, AKeyFileThatIsNotExactly32BytesOfARegularFileIsUnavailable) {
    struct Case {
        const char* name;
        std::function<void(const std::string& secrets, const std::string& key)> make;
    };
    // Sizes 31 and 33 sit on either side of the one accepted size. writeFile leaves mode 0600, so
    // permissions cannot cause these refusals.
    const std::vector<Case> cases{
        {"31 bytes", [](auto&, auto& key) { writeFile(key, Bytes(31, 7)); }},
        {"33 bytes", [](auto&, auto& key) { writeFile(key, Bytes(33, 7)); }},
        {"empty", [](auto&, auto& key) { writeFile(key, Bytes{}); }},
        {"a folder", [](auto&, auto& key) { ASSERT_EQ(::mkdir(key.c_str(), 0700), 0); }},
        {"a symbolic link to a good key",
         [](auto& secrets, auto& key) {
             // The target has 32 bytes and mode 0600, so it would pass under the key's own name;
             // only the link can be the cause.
             writeFile(secrets + "/elsewhere", Bytes(32, 7));
             ASSERT_EQ(::symlink((secrets + "/elsewhere").c_str(), key.c_str()), 0);
         }},
    };
    // A malformed blob would be refused as unreadable before the key is asked for, so a properly
    // sealed one is made elsewhere.
    const Bytes blob = CoreSealer(std::make_shared<ProfileStorageKey>(profile_.path() + "/other", posix()))
                           .seal(bytesOf("abc"), CoreSecretPurpose::customAIKey);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder profile;
        const std::string secrets = profile.path() + "/secrets";
        ASSERT_EQ(::mkdir(secrets.c_str(), 0700), 0);
        c.make(secrets, secrets + "/storage-key");
        const std::set<std::string> before = namesIn(secrets);
        const CoreSealer sealer(std::make_shared<ProfileStorageKey>(secrets, posix()));
        // Sealing may create a key when there is none, so unavailable here shows that a bad file
        // is not taken for an absent one.
        EXPECT_EQ(sealErrorOf([&] { sealer.seal(bytesOf("abc"), CoreSecretPurpose::customAIKey); }),
                  CoreSealError::unavailable);
        EXPECT_EQ(sealErrorOf([&] { sealer.unseal(blob, CoreSecretPurpose::customAIKey); }),
                  CoreSealError::unavailable);
        // Never overwritten, and nothing left behind.
        EXPECT_EQ(namesIn(secrets), before);
    }
}

// Reads what the log writer wrote while `work` ran.
std::string logOf(const std::function<void()>& work) {
    // Nothing reads the pipe until work has ended. Non-blocking mode makes a write to a full pipe
    // fail instead of hanging the test.
    int pipe[2];
    EXPECT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
    const int previous = CoreLog::redirect(pipe[1]);
    work();
    // The previous descriptor goes back before the pipe is closed, so that the log is not left
    // pointing at a closed descriptor.
    CoreLog::redirect(previous);
    ::close(pipe[1]);
    std::string text;
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::read(pipe[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(count));
    ::close(pipe[0]);
    return text;
}

TEST_F(ProfileStorageKeyTest, AKeyFileOthersMayReadOrWriteIsRefusedAndLoggedWithoutTheKey) {
    sealer_.seal(bytesOf("abc"), CoreSecretPurpose::customAIKey);
    const CoreStorageKey key = *ProfileStorageKey(secrets_, posix()).key(false);
    // Each mode adds a single bit to 0600: group read, other read, group write, other write. One
    // such bit must be enough for a refusal.
    for (const mode_t mode : {0640, 0604, 0620, 0602}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(keyPath_.c_str(), mode), 0);
        // A new source for each mode keeps an earlier answer from being reused. It is asked with
        // leave to create, yet must not replace the file.
        ProfileStorageKey source(secrets_, posix());
        const std::string log =
            logOf([&] { EXPECT_EQ(sealErrorOf([&] { source.key(true); }), CoreSealError::unavailable); });
        EXPECT_NE(log.find("\"event\":\"secrets_storage_key_refused\""), std::string::npos) << log;
        EXPECT_EQ(log.find(hexOf(key)), std::string::npos);
        EXPECT_EQ(log.find(std::string(key.begin(), key.end())), std::string::npos);
        EXPECT_EQ(readFile(keyPath_).size(), 32u);
    }
    // Mode 0400 lacks even owner write and is still accepted. The same key coming back shows that
    // the refusals left its bytes alone.
    ASSERT_EQ(::chmod(keyPath_.c_str(), 0400), 0);
    EXPECT_EQ(hexOf(*ProfileStorageKey(secrets_, posix()).key(false)), hexOf(key));
}

TEST_F(ProfileStorageKeyTest, AKeyFileOwnedBySomeoneElseIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    sealer_.seal(bytesOf("abc"), CoreSecretPurpose::customAIKey);
    ASSERT_EQ(::chown(keyPath_.c_str(), 65534, 65534), 0);
    // Root can read the file whoever owns it, so the refusal comes from the ownership check and
    // not from a failed read.
    ProfileStorageKey source(secrets_, posix());
    const std::string log =
        logOf([&] { EXPECT_EQ(sealErrorOf([&] { source.key(false); }), CoreSealError::unavailable); });
    EXPECT_NE(log.find("\"reason\":\"owner\""), std::string::npos) << log;
}

// Runs `work` in a child process as the unprivileged user; returns its exit status.
int asNobody(const std::function<int()>& work) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. Status 90 marks a failed drop. _exit skips destructors, so the child does not
        // delete the parent's temporary folders.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        ::_exit(work());
    }
    int status = 0;
    EXPECT_TRUE(testing::reapedWithin(pid, &status, "the unprivileged child to end", testing::childRunWait));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(ProfileStorageKeyTest, AFolderTheUserMayNotEnterIsUnavailableNotMissing) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
    sealer_.seal(bytesOf("abc"), CoreSecretPurpose::customAIKey);
    const Bytes blob = sealer_.seal(bytesOf("abc"), CoreSecretPurpose::customAIKey);
    // mkdtemp made the outer folder 0700. Opening it to 0755 lets the child through, so the 0700
    // secrets folder inside is what stops it.
    ASSERT_EQ(::chmod(profile_.path().c_str(), 0755), 0);
    // Expectations recorded in a child do not reach the parent's results, so each failure has its
    // own status: 1 and 3 mean that unseal or seal went through, 2 and 4 that it threw another
    // code.
    const int status = asNobody([&] {
        const CoreSealer sealer(std::make_shared<ProfileStorageKey>(secrets_, posix()));
        try {
            sealer.unseal(blob, CoreSecretPurpose::customAIKey);
            return 1;
        } catch (const CoreSealError& error) {
            if (error.code() != CoreSealError::unavailable) return 2;
        }
        try {
            sealer.seal(bytesOf("abc"), CoreSecretPurpose::customAIKey);
            return 3;
        } catch (const CoreSealError& error) {
            if (error.code() != CoreSealError::unavailable) return 4;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(namesIn(secrets_), std::set<std::string>{"storage-key"});
}

TEST_F(ProfileStorageKeyTest, ThreadsAndSourcesMakingAKeyAtOnceAllGetOneKey) {
    // Separate sources have separate locks, so they race on the link as
    // processes would.
    std::vector<std::shared_ptr<ProfileStorageKey>> sources;
    for (int index = 0; index < 8; ++index) sources.push_back(std::make_shared<ProfileStorageKey>(secrets_, posix()));
    std::vector<std::string> keys(16);
    std::vector<std::thread> threads;
    // With 8 sources and 16 threads, the remainder gives each source two threads: 0 and 8 share
    // source 0. That exercises the lock within a source as well as the race between sources. Each
    // thread writes its own preallocated element, so the vector needs no lock.
    for (std::size_t index = 0; index < keys.size(); ++index) {
        threads.emplace_back([&, index] { keys[index] = hexOf(*sources[index % sources.size()]->key(true)); });
    }
    for (auto& thread : threads) thread.join();
    for (const std::string& key : keys) EXPECT_EQ(key, keys.front());
    EXPECT_EQ(namesIn(secrets_), std::set<std::string>{"storage-key"});
}

TEST_F(ProfileStorageKeyTest, ProcessesSealingAtOnceEndWithOneKey) {
    const std::vector<std::string> keys = raceKeyMakers(6, {"profile", secrets_});
    ASSERT_EQ(keys.size(), 6u);
    // 32 bytes print as 64 hex digits. Checking the length keeps equal but empty or broken outputs
    // from passing as agreement.
    for (const std::string& key : keys) EXPECT_EQ(key.size(), 64u) << key;
    for (const std::string& key : keys) EXPECT_EQ(key, keys.front());
    EXPECT_EQ(hexOf(*ProfileStorageKey(secrets_, posix()).key(false)), keys.front());
    EXPECT_EQ(namesIn(secrets_), std::set<std::string>{"storage-key"});
}

TEST(UnavailableStorageKey, FailsEverySealAndEveryUnsealOfAWellFormedBlob) {
    TemporaryFolder profile;
    const Bytes blob = CoreSealer(std::make_shared<ProfileStorageKey>(profile.path() + "/secrets", posix()))
                           .seal(bytesOf("abc"), CoreSecretPurpose::customAIKey);
    const CoreSealer sealer(std::make_shared<UnavailableStorageKey>());
    EXPECT_EQ(sealErrorOf([&] { sealer.seal(Bytes{}, CoreSecretPurpose::customAIKey); }), CoreSealError::unavailable);
    EXPECT_EQ(sealErrorOf([&] { sealer.unseal(blob, CoreSecretPurpose::customAIKey); }), CoreSealError::unavailable);
    // A blob that is not one of ours is refused before any key is asked for.
    EXPECT_EQ(sealErrorOf([&] { sealer.unseal(Bytes(32, 0), CoreSecretPurpose::customAIKey); }),
              CoreSealError::unreadable);
}

}  // namespace
}  // namespace orvane
