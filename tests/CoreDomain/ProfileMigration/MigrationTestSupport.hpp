#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/ProfileMigration/DesktopProfileMigration.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/ProfileMigration/PosixProfileMigrationHost.hpp"
#include "support/TempFiles.hpp"

// Fixtures of the migration tests: real folders and files, real child
// processes for live and dead owners, and wrappers around the real ports.
namespace orvane::migration_test {

namespace fs = std::filesystem;

inline void writeFile(const fs::path& path, const std::string& bytes, mode_t mode = 0600) {
    fs::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    fs::permissions(path, static_cast<fs::perms>(mode));
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string sha256(const std::string& bytes) { return CoreSHA256::hex(std::string_view(bytes)); }

// A pid no process can have: one past the largest pid Linux ever hands out
// (2^22). A reaped child's pid would do only until the system reuses it, which
// with a pid_max of 32,768 and tests starting thousands of threads can happen
// within one test and make the "dead" owner look alive.
inline std::int64_t deadPid() { return (std::int64_t{1} << 22) + 1; }

// A child that runs until the object goes away.
class LiveChild {
public:
    LiveChild() : pid_(::fork()) {
        if (pid_ == 0) {
            while (true) ::pause();
        }
    }
    ~LiveChild() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    LiveChild(const LiveChild&) = delete;
    LiveChild& operator=(const LiveChild&) = delete;
    std::int64_t pid() const { return pid_; }

private:
    pid_t pid_;
};

// The real host with every answer open to a script.
class ScriptedHost final : public DesktopProfileMigrationHost {
public:
    PosixProfileMigrationHost real;
    std::optional<std::int64_t> pid;
    std::optional<std::int64_t> parentPid;
    std::optional<std::string> name;
    bool lists = true;
    // Replaces the real process list; throw inside to fail it.
    std::function<std::vector<PublicDesktopProcess>()> list;
    std::function<bool(std::int64_t)> alive;

    std::int64_t processID() const override { return pid ? *pid : real.processID(); }
    std::int64_t parentProcessID() const override { return parentPid ? *parentPid : real.parentProcessID(); }
    std::string hostName() const override { return name ? *name : real.hostName(); }
    bool listsProcesses() const override { return lists; }
    bool isAlive(std::int64_t id) const override { return alive ? alive(id) : real.isAlive(id); }
    std::vector<PublicDesktopProcess> processes() const override {
        if (list) return list();
        return {{processID(), "test"}};
    }
    std::string makeToken() const override { return real.makeToken(); }
};

// The real file system behind a hook called before each operation with its
// name and path, and a filter over every metadata answer.
class HookedFileSystem final : public ProfileMigrationFileSystem {
public:
    std::function<void(const std::string& operation, const std::string& path)> before;
    std::function<CoreFileMetadata(const std::string& path, CoreFileMetadata)> filter;

    std::uint32_t userID() const noexcept override { return real_.userID(); }
    CoreFileMetadata metadata(const std::string& path) const override {
        at("metadata", path);
        return filtered(path, real_.metadata(path));
    }
    CoreFileMetadata metadata(std::int32_t descriptor) const override {
        at("metadataDescriptor", std::to_string(descriptor));
        return filtered("#" + std::to_string(descriptor), real_.metadata(descriptor));
    }
    void makeDirectory(const std::string& path) const override { at("makeDirectory", path), real_.makeDirectory(path); }
    std::int32_t openRead(const std::string& path) const override {
        return (at("openRead", path), real_.openRead(path));
    }
    std::int32_t createExclusive(const std::string& path) const override {
        return (at("createExclusive", path), real_.createExclusive(path));
    }
    std::vector<std::uint8_t> read(std::int32_t descriptor, std::int64_t maximumBytes) const override {
        return (at("read", std::to_string(descriptor)), real_.read(descriptor, maximumBytes));
    }
    void write(std::int32_t descriptor, std::span<const std::uint8_t> bytes) const override {
        at("write", std::to_string(descriptor)), real_.write(descriptor, bytes);
    }
    void write(std::int32_t descriptor, std::span<const std::uint8_t> bytes, std::int64_t offset) const override {
        real_.write(descriptor, bytes, offset);
    }
    void truncate(std::int32_t descriptor, std::int64_t size) const override { real_.truncate(descriptor, size); }
    void sync(std::int32_t descriptor) const override {
        at("sync", std::to_string(descriptor)), real_.sync(descriptor);
    }
    void close(std::int32_t descriptor) const override {
        at("close", std::to_string(descriptor)), real_.close(descriptor);
    }
    void link(const std::string& existingPath, const std::string& newPath) const override {
        at("link", newPath), real_.link(existingPath, newPath);
    }
    void rename(const std::string& oldPath, const std::string& newPath) const override {
        at("rename", oldPath + " -> " + newPath), real_.rename(oldPath, newPath);
    }
    void remove(const std::string& path) const override { at("remove", path), real_.remove(path); }
    void createDirectory(const std::string& path) const override {
        at("createDirectory", path), real_.createDirectory(path);
    }
    std::vector<std::string> entries(const std::string& path) const override {
        return (at("entries", path), real_.entries(path));
    }
    std::string canonicalPath(const std::string& path) const override {
        return (at("canonicalPath", path), real_.canonicalPath(path));
    }
    std::vector<std::uint8_t> read(std::int32_t descriptor, std::int64_t maximumBytes,
                                   std::int64_t offset) const override {
        return real_.read(descriptor, maximumBytes, offset);
    }
    void removeDirectory(const std::string& path) const override {
        at("removeDirectory", path), real_.removeDirectory(path);
    }
    void setMode(std::int32_t descriptor, std::uint32_t mode) const override { real_.setMode(descriptor, mode); }
    std::int32_t openDirectory(const std::string& path) const override {
        return (at("openDirectory", path), real_.openDirectory(path));
    }
    bool isExecutable(const std::string& path) const noexcept override { return real_.isExecutable(path); }
    std::string linkTarget(const std::string& path) const override {
        return (at("linkTarget", path), real_.linkTarget(path));
    }
    bool tryLock(std::int32_t descriptor) const override {
        return (at("tryLock", std::to_string(descriptor)), real_.tryLock(descriptor));
    }

private:
    void at(const char* operation, const std::string& path) const {
        if (before) before(operation, path);
    }
    CoreFileMetadata filtered(const std::string& path, CoreFileMetadata metadata) const {
        return filter ? filter(path, metadata) : metadata;
    }
    PosixCoreFileSystem real_;
};

// A canonical temporary application-data folder, removed with its files. On
// request it lives in memory (/dev/shm) where flushes cost nothing, for tests
// that run many whole migrations.
class AppData {
public:
    explicit AppData(bool inMemory = false) {
        const fs::path base =
            inMemory && fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "orvane-migration-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = fs::canonical(pattern);
    }
    ~AppData() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    AppData(const AppData&) = delete;
    AppData& operator=(const AppData&) = delete;

    const fs::path& path() const { return root_; }
    std::string string() const { return root_.string(); }
    fs::path operator/(const std::string& name) const { return root_ / name; }
    std::string older() const { return (root_ / "@plenarwick" / "desktop").string(); }
    std::string profile() const { return (root_ / "Orvane").string(); }
    std::string journal() const { return (root_ / ".orvane-profile-migration.json").string(); }
    std::string lock() const { return (root_ / ".orvane-profile-migration.lock").string(); }

private:
    fs::path root_;
};

}  // namespace orvane::migration_test

namespace orvane::migration_test {

// A speaker runtime under `profile`: "speaker-runtime/bin/helper" and the
// model folder "speaker-runtime/model" with "a" and "b/c", and the manifest
// naming both. Returns the manifest text.
inline std::string installSpeakerRuntime(const fs::path& profile) {
    const fs::path runtime = profile / "speaker-runtime";
    writeFile(runtime / "bin" / "helper", "#!/bin/sh\nexit 0\n", 0700);
    writeFile(runtime / "model" / "a", "model a");
    writeFile(runtime / "model" / "b" / "c", "model c");
    const std::string listing = std::string("a") + '\0' + sha256("model a") + "\nb/c" + '\0' + sha256("model c") + "\n";
    const std::string manifest =
        R"({"schemaVersion":1,"purpose":"user-installed-local-diarization","version":"1.2","executable":{"path":")" +
        (runtime / "bin" / "helper").string() + R"(","sha256":")" + sha256("#!/bin/sh\nexit 0\n") +
        R"("},"model":{"id":"speaker-model","revision":"r1","path":")" + (runtime / "model").string() +
        R"(","sha256":")" + sha256(listing) + R"("}})";
    return manifest;
}

// A whole older profile as the earlier edition leaves it: a meeting, the
// library selection (with a bookmark) of its "Recordings", the two job
// queues named by that folder's id, a speaker runtime and the appearance
// write lock of a writer that no longer runs.
inline void buildOlderProfile(const AppData& appData, std::int64_t lockPid) {
    const fs::path source = appData.older();
    writeFile(source / "Recordings" / "meeting-1" / "meeting.json", R"({"title":"Planning"})");
    writeFile(source / "Recordings" / "meeting-1" / "audio.webm", std::string(4096, '\x01'));
    writeFile(
        source / "library-storage-settings.json",
        R"({"schemaVersion":1,"directory":")" + (source / "Recordings").string() + R"(/","bookmark":"Ym9va21hcms="})");
    const std::string oldId = sha256((source / "Recordings").string());
    writeFile(
        source / "brief-jobs" / oldId / "jobs.json",
        R"({"schemaVersion":1,"libraryId":")" + oldId + R"(","jobs":[{"id":"j1","libraryId":")" + oldId + R"("}]})");
    writeFile(source / "meeting-analysis" / oldId / "jobs.json", R"({"schemaVersion":1,"libraryId":")" + oldId +
                                                                     R"(","jobs":[{"libraryId":")" + oldId +
                                                                     R"(","id":"j2"}],"titleJobs":[{"id":"t1"}]})");
    writeFile(source / "meeting-analysis" / oldId / "job-j2" / "state.json", "{}");
    writeFile(source / "speaker-runtime" / "manifest.json", installSpeakerRuntime(source));
    writeFile(source / ".appearance-write.lock",
              R"({"pid":)" + std::to_string(lockPid) + R"(,"token":"0123abcd-0123-4567-89ab-cdef01234567"})");
}

// Every folder and file below `root` (mode, and content with the app-data
// folder spelled "<app>" and the queue ids of its two "Recordings" folders
// "<old-id>" and "<new-id>"), leaving out the backups and stray temporary files.
inline std::map<std::string, std::string> tree(const fs::path& root, const std::string& appData) {
    const std::vector<std::pair<std::string, std::string>> spelled{
        {sha256(appData + "/@plenarwick/desktop/Recordings"), "<old-id>"},
        {sha256(appData + "/Orvane/Recordings"), "<new-id>"},
        {appData, "<app>"}};
    const auto respell = [&](std::string text) {
        for (const auto& [from, to] : spelled)
            for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
                text.replace(at, from.size(), to);
        return text;
    };
    std::map<std::string, std::string> listing;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (name == ".profile-migration-backup") {
            it.disable_recursion_pending();
            continue;
        }
        if (name.rfind(".orvane-migration-", 0) == 0) continue;
        struct stat status {};
        ::lstat(it->path().c_str(), &status);
        std::string value = std::to_string(status.st_mode);
        if (S_ISREG(status.st_mode)) {
            const std::string content = respell(readFile(it->path()));
            value += " " + (content.size() > 200 ? sha256(content) : content);
        }
        listing[respell(fs::relative(it->path(), root).string())] = value;
    }
    return listing;
}

// The entries in which two trees differ, one line each; empty when equal.
inline std::string treeDifference(const std::map<std::string, std::string>& a,
                                  const std::map<std::string, std::string>& b) {
    std::string out;
    for (const auto& [name, value] : a) {
        auto other = b.find(name);
        if (other == b.end())
            out += "only first: " + name + "\n";
        else if (other->second != value)
            out += "differs: " + name + ": " + value + " | " + other->second + "\n";
    }
    for (const auto& [name, value] : b)
        if (!a.count(name)) out += "only second: " + name + "\n";
    return out;
}

}  // namespace orvane::migration_test
