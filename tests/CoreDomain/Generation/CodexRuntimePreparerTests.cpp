/*
 * Runs CodexRuntimePreparer against a real temporary folder tree and a fake codex tool launched as
 * a child process, then checks what is left on disk, what the tool saw and which error a refusal
 * raises. A fixture supplies private settings and temp folders, a profile, an installed tool and a
 * host description; tests alter some of these and call prepare(). The tool takes its behaviour
 * from a JSON scenario and records its runs in a log, so a test can tell whether a child ran and
 * with what arguments, environment and folder.
 */
#include <gtest/gtest.h>

#include "CoreDomain/Generation/CodexProfileStore.hpp"
#include "CoreDomain/Generation/CodexRuntimeError.hpp"
#include "CoreDomain/Generation/CodexRuntimePreparer.hpp"
#include "CorePlatform/Processes/PosixChildProcessLauncher.hpp"
#include "ToolFixtures.hpp"
#include "support/DelegatingFileSystem.hpp"

namespace orvane {
namespace codexruntimetest {

using namespace tooltest;
using Reason = CodexRuntimeError::Reason;

// Compared in full, so a change of wording in the preparer has to be made here as well. A failing
// exit code and output that does not parse both end in this text.
constexpr const char* codexTestVersionMessage =
    "The selected installation did not report a supported Codex CLI version. Update the official CLI, then check "
    "again.";
// Expected for bad modes and for an empty file alike, so the text alone does not tell which check
// refused the tool.
constexpr const char* codexTestUnsafeMessage =
    "The selected Codex executable is inaccessible or has unsafe permissions. Reinstall Codex at the selected "
    "location, "
    "then check again.";

// GoogleTest builds a new object for each TEST_F, so edits to host, the scenario or the installed
// tool do not reach the next test. The folder member has to stay first, because the paths below
// are initialised from it.
class CodexRuntimePreparerTest : public ::testing::Test {
protected:
    test::TempFolder folder{"codex-runtime"};
    test::DelegatingFileSystem ports;
    PosixChildProcessLauncher launcher;
    fs::path settings = folder.path() / "settings";
    fs::path bin = folder.path() / "bin";
    fs::path temporary = folder.path() / "tmp";
    // Lies outside temporary, so scratchFolders() does not count it as a leftover.
    fs::path log = folder.path() / "runs.log";
    CodexProfile profile;
    CodexHost host;
    std::string codex;

    void SetUp() override {
        // create_directory leaves the mode to the umask, so the chmod calls set 0700 explicitly.
        // The settings folder must be ready before the profile store creates a profile in it.
        fs::create_directory(settings);
        ::chmod(settings.c_str(), 0700);
        fs::create_directory(temporary);
        ::chmod(temporary.c_str(), 0700);
        profile = CodexProfileStore(ports, settings.string()).create();
        codex = installTool(bin, "codex", "orvane-fake-codex", scenario("{}"));
        host.supportedDesktop = true;
        host.environment = {{"PATH", bin.string()}, {"TMPDIR", temporary.string()}};
    }

    // The version argument is raw JSON, spliced in unquoted: "{}" gives an object with the log
    // path and "version":{}. The path goes through JSValue so that special characters in it are
    // escaped.
    std::string scenario(const std::string& version) const {
        return R"({"log":)" + JSValue(log.string()).compact() + R"(,"version":)" + version + "}";
    }
    // Changes how the tool answers without touching the executable file itself.
    void setScenario(const std::string& version) const { writeText(bin / "codex.json", scenario(version)); }

    // Built from the current host on each call, so a test can edit host between two prepare()
    // calls and the second one works with the new values.
    CodexRuntimePreparer preparer() const { return CodexRuntimePreparer{ports, launcher, host}; }
    std::shared_ptr<CodexRuntime> prepare() const {
        return preparer().prepare(profile, std::make_shared<GenerationCancellation>());
    }
    // Lists whatever is in the temp folder, not just names with the scratch prefix, so an empty
    // result means nothing at all was left behind.
    std::vector<fs::path> scratchFolders() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(temporary)) out.push_back(entry.path());
        return out;
    }
};

TEST_F(CodexRuntimePreparerTest, PreparesTheLockedDownRuntime) {
    // TMPDIR points through a symlink and ends in a slash. The scratch parent is expected to be
    // the resolved folder, while the child still gets the TMPDIR text as it was given.
    const fs::path linked = folder.path() / "tmp-link";
    fs::create_directory_symlink(temporary, linked);
    // The relative, empty and repeated PATH entries must go, leaving one bin. LOGNAME holds a NUL,
    // kept by the explicit length 3, and USER is 4097 characters long; both are expected to be
    // dropped, as is SECRET. The inherited CODEX_HOME must lose to the profile's path.
    host.environment = {{"PATH", "relative:" + bin.string() + "::" + bin.string()},
                        {"TMPDIR", linked.string() + "/"},
                        {"HOME", "/home/u"},
                        {"LANG", "C.UTF-8"},
                        {"LOGNAME", std::string("a\0b", 3)},
                        {"USER", std::string(4097, 'u')},
                        {"CODEX_HOME", "/inherited"},
                        {"SECRET", "x"}};
    const auto runtime = prepare();
    const std::string scratch = runtime->scratch.path;
    EXPECT_EQ(runtime->scratch.parent, temporary.string());
    const std::string name = fs::path(scratch).filename().string();
    EXPECT_TRUE(name.starts_with("orvane-codex-runtime-"));
    // The prefix is 21 characters long, so this looks at the random tail alone: 27 in total leaves
    // 6 alphanumeric characters.
    EXPECT_TRUE(
        std::all_of(name.begin() + 21, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
    EXPECT_EQ(fs::path(scratch).filename().string().size(), 27u);
    EXPECT_EQ(fs::path(scratch).parent_path(), temporary);
    for (const fs::path& path :
         {fs::path(scratch), fs::path(scratch) / "work", fs::path(scratch) / "state", fs::path(scratch) / "logs"}) {
        EXPECT_EQ(modeOf(path), 0700u) << path;
    }
    EXPECT_EQ(runtime->version, "0.55.0");
    EXPECT_EQ(runtime->executable, codex);
    EXPECT_EQ(runtime->directory, scratch + "/work");

    const std::vector<std::string> expectedArguments{"app-server", "--listen",
                                                     "stdio://",   "--strict-config",
                                                     "--disable",  "hooks",
                                                     "--disable",  "apps",
                                                     "--disable",  "plugins",
                                                     "--disable",  "remote_plugin",
                                                     "-c",         "analytics.enabled=false",
                                                     "-c",         "check_for_update_on_startup=false",
                                                     "-c",         "web_search=\"disabled\"",
                                                     "-c",         "otel.exporter=\"none\"",
                                                     "-c",         "otel.trace_exporter=\"none\"",
                                                     "-c",         "otel.metrics_exporter=\"none\"",
                                                     "-c",         "otel.log_user_prompt=false",
                                                     "-c",         "log_dir=\"" + scratch + "/logs\"",
                                                     "-c",         "developer_instructions=\"\"",
                                                     "-c",         "notify=[]",
                                                     "-c",         "project_doc_max_bytes=0",
                                                     "-c",         "project_doc_fallback_filenames=[]",
                                                     "-c",         "memories.use_memories=false",
                                                     "-c",         "memories.generate_memories=false",
                                                     "-c",         "approval_policy=\"never\"",
                                                     "-c",         "approvals_reviewer=\"user\"",
                                                     "-c",         "sandbox_mode=\"read-only\""};
    // Four leading arguments, 4 --disable pairs and 17 -c pairs make 4 + 8 + 34 = 46. The
    // assertion stops the test on a different size, so the loop below cannot index past the end.
    ASSERT_EQ(runtime->arguments.size(), 46u);
    for (std::size_t i = 0; i < expectedArguments.size(); ++i)
        EXPECT_EQ(runtime->arguments[i], expectedArguments[i]) << i;

    const std::map<std::string, std::string> expectedEnvironment{{"HOME", "/home/u"},
                                                                 {"LANG", "C.UTF-8"},
                                                                 {"TMPDIR", linked.string() + "/"},
                                                                 {"CODEX_HOME", profile.path},
                                                                 {"CODEX_SQLITE_HOME", scratch + "/state"},
                                                                 {"PATH", bin.string()},
                                                                 {"NO_COLOR", "1"}};
    EXPECT_EQ(runtime->environment, expectedEnvironment);
    const auto runs = loggedRuns(log);
    // Preparing starts the tool once, for --version only; the app-server arguments are handed back
    // without being run. That single run already has the environment and work folder the runtime
    // reports.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(textsOf(runs[0]["arguments"]), std::vector<std::string>{"--version"});
    EXPECT_EQ(environmentOf(runs[0]), expectedEnvironment);
    EXPECT_EQ(*runs[0]["directory"]->string(), scratch + "/work");
    // On an untouched runtime this returns without throwing. It has to come before dispose(),
    // after which it refuses.
    runtime->verifyBeforeTurn();
    runtime->dispose();
    EXPECT_FALSE(fs::exists(scratch));
}

TEST_F(CodexRuntimePreparerTest, VersionTable) {
    // Blank lines and spaces around the answer are tolerated, but what remains must be a single
    // "codex-cli" line with three numbers. A second line, a "v" prefix, a missing or empty number,
    // an empty pre-release or an underscore in it gives no version.
    const struct {
        std::string output;
        std::optional<std::string> version;
    } rows[] = {
        {"codex-cli 0.55.0-alpha.3\n", "0.55.0-alpha.3"},
        {"\n\n  codex-cli 1.2.3+build.7 \n\n", "1.2.3+build.7"},
        {"codex-cli 0.55", std::nullopt},
        {"codex 0.55.0", std::nullopt},
        {"codex-cli v0.55.0", std::nullopt},
        {"v codex-cli 0.55.0", std::nullopt},
        {"codex-cli 0.55.0\ncodex-cli 0.55.0", std::nullopt},
        {"codex-cli 0.55.0-", std::nullopt},
        {"codex-cli 0.55.0-a_b", std::nullopt},
        {"codex-cli 0..0", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(CodexRuntimePreparer::version(row.output), row.version) << row.output;

    setScenario(R"({"stdout":"codex-cli 0.55.0-alpha.3\n"})");
    EXPECT_EQ(prepare()->version, "0.55.0-alpha.3");
    // The loop variable hides the fixture's scenario() here; setScenario() still wraps the text
    // with it, so these strings are just the version part.
    for (const std::string scenario : {R"({"exit":1})", R"({"stdout":"codex-cli 0.55\n"})"}) {
        setScenario(scenario);
        EXPECT_EQ(failureMessage<CodexRuntimeError>([&] { prepare(); }), codexTestVersionMessage) << scenario;
    }
}

TEST_F(CodexRuntimePreparerTest, AFailureAfterTheScratchCheckLeavesNoScratchFolder) {
    // The version run uses the scratch work folder, so that folder exists by the time the tool
    // exits with 1, and prepare() has to remove it before the error leaves.
    setScenario(R"({"exit":1})");
    EXPECT_EQ(failureMessage<CodexRuntimeError>([&] { prepare(); }), codexTestVersionMessage);
    EXPECT_TRUE(scratchFolders().empty());
}

TEST_F(CodexRuntimePreparerTest, ExecutableModesAndSizes) {
    // Refused are group or world write access, the setuid bit, a missing execute bit and an empty
    // file. Execute permission for the owner alone is enough, as 0744 and 0500 show.
    const struct {
        mode_t mode;
        bool empty;
        bool accepted;
    } rows[] = {{0775, false, false}, {04755, false, false}, {0757, false, false}, {0644, false, false},
                {0755, true, false},  {0744, false, true},   {0500, false, true}};
    for (const auto& row : rows) {
        installTool(bin, "codex", "orvane-fake-codex", scenario("{}"), row.mode);
        if (row.empty) fs::resize_file(codex, 0);
        const std::string message = failureMessage<CodexRuntimeError>([&] { prepare(); });
        // failureMessage() yields "(no failure)" when the body does not throw, which lets accepted
        // and refused rows share one comparison.
        EXPECT_EQ(message, row.accepted ? "(no failure)" : codexTestUnsafeMessage) << std::oct << row.mode;
        ::chmod(codex.c_str(), 0755);
    }
}

TEST_F(CodexRuntimePreparerTest, ADeletedSelectionIsNotReplacedByAnotherInstallation) {
    // The first call records the selection that the second call is then held to.
    prepare();
    const fs::path other = folder.path() / "other";
    installTool(other, "codex", "orvane-fake-codex", scenario("{}"));
    // The other installation comes first on PATH, so a fresh search would find it; the remembered
    // choice has to win even though its file is gone.
    host.environment["PATH"] = other.string() + ":" + bin.string();
    fs::remove(codex);
    try {
        prepare();
        FAIL();
    } catch (const CodexRuntimeError& error) {
        EXPECT_EQ(error.reason(), Reason::notInstalled);
        EXPECT_EQ(
            error.message(),
            "Codex is no longer where Orvane found it. Reinstall it there, then check again. Orvane does not switch "
            "to another Codex installation on its own.");
    }
}

TEST_F(CodexRuntimePreparerTest, AMacCLIMovedInsideItsApplicationIsFollowed) {
    const fs::path app = folder.path() / "Apps/Codex.app";
    const std::string plain = installTool(app / "Contents/Resources", "codex", "orvane-fake-codex", scenario("{}"));
    host.isMacOS = true;
    host.isArm64 = true;
    // An empty PATH hides the tool in bin, leaving the application folder as the place to find
    // one.
    host.environment["PATH"] = "";
    host.applicationDirectories = {(folder.path() / "Apps").string()};
    EXPECT_EQ(prepare()->selected, plain);
    fs::remove(plain);
    const fs::path cli = app / "Contents/Resources/codex-cli";
    fs::create_directories(cli);
    // The target names the arm64 build, in line with isArm64 above. The tool then selected is the
    // one in the nested CodexCLI.app, not bin/codex, which the test does not create.
    writeText(cli / "codex-package.json",
              R"({"layoutVersion":1,"variant":"codex","entrypoint":"bin/codex","target":"aarch64-apple-darwin"})");
    const std::string packaged =
        installTool(cli / "CodexCLI.app/Contents/MacOS", "codex", "orvane-fake-codex", scenario("{}"));
    const auto runtime = prepare();
    EXPECT_EQ(runtime->selected, packaged);
    // The move is saved too: the stored selection now names the new path.
    EXPECT_EQ(readText(settings / "codex-installation/selection.json"),
              R"({"schemaVersion":1,"executable":")" + packaged + R"("})");
}

TEST_F(CodexRuntimePreparerTest, OneHundredNameCollisionsFailAsFolderChanged) {
    int attempts = 0;
    ports.hook = [&](const std::string& operation, const std::string& target) {
        // Counts attempts at the scratch folder itself and leaves its work, state and logs
        // subfolders out.
        if (operation == "createDirectory" && target.find("orvane-codex-runtime-") != std::string::npos &&
            target.find("/work") == std::string::npos && target.find("/state") == std::string::npos &&
            target.find("/logs") == std::string::npos) {
            ++attempts;
            // Reports the name as taken, which makes the preparer try another one. After 100 tries
            // it gives up with a GenerationProviderError, not a CodexRuntimeError.
            throw CoreFileError(CoreFileError::exists);
        }
    };
    EXPECT_EQ(failureMessage<GenerationProviderError>([&] { prepare(); }), CodexRuntimePreparer::folderChangedMessage);
    EXPECT_EQ(attempts, 100);
}

TEST_F(CodexRuntimePreparerTest, AReplacedScratchFolderIsNotRemoved) {
    const auto runtime = prepare();
    const std::string scratch = runtime->scratch.path;
    // The new folder has the same path and the same 0700 mode, so dispose() has to recognise its
    // own folder by something else.
    fs::rename(scratch, scratch + "-old");
    fs::create_directory(scratch);
    ::chmod(scratch.c_str(), 0700);
    writeText(fs::path(scratch) / "keep", "x");
    EXPECT_EQ(failureMessage<GenerationProviderError>([&] { runtime->dispose(); }),
              CodexRuntimePreparer::folderChangedMessage);
    // The surviving file shows that the check comes before any removal, and a refused disposal
    // does not mark the runtime as disposed.
    EXPECT_TRUE(fs::exists(fs::path(scratch) / "keep"));
    EXPECT_FALSE(runtime->disposed());
}

TEST_F(CodexRuntimePreparerTest, VerifyBeforeTurnRefusesEveryChange) {
    {
        const auto runtime = prepare();
        runtime->dispose();
        EXPECT_EQ(failureMessage<GenerationProviderError>([&] { runtime->verifyBeforeTurn(); }),
                  CodexRuntimePreparer::folderChangedMessage);
    }
    {
        const auto token = std::make_shared<GenerationCancellation>();
        const auto runtime = preparer().prepare(profile, token);
        // Cancelling after a successful prepare() still blocks the turn, but dispose() has to work
        // so that the folder can be cleaned up.
        token->cancel();
        EXPECT_EQ(failureMessage<GenerationProviderError>([&] { runtime->verifyBeforeTurn(); }),
                  CodexRuntimePreparer::folderChangedMessage);
        runtime->dispose();
    }
    {
        const auto runtime = prepare();
        // The copy keeps path, content and permissions, so only a check on the file's identity can
        // tell it from the original.
        fs::copy_file(codex, codex + ".new");
        fs::rename(codex + ".new", codex);
        EXPECT_EQ(failureMessage<GenerationProviderError>([&] { runtime->verifyBeforeTurn(); }),
                  CodexRuntimePreparer::folderChangedMessage);
        runtime->dispose();
    }
    EXPECT_TRUE(scratchFolders().empty());
}

TEST_F(CodexRuntimePreparerTest, CancelledOrUnsupportedHostsStartNoChild) {
    const auto token = std::make_shared<GenerationCancellation>();
    token->cancel();
    EXPECT_EQ(failureMessage<BoundedProcessError>([&] { preparer().prepare(profile, token); }),
              "Codex request was cancelled.");
    // The token is left behind here: prepare() makes a fresh one, so this failure comes from the
    // host alone.
    host.supportedDesktop = false;
    try {
        prepare();
        FAIL();
    } catch (const CodexRuntimeError& error) {
        EXPECT_EQ(error, CodexRuntimeError(
                             Reason::incompatible,
                             "Codex meeting briefs are currently supported on macOS. Custom AI remains available."));
    }
    // Neither refusal got as far as starting the tool, which would have written the log, or saving
    // a selection.
    EXPECT_FALSE(fs::exists(log));
    EXPECT_FALSE(fs::exists(settings / "codex-installation"));
}

}  // namespace codexruntimetest
}  // namespace orvane
