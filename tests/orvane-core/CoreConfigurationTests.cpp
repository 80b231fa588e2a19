/*
 * Checks how CoreConfiguration::parse turns a command line into settings. One table pairs accepted
 * argument lists with the profile, identity, recording fixture, keychain flag and build they must
 * give; the other holds command lines that must throw CoreConfigurationError. The lists leave out
 * the program name, and each row is parsed on its own with no shared state, so the order of rows
 * does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane-core/CoreConfiguration.hpp"

namespace orvane {
namespace {

using Arguments = std::vector<std::string>;

TEST(CoreConfigurationTest, AcceptedCommandLines) {
    // Sixty-four characters is the longest build accepted; the refusal table has one of 65.
    const std::string build64(64, '9');
    struct Case {
        Arguments arguments;
        std::string profile;
        CoreHelloIdentity identity;
        std::optional<std::string> fixture;
        bool keychain;
        std::string build;
    };
    // The rows show that options may come in any order and what an absent one means: no fixture,
    // no keychain and build "0.0.0". The row with all the options pairs its fixture with the
    // development identity, since production refuses one.
    const Case cases[] = {
        {{"--profile", "/p", "--identity", "production"}, "/p", CoreHelloIdentity::production, {}, false, "0.0.0"},
        {{"--identity", "development", "--profile", "/a b/ç"},
         "/a b/ç",
         CoreHelloIdentity::development,
         {},
         false,
         "0.0.0"},
        {{"--build", "Az09+-.", "--secrets", "keychain", "--recording-fixture", "/fixture", "--identity", "development",
          "--profile", "/p"},
         "/p",
         CoreHelloIdentity::development,
         "/fixture",
         true,
         "Az09+-."},
        {{"--profile", "/p", "--identity", "production", "--build", build64},
         "/p",
         CoreHelloIdentity::production,
         {},
         false,
         build64},
        // A value that looks like an option is still a value.
        {{"--profile", "/--identity", "--identity", "production"},
         "/--identity",
         CoreHelloIdentity::production,
         {},
         false,
         "0.0.0"},
    };
    for (const auto& c : cases) {
        CoreConfiguration configuration = CoreConfiguration::parse(c.arguments);
        EXPECT_EQ(configuration.profile, c.profile);
        EXPECT_EQ(configuration.identity, c.identity);
        EXPECT_EQ(configuration.recordingFixture, c.fixture);
        EXPECT_EQ(configuration.keychain, c.keychain);
        EXPECT_EQ(configuration.build, c.build);
    }
}

TEST(CoreConfigurationTest, RefusedCommandLines) {
    // The embedded NUL needs the explicit length of 4: from the plain literal the string would end
    // at "/p", which is a valid profile. Other rows stay close to an accepted one, with a relative
    // path, a capital in the identity or a repeated option.
    const Arguments refused[] = {
        {},
        {"--profile", "/p"},
        {"--identity", "development", "--build", "1"},
        {"--profile", "p", "--identity", "development"},
        {"--profile", "", "--identity", "development"},
        {"--profile", std::string("/p\0q", 4), "--identity", "development"},
        {"--profile", "/p", "--identity", "staging"},
        {"--profile", "/p", "--identity", "Development"},
        {"--profile", "/p", "--profile", "/q", "--identity", "development"},
        {"--profile", "/p", "--identity", "development", "--foo", "x"},
        {"--profile", "/p", "--identity", "development", "--build"},
        {"--profile", "/p", "--identity", "production", "--recording-fixture", "/f"},
        {"--profile", "/p", "--identity", "development", "--recording-fixture", "f"},
        {"--profile", "/p", "--identity", "development", "--secrets", "file"},
        {"--profile", "/p", "--identity", "development", "--build", ""},
        {"--profile", "/p", "--identity", "development", "--build", std::string(65, '1')},
        {"--profile", "/p", "--identity", "development", "--build", "1/2"},
        {"--profile", "/p", "--identity", "development", "--build", "1 2"},
        {"--profile", "/p", "--identity", "development", "--build", "1.0_beta"},
        {"--profile", "/p", "--identity", "development", "--build", "1", "--secrets", "keychain", "--recording-fixture",
         "/f", "--build", "2"},
        {"--prepare-profile", "--app-data", "/tmp", "--build", "1"},
    };
    for (const auto& arguments : refused) {
        std::string shown;
        // Brackets make empty words visible in a failure: an empty build shows as [--build][].
        for (const auto& word : arguments) shown += "[" + word + "]";
        EXPECT_THROW(CoreConfiguration::parse(arguments), CoreConfigurationError) << shown;
    }
}

}  // namespace
}  // namespace orvane
