/*
 * Checks how a prepared brief step is accepted, parsed and asked about a title. The helpers build
 * a valid step as JSON and change one member of it, and the tables pass the result to
 * CustomAIProvider::validatePrepared, PreparedBrief::parse or PreparedBrief::requestsTitle.
 * Validation is the strict path and reports through exceptions, which outcome() turns into text;
 * parsing is looser and leaves unusable parts empty.
 */
#include <gtest/gtest.h>

#include <functional>

#include "CoreDomain/Generation/CustomAIProvider.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"

namespace orvane {
namespace {

// Refusals of a step's shape share this text, so a case cannot tell which rule refused it. A new
// case should therefore differ from a valid step in one respect.
constexpr const char* invalidMessage = "The prepared meeting brief is invalid.";

JSValue source(std::string id, std::string segment = "", std::string from = "microphone", double start = 0,
               double end = 1000) {
    // Must run before id is moved from below. S1 gets seg-S1, so references with different IDs do
    // not clash by segment. An empty segment cannot be built through this parameter; the case for
    // it sets the member afterwards.
    if (segment.empty()) segment = "seg-" + id;
    return JSValue::obj({{"id", JSValue(std::move(id))},
                         {"segmentId", JSValue(std::move(segment))},
                         {"source", JSValue(std::move(from))},
                         {"startMs", JSValue(start)},
                         {"endMs", JSValue(end)}});
}

// The defaults form a step that passes validation once it has a reference S1. A phase of
// std::nullopt stands for no phase, which is accepted, unlike JSValue(nullptr), which is a JSON
// null and is refused.
JSValue step(std::vector<JSValue> references, std::optional<JSValue> phase = std::nullopt) {
    JSValue value = JSValue::obj({{"templateId", JSValue("meeting-brief")},
                                  {"templateVersion", JSValue(3)},
                                  {"phase", std::move(phase)},
                                  {"system", JSValue("You write meeting briefs.")},
                                  {"prompt", JSValue("S1: hello")},
                                  {"warnings", JSValue(JSValue::Array{})},
                                  {"sourceReferences", JSValue(JSValue::Array(std::move(references)))},
                                  {"outputKind", JSValue("final")}});
    return value;
}

// The value must be an object, since object() is dereferenced unchecked. Passing std::nullopt
// expresses a missing member, JSValue(nullptr) one that is null.
JSValue with(JSValue value, std::string_view key, std::optional<JSValue> member) {
    value.object()->set(key, std::move(member));
    return value;
}

// Leaves enough room for the 3,000-character prompt, so that refusals under it come from the shape
// of the step.
const MeetingBriefBudget roomy{262144, 16384, MeetingBriefBudget::InputEstimate::bytes};

// Catches GenerationProviderError alone; an exception of another type escapes and fails the test.
std::string outcome(const JSValue& value, const MeetingBriefBudget& budget = roomy) {
    try {
        CustomAIProvider::validatePrepared(value, budget);
        return "ok";
    } catch (const GenerationProviderError& error) {
        return error.message();
    }
}

TEST(PreparedBrief, ValidatePreparedTable) {
    const JSValue plain = step({source("S1")});
    JSValue::Array warnings17(17, JSValue("w"));
    std::vector<JSValue> many;
    many.reserve(50'001);
    // IDs run from S1 without a gap and segments differ, so the number of references is the one
    // thing wrong with this list.
    for (int i = 1; i <= 50'001; ++i) many.push_back(source("S" + std::to_string(i)));
    struct Case {
        const char* name;
        JSValue value;
        // Either "ok", the full error message, or the marker "budget", which the loop below turns
        // into two checks.
        std::string expected;
    };
    // Without a phase the IDs must run S1, S2, S3 in order; with one, S9 before S5 is fine, but
    // repeats and forms such as S05 are refused. A segment may appear once per source, so "x"
    // passes for microphone plus system-audio and fails for microphone twice. Times may reach
    // seven days inclusive: 7 × 24 × 3,600 × 1,000 = 604,800,000 ms, and one more is refused. An
    // empty reference list passes for the synthesize phase, not for extract or no phase.
    const Case cases[] = {
        {"plain", plain, "ok"},
        {"not an object", JSValue("step"), invalidMessage},
        {"template version 1", with(plain, "templateVersion", JSValue(1)), invalidMessage},
        {"template version 4", with(plain, "templateVersion", JSValue(4)), invalidMessage},
        {"template version 2", with(plain, "templateVersion", JSValue(2)), "ok"},
        {"template version text", with(plain, "templateVersion", JSValue("3")), invalidMessage},
        {"another template", with(plain, "templateId", JSValue("meeting-notes")), invalidMessage},
        {"no warnings", with(plain, "warnings", std::nullopt), invalidMessage},
        {"17 warnings", with(plain, "warnings", JSValue(warnings17)), invalidMessage},
        {"warning of 2,048 units", with(plain, "warnings", JSValue(JSValue::Array{JSValue(std::string(2048, 'w'))})),
         "ok"},
        {"warning of 2,049 units", with(plain, "warnings", JSValue(JSValue::Array{JSValue(std::string(2049, 'w'))})),
         invalidMessage},
        {"warning not text", with(plain, "warnings", JSValue(JSValue::Array{JSValue(1)})), invalidMessage},
        {"phase null", with(plain, "phase", JSValue(nullptr)), invalidMessage},
        {"phase final", with(plain, "phase", JSValue("final")), invalidMessage},
        {"blank system", with(plain, "system", JSValue(" \n ")), invalidMessage},
        {"prompt missing", with(plain, "prompt", std::nullopt), invalidMessage},
        {"no source list", with(plain, "sourceReferences", std::nullopt), invalidMessage},
        {"S1 S2 S3 without phase", step({source("S1"), source("S2"), source("S3")}), "ok"},
        {"gap without phase", step({source("S1"), source("S3")}), invalidMessage},
        {"out of order without phase", step({source("S2"), source("S1")}), invalidMessage},
        {"S9 S5 with a phase", step({source("S9"), source("S5")}, JSValue("extract")), "ok"},
        {"repeated id with a phase", step({source("S5", "a"), source("S5", "b")}, JSValue("extract")), invalidMessage},
        {"malformed id with a phase", step({source("S05")}, JSValue("extract")), invalidMessage},
        {"one segment from both sources", step({source("S1", "x", "microphone"), source("S2", "x", "system-audio")}),
         "ok"},
        {"one segment twice from one source", step({source("S1", "x"), source("S2", "x")}), invalidMessage},
        {"unknown source", step({source("S1", "x", "speaker")}), invalidMessage},
        {"end at seven days", step({source("S1", "x", "microphone", 0, 604'800'000)}), "ok"},
        {"end after seven days", step({source("S1", "x", "microphone", 0, 604'800'001)}), invalidMessage},
        {"end before start", step({source("S1", "x", "microphone", 500, 499)}), invalidMessage},
        {"negative start", step({source("S1", "x", "microphone", -1, 10)}), invalidMessage},
        {"empty segment id",
         with(step({source("S1")}), "sourceReferences",
              JSValue(JSValue::Array{with(source("S1"), "segmentId", JSValue(""))})),
         invalidMessage},
        {"segment id of 201 units", step({source("S1", std::string(201, 's'))}), invalidMessage},
        {"segment id with a tab", step({source("S1", "a\tb")}), invalidMessage},
        {"reference not an object", with(plain, "sourceReferences", JSValue(JSValue::Array{JSValue("S1")})),
         invalidMessage},
        {"extract without references", step({}, JSValue("extract")), invalidMessage},
        {"no phase without references", step({}), invalidMessage},
        {"synthesize without references", step({}, JSValue("synthesize")), "ok"},
        {"50,001 references", step(many), invalidMessage},
        {"prompt over the budget", with(plain, "prompt", JSValue(std::string(3000, 'p'))), "budget"},
    };
    // Small enough that the 3,000-character prompt is refused, though its step is otherwise valid.
    const MeetingBriefBudget tight{4096, 1024, MeetingBriefBudget::InputEstimate::bytes};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected == "budget") {
            EXPECT_EQ(outcome(c.value, tight),
                      "This input exceeds the configured context budget using a conservative UTF-8 byte estimate. No "
                      "text was truncated or sent. Use a shorter input or a provider configuration with sufficient "
                      "context.");
            // The same step passes with the roomy budget, which shows that the prompt's size and
            // not its shape caused the refusal.
            EXPECT_EQ(outcome(c.value), "ok");
        } else {
            EXPECT_EQ(outcome(c.value), c.expected);
        }
    }
}

TEST(PreparedBrief, ParsedFieldsAndDerivedValues) {
    // Ids are read wherever "id" stands among a reference's members.
    JSValue value = step({source("S1"), with(source("S2"), "id", JSValue(2)),
                          JSValue::obj({{"segmentId", JSValue("seg-3")}, {"id", JSValue("S3")}}),
                          JSValue::obj({{"segmentId", JSValue("seg-4")}})},
                         JSValue("synthesize"));
    // The members set from here on check that parsing keeps content as given: the budget stays raw
    // JSON, and the spaces around the system text are not trimmed.
    value.object()->set("warnings", JSValue(JSValue::Array{JSValue("Partial transcript.")}));
    value.object()->set("budget", JSValue::obj({{"contextWindowTokens", JSValue(8192)}}));
    value.object()->set("system", JSValue("  keep me  "));
    const auto parsed = PreparedBrief::parse(value);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->system, "  keep me  ");
    EXPECT_EQ(parsed->warnings, std::vector<std::string>{"Partial transcript."});
    EXPECT_EQ(parsed->templateVersion, 3);
    EXPECT_EQ(parsed->phase, "synthesize");
    // A numeric or missing id yields an empty string instead of being skipped, so positions still
    // match the references: S3 stays at index 2.
    EXPECT_EQ(parsed->referenceIds(), (std::vector<std::string>{"S1", "", "S3", ""}));
    ASSERT_TRUE(parsed->budget);
    EXPECT_EQ(parsed->budget->compact(), R"({"contextWindowTokens":8192})");
    // An output kind that is not text is dropped and the step still parses, whereas a phase that
    // is not text makes the parser refuse the step.
    EXPECT_EQ(PreparedBrief::parse(with(value, "outputKind", JSValue(7)))->outputKind, std::nullopt);
}

// A title is requested when three things hold together: version 3, output kind "final", and a
// phase that is absent or "synthesize". The cases break one of them at a time.
TEST(PreparedBrief, RequestsTitleTable) {
    struct Case {
        const char* name;
        JSValue value;
        // Both rules are listed so that a change to one of them shows up here; for steps the
        // parser accepts, the cases expect them to agree.
        bool parsedRule;  // on the parsed step
        bool rawRule;     // on the raw object
    };
    const JSValue base = step({source("S1")});
    const Case cases[] = {
        {"version 3, final, no phase", base, true, true},
        {"phase synthesize", with(base, "phase", JSValue("synthesize")), true, true},
        {"phase extract", with(base, "phase", JSValue("extract")), false, false},
        {"version 2", with(base, "templateVersion", JSValue(2)), false, false},
        {"no output kind", with(base, "outputKind", std::nullopt), false, false},
        {"output kind draft", with(base, "outputKind", JSValue("draft")), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = PreparedBrief::parse(c.value);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->requestsTitle(), c.parsedRule);
        EXPECT_EQ(PreparedBrief::requestsTitle(*c.value.object()), c.rawRule);
    }
    // The raw rule also reads objects the parser refuses: a phase that is not a text.
    EXPECT_TRUE(PreparedBrief::requestsTitle(*with(base, "phase", JSValue(1)).object()));
    // The raw rule tolerates an odd phase but not an odd version: the text "3" does not count as
    // the number 3.
    EXPECT_FALSE(PreparedBrief::requestsTitle(*with(base, "templateVersion", JSValue("3")).object()));
}

}  // namespace
}  // namespace orvane
