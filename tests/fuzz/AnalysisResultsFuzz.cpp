// The analysis checks of outside input on arbitrary bytes: a companion's
// result against its request (categories, topics, chapters), the requests
// themselves, and request planning of a transcript. Each must end; what a
// check accepts must pass the same check again unchanged, and every planned
// request must fit its budget and pass the request rules.

#include <cstdint>
#include <string_view>

#include "CoreDomain/Analysis/MeetingCategoryAnalysis.hpp"
#include "CoreDomain/Analysis/MeetingChapterAnalysis.hpp"
#include "CoreDomain/Analysis/MeetingChapterPlanner.hpp"
#include "CoreDomain/Analysis/MeetingTopicAnalysis.hpp"
#include "fuzz/FuzzCheck.hpp"

using namespace orvane;
using orvane::fuzz::require;

namespace analysis_results_fuzz {

// Runs the check on its own output with the same request and compares the compact JSON of both
// passes. An input refused with AnalysisInvalid ends the test quietly; an exception of another
// type leaves the function.
template <typename Check>
void idempotent(const JSValue& result, const JSValue& request, Check check, std::string_view property) {
    try {
        const JSValue checked = check(result, request);
        require(check(checked, request).compact() == checked.compact(), property, checked.compact());
    } catch (const AnalysisInvalid&) {
    }
}

// Plans the same value twice, for categories and for chapters, each in its own try block, so a
// refusal by the first planner doesn't keep the second from running.
void plans(const JSValue& transcript) {
    try {
        const JSValue plan = MeetingCategoryAnalysis::plan(
            transcript, transcript["budget"] != nullptr ? std::optional<JSValue>(*transcript["budget"]) : std::nullopt);
        // The limit is read back from the plan, not from the transcript, because the transcript
        // may hold no budget.
        const double budget = *plan["maximumRequestBytes"]->number();
        for (const JSValue& chunk : *plan["chunks"]->array()) {
            require(static_cast<double>((*chunk["request"]).compact().size()) <= budget, "a category request fits");
            MeetingTopicAnalysis::validateRequest(*chunk["request"]);
        }
    } catch (const std::exception&) {
    }
    try {
        const JSValue plan = MeetingChapterPlanner::plan(transcript, 768, "meeting-chapters-v2");
        for (const JSValue& chunk : *plan["chunks"]->array()) {
            // Must stay equal to the limit passed to the planner above. It counts the bytes of the
            // compact JSON, so a request of exactly 768 passes and one of 769 fails.
            require((*chunk["request"]).compact().size() <= 768, "a chapter request fits");
            MeetingChapterAnalysis::validateRequest(*chunk["request"]);
        }
    } catch (const MeetingChapterPlanner::PlanError&) {
    } catch (const AnalysisInvalid& error) {
        // The planner may refuse a transcript with PlanError, but AnalysisInvalid here is a
        // failure. This handler has to stand before the std::exception one, as handlers are tried
        // in order.
        require(false, "a planned chapter request passes the request rules", error.message());
    } catch (const std::exception&) {
    }
}

}  // namespace analysis_results_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace analysis_results_fuzz;
    // One parsed value plays several parts: a holder of "result" and "request", a request by
    // itself, and a transcript to plan.
    JSValue value;
    try {
        value = JSValue::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (...) {
        return 0;
    }
    const JSValue* result = value["result"];
    const JSValue* request = value["request"];
    if (result != nullptr && request != nullptr) {
        // The same pair goes to all three checks, whichever feature it resembles.
        idempotent(*result, *request, MeetingCategoryAnalysis::parseResult, "a checked category result passes again");
        idempotent(*result, *request, MeetingTopicAnalysis::parseResult, "a checked topic result passes again");
        idempotent(*result, *request, MeetingChapterAnalysis::parseResult, "a checked chapter result passes again");
    }
    for (const auto check : {MeetingTopicAnalysis::validateRequest, MeetingChapterAnalysis::validateRequest}) {
        try {
            const JSValue normalized = check(value);
            require(check(normalized).compact() == normalized.compact(), "a normalised request passes again");
        } catch (const AnalysisInvalid&) {
        }
    }
    plans(value);
    return 0;
}
