#include "support/CoreShell.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

#include "CoreDomain/Log/CoreLog.hpp"

extern char** environ;

namespace orvane::testing {

namespace {

struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe makePipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    return {ends[0], ends[1]};
}

void ignoreBrokenPipes() {
    static const bool ignored = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignored;
}

// Points `descriptor` at /dev/null: the pipe's readers see its end, and
// late writers (replies completed after the run) write into nothing.
void detach(int descriptor) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, descriptor);
        ::close(null);
    }
}

}  // namespace

std::string text(const JSONValue& value) { return value.serialized(); }

std::unique_ptr<CoreShell> CoreShell::inProcess(std::vector<std::shared_ptr<CoreDomainHandler>> handlers) {
    return inProcess(std::move(handlers), Options());
}

std::unique_ptr<CoreShell> CoreShell::inProcess(std::vector<std::shared_ptr<CoreDomainHandler>> handlers,
                                                Options options) {
    return inProcessWith([&handlers](CoreOutput&) { return std::move(handlers); }, std::move(options));
}

std::unique_ptr<CoreShell> CoreShell::inProcessWith(const Build& build, Options options) {
    ignoreBrokenPipes();
    std::unique_ptr<CoreShell> shell(new CoreShell());
    Pipe input = makePipe();
    Pipe output = makePipe();
    Pipe log = makePipe();
    shell->input_ = input.write;
    shell->outputWrite_ = output.write;
    shell->logWrite_ = log.write;
    shell->output_ = std::make_unique<LineReader>(output.read);
    shell->log_ = std::make_unique<LineReader>(log.read);
    shell->writer_ = std::make_unique<CoreOutput>(output.write);
    try {
        shell->server_ = std::make_unique<CoreServer>(options.build, options.identity, *shell->writer_,
                                                      build(*shell->writer_), options.deferredLimit);
    } catch (...) {
        ::close(input.read);
        throw;
    }
    shell->previousLog_ = CoreLog::redirect(log.write);
    CoreShell* raw = shell.get();
    shell->runner_ = std::thread([raw, reading = input.read] {
        try {
            raw->server_->run(reading);
        } catch (...) {
            raw->failure_ = std::current_exception();
        }
        ::close(reading);
        raw->runEnded_ = true;
    });
    return shell;
}

std::unique_ptr<CoreShell> CoreShell::process(const std::string& executable,
                                              const std::vector<std::string>& arguments) {
    return process(executable, arguments, {});
}

std::unique_ptr<CoreShell> CoreShell::process(const std::string& executable, const std::vector<std::string>& arguments,
                                              const std::map<std::string, std::string>& variables) {
    ignoreBrokenPipes();
    std::unique_ptr<CoreShell> shell(new CoreShell());
    Pipe input = makePipe();
    Pipe output = makePipe();
    Pipe log = makePipe();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, log.write, STDERR_FILENO);
    std::vector<std::string> words{executable};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (!variables.contains(text.substr(0, text.find('=')))) entries.push_back(text);
    }
    for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int spawned = ::posix_spawn(&child, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input.read);
    ::close(output.write);
    ::close(log.write);
    if (spawned != 0) {
        ::close(input.write);
        ::close(output.read);
        ::close(log.read);
        throw std::system_error(spawned, std::generic_category(), "posix_spawn " + executable);
    }
    shell->child_ = child;
    shell->input_ = input.write;
    shell->output_ = std::make_unique<LineReader>(output.read);
    shell->log_ = std::make_unique<LineReader>(log.read);
    return shell;
}

CoreShell::~CoreShell() {
    closeInput();
    if (child_ > 0 && status_ < 0) {
        if (wait(std::chrono::milliseconds(10'000)) < 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }
    if (runner_.joinable()) runner_.join();
    if (server_) endInProcess();
    if (outputWrite_ >= 0) ::close(outputWrite_);
    if (logWrite_ >= 0) ::close(logWrite_);
    output_.reset();
    log_.reset();
}

void CoreShell::endInProcess() {
    if (joined_) return;
    joined_ = true;
    CoreLog::redirect(previousLog_);
    detach(outputWrite_);
    detach(logWrite_);
}

void CoreShell::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(input_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write to the core");
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void CoreShell::send(std::string_view frame) {
    std::string line(frame);
    line.push_back('\n');
    write(line);
}

namespace {

std::string requestFrame(const JSONValue* id, std::string_view method, const std::optional<JSONValue>& params) {
    std::string frame = R"({"jsonrpc":"2.0",)";
    if (id) {
        frame += R"("id":)";
        id->serialize(frame);
        frame += ',';
    }
    frame += R"("method":)";
    JSONValue(method).serialize(frame);
    if (params) {
        frame += R"(,"params":)";
        params->serialize(frame);
    }
    frame += '}';
    return frame;
}

}  // namespace

void CoreShell::request(const JSONValue& id, std::string_view method, const std::optional<JSONValue>& params) {
    send(requestFrame(&id, method, params));
}

void CoreShell::request(std::nullopt_t, std::string_view method, const std::optional<JSONValue>& params) {
    send(requestFrame(nullptr, method, params));
}

void CoreShell::closeInput() {
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
}

std::optional<std::string> CoreShell::frameText(std::chrono::milliseconds timeout) { return output_->next(timeout); }

JSONValue CoreShell::frame(std::chrono::milliseconds timeout) {
    auto line = output_->next(timeout);
    if (!line) throw std::runtime_error("no frame from the core in time");
    return JSONValue::parse(*line);
}

JSONValue CoreShell::call(const JSONValue& id, std::string_view method, const std::optional<JSONValue>& params) {
    request(id, method, params);
    return frame();
}

std::optional<JSONValue> CoreShell::logLine(std::chrono::milliseconds timeout) {
    auto line = log_->next(timeout);
    if (!line) return std::nullopt;
    JSONValue value;
    try {
        value = JSONValue::parse(*line);
    } catch (const JSONDecodeError&) {
        // Not a log event (a sanitizer report, say): keep it as text.
        value = JSONValue(*line);
    }
    logs_.push_back(value);
    return value;
}

std::optional<JSONValue> CoreShell::waitForLog(std::string_view event, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return std::nullopt;
        auto line = logLine(left);
        if (!line) return std::nullopt;
        const JSONValue* name = (*line)["event"];
        if (name && name->string() && *name->string() == event) return line;
    }
}

int CoreShell::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (server_) {
        while (!runEnded_) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (runner_.joinable()) runner_.join();
        endInProcess();
        return failure_ ? 74 : 0;
    }
    if (status_ >= 0) return status_;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(child_, &status, WNOHANG);
        if (done == child_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace orvane::testing
