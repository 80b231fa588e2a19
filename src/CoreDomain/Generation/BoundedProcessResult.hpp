#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvane {

// A bounded run that ended by itself. A non-zero status is not an error here;
// callers judge it.
struct BoundedProcessResult {
    // Absent when the child ended by a signal.
    std::optional<std::int32_t> status;
    std::string stdout;
    std::string stderr;

    friend bool operator==(const BoundedProcessResult&, const BoundedProcessResult&) = default;
};

}  // namespace orvane
