#include <gtest/gtest.h>

#include <fstream>

#include "AccountClientDescription.hpp"
#include "CoreDomain/Account/AccountConfiguration.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace account_configuration_tests {

std::string developmentHost(const std::string& label = "orvane-test") {
    return label + std::string(AccountConfiguration::developmentHostSuffix());
}

// A description that passes, as the development file or as a production one.
JSValue description(bool development) {
    return development
               ? test::accountClientDescription("development", "https://" + developmentHost(), "orvane_desktop-01")
               : test::accountClientDescription("production", "https://id.example.com", "orvane_desktop-01");
}

JSValue with(JSValue value, const std::string& key, std::optional<JSValue> member) {
    value.object()->set(key, std::move(member));
    return value;
}

JSValue scopes(std::initializer_list<JSValue> items) { return JSValue(JSValue::Array(items)); }

struct DescriptionCase {
    std::string name;
    bool development;
    std::string key;
    std::optional<JSValue> member;
    // The issuer kept, or none when the description is refused.
    std::optional<std::string> issuer;
};

TEST(AccountConfiguration, ChecksEveryRuleOfTheDescription) {
    const std::string host = developmentHost();
    const std::string devIssuer = "https://" + host;
    const std::vector<DescriptionCase> cases = {
        {"development as given", true, "provider", JSValue("clerk"), devIssuer},
        {"production as given", false, "provider", JSValue("clerk"), "https://id.example.com"},
        {"extra key in development", true, "extra", JSValue(1), devIssuer},
        {"extra key in production", false, "extra", JSValue(1), std::nullopt},
        {"production environment in development file", true, "environment", JSValue("production"), std::nullopt},
        {"another provider", true, "provider", JSValue("auth0"), std::nullopt},
        {"publicClient as text", true, "publicClient", JSValue("true"), std::nullopt},
        {"publicClient as number", true, "publicClient", JSValue(1), std::nullopt},
        {"pkce missing", true, "pkceRequired", std::nullopt, std::nullopt},
        {"plain challenge", true, "codeChallengeMethod", JSValue("plain"), std::nullopt},
        {"no consent screen", true, "consentScreen", JSValue(false), std::nullopt},
        {"redirect with port", true, "registeredRedirectUri", JSValue("http://127.0.0.1:80/callback"), std::nullopt},
        {"client id of 7 bytes", true, "clientId", JSValue("abcdefg"), std::nullopt},
        {"client id of 8 bytes", true, "clientId", JSValue("abcd-_01"), devIssuer},
        {"client id of 128 bytes", true, "clientId", JSValue(std::string(128, 'a')), devIssuer},
        {"client id of 129 bytes", true, "clientId", JSValue(std::string(129, 'a')), std::nullopt},
        {"client id with a dot", true, "clientId", JSValue("orvane.desktop"), std::nullopt},
        {"scopes repeated", true, "scopes", scopes({"email", "email", "profile"}), std::nullopt},
        {"scopes with a fourth", true, "scopes", scopes({"email", "offline_access", "profile", "openid"}),
         std::nullopt},
        {"scopes with a number", true, "scopes", scopes({"email", "offline_access", JSValue(3)}), std::nullopt},
        {"openid for profile", true, "scopes", scopes({"email", "offline_access", "openid"}), std::nullopt},
        {"scopes in another order", true, "scopes", scopes({"profile", "email", "offline_access"}), devIssuer},
        {"issuer with 443 and slash", true, "issuer", JSValue(devIssuer + ":443/"), devIssuer},
        {"issuer with another port", true, "issuer", JSValue(devIssuer + ":8443"), std::nullopt},
        {"issuer with a path", true, "issuer", JSValue(devIssuer + "/v1"), std::nullopt},
        {"issuer with a query", true, "issuer", JSValue(devIssuer + "/?a=1"), std::nullopt},
        {"issuer with an empty query", true, "issuer", JSValue(devIssuer + "?"), std::nullopt},
        {"issuer with a user", true, "issuer", JSValue("https://ana@" + host), std::nullopt},
        {"issuer ending in #", true, "issuer", JSValue(devIssuer + "/#"), devIssuer},
        {"issuer over http", true, "issuer", JSValue("http://" + host), std::nullopt},
        {"issuer not text", true, "issuer", JSValue(1), std::nullopt},
        {"host is the suffix alone", true, "issuer",
         JSValue("https://" + std::string(AccountConfiguration::developmentHostSuffix()).substr(1)), std::nullopt},
        {"host with two labels", true, "issuer", JSValue("https://a." + host), std::nullopt},
        {"host with an underscore", true, "issuer", JSValue("https://" + developmentHost("orvane_test")), std::nullopt},
        {"host in upper case", true, "issuer", JSValue("https://" + developmentHost("ORVANE-TEST")), devIssuer},
        {"host of another domain", true, "issuer", JSValue("https://orvane-test.example.com"), std::nullopt},
        {"production issuer that differs", false, "issuer", JSValue("https://other.example.com"), std::nullopt},
    };
    for (const DescriptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const JSValue value = with(description(c.development), c.key, c.member);
        const std::optional<AccountConfig> config =
            c.development ? AccountConfiguration::development(value)
                          : AccountConfiguration::production(value, std::string("https://id.example.com"));
        ASSERT_EQ(config.has_value(), c.issuer.has_value());
        if (config) {
            EXPECT_EQ(config->issuer, *c.issuer);
            EXPECT_TRUE(AccountConfig::validated(*config) == *config);
        }
    }
    EXPECT_FALSE(AccountConfiguration::production(description(false), std::nullopt));
    EXPECT_FALSE(AccountConfiguration::development(JSValue(JSValue::Array{})));
    EXPECT_FALSE(AccountConfiguration::development(std::nullopt));
    // Kept in the order of the file.
    const auto kept = AccountConfiguration::development(
        with(description(true), "scopes", scopes({"profile", "email", "offline_access"})));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->scopes, (std::vector<std::string>{"profile", "email", "offline_access"}));
    EXPECT_EQ(kept->clientId, "orvane_desktop-01");
}

class AccountDevelopmentFile : public ::testing::Test {
protected:
    std::string workspace() const { return folder.path().string(); }
    std::filesystem::path file() const { return folder.path() / std::string(AccountConfiguration::developmentFile); }
    void writeFile(const std::string& bytes) const {
        std::filesystem::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << bytes;
    }
    // The description padded with spaces to exactly `size` bytes.
    static std::string padded(std::size_t size) {
        std::string text = description(true).compact();
        text.append(size - text.size(), ' ');
        return text;
    }

    test::TempFolder folder{"orvane-account-config"};
    PosixCoreFileSystem fileSystem;
};

TEST_F(AccountDevelopmentFile, ReadsOnlyARegularFileWithinTheLimit) {
    EXPECT_FALSE(AccountConfiguration::readDevelopment(workspace(), fileSystem)) << "no file";
    std::filesystem::create_directories(file());
    EXPECT_FALSE(AccountConfiguration::readDevelopment(workspace(), fileSystem)) << "a folder in its place";
    std::filesystem::remove(file());

    writeFile(padded(16'384));
    EXPECT_TRUE(AccountConfiguration::readDevelopment(workspace(), fileSystem));
    EXPECT_FALSE(AccountConfiguration::readDevelopment("relative/workspace", fileSystem));
    writeFile(padded(16'385));
    EXPECT_FALSE(AccountConfiguration::readDevelopment(workspace(), fileSystem));
}

TEST_F(AccountDevelopmentFile, RefusesAFileThatGrowsAfterItsSizeWasChecked) {
    writeFile(padded(16'384));
    test::DelegatingFileSystem growing;
    growing.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "openRead" && target == file().string()) std::ofstream(file(), std::ios::app) << ' ';
    };
    EXPECT_FALSE(AccountConfiguration::readDevelopment(workspace(), growing));
    // The descriptor was closed: nothing of the file stays open.
    int open = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == file()) ++open;
    }
    EXPECT_EQ(open, 0);
}

TEST_F(AccountDevelopmentFile, RepairsInvalidUTF8AndGoesOnChecking) {
    std::string text = with(description(true), "note", JSValue("x")).compact();
    text.replace(text.find("\"x\""), 3, "\"\xFF\xFE\"");
    writeFile(text);
    EXPECT_TRUE(AccountConfiguration::readDevelopment(workspace(), fileSystem));
    // A repaired text that no longer matches is refused by the checks, not by the decoder.
    std::string broken = description(true).compact();
    broken.replace(broken.find("\"clerk\""), 7, "\"cl\xFFrk\"");
    writeFile(broken);
    EXPECT_FALSE(AccountConfiguration::readDevelopment(workspace(), fileSystem));
}

}  // namespace account_configuration_tests
}  // namespace orvane
