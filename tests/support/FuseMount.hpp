#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "support/TempFiles.hpp"

namespace orvane::test {

// A local folder served by one of the FUSE file systems users keep their
// folders on, as Debian ships them: `bindfs SRC MNT` (libfuse's path-based
// interface), `mergerfs SRC MNT` (a pool of one branch), or `rclone mount`
// with its file cache for writes (a cloud drive: the cache below this
// object's folder, no configuration of the user's). The daemon's log, the
// user's further options. Unmounted, and its daemon ended, however the test
// ends; empty `why()` once mounted.
class FuseMount {
public:
    enum class Kind { bindfs, mergerfs, rclone };

    explicit FuseMount(Kind kind, std::string options = "") : kind_(kind), options_(std::move(options)) {
        for (const char* tool : {program(), "/usr/bin/fusermount3"}) {
            if (::access(tool, X_OK) != 0) {
                why_ = std::string(tool) + " is not installed (scripts/install-deps adds it)";
                return;
            }
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            why_ = "/dev/fuse cannot be opened here";
            return;
        }
        for (const std::filesystem::path& made : {source(), path(), base_ / "cache"})
            std::filesystem::create_directories(made);
        struct stat below {};
        ::stat(base_.path().c_str(), &below);
        device_ = below.st_dev;
    }
    // Mounts source() at path(); what is in the source by then is read from
    // it as the disk reads an old folder, not from a cache.
    void mount() {
        if (!why_.empty()) return;
        // Each daemon returns once its mount is up; timeout bounds a hang of it.
        const std::string folders = " '" + source().string() + "' '" + path().string() + "'";
        const std::string log = " '" + (base_ / "daemon.log").string() + "'";
        std::string command = "timeout 90 " + std::string(program());
        switch (kind_) {
            case Kind::rclone:
                command += " mount" + folders + " --daemon --daemon-wait 60s --vfs-cache-mode writes --cache-dir '" +
                           (base_ / "cache").string() + "' --config /dev/null --log-file" + log + " " + options_ +
                           " >/dev/null 2>&1";
                break;
            case Kind::bindfs:
            case Kind::mergerfs:
                command += " " + options_ + folders + " >" + log + " 2>&1";
                break;
        }
        const int status = std::system(command.c_str());
        daemon_ = daemonPid();
        if (status != 0 || !mounted()) why_ = std::string(program()) + " could not mount a folder here: " + this->log();
    }
    ~FuseMount() {
        if (mounted()) std::system(("/usr/bin/fusermount3 -u '" + path().string() + "' >/dev/null 2>&1").c_str());
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            // Far above what a loaded machine takes to let go of a small cache.
            const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (alive(daemon_) && std::chrono::steady_clock::now() < guard)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (alive(daemon_)) ::kill(daemon_, SIGKILL);
        }
        if (mounted()) std::system(("/usr/bin/fusermount3 -uz '" + path().string() + "' >/dev/null 2>&1").c_str());
    }
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    const std::string& why() const { return why_; }
    // Where CI runs (as root, with the disks installed) a mount that cannot
    // be made fails the test; elsewhere the test is skipped with the reason.
    static bool required() {
        const char* ci = std::getenv("CI");
        return ci != nullptr && std::string_view(ci) == "true";
    }
    // What the daemon logged, to tell its part in a failure.
    std::string log() const { return text(base_ / "daemon.log"); }
    std::filesystem::path path() const { return base_ / "mounted"; }
    std::filesystem::path source() const { return base_ / "source"; }

private:
    const char* program() const {
        switch (kind_) {
            case Kind::bindfs:
                return "/usr/bin/bindfs";
            case Kind::mergerfs:
                return "/usr/bin/mergerfs";
            case Kind::rclone:
                break;
        }
        return "/usr/bin/rclone";
    }
    static std::string text(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    bool mounted() const {
        struct stat at {};
        return ::stat(path().c_str(), &at) == 0 && at.st_dev != device_;
    }
    // The daemon serving this mount: the program whose arguments end a word
    // with its folder.
    int daemonPid() const {
        const std::string name = std::filesystem::path(program()).filename().string();
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string arguments = text(entry.path() / "cmdline");
            std::replace(arguments.begin(), arguments.end(), '\0', ' ');
            if (arguments.find(name) != std::string::npos && arguments.find("timeout") == std::string::npos &&
                arguments.find(" " + path().string() + " ") != std::string::npos)
                return std::stoi(pid);
        }
        return -1;
    }
    static bool alive(int pid) {
        const std::string status = text("/proc/" + std::to_string(pid) + "/stat");
        const auto close = status.rfind(')');
        return close != std::string::npos && close + 2 < status.size() && status[close + 2] != 'Z';
    }

    TempFolder base_{"orvane-fuse"};
    const Kind kind_;
    const std::string options_;
    dev_t device_ = 0;
    int daemon_ = -1;
    std::string why_;
};

}  // namespace orvane::test
