// Preloaded into the core executable (and no other program) to disturb its
// writes below some folders. ORVANE_WRITES_UNDER is a path with one "*"
// standing for a folder named by a number N, as /tmp/trial/*/meeting: each
// such folder counts the write-type calls whose path is at or below it (an
// open for writing, write, pwrite, fsync, fdatasync, ftruncate, truncate,
// rename*, link*, unlink*, mkdir*, rmdir and symlink*), and its call number
// N (from 1; 0 is never) is disturbed:
//   - with ORVANE_WRITES_KILL "before" or "after", the process is killed
//     with SIGKILL before that call, or just after it;
//   - else that call and the ORVANE_WRITES_TIMES - 1 (default 0) after it
//     fail with the errno ORVANE_WRITES_ERRNO, without being made.
// ORVANE_WRITES_NAMED, a file's name, limits the counted calls to those at
// a file of that name at or below such a folder: a write of "manifest.json"
// is then one at that name or at the durable writer's temporary for it,
// ".manifest.json.<anything>" (its create, write, fsync, its rename or link
// onto the name, its unlink), never one at the folder itself (its fsync) or
// at another file. A call with two paths counts where either is so named.
// ORVANE_WRITES_NOREPLACE, an errno, makes the process's disk one that
// cannot rename without replacing (a network or FUSE file system): every
// renameat2 with RENAME_NOREPLACE fails with it, wherever it renames, and is
// counted as made; it needs no ORVANE_WRITES_UNDER.
// ORVANE_WRITES_NOLINK, an errno, makes it one that gives no file a second
// name (EXDEV, EACCES, EPERM): every link and linkat fails with it, counted
// as made the same way.
// ORVANE_WRITES_FLICKER, a path, makes every look (stat, lstat, fstat,
// fstatat, statx and their 64-bit names) at a regular file at or below it
// that the process opened for writing there (under any name it has since)
// report modification and change times about a millisecond off those of the
// look before: 1 ms on every other look, and 1 us more at each look, so no
// two of a thousand looks in a row agree. So rclone's file cache reports the
// times of a file whose write is in it; files written before, as by another
// program, keep theirs, and nothing about any file changes. It needs no
// ORVANE_WRITES_UNDER and counts nothing.
// ORVANE_OPENS_REFUSED, an absolute path in which each "*" stands for one
// name (any characters but "/"), makes the first ORVANE_OPENS_TIMES
// (default 1) opens for reading alone of a file at such a path fail with
// the errno ORVANE_OPENS_ERRNO (default EMFILE), without being made. It
// needs no ORVANE_WRITES_UNDER and counts nothing.
// ORVANE_WRITES_LINK_LAG, a path, makes a name that a link placed at or below
// it report the link count its file had just after the link for as long as
// no look forced from the disk (a statx with AT_STATX_FORCE_SYNC) has seen
// fewer, at every look (stat, lstat, fstat, fstatat, statx) by that name or
// a descriptor opened by it: so bindfs's kernel keeps a linked name's count
// after the other name goes, for up to a second there, here however slow the
// machine. A forced look answers the true count, and later looks do too; the
// name's removal or a rename onto it ends the lag. Each look that reported
// a lagging count logs "0 lagging-links <path> <reported> <true>". It needs no
// ORVANE_WRITES_UNDER and counts nothing.
// ORVANE_WRITES_LOG names a file that gets one line per counted call,
// "<number> <call> <path> [<second path>]", so one undisturbed run tells how
// many writes an operation makes; a rename the disk refused ends " refused".
// With ORVANE_WRITES_FLICKER it also gets "0 flicker <path> <shift>" for each
// look at a flickering file, <shift> the nanoseconds its reported
// modification time lies off the file's own, so a test sees times moved.
// Each call is made as its system call, never through the C library's
// wrapper or a lookup of the loader, so that a sanitizer's runtime may call
// these before it is ready; nothing here counts itself.
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t pathSize = 4096;
constexpr long folders = 1024;

struct Settings {
    // The path before and after its "*".
    char head[pathSize] = {};
    char tail[pathSize] = {};
    std::size_t headSize = 0;
    std::size_t tailSize = 0;
    bool active = false;
    int kill = 0;  // 1 before the call, 2 after it
    int error = 0;
    long times = 1;
    int log = -1;
    int noReplace = 0;
    int noLink = 0;
    char flicker[pathSize] = {};
    std::size_t flickerSize = 0;
    char refusedOpens[pathSize] = {};
    int openError = EMFILE;
    char linkLag[pathSize] = {};
    std::size_t linkLagSize = 0;
    // The name counted calls are limited to, and its temporary's: none where empty.
    char named[pathSize] = {};
    char temporaryNamed[pathSize] = {};
};
Settings settings;
std::atomic<long> counted[folders];
std::atomic<unsigned long> looks{0};
std::atomic<long> opensToRefuse{0};
// The files opened for writing below the flickering path, by identity.
constexpr std::size_t writtenFiles = 4096;
std::atomic<std::size_t> written{0};
std::atomic<unsigned long> writtenDevice[writtenFiles];
std::atomic<unsigned long> writtenInode[writtenFiles];

[[gnu::constructor]] void readSettings() {
    char executable[pathSize];
    const long size = ::syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/exe", executable, sizeof executable - 1);
    if (size <= 0) return;
    executable[size] = '\0';
    const char* name = std::strrchr(executable, '/');
    if (!name || std::strcmp(name, "/orvane-core") != 0) return;
    if (const char* error = std::getenv("ORVANE_WRITES_NOREPLACE")) settings.noReplace = std::atoi(error);
    if (const char* error = std::getenv("ORVANE_WRITES_NOLINK")) settings.noLink = std::atoi(error);
    if (const char* flicker = std::getenv("ORVANE_WRITES_FLICKER"); flicker && flicker[0] == '/') {
        std::snprintf(settings.flicker, pathSize, "%s", flicker);
        settings.flickerSize = std::strlen(settings.flicker);
        while (settings.flickerSize > 1 && settings.flicker[settings.flickerSize - 1] == '/')
            settings.flicker[--settings.flickerSize] = 0;
    }
    if (const char* refused = std::getenv("ORVANE_OPENS_REFUSED");
        refused && refused[0] == '/' && std::strlen(refused) < pathSize) {
        std::snprintf(settings.refusedOpens, pathSize, "%s", refused);
        if (const char* error = std::getenv("ORVANE_OPENS_ERRNO")) settings.openError = std::atoi(error);
        const char* times = std::getenv("ORVANE_OPENS_TIMES");
        opensToRefuse.store(times ? std::atol(times) : 1);
    }
    if (const char* lag = std::getenv("ORVANE_WRITES_LINK_LAG"); lag && lag[0] == '/') {
        std::snprintf(settings.linkLag, pathSize, "%s", lag);
        settings.linkLagSize = std::strlen(settings.linkLag);
        while (settings.linkLagSize > 1 && settings.linkLag[settings.linkLagSize - 1] == '/')
            settings.linkLag[--settings.linkLagSize] = 0;
    }
    if (const char* log = std::getenv("ORVANE_WRITES_LOG"))
        settings.log =
            static_cast<int>(::syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    const char* under = std::getenv("ORVANE_WRITES_UNDER");
    const char* star = under ? std::strchr(under, '*') : nullptr;
    if (!star || under[0] != '/' || std::strlen(under) >= pathSize) return;
    settings.headSize = static_cast<std::size_t>(star - under);
    std::memcpy(settings.head, under, settings.headSize);
    std::snprintf(settings.tail, pathSize, "%s", star + 1);
    settings.tailSize = std::strlen(settings.tail);
    while (settings.tailSize > 0 && settings.tail[settings.tailSize - 1] == '/') settings.tail[--settings.tailSize] = 0;
    if (const char* named = std::getenv("ORVANE_WRITES_NAMED");
        named && named[0] != '\0' && !std::strchr(named, '/') && std::strlen(named) + 3 < pathSize) {
        std::snprintf(settings.named, pathSize, "%s", named);
        std::snprintf(settings.temporaryNamed, pathSize, ".%s.*", named);
    }
    if (const char* kill = std::getenv("ORVANE_WRITES_KILL"))
        settings.kill = std::strcmp(kill, "before") == 0 ? 1 : std::strcmp(kill, "after") == 0 ? 2 : 0;
    if (const char* error = std::getenv("ORVANE_WRITES_ERRNO")) settings.error = std::atoi(error);
    if (const char* times = std::getenv("ORVANE_WRITES_TIMES")) settings.times = std::atol(times);
    settings.active = true;
}

// The number of the folder that `path` is at or below; -1 for none.
long folderOf(const char* path) {
    if (!settings.active || !path || std::strncmp(path, settings.head, settings.headSize) != 0) return -1;
    const char* at = path + settings.headSize;
    long number = 0;
    const char* digits = at;
    while (*at >= '0' && *at <= '9' && number < folders) number = number * 10 + (*at++ - '0');
    if (at == digits || number >= folders) return -1;
    if (std::strncmp(at, settings.tail, settings.tailSize) != 0) return -1;
    at += settings.tailSize;
    return *at == '\0' || *at == '/' ? number : -1;
}

bool matches(const char* pattern, const char* path);

// Whether ORVANE_WRITES_NAMED counts a call at `path`: any, where it names none.
bool named(const char* path) {
    if (settings.named[0] == '\0') return true;
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    return matches(settings.named, name) || matches(settings.temporaryNamed, name);
}

bool descriptorPath(int descriptor, char* into) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    const long size = ::syscall(SYS_readlinkat, AT_FDCWD, link, into, pathSize - 1);
    if (size < 0) return false;
    into[size] = '\0';
    return true;
}

// The absolute path a name relative to `folder` stands for.
void pathAt(int folder, const char* name, char* into) {
    into[0] = '\0';
    if (!name) return;
    if (name[0] == '/') {
        // A path too long to hold names nothing that is counted.
        if (std::snprintf(into, pathSize, "%s", name) >= static_cast<int>(pathSize)) into[0] = '\0';
        return;
    }
    char base[pathSize];
    if (folder == AT_FDCWD) {
        if (::syscall(SYS_getcwd, base, sizeof base) < 0) return;
    } else if (!descriptorPath(folder, base)) {
        return;
    }
    if (std::snprintf(into, pathSize, "%s/%s", base, name) >= static_cast<int>(pathSize)) into[0] = '\0';
}

// What happens to one write-type call.
struct Counted {
    long number = 0;  // 0: not counted
    bool disturbed = false;
    bool fail = false;
};

Counted count(const char* call, const char* path, const char* second = nullptr, bool refused = false) {
    Counted result;
    long folder = named(path ? path : "") ? folderOf(path) : -1;
    if (folder < 0 && second && named(second)) folder = folderOf(second);
    if (folder < 0) return result;
    result.number = counted[folder].fetch_add(1) + 1;
    if (settings.log >= 0) {
        char line[2 * pathSize + 64];
        const int size = std::snprintf(line, sizeof line, "%ld %s %s%s%s%s\n", result.number, call, path ? path : "",
                                       second ? " " : "", second ? second : "", refused ? " refused" : "");
        if (size > 0) ::syscall(SYS_write, settings.log, line, static_cast<std::size_t>(size));
    }
    if (folder == 0 || result.number < folder) return result;
    result.disturbed = result.number == folder;
    if (result.disturbed && settings.kill == 1) ::syscall(SYS_kill, ::getpid(), SIGKILL);
    result.fail = settings.kill == 0 && settings.error != 0 && result.number < folder + settings.times;
    return result;
}

Counted countDescriptor(const char* call, int descriptor) {
    if (!settings.active || descriptor < 0) return {};
    char path[pathSize];
    return descriptorPath(descriptor, path) ? count(call, path) : Counted{};
}

Counted countAt(const char* call, int folder, const char* name, int secondFolder = 0, const char* second = nullptr,
                bool refused = false) {
    if (!settings.active) return {};
    char path[pathSize];
    char secondPath[pathSize];
    pathAt(folder, name, path);
    if (second) pathAt(secondFolder, second, secondPath);
    return count(call, path, second ? secondPath : nullptr, refused);
}

void after(const Counted& call) {
    if (call.disturbed && settings.kill == 2) ::syscall(SYS_kill, ::getpid(), SIGKILL);
}

#ifdef SYS_newfstatat
constexpr long statAt = SYS_newfstatat;
#else
constexpr long statAt = SYS_fstatat64;
#endif

bool writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

template <typename Result, typename Real>
Result disturbed(const Counted& call, Real real) {
    if (call.fail) {
        errno = settings.error;
        return static_cast<Result>(-1);
    }
    const Result result = real();
    const int saved = errno;
    after(call);
    errno = saved;
    return result;
}

// The call made as the system call it stands for, as the C library would.
template <typename... Arguments>
long made(long number, Arguments... arguments) {
    return ::syscall(number, arguments...);
}

mode_t modeOf(int flags, va_list& arguments) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

bool flickers(const char* path) {
    if (settings.flickerSize == 0 || std::strncmp(path, settings.flicker, settings.flickerSize) != 0) return false;
    const char next = path[settings.flickerSize];
    return next == '\0' || next == '/' || settings.flickerSize == 1;
}

bool writtenHere(unsigned long device, unsigned long inode) {
    const std::size_t count = std::min(written.load(), writtenFiles);
    for (std::size_t at = 0; at < count; ++at)
        if (writtenInode[at].load() == inode && writtenDevice[at].load() == device) return true;
    return false;
}

// A file opened for writing below the flickering path flickers from now on.
void noteWritten(int descriptor, int folder, const char* path) {
    if (descriptor < 0 || settings.flickerSize == 0) return;
    char at[pathSize];
    pathAt(folder, path, at);
    if (!flickers(at)) return;
    struct stat status {};
    if (made(SYS_fstat, descriptor, &status) != 0 || writtenHere(status.st_dev, status.st_ino)) return;
    const std::size_t slot = written.fetch_add(1);
    if (slot >= writtenFiles) return;
    writtenDevice[slot].store(status.st_dev);
    writtenInode[slot].store(status.st_ino);
}

// Whether `path` is one `pattern` names, each "*" in it one name.
bool matches(const char* pattern, const char* path) {
    while (*pattern) {
        if (*pattern == '*') {
            ++pattern;
            if (*path == '\0' || *path == '/') return false;
            while (*path && *path != '/') ++path;
            continue;
        }
        if (*pattern++ != *path++) return false;
    }
    return *path == '\0';
}

// An open for reading alone that ORVANE_OPENS_REFUSED refuses now.
bool refusedOpen(int folder, const char* path, int flags) {
    if (settings.refusedOpens[0] == '\0' || writes(flags) || opensToRefuse.load() <= 0) return false;
    char at[pathSize];
    pathAt(folder, path, at);
    return at[0] != '\0' && matches(settings.refusedOpens, at) && opensToRefuse.fetch_sub(1) > 0;
}

// Every open: counted only where it may write.
int opened(const char* operation, int folder, const char* path, int flags, mode_t mode) {
    if (refusedOpen(folder, path, flags)) {
        errno = settings.openError;
        return -1;
    }
    const Counted call = writes(flags) ? countAt(operation, folder, path) : Counted{};
    const int descriptor =
        disturbed<int>(call, [&] { return static_cast<int>(made(SYS_openat, folder, path, flags, mode)); });
    if (writes(flags)) {
        const int saved = errno;
        noteWritten(descriptor, folder, path);
        errno = saved;
    }
    return descriptor;
}

// The names a link placed below the lagging path: each one's file, the hash
// of its absolute path, and the count its looks report at least. The core's
// threads look at once, so the table is held by a spin lock (never around a
// system call).
struct LaggingName {
    unsigned long device = 0;
    unsigned long inode = 0;
    unsigned long name = 0;
    unsigned long links = 0;
};
constexpr std::size_t laggingNames = 1024;
LaggingName lagging[laggingNames];
std::size_t laggingCount = 0;
std::atomic<std::size_t> laggingHeld{0};
std::atomic_flag laggingLock = ATOMIC_FLAG_INIT;

class LaggingTable {
public:
    LaggingTable() {
        while (laggingLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~LaggingTable() { laggingLock.clear(std::memory_order_release); }
    LaggingTable(const LaggingTable&) = delete;
    LaggingTable& operator=(const LaggingTable&) = delete;
};

unsigned long nameHash(const char* path) {
    unsigned long hash = 14695981039346656037ul;
    for (const char* at = path; *at; ++at) hash = (hash ^ static_cast<unsigned char>(*at)) * 1099511628211ul;
    return hash;
}

bool lags(const char* path) {
    if (settings.linkLagSize == 0 || std::strncmp(path, settings.linkLag, settings.linkLagSize) != 0) return false;
    const char next = path[settings.linkLagSize];
    return next == '\0' || next == '/' || settings.linkLagSize == 1;
}

// The name `to` below `folder` was just placed by a link.
void noteLinked(int folder, const char* to) {
    if (settings.linkLagSize == 0) return;
    char at[pathSize];
    pathAt(folder, to, at);
    struct stat status {};
    if (!lags(at) || made(statAt, AT_FDCWD, at, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) return;
    const unsigned long name = nameHash(at);
    const LaggingTable held;
    std::size_t slot = 0;
    while (slot < laggingCount && lagging[slot].name != name) ++slot;
    if (slot == laggingNames) return;
    if (slot == laggingCount) laggingHeld.store(++laggingCount);
    lagging[slot] = {status.st_dev, status.st_ino, name, status.st_nlink};
}

// The name `path` below `folder` was removed or renamed onto: it lags no more.
void forgetName(int folder, const char* path) {
    if (laggingHeld.load() == 0) return;
    char at[pathSize];
    pathAt(folder, path, at);
    const unsigned long name = nameHash(at);
    const LaggingTable held;
    for (std::size_t slot = 0; slot < laggingCount; ++slot) {
        if (lagging[slot].name != name) continue;
        lagging[slot] = lagging[--laggingCount];
        laggingHeld.store(laggingCount);
        return;
    }
}

// A look at a regular file by a name that a link placed reports the count
// the name had then, unless forced from the disk, which reports the true one
// and lets later looks do so too.
template <typename Links, typename Path>
void lag(long result, unsigned mode, unsigned long device, unsigned long inode, Links* links, bool forced, Path path) {
    if (result != 0 || laggingHeld.load() == 0 || !S_ISREG(mode)) return;
    bool known = false;
    {
        const LaggingTable held;
        for (std::size_t slot = 0; slot < laggingCount && !known; ++slot)
            known = lagging[slot].device == device && lagging[slot].inode == inode;
    }
    char at[pathSize];
    if (!known || !path(at)) return;
    const unsigned long name = nameHash(at);
    const unsigned long truth = static_cast<unsigned long>(*links);
    unsigned long reported = truth;
    {
        const LaggingTable held;
        for (std::size_t slot = 0; slot < laggingCount; ++slot) {
            LaggingName& each = lagging[slot];
            if (each.name != name || each.device != device || each.inode != inode) continue;
            if (forced) each.links = truth;
            reported = std::max(each.links, truth);
            break;
        }
    }
    if (reported == truth) return;
    *links = static_cast<Links>(reported);
    if (settings.log < 0) return;
    char line[pathSize + 96];
    const int size = std::snprintf(line, sizeof line, "0 lagging-links %s %lu %lu\n", at, reported, truth);
    if (size > 0) ::syscall(SYS_write, settings.log, line, static_cast<std::size_t>(size));
}

// A link, or its refusal where the disk gives no second names.
int linked(const char* call, int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    const bool refused = settings.noLink != 0;
    const int result = disturbed<int>(countAt(call, fromFolder, from, toFolder, to, refused), [&] {
        if (refused) {
            errno = settings.noLink;
            return -1;
        }
        return static_cast<int>(made(SYS_linkat, fromFolder, from, toFolder, to, flags));
    });
    if (result == 0) {
        const int saved = errno;
        noteLinked(toFolder, to);
        errno = saved;
    }
    return result;
}

// A removal or rename: the names it took or replaced lag no more.
int forgetting(int result, int folder, const char* path, int secondFolder = AT_FDCWD, const char* second = nullptr) {
    if (result != 0) return result;
    const int saved = errno;
    forgetName(folder, path);
    if (second) forgetName(secondFolder, second);
    errno = saved;
    return result;
}

// A look at a regular file below the flickering path sees its times moved
// by its number's share; `path` is only made when a look needs it.
template <typename Path>
void flicker(long result, unsigned mode, unsigned long device, unsigned long inode, struct timespec* modified,
             struct timespec* changed, Path path) {
    if (result != 0 || settings.flickerSize == 0 || !S_ISREG(mode) || !writtenHere(device, inode)) return;
    char at[pathSize];
    if (!path(at) || !flickers(at)) return;
    const unsigned long number = looks.fetch_add(1);
    const long moved = static_cast<long>((number & 1) * 1'000'000 + (number % 1000) * 1'000);
    const struct timespec own = *modified;
    for (struct timespec* time : {modified, changed}) {
        time->tv_nsec += moved;
        if (time->tv_nsec >= 1'000'000'000) {
            time->tv_nsec -= 1'000'000'000;
            ++time->tv_sec;
        }
    }
    if (settings.log >= 0) {
        const long long shift = (modified->tv_sec - own.tv_sec) * 1'000'000'000LL + (modified->tv_nsec - own.tv_nsec);
        char line[pathSize + 64];
        const int size = std::snprintf(line, sizeof line, "0 flicker %s %lld\n", at, shift);
        if (size > 0) ::syscall(SYS_write, settings.log, line, static_cast<std::size_t>(size));
    }
}

// The path a look by name at `name` below `folder` is made at.
bool lookedPath(int folder, const char* name, int flags, char* into) {
    if ((flags & AT_EMPTY_PATH) && name && name[0] == '\0') return descriptorPath(folder, into);
    pathAt(folder, name, into);
    return into[0] != '\0';
}

int lookedAt(int folder, const char* name, struct stat* status, int flags) {
    const long result = made(statAt, folder, name, status, flags);
    flicker(result, status->st_mode, status->st_dev, status->st_ino, &status->st_mtim, &status->st_ctim,
            [&](char* into) { return lookedPath(folder, name, flags, into); });
    lag(result, status->st_mode, status->st_dev, status->st_ino, &status->st_nlink, false,
        [&](char* into) { return lookedPath(folder, name, flags, into); });
    return static_cast<int>(result);
}

int lookedAtOpen(int descriptor, struct stat* status) {
    const long result = made(SYS_fstat, descriptor, status);
    flicker(result, status->st_mode, status->st_dev, status->st_ino, &status->st_mtim, &status->st_ctim,
            [&](char* into) { return descriptorPath(descriptor, into); });
    lag(result, status->st_mode, status->st_dev, status->st_ino, &status->st_nlink, false,
        [&](char* into) { return descriptorPath(descriptor, into); });
    return static_cast<int>(result);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return opened("open", AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return opened("open", AT_FDCWD, path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return opened("openat", folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return opened("openat", folder, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
    const int descriptor = disturbed<int>(countAt("creat", AT_FDCWD, path), [&] {
        return static_cast<int>(made(SYS_openat, AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode));
    });
    const int saved = errno;
    noteWritten(descriptor, AT_FDCWD, path);
    errno = saved;
    return descriptor;
}

ssize_t write(int descriptor, const void* bytes, size_t size) {
    return disturbed<ssize_t>(countDescriptor("write", descriptor),
                              [&] { return made(SYS_write, descriptor, bytes, size); });
}

ssize_t writev(int descriptor, const struct iovec* pieces, int count) {
    return disturbed<ssize_t>(countDescriptor("writev", descriptor),
                              [&] { return made(SYS_writev, descriptor, pieces, count); });
}

ssize_t pwrite(int descriptor, const void* bytes, size_t size, off_t offset) {
    return disturbed<ssize_t>(countDescriptor("pwrite", descriptor),
                              [&] { return made(SYS_pwrite64, descriptor, bytes, size, offset); });
}

ssize_t pwrite64(int descriptor, const void* bytes, size_t size, off64_t offset) {
    return disturbed<ssize_t>(countDescriptor("pwrite", descriptor),
                              [&] { return made(SYS_pwrite64, descriptor, bytes, size, offset); });
}

int fsync(int descriptor) {
    return disturbed<int>(countDescriptor("fsync", descriptor),
                          [&] { return static_cast<int>(made(SYS_fsync, descriptor)); });
}

int fdatasync(int descriptor) {
    return disturbed<int>(countDescriptor("fdatasync", descriptor),
                          [&] { return static_cast<int>(made(SYS_fdatasync, descriptor)); });
}

int ftruncate(int descriptor, off_t size) {
    return disturbed<int>(countDescriptor("ftruncate", descriptor),
                          [&] { return static_cast<int>(made(SYS_ftruncate, descriptor, size)); });
}

int ftruncate64(int descriptor, off64_t size) {
    return disturbed<int>(countDescriptor("ftruncate", descriptor),
                          [&] { return static_cast<int>(made(SYS_ftruncate, descriptor, size)); });
}

int truncate(const char* path, off_t size) {
    return disturbed<int>(countAt("truncate", AT_FDCWD, path),
                          [&] { return static_cast<int>(made(SYS_truncate, path, size)); });
}

int rename(const char* from, const char* to) {
    return forgetting(
        disturbed<int>(countAt("rename", AT_FDCWD, from, AT_FDCWD, to),
                       [&] { return static_cast<int>(made(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0)); }),
        AT_FDCWD, from, AT_FDCWD, to);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    return forgetting(
        disturbed<int>(countAt("renameat", fromFolder, from, toFolder, to),
                       [&] { return static_cast<int>(made(SYS_renameat2, fromFolder, from, toFolder, to, 0)); }),
        fromFolder, from, toFolder, to);
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) {
    const bool refused = (flags & RENAME_NOREPLACE) != 0 && settings.noReplace != 0;
    return forgetting(
        disturbed<int>(countAt("renameat2", fromFolder, from, toFolder, to, refused),
                       [&] {
                           if (refused) {
                               errno = settings.noReplace;
                               return -1;
                           }
                           return static_cast<int>(made(SYS_renameat2, fromFolder, from, toFolder, to, flags));
                       }),
        fromFolder, from, toFolder, to);
}

int link(const char* from, const char* to) { return linked("link", AT_FDCWD, from, AT_FDCWD, to, 0); }

int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    return linked("linkat", fromFolder, from, toFolder, to, flags);
}

int unlink(const char* path) {
    return forgetting(disturbed<int>(countAt("unlink", AT_FDCWD, path),
                                     [&] { return static_cast<int>(made(SYS_unlinkat, AT_FDCWD, path, 0)); }),
                      AT_FDCWD, path);
}

int unlinkat(int folder, const char* path, int flags) {
    return forgetting(disturbed<int>(countAt("unlinkat", folder, path),
                                     [&] { return static_cast<int>(made(SYS_unlinkat, folder, path, flags)); }),
                      folder, path);
}

int rmdir(const char* path) {
    return disturbed<int>(countAt("rmdir", AT_FDCWD, path),
                          [&] { return static_cast<int>(made(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR)); });
}

int mkdir(const char* path, mode_t mode) {
    return disturbed<int>(countAt("mkdir", AT_FDCWD, path),
                          [&] { return static_cast<int>(made(SYS_mkdirat, AT_FDCWD, path, mode)); });
}

int mkdirat(int folder, const char* path, mode_t mode) {
    return disturbed<int>(countAt("mkdirat", folder, path),
                          [&] { return static_cast<int>(made(SYS_mkdirat, folder, path, mode)); });
}

int symlink(const char* target, const char* path) {
    return disturbed<int>(countAt("symlink", AT_FDCWD, path),
                          [&] { return static_cast<int>(made(SYS_symlinkat, target, AT_FDCWD, path)); });
}

int symlinkat(const char* target, int folder, const char* path) {
    return disturbed<int>(countAt("symlinkat", folder, path),
                          [&] { return static_cast<int>(made(SYS_symlinkat, target, folder, path)); });
}

int stat(const char* path, struct stat* status) { return lookedAt(AT_FDCWD, path, status, 0); }
int stat64(const char* path, struct stat64* status) {
    return lookedAt(AT_FDCWD, path, reinterpret_cast<struct stat*>(status), 0);
}
int lstat(const char* path, struct stat* status) { return lookedAt(AT_FDCWD, path, status, AT_SYMLINK_NOFOLLOW); }
int lstat64(const char* path, struct stat64* status) {
    return lookedAt(AT_FDCWD, path, reinterpret_cast<struct stat*>(status), AT_SYMLINK_NOFOLLOW);
}
int fstat(int descriptor, struct stat* status) { return lookedAtOpen(descriptor, status); }
int fstat64(int descriptor, struct stat64* status) {
    return lookedAtOpen(descriptor, reinterpret_cast<struct stat*>(status));
}
int fstatat(int folder, const char* name, struct stat* status, int flags) {
    return lookedAt(folder, name, status, flags);
}
int fstatat64(int folder, const char* name, struct stat64* status, int flags) {
    return lookedAt(folder, name, reinterpret_cast<struct stat*>(status), flags);
}

int statx(int folder, const char* name, int flags, unsigned int mask, struct statx* status) {
    const long result = made(SYS_statx, folder, name, flags, mask, status);
    struct timespec modified {
        status->stx_mtime.tv_sec, status->stx_mtime.tv_nsec
    };
    struct timespec changed {
        status->stx_ctime.tv_sec, status->stx_ctime.tv_nsec
    };
    flicker(result, status->stx_mode, makedev(status->stx_dev_major, status->stx_dev_minor), status->stx_ino, &modified,
            &changed, [&](char* into) { return lookedPath(folder, name, flags, into); });
    status->stx_mtime.tv_sec = modified.tv_sec;
    status->stx_mtime.tv_nsec = static_cast<std::uint32_t>(modified.tv_nsec);
    status->stx_ctime.tv_sec = changed.tv_sec;
    status->stx_ctime.tv_nsec = static_cast<std::uint32_t>(changed.tv_nsec);
    lag(result, status->stx_mode, makedev(status->stx_dev_major, status->stx_dev_minor), status->stx_ino,
        &status->stx_nlink, (flags & AT_STATX_SYNC_TYPE) == AT_STATX_FORCE_SYNC,
        [&](char* into) { return lookedPath(folder, name, flags, into); });
    return static_cast<int>(result);
}

}  // extern "C"
