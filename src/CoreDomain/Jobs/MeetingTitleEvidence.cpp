/*
 * Picks a small sample of a finished transcript and wraps it as requests for a title. plan lets
 * the category planner cut the transcript within a byte budget, then keeps the chunks that spread
 * selects.
 */
#include "CoreDomain/Jobs/MeetingTitleEvidence.hpp"

#include <algorithm>
#include <cmath>

#include "CoreDomain/Analysis/MeetingCategoryAnalysis.hpp"
#include "CoreDomain/Jobs/AnalysisJobError.hpp"

namespace orvane::MeetingTitleEvidence {

std::vector<std::size_t> spread(std::size_t n) {
    const std::size_t k = std::min(n, maximumChunks);
    std::vector<std::size_t> indices;
    // With n = 6 and k = 4 the values 0, 1.67, 3.33 and 5 round to 0, 2, 3 and 5. No chunks give
    // an empty list.
    for (std::size_t i = 0; i < k; ++i) {
        // With one chunk k - 1 is 0, and the formula below would divide by it.
        if (n == 1) {
            indices.push_back(0);
            continue;
        }
        // std::round rounds halves away from zero.
        indices.push_back(static_cast<std::size_t>(
            std::round(static_cast<double>(i) * static_cast<double>(n - 1) / static_cast<double>(k - 1))));
    }
    return indices;
}

std::vector<std::pair<std::string, JSValue>> plan(const JSValue& transcript) {
    const JSValue planned = MeetingCategoryAnalysis::plan(transcript, JSValue(requestBudgetBytes));
    const JSValue* status = planned["inputStatus"];
    const JSValue* chunks = planned["chunks"];
    if (!status || !status->string() || *status->string() != "completed" || !chunks || !chunks->array())
        throw AnalysisJobError(unfinishedMessage);
    std::vector<std::pair<std::string, JSValue>> out;
    for (const std::size_t index : spread(chunks->array()->size())) {
        const JSValue& chunk = (*chunks->array())[index];
        const JSValue* id = chunk["id"];
        const JSValue* request = chunk["request"];
        const JSValue* segments = request ? (*request)["segments"] : nullptr;
        // A chunk without a text id or segments is kept, with an empty id or an empty array.
        out.emplace_back(id && id->string() ? *id->string() : std::string(),
                         segments ? *segments : JSValue(JSValue::Array{}));
    }
    return out;
}

JSValue request(const std::string& phase, const JSValue& segments) {
    return JSValue::obj({{"schemaVersion", JSValue(1)},
                         {"locale", JSValue("en-US")},
                         {"phase", JSValue(phase)},
                         {"segments", segments}});
}

}  // namespace orvane::MeetingTitleEvidence
