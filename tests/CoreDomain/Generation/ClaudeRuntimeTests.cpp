/*
 * Runs ClaudeRuntimePreparer against real files and real child processes, with a fake claude tool
 * in a temporary folder. prepare chooses an executable, records it in installation.json, makes a
 * private work folder and runs the tool once for its version. It returns a runtime that has to be
 * disposed of, which removes the work folder. The fake reads its behaviour from claude.json beside
 * it and logs its runs, so tests can check what it was given or that it did not start. Two smaller
 * tests cover the search path and the fixed install locations.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "CoreDomain/Generation/ClaudeEnvironment.hpp"
#include "CoreDomain/Generation/ClaudeRuntimePreparer.hpp"
#include "CorePlatform/Processes/PosixChildProcessLauncher.hpp"
#include "ToolFixtures.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/Unprivileged.hpp"

namespace orvane {
namespace clauderuntimetest {

using namespace tooltest;
using Reason = ClaudeRuntimeError::Reason;

constexpr const char* claudeTestUnsafeMessage =
    "The selected Claude Code executable is inaccessible or has unsafe permissions. Reinstall the official CLI, then "
    "check setup again.";

// Relative and empty entries are dropped, a repeated folder is kept once, and the order stays.
// Entries with a control character go too, among them U+0085, which takes two bytes in UTF-8, and
// so does the one of 4,097 characters.
TEST(ClaudeEnvironment, SearchPathTable) {
    const struct {
        // An empty optional stands for a PATH that is not set and is passed on as a null pointer.
        std::optional<std::string> path;
        std::vector<std::string> expected;
    } rows[] = {
        {"/usr/bin::bin:/usr/bin:/opt/x", {"/usr/bin", "/opt/x"}},
        {std::nullopt, {}},
        {"", {}},
        {"/a\tb:/c\xc2\x85:/d", {"/d"}},
        {"/" + std::string(4096, 'a') + ":/e", {"/e"}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ClaudeEnvironment::searchDirectories(row.path ? &*row.path : nullptr), row.expected);
    }
    std::string many;
    // Seventy valid folders are offered and the list stops at 64. The colon at the end adds an
    // empty entry, which does not count.
    for (int i = 0; i < 70; ++i) many += "/d" + std::to_string(i) + ":";
    EXPECT_EQ(ClaudeEnvironment::searchDirectories(&many).size(), 64u);
}

TEST(ClaudeHost, StandardFixedCandidates) {
    // An empty HOME counts as not set, so the home folder passed as the last argument is used.
    const ClaudeHost host = ClaudeHost::standard(AnalysisPlatform{}, {{"HOME", ""}}, "/home/u");
    EXPECT_EQ(host.fixedExecutables, (std::vector<std::string>{"/home/u/.local/bin/claude", "/opt/homebrew/bin/claude",
                                                               "/usr/local/bin/claude"}));
    EXPECT_TRUE(host.supportedDesktop);
    EXPECT_FALSE(host.isMacOS);
    // A HOME with a value wins over the last argument, and its slash at the end is not doubled in
    // the path.
    EXPECT_EQ(ClaudeHost::standard(AnalysisPlatform{}, {{"HOME", "/h/"}}, "/x").fixedExecutables[0],
              "/h/.local/bin/claude");
}

class ClaudeRuntimeTest : public ::testing::Test {
protected:
    // Declared first because the paths below are built from it, and members are initialised in the
    // order of declaration.
    test::TempFolder folder{"claude-runtime"};
    test::DelegatingFileSystem ports;
    PosixChildProcessLauncher launcher;
    fs::path settings = folder.path() / "settings";
    fs::path runtimeFolder = settings / "claude-runtime";
    fs::path bin = folder.path() / "bin";
    // The fake tool writes its runs here. If the file does not exist, the tool was not started.
    fs::path log = folder.path() / "runs.log";
    // Tests change this before they call prepare, which builds a new preparer from it on every
    // call.
    ClaudeHost host;
    std::string claude;

    void SetUp() override {
        claude = installTool(bin, "claude", "orvane-fake-claude", scenario("{}"));
        host.supportedDesktop = true;
        // Replaces the whole environment, so bin is the one folder on the search path and a claude
        // installed on the machine is not found through it.
        host.environment = {{"PATH", bin.string()}};
    }
    // The version argument is raw JSON and is inserted as it stands, so it has to be a complete
    // object such as "{}". The log path is quoted by JSValue.
    std::string scenario(const std::string& version) const {
        return R"({"log":)" + JSValue(log.string()).compact() + R"(,"version":)" + version + "}";
    }
    // The argument is the time limit for the version run, in seconds. Tests with a hanging tool
    // lower it.
    ClaudeRuntimePreparer preparer(double versionSeconds = 10) const {
        return ClaudeRuntimePreparer{ports, launcher, host, BoundedProcessRun::claude(), versionSeconds};
    }
    // Each call uses a new token that is not cancelled. The caller has to dispose of the runtime,
    // or its work folder stays behind.
    std::shared_ptr<ClaudeRuntime> prepare(double versionSeconds = 10) const {
        return preparer(versionSeconds).prepare(settings.string(), std::make_shared<GenerationCancellation>());
    }
    static std::string failure(const std::function<void()>& body) { return failureMessage(body); }
    // The runtime folder has to exist already, since directory_iterator throws on a missing one.
    std::vector<fs::path> workFolders() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(runtimeFolder)) {
            if (entry.path().filename().string().starts_with("work-")) out.push_back(entry.path());
        }
        return out;
    }
};

TEST_F(ClaudeRuntimeTest, FindSkipsUnusableCandidatesAndBundles) {
    const fs::path bundle = folder.path() / "Claude.app/Contents/MacOS";
    const std::string inside = installTool(bundle, "claude", "orvane-fake-claude");
    fs::create_directories(folder.path() / "linked");
    // The path of this link does not show that it leads into an app bundle. It has to be resolved
    // before the bundle can be noticed and refused.
    fs::create_symlink(inside, folder.path() / "linked/claude");
    fs::create_directories(folder.path() / "dir/claude");
    installTool(folder.path() / "noexec", "claude", "orvane-fake-claude", "{}", 0644);
    const std::string fixed = installTool(folder.path() / "fixed", "claude", "orvane-fake-claude");
    // Each of the four folders fails in its own way: a link into a bundle, a directory named
    // claude, nothing there, and a file without execute permission. The search has to pass them
    // all and go on to the fixed paths.
    host.environment["PATH"] = (folder.path() / "linked").string() + ":" + (folder.path() / "dir").string() + ":" +
                               (folder.path() / "missing").string() + ":" + (folder.path() / "noexec").string();
    host.fixedExecutables = {(folder.path() / "missing/claude").string(), fixed};
    EXPECT_EQ(preparer().find(), fixed);
    host.fixedExecutables.clear();
    // With no candidate left, find returns an empty optional and does not throw.
    EXPECT_EQ(preparer().find(), std::nullopt);
}

TEST_F(ClaudeRuntimeTest, TheFirstOperationPinsTheInstallation) {
    host.environment["PATH"] = "";
    host.fixedExecutables = {(folder.path() / "none/claude").string(), claude};
    const auto runtime = prepare();
    const fs::path record = runtimeFolder / "installation.json";
    // The path is inserted without escaping, so this holds while the temporary path has no quote
    // or backslash in it.
    EXPECT_EQ(readText(record), R"({"schemaVersion":1,"executable":")" + claude + R"("})");
    EXPECT_EQ(modeOf(record), 0600u);
    EXPECT_EQ(modeOf(runtimeFolder), 0700u);
    EXPECT_EQ(runtime->selected, claude);
    EXPECT_EQ(runtime->version, "2.1.259");
    runtime->dispose();
}

TEST_F(ClaudeRuntimeTest, BadSelectionFilesAreThePreferenceError) {
    // A good first run writes the record that the rows below alter.
    prepare()->dispose();
    const fs::path record = runtimeFolder / "installation.json";
    const std::string good = readText(record);
    const fs::path bundled = folder.path() / "Claude.app/Contents/MacOS";
    const std::string inside = installTool(bundled, "claude", "orvane-fake-claude");
    const struct {
        std::string text;
        mode_t mode;
        // A second hard link lets the file be changed under another name, so the record is refused
        // even with the right mode and text.
        bool secondLink;
    } rows[] = {
        {good, 0644, false},
        {good, 0600, true},
        {good + std::string(8193 - good.size(), ' '), 0600, false},
        {"\xEF\xBB\xBF" + good, 0600, false},
        {R"({"schemaVersion":1,"executable":")" + claude + R"(","x":1})", 0600, false},
        {R"({"schemaVersion":2,"executable":")" + claude + R"("})", 0600, false},
        {R"({"schemaVersion":1,"executable":"bin/claude"})", 0600, false},
        {R"({"schemaVersion":1,"executable":")" + inside + R"("})", 0600, false},
    };
    for (const auto& row : rows) {
        // Removing the record first gives each row a new file with its own mode. The old second
        // link has to go as well, because create_hard_link fails if its target name exists.
        fs::remove(record);
        fs::remove(folder.path() / "second");
        writeText(record, row.text, row.mode);
        if (row.secondLink) fs::create_hard_link(record, folder.path() / "second");
        EXPECT_EQ(failure([&] { prepare(); }), ClaudeRuntimePreparer::preferenceMessage) << row.text.substr(0, 80);
        // A refused record is left as it was, not repaired or replaced by a new choice.
        EXPECT_EQ(readText(record), row.text);
    }
}

TEST_F(ClaudeRuntimeTest, UnusableSettingsAndRuntimeFolders) {
    int calls = 0;
    // Counts calls that reach the file system port. Zero means both paths, one relative and one of
    // 4,097 characters, were refused before the disk was touched.
    ports.hook = [&](const std::string&, const std::string&) { ++calls; };
    for (const std::string& path : std::vector<std::string>{"relative/settings", "/" + std::string(4096, 's')}) {
        const ClaudeRuntimePreparer relative = preparer();
        EXPECT_EQ(failure([&] { relative.prepare(path, std::make_shared<GenerationCancellation>()); }),
                  ClaudeRuntimePreparer::preferenceMessage);
    }
    EXPECT_EQ(calls, 0);
    // The hook refers to the local counter and is not wanted for the rows below, which do use the
    // file system.
    ports.hook = nullptr;

    const struct {
        const char* name;
        std::function<void()> change;
        bool needsAnotherUser = false;
    } rows[] = {
        {"0755", [&] { ::chmod(runtimeFolder.c_str(), 0755); }},
        {"another owner", [&] { ASSERT_EQ(::chown(runtimeFolder.c_str(), 65534, 65534), 0); }, true},
        {"a link",
         [&] {
             // The folder behind the link is still private and has the right owner, so the link
             // itself is the reason for the refusal.
             fs::rename(runtimeFolder, folder.path() / "real-runtime");
             fs::create_directory_symlink(folder.path() / "real-runtime", runtimeFolder);
         }},
    };
    for (const auto& row : rows) {
        // Only root may give the folder to another user; the other rows run for everyone.
        if (row.needsAnotherUser && !orvane::testing::mayGiveFilesAway()) continue;
        // Clears what the last row left. remove_all deletes a link but not the folder it points
        // to, so real-runtime is removed separately.
        fs::remove_all(settings);
        fs::remove_all(folder.path() / "real-runtime");
        // The umask may change the mode of a new folder, so it is set to 0700 explicitly. Each row
        // then starts from an acceptable folder and spoils one thing.
        fs::create_directories(runtimeFolder);
        ::chmod(runtimeFolder.c_str(), 0700);
        row.change();
        EXPECT_EQ(failure([&] { prepare(); }), ClaudeRuntimePreparer::privateFolderMessage) << row.name;
    }
}

TEST_F(ClaudeRuntimeTest, ExecutableChecks) {
    // Refused are an empty file, one the group may write to, one with the setuid bit and one
    // nobody may execute. Mode 0500 passes, since the owner can read and run it.
    const struct {
        mode_t mode;
        bool empty;
        bool accepted;
    } rows[] = {
        {0755, true, false}, {0775, false, false}, {04755, false, false}, {0644, false, false}, {0500, false, true}};
    for (const auto& row : rows) {
        installTool(bin, "claude", "orvane-fake-claude", scenario("{}"), row.mode);
        if (row.empty) fs::resize_file(claude, 0);
        // The text "(no failure)" is what the helper returns when nothing was thrown, so accepted
        // and refused rows share one comparison.
        EXPECT_EQ(failure([&] { prepare()->dispose(); }), row.accepted ? "(no failure)" : claudeTestUnsafeMessage)
            << std::oct << row.mode;
    }
    // The last row succeeded, so this path is on record. With the file gone, prepare has to report
    // the recorded installation as missing and not look for another.
    fs::remove(claude);
    try {
        prepare();
        FAIL();
    } catch (const ClaudeRuntimeError& error) {
        EXPECT_EQ(error.reason(), Reason::notInstalled);
        EXPECT_EQ(error.message(),
                  "The selected Claude Code installation is missing. Reinstall it at its previous location, then check "
                  "again. Orvane has not switched installations.");
    }
}

TEST_F(ClaudeRuntimeTest, TheToolSeesOnlyTheAllowListInItsOwnSession) {
    // The explicit length of 4 keeps the zero byte inside HOME, and a value like that is not
    // passed on. The relative PATH entry and the API key are also kept from the tool.
    host.environment = {{"PATH", "rel:" + bin.string()},
                        {"HOME", std::string("/h\0x", 4)},
                        {"USER", "u"},
                        {"LANG", "C.UTF-8"},
                        {"TMPDIR", "/tmp"},
                        {"CLAUDE_CONFIG_DIR", "/profile/claude"},
                        {"ANTHROPIC_API_KEY", "secret"}};
    const auto runtime = prepare();
    // Permitted values pass through unchanged, PATH is cut down to its absolute folder, and five
    // fixed settings are added.
    const std::map<std::string, std::string> expected{{"USER", "u"},
                                                      {"LANG", "C.UTF-8"},
                                                      {"TMPDIR", "/tmp"},
                                                      {"CLAUDE_CONFIG_DIR", "/profile/claude"},
                                                      {"PATH", bin.string()},
                                                      {"NO_COLOR", "1"},
                                                      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                                      {"CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL", "1"},
                                                      {"CLAUDE_CODE_AUTO_CONNECT_IDE", "0"},
                                                      {"ENABLE_CLAUDEAI_MCP_SERVERS", "false"}};
    EXPECT_EQ(runtime->environment, expected);
    const auto runs = loggedRuns(log);
    ASSERT_EQ(runs.size(), 1u);
    // The line above checks what the runtime holds; this one checks what the process really
    // received.
    EXPECT_EQ(environmentOf(runs[0]), expected);
    EXPECT_EQ(*runs[0]["directory"]->string(), runtime->directory);
    EXPECT_TRUE(fs::path(runtime->directory).filename().string().starts_with("work-"));
    EXPECT_EQ(fs::path(runtime->directory).parent_path(), runtimeFolder);
    EXPECT_EQ(modeOf(runtime->directory), 0700u);
    // A session id equal to the process id means the tool leads a session of its own.
    EXPECT_EQ(*runs[0]["session"]->number(), *runs[0]["pid"]->number());
    // Just standard input, output and error are open in the tool, so no other descriptor of the
    // parent leaks into it.
    EXPECT_EQ(runs[0]["descriptors"]->serialized(), "[0,1,2]");
    EXPECT_EQ(runtime->baseArguments, (std::vector<std::string>{"--safe-mode", "--setting-sources", "", "--settings",
                                                                ClaudeRuntime::settings()}));
    EXPECT_EQ(ClaudeRuntime::settings(),
              R"({"disableAllHooks":true,"disableClaudeAiConnectors":true,"autoMemoryEnabled":false,)"
              R"("enableArtifact":false,"autoContinueAtUsageLimit":false})");
    runtime->dispose();
    EXPECT_FALSE(fs::exists(runtime->directory));
    // Disposing again does nothing, even with the folder gone.
    runtime->dispose();
    // A disposed runtime cannot be used again: verify fails with the same message as for a changed
    // installation.
    EXPECT_EQ(failure([&] { runtime->verify(); }), ClaudeRuntimePreparer::changedMessage);
}

TEST_F(ClaudeRuntimeTest, ProfileLocationRules) {
    host.environment["CLAUDE_CONFIG_DIR"] = "";
    const auto runtime = prepare();
    // An empty profile location counts as not set and is not passed to the tool.
    EXPECT_EQ(runtime->environment.count("CLAUDE_CONFIG_DIR"), 0u);
    runtime->dispose();
    host.environment["CLAUDE_CONFIG_DIR"] = "relative/profile";
    EXPECT_EQ(
        failure([&] { prepare(); }),
        "The configured Claude profile location is invalid. Check CLAUDE_CONFIG_DIR in your environment, then check "
        "setup again. Orvane has not switched profiles.");
    // The refused profile leaves no work folder behind, and the first runtime removed its own on
    // dispose.
    EXPECT_TRUE(workFolders().empty());
}

TEST_F(ClaudeRuntimeTest, AReplacedExecutableIsRefusedBeforeTheNextRun) {
    const auto runtime = prepare();
    // The copy has the same bytes and then takes over the same path. Comparing path and contents
    // would miss the swap, so verify has to notice that it is another file.
    fs::copy_file(claude, claude + ".new");
    fs::rename(claude + ".new", claude);
    EXPECT_EQ(failure([&] { runtime->verify(); }), ClaudeRuntimePreparer::changedMessage);
    runtime->dispose();
}

TEST_F(ClaudeRuntimeTest, AProbeWhoseEndIsNotConfirmedLeavesItsWorkFolder) {
    // Long enough for the double to have started its grandchild on a loaded machine.
    writeText(bin / "claude.json", scenario(R"({"sleep":30,"ignoreTerm":true,"grandchild":8})"));
    // The grandchild keeps the output open after the tool is killed, so the end of the run cannot
    // be confirmed. The work folder stays because a process may still be using it.
    const std::string stuck = failure([&] { prepare(2); });
    EXPECT_EQ(stuck, "Claude request timed out. No completed brief was accepted. Try again.");
    EXPECT_EQ(workFolders().size(), 1u);
    // Without a grandchild holding the output, the kill ends the run and the folder goes.
    for (const auto& path : workFolders()) fs::remove_all(path);
    writeText(bin / "claude.json", scenario(R"({"sleep":30,"ignoreTerm":true})"));
    // The message is the same as in the first case, so the work folder is what tells the two
    // endings apart.
    EXPECT_EQ(failure([&] { prepare(0.2); }), stuck);
    EXPECT_TRUE(workFolders().empty());
    // A version the connection does not support removes it too.
    writeText(bin / "claude.json", scenario(R"({"version":"2.1.258"})"));
    EXPECT_NE(failure([&] { prepare(); }), "(no failure)");
    EXPECT_TRUE(workFolders().empty());
}

TEST_F(ClaudeRuntimeTest, CancelledOrUnsupportedHostsStartNothing) {
    const auto token = std::make_shared<GenerationCancellation>();
    token->cancel();
    // Calls the preparer directly, because the fixture's prepare would use a new token that is not
    // cancelled.
    EXPECT_EQ(failure([&] { preparer().prepare(settings.string(), token); }), "Claude request was cancelled.");
    host.supportedDesktop = false;
    try {
        prepare();
        FAIL();
    } catch (const ClaudeRuntimeError& error) {
        EXPECT_EQ(error.reason(), Reason::incompatible);
        EXPECT_EQ(error.message(),
                  "Claude meeting briefs are currently supported on macOS. Other AI connections remain available.");
    }
    // Checked after both refusals: no log means the tool did not run, and no settings folder means
    // nothing was created on disk.
    EXPECT_FALSE(fs::exists(log));
    EXPECT_FALSE(fs::exists(settings));
}

}  // namespace clauderuntimetest
}  // namespace orvane
