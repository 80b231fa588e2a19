#pragma once

#include <string>
#include <utility>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane::MeetingTitleEvidence {

inline constexpr double requestBudgetBytes = 3'800;
inline constexpr std::size_t maximumChunks = 4;
inline constexpr const char* unfinishedMessage = "Finish transcription before suggesting a meeting title.";

// At most four request chunks of the transcript, evenly spread, the first and
// the last included: (chunk id, its segments). Throws AnalysisJobError for a
// transcript that is not finished, and what the category planner throws.
std::vector<std::pair<std::string, JSValue>> plan(const JSValue& transcript);
// The chunk indices `plan` takes of n chunks.
std::vector<std::size_t> spread(std::size_t n);
// The title request of one step.
JSValue request(const std::string& phase, const JSValue& segments);

}  // namespace orvane::MeetingTitleEvidence
