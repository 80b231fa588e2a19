#include <gtest/gtest.h>

#include "CoreDomain/Generation/CodexDiscovery.hpp"
#include "CoreDomain/Generation/CodexEnvironment.hpp"
#include "CoreDomain/Generation/CodexPaths.hpp"
#include "CoreDomain/Generation/CodexRuntimeError.hpp"
#include "CoreDomain/Generation/CodexRuntimePreparer.hpp"
#include "CorePlatform/Processes/PosixChildProcessLauncher.hpp"
#include "ToolFixtures.hpp"
#include "support/DelegatingFileSystem.hpp"

namespace orvane {
namespace codexdiscoverytest {

using namespace tooltest;

TEST(CodexPaths, JoinAndResolveAreLexical) {
    EXPECT_EQ(CodexPaths::join({"/a/", "", "b/../c"}), "/a/c");
    EXPECT_EQ(CodexPaths::join({"a", "b/"}), "/a/b/");
    EXPECT_EQ(CodexPaths::join({"/", ".."}), "/");
    EXPECT_EQ(CodexPaths::resolve("/a/./b/../../c"), "/c");
    EXPECT_EQ(CodexPaths::resolve("/../x//y/"), "/x/y");
    EXPECT_EQ(CodexPaths::parent("/a/b"), "/a");
    EXPECT_EQ(CodexPaths::parent("/a"), "/");
    EXPECT_EQ(CodexPaths::parent("a"), ".");
}

TEST(CodexEnvironment, SearchDirectoriesKeepAbsoluteDistinctEntriesUpTo64) {
    const std::string path = "/usr/bin::bin:/usr/bin:/opt/x";
    EXPECT_EQ(CodexEnvironment::searchDirectories(&path), (std::vector<std::string>{"/usr/bin", "/opt/x"}));
    EXPECT_TRUE(CodexEnvironment::searchDirectories(nullptr).empty());
    std::string many;
    std::vector<std::string> first;
    for (int i = 0; i < 70; ++i) {
        many += (i ? ":" : "") + std::string("/d") + std::to_string(i);
        if (i < 64) first.push_back("/d" + std::to_string(i));
    }
    EXPECT_EQ(CodexEnvironment::searchDirectories(&many), first);
    const std::string withNul = std::string("/a\0b:/c", 7);
    EXPECT_EQ(CodexEnvironment::searchDirectories(&withNul), std::vector<std::string>{"/c"});
    // Only NUL is refused here: another control character passes.
    const std::string control = "/a\tb";
    EXPECT_EQ(CodexEnvironment::searchDirectories(&control), std::vector<std::string>{"/a\tb"});
}

TEST(CodexHost, TemporaryDirectoryTable) {
    const struct {
        std::map<std::string, std::string> environment;
        std::string expected;
    } rows[] = {
        {{{"TMP", "/x/"}}, "/x"},
        {{}, "/tmp"},
        {{{"TMPDIR", ""}, {"TMP", ""}, {"TEMP", "/t"}}, "/t"},
        {{{"TMPDIR", "/"}}, "/"},
        {{{"TMPDIR", "/a//"}, {"TMP", "/b"}}, "/a/"},
    };
    for (const auto& row : rows) {
        CodexHost host;
        host.environment = row.environment;
        EXPECT_EQ(host.temporaryDirectory(), row.expected);
    }
}

TEST(CodexHost, StandardOnLinuxSupportsTheDesktopWithoutMacLookups) {
    const CodexHost host = CodexHost::standard(AnalysisPlatform{false, std::nullopt, true}, {{"HOME", ""}}, "/home/u");
    EXPECT_FALSE(host.isMacOS);
    EXPECT_TRUE(host.isArm64);
    EXPECT_TRUE(host.supportedDesktop);
    EXPECT_TRUE(host.fixedExecutables.empty());
    EXPECT_EQ(host.applicationDirectories, (std::vector<std::string>{"/home/u/Applications", "/Applications"}));
    const CodexHost mac = CodexHost::standard(AnalysisPlatform{true, 25, true}, {{"HOME", "relative"}}, "/home/u");
    EXPECT_EQ(mac.fixedExecutables, (std::vector<std::string>{"/opt/homebrew/bin/codex", "/usr/local/bin/codex"}));
    EXPECT_EQ(mac.applicationDirectories, std::vector<std::string>{"/Applications"});
}

class CodexDiscoveryTest : public ::testing::Test {
protected:
    test::TempFolder folder{"codex-discovery"};
    PosixCoreFileSystem fileSystem;

    CodexHost hostWithPath(const std::string& path) {
        CodexHost host;
        host.supportedDesktop = true;
        host.environment = {{"PATH", path}};
        return host;
    }

    // A bundle folder with the plain CLI and, optionally, a packaged one with its manifest.
    fs::path makeBundle(const std::string& name, bool plain, const std::string& manifest) {
        const fs::path app = folder.path() / "Apps" / name;
        fs::create_directories(app / "Contents/Resources");
        if (plain) installTool(app / "Contents/Resources", "codex", "orvane-fake-codex");
        if (!manifest.empty()) {
            const fs::path cli = app / "Contents/Resources/codex-cli";
            fs::create_directories(cli / "CodexCLI.app/Contents/MacOS");
            writeText(cli / "codex-package.json", manifest);
            installTool(cli / "CodexCLI.app/Contents/MacOS", "codex", "orvane-fake-codex");
        }
        return app;
    }

    CodexHost macHost() {
        CodexHost host = hostWithPath("");
        host.isMacOS = true;
        host.isArm64 = true;
        host.applicationDirectories = {(folder.path() / "Apps").string()};
        return host;
    }
};

const char* const codexGoodManifest =
    R"({"layoutVersion":1,"variant":"codex","entrypoint":"bin/codex","target":"aarch64-apple-darwin"})";

TEST_F(CodexDiscoveryTest, SearchPathSkipsUnusableCandidatesAndRecordsALinkAsListed) {
    const fs::path real = folder.path() / "real";
    installTool(real, "codex", "orvane-fake-codex");
    fs::create_directories(folder.path() / "dir/codex");
    installTool(folder.path() / "noexec", "codex", "orvane-fake-codex", "{}", 0644);
    fs::create_directories(folder.path() / "link");
    fs::create_symlink(real / "codex", folder.path() / "link/codex");
    const std::string path = (folder.path() / "missing").string() + ":" + (folder.path() / "dir").string() + ":" +
                             (folder.path() / "noexec").string() + ":" + (folder.path() / "link").string();
    const CodexHost host = hostWithPath(path);
    EXPECT_EQ(CodexDiscovery({fileSystem, host}).find(), (folder.path() / "link/codex").string());
}

TEST_F(CodexDiscoveryTest, AHostOtherThanMacLooksAtThePathOnly) {
    makeBundle("Codex.app", true, "");
    CodexHost host = macHost();
    host.isMacOS = false;
    host.fixedExecutables = {installTool(folder.path() / "fixed", "codex", "orvane-fake-codex")};
    EXPECT_EQ(CodexDiscovery({fileSystem, host}).find(), std::nullopt);
    host.isMacOS = true;
    EXPECT_EQ(CodexDiscovery({fileSystem, host}).find(), host.fixedExecutables[0]);
}

TEST_F(CodexDiscoveryTest, MacBundlesOfOtherNamesAreNeverSearched) {
    const fs::path other = makeBundle("Other.app", true, codexGoodManifest);
    const CodexHost host = macHost();
    const CodexDiscovery discovery{fileSystem, host};
    EXPECT_EQ(discovery.find(), std::nullopt);
    EXPECT_EQ(discovery.relocated((other / "Contents/Resources/codex").string()), std::nullopt);
    const fs::path codex = makeBundle("Codex.app", true, "");
    EXPECT_EQ(discovery.find(), (codex / "Contents/Resources/codex").string());
}

TEST_F(CodexDiscoveryTest, PackageManifestRules) {
    const CodexHost host = macHost();
    const CodexDiscovery discovery{fileSystem, host};
    const std::string good = codexGoodManifest;
    std::string padded = good;
    padded.insert(padded.size() - 1, std::string(4097 - good.size(), ' '));
    ASSERT_EQ(padded.size(), 4097u);
    std::string fits = good;
    fits.insert(fits.size() - 1, std::string(4096 - good.size(), ' '));
    const struct {
        std::string manifest;
        bool found;
    } rows[] = {
        {good, true},
        {fits, true},
        {padded, false},
        {"\xEF\xBB\xBF" + good, false},
        {R"({"layoutVersion":1,"variant":"codex","entrypoint":"bin/codex","target":"x86_64-apple-darwin"})", false},
        {R"({"layoutVersion":"1","variant":"codex","entrypoint":"bin/codex","target":"aarch64-apple-darwin"})", false},
        {"[]", false},
    };
    int index = 0;
    for (const auto& row : rows) {
        const fs::path app = makeBundle("P" + std::to_string(index++) + ".app", false, row.manifest);
        const auto found = discovery.packaged(app.string());
        EXPECT_EQ(found.has_value(), row.found) << row.manifest.substr(0, 40);
        if (found) {
            EXPECT_EQ(*found, (app / "Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex").string());
        }
    }
}

TEST_F(CodexDiscoveryTest, ACandidateLinkingOutOfItsBundleIsNotUsable) {
    const fs::path app = makeBundle("Codex.app", false, "");
    const std::string outside = installTool(folder.path() / "outside", "codex", "orvane-fake-codex");
    fs::create_symlink(outside, app / "Contents/Resources/codex");
    const CodexHost host = macHost();
    EXPECT_TRUE(CodexDiscovery({fileSystem, host}).appCandidates(app.string()).empty());
}

// Selection record beside the profile folder.
class CodexSelectionTest : public CodexDiscoveryTest {
protected:
    test::DelegatingFileSystem ports;
    PosixChildProcessLauncher launcher;
    CodexProfile profile{(folder.path() / "settings/codex-connection").string(), false};
    fs::path record() const { return folder.path() / "settings/codex-installation/selection.json"; }

    void SetUp() override { fs::create_directories(folder.path() / "settings/codex-connection"); }

    CodexRuntimePreparer preparer(const CodexHost& host) const { return CodexRuntimePreparer{ports, launcher, host}; }
};

TEST_F(CodexSelectionTest, TheFirstOperationPinsTheFoundInstallation) {
    const std::string codex = installTool(folder.path() / "bin", "codex", "orvane-fake-codex");
    const CodexHost host = hostWithPath((folder.path() / "bin").string());
    EXPECT_EQ(preparer(host).selectedInstallation(profile, ports.userID()), codex);
    EXPECT_EQ(readText(record()), R"({"schemaVersion":1,"executable":")" + codex + R"("})");
    EXPECT_EQ(modeOf(record()), 0600u);
    EXPECT_EQ(modeOf(record().parent_path()), 0700u);
    // Another installation appearing first on the path changes nothing.
    const std::string other = installTool(folder.path() / "other", "codex", "orvane-fake-codex");
    const CodexHost moved = hostWithPath((folder.path() / "other").string() + ":" + (folder.path() / "bin").string());
    EXPECT_EQ(preparer(moved).selectedInstallation(profile, ports.userID()), codex);
}

TEST_F(CodexSelectionTest, NothingFoundIsNotInstalled) {
    const CodexHost host = hostWithPath((folder.path() / "empty").string());
    try {
        preparer(host).selectedInstallation(profile, ports.userID());
        FAIL();
    } catch (const CodexRuntimeError& error) {
        EXPECT_EQ(error, CodexRuntimeError(
                             CodexRuntimeError::Reason::notInstalled,
                             "Codex was not found. Install the official Codex CLI separately, then check again."));
    }
    EXPECT_FALSE(fs::exists(record()));
}

TEST_F(CodexSelectionTest, BadRecordsAreRefusedAndLeftUnchanged) {
    const CodexHost host = hostWithPath("");
    const struct {
        std::string text;
        mode_t mode;
    } rows[] = {
        {R"({"schemaVersion":1,"executable":"/usr/bin/codex","extra":1})", 0600},
        {R"({"schemaVersion":2,"executable":"/usr/bin/codex"})", 0600},
        {R"({"schemaVersion":1,"executable":"/usr/bin/codex"})", 0644},
        {R"({"schemaVersion":1,"executable":"usr/bin/codex"})", 0600},
        {"\xEF\xBB\xBF"
         R"({"schemaVersion":1,"executable":"/usr/bin/codex"})",
         0600},
        {R"({"schemaVersion":1})", 0600},
    };
    fs::create_directories(record().parent_path());
    ::chmod(record().parent_path().c_str(), 0700);
    for (const auto& row : rows) {
        writeText(record(), row.text, row.mode);
        EXPECT_EQ(failureMessage<GenerationProviderError>(
                      [&] { preparer(host).selectedInstallation(profile, ports.userID()); }),
                  CodexRuntimePreparer::folderChangedMessage)
            << row.text;
        EXPECT_EQ(readText(record()), row.text);
        EXPECT_EQ(modeOf(record()), row.mode);
    }
    writeText(record(), R"({"executable":"/usr/bin/codex","schemaVersion":1})");
    EXPECT_EQ(preparer(host).selectedInstallation(profile, ports.userID()), "/usr/bin/codex");
}

TEST_F(CodexSelectionTest, AnOversizedRecordIsRefusedBeforeAnyRead) {
    fs::create_directories(record().parent_path());
    ::chmod(record().parent_path().c_str(), 0700);
    writeText(record(), std::string(8193, ' '));
    bool read = false;
    ports.hook = [&](const std::string& operation, const std::string&) {
        if (operation == "read" || operation == "readAt") read = true;
    };
    EXPECT_EQ(failureMessage<GenerationProviderError>(
                  [&] { preparer(hostWithPath("")).selectedInstallation(profile, ports.userID()); }),
              CodexRuntimePreparer::folderChangedMessage);
    EXPECT_FALSE(read);
}

TEST_F(CodexSelectionTest, ARecordWrittenByAnotherProcessFirstIsRefused) {
    installTool(folder.path() / "bin", "codex", "orvane-fake-codex");
    ports.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "renameExclusive" && target == record().string()) writeText(record(), "{}");
    };
    EXPECT_EQ(
        failureMessage<GenerationProviderError>([&] {
            preparer(hostWithPath((folder.path() / "bin").string())).selectedInstallation(profile, ports.userID());
        }),
        CodexRuntimePreparer::folderChangedMessage);
    EXPECT_EQ(readText(record()), "{}");
}

TEST_F(CodexSelectionTest, AnInstallationFolderThatIsNotPrivateIsRefused) {
    fs::create_directories(record().parent_path());
    ::chmod(record().parent_path().c_str(), 0755);
    EXPECT_EQ(failureMessage<GenerationProviderError>(
                  [&] { preparer(hostWithPath("")).selectedInstallation(profile, ports.userID()); }),
              CodexRuntimePreparer::folderChangedMessage);
}

TEST_F(CodexSelectionTest, ReplaceSwapsTheRecordAtomically) {
    installTool(folder.path() / "bin", "codex", "orvane-fake-codex");
    const CodexRuntimePreparer codex = preparer(hostWithPath((folder.path() / "bin").string()));
    codex.selectedInstallation(profile, ports.userID());
    codex.replaceSelection(profile, ports.userID(), "/opt/new/codex");
    EXPECT_EQ(readText(record()), R"({"schemaVersion":1,"executable":"/opt/new/codex"})");
    EXPECT_EQ(modeOf(record()), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(record().parent_path()), fs::directory_iterator()), 1);
    EXPECT_THROW(codex.replaceSelection(profile, ports.userID(), "relative"), GenerationProviderError);
    EXPECT_EQ(std::distance(fs::directory_iterator(record().parent_path()), fs::directory_iterator()), 1);
}

TEST(CodexRuntimePreparerStatics, RandomDrawsFromTheWholeAlphabetOnly) {
    const std::string text = CodexRuntimePreparer::random(6200, CodexRuntimePreparer::nameAlphabet);
    ASSERT_EQ(text.size(), 6200u);
    std::map<char, int> counts;
    for (const char c : text) ++counts[c];
    EXPECT_EQ(counts.size(), 62u);
    for (const auto& [c, count] : counts) {
        EXPECT_NE(CodexRuntimePreparer::nameAlphabet.find(c), std::string_view::npos);
        // 100 expected; far outside this band only with a biased draw.
        EXPECT_GT(count, 40);
        EXPECT_LT(count, 180);
    }
    const struct {
        std::string path;
        bool valid;
    } rows[] = {{"/a/b", true},
                {"a/b", false},
                {"", false},
                {"/a\x7f", false},
                {"/a\xc2\x85", false},
                {"/a\x1f", false},
                {"/a b\xc3\xa9", true},
                {"/" + std::string(4095, 'x'), true},
                {"/" + std::string(4096, 'x'), false}};
    for (const auto& row : rows) EXPECT_EQ(CodexRuntimePreparer::validExecutable(row.path), row.valid) << row.path;
}

}  // namespace codexdiscoverytest
}  // namespace orvane
