#pragma once

#include <exception>

namespace orvane {

// A value of an audio-version record that breaks one of its rules. It carries
// no message: the reader that parsed it words the failure.
struct AudioCleanupDataError : std::exception {
    const char* what() const noexcept override { return "invalid audio cleanup data"; }
};

}  // namespace orvane
