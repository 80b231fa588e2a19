#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/TempFiles.hpp"

namespace orvane::test {

// A folder served by `bindfs`, a FUSE disk on libfuse's path-based interface
// as Debian ships it: renames without replacing are refused there (EINVAL)
// and, after a link and the removal of the other name, the kernel reports the
// old link count of the new name for up to a second. Mounted at once and
// unmounted however the test ends; empty `why()` once mounted.
class BindfsMount {
public:
    BindfsMount() {
        for (const char* tool : {"/usr/bin/bindfs", "/usr/bin/fusermount3"}) {
            if (::access(tool, X_OK) != 0) {
                why_ = std::string(tool) + " is not installed (scripts/install-deps adds it)";
                return;
            }
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            why_ = "/dev/fuse cannot be opened here";
            return;
        }
        if (::geteuid() != 0) {
            why_ = "bindfs mounts are made as root here, and this test runs as another user";
            return;
        }
        std::filesystem::create_directories(source());
        std::filesystem::create_directories(path());
        struct stat below {};
        ::stat(base_.path().c_str(), &below);
        device_ = below.st_dev;
        // bindfs returns once the mount serves; timeout bounds a hung one.
        const std::string command =
            "timeout 60 /usr/bin/bindfs '" + source().string() + "' '" + path().string() + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0 || !mounted()) why_ = "bindfs could not mount a folder here";
    }
    ~BindfsMount() {
        if (mounted()) std::system(("/usr/bin/fusermount3 -u '" + path().string() + "' >/dev/null 2>&1").c_str());
        if (mounted()) std::system(("/usr/bin/fusermount3 -uz '" + path().string() + "' >/dev/null 2>&1").c_str());
    }
    BindfsMount(const BindfsMount&) = delete;
    BindfsMount& operator=(const BindfsMount&) = delete;

    const std::string& why() const { return why_; }
    // Where CI runs (as root, with the disks installed) a mount that cannot
    // be made fails the test; elsewhere the test is skipped with the reason.
    static bool required() {
        const char* ci = std::getenv("CI");
        return ci != nullptr && std::strcmp(ci, "true") == 0;
    }
    std::filesystem::path path() const { return base_ / "mounted"; }
    std::filesystem::path source() const { return base_ / "source"; }

private:
    bool mounted() const {
        struct stat at {};
        return device_ != 0 && ::stat(path().c_str(), &at) == 0 && at.st_dev != device_;
    }

    TempFolder base_{"orvane-bindfs"};
    dev_t device_ = 0;
    std::string why_;
};

}  // namespace orvane::test
