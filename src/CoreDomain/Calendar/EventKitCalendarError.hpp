#pragma once

#include <string>
#include <string_view>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// The failure of one calendar companion operation: the companion's own reason
// or one of the client's ("invalid-request", "timeout", "result-limit",
// "helper-unavailable", "invalid-response"). Always -32000; the message is
// chosen by the reason.
class EventKitCalendarError : public CoreRPCFailure {
public:
    explicit EventKitCalendarError(std::string reason)
        : CoreRPCFailure(std::string(messageFor(reason)), -32000), reason_(std::move(reason)) {}

    const std::string& reason() const noexcept { return reason_; }

    static std::string_view messageFor(std::string_view reason) noexcept {
        if (reason == "permission-required") return "Allow Calendar access in System Settings to use meeting events.";
        if (reason == "calendar-unavailable")
            return "A selected calendar is no longer available. Choose calendars again.";
        if (reason == "result-limit")
            return "This Calendar range has too many events. Choose fewer calendars or a shorter range.";
        return "Orvane could not read local calendar events. Try again.";
    }

    friend bool operator==(const EventKitCalendarError& a, const EventKitCalendarError& b) {
        return a.reason_ == b.reason_;
    }

private:
    std::string reason_;
};

}  // namespace orvane
