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
#include <thread>
#include <utility>

#include "support/TempFiles.hpp"

namespace orvane::test {

// A folder served by `rclone mount` with its file cache for writes, as a user
// puts a library or a profile on a cloud drive: a local folder behind it, the
// cache below this object's folder and no configuration of the user's, and
// the user's further options. Unmounted, and its daemon ended, however the
// test ends; empty `why()` once mounted.
class RcloneMount {
public:
    explicit RcloneMount(std::string options = "") : options_(std::move(options)) {
        for (const char* tool : {"/usr/bin/rclone", "/usr/bin/fusermount3"}) {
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
    // it as rclone reads an old folder, not from its cache.
    void mount() {
        if (!why_.empty()) return;
        // --daemon-wait bounds the parent's wait for the mount; timeout bounds the rest.
        const std::string command = "timeout 90 /usr/bin/rclone mount '" + source().string() + "' '" + path().string() +
                                    "' --daemon --daemon-wait 60s --vfs-cache-mode writes" + " --cache-dir '" +
                                    (base_ / "cache").string() + "' --config /dev/null" + " --log-file '" +
                                    (base_ / "rclone.log").string() + "' " + options_ + " >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        daemon_ = daemonPid();
        if (status != 0 || !mounted()) why_ = "rclone could not mount a folder here: " + text(base_ / "rclone.log");
    }
    ~RcloneMount() {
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
    RcloneMount(const RcloneMount&) = delete;
    RcloneMount& operator=(const RcloneMount&) = delete;

    const std::string& why() const { return why_; }
    // What the daemon logged, to tell its part in a failure.
    std::string log() const { return text(base_ / "rclone.log"); }
    std::filesystem::path path() const { return base_ / "mounted"; }
    std::filesystem::path source() const { return base_ / "source"; }

private:
    static std::string text(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    bool mounted() const {
        struct stat at {};
        return ::stat(path().c_str(), &at) == 0 && at.st_dev != device_;
    }
    // The daemon serving this mount: the rclone whose arguments name its folder.
    int daemonPid() const {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string arguments = text(entry.path() / "cmdline");
            std::replace(arguments.begin(), arguments.end(), '\0', ' ');
            if (arguments.find("rclone mount") != std::string::npos &&
                arguments.find(" " + path().string() + " ") != std::string::npos)
                return std::stoi(name);
        }
        return -1;
    }
    static bool alive(int pid) {
        const std::string status = text("/proc/" + std::to_string(pid) + "/stat");
        const auto close = status.rfind(')');
        return close != std::string::npos && close + 2 < status.size() && status[close + 2] != 'Z';
    }

    TempFolder base_{"orvane-rclone"};
    const std::string options_;
    dev_t device_ = 0;
    int daemon_ = -1;
    std::string why_;
};

}  // namespace orvane::test
