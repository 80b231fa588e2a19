#pragma once

#include <string>
#include <string_view>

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

    // The demangled type name of the exception being handled ("unknown"
    // outside a catch).
    static std::string currentErrorType();
};

}  // namespace orvane
