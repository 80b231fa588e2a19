/*
 * Checks the rules a brief run applies around its provider calls, by calling static functions of
 * the pipeline without a provider. They follow the path of an answer: checkedResult and
 * installedProviderMetadata accept or refuse it, aggregateUsage and missingSections sum up the
 * steps, and the reason functions turn a bad ending into a sentence for the user. Refusals are
 * compared by message, so the wording is part of what is checked. savedReason depends on two older
 * error texts, and records that hold them are reworded from their other fields.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoreDomain/Briefs/MeetingBriefAborted.hpp"
#include "CoreDomain/Briefs/MeetingBriefPipeline.hpp"
#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Briefs/SummaryRecordFixtures.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"

namespace orvane {
namespace brief_pipeline_rules_tests {

using namespace orvane::testing;
using namespace orvane::testing::summaries;
using Pipeline = MeetingBriefPipeline;

// These four are compared with the outcome of checkedResult, so they must match the pipeline's
// messages to the letter.
const std::string invalidResult = "The generation step result is invalid.";
const std::string invalidFailure = "The generation step failure metadata is invalid.";
const std::string notComplete = "The generation step is not a validated complete extraction.";
const std::string incompleteWithExtraction = "An incomplete step cannot supply a completed extraction.";

// Optional parts are set only when given, so an absent key stays different from one that is
// present with a bad value.
JSValue answer(const std::string& status, std::optional<JSValue> extractionValue, std::optional<std::string> finish,
               std::optional<JSValue> failure = std::nullopt) {
    JSObject value{{"status", JSValue(status)}, {"warnings", JSValue(JSValue::Array{})}};
    if (extractionValue) value.set("extraction", std::move(*extractionValue));
    if (finish) value.set("finishReason", JSValue(*finish));
    if (failure) value.set("failure", std::move(*failure));
    return JSValue(std::move(value));
}

// A failure is accepted with exactly these two keys and the scope "unit"; cases below add a third
// key or change the scope to see it refused.
JSValue unitFailure(const std::string& code) {
    return JSValue::obj({{"code", JSValue(code)}, {"scope", JSValue("unit")}});
}

struct ResultCase {
    const char* name;
    std::optional<JSValue> answer;
    std::string provider;
    std::string expected;
};

TEST(MeetingBriefPipelineRules, CheckedResult) {
    // The second entry is bare text and not a source snapshot, so only S1 and S3 may be cited; the
    // case that cites 2 is refused for that reason.
    const JSValue prepared =
        JSValue::obj({{"sourceReferences", arrayOf({MeetingSummaryRecords::sourceSnapshot(source(1)), JSValue("S2"),
                                                    MeetingSummaryRecords::sourceSnapshot(source(3))})}});
    const std::string claude = "claude-cli";
    const std::string apple = "apple-foundation-models";
    const auto withWarnings = [](JSValue value, JSValue::Array warnings) {
        value.object()->set("warnings", JSValue(std::move(warnings)));
        return value;
    };
    const JSValue::Array many(129, JSValue("w"));
    // Exactly at both limits: 128 warnings of 4,000 units each still pass, while one more warning
    // or one more unit is refused.
    const JSValue::Array enough(128, JSValue(std::string(4000, 'w')));
    const JSValue refusedFailure = unitFailure("refused_input");
    // A completed answer needs an extraction, a finish reason such as stop rather than length, and
    // no failure. An incomplete one must not bring an extraction. The code invalid_output also
    // needs a finish reason, while refused_input passes from the on-device provider with
    // content-filter, but not with stop and not from claude-cli. Finish reasons are matched by
    // case, so STOP is refused.
    const std::vector<ResultCase> cases{
        {"completed", answer("completed", extractionCiting({1, 3}), "stop"), claude, "ok"},
        {"absent", std::nullopt, claude, invalidResult},
        {"not an object", JSValue("completed"), claude, invalidResult},
        {"another status", answer("pending", std::nullopt, std::nullopt), claude, invalidResult},
        {"128 warnings of 4000 units", withWarnings(answer("completed", extractionCiting({1}), "stop"), enough), claude,
         "ok"},
        {"129 warnings", withWarnings(answer("completed", extractionCiting({1}), "stop"), many), claude, invalidResult},
        {"a warning of 4001 units",
         withWarnings(answer("completed", extractionCiting({1}), "stop"), {JSValue(std::string(4001, 'w'))}), claude,
         invalidResult},
        {"a warning that is not text", withWarnings(answer("completed", extractionCiting({1}), "stop"), {JSValue(1)}),
         claude, invalidResult},
        {"citing a reference the request lacks", answer("completed", extractionCiting({2}), "stop"), claude,
         MeetingBriefOutput::invalidExtractionMessage},
        {"a bad finish reason", answer("incomplete", std::nullopt, "STOP"), claude,
         "The saved summary finish reason is invalid."},
        {"completed without extraction", answer("completed", std::nullopt, "stop"), claude, notComplete},
        {"completed at the length limit", answer("completed", extractionCiting({1}), "length"), claude, notComplete},
        {"incomplete with an extraction", answer("incomplete", extractionCiting({1}), "length"), claude,
         incompleteWithExtraction},
        {"incomplete at the length limit", answer("incomplete", std::nullopt, "length"), claude, "ok"},
        {"refused on device", answer("incomplete", std::nullopt, "content-filter", refusedFailure), apple, "ok"},
        {"refused by Claude", answer("incomplete", std::nullopt, "content-filter", refusedFailure), claude,
         invalidFailure},
        {"refused with a stop", answer("incomplete", std::nullopt, "stop", refusedFailure), apple, invalidFailure},
        {"refused with a third key",
         answer("incomplete", std::nullopt, "content-filter",
                JSValue(refusedFailure.object()->setting("x", JSValue(1)))),
         apple, invalidFailure},
        {"invalid output", answer("incomplete", std::nullopt, "stop", unitFailure("invalid_output")), claude, "ok"},
        {"invalid output with a third key",
         answer("incomplete", std::nullopt, "stop",
                JSValue(unitFailure("invalid_output").object()->setting("x", JSValue(1)))),
         claude, invalidFailure},
        {"invalid output without a finish reason",
         answer("incomplete", std::nullopt, std::nullopt, unitFailure("invalid_output")), claude, invalidFailure},
        {"a failure of the whole brief",
         answer("incomplete", std::nullopt, "stop",
                JSValue::obj({{"code", JSValue("invalid_output")}, {"scope", JSValue("brief")}})),
         claude, invalidFailure},
        {"a completed answer with a failure",
         answer("completed", extractionCiting({1}), "stop", unitFailure("invalid_output")), claude, invalidFailure},
        {"a failure that is not an object", answer("incomplete", std::nullopt, "stop", JSValue("invalid_output")),
         claude, invalidFailure},
    };
    for (const ResultCase& c : cases) {
        // A case without an answer is passed as a null pointer, which is refused with the same
        // message as a value that is not an object.
        const JSValue* value = c.answer ? &*c.answer : nullptr;
        EXPECT_EQ(outcome([&] { Pipeline::checkedResult(value, prepared, c.provider); }), c.expected) << c.name;
    }
    // The answer's metadata comes back normalized; status and warnings stay with the answer.
    JSValue titled = answer("completed", extractionCiting({1}), "stop");
    titled.object()->set("suggestedTitle", JSValue(" Plan "));
    titled.object()->set("usage", JSValue::obj({{"outputTokens", JSValue(3)}}));
    // Compact text is compared, so the order of the keys is checked too: the title comes first
    // although it was set after the extraction. Its outer spaces are trimmed.
    EXPECT_EQ(
        JSValue(Pipeline::checkedResult(&titled, prepared, claude)).compact(),
        R"({"suggestedTitle":"Plan","extraction":{"schemaVersion":1,"summary":[{"text":"Fact of S1","references":["S1"]}],"decisions":[],"actionItems":[],"openQuestions":[]},"finishReason":"stop","usage":{"outputTokens":3}})");
}

TEST(MeetingBriefPipelineRules, InstalledProviderMetadata) {
    const std::string message =
        "Codex did not report valid model and runtime details. No completed brief was accepted.";
    const auto with = [](JSValue details) { return JSValue::obj({{"providerMetadata", std::move(details)}}); };
    const auto details = [](JSValue model, JSValue version, JSValue selection) {
        return JSValue::obj(
            {{"model", std::move(model)}, {"version", std::move(version)}, {"modelSelection", std::move(selection)}});
    };
    const JSValue valid = with(details(JSValue("gpt-5.1"), JSValue("0.9.1"), JSValue("provider-selected")));
    EXPECT_EQ(JSValue(Pipeline::installedProviderMetadata(&valid, "Codex")).compact(),
              R"({"model":"gpt-5.1","version":"0.9.1","modelSelection":"provider-selected"})");
    // The entries after the first two break one rule each: a blank model, a model of 201
    // characters, a version of 101, an invisible zero-width space, and a selection other than
    // provider-selected. All of them give the same message, so the user isn't told which detail
    // was wrong.
    const std::vector<JSValue> invalid{
        JSValue::obj({}),
        with(JSValue("gpt")),
        with(details(JSValue(" "), JSValue("1"), JSValue("provider-selected"))),
        with(details(JSValue(std::string(201, 'm')), JSValue("1"), JSValue("provider-selected"))),
        with(details(JSValue("m"), JSValue(std::string(101, '1')), JSValue("provider-selected"))),
        with(details(JSValue("m\u200b"), JSValue("1"), JSValue("provider-selected"))),
        with(details(JSValue("m"), JSValue("1"), JSValue("cli-default"))),
    };
    for (const JSValue& value : invalid)
        EXPECT_EQ(outcome([&] { Pipeline::installedProviderMetadata(&value, "Codex"); }), message) << value.compact();
    // A null answer is refused like a bad one, and the message starts with whichever name is
    // passed in.
    EXPECT_EQ(outcome([] { Pipeline::installedProviderMetadata(nullptr, "Claude"); }),
              "Claude did not report valid model and runtime details. No completed brief was accepted.");
}

TEST(MeetingBriefPipelineRules, AggregateUsage) {
    const auto usageStep = [](JSValue usage, const std::string& status = "completed") {
        return JSValue::obj({{"status", JSValue(status)}, {"usage", std::move(usage)}});
    };
    const JSValue first = usageStep(JSValue::obj({{"inputTokens", JSValue(10)}, {"outputTokens", JSValue(5)}}));
    const JSValue second = usageStep(JSValue::obj({{"inputTokens", JSValue(7)}}));
    // The reusedFrom entry takes a step out of the sum. Counted like the others, its empty usage
    // would remove both counters.
    const JSValue reused = JSValue(
        usageStep(JSValue(JSObject{}))
            .object()
            ->setting("reusedFrom", JSValue::obj({{"summaryId", JSValue(earlierId)}, {"stepId", JSValue("chunk-1")}})));
    struct Case {
        const char* name;
        JSValue::Array steps;
        std::string expected;
    };
    // A counter is summed only if each step that is not reused reports it: input gives 10 + 7 =
    // 17, while output vanishes because the second step lacks it. A pending step clears the result
    // even with counts of its own, and so does a step without usage. A null count adds nothing but
    // keeps the counter, a text count drops it, and a sum may reach 1,000,000,000 but not pass it.
    const std::vector<Case> cases{
        {"two steps", {first, second}, R"({"inputTokens":17})"},
        {"a pending step",
         {first, usageStep(JSValue::obj({{"inputTokens", JSValue(1)}, {"outputTokens", JSValue(1)}}), "pending")},
         "{}"},
        {"a reused step", {first, reused}, R"({"inputTokens":10,"outputTokens":5})"},
        {"only reused steps", {reused}, "{}"},
        {"no steps", {}, "{}"},
        {"a null count",
         {first, usageStep(JSValue::obj({{"inputTokens", JSValue(nullptr)}}))},
         R"({"inputTokens":10})"},
        {"a text count", {first, usageStep(JSValue::obj({{"inputTokens", JSValue("7")}}))}, "{}"},
        {"a step without usage", {first, JSValue::obj({{"status", JSValue("failed")}})}, "{}"},
        {"a sum at the limit",
         {usageStep(JSValue::obj({{"inputTokens", JSValue(600000000)}})),
          usageStep(JSValue::obj({{"inputTokens", JSValue(400000000)}}))},
         R"({"inputTokens":1000000000})"},
        {"a sum over the limit",
         {usageStep(JSValue::obj({{"inputTokens", JSValue(600000000)}})),
          usageStep(JSValue::obj({{"inputTokens", JSValue(400000001)}}))},
         "{}"},
    };
    for (const Case& c : cases) EXPECT_EQ(Pipeline::aggregateUsage(c.steps).compact(), c.expected) << c.name;
}

TEST(MeetingBriefPipelineRules, UniqueAndUnusedAnswer) {
    // The first of equal values stays in its place. 1 and 1.0 are the same number, while the text
    // "1" is a different value.
    EXPECT_EQ(JSValue(Pipeline::unique({JSValue("a"), JSValue(1), JSValue("1"), JSValue(1.0), JSValue("a")})).compact(),
              R"(["a",1,"1"])");
    EXPECT_EQ(JSValue(Pipeline::unique({JSValue("a"), JSValue("a")})).compact(), R"(["a"])");
    // A string whose text is another value's print never merges with it.
    EXPECT_EQ(Pipeline::unique({JSValue("1\uffff"), JSValue(1)}).size(), 2u);
    // Two separate objects with the same content count as one value.
    EXPECT_EQ(Pipeline::unique({JSValue::obj({{"a", JSValue(1)}}), JSValue::obj({{"a", JSValue(1)}})}).size(), 1u);

    // Text of exactly 16,000 characters still passes. The result holds text and rule only, in that
    // order whatever the order of the input, so x is gone.
    const JSValue unused =
        JSValue::obj({{"rule", JSValue("r")}, {"text", JSValue(std::string(16000, 't'))}, {"x", JSValue(1)}});
    ASSERT_TRUE(Pipeline::unusedAnswer(&unused).has_value());
    EXPECT_EQ(Pipeline::unusedAnswer(&unused)->object()->keys(), (std::vector<std::string>{"text", "rule"}));
    const JSValue longText = JSValue::obj({{"text", JSValue(std::string(16001, 't'))}, {"rule", JSValue("r")}});
    const JSValue longRule = JSValue::obj({{"text", JSValue("t")}, {"rule", JSValue(std::string(401, 'r'))}});
    const JSValue noRule = JSValue::obj({{"text", JSValue("t")}});
    // Both fields are required, and one that is too long refuses the whole record instead of being
    // cut.
    for (const JSValue* value : {&longText, &longRule, &noRule})
        EXPECT_FALSE(Pipeline::unusedAnswer(value)) << value->compact();
    EXPECT_FALSE(Pipeline::unusedAnswer(nullptr));
}

// Holds just the times, since the ranges and warnings below are made from those.
JSValue reference(double start, double end) {
    return JSValue::obj({{"startMs", JSValue(start)}, {"endMs", JSValue(end)}});
}

JSValue extractStep(const std::string& id, const std::string& status, JSValue::Array references) {
    return JSValue::obj({{"id", JSValue(id)},
                         {"kind", JSValue("extract")},
                         {"status", JSValue(status)},
                         {"sourceReferences", JSValue(std::move(references))}});
}

TEST(MeetingBriefPipelineRules, MissingSections) {
    // Only chunk-3 and chunk-7 come out. The range of chunk-3 is 120,000 to 180,000, from the
    // start of its first reference to the end of its last, and the backward one between them
    // leaves no trace. chunk-4 has no references and chunk-6 begins with bare text, so neither
    // gives a range. part-5 has no chunk number, and the synthesis step is not a transcript
    // section. chunk-7 has no status, and still counts as missing because it isn't marked
    // completed.
    const JSValue::Array steps{
        extractStep("chunk-1", "completed", {reference(0, 60000)}),
        extractStep("chunk-3", "incomplete",
                    {reference(120000, 150000), reference(90000, 60000), reference(150000, 180000)}),
        extractStep("chunk-4", "failed", {}),
        extractStep("part-5", "failed", {reference(0, 1)}),
        extractStep("chunk-6", "failed", {JSValue("S1"), reference(0, 1)}),
        JSValue::obj({{"id", JSValue("chunk-7")},
                      {"kind", JSValue("extract")},
                      {"sourceReferences", arrayOf({reference(5, 9)})}}),
        JSValue::obj({{"id", JSValue("synthesis-1")},
                      {"kind", JSValue("synthesize")},
                      {"status", JSValue("failed")},
                      {"sourceReferences", arrayOf({reference(0, 1)})}}),
    };
    EXPECT_EQ(JSValue(Pipeline::missingSections(steps)).compact(),
              R"([{"section":3,"startMs":120000,"endMs":180000},{"section":7,"startMs":5,"endMs":9}])");
}

TEST(MeetingBriefPipelineRules, PartialWarning) {
    const std::string lead = "This brief leaves out 1 of 10 transcript sections, which the AI couldn\u2019t read: ";
    // The first check ties the warning to the shared clock function, the second fixes the printed
    // form: 185,000 ms is 3 min 5 s and 241,000 is 4 min 1 s.
    EXPECT_EQ(Pipeline::partialWarning({extractStep("chunk-4", "incomplete", {reference(185000, 241000)})}, 10),
              lead + MeetingBriefPlanning::clock(185000, false) + "\u2013" +
                  MeetingBriefPlanning::clock(241000, false) + ".");
    EXPECT_EQ(Pipeline::partialWarning({extractStep("chunk-4", "incomplete", {reference(185000, 241000)})}, 10),
              lead + "3:05\u20134:01.");
    // One section ending at the hour puts every clock in the hour form.
    EXPECT_EQ(
        Pipeline::partialWarning({extractStep("chunk-1", "incomplete", {reference(0, 60000)}),
                                  extractStep("chunk-9", "incomplete", {reference(3540000, 3600000)})},
                                 10),
        "This brief leaves out 2 of 10 transcript sections, which the AI couldn\u2019t read: 0:00:00\u20130:01:00, "
        "0:59:00\u20131:00:00.");
}

// The string views point at literals, which outlive the table. A case without a config passes a
// null pointer.
struct ReasonCase {
    const char* name;
    std::string provider;
    std::optional<std::string_view> finish;
    std::optional<std::string_view> failure;
    std::optional<JSValue> config;
    std::string expected;
};

TEST(MeetingBriefPipelineRules, IncompleteReasonAndNextStep) {
    const std::string local = "local-openai-compatible";
    // Non-thinking mode is already chosen here, so the advice must not offer it again.
    const JSValue qwen =
        JSValue::obj({{"thinkingMode", JSValue("qwen-non-thinking")}, {"contextWindowTokens", JSValue(32768)}});
    const JSValue wide = JSValue::obj({{"contextWindowTokens", JSValue(32768)}});
    const JSValue narrow = JSValue::obj({{"contextWindowTokens", JSValue(8192)}});
    // A window of 16,384 is still treated as small and 32,768 is not; this value checks the low
    // side of that limit.
    const JSValue at16k = JSValue::obj({{"contextWindowTokens", JSValue(16384)}});
    const std::string place = "in transcript section 2 of 5";
    // The sentence joins what happened, where, and a next step. The failure code or finish reason
    // picks the first part: refused_input and content-filter both read as declined, invalid_output
    // and stop both as an unusable answer, and no reason at all as stopped before finishing. A
    // plain stop counts as unusable because the model ended normally and the step is incomplete
    // all the same.
    const std::vector<ReasonCase> cases{
        {"Claude at its output limit", "claude-cli", "length", std::nullopt, std::nullopt,
         "Claude reached its output limit in transcript section 2 of 5. Make a new brief to try again."},
        {"Codex refused", "codex-cli", std::nullopt, "refused_input", std::nullopt,
         "Codex declined to answer in transcript section 2 of 5. Choose another AI for this brief."},
        {"Apple filtered", "apple-foundation-models", "content-filter", std::nullopt, std::nullopt,
         "Apple declined to answer in transcript section 2 of 5. Choose another AI for this brief."},
        {"custom at the length limit with Qwen", local, "length", std::nullopt, qwen,
         "Custom AI reached its output limit in transcript section 2 of 5. In Custom AI, raise the output limit."},
        {"custom at the length limit", local, "length", std::nullopt, wide,
         "Custom AI reached its output limit in transcript section 2 of 5. In Custom AI, raise the output limit or "
         "choose Qwen "
         "non-thinking."},
        {"custom refused", local, "content-filter", std::nullopt, wide,
         "Custom AI declined to answer in transcript section 2 of 5. Check Custom AI in AI & briefs, then make a new "
         "brief."},
        {"custom unusable with 16384 of context", local, std::nullopt, "invalid_output", at16k,
         "Custom AI returned an answer Orvane couldn\u2019t use in transcript section 2 of 5. In Custom AI, raise the "
         "context "
         "limit or choose another model."},
        {"custom unusable with Qwen", local, "stop", std::nullopt, qwen,
         "Custom AI returned an answer Orvane couldn\u2019t use in transcript section 2 of 5. In Custom AI, choose "
         "another model."},
        {"custom unusable", local, "stop", std::nullopt, wide,
         "Custom AI returned an answer Orvane couldn\u2019t use in transcript section 2 of 5. In Custom AI, choose "
         "Qwen "
         "non-thinking or another model."},
        {"custom unusable without a configuration", local, "stop", std::nullopt, std::nullopt,
         "Custom AI returned an answer Orvane couldn\u2019t use in transcript section 2 of 5. In Custom AI, choose "
         "Qwen "
         "non-thinking or another model."},
        {"custom asking for tools", local, "tool-calls", std::nullopt, wide,
         "Custom AI asked to use tools in transcript section 2 of 5. Check Custom AI in AI & briefs, then make a new "
         "brief."},
        {"custom error", local, "error", std::nullopt, wide,
         "Custom AI couldn\u2019t finish its answer in transcript section 2 of 5. Check Custom AI in AI & briefs, then "
         "make a new "
         "brief."},
        {"custom other", local, "other", std::nullopt, wide,
         "Custom AI stopped before finishing in transcript section 2 of 5. Check Custom AI in AI & briefs, then make a "
         "new brief."},
        {"an unknown provider", "gemini", std::nullopt, std::nullopt, std::nullopt,
         "Custom AI stopped before finishing in transcript section 2 of 5. Make a new brief to try again."},
    };
    // The next step depends on the provider, and for an unusable answer from the custom one on its
    // configuration too: a small window asks for a higher context limit, otherwise non-thinking
    // mode is offered unless it is already set. An unknown provider id takes the custom provider's
    // name but gets the general advice to make a new brief.
    for (const ReasonCase& c : cases) {
        const JSValue* config = c.config ? &*c.config : nullptr;
        EXPECT_EQ(Pipeline::incompleteReason(c.provider, c.finish, c.failure, place, config), c.expected) << c.name;
    }
    // The place is put into the sentence as given, so a phase works as well as a section number.
    // 8,192 falls under the small windows too.
    EXPECT_EQ(
        Pipeline::incompleteReason(local, "stop", std::nullopt, "while combining the sections", &narrow),
        "Custom AI returned an answer Orvane couldn\u2019t use while combining the sections. In Custom AI, raise the "
        "context limit or choose another model.");
}

TEST(MeetingBriefPipelineRules, SectionsReason) {
    // Uses the same endings and advice as the single-step reason, but counts sections: 2 of 9
    // means two declined out of nine. Without a failure code the answers count as unusable, and a
    // count of 1 keeps the plural wording.
    EXPECT_EQ(Pipeline::sectionsReason("apple-foundation-models", "refused_input", 2, 9, nullptr),
              "Apple declined 2 of 9 transcript sections. Choose another AI for this brief.");
    const JSValue wide = JSValue::obj({{"contextWindowTokens", JSValue(32768)}});
    EXPECT_EQ(Pipeline::sectionsReason("local-openai-compatible", std::nullopt, 2, 10, &wide),
              "Custom AI returned answers Orvane couldn\u2019t use for 2 of 10 transcript sections. In Custom AI, "
              "choose Qwen "
              "non-thinking or another model.");
    EXPECT_EQ(Pipeline::sectionsReason("claude-cli", "invalid_output", 1, 3, nullptr),
              "Claude returned answers Orvane couldn\u2019t use for 1 of 3 transcript sections. Make a new brief to "
              "try again.");
}

TEST(MeetingBriefPipelineRules, SafeError) {
    // make_exception_ptr stores the static type of its argument, so the auto parameter keeps the
    // real class that safeError has to tell apart.
    const auto error = [](auto exception) { return std::make_exception_ptr(exception); };
    // Each occurrence of the key is replaced, not just the first.
    EXPECT_EQ(Pipeline::safeError(error(GenerationProviderError("key sk-1 rejected; sk-1 again")), "sk-1"),
              "key [redacted] rejected; [redacted] again");
    EXPECT_EQ(Pipeline::safeError(error(GenerationProviderError("keep as is")), ""), "keep as is");
    EXPECT_EQ(Pipeline::safeError(error(MeetingBriefAborted()), std::nullopt), "The brief request was cancelled.");
    // Only errors meant for the user keep their text. A foreign exception, or a null pointer as
    // below, gives a fixed sentence, so internal details don't get out.
    EXPECT_EQ(Pipeline::safeError(error(std::runtime_error("secret internals")), "x"),
              "Generation failed. Check the provider and retry from the beginning.");
    EXPECT_EQ(Pipeline::safeError(nullptr, std::nullopt),
              "Generation failed. Check the provider and retry from the beginning.");
    EXPECT_EQ(Pipeline::safeError(error(GenerationProviderError(std::string(1000, 'e'))), std::nullopt),
              std::string(1000, 'e'));
    // A message of 1,000 units passes whole, as above; here the last of 1,001 is cut off without
    // any sign of it.
    EXPECT_EQ(Pipeline::safeError(error(GenerationProviderError(std::string(1001, 'e'))), std::nullopt),
              std::string(1000, 'e'));
    // A pair cut by the limit is repaired.
    const std::string cut =
        Pipeline::safeError(error(GenerationProviderError(std::string(999, 'e') + "\U0001F600")), std::nullopt);
    // The emoji takes two UTF-16 units, so the message has 999 + 2 = 1,001. The cut at 1,000
    // leaves half a pair, which has no valid UTF-8 form and becomes U+FFFD.
    EXPECT_EQ(cut, std::string(999, 'e') + "\uFFFD");
}

TEST(MeetingBriefPipelineRules, SavedReason) {
    // The window of 8,192 is stored in the record itself, so the custom provider's advice below is
    // to raise the context limit, without any separate configuration.
    const auto saved = [](const std::string& status, const std::string& error, const std::string& provider,
                          std::optional<std::string> finish, JSValue pipeline) {
        JSObject value{{"status", JSValue(status)},
                       {"providerId", JSValue(provider)},
                       {"error", JSValue(error)},
                       {"pipeline", std::move(pipeline)},
                       {"contextWindowTokens", JSValue(8192)}};
        if (finish) value.set("finishReason", JSValue(*finish));
        return JSValue(std::move(value));
    };
    // savedReason recognises a record by one of these two texts; one with another error gets no
    // new reason.
    const std::string sections = "Some transcript sections did not return validated facts. Try again.";
    const std::string step = "The provider did not return a complete, validated step.";
    // Nine chunks less seven completed gives the 2 of 9 sections named below.
    const JSValue extracting =
        JSValue::obj({{"phase", JSValue("extracting")}, {"totalChunks", JSValue(9)}, {"completedChunks", JSValue(7)}});
    // The phase picks the place in the sentence: synthesizing reads as combining the sections,
    // extracting as reading the transcript. The record without a pipeline at the end of this test
    // also reads as the latter.
    const JSValue synthesizing = JSValue::obj(
        {{"phase", JSValue("synthesizing")}, {"totalChunks", JSValue(9)}, {"completedChunks", JSValue(9)}});

    EXPECT_EQ(
        Pipeline::savedReason(saved("incomplete", sections, "apple-foundation-models", "content-filter", extracting)),
        "Apple declined 2 of 9 transcript sections. Choose another AI for this brief.");
    EXPECT_EQ(Pipeline::savedReason(saved("incomplete", sections, "local-openai-compatible", "stop", extracting)),
              "Custom AI returned answers Orvane couldn\u2019t use for 2 of 9 transcript sections. In Custom AI, raise "
              "the context "
              "limit or choose another model.");
    EXPECT_EQ(Pipeline::savedReason(saved("incomplete", step, "claude-cli", "length", synthesizing)),
              "Claude reached its output limit while combining the sections. Make a new brief to try again.");
    // Two sections are missing here as well, but the step text leads to a sentence about the phase
    // and not to a section count.
    EXPECT_EQ(Pipeline::savedReason(saved("incomplete", step, "codex-cli", std::nullopt, extracting)),
              "Codex stopped before finishing while reading the transcript. Make a new brief to try again.");
    // All chunks completed: the older section text is not reworded as sections.
    EXPECT_EQ(Pipeline::savedReason(saved("incomplete", sections, "claude-cli", "stop", synthesizing)), std::nullopt);
    // Only incomplete records are reworded; completed and failed ones give nothing even when the
    // text is a known one.
    EXPECT_EQ(Pipeline::savedReason(saved("completed", step, "claude-cli", "stop", extracting)), std::nullopt);
    EXPECT_EQ(Pipeline::savedReason(saved("failed", step, "claude-cli", "stop", extracting)), std::nullopt);
    EXPECT_EQ(Pipeline::savedReason(saved("incomplete", "Something else.", "claude-cli", "stop", extracting)),
              std::nullopt);
    // An older record that names its provider "provider".
    EXPECT_EQ(Pipeline::savedReason(JSValue::obj(
                  {{"status", JSValue("incomplete")}, {"provider", JSValue("claude-cli")}, {"error", JSValue(step)}})),
              "Claude stopped before finishing while reading the transcript. Make a new brief to try again.");
}

TEST(MeetingBriefPipelineRules, DisplayNames) {
    EXPECT_EQ(Pipeline::displayName("codex-cli"), "Codex");
    EXPECT_EQ(Pipeline::displayName("claude-cli"), "Claude");
    EXPECT_EQ(Pipeline::displayName("apple-foundation-models"), "Apple");
    EXPECT_EQ(Pipeline::displayName("local-openai-compatible"), "Custom AI");
    // An id that matches none of the known ones falls back to the custom name, so a name is shown
    // for old or foreign records too.
    EXPECT_EQ(Pipeline::displayName(""), "Custom AI");
    // -32000 lies in the range that JSON-RPC leaves to servers for their own errors.
    EXPECT_EQ(MeetingBriefAborted().rpcCode(), -32000);
}

}  // namespace brief_pipeline_rules_tests
}  // namespace orvane
