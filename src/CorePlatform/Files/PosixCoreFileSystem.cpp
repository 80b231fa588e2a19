#include "CorePlatform/Files/PosixCoreFileSystem.hpp"

#include "CorePlatform/Files/DeferredFileRelease.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvane {

namespace {

constexpr std::size_t sequentialPiece = 65'536;
constexpr std::size_t positionedPiece = 1'048'576;
constexpr std::size_t linkTargetBuffer = 1'025;

[[noreturn]] void throwErrno() { throw CoreFileError::fromErrno(errno); }

// A path with a NUL byte would silently name a shorter path in the call.
const char* systemPath(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw CoreFileError(CoreFileError::unavailable);
    return path.c_str();
}

// One entry of a folder: never a path that could lead out of it.
const char* singleName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw CoreFileError(CoreFileError::unavailable);
    return systemPath(name);
}

double milliseconds(const struct timespec& time) {
    return static_cast<double>(time.tv_sec) * 1000.0 + static_cast<double>(time.tv_nsec) / 1'000'000.0;
}

CoreFileMetadata metadataOf(const struct stat& status) {
    CoreFileMetadata metadata;
    metadata.device = static_cast<std::uint64_t>(status.st_dev);
    metadata.inode = static_cast<std::uint64_t>(status.st_ino);
    metadata.mode = static_cast<std::uint32_t>(status.st_mode);
    metadata.size = static_cast<std::int64_t>(status.st_size);
    metadata.modifiedMs = milliseconds(status.st_mtim);
    metadata.changedMs = milliseconds(status.st_ctim);
    metadata.links = static_cast<std::uint64_t>(status.st_nlink);
    metadata.owner = static_cast<std::uint32_t>(status.st_uid);
    return metadata;
}

// A regular file that reports a second name is looked at once more, from the
// disk itself: a FUSE disk may keep a name's attributes from before another
// name of its file was removed (bindfs does, for up to a second after a link
// and an unlink), and every reader that refuses a file with a second name
// would refuse one just put in place. Only such a file pays for the second
// look; where it fails, the first answer stands.
CoreFileMetadata confirmedLinks(const struct stat& status, int folder, const char* name, int flags) {
    CoreFileMetadata first = metadataOf(status);
    if (!S_ISREG(status.st_mode) || status.st_nlink <= 1) return first;
    struct statx fresh {};
    constexpr unsigned needed =
        STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
    if (::statx(folder, name, flags | AT_STATX_FORCE_SYNC, needed, &fresh) != 0 || (fresh.stx_mask & needed) != needed)
        return first;
    CoreFileMetadata metadata;
    metadata.device = static_cast<std::uint64_t>(makedev(fresh.stx_dev_major, fresh.stx_dev_minor));
    metadata.inode = static_cast<std::uint64_t>(fresh.stx_ino);
    metadata.mode = static_cast<std::uint32_t>(fresh.stx_mode);
    metadata.size = static_cast<std::int64_t>(fresh.stx_size);
    metadata.modifiedMs = milliseconds({static_cast<time_t>(fresh.stx_mtime.tv_sec), fresh.stx_mtime.tv_nsec});
    metadata.changedMs = milliseconds({static_cast<time_t>(fresh.stx_ctime.tv_sec), fresh.stx_ctime.tv_nsec});
    metadata.links = static_cast<std::uint64_t>(fresh.stx_nlink);
    metadata.owner = static_cast<std::uint32_t>(fresh.stx_uid);
    return metadata;
}

std::int32_t openPath(const std::string& path, int flags, mode_t mode = 0) {
    const int descriptor = ::open(systemPath(path), flags | O_CLOEXEC, mode);
    if (descriptor < 0) throwErrno();
    return descriptor;
}

// What a regular file still holds from `offset` (the descriptor's position when
// negative), plus one byte to meet its end; 0 when that is unknown.
std::uint64_t remainingHint(std::int32_t descriptor, std::int64_t offset) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return 0;
    if (offset < 0) {
        const off_t position = ::lseek(descriptor, 0, SEEK_CUR);
        if (position < 0) return 0;
        offset = static_cast<std::int64_t>(position);
    }
    if (status.st_size < offset) return 1;
    return static_cast<std::uint64_t>(status.st_size - offset) + 1;
}

// Reads until `maximum` bytes or end of file. The result's capacity never
// passes `maximum`, so a caller's size limit also bounds the memory. A regular
// file's buffer is sized once from its remaining size and read in one go;
// other files, and files that grow meanwhile, are read in pieces.
template <typename ReadPiece>
std::vector<std::uint8_t> readLoop(std::int64_t maximum, std::size_t piece, std::uint64_t hint, ReadPiece readPiece) {
    const auto limit = static_cast<std::uint64_t>(maximum);
    std::vector<std::uint8_t> collected;
    if (hint > 0) collected.reserve(static_cast<std::size_t>(std::min(hint, limit)));
    while (collected.size() < limit) {
        const std::size_t held = collected.size();
        // Spare room is used before the buffer grows: the one byte a size
        // hint keeps beyond the file's end meets that end without a copy of
        // everything read so far.
        const std::size_t spare = collected.capacity() - held;
        const std::size_t room = spare > 0 ? spare : piece;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - held, room));
        if (collected.capacity() < held + want) {
            const std::uint64_t grown = std::max<std::uint64_t>(held + want, collected.capacity() * 2);
            collected.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(grown, limit)));
        }
        collected.resize(held + want);
        const ssize_t count = readPiece(collected.data() + held, want, static_cast<std::int64_t>(held));
        if (count < 0) {
            collected.resize(held);
            if (errno == EINTR) continue;
            throwErrno();
        }
        collected.resize(held + static_cast<std::size_t>(count));
        if (count == 0) break;
    }
    return collected;
}

template <typename WritePiece>
void writeLoop(std::span<const std::uint8_t> bytes, WritePiece writePiece) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count =
            writePiece(bytes.data() + written, bytes.size() - written, static_cast<std::int64_t>(written));
        if (count < 0) {
            if (errno == EINTR) continue;
            throwErrno();
        }
        if (count == 0) throw CoreFileError(CoreFileError::unavailable);
        written += static_cast<std::size_t>(count);
    }
}

[[noreturn]] void throwDirectoryError(int errorNumber, const std::string& path) {
    throw std::filesystem::filesystem_error("cannot create folder", std::filesystem::path(path),
                                            std::error_code(errorNumber, std::generic_category()));
}

bool isDirectoryAt(const char* path) {
    struct stat status;
    return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

void makeDirectoryChain(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return;
    int errorNumber = errno;
    if (errorNumber == ENOENT) {
        std::string parent = path;
        while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
        const auto slash = parent.rfind('/');
        if (slash == std::string::npos || slash == 0) throwDirectoryError(errorNumber, path);
        parent.resize(slash);
        makeDirectoryChain(parent);
        if (::mkdir(path.c_str(), 0700) == 0) return;
        errorNumber = errno;
    }
    // Someone else may have made it in between; an existing folder is success.
    if (errorNumber == EEXIST && isDirectoryAt(path.c_str())) return;
    throwDirectoryError(errorNumber, path);
}

}  // namespace

std::string repairedUTF8(const char* bytes, std::size_t count) {
    static constexpr char replacement[] = "\xEF\xBF\xBD";
    const auto* data = reinterpret_cast<const unsigned char*>(bytes);
    std::string text;
    text.reserve(count);
    std::size_t index = 0;
    while (index < count) {
        const unsigned char lead = data[index];
        if (lead < 0x80) {
            text.push_back(static_cast<char>(lead));
            ++index;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        if (length == 0) {
            text += replacement;
            ++index;
            continue;
        }
        // One replacement per maximal invalid subpart, as Unicode recommends.
        std::size_t valid = 1;
        while (valid < length && index + valid < count) {
            const unsigned char next = data[index + valid];
            const unsigned char nextLow = valid == 1 ? low : 0x80;
            const unsigned char nextHigh = valid == 1 ? high : 0xBF;
            if (next < nextLow || next > nextHigh) break;
            ++valid;
        }
        if (valid == length) {
            text.append(bytes + index, length);
        } else {
            text += replacement;
        }
        index += valid;
    }
    return text;
}

std::uint32_t PosixCoreFileSystem::userID() const noexcept { return static_cast<std::uint32_t>(::getuid()); }

CoreFileMetadata PosixCoreFileSystem::metadata(const std::string& path) const {
    struct stat status;
    if (::lstat(systemPath(path), &status) != 0) throwErrno();
    return confirmedLinks(status, AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
}

std::optional<CoreFileMetadata> PosixCoreFileSystem::metadataIfPresent(const std::string& path) const {
    struct stat status;
    if (::lstat(systemPath(path), &status) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throwErrno();
    }
    return confirmedLinks(status, AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
}

CoreFileMetadata PosixCoreFileSystem::metadata(std::int32_t descriptor) const {
    struct stat status;
    if (::fstat(descriptor, &status) != 0) throwErrno();
    return confirmedLinks(status, descriptor, "", AT_EMPTY_PATH);
}

void PosixCoreFileSystem::makeDirectory(const std::string& path) const {
    if (path.find('\0') != std::string::npos) throwDirectoryError(EINVAL, path);
    makeDirectoryChain(path);
}

std::int32_t PosixCoreFileSystem::openRead(const std::string& path) const {
    return openPath(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
}

std::int32_t PosixCoreFileSystem::openFolder(const std::string& path) const {
    return openPath(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

std::int32_t PosixCoreFileSystem::openReadBelow(std::int32_t folder, const std::string& relative) const {
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long descriptor = ::syscall(SYS_openat2, folder, systemPath(relative), &how, sizeof how);
    if (descriptor >= 0) return static_cast<std::int32_t>(descriptor);
    if (errno != ENOSYS) throwErrno();
    // A kernel or sandbox without openat2: one name at a time, none a link.
    if (relative.empty() || relative.front() == '/') throw CoreFileError(CoreFileError::unavailable);
    int at = folder;
    std::size_t begin = 0;
    while (true) {
        const std::size_t end = relative.find('/', begin);
        const std::string name = relative.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        const bool last = end == std::string::npos;
        int opened = -1;
        if (name.empty() || name == "." || name == "..") {
            errno = EXDEV;
        } else {
            opened = ::openat(at, name.c_str(),
                              (last ? O_RDONLY | O_NONBLOCK : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
        }
        const int saved = errno;
        if (at != folder) ::close(at);
        if (opened < 0) throw CoreFileError::fromErrno(saved);
        if (last) return opened;
        at = opened;
        begin = end + 1;
    }
}

std::int32_t PosixCoreFileSystem::createExclusive(const std::string& path) const {
    return openPath(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

std::int32_t PosixCoreFileSystem::openParentFolder(std::int32_t folder) const {
    const int descriptor = ::openat(folder, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) throwErrno();
    return descriptor;
}

std::int32_t PosixCoreFileSystem::createExclusiveBelow(std::int32_t folder, const std::string& name) const {
    const int descriptor = ::openat(folder, singleName(name), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) throwErrno();
    return descriptor;
}

CoreFileMetadata PosixCoreFileSystem::metadataBelow(std::int32_t folder, const std::string& name) const {
    struct stat status;
    if (::fstatat(folder, singleName(name), &status, AT_SYMLINK_NOFOLLOW) != 0) throwErrno();
    return confirmedLinks(status, folder, name.c_str(), AT_SYMLINK_NOFOLLOW);
}

std::optional<CoreFileMetadata> PosixCoreFileSystem::metadataBelowIfPresent(std::int32_t folder,
                                                                            const std::string& relative) const {
    for (std::size_t begin = 0;;) {
        const std::size_t end = std::min(relative.find('/', begin), relative.size());
        const std::string_view name = std::string_view(relative).substr(begin, end - begin);
        if (name.empty() || name == "." || name == "..") throw CoreFileError(CoreFileError::unavailable);
        if (end == relative.size()) break;
        begin = end + 1;
    }
    struct stat status;
    if (::fstatat(folder, systemPath(relative), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throwErrno();
    }
    return confirmedLinks(status, folder, relative.c_str(), AT_SYMLINK_NOFOLLOW);
}

void PosixCoreFileSystem::removeBelow(std::int32_t folder, const std::string& name) const {
    if (::unlinkat(folder, singleName(name), 0) != 0) throwErrno();
}

void PosixCoreFileSystem::renameExclusiveBelow(std::int32_t folder, const std::string& oldName,
                                               const std::string& newName) const {
    if (::renameat2(folder, singleName(oldName), folder, singleName(newName), RENAME_NOREPLACE) != 0) throwErrno();
}

void PosixCoreFileSystem::linkBelow(std::int32_t folder, const std::string& oldName, const std::string& newName) const {
    if (::linkat(folder, singleName(oldName), folder, singleName(newName), 0) != 0) throwErrno();
}

void PosixCoreFileSystem::createDirectoryBelow(std::int32_t folder, const std::string& name) const {
    if (::mkdirat(folder, singleName(name), 0700) != 0) throwErrno();
}

void PosixCoreFileSystem::removeDirectoryBelow(std::int32_t folder, const std::string& name) const {
    if (::unlinkat(folder, singleName(name), AT_REMOVEDIR) != 0) throwErrno();
}

std::int32_t PosixCoreFileSystem::openReadWriteBelow(std::int32_t folder, const std::string& name) const {
    const int descriptor = ::openat(folder, singleName(name), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) throwErrno();
    return descriptor;
}

void PosixCoreFileSystem::renameBelow(std::int32_t folder, const std::string& oldName,
                                      const std::string& newName) const {
    if (::renameat(folder, singleName(oldName), folder, singleName(newName)) != 0) throwErrno();
}

namespace {

// From the current position, into a first buffer of `hint` bytes (none: by pieces).
std::vector<std::uint8_t> readOn(std::int32_t descriptor, std::int64_t maximumBytes, std::uint64_t hint) {
    return readLoop(
        maximumBytes, sequentialPiece, hint,
        [descriptor](std::uint8_t* into, std::size_t want, std::int64_t) { return ::read(descriptor, into, want); });
}

}  // namespace

std::vector<std::uint8_t> PosixCoreFileSystem::read(std::int32_t descriptor, std::int64_t maximumBytes) const {
    if (maximumBytes < 1) throw CoreFileError(CoreFileError::unavailable);
    // A limit within one piece is read into one buffer of that size anyway:
    // the size hint would only cost two more system calls.
    return readOn(descriptor, maximumBytes,
                  maximumBytes <= static_cast<std::int64_t>(sequentialPiece) ? 0 : remainingHint(descriptor, -1));
}

std::vector<std::uint8_t> PosixCoreFileSystem::readExpecting(std::int32_t descriptor, std::int64_t maximumBytes,
                                                             std::int64_t expectedBytes) const {
    if (maximumBytes < 1) throw CoreFileError(CoreFileError::unavailable);
    // The one byte beyond the expected end meets that end in the same buffer.
    return readOn(descriptor, maximumBytes, expectedBytes >= 0 ? static_cast<std::uint64_t>(expectedBytes) + 1 : 0);
}

void PosixCoreFileSystem::write(std::int32_t descriptor, std::span<const std::uint8_t> bytes) const {
    writeLoop(bytes, [descriptor](const std::uint8_t* from, std::size_t count, std::int64_t) {
        return ::write(descriptor, from, count);
    });
}

void PosixCoreFileSystem::write(std::int32_t descriptor, std::span<const std::uint8_t> bytes,
                                std::int64_t offset) const {
    if (offset < 0) throw CoreFileError(CoreFileError::unavailable);
    writeLoop(bytes, [descriptor, offset](const std::uint8_t* from, std::size_t count, std::int64_t written) {
        return ::pwrite(descriptor, from, count, static_cast<off_t>(offset + written));
    });
}

void PosixCoreFileSystem::truncate(std::int32_t descriptor, std::int64_t size) const {
    if (size < 0) throw CoreFileError(CoreFileError::unavailable);
    if (::ftruncate(descriptor, static_cast<off_t>(size)) != 0) throwErrno();
}

void PosixCoreFileSystem::sync(std::int32_t descriptor) const {
    if (::fsync(descriptor) != 0) throwErrno();
}

void PosixCoreFileSystem::close(std::int32_t descriptor) const {
    // Never repeated: on Linux the descriptor is gone even when close fails.
    if (::close(descriptor) != 0) throwErrno();
}

void PosixCoreFileSystem::link(const std::string& existingPath, const std::string& newPath) const {
    if (::link(systemPath(existingPath), systemPath(newPath)) != 0) throwErrno();
}

void PosixCoreFileSystem::rename(const std::string& oldPath, const std::string& newPath) const {
    if (::rename(systemPath(oldPath), systemPath(newPath)) != 0) throwErrno();
}

void PosixCoreFileSystem::renameExclusive(const std::string& oldPath, const std::string& newPath) const {
    if (::renameat2(AT_FDCWD, systemPath(oldPath), AT_FDCWD, systemPath(newPath), RENAME_NOREPLACE) != 0) throwErrno();
}

void PosixCoreFileSystem::remove(const std::string& path) const {
    if (::unlink(systemPath(path)) != 0) throwErrno();
}

std::int32_t PosixCoreFileSystem::openReadWrite(const std::string& path) const {
    return openPath(path, O_RDWR | O_NONBLOCK | O_NOFOLLOW);
}

bool PosixCoreFileSystem::tryLock(std::int32_t descriptor) const {
    while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) throwErrno();
    }
    return true;
}

namespace {

// The f_type of the file systems on this machine's own disks or memory,
// whose locks every writer sees. Any other may be shared: NFS, SMB, Ceph and
// the rest, FUSE (which sshfs and the cloud drives use), and any type this
// list does not know, since a shared disk taken for a local one would have
// its folders settled and its temporaries swept by a pid of this machine.
constexpr std::array<std::uint32_t, 23> localFileSystems{
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // XFS
    0x9123683E,  // Btrfs
    0x2FC12FC1,  // ZFS
    0xF2F52010,  // F2FS
    0xCA451A4E,  // bcachefs
    0x3153464A,  // JFS
    0x52654973,  // ReiserFS
    0x3434,      // NILFS
    0x01021994,  // tmpfs
    0x858458F6,  // ramfs
    0x794C7630,  // overlayfs
    0xF15F,      // eCryptfs
    0x4D44,      // FAT
    0x2011BAB0,  // exFAT
    0x5346544E,  // NTFS
    0x4244,      // HFS
    0x482B,      // HFS+
    0x9660,      // ISO 9660
    0x15013346,  // UDF
    0x73717368,  // SquashFS
    0xE0F5E1E2,  // EROFS
    0x28CD3D45,  // cramfs
};

}  // namespace

bool PosixCoreFileSystem::locksBindEveryWriter(std::int32_t descriptor) const noexcept {
    struct statfs kind {};
    if (::fstatfs(descriptor, &kind) != 0) return false;
    return locksBindEveryWriterOn(static_cast<std::uint32_t>(kind.f_type));
}

bool PosixCoreFileSystem::locksBindEveryWriterOn(std::uint32_t fileSystemType) noexcept {
    return std::find(localFileSystems.begin(), localFileSystems.end(), fileSystemType) != localFileSystems.end();
}

void PosixCoreFileSystem::createDirectory(const std::string& path) const {
    if (::mkdir(systemPath(path), 0700) != 0) throwErrno();
}

std::vector<std::string> PosixCoreFileSystem::entries(const std::string& path) const {
    return *entriesUpTo(path, std::vector<std::string>().max_size());
}

std::optional<std::vector<std::string>> PosixCoreFileSystem::entriesUpTo(const std::string& path,
                                                                         std::size_t maximum) const {
    DIR* directory = ::opendir(systemPath(path));
    if (directory == nullptr) throwErrno();
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(directory);
        if (entry == nullptr) {
            const int errorNumber = errno;
            ::closedir(directory);
            if (errorNumber != 0) throw CoreFileError::fromErrno(errorNumber);
            return names;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (names.size() == maximum) {
            ::closedir(directory);
            return std::nullopt;
        }
        try {
            names.push_back(repairedUTF8(name, std::strlen(name)));
        } catch (...) {
            ::closedir(directory);
            throw;
        }
    }
}

namespace {

// An absolute path with no empty, "." or ".." name: realpath gives it back as
// it stands when none of its names is a link.
bool resolvesToItself(std::string_view path) noexcept {
    if (path.empty() || path.front() != '/') return false;
    if (path.size() == 1) return true;
    std::size_t begin = 1;
    while (true) {
        const std::size_t end = std::min(path.find('/', begin), path.size());
        const std::string_view name = path.substr(begin, end - begin);
        if (name.empty() || name == "." || name == "..") return false;
        if (end == path.size()) return true;
        begin = end + 1;
    }
}

}  // namespace

std::string PosixCoreFileSystem::canonicalPath(const std::string& path) const {
    const char* system = systemPath(path);
    // realpath asks about each name in turn, each time walking from the top:
    // one walk that refuses links answers for the usual path, which has none.
    if (resolvesToItself(path)) {
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS;
        const long descriptor = ::syscall(SYS_openat2, AT_FDCWD, system, &how, sizeof how);
        if (descriptor >= 0) {
            ::close(static_cast<int>(descriptor));
            return repairedUTF8(system, path.size());
        }
    }
    char* resolved = ::realpath(system, nullptr);
    if (resolved == nullptr) throwErrno();
    std::string text;
    try {
        text = repairedUTF8(resolved, std::strlen(resolved));
    } catch (...) {
        std::free(resolved);
        throw;
    }
    std::free(resolved);
    return text;
}

std::vector<std::uint8_t> PosixCoreFileSystem::read(std::int32_t descriptor, std::int64_t maximumBytes,
                                                    std::int64_t offset) const {
    if (maximumBytes < 1 || offset < 0) throw CoreFileError(CoreFileError::unavailable);
    return readLoop(maximumBytes, positionedPiece, remainingHint(descriptor, offset),
                    [descriptor, offset](std::uint8_t* into, std::size_t want, std::int64_t collected) {
                        return ::pread(descriptor, into, want, static_cast<off_t>(offset + collected));
                    });
}

void PosixCoreFileSystem::removeDirectory(const std::string& path) const {
    if (::rmdir(systemPath(path)) != 0) throwErrno();
}

void PosixCoreFileSystem::removeFreeingLater(const std::string& path) const {
    constexpr off_t heldBytes = 16 * 1'048'576;
    // Never blocks on a pipe and never follows a link; without a descriptor
    // this is a plain unlink.
    int held = ::open(systemPath(path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    if (held >= 0 && (::fstat(held, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < heldBytes)) {
        ::close(held);
        held = -1;
    }
    try {
        remove(path);
    } catch (...) {
        if (held >= 0) ::close(held);
        throw;
    }
    if (held >= 0) DeferredFileRelease::close(held);
}

void PosixCoreFileSystem::startWriteback(std::int32_t descriptor, std::int64_t offset,
                                         std::int64_t bytes) const noexcept {
    if (offset >= 0 && bytes > 0) ::sync_file_range(descriptor, offset, bytes, SYNC_FILE_RANGE_WRITE);
}

std::int32_t PosixCoreFileSystem::openAppend(const std::string& path) const {
    return openPath(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
}

void PosixCoreFileSystem::setMode(std::int32_t descriptor, std::uint32_t mode) const {
    if (mode > 0xFFFFu) throw CoreFileError(CoreFileError::unavailable);
    if (::fchmod(descriptor, static_cast<mode_t>(mode)) != 0) throwErrno();
}

std::int32_t PosixCoreFileSystem::openDirectory(const std::string& path) const {
    return openPath(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

bool PosixCoreFileSystem::isExecutable(const std::string& path) const noexcept {
    if (path.find('\0') != std::string::npos) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

std::string PosixCoreFileSystem::linkTarget(const std::string& path) const {
    char buffer[linkTargetBuffer];
    const ssize_t count = ::readlink(systemPath(path), buffer, sizeof buffer);
    if (count < 0) throwErrno();
    if (static_cast<std::size_t>(count) >= sizeof buffer) throw CoreFileError(CoreFileError::unavailable);
    return repairedUTF8(buffer, static_cast<std::size_t>(count));
}

}  // namespace orvane
