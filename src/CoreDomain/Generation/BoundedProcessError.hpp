#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// Why a bounded run of a command-line tool ended without a result. The
// message is one of the tool's own user messages (code -32000).
class BoundedProcessError : public CoreRPCFailure {
public:
    enum class Reason : std::uint8_t { cancelled, timeout, unavailable, invalidOutput };
    static std::string_view rawValue(Reason reason) noexcept;

    BoundedProcessError(Reason reason, std::string message, bool cleanupConfirmed = true)
        : CoreRPCFailure(std::move(message), -32000), reason_(reason), cleanupConfirmed_(cleanupConfirmed) {}

    Reason reason() const noexcept { return reason_; }
    // False only when the child was told to stop and did not report its end
    // in time after the kill signal.
    bool cleanupConfirmed() const noexcept { return cleanupConfirmed_; }
    BoundedProcessError withCleanup(bool confirmed) const { return {reason_, message(), confirmed}; }

    friend bool operator==(const BoundedProcessError& a, const BoundedProcessError& b) {
        return a.reason_ == b.reason_ && a.message() == b.message() && a.cleanupConfirmed_ == b.cleanupConfirmed_;
    }

private:
    Reason reason_;
    bool cleanupConfirmed_;
};

}  // namespace orvane
