#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orvane {

// Where a thread body or a callback of ours is entered. Whatever escapes is
// logged and dropped, so one failing job or observer never ends the process.
// The log names the thread and the error's type, never its text, which may
// carry user data.
struct CoreThreadBoundary {
    // Runs `body`; when it throws, logs `event` (level "error") with "thread"
    // set to `label` and "error" to the exception's type. A thread's forced
    // unwinding passes through.
    static void run(std::string_view event, std::string_view label, const std::function<void()>& body);

    // Logs the exception being handled as run() does; call it inside a catch.
    static void report(std::string_view event, std::string_view label) noexcept;

    // The demangled type name of the exception being handled; call it inside a catch.
    static std::string currentErrorType();
};

}  // namespace orvane
