/*
 * Tests how a transcript is planned for Apple's small on-device budget. Generated meetings with
 * chosen passage and label lengths go through the full planner, or through one tier of it, and the
 * checks look at sections, prompts and warnings. The tiers give up content step by step: first
 * conversation texts, then speaker texts. Because exact overhead depends on prompt wording, many
 * tests search for the length at which a plan changes form and then build their case from that
 * length.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Transcripts/TranscriptFixtures.hpp"

namespace orvane {
namespace apple_plan_tests {

using namespace transcript_fixtures;
namespace Planning = MeetingBriefPlanning;

const std::string onePassage =
    "One transcript passage exceeds the Apple request budget. No text was truncated or sent. Use another provider for "
    "this transcript.";
// Raised from 65 sections up; 64 is still accepted.
const std::string sectionsMessage =
    "This transcript needs more than 64 Apple extraction sections. No text was truncated or sent. Use a shorter "
    "transcript or another provider.";
// Expected when a tier keeps speaker texts but had to drop labels from passages that did not fit;
// compare wholeMeeting, where the tier without speaker texts made the plan.
const std::string partialLabels =
    "Apple read some passages without their speaker labels, because with them those passages were too long for it.";
const std::string wholeMeeting =
    "Apple read this meeting without speaker labels, because with them it was too long for Apple.";

const JSValue title("Sync");

// Gives the error's message, or "planned" when nothing was thrown, so one comparison covers both
// outcomes. Other exception types pass through and fail the test.
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const GenerationProviderError& error) {
        return error.message();
    }
    return "planned";
}

// n microphone passages of `length` letters, each by a speaker whose label
// has `labelLength` letters (no speakers when labelLength < 0).
struct Meeting {
    JSValue transcript;
    JSValue context;
};
// Passages start one second apart and last 900 ms, so they do not overlap. The labelled ones share
// speaker "a". With labelLength 0 the speaker is still there with an empty label; with -1 the
// context is still an object, but its passage list is empty.
Meeting meeting(int n, std::size_t length, int labelLength = -1, std::string locale = "en-US") {
    JSValue::Array segments;
    JSValue::Array passages;
    for (int i = 0; i < n; ++i) {
        const std::string id = "s" + std::to_string(i);
        segments.push_back(segment(id, "microphone", i * 1000.0, i * 1000.0 + 900, std::string(length, 'w')));
        if (labelLength >= 0) {
            passages.push_back(JSObject{
                {"source", JSValue("microphone")},
                {"segmentId", JSValue(id)},
                {"startMs", JSValue(i * 1000.0)},
                {"endMs", JSValue(i * 1000.0 + 900)},
                {"status", JSValue("known")},
                {"corrected", JSValue(false)},
                {"speaker",
                 JSValue::obj({{"id", "a"}, {"label", std::string(labelLength, 'L')}, {"origin", "anonymous"}})}});
        }
    }
    JSValue value = transcript(std::move(segments));
    value.object()->set("locale", JSValue(std::move(locale)));
    return {std::move(value), JSValue::obj({{"schemaVersion", 1}, {"passages", JSValue(std::move(passages))}})};
}

// The two optional parts decide which tiers exist: conversation adds one to fall back from, and a
// context adds speaker texts that can be dropped. With neither, a plan has a single tier.
MeetingBriefOptions options(std::optional<JSValue> context, bool conversation, bool lines = false) {
    MeetingBriefOptions made{2, lines, std::move(context), std::nullopt};
    if (conversation) made.conversation = MeetingBriefOptions::Conversation{std::nullopt, {}};
    return made;
}

// Returns a reference into the plan, so the plan must outlive its use. The key must exist and hold
// a string, since nothing is checked here.
const std::string& inputOf(const JSValue& plan, std::string_view key) { return *(*plan["input"])[key]->string(); }

std::size_t sectionsOf(const JSValue& plan) { return plan["chunks"]->array()->size(); }

std::vector<std::string> warningsOf(const JSValue& plan) {
    std::vector<std::string> out;
    for (const JSValue& warning : *plan["warnings"]->array()) out.push_back(*warning.string());
    return out;
}

// The cases pin the edges of the output budget: 768 is accepted and 769 is not. 100 is refused
// with a different message from 769, so the general limits and the Apple limits are told apart.
TEST(MeetingBriefApplePlan, BudgetAndFit) {
    struct Case {
        std::optional<JSValue> config;
        std::string expected;
    };
    const std::vector<Case> cases{
        {std::nullopt, "512"},
        {JSValue::obj({{"maxOutputTokens", 768}}), "768"},
        {JSValue::obj({{"maxOutputTokens", 769}}), "Apple meeting briefs require the supported on-device budget."},
        {JSValue::obj({{"contextWindowTokens", 8192}}), "Apple meeting briefs require the supported on-device budget."},
        {JSValue::obj({{"maxOutputTokens", 100}}), "Choose a model and valid context/output token limits."},
        {JSValue::obj({{"tokenEstimate", "text-v1"}, {"maxOutputTokens", 256}}), "256"},
    };
    for (const Case& c : cases) {
        std::string outcome;
        try {
            outcome = std::to_string(Planning::appleBudget(c.config ? &*c.config : nullptr).maxOutputTokens);
        } catch (const GenerationProviderError& error) {
            outcome = error.message();
        }
        EXPECT_EQ(outcome, c.expected) << (c.config ? c.config->compact() : "absent");
    }
    const JSValue budgetJson = Planning::appleBudget(nullptr).json();
    EXPECT_EQ(budgetJson.compact(), R"({"contextWindowTokens":4096,"maxOutputTokens":512})");

    const MeetingBriefBudget budget = Planning::appleBudget(nullptr);
    // With an empty system text, 1500 letters of prompt fit and 1501 do not.
    EXPECT_TRUE(Planning::detail::appleFits(
        JSObject{{"system", JSValue("")}, {"prompt", JSValue(std::string(1500, 'x'))}}, budget));
    EXPECT_FALSE(Planning::detail::appleFits(
        JSObject{{"system", JSValue("")}, {"prompt", JSValue(std::string(1501, 'x'))}}, budget));
    // The same 1500-letter prompt that fitted above fails beside 1061 letters of system text, so
    // both texts count towards the fit.
    EXPECT_FALSE(Planning::detail::appleFits(
        JSObject{{"system", JSValue(std::string(1061, 's'))}, {"prompt", JSValue(std::string(1500, 'x'))}}, budget));
    const JSValue byTokens = JSValue::obj({{"tokenEstimate", "text-v1"}});
    // Choosing the text-v1 estimate does not lift the prompt limit: 1501 spaces are refused as
    // well.
    EXPECT_FALSE(
        Planning::detail::appleFits(JSObject{{"system", JSValue("")}, {"prompt", JSValue(std::string(1501, ' '))}},
                                    Planning::appleBudget(&byTokens)));
}

// Two 50-letter passages are short, so size is not what stops them. The options leave lighter
// tiers to fall back to, and the locale error must still come out instead of being swallowed by a
// retry. Plain "en" is refused too, so the region matters.
TEST(MeetingBriefApplePlan, LocaleIsCheckedExactlyInEveryTier) {
    for (const char* locale : {"en-GB", "es-US", "en"}) {
        const Meeting m = meeting(2, 50, 5, locale);
        EXPECT_EQ(failure([&] { Planning::applePlan(m.transcript, &title, nullptr, options(m.context, true)); }),
                  "Apple meeting briefs currently require an English (US) transcript.")
            << locale;
    }
}

TEST(MeetingBriefApplePlan, SectionsAndLimits) {
    const Meeting small = meeting(3, 40);
    const JSValue one = Planning::applePlan(small.transcript, &title, nullptr, options(std::nullopt, false));
    ASSERT_EQ(sectionsOf(one), 1u);
    // A transcript that fits whole becomes one "final" section, whose prompt is the plan's own
    // input prompt.
    const JSValue& only = (*one["chunks"]->array())[0];
    EXPECT_EQ(only["outputKind"]->compact(), R"("final")");
    EXPECT_EQ(only["budget"]->compact(), R"({"contextWindowTokens":4096,"maxOutputTokens":512})");
    EXPECT_EQ(only["sourceReferences"]->array()->size(), 3u);
    EXPECT_EQ(*only["prompt"]->string(), inputOf(one, "prompt"));

    // 800 letters fit alone, never two together.
    const JSValue sixtyFour =
        Planning::applePlan(meeting(64, 800).transcript, &title, nullptr, options(std::nullopt, false));
    // Two passages would need 1600 letters against a prompt limit of 1500, so each takes its own
    // section: 64 passages give 64 sections, exactly the maximum. Their output is "intermediate"
    // because no section covers the whole meeting.
    EXPECT_EQ(sectionsOf(sixtyFour), 64u);
    for (const JSValue& section : *sixtyFour["chunks"]->array()) {
        EXPECT_EQ(section["outputKind"]->compact(), R"("intermediate")");
        EXPECT_EQ(section["sourceReferences"]->array()->size(), 1u);
    }
    // One tier only: its fit errors reach the caller.
    EXPECT_EQ(failure([&] {
                  Planning::applePlan(meeting(65, 800).transcript, &title, nullptr, options(std::nullopt, false));
              }),
              sectionsMessage);
    // The passage alone takes up the 1500 characters a prompt may have, so whatever surrounds it
    // pushes the prompt over. A passage is not split to make it fit.
    EXPECT_EQ(failure([&] {
                  Planning::applePlan(meeting(1, 1500).transcript, &title, nullptr, options(JSValue(""), false));
              }),
              onePassage);
}

// The smallest size for which `predicate` holds, scanning upward.
int firstWhere(int from, int to, const std::function<bool(int)>& predicate) {
    for (int size = from; size <= to; size += 2) {
        if (predicate(size)) return size;
    }
    ADD_FAILURE() << "no size found";
    return to;
}

// Asks one tier directly. applePlan would fall back to other tiers and hide which one dropped the
// labels.
bool tierDropsLabels(const Meeting& m, const MeetingBriefOptions& opts) {
    return Planning::detail::applePlanTier(m.transcript, &title, nullptr, opts).labelsOmitted;
}

TEST(MeetingBriefApplePlan, LighterForms) {
    // Timing and conversation spans go first, silently.
    const int conversational = firstWhere(900, 1500, [](int size) {
        // Sizes far past this edge also lose conversationSpans, because the second tier takes
        // over. Scanning from below stops at the first tier's light form instead.
        const Meeting m = meeting(1, size);
        const JSValue plan = Planning::applePlan(m.transcript, &title, nullptr, options(std::nullopt, true));
        return (*plan["chunks"]->array())[0]["prompt"]->string()->find("conversationSpans") == std::string::npos;
    });
    const Meeting lightened = meeting(1, conversational);
    const JSValue plan = Planning::applePlan(lightened.transcript, &title, nullptr, options(std::nullopt, true));
    EXPECT_EQ(warningsOf(plan).size(), 2u);
    // The system text still explains conversationSpans although the prompt has none, which shows
    // that the conversation tier made this plan. In the second tier, checked below, the system
    // text does not mention them either.
    EXPECT_NE(inputOf(plan, "system").find(" conversationSpans describe"), std::string::npos);
    // Too long even without them: the tier without conversation takes it.
    const Meeting longer = meeting(1, conversational + 200);
    // 200 letters past the edge, the conversation tier fails even with its light form, so the
    // successful plan that follows must come from the next tier.
    EXPECT_EQ(failure([&] {
                  Planning::detail::applePlanTier(longer.transcript, &title, nullptr, options(std::nullopt, true));
              }),
              onePassage);
    const JSValue secondTier = Planning::applePlan(longer.transcript, &title, nullptr, options(std::nullopt, true));
    EXPECT_EQ(inputOf(secondTier, "system").find("conversationSpans"), std::string::npos);
    EXPECT_EQ(warningsOf(secondTier).size(), 2u);

    // Labels go last, with a warning; a light form joins the open section when it fits there.
    const int label = firstWhere(0, 1500, [&](int size) {
        // The text stays at 20 letters, so the label's length alone pushes the passage over the
        // budget.
        const Meeting m = meeting(1, 20, size);
        return tierDropsLabels(m, options(m.context, false));
    });
    const Meeting joining = meeting(2, 20, label);
    // Both passages have the oversized label. Without labels they are 20 letters each and share
    // one section, and the word "speaker" is gone from the prompt.
    const JSValue joined = Planning::applePlan(joining.transcript, &title, nullptr, options(joining.context, false));
    EXPECT_EQ(sectionsOf(joined), 1u);
    EXPECT_EQ(warningsOf(joined).back(), partialLabels);
    EXPECT_EQ(inputOf(joined, "prompt").find("speaker"), std::string::npos);

    // A light form that fits only alone closes the section before it.
    JSValue::Array segments = *joining.transcript["segments"]->array();
    // The first passage grows to 700 letters and loses its speaker entry below, so it needs no
    // lighter form. Only the second passage still has the oversized label and must drop it.
    segments[0] = segment("s0", "microphone", 0, 900, std::string(700, 'w'));
    JSValue::Array contextPassages = *joining.context["passages"]->array();
    contextPassages.erase(contextPassages.begin());
    const JSValue apart = with(joining.transcript, "segments", JSValue(segments));
    const JSValue apartContext = JSValue::obj({{"schemaVersion", 1}, {"passages", JSValue(contextPassages)}});
    // Grows the second text until its light form no longer fits beside the 700 letters. That
    // happens before 800, since the two texts together may not pass 1500.
    const int bigText = firstWhere(20, 1500, [&](int size) {
        JSValue::Array grown = segments;
        grown[1] = segment("s1", "microphone", 1000, 1900, std::string(size, 'w'));
        const JSValue plan =
            Planning::applePlan(with(apart, "segments", JSValue(grown)), &title, nullptr, options(apartContext, false));
        return sectionsOf(plan) == 2;
    });
    JSValue::Array grown = segments;
    grown[1] = segment("s1", "microphone", 1000, 1900, std::string(bigText, 'w'));
    const JSValue split =
        Planning::applePlan(with(apart, "segments", JSValue(grown)), &title, nullptr, options(apartContext, false));
    ASSERT_EQ(sectionsOf(split), 2u);
    EXPECT_EQ(warningsOf(split).back(), partialLabels);
    // The second section must begin with S2, not merely contain it. Position 7 is where the value
    // starts after an opening such as [{"id": which is seven characters long.
    EXPECT_EQ((*split["chunks"]->array())[1]["sourceReferences"]->compact().find("\"S2\""), 7u);
}

TEST(MeetingBriefApplePlan, OptionTiers) {
    // A label that fits alone without the conversation texts but not with
    // them: tier 1 packs light forms and drops labels, tier 2 needs 65
    // sections, so the tier-1 plan is kept.
    const int label = firstWhere(0, 1500, [&](int size) {
        // Both halves are needed: the label must be too long beside the conversation texts, yet
        // still fit once they are gone. Otherwise the two tiers would not differ in whether they
        // keep labels.
        const Meeting m = meeting(1, 20, size);
        return tierDropsLabels(m, options(m.context, true)) && !tierDropsLabels(m, options(m.context, false));
    });
    const Meeting many = meeting(65, 20, label);
    const MeetingBriefOptions second = options(many.context, false);
    const JSValue kept = Planning::applePlan(many.transcript, &title, nullptr, options(many.context, true));
    // Tier 1 is planned directly for comparison. Equality with the full planner's result proves
    // that tier 1's plan came back unchanged, not a similar one from a later tier.
    const JSValue tierOne =
        Planning::detail::applePlanTier(many.transcript, &title, nullptr, options(many.context, true)).plan;
    EXPECT_TRUE(kept == tierOne);
    EXPECT_NE(inputOf(kept, "prompt").find("conversationGroupingVersion"), std::string::npos);
    EXPECT_EQ(warningsOf(kept).back(), partialLabels);
    // Shows why tier 2 was not used: keeping the long labels puts each passage in its own section,
    // and 65 is one over the limit.
    EXPECT_EQ(failure([&] { Planning::detail::applePlanTier(many.transcript, &title, nullptr, second); }),
              sectionsMessage);

    // A passage that fits only without the speaker texts: tier 3.
    const int text = firstWhere(900, 1500, [&](int size) {
        // The label has just 3 letters, so dropping it saves little. The first failing size is
        // close enough to the edge that removing the speaker texts as a whole makes the passage
        // fit.
        const Meeting m = meeting(1, size, 3);
        return failure([&] {
                   Planning::detail::applePlanTier(m.transcript, &title, nullptr, options(m.context, false));
               }) == onePassage;
    });
    const Meeting plain = meeting(1, text, 3);
    const JSValue third = Planning::applePlan(plain.transcript, &title, nullptr, options(plain.context, false));
    EXPECT_EQ(warningsOf(third).back(), wholeMeeting);
    // The third tier also leaves the label instructions out of the system text, so the model is
    // not told about labels that are absent.
    EXPECT_EQ(inputOf(third, "system").find("Speaker labels"), std::string::npos);

    // With passage lines: the plain line is the lighter form.
    const Meeting lined = meeting(2, 20, 5);
    // The exact prompt fixes the line format. Both passages share one speaker, so P1 is listed
    // once with its label and then cited by ID, and starts of 0 and 1000 ms become 0:00 and 0:01.
    const JSValue lines = Planning::applePlan(lined.transcript, &title, nullptr, options(lined.context, false, true));
    EXPECT_EQ(
        inputOf(lines, "prompt"),
        "Meeting title: \"Sync\"\nLanguage: en-US\nTranscript: complete\nSpeakers:\nP1 \"LLLLL\" [automatic label]\n"
        "Passages:\nS1 0:00 (mic) {P1} " +
            std::string(20, 'w') + "\nS2 0:01 (mic) {P1} " + std::string(20, 'w'));
    EXPECT_NE(inputOf(lines, "system").find(" Speakers lists each ID once."), std::string::npos);
}

}  // namespace apple_plan_tests
}  // namespace orvane
