#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreDomain/Ports/CorePath.hpp"
#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <time.h>
#include <signal.h>
#include <unistd.h>

namespace orvane {

namespace {

constexpr std::string_view temporaryMark = ".orvane-";
constexpr std::string_view temporaryEnd = ".tmp";

// When this process began, for names that carry no writer: set while the
// program loads, before any store runs. Read from the coarse clock the kernel
// stamps files with: the precise clock runs up to a tick ahead of it, so a
// file written just after the start could look older than the start.
double startMs() noexcept {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec / 1'000'000);
}
const double processStartMs = startMs();

// Digits only, no leading zero, within the type.
template <typename Number>
std::optional<Number> decimal(std::string_view text) noexcept {
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    Number value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

enum class StartTime { found, gone, unknown };

// Field 22 of /proc/<pid>/stat, the start time in clock ticks after boot.
StartTime startTime(std::int64_t pid, std::uint64_t& start) noexcept {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return errno == ENOENT || errno == ESRCH ? StartTime::gone : StartTime::unknown;
    char buffer[1024];
    std::size_t filled = 0;
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer + filled, sizeof buffer - filled);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        filled += static_cast<std::size_t>(count);
        if (filled == sizeof buffer) break;
    }
    ::close(descriptor);
    const std::string_view text(buffer, filled);
    // The command name in parentheses may hold spaces and parentheses itself.
    std::size_t at = text.rfind(')');
    if (at == std::string_view::npos) return StartTime::unknown;
    ++at;
    // Fields 3 to 22 follow the name, each after one space.
    for (int field = 3; field <= 22; ++field) {
        if (at >= text.size() || text[at] != ' ') return StartTime::unknown;
        const std::size_t begin = at + 1;
        std::size_t end = text.find(' ', begin);
        if (end == std::string_view::npos) end = text.size();
        if (field == 22) {
            const auto value = decimal<std::uint64_t>(text.substr(begin, end - begin));
            if (!value) return StartTime::unknown;
            start = *value;
            return StartTime::found;
        }
        at = end;
    }
    return StartTime::unknown;
}

// A temporary folder (a version being built) goes with its files, but only
// while it holds nothing else.
void removeFolderOfFiles(const CoreDirectoryFileSystem& directories, const std::string& path,
                         const CoreTemporaryFile::Judge& judge) {
    const auto* media = dynamic_cast<const CoreMediaFileSystem*>(&directories);
    if (media == nullptr) return;
    const std::vector<std::string> names = directories.entries(path);
    if (names.size() > 64) return;
    for (const std::string& name : names) {
        const CoreFileMetadata metadata = directories.metadata(CorePath::joined(path, name));
        if (!metadata.isRegular() || !judge.left(metadata)) return;
    }
    for (const std::string& name : names) media->removeFreeingLater(CorePath::joined(path, name));
    media->removeDirectory(path);
}

}  // namespace

std::string CoreTemporaryFile::name(std::string_view prefix, std::string_view id) {
    const Writer writer = self();
    std::string text(prefix.starts_with('.') ? "" : ".");
    text.append(prefix).append(id).append(temporaryMark);
    text.append(std::to_string(writer.pid)).append("-").append(std::to_string(writer.start)).append(temporaryEnd);
    return text;
}

std::string CoreTemporaryFile::name(std::string_view prefix) {
    static std::atomic<std::uint64_t> next{0};
    return name(prefix, std::to_string(++next));
}

std::optional<CoreTemporaryFile::Writer> CoreTemporaryFile::writerOf(std::string_view name) noexcept {
    if (name.size() < 2 || name.front() != '.' || !name.ends_with(temporaryEnd)) return std::nullopt;
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string_view rest = name.substr(0, name.size() - temporaryEnd.size());
    const std::size_t mark = rest.rfind(temporaryMark);
    // Something between the leading "." and the mark: the prefix and the id.
    if (mark == std::string_view::npos || mark < 2) return std::nullopt;
    const std::string_view owner = rest.substr(mark + temporaryMark.size());
    const std::size_t dash = owner.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto pid = decimal<std::int64_t>(owner.substr(0, dash));
    const auto start = decimal<std::uint64_t>(owner.substr(dash + 1));
    if (!pid || *pid < 1 || *pid > 2147483647 || !start) return std::nullopt;
    return Writer{*pid, *start};
}

CoreTemporaryFile::Writer CoreTemporaryFile::self() noexcept {
    // Looked up again in a forked child, which has a pid and start of its own.
    static Mutex lock;
    static Writer known ORVANE_GUARDED_BY(lock);
    const std::int64_t pid = ::getpid();
    MutexLock<Mutex> hold(lock);
    if (known.pid != pid) {
        std::uint64_t start = 0;
        if (startTime(pid, start) != StartTime::found) start = 0;
        known = Writer{pid, start};
    }
    return known;
}

bool CoreTemporaryFile::running(const Writer& writer) noexcept {
    if (writer == self()) return true;
    if (writer.start == 0) return !(::kill(static_cast<pid_t>(writer.pid), 0) != 0 && errno == ESRCH);
    std::uint64_t start = 0;
    switch (startTime(writer.pid, start)) {
        case StartTime::gone:
            return false;
        case StartTime::unknown:
            return true;
        case StartTime::found:
            return start == writer.start;
    }
    return true;
}

CoreTemporaryFile::Judge::Judge(const CoreFileSystem& fileSystem, const std::string& folder) noexcept
    : nowMs_(CoreFileMetadata::realTimeMs()) {
    try {
        const std::int32_t descriptor = fileSystem.openRead(folder);
        pidsTell_ = fileSystem.locksBindEveryWriter(descriptor);
        closeQuietly(fileSystem, descriptor);
    } catch (...) {
        pidsTell_ = false;
    }
}

bool CoreTemporaryFile::Judge::left(const CoreFileMetadata& metadata) const noexcept {
    if (pidsTell_) return true;
    // The later of the two times: a copy can set the modification back, not the change.
    const double changed = std::max(metadata.modifiedMs, metadata.changedMs);
    if (changed - nowMs_ > maximumAheadMs) return true;
    return nowMs_ - changed >= quietMs;
}

bool CoreTemporaryFile::isLegacyName(std::string_view name, std::string_view prefix) noexcept {
    if (!name.starts_with(prefix) || !name.ends_with(temporaryEnd)) return false;
    const std::string_view id = name.substr(prefix.size(), name.size() - prefix.size() - temporaryEnd.size());
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool CoreTemporaryFile::beforeThisProcess(double modifiedMs) noexcept { return modifiedMs < processStartMs; }

namespace {

// The sweep of a folder already found to be a folder of this user, from its listing.
void sweepListed(const CoreFileSystem& fileSystem, const CoreDirectoryFileSystem& directories,
                 const std::string& folder, const std::vector<std::string>& entries,
                 CoreTemporaryFile::LegacyName legacy, const CoreTemporaryFile::Ended& ended = nullptr) {
    std::optional<CoreTemporaryFile::Judge> judge;
    for (const std::string& entry : entries) {
        if (ended && ended()) return;
        try {
            const auto writer = CoreTemporaryFile::writerOf(entry);
            const bool old = !writer && legacy != nullptr && legacy(entry);
            if (!old && (!writer || CoreTemporaryFile::running(*writer))) continue;
            const std::string path = CorePath::joined(folder, entry);
            const CoreFileMetadata metadata = fileSystem.metadata(path);
            // Asked once per sweep, and only when there is something to judge.
            if (!judge) judge.emplace(fileSystem, folder);
            if (!judge->left(metadata)) continue;
            if (writer && metadata.isDirectory()) {
                removeFolderOfFiles(directories, path, *judge);
                continue;
            }
            if (!metadata.isRegular() || (old && !CoreTemporaryFile::beforeThisProcess(metadata.modifiedMs))) continue;
            fileSystem.remove(path);
        } catch (...) {
            // Gone meanwhile, or not ours to remove: the next sweep looks again.
        }
    }
}

bool ownFolder(const CoreFileSystem& fileSystem, const std::string& folder) {
    const CoreFileMetadata seen = fileSystem.metadata(folder);
    return seen.isDirectory() && seen.owner == fileSystem.userID();
}

// The folders to sweep as a tree of steps: "*" stands for each subfolder.
struct FolderStep {
    std::map<std::string, FolderStep, std::less<>> below;
    bool swept = false;
};

}  // namespace

void CoreTemporaryFile::sweep(const CoreFileSystem& fileSystem, const std::string& folder, LegacyName legacy) noexcept {
    const auto* directories = dynamic_cast<const CoreDirectoryFileSystem*>(&fileSystem);
    if (directories == nullptr || folder.empty()) return;
    try {
        // Another user's folder, or a link to one, is not this process's to clear.
        if (!ownFolder(fileSystem, folder)) return;
        sweepListed(fileSystem, *directories, folder, directories->entries(folder), legacy);
    } catch (...) {
        // A missing or unreadable folder has nothing to sweep.
    }
}

bool CoreTemporaryFile::removeLeft(const CoreFileSystem& fileSystem, const std::string& folder,
                                   std::string_view name) noexcept {
    try {
        const auto writer = writerOf(name);
        if (!writer || folder.empty()) return true;
        if (running(*writer)) return false;
        const std::string path = CorePath::joined(folder, std::string(name));
        const std::optional<CoreFileMetadata> metadata = fileSystem.metadataIfPresent(path);
        if (!metadata || !metadata->isRegular()) return true;
        if (!ownFolder(fileSystem, folder) || !Judge(fileSystem, folder).left(*metadata)) return false;
        fileSystem.remove(path);
        return true;
    } catch (...) {
        return false;
    }
}

CoreTemporaryFile::Folders CoreTemporaryFile::levels(int count) {
    Folders folders{""};
    std::string path;
    for (int level = 0; level < count; ++level) {
        path.append(level == 0 ? "*" : "/*");
        folders.push_back(path);
    }
    return folders;
}

void CoreTemporaryFile::sweepWithin(const CoreFileSystem& fileSystem, const std::string& root, const Folders& folders,
                                    const Each& each, const Ended& ended) noexcept {
    const auto* directories = dynamic_cast<const CoreDirectoryFileSystem*>(&fileSystem);
    if (directories == nullptr || root.empty()) return;
    try {
        FolderStep top;
        for (const std::string& folder : folders) {
            FolderStep* step = &top;
            for (std::size_t at = 0; at < folder.size();) {
                std::size_t end = folder.find('/', at);
                if (end == std::string::npos) end = folder.size();
                if (end > at) step = &step->below[folder.substr(at, end - at)];
                at = end + 1;
            }
            step->swept = true;
        }
        // Depth first: what waits is the folders beside the path walked, not the whole tree.
        std::vector<std::pair<std::string, const FolderStep*>> waiting{{root, &top}};
        std::size_t seen = 1;
        while (!waiting.empty()) {
            if (ended && ended()) return;
            const std::string path = std::move(waiting.back().first);
            const FolderStep& step = *waiting.back().second;
            waiting.pop_back();
            const auto any = step.below.find("*");
            bool folder = false;
            std::optional<std::vector<std::string>> names;
            // Every look at a folder is made in its turn, none ahead of it.
            const bool going = each([&] {
                try {
                    // Another user's folder, or a link to one, is not this process's to clear.
                    if (!ownFolder(fileSystem, path)) return;
                    folder = true;
                    // Listed only where it is swept or each of its subfolders is walked.
                    if (!step.swept && any == step.below.end()) return;
                    names = directories->entries(path);
                    if (step.swept) sweepListed(fileSystem, *directories, path, *names, nullptr, ended);
                } catch (...) {
                    // Gone or unreadable: nothing in it or below it to sweep.
                }
            });
            if (!going) return;
            if (!folder) continue;
            const auto walk = [&](const std::string& name, const FolderStep& next) {
                if (seen >= mostFolders) return;
                ++seen;
                waiting.emplace_back(CorePath::joined(path, name), &next);
            };
            for (const auto& [name, next] : step.below) {
                if (name == "*" || (names && std::find(names->begin(), names->end(), name) == names->end())) continue;
                walk(name, next);
            }
            if (any == step.below.end() || !names) continue;
            for (const std::string& name : *names) {
                // A named folder beside "*" is walked as named.
                if (name.starts_with('.') || step.below.contains(name)) continue;
                walk(name, any->second);
            }
        }
    } catch (...) {
    }
}

namespace {

// Whether this is the first sweep of `key` in this process. Bounded: past
// the bound a folder is only swept once more.
bool firstSweep(std::string key) {
    static Mutex lock;
    static std::unordered_set<std::string> swept ORVANE_GUARDED_BY(lock);
    MutexLock<Mutex> hold(lock);
    if (swept.size() >= 4096) swept.clear();
    if (!swept.insert(key).second) return false;
    // A sweep with older names also removes what a plain one would.
    if (key.back() == '\1') {
        key.back() = '\0';
        swept.insert(std::move(key));
    }
    return true;
}

}  // namespace

void CoreTemporaryFile::sweepOnce(const CoreFileSystem& fileSystem, const std::string& folder,
                                  LegacyName legacy) noexcept {
    // A sweep with older names still runs after a plain one of the same folder.
    try {
        if (firstSweep(folder + (legacy != nullptr ? '\1' : '\0'))) sweep(fileSystem, folder, legacy);
    } catch (...) {
    }
}

void CoreTemporaryFile::sweepOwnOnce(const CoreFileSystem& fileSystem, const std::string& folder,
                                     OwnName own) noexcept {
    try {
        const auto* directories = dynamic_cast<const CoreDirectoryFileSystem*>(&fileSystem);
        if (directories == nullptr || folder.empty() || own == nullptr || !firstSweep(folder + '\2')) return;
        if (!ownFolder(fileSystem, folder)) return;
        for (const std::string& entry : directories->entries(folder))
            if (own(entry)) removeLeft(fileSystem, folder, entry);
    } catch (...) {
        // A missing or unreadable folder has nothing to sweep.
    }
}

}  // namespace orvane
