#pragma once

#include <string>
#include <string_view>

#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

// Where an unexpected exception turns into a generic answer (a store's
// generic error, the server's internal error, a call failing without a
// sentence for the user). It leaves one log line, so the generic answer can
// be traced. The line names the exception's type and a fixed text of what was
// being done, never the exception's text, which may carry user data, paths
// or secrets.
struct CoreBoundaryLog {
    // Call inside a catch: logs `event` at level "warning" (the failure was
    // answered; "error" is left for what escapes a thread) with "error" set to
    // the exception's type and "activity" to `activity`, at most once a second
    // per event; the next line of an event counts the ones held back as
    // "suppressed". Never fails.
    static void caught(std::string_view event, std::string_view activity) noexcept;

    // Logs `event` at level "warning" with the caller's `details` only the
    // first time the process meets `key` with it: a condition that lasts (a
    // folder whose sync the file system refuses) is told once, not at every
    // call. At most 4096 keys are remembered; past that all are forgotten
    // and told again. Never fails.
    static void once(std::string_view event, std::string_view key, JSONValue::Object details) noexcept;

    // The demangled type name of the exception being handled ("unknown"
    // outside a catch).
    static std::string currentErrorType();
};

}  // namespace orvane
