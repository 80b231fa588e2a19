#pragma once

#include <cstdint>
#include <string>

namespace orvane {

// One running process of the user as the host lists it.
struct PublicDesktopProcess {
    std::int64_t pid = 0;
    std::string executable;

    friend bool operator==(const PublicDesktopProcess&, const PublicDesktopProcess&) = default;
};

}  // namespace orvane
