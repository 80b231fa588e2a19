#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// Cuts a finalized transcript into the chunk requests of a chapter analysis
// and tells whether a saved chapter attempt still matches the transcript it
// was made from. Pure functions.
namespace MeetingChapterPlanner {

// A planning failure: one sentence for the user; equal by message.
class PlanError : public std::exception {
public:
    explicit PlanError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    friend bool operator==(const PlanError& a, const PlanError& b) noexcept { return a.message_ == b.message_; }

private:
    std::string message_;
};

inline constexpr std::string_view version1 = "meeting-chapters-v1";
inline constexpr std::string_view version2 = "meeting-chapters-v2";
inline constexpr std::int64_t maximumPieces = 128;
inline constexpr std::size_t maximumChunks = 256;
// A context's text is at most this many JSON bytes, and at most a sixth of the budget.
inline constexpr std::int64_t maximumContextBytes = 480;

// Version 1 when none is given; budget 4000 when none is given. Transcript
// and collation failures pass through; the planner's own throw PlanError.
JSValue plan(JSValue transcript, std::optional<std::int64_t> maximumRequestBytes = std::nullopt,
             const std::optional<std::string>& analysisVersion = std::nullopt);

// The longest tail of whole scalars whose JSON string takes at most
// min(budget / 6, 480) bytes; an empty text fails.
std::string contextSuffix(std::string_view text, std::int64_t budget);

// The saved attempt cites every planned passage exactly once, in order.
bool sourceCoverageMatches(const JSValue& attempt, const JSValue& plan);

}  // namespace MeetingChapterPlanner
}  // namespace orvane
