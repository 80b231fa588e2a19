/*
 * Gives a test a directory of its own and file access at explicit offsets, each owned by an object
 * that releases it at the end of its scope. A failed setup throws, so no object exists without its
 * directory or descriptor. A file opened inside a temporary folder belongs after it in the same
 * scope, since the later object is destroyed first and so closes before the folder is removed.
 */
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

// Header-only file fixtures shared by tests and benchmarks.
namespace orvane::test {

// A private folder under the system's temporary folder, removed with its files.
class TempFolder {
public:
    // Made in `parent`, the system's temporary folder when empty.
    explicit TempFolder(const std::string& prefix = "orvane-test", const std::filesystem::path& parent = {}) {
        // mkdtemp replaces the six X characters in place, so the pattern must be a writable string
        // and holds the real name afterwards.
        std::string pattern =
            ((parent.empty() ? std::filesystem::temp_directory_path() : parent) / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        // A destructor must not throw, so removal errors end up here.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// An open file read and written at offsets, as the cache's file port does.
class File {
public:
    File(const std::filesystem::path& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0600)) {
        if (fd_ < 0) throw std::runtime_error("open failed: " + path.string() + ": " + std::strerror(errno));
    }
    ~File() { ::close(fd_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    std::int64_t size() const {
        struct stat st {};
        ::fstat(fd_, &st);
        return st.st_size;
    }

    // One pread, cut to what arrived: 100 bytes asked for at offset 950 of a 1000-byte file give
    // 50, and at the end of the file the result is empty.
    std::vector<std::uint8_t> read(std::int64_t offset, std::int64_t count) const {
        std::vector<std::uint8_t> out(static_cast<std::size_t>(count));
        const ssize_t n = ::pread(fd_, out.data(), out.size(), offset);
        if (n < 0) throw std::runtime_error("pread failed");
        out.resize(static_cast<std::size_t>(n));
        return out;
    }

    void write(std::span<const std::uint8_t> bytes, std::int64_t offset) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // pwrite may take only a part: when 4 of 10 bytes at offset 100 are accepted, the next
            // round writes 6 at 104.
            const ssize_t n =
                ::pwrite(fd_, bytes.data() + done, bytes.size() - done, offset + static_cast<std::int64_t>(done));
            if (n <= 0) throw std::runtime_error("pwrite failed");
            done += static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
};

}  // namespace orvane::test
