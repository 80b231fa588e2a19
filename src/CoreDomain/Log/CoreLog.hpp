#pragma once

#include <string_view>

#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

// The process-wide writer of JSON log lines on standard error.
class CoreLog {
public:
    // Writes {"event": event, "level": level, ...details} as one line; "event"
    // and "level" win over detail keys of the same names and "/" is written
    // as "\/". Never fails: a line that cannot be encoded or written is lost.
    static void log(std::string_view event, std::string_view level, JSONValue::Object details = {}) noexcept;

    // Where lines go (standard error unless changed); returns the previous
    // descriptor. Lets an in-process test read the log from a pipe.
    static int redirect(int descriptor) noexcept;
};

}  // namespace orvane
