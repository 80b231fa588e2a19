#pragma once

#include <pthread.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace orvane::test {

// The calling thread's system name (at most 15 bytes).
inline std::string currentThreadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// The calling thread's stack size; 0 when the system does not tell.
inline std::size_t currentThreadStackBytes() {
    std::size_t stack = 0;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
    }
    return stack;
}

// Threads of this process with this system name, in one listing.
inline std::size_t threadsNamedOnce(const std::string& name) {
    std::size_t count = 0;
    std::error_code failed;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", failed)) {
        std::ifstream comm(task.path() / "comm");
        std::string seen;
        // A thread that ended while the folder was read has no name left.
        if (std::getline(comm, seen) && seen == name) ++count;
    }
    return count;
}

// Threads of this process with this system name (a sanitizer may run
// threads of its own, so all threads are not counted). A listing of
// /proc/self/task taken while other threads end can skip a live one, so
// listings are taken until two in a row agree.
inline std::size_t threadsNamed(const std::string& name) {
    std::size_t seen = threadsNamedOnce(name);
    for (int listing = 0; listing < 100; ++listing) {
        const std::size_t again = threadsNamedOnce(name);
        if (again == seen) return seen;
        seen = again;
    }
    return seen;
}

}  // namespace orvane::test
