/*
 * Checks how completed extractions are grouped into synthesis requests, first through
 * planSynthesis with a configured context window and then through appleSynthesis, which is called
 * with a null configuration. Both take a list of inputs and the source references, and give back
 * steps that pair the input ids with a prepared request. One step covering the whole list is
 * "final"; when the list has to be split, the steps are "intermediate". The helpers build inputs
 * of a chosen text length, so a test can place a request exactly at or just past a limit.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Generation/BriefFixtures.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"

namespace orvane {
namespace synthesis_tests {

using namespace orvane::testing;
namespace Planning = MeetingBriefPlanning;

const std::string countMessage = "Synthesis needs between 2 and 64 completed extractions.";
const std::string idMessage = "The synthesis input identifiers are invalid or duplicated.";
const std::string combineMessage =
    "The configured context cannot combine two adjacent extractions. Completed extractions are retained; create a new "
    "brief using a provider configuration with sufficient context.";

// Gives the error text, or "planned" when the call returns. The plan itself is dropped, so this
// tells success from failure and says nothing about the grouping. Other exception types pass
// through and fail the test.
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const GenerationProviderError& error) {
        return error.message();
    }
    return "planned";
}

// Builds S1 to S<count> with times that do not overlap: S2, for example, runs from 2000 to 2500
// ms. An id outside this range serves as an unknown citation.
JSValue references(int count) {
    JSValue::Array list;
    for (int i = 1; i <= count; ++i)
        list.push_back(JSValue::obj({{"id", "S" + std::to_string(i)},
                                     {"segmentId", "seg-" + std::to_string(i)},
                                     {"source", "microphone"},
                                     {"startMs", i * 1000},
                                     {"endMs", i * 1000 + 500}}));
    return JSValue(std::move(list));
}

// An input whose summary facts hold `length` letters in all (at most 700 a
// fact) and cite `cited`.
JSValue input(std::string id, std::size_t length = 20, std::vector<std::string> cited = {"S1"}) {
    JSValue::Array summary;
    // The step subtracts the same minimum that the body uses, so the unsigned counter lands
    // exactly on 0 and cannot wrap. A length of 1500 gives facts of 700, 700 and 100 letters; a
    // length of 0 gives an empty summary.
    for (std::size_t left = length; left > 0; left -= std::min<std::size_t>(left, 700))
        summary.push_back(fact(std::string(std::min<std::size_t>(left, 700), 'f'), cited));
    return JSValue::obj({{"id", std::move(id)}, {"extraction", extraction(JSValue(std::move(summary)))}});
}

// The default output of 1024 is one of the two 1024 terms in the exact limit computed in
// GroupsFitTheBudget, so changing it here shifts that limit.
JSValue config(std::int64_t context, std::int64_t output = 1024) {
    return JSValue::obj({{"contextWindowTokens", context}, {"maxOutputTokens", output}});
}

// Prints the ids of each step as compact JSON, so one comparison covers the number of steps, their
// order and their members.
std::vector<std::string> idsOf(const JSValue::Array& steps) {
    std::vector<std::string> out;
    for (const JSValue& step : steps) out.push_back(step["inputIds"]->compact());
    return out;
}

TEST(MeetingBriefSynthesis, GroupsFitTheBudget) {
    const JSValue refs = references(3);
    const JSValue large = config(262144);
    const JSValue two(JSValue::Array{input("chunk-1"), input("chunk-2", 20, {"S2"})});

    // With 3 as the last argument, the single final request asks for a suggested title as well;
    // the same call with 2 further down uses the plain system text.
    const JSValue::Array titled = Planning::planSynthesis(&two, &refs, &large, 3);
    ASSERT_EQ(titled.size(), 1u);
    const JSValue& request = *titled[0]["prepared"];
    EXPECT_EQ(titled[0]["inputIds"]->compact(), R"(["chunk-1","chunk-2"])");
    EXPECT_EQ(request["outputKind"]->compact(), R"("final")");
    EXPECT_EQ(*request["system"]->string(), Planning::withSuggestedTitle(Planning::synthesisSystem()));
    // The inputs cite S1 and S2, so S3 must not be sent along although it is in the reference
    // list.
    EXPECT_EQ(request["sourceReferences"]->compact(),
              JSValue(JSValue::Array{(*refs.array())[0], (*refs.array())[1]}).compact());
    // Fixes the order of the keys, not just their presence. No "budget" key appears, because this
    // configuration does not set outputBudgetMode.
    std::vector<std::string> keys;
    for (auto [key, value] : request.object()->entries()) keys.emplace_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"phase", "system", "prompt", "sourceReferences", "warnings", "templateId",
                                              "templateVersion", "outputKind"}));
    EXPECT_EQ(Planning::planSynthesis(&two, &refs, &large, 2)[0]["prepared"]->operator[]("system")->compact(),
              JSValue(Planning::synthesisSystem()).compact());

    // Three inputs where only the first two fit together.
    const JSValue three(JSValue::Array{input("chunk-1", 400), input("chunk-2", 400), input("chunk-3", 400)});
    const JSValue pair(JSValue::Array{input("chunk-1", 400), input("chunk-2", 400)});
    // Planned once with ample room, just to obtain the real prompt text from which the limit is
    // computed.
    const JSValue::Array pairSteps = Planning::planSynthesis(&pair, &refs, &large, 3);
    const std::string& pairPrompt = *(*pairSteps[0]["prepared"])["prompt"]->string();
    // The smallest window that holds the pair: the bytes of the titled system text and of the
    // prompt, each byte counted as one token, plus 1024 for the output and another 1024 on top.
    const std::int64_t exact =
        static_cast<std::int64_t>(Planning::withSuggestedTitle(Planning::synthesisSystem()).size() +
                                  pairPrompt.size()) +
        1024 + 1024;
    const JSValue fitsTwo = config(exact);
    // The third input no longer fits beside the first two and gets a step of its own. A group of
    // one is accepted here because the first two could be combined.
    const JSValue::Array split = Planning::planSynthesis(&three, &refs, &fitsTwo, 3);
    EXPECT_EQ(idsOf(split), (std::vector<std::string>{R"(["chunk-1","chunk-2"])", R"(["chunk-3"])"}));
    // With two steps neither is the last word, so both are intermediate and leave out the title
    // request, even though the last argument is 3.
    for (const JSValue& step : split) {
        EXPECT_EQ((*step["prepared"])["outputKind"]->compact(), R"("intermediate")");
        EXPECT_EQ(*(*step["prepared"])["system"]->string(), Planning::synthesisSystem());
    }
    // One token less and the pair fails, which shows that the computed limit is inclusive. Three
    // inputs fail at the same point, with an error instead of three steps of one input, since such
    // a plan would combine nothing.
    const JSValue tooSmall = config(exact - 1);
    EXPECT_EQ(failure([&] { Planning::planSynthesis(&pair, &refs, &tooSmall, 3); }), combineMessage);
    EXPECT_EQ(failure([&] { Planning::planSynthesis(&three, &refs, &tooSmall, 3); }), combineMessage);

    // The automatic mode adds a budget to the request. It holds the two limits but not the mode
    // itself.
    const JSValue automatic =
        JSValue::obj({{"contextWindowTokens", 262144}, {"maxOutputTokens", 4096}, {"outputBudgetMode", "automatic"}});
    const JSValue::Array budgeted = Planning::planSynthesis(&two, &refs, &automatic, 2);
    EXPECT_EQ((*budgeted[0]["prepared"])["budget"]->compact(),
              R"({"contextWindowTokens":262144,"maxOutputTokens":4096})");
}

TEST(MeetingBriefSynthesis, InputChecks) {
    const JSValue refs = references(2);
    const JSValue large = config(262144);
    // One more than the allowed 64, to test the upper bound from just outside.
    JSValue::Array many;
    for (int i = 1; i <= 65; ++i) many.push_back(input("chunk-" + std::to_string(i)));
    struct Case {
        const char* name;
        JSValue inputs;
        std::string expected;
    };
    // A value that is not a list reports the count message, the same as a list of the wrong size.
    // In the citation case the references end at S2, so S3 is unknown and the whole extraction is
    // refused. The last case shows that the checks let a valid pair through.
    const std::vector<Case> cases{
        {"one input", JSValue(JSValue::Array{input("chunk-1")}), countMessage},
        {"65 inputs", JSValue(many), countMessage},
        {"not a list", JSValue::obj({}), countMessage},
        {"an id with a space", JSValue(JSValue::Array{input("chunk 1"), input("chunk-2")}), idMessage},
        {"an empty id", JSValue(JSValue::Array{input(""), input("chunk-2")}), idMessage},
        {"a repeated id", JSValue(JSValue::Array{input("chunk-1"), input("chunk-1")}), idMessage},
        {"a citation outside the references", JSValue(JSValue::Array{input("chunk-1"), input("chunk-2", 20, {"S3"})}),
         "The AI returned an invalid meeting-brief extraction. No generated notes were accepted."},
        {"fine", JSValue(JSValue::Array{input("chunk-1"), input("synthesis_2")}), "planned"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure([&] { Planning::planSynthesis(&c.inputs, &refs, &large, 2); }), c.expected) << c.name;
    // Hyphens and underscores may stand inside an id but not at its start, while a leading digit
    // is fine. The length limit of 100 is tested from both sides below.
    for (const char* id : {"a", "chunk-1", "9_x-y", "synthesis-2"}) EXPECT_TRUE(Planning::isInputId(id)) << id;
    for (const char* id : {"", "-a", "_a", "a b", "a.b", "é"}) EXPECT_FALSE(Planning::isInputId(id)) << id;
    EXPECT_TRUE(Planning::isInputId(std::string(100, 'a')));
    EXPECT_FALSE(Planning::isInputId(std::string(101, 'a')));

    // Source-list order, uncited references left out.
    const JSValue refs3 = references(3);
    // S3 is cited first and twice, yet the result must be S1 then S3, each listed once.
    const JSValue cited(JSValue::Array{input("a", 5, {"S3"}), input("b", 5, {"S1", "S3"})});
    const JSValue::Array inputs = Planning::detail::synthesisInputs(&cited, *refs3.array(), "count", "id");
    EXPECT_EQ(JSValue(Planning::detail::usedReferences(inputs, *refs3.array())).compact(),
              JSValue(JSValue::Array{(*refs3.array())[0], (*refs3.array())[2]}).compact());
}

TEST(MeetingBriefSynthesis, OnDevice) {
    const JSValue refs = references(2);
    // Compact facts are plain arrays read by position. The first null must stay in place, or
    // "Friday" would move into the slot before it.
    EXPECT_EQ(Planning::detail::compactFact(actionFact("Ship", {"S1"}, JSValue(nullptr), JSValue("Friday"))).compact(),
              R"(["Ship",["S1"],null,"Friday"])");
    EXPECT_EQ(Planning::detail::compactFact(fact("Agreed", {"S2"})).compact(), R"(["Agreed",["S2"]])");

    const JSValue two(JSValue::Array{
        JSValue::obj(
            {{"id", "chunk-1"},
             {"extraction", extraction(arrayOf({fact("Sum", {"S1"})}), arrayOf({fact("Dec", {"S2"})}),
                                       arrayOf({actionFact("Act", {"S1"}, JSValue(nullptr), JSValue(nullptr))}))}}),
        input("chunk-2", 10)});
    // A null configuration is accepted here, and the request still carries a "budget" key, as the
    // list of keys below shows.
    const JSValue::Array steps = Planning::appleSynthesis(&two, &refs, nullptr, 2);
    ASSERT_EQ(steps.size(), 1u);
    const JSValue& request = *steps[0]["prepared"];
    std::vector<std::string> keys;
    for (auto [key, value] : request.object()->entries()) keys.emplace_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"system", "prompt", "phase", "outputKind", "sourceReferences", "warnings",
                                              "templateId", "templateVersion", "budget"}));
    EXPECT_EQ(request["outputKind"]->compact(), R"("final")");
    // Compares the whole prompt, so any change to key order or nesting shows up. Empty sections
    // are printed as [] and not left out.
    EXPECT_EQ(
        *request["prompt"]->string(),
        R"({"extractions":[{"id":"chunk-1","summary":[["Sum",["S1"]]],"decisions":[["Dec",["S2"]]],)"
        R"("actionItems":[["Act",["S1"],null,null]],"openQuestions":[]},)"
        R"({"id":"chunk-2","summary":[["ffffffffff",["S1"]]],"decisions":[],"actionItems":[],"openQuestions":[]}]})");
    EXPECT_EQ(*request["system"]->string(), Planning::appleSynthesisSystem());

    struct Case {
        const char* name;
        std::vector<std::size_t> lengths;
        std::string expected;
    };
    // The 1500 letters fail alone, before any pairing. Inputs of 700 each pass alone but not
    // together, which gives the other message. For the last case the expected "2" is the number of
    // steps; it does not say which inputs share one.
    const std::vector<Case> cases{
        {"one input", {10}, "Apple synthesis needs between 2 and 64 accepted extractions."},
        {"an input too long alone",
         {10, 1500},
         "An accepted extraction exceeds the Apple synthesis budget. Saved work remains available; use another "
         "provider "
         "for a new brief."},
        {"two that never fit together",
         {700, 700},
         "Apple cannot combine two adjacent extractions within its budget. Saved work remains available; use another "
         "provider for a new brief."},
        {"two pairs", {300, 300, 600, 600}, "2"},
    };
    for (const Case& c : cases) {
        JSValue::Array list;
        for (std::size_t i = 0; i < c.lengths.size(); ++i) list.push_back(input("c" + std::to_string(i), c.lengths[i]));
        const JSValue inputs(list);
        std::string outcome;
        // Success and failure both end up as one string, so the table can hold a step count or an
        // error text in the same field.
        try {
            outcome = std::to_string(Planning::appleSynthesis(&inputs, &refs, nullptr, 2).size());
        } catch (const GenerationProviderError& error) {
            outcome = error.message();
        }
        EXPECT_EQ(outcome, c.expected) << c.name;
    }
    const JSValue badIds(JSValue::Array{input("x"), input("x")});
    EXPECT_EQ(failure([&] { Planning::appleSynthesis(&badIds, &refs, nullptr, 2); }),
              "The Apple synthesis input identifiers are invalid or duplicated.");
    // Two groups: both stay intermediate.
    const JSValue three(JSValue::Array{input("a", 700), input("b", 10), input("c", 700)});
    const JSValue::Array groups = Planning::appleSynthesis(&three, &refs, nullptr, 2);
    EXPECT_EQ(idsOf(groups), (std::vector<std::string>{R"(["a","b"])", R"(["c"])"}));
    for (const JSValue& group : groups) EXPECT_EQ((*group["prepared"])["outputKind"]->compact(), R"("intermediate")");
}

}  // namespace synthesis_tests
}  // namespace orvane
