// A small program the process-runner tests start as a real child. Its
// options take effect in the order given:
//   --ignore-term        ignore SIGTERM
//   --marker PATH        create PATH (tells the test the options before it took effect)
//   --stdout N           write N bytes to standard output
//   --stderr N           write N bytes to standard error
//   --echo-stdin         copy standard input to standard output until end of file
//   --close-stdin        close standard input
//   --sleep-ms M         sleep M milliseconds
//   --grandchild PATH    leave a process behind that holds the standard descriptors
//                        for 20 seconds; its id is written to PATH
//   --env                write every environment entry, each followed by a NUL byte
//   --ignored            write the numbers of the signals set to be ignored ("none" if none)
//   --blocked            write the numbers of the blocked signals ("none" if none)
//   --fds                write the open descriptor numbers
//   --pwd                write the working folder
//   --hex BYTES          write the bytes given as hexadecimal pairs to standard output
//   --ids                write "pid pgid sid" of this process
//   --read-line          read standard input up to and including one newline
//   --exit K             exit with status K once everything else is done

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace {

void writeAll(int descriptor, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t count = ::write(descriptor, data, size);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) std::_Exit(90);
        data += count;
        size -= static_cast<std::size_t>(count);
    }
}

void writeText(const std::string& text) { writeAll(STDOUT_FILENO, text.data(), text.size()); }

void writeBytes(int descriptor, long count, char fill) {
    const std::string block(4096, fill);
    while (count > 0) {
        const auto piece = static_cast<std::size_t>(count < 4096 ? count : 4096);
        writeAll(descriptor, block.data(), piece);
        count -= static_cast<long>(piece);
    }
}

void sleepMs(long ms) {
    timespec remaining{ms / 1000, (ms % 1000) * 1'000'000};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

void writeSignals(bool (*matches)(int)) {
    std::string text;
    for (int number = 1; number < NSIG; ++number) {
        if (!matches(number)) continue;
        if (!text.empty()) text += ' ';
        text += std::to_string(number);
    }
    writeText(text.empty() ? "none" : text);
}

bool isIgnored(int number) {
    struct sigaction action {};
    return ::sigaction(number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

bool isBlocked(int number) {
    sigset_t mask;
    ::sigprocmask(SIG_SETMASK, nullptr, &mask);
    return ::sigismember(&mask, number) == 1;
}

void writeDescriptors() {
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) std::_Exit(91);
    std::string text;
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        const int number = std::atoi(entry->d_name);
        if (number == ::dirfd(directory)) continue;
        if (!text.empty()) text += ' ';
        text += entry->d_name;
    }
    ::closedir(directory);
    writeText(text);
}

void createFile(const char* path, const std::string& content) {
    const int descriptor = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0) std::_Exit(92);
    writeAll(descriptor, content.data(), content.size());
    ::close(descriptor);
}

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    for (int index = 1; index < argc; ++index) {
        const std::string option = argv[index];
        const char* value = index + 1 < argc ? argv[index + 1] : "";
        if (option == "--ignore-term") {
            ::signal(SIGTERM, SIG_IGN);
        } else if (option == "--marker") {
            createFile(value, "");
            ++index;
        } else if (option == "--stdout") {
            writeBytes(STDOUT_FILENO, std::atol(value), 'o');
            ++index;
        } else if (option == "--stderr") {
            writeBytes(STDERR_FILENO, std::atol(value), 'e');
            ++index;
        } else if (option == "--echo-stdin") {
            char buffer[65536];
            for (;;) {
                const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
                if (count < 0 && errno == EINTR) continue;
                if (count <= 0) break;
                writeAll(STDOUT_FILENO, buffer, static_cast<std::size_t>(count));
            }
        } else if (option == "--close-stdin") {
            ::close(STDIN_FILENO);
        } else if (option == "--sleep-ms") {
            sleepMs(std::atol(value));
            ++index;
        } else if (option == "--grandchild") {
            const pid_t grandchild = ::fork();
            if (grandchild < 0) return 93;
            if (grandchild == 0) {
                sleepMs(120'000);
                std::_Exit(0);
            }
            createFile(value, std::to_string(grandchild));
            ++index;
        } else if (option == "--env") {
            for (char** entry = environ; *entry != nullptr; ++entry)
                writeAll(STDOUT_FILENO, *entry, std::strlen(*entry) + 1);
        } else if (option == "--ignored") {
            writeSignals(isIgnored);
        } else if (option == "--blocked") {
            writeSignals(isBlocked);
        } else if (option == "--fds") {
            writeDescriptors();
        } else if (option == "--pwd") {
            char buffer[4096];
            if (::getcwd(buffer, sizeof buffer) == nullptr) return 94;
            writeText(buffer);
        } else if (option == "--hex") {
            std::string bytes;
            for (std::size_t at = 0; value[at] != 0 && value[at + 1] != 0; at += 2) {
                bytes.push_back(static_cast<char>(std::stoi(std::string(value + at, 2), nullptr, 16)));
            }
            writeText(bytes);
            ++index;
        } else if (option == "--ids") {
            writeText(std::to_string(::getpid()) + " " + std::to_string(::getpgrp()) + " " +
                      std::to_string(::getsid(0)));
        } else if (option == "--read-line") {
            char byte = 0;
            while (byte != '\n') {
                const ssize_t count = ::read(STDIN_FILENO, &byte, 1);
                if (count < 0 && errno == EINTR) continue;
                if (count <= 0) break;
            }
        } else if (option == "--exit") {
            status = std::atoi(value);
            ++index;
        } else {
            return 95;
        }
    }
    return status;
}
