#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// What the setup errors of the Claude and Codex connections share: one of
// three reasons, whose raw value becomes the status reason, and a message the
// user reads (code -32000).
class ToolRuntimeError : public CoreRPCFailure {
public:
    enum class Reason : std::uint8_t { notInstalled, incompatible, unavailable };

    static std::string_view rawValue(Reason reason) noexcept {
        switch (reason) {
            case Reason::notInstalled:
                return "not-installed";
            case Reason::incompatible:
                return "incompatible";
            case Reason::unavailable:
                return "unavailable";
        }
        return "unavailable";
    }
    // Any other text is no reason.
    static std::optional<Reason> reason(std::string_view raw) noexcept {
        for (const Reason r : {Reason::notInstalled, Reason::incompatible, Reason::unavailable}) {
            if (rawValue(r) == raw) return r;
        }
        return std::nullopt;
    }

    Reason reason() const noexcept { return reason_; }

protected:
    ToolRuntimeError(Reason reason, std::string message)
        : CoreRPCFailure(std::move(message), -32000), reason_(reason) {}

private:
    Reason reason_;
};

}  // namespace orvane
