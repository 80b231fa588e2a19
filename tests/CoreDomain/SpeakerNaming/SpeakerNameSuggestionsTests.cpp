/*
 * Checks which names are put forward for a speaker when one voice addresses somebody by name and
 * another answers. Scripted lines become a conversation, inputOf turns that into the input, and
 * suggestOrThrow gives suggestions that are compared as printed text or field by field. The shared
 * starting point is twoExchanges, where A asks at 0 and 30 s and B answers both times. The last
 * test leaves the meetings aside and calls the independence filter directly on hand-made evidence.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreDomain/SpeakerAttribution/SpeakerAnnotationsInvalid.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerNameEvidence.hpp"
#include "NamingMeetings.hpp"

namespace orvane {
namespace {

using namespace naming_meetings;
namespace names = SpeakerNameSuggestions;

// The list is taken by value, so a case can extend a meeting without changing the original. The
// added lines go at the end, whatever their times.
std::vector<Line> with(std::vector<Line> lines, const std::vector<Line>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

// The base meeting with its second answer replaced.
std::vector<Line> secondAnswer(const Line& answer) {
    std::vector<Line> lines = twoExchanges();
    // The base lines run a1, b1, a2, b2, so index 3 is the answer to A's second question; another
    // order there would break the cases built on this.
    lines[3] = answer;
    return lines;
}

TEST(SpeakerNameSuggestionsProcedure, ScenariosOfThreeSpeakers) {
    // B's second answer opens with a word nobody was heard saying: the answer
    // is B's measured part from "I".
    const std::vector<RunAt> lateAnswerRuns = {{0, 5, 35'000, 36'500}, {6, 16, 36'500, 38'000}};
    // In the printed result the first number is the support and the second the exchanges listed,
    // then come conflicts as kind/name/speaker/count. An empty string means no suggestion at all.
    struct Case {
        const char* name;
        std::vector<Line> lines;
        std::string expected;
        std::vector<SpokenAt> extra = {};
        std::vector<names::ExistingName> existing = {};
    };
    // A's second question ends at 33,000 ms: an answer at 38,500 comes 5.5 s later and is too
    // late, one at 37,500 comes 4.5 s later and counts. With the lead-in x2 from 35,000, an answer
    // at 41,000 lies 6 s into the turn and counts, one at 44,000 lies 9 s in and does not. The
    // long segment lasts 60,001 ms and the long text has 4,001 units, each one over its limit.
    // Five exchanges give support 5 but list three.
    const std::vector<Case> cases = {
        {"one exchange is not enough", {twoExchanges()[0], twoExchanges()[1]}, ""},
        {"two exchanges 30 s apart", twoExchanges(), "B:Anna:2:2"},
        {"the same words again are not independent",
         with({twoExchanges()[0], twoExchanges()[1]}, {{"a2", "A", 30'000, 33'000, "Anna, what do you think?"},
                                                       {"b2", "B", 35'000, 38'000, "Sure, it works."}}),
         ""},
        {"two addressings 8 s apart",
         {{"a1", "A", 0, 3'000, "Anna, what do you think?"},
          {"b1", "B", 4'000, 7'000, "I think it works."},
          {"a2", "A", 8'000, 10'000, "Anna, what about the budget?"},
          {"b2", "B", 11'000, 13'000, "It is fine."}},
         ""},
        {"an answer 5.5 s after the address", secondAnswer({"b2", "B", 38'500, 41'000, "The budget is fine."}), ""},
        {"an answer 4.5 s after the address", secondAnswer({"b2", "B", 37'500, 40'000, "The budget is fine."}),
         "B:Anna:2:2"},
        {"an answer 9 s into its turn, after a lead-in",
         with(secondAnswer({"b2", "B", 44'000, 47'000, "The budget is fine."}),
              {{"x2", std::nullopt, 35'000, 42'000, "so about that budget"}}),
         ""},
        {"an answer 6 s into its turn, after a lead-in",
         with(secondAnswer({"b2", "B", 41'000, 44'000, "The budget is fine."}),
              {{"x2", std::nullopt, 35'000, 39'000, "so about that budget"}}),
         "B:Anna:2:2"},
        {"an answer that addresses someone itself", secondAnswer({"b2", "B", 35'000, 38'000, "Tom, can you share?"}),
         ""},
        {"C starts between the address and the answer",
         with(secondAnswer({"b2", std::nullopt, 35'000, 38'000, "Well, I think so", true, lateAnswerRuns}),
              {{"c2", "C", 35'500, 36'200, "Hmm"}}),
         "",
         {{"B", 36'500, 38'000}}},
        {"nobody starts between the address and the answer",
         secondAnswer({"b2", std::nullopt, 35'000, 38'000, "Well, I think so", true, lateAnswerRuns}),
         "B:Anna:2:2",
         {{"B", 36'500, 38'000}}},
        {"the answering speaker saying the name is a self-address",
         with({{"b0", "B", 0, 3'000, "Anna, what do you think?"},
               {"a0", "A", 5'000, 8'000, "It works."},
               {"b9", "B", 30'000, 33'000, "Anna, what about the budget?"},
               {"a9", "A", 35'000, 38'000, "It is fine."}},
              {{"a8", "A", 60'000, 63'000, "Anna, can you hear me?"}}),
         "A:Anna:2:2 self-address/Anna/A/1"},
        {"a saved name of another speaker",
         twoExchanges(),
         "B:Anna:2:2 saved-name/Anna/C/0",
         {},
         {{voice("C"), "Anna"}}},
        {"a speaker with a name of its own", twoExchanges(), "", {}, {{voice("B"), "Bea"}}},
        {"two names for one speaker",
         with(twoExchanges(), {{"a3", "A", 60'000, 63'000, "Maria, what do you think?"},
                               {"b3", "B", 65'000, 68'000, "I agree."},
                               {"a4", "A", 90'000, 93'000, "Maria, how was the trip?"},
                               {"b4", "B", 95'000, 98'000, "It was long."}}),
         "B:Anna:2:2 different-name/Maria/B/2; B:Maria:2:2 different-name/Anna/B/2"},
        {"a segment that is not final", secondAnswer({"b2", "B", 35'000, 38'000, "The budget is fine.", false}), ""},
        {"a segment longer than 60 s", secondAnswer({"b2", "B", 35'000, 95'001, "The budget is fine."}), ""},
        {"a segment above 4,000 units", secondAnswer({"b2", "B", 35'000, 38'000, std::string(4'001, 'a')}), ""},
        {"five independent exchanges",
         with(twoExchanges(), {{"a3", "A", 60'000, 63'000, "Anna, how was the trip?"},
                               {"b3", "B", 65'000, 68'000, "It was long."},
                               {"a4", "A", 90'000, 93'000, "Anna, can you share the slides?"},
                               {"b4", "B", 95'000, 98'000, "Here they are."},
                               {"a5", "A", 120'000, 123'000, "Anna, are we done?"},
                               {"b5", "B", 125'000, 128'000, "Yes we are."}}),
         "B:Anna:5:3"},
    };
    for (const Case& c : cases) {
        names::Input input = inputOf(conversation(c.lines, c.extra));
        input.existingNames = c.existing;
        EXPECT_EQ(printed(names::suggestOrThrow(input)), c.expected) << c.name;
    }
}

// A repeated annotation or passage gives an empty list without an error, while an annotation that
// contradicts its passage throws.
TEST(SpeakerNameSuggestionsProcedure, RepeatsGiveNothingAndMisfitsThrow) {
    const Conversation base = conversation(twoExchanges());
    names::Input repeatedAnnotation = inputOf(base);
    repeatedAnnotation.annotations.push_back(repeatedAnnotation.annotations.front());
    EXPECT_TRUE(names::suggestOrThrow(repeatedAnnotation).empty());
    names::Input repeatedPassage = inputOf(base);
    repeatedPassage.segments.push_back(repeatedPassage.segments.front());
    EXPECT_TRUE(names::suggestOrThrow(repeatedPassage).empty());

    names::Input misfit = inputOf(base);
    // No line of the base meeting ends after 38,000 ms, so this end cannot agree with the
    // annotated passage.
    misfit.annotations[1].endMs = 90'000;
    EXPECT_THROW(names::suggestOrThrow(misfit), SpeakerAnnotationsInvalid);
}

TEST(SpeakerNameSuggestionsProcedure, ExchangeRecordsTheAnswerContextsAndDoubts) {
    // Unnamed speech runs across the end of A's second address (leaving its
    // end unassigned), and C speaks between it and B's answer.
    const Conversation c = conversation(twoExchanges(), {{std::nullopt, 32'900, 33'400}, {"C", 33'600, 34'400}});
    const auto suggestions = names::suggestOrThrow(inputOf(c));
    ASSERT_EQ(suggestions.size(), 1u);
    const NameExchange& second = suggestions.front().exchanges[1];
    EXPECT_EQ(second.address.segmentId, "a2");
    EXPECT_EQ(second.response,
              (NamePassage{"microphone", "b2", voice("B"), 35'000, 38'000, "The budget is fine.", std::nullopt}));
    EXPECT_EQ(second.kind, "question");
    ASSERT_EQ(second.contextAddress.size(), 1u);
    EXPECT_EQ(second.contextResponse.front().segmentId, "b2");
    // C's speech has no passage of its own here, so the exchange is kept and marked, unlike the
    // scenario where C's passage c2 rules it out. Vectors compare in order, so the order of the
    // doubts is part of the result.
    EXPECT_EQ(second.uncertainty,
              (std::vector<std::string>{"unassigned-speech", "acoustic-boundary", "intervening-speech"}));
    // The extra speech starts at 32,900 ms, long after the first exchange ended at 8,000.
    EXPECT_TRUE(suggestions.front().exchanges[0].uncertainty.empty());
}

TEST(SpeakerNameSuggestionsProcedure, IndependenceKeepsTheEarliestOfCloseOrAlikeAddressings) {
    const auto evidenceAt = [](double startMs, std::string text) {
        names::Evidence e;
        e.exchange.address.startMs = startMs;
        e.exchange.contextAddress = {
            NamePassage{"microphone", "x", std::nullopt, startMs, startMs + 1, std::move(text), {}}};
        return e;
    };
    // The entries are given out of time order. Taken by start, 0 stays, 9,999 goes for being too
    // near to it, 20,000 stays, 40,000 goes because " a " equals "a" once its spaces are dropped,
    // and 60,000 stays.
    const auto kept = names::detail::independent({evidenceAt(20'000, "b"), evidenceAt(0, "a"), evidenceAt(9'999, "c"),
                                                  evidenceAt(40'000, " a "), evidenceAt(60'000, "d")});
    std::vector<double> starts;
    for (const names::Evidence& e : kept) starts.push_back(e.exchange.address.startMs);
    EXPECT_EQ(starts, (std::vector<double>{0, 20'000, 60'000}));
}

}  // namespace
}  // namespace orvane
