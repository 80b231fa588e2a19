#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace orvane::test {

// Fills a pipe as a shell that stopped reading leaves it and makes its write
// end blocking again: the next frame written to it blocks until the read end
// is drained. False when the pipe could not be set up so.
inline bool fillLikeAStoppedShell(int writeEnd) {
    if (::fcntl(writeEnd, F_SETFL, O_NONBLOCK) != 0) return false;
    const std::string filler(4096, 'x');
    while (::write(writeEnd, filler.data(), filler.size()) > 0) {
    }
    if (errno != EAGAIN) return false;
    return ::fcntl(writeEnd, F_SETFL, 0) == 0;
}

// The shell reading again: appends all it reads to `read` until the write
// end is closed.
inline std::thread drainPipe(int readEnd, std::string& read) {
    return std::thread([readEnd, &read] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(readEnd, buffer, sizeof buffer)) > 0;)
            read.append(buffer, static_cast<std::size_t>(n));
    });
}

}  // namespace orvane::test
