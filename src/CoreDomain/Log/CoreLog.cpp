#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <unistd.h>

namespace orvane {

namespace {

std::atomic<int> logDescriptor{STDERR_FILENO};

// One lock around each line: a pipe write is only atomic up to PIPE_BUF, so
// long lines from two threads could otherwise interleave.
Mutex& logLock() {
    static Mutex lock;
    return lock;
}

}  // namespace

void CoreLog::log(std::string_view event, std::string_view level, JSONValue::Object details) noexcept {
    try {
        details.insert_or_assign("level", JSONValue(level));
        details.insert_or_assign("event", JSONValue(event));
        std::string line = JSONValue(std::move(details)).serialized(JSONValue::Slash::Escaped);
        line.push_back('\n');

        MutexLock guard(logLock());
        const int descriptor = logDescriptor.load();
        const char* data = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            ssize_t written = ::write(descriptor, data, left);
            if (written < 0) {
                if (errno == EINTR) continue;
                return;
            }
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    } catch (...) {
        // Logging is best effort.
    }
}

int CoreLog::redirect(int descriptor) noexcept {
    MutexLock guard(logLock());
    return logDescriptor.exchange(descriptor);
}

}  // namespace orvane
