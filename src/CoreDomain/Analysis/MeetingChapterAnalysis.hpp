#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "CoreDomain/Analysis/AnalysisInvalid.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// Around the chapters companion: the check of a request, the request of one
// chunk with the heading still open from the chunks before it, the check of
// an answer, and the assembly of all accepted answers into chapters. Pure;
// every refusal of its own is AnalysisInvalid with the chapter message and a
// code, while the topic request and passage rules it uses refuse with theirs.
namespace MeetingChapterAnalysis {

inline constexpr std::string_view invalidMessage = "Invalid meeting chapter data. No chapter changes were accepted.";

// Version 1 by the topic request rules; version 2 with its context.
JSValue validateRequest(const JSValue& request);

// A chapters result checked against its request and normalised.
JSValue parseResult(const JSValue& result, const JSValue& request);

// The request to send for chunk `chunk` given the outcomes accepted so far.
JSValue prepareRequest(const JSValue& plan, std::int64_t chunk, const std::vector<JSValue>& outcomes, bool partial);

// The chapters, unsectioned passages, gaps (partial only) and coverage.
JSValue assemble(const JSValue& plan, const std::vector<JSValue>& outcomes, bool partial);

}  // namespace MeetingChapterAnalysis
}  // namespace orvane
