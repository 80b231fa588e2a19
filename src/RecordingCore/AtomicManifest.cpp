#include "RecordingCore/AtomicManifest.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <cstdio>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "RecordingCore/RecordingError.hpp"

namespace orvane::OrvaneAtomicManifest {
namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

void randomBytes(unsigned char* out, std::size_t count) {
    while (count > 0) {
        const ssize_t got = ::getrandom(out, count, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "getrandom");
        }
        out += got;
        count -= static_cast<std::size_t>(got);
    }
}

std::string randomUUID() {
    unsigned char bytes[16];
    randomBytes(bytes, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[bytes[i] >> 4]);
        out.push_back(hex[bytes[i] & 0x0F]);
    }
    return out;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Reports the error of close, which may be the first sign of a failed write.
    int release() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

std::filesystem::path folderOf(const std::filesystem::path& location) {
    std::filesystem::path folder = location.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

Descriptor openFolder(const std::filesystem::path& location) {
    const std::filesystem::path folder = folderOf(location);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throwErrno(errno, "open " + folder.string());
    return Descriptor(fd);
}

// The library calls nothing of the core, so it writes its one log line itself,
// in the core's form, with a single write (atomic on a pipe at this length).
void logManifestFolderFlushFailure(int error) noexcept {
    char line[160];
    const int length =
        std::snprintf(line, sizeof line,
                      "{\"event\":\"recording_manifest_flush_failed\",\"level\":\"warning\",\"errno\":%d}\n", error);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof line) {
        [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line, static_cast<std::size_t>(length));
    }
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "write");
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

namespace detail {

void requireJSONExtension(const std::filesystem::path& target) {
    const std::string name = target.filename().string();
    const auto point = name.rfind('.');
    if (point == std::string::npos || name.compare(point + 1, std::string::npos, "json") != 0) {
        throw OrvaneRecordingError::recordingDataInvalid();
    }
}

void writeBytes(std::string_view bytes, const std::filesystem::path& target) {
    requireJSONExtension(target);
    const Descriptor folder = openFolder(target);
    const std::string name = target.filename().string();

    // Short and of a fixed length, so any name the target may have leaves
    // room for it.
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = "." + randomUUID() + ".tmp";
        fd = ::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && (errno != EEXIST || attempt >= 8)) throwErrno(errno, "create " + temporary);
    }
    Descriptor file(fd);
    try {
        writeAll(file.get(), bytes);
        // Without this a power cut after the rename can leave an empty manifest.
        if (::fsync(file.get()) != 0) throwErrno(errno, "fsync " + temporary);
        if (file.release() != 0) throwErrno(errno, "close " + temporary);
        if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
            throwErrno(errno, "rename " + target.string());
        }
    } catch (...) {
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        throw;
    }
    // Makes the rename itself durable. The new document is in place already,
    // so a failure here is no failure of the write: reporting one would make
    // a caller retry a write that happened.
    if (::fsync(folder.get()) != 0 && errno != EINVAL) logManifestFolderFlushFailure(errno);
}

}  // namespace detail

std::filesystem::path retainCorruptRecording(const std::filesystem::path& location) {
    if (location.filename() != "recording.json") throw OrvaneRecordingError::recordingDataInvalid();
    const Descriptor folder = openFolder(location);
    const std::string name = "recording-corrupt-" + randomUUID() + ".json";
    // Never replaces a file that is already there.
    if (::renameat2(folder.get(), "recording.json", folder.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
        throwErrno(errno, "rename " + location.string());
    }
    return location.parent_path() / name;
}

}  // namespace orvane::OrvaneAtomicManifest
