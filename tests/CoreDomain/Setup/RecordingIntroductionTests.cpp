/*
 * Drives the introduction methods of a SetupHandler over a temporary profile folder and compares
 * the replies with the bytes on disk. A missing file reads as not dismissed, while a file or
 * folder that cannot be accepted reads as dismissed yet makes a dismissal fail. The handler's file
 * work goes through a delegating file system whose hook sees each operation by name, which lets a
 * test count file creations.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CoreDomain/Setup/OnboardingError.hpp"
#include "CoreDomain/Setup/SetupHandler.hpp"
#include "CoreDomain/Setup/SetupTestSupport.hpp"
#include "CoreJS/MutexLock.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"

namespace orvane::setup_tests {

const std::string notRemembered = std::string("error -32000 ") + OnboardingError::introductionNotRemembered;

struct IntroductionFixture : ::testing::Test {
    test::TempFolder folder{"orvane-introduction"};
    fs::path profile = folder / "profile";
    fs::path file = profile / "recording-setup-introduction.json";
    std::shared_ptr<test::DelegatingFileSystem> port = std::make_shared<test::DelegatingFileSystem>();
    // Built last because it takes the profile path and the port. The profile folder itself is not
    // created here, so a test starts with nothing saved unless it makes the folder.
    SetupHandler handler{profile.string(), port, [] { return std::int64_t{0}; }};

    std::string call(const std::string& method) { return invoke(handler, method); }
};

TEST_F(IntroductionFixture, ADismissalWritesTheExactFileOnce) {
    EXPECT_EQ(call("setup.recordingIntroduction.get"), R"({"dismissed":false})");
    EXPECT_EQ(call("setup.recordingIntroduction.dismiss"), "{}");
    EXPECT_EQ(slurp(file), "{\"schemaVersion\":1,\"introductionDismissed\":true}\n");
    // The 49 bytes are 48 of JSON and the closing newline, so a change in spacing or line ending
    // shows up here too.
    EXPECT_EQ(fs::file_size(file), 49u);
    EXPECT_EQ(call("setup.recordingIntroduction.get"), R"({"dismissed":true})");

    int creations = 0;
    // Set only after the first dismissal, so the count covers the repeat alone: an already
    // dismissed introduction is answered without creating a file again.
    port->hook = [&](const std::string& operation, const std::string&) { creations += operation == "createExclusive"; };
    EXPECT_EQ(call("setup.recordingIntroduction.dismiss"), "{}");
    EXPECT_EQ(creations, 0);
}

TEST_F(IntroductionFixture, ReadsAcceptOnlyTheDismissalAndCountFailuresAsDismissed) {
    struct Case {
        const char* name;
        std::string bytes;
        bool readable;
    };
    // The two padded rows pin the size limit from both sides: the same valid JSON is taken at 512
    // bytes and refused at 513.
    const std::vector<Case> cases = {
        {"reversed with spaces", " { \"introductionDismissed\" : true ,\n \"schemaVersion\" : 1 } ", true},
        {"512 bytes", padded(R"({"schemaVersion":1,"introductionDismissed":true})", 512), true},
        {"not dismissed", R"({"schemaVersion":1,"introductionDismissed":false})", false},
        {"513 bytes", padded(R"({"schemaVersion":1,"introductionDismissed":true})", 513), false},
        {"a third member", R"({"schemaVersion":1,"introductionDismissed":true,"x":0})", false},
        {"not JSON", "dismissed", false},
    };
    fs::create_directories(profile);
    for (const Case& test : cases) {
        put(file, test.bytes);
        RecordingIntroductionStore store(profile.string(), port);
        if (test.readable) {
            {
                // The store is read with its lock held, and the block releases it before the
                // handler goes to the same file.
                MutexLock guard(store.lock());
                EXPECT_TRUE(store.read()) << test.name;
            }
            EXPECT_EQ(call("setup.recordingIntroduction.dismiss"), "{}") << test.name;
        } else {
            {
                MutexLock guard(store.lock());
                EXPECT_THROW(store.read(), CoreFileError) << test.name;
            }
            EXPECT_EQ(call("setup.recordingIntroduction.dismiss"), notRemembered) << test.name;
        }
        EXPECT_EQ(call("setup.recordingIntroduction.get"), R"({"dismissed":true})") << test.name;
        // Holds for both outcomes: a good file is not rewritten in the standard form, and a bad
        // one is not repaired or replaced.
        EXPECT_EQ(slurp(file), test.bytes) << test.name;
    }
}

TEST_F(IntroductionFixture, AProfileThatIsNotAFolderCannotRememberTheDismissal) {
    fs::create_directories(folder / "real");
    // The link leads to a usable folder, so a write that followed it would succeed and leave a
    // file in "real".
    fs::create_directory_symlink(folder / "real", profile);
    EXPECT_EQ(call("setup.recordingIntroduction.get"), R"({"dismissed":true})");
    EXPECT_EQ(call("setup.recordingIntroduction.dismiss"), notRemembered);
    EXPECT_TRUE(names(folder / "real").empty());
}

}  // namespace orvane::setup_tests
