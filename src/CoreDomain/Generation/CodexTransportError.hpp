#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// The single failure of one Codex app-server run (code -32000).
class CodexTransportError : public CoreRPCFailure {
public:
    enum class Code : std::uint8_t {
        cancelled,
        timeout,
        invalidRequest,
        startup,
        protocol,
        input,
        invalidOutput,
        outputLimit,
        stderrLimit,
        stream,
        unexpectedClose,
        shutdown,
        cleanupUnconfirmed,
    };

    CodexTransportError(Code code, bool cleanupConfirmed)
        : CoreRPCFailure(std::string(text(code)), -32000), code_(code), cleanupConfirmed_(cleanupConfirmed) {}

    Code code() const noexcept { return code_; }
    // False when the stop sequence gave up waiting for the child's end.
    bool cleanupConfirmed() const noexcept { return cleanupConfirmed_; }

    static std::string_view rawValue(Code code) noexcept;
    static std::optional<Code> code(std::string_view raw) noexcept;
    // The user text of each code, built once.
    static const std::unordered_map<Code, std::string>& messages();
    static std::string_view text(Code code) { return messages().at(code); }

    friend bool operator==(const CodexTransportError& a, const CodexTransportError& b) {
        return a.code_ == b.code_ && a.cleanupConfirmed_ == b.cleanupConfirmed_;
    }

private:
    Code code_;
    bool cleanupConfirmed_;
};

}  // namespace orvane
