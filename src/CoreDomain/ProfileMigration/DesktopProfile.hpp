#pragma once

#include <string>

namespace orvane {

// What the preparation tells the shell: the profile folder to use and whether
// the user had data before.
struct DesktopProfile {
    std::string path;
    bool returning = false;

    friend bool operator==(const DesktopProfile&, const DesktopProfile&) = default;
};

}  // namespace orvane
