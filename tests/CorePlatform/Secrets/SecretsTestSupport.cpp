/*
 * Provides temporary folders, hex text for keys, and a race between separate processes that each
 * ask for a key. The race starts a helper program several times, holds back the bytes on a shared
 * gate pipe until the last child has been spawned, then collects what each child printed and reaps
 * it. Callers compare the returned strings to see whether the processes agreed on one key.
 */
#include "SecretsTestSupport.hpp"
#include "support/BoundedWaits.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvane {

TemporaryFolder::TemporaryFolder() {
    std::string folder = (std::filesystem::temp_directory_path() / "orvane-secrets-XXXXXX").string();
    // mkdtemp replaces the X characters in place, hence the writable data(), and creates the
    // folder with mode 0700.
    if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = folder;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string hexOf(const CoreStorageKey& key) {
    std::string text;
    char pair[3];
    for (const std::uint8_t byte : key) {
        // Padding to two digits keeps the length fixed at two per byte: 7 becomes 07. The third
        // char holds the terminator.
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

std::vector<std::string> raceKeyMakers(int count, const std::vector<std::string>& arguments) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    return raceKeyMakers(count, arguments, environment);
}

std::vector<std::string> raceKeyMakers(int count, const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment) {
    std::vector<char*> envp;
    // These pointers borrow from the caller's strings, which must stay unchanged until the last
    // spawn.
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    // The helper program is expected in the same folder as the running test binary.
    const std::string maker =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "secrets_storage_key_maker").string();
    int gate[2];
    // Close-on-exec keeps the gate's write end out of the children, while the copies made by
    // adddup2 stay open as their standard input and output.
    if (::pipe2(gate, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    struct Child {
        pid_t pid;
        int output;
    };
    std::vector<Child> children;
    for (int index = 0; index < count; ++index) {
        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, gate[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        std::vector<char*> argv{const_cast<char*>(maker.c_str())};
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        // posix_spawn returns the error number itself. The parent then closes its copy of the
        // write end, or the read loop below would never see end of file.
        const int spawned = posix_spawn(&pid, maker.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        if (spawned != 0) throw std::runtime_error("cannot start " + maker);
        children.push_back({pid, output[0]});
    }
    ::close(gate[0]);
    // One byte for each: all of them go at once.
    const std::string go(static_cast<std::size_t>(count), 'g');
    // Recorded and not thrown, so that the gate is still closed and the children are still reaped.
    if (::write(gate[1], go.data(), go.size()) != static_cast<ssize_t>(go.size())) ADD_FAILURE() << "gate write";
    ::close(gate[1]);

    std::vector<std::string> printed;
    for (const Child& child : children) {
        std::string text;
        char buffer[256];
        ssize_t count = 0;
        while ((count = ::read(child.output, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(count));
        ::close(child.output);
        int status = 0;
        EXPECT_TRUE(testing::reapedWithin(child.pid, &status, "a child to end once its output closed"));
        while (!text.empty() && text.back() == '\n') text.pop_back();
        printed.push_back(text);
    }
    return printed;
}

}  // namespace orvane
