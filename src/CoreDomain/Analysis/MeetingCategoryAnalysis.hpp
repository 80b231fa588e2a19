#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Analysis/AnalysisInvalid.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The category feature's side of the companion exchange: the request plan of
// a transcript (also used by topics and the title evidence), the check of
// one chunk's result, the reduction of all results to one category, and the
// sentences after the model declined sections. All pure; failures throw
// AnalysisInvalid.
namespace MeetingCategoryAnalysis {

inline constexpr std::int64_t defaultRequestBytes = 4000;
inline constexpr std::string_view resultMessage =
    "The on-device model returned an invalid meeting category result. No category was accepted.";
inline constexpr std::string_view categories[] = {"planning",      "status_update", "customer_discussion",
                                                  "retrospective", "brainstorming", "interview",
                                                  "mixed",         "unclear"};

// The plan of a saved transcript within a byte budget (absent or null: 4000).
// Transcript and collation failures pass through.
JSValue plan(const JSValue& transcript, const std::optional<JSValue>& maximumRequestBytes = std::nullopt);

// One companion result checked against the chunk request it answers.
JSValue parseResult(const JSValue& result, const JSValue& request);

// 1 to 80 bytes: a lower-case ASCII letter, then lower-case letters, digits and "_".
bool isProviderCode(std::string_view code);

// A checked result that says the model refused the chunk.
bool isRefusal(const JSValue& result);

// All accepted chunk results ({"chunkId", "result"}) reduced to one category
// with coverage and evidence.
JSValue aggregate(const JSValue& plan, const std::vector<JSValue>& results);

// A saved, unfinished category attempt that still offers its category.
bool isPartialSuggestion(const JSValue& attempt);

// The sentence after the model declined `declined` of `total` sections.
std::string refusalMessage(double declined, double total, double completed, std::string_view phase);

// "unclear" without categories, the one category, or "mixed" for several.
std::string reducedCategory(const std::vector<std::string>& distinct);

}  // namespace MeetingCategoryAnalysis
}  // namespace orvane
