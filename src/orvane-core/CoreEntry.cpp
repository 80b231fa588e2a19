/*
 * Runs the process in one of two modes: profile preparation, which prints one line and returns its
 * status, or the server, which reads standard input until its run returns. Server mode goes
 * through fixed stages: parse the arguments, install the stop signals, build the handlers, connect
 * them to the local calls, then run. Failures are logged and turned into exit codes, so none of
 * the exceptions from those stages leaves run.
 */
#include "orvane-core/CoreEntry.hpp"
#include "orvane-core/CoreStopSignals.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <unistd.h>

#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Server/CoreServer.hpp"
#include "CoreDomain/ProfileMigration/DesktopProfileMigration.hpp"
#include "CoreDomain/ProfileMigration/ProfilePreparation.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/ProfileMigration/PosixProfileMigrationHost.hpp"
#include "CorePlatform/Recording/RecordingPlatform.hpp"
#include "orvane-core/CoreConfiguration.hpp"
#include "orvane-core/CoreHandlers.hpp"

namespace orvane {

namespace {

// Everything the server run needs, held for the life of the process.
struct CoreProcess {
    // Members are initialised in the order declared, and both calls and server are built from
    // handlers.list(), so handlers has to stay first.
    CoreHandlers handlers;
    std::shared_ptr<CoreLocalCalls> calls;
    CoreServer server;

    CoreProcess(const CoreConfiguration& configuration, std::string executableDirectory,
                std::shared_ptr<AudioWork> work, CoreOutput& output)
        : handlers(configuration, std::move(executableDirectory), std::move(work), output),
          calls(std::make_shared<CoreLocalCalls>(handlers.list(), &output)),
          server(configuration.build, configuration.identity, output, handlers.list(),
                 std::chrono::seconds(CoreEntry::deferredLimitSeconds)) {}
};

// The process state is never freed: see CoreEntry::run.
CoreProcess* process = nullptr;

// Writes the line and its newline in full, going round again after a partial write or an
// interrupted call. Any other error drops the rest silently, so the caller still returns its own
// status.
void writeLine(std::string line) {
    line.push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

std::string CoreEntry::executableDirectory() {
    std::error_code error;
    // On Linux this link names the running binary, so the result depends neither on the working
    // directory nor on how the program was called.
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw std::system_error(error, "cannot find the core executable");
    return executable.parent_path().string();
}

int CoreEntry::run(const std::vector<std::string>& arguments) {
    // Tested before the configuration is parsed, because preparation arguments need not satisfy
    // the server's option rules.
    if (auto appData = ProfilePreparation::appData(arguments)) {
        // No server, no "hello", no handler in this mode; a stop signal ends
        // it as it always did.
        CoreStopSignals::unblock();
        const PosixCoreFileSystem fileSystem;
        const PosixProfileMigrationHost host;
        const DesktopProfileMigration migration(fileSystem, host);
        auto outcome = ProfilePreparation::run(*appData, migration);
        writeLine(std::move(outcome.line));
        return outcome.status;
    }

    CoreConfiguration configuration;
    try {
        configuration = CoreConfiguration::parse(arguments);
    } catch (const CoreConfigurationError&) {
        // Nothing has been built at this point, so a refused command line leaves only the log
        // event and exit code 64.
        CoreServer::log("invalid_arguments", "error");
        return exitInvalidArguments;
    }

    try {
        // A reader that closed its end turns into write errors, not a signal.
        std::signal(SIGPIPE, SIG_IGN);
        std::string directory = executableDirectory();
        if (configuration.recordingFixture) {
            CoreServer::log("recording_fixture_enabled", "info");
            const PosixCoreFileSystem fileSystem;
            for (const std::string& event :
                 RecordingPlatform::fixtureEvents(fileSystem, directory, *configuration.recordingFixture)) {
                CoreServer::log(event, "info");
            }
        }

        // Before any thread of the process starts; the signals were blocked at load.
        const int stop = CoreStopSignals::install();
        auto work = std::make_shared<AudioWork>();
        CoreOutput& output = CoreOutput::standard();
        // Stored in the global at once, so an exception from connect or run below still leaves the
        // whole state alive for threads already started.
        process = new CoreProcess(configuration, std::move(directory), std::move(work), output);
        // The local calls are made from the finished handler list, so the handlers that need them
        // can get them only now.
        process->handlers.connect(process->calls);
        process->server.run(STDIN_FILENO, stop);
        return exitSuccess;
    } catch (...) {
        // Catches every exception from building as well as from running, so a handler that cannot
        // be constructed also ends in exit code 74.
        CoreServer::log("core_io_failure", "error");
        return exitIOFailure;
    }
}

}  // namespace orvane
