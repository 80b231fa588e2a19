#pragma once

#include <pthread.h>

#include <cstddef>
#include <string>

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

}  // namespace orvane::test
