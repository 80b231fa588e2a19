#pragma once

#include <optional>
#include <string>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// The status objects that the command-line tool connections share.
struct ToolStatus {
    // A check that could not verify the tool: unavailable, sign-in unknown,
    // with the version when the tool got far enough to tell it (else null).
    static JSValue unverified(const std::optional<std::string>& version, const std::string& reason,
                              const std::string& message);
};

}  // namespace orvane
