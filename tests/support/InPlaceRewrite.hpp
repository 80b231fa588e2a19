#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace orvane::test {

// Writes `bytes` over the file in place, the same inode, and gives it back
// its modification time, so that with bytes of the same size only its change
// time tells the rewrite. Returns once that time has moved: within one step
// of the kernel's clock for file times it would not have.
inline void rewriteInPlace(const std::filesystem::path& path, std::string_view bytes) {
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) throw std::runtime_error("no file to rewrite");
    for (struct stat after{};;) {
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0 || ::stat(path.c_str(), &after) != 0) {
            throw std::runtime_error("could not rewrite the file");
        }
        if (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) return;
    }
}

}  // namespace orvane::test
