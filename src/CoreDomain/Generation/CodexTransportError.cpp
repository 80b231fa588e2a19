/*
 * Keeps one table that ties each failure code to its raw word and its user text. Lookups by code,
 * by raw word and the message map all draw on that table, so a text changed there changes for each
 * of them.
 */
#include "CoreDomain/Generation/CodexTransportError.hpp"

#include <array>
#include <utility>

namespace orvane {

namespace {

using Code = CodexTransportError::Code;

struct Row {
    Code code;
    std::string_view raw;
    std::string_view message;
};

// Rows must stand in the enum's declaration order, because rawValue uses the code's number as the
// index: timeout is 1 and reads the second row. A new code needs its row at the matching position
// and a larger array size.
constexpr std::array<Row, 13> rows{{
    {Code::cancelled, "cancelled", "Codex request was cancelled. No completed result was accepted."},
    {Code::timeout, "timeout", "Codex request timed out. No completed result was accepted."},
    {Code::invalidRequest, "invalid-request", "The Codex connection request exceeds its safety limits."},
    {Code::startup, "startup", "The Codex connection could not be started."},
    {Code::protocol, "protocol", "Codex returned an unsupported response. No completed result was accepted."},
    {Code::input, "input", "The Codex connection could not receive the request."},
    {Code::invalidOutput, "invalid-output", "Codex returned incomplete or invalid protocol output."},
    {Code::outputLimit, "output-limit", "Codex output exceeded the supported size limit."},
    {Code::stderrLimit, "stderr-limit", "Codex diagnostics exceeded the supported size limit."},
    {Code::stream, "stream", "The Codex connection stream failed."},
    {Code::unexpectedClose, "unexpected-close", "Codex closed before the requested operation completed."},
    {Code::shutdown, "shutdown", "Codex did not shut down normally. No completed result was accepted."},
    {Code::cleanupUnconfirmed, "cleanup-unconfirmed",
     "Codex process cleanup could not be confirmed. No completed result was accepted."},
}};

}  // namespace

std::string_view CodexTransportError::rawValue(Code code) noexcept { return rows[static_cast<std::size_t>(code)].raw; }

// Matches the whole word, case included; an unknown word gives nullopt.
std::optional<CodexTransportError::Code> CodexTransportError::code(std::string_view raw) noexcept {
    for (const Row& row : rows) {
        if (row.raw == raw) return row.code;
    }
    return std::nullopt;
}

// Filled on the first call; later calls return the same map. text() looks codes up with at(),
// which throws for a code that has no row.
const std::unordered_map<CodexTransportError::Code, std::string>& CodexTransportError::messages() {
    static const std::unordered_map<Code, std::string> table = [] {
        std::unordered_map<Code, std::string> out;
        for (const Row& row : rows) out.emplace(row.code, std::string(row.message));
        return out;
    }();
    return table;
}

}  // namespace orvane
