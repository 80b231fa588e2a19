/*
 * Answers questions about this machine and its processes through POSIX calls and /proc. processes
 * walks the numbered folders of /proc, keeps those whose real user is the caller's own through
 * realUser, and names each through executableName. A process that cannot be read is left out,
 * while a failure of the scan itself throws CoreFileError.
 */
#include "CorePlatform/ProfileMigration/PosixProfileMigrationHost.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include <dirent.h>
#include <unistd.h>

#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"

namespace orvane {

namespace posix_host_detail {

// The real user id from /proc/<pid>/status; nothing when the process is gone.
std::optional<long long> realUser(const std::string& folder) {
    std::ifstream status(folder + "/status");
    std::string line;
    while (status && std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            // For a line of "Uid:", a tab and 1000, the tag's four characters go, the tab is
            // skipped as white space and 1000 is read.
            std::istringstream fields(line.substr(4));
            long long real = -1;
            if (fields >> real) return real;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::string> executableName(const std::string& folder) {
    char buffer[PATH_MAX + 1];
    // readlink adds no NUL, so count alone marks the end; zero or an error falls through to comm.
    const ssize_t count = ::readlink((folder + "/exe").c_str(), buffer, PATH_MAX);
    if (count > 0) {
        std::string path = repairedUTF8(buffer, static_cast<std::size_t>(count));
        // The link of a replaced executable still names the file the copy runs.
        constexpr std::string_view deleted = " (deleted)";
        // For "/opt/app/tool (deleted)", 23 characters less 10 leave "/opt/app/tool", which then
        // gives "tool".
        if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
            path.resize(path.size() - deleted.size());
        const std::size_t slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }
    std::ifstream comm(folder + "/comm");
    std::string name;
    if (!comm || !std::getline(comm, name) || name.empty()) return std::nullopt;
    return repairedUTF8(name.data(), name.size());
}

}  // namespace posix_host_detail

std::int64_t PosixProfileMigrationHost::processID() const { return ::getpid(); }

std::int64_t PosixProfileMigrationHost::parentProcessID() const { return ::getppid(); }

std::string PosixProfileMigrationHost::hostName() const {
    // Zeroed and one byte longer than the size passed, so strlen finds a NUL even after a cut
    // name.
    char buffer[256] = {};
    if (::gethostname(buffer, 255) != 0) return "";
    return repairedUTF8(buffer, std::strlen(buffer));
}

bool PosixProfileMigrationHost::isAlive(std::int64_t pid) const {
    // kill never sees 0 or a negative id, which name process groups.
    if (pid < 1 || pid > 2'147'483'647) return true;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    // EPERM still means a process is there, one this user may not signal; only ESRCH means none.
    return errno != ESRCH;
}

std::vector<PublicDesktopProcess> PosixProfileMigrationHost::processes() const {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
    if (!proc) throw CoreFileError(CoreFileError::unavailable);
    const long long user = ::getuid();
    const std::int64_t self = ::getpid();
    std::vector<PublicDesktopProcess> list;
    bool sawSelf = false;
    while (true) {
        // readdir returns null both at the end and on error; only errno, cleared first, tells them
        // apart.
        errno = 0;
        const dirent* entry = ::readdir(proc.get());
        if (entry == nullptr) {
            if (errno != 0) throw CoreFileError(CoreFileError::unavailable);
            break;
        }
        const std::string name = entry->d_name;
        // At most ten digits, so stoll cannot overflow; entries such as "self" are passed over.
        if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::int64_t pid = std::stoll(name);
        const std::string folder = "/proc/" + name;
        // A process that ends during the scan is simply not listed.
        const auto owner = posix_host_detail::realUser(folder);
        if (!owner || *owner != user) continue;
        auto executable = posix_host_detail::executableName(folder);
        if (!executable) continue;
        if (pid == self) sawSelf = true;
        list.push_back(PublicDesktopProcess{pid, std::move(*executable)});
    }
    // This process is running, so a list without it is incomplete and is refused as a whole.
    if (!sawSelf) throw CoreFileError(CoreFileError::unavailable);
    return list;
}

std::string PosixProfileMigrationHost::makeToken() const { return makeUUID(); }

}  // namespace orvane
