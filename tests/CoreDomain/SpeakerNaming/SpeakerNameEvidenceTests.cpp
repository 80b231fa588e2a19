/*
 * Checks whether a name suggestion is still borne out by the passages and annotations it was drawn
 * from. A small conversation is turned into a suggestion first; then the transcript, the
 * annotations or the suggestion itself is changed, and matchesEvidence must notice. The later
 * tests go down to the parts it depends on: the passages that make up one turn, and references to
 * part of a passage through its timed text runs. Segments and annotations are passed side by side,
 * so they must come from the same conversation unless a row mixes them on purpose.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreDomain/SpeakerAttribution/SpeakerNameEvidence.hpp"
#include "NamingMeetings.hpp"

namespace orvane {
namespace {

using namespace naming_meetings;
namespace names = SpeakerNameSuggestions;

// Throws when the conversation does not give exactly one suggestion, because a function returning
// a value cannot use the fatal gtest assertions. The message prints what was made instead.
NameSuggestion onlySuggestion(const Conversation& c) {
    const auto made = names::suggestOrThrow(inputOf(c));
    if (made.size() != 1) throw std::logic_error("expected one suggestion, got " + printed(made));
    return made.front();
}

// Returns a reference into the given vector, so callers can change the annotation in place; it
// becomes invalid if the vector grows.
SpeakerAnnotation& annotationOf(std::vector<SpeakerAnnotation>& annotations, const std::string& id) {
    for (SpeakerAnnotation& annotation : annotations) {
        if (annotation.segmentId == id) return annotation;
    }
    throw std::logic_error("no annotation " + id);
}

// Evidence is checked against the present transcript and speakers, so later edits to either can
// end a suggestion that was right when it was made.
TEST(SpeakerNameEvidenceChecks, ChangesAfterTheSuggestionBreakIt) {
    const std::vector<RunAt> lateAnswerRuns = {{0, 5, 35'000, 36'500}, {6, 16, 36'500, 38'000}};
    std::vector<Line> measured = twoExchanges();
    // The line has no speaker of its own. The measured turn of B from 36.5 to 38 s, added when the
    // conversation is built, matches the second run and gives just that part of the text to B.
    measured[3] = {"b2", std::nullopt, 35'000, 38'000, "Well, I think so", true, lateAnswerRuns};
    const Conversation base = conversation(twoExchanges());
    const Conversation measuredBase = conversation(measured, {{"B", 36'500, 38'000}});
    const NameSuggestion suggestion = onlySuggestion(base);
    const NameSuggestion measuredSuggestion = onlySuggestion(measuredBase);
    // Makes sure the second answer is recorded as part of a passage. Without a text range the row
    // that removes the span would not test what it is meant to.
    ASSERT_TRUE(measuredSuggestion.exchanges[1].response.textRange);

    // Only the passages of this edited conversation are used, together with the old annotations
    // and suggestion, so the altered wording is the single difference.
    std::vector<Line> editedLines = twoExchanges();
    editedLines[0].text = "Anna, what do you think now?";
    std::vector<SpeakerAnnotation> corrected = base.annotations;
    annotationOf(corrected, "b1").speakerId = voice("C");
    annotationOf(corrected, "b1").edited = true;
    // The correction gives the whole passage to B, the same speaker as before, but removes the
    // spans. The recorded partial answer no longer has a measured span behind it, so the
    // suggestion fails even though the speaker agrees.
    std::vector<SpeakerAnnotation> spanRemoved = measuredBase.annotations;
    SpeakerAnnotation& whole = annotationOf(spanRemoved, "b2");
    whole.status = SpeakerStatus::known;
    whole.speakerId = voice("B");
    whole.spans.reset();
    whole.edited = true;

    // The suggestion is held by pointer; both suggestions are locals declared earlier and outlive
    // the rows.
    struct Case {
        const char* name;
        std::vector<SpeakerSegment> segments;
        std::vector<SpeakerAnnotation> annotations;
        const NameSuggestion* suggestion;
        bool holds;
    };
    // The two unchanged rows show that the starting points hold, so the refusals below them come
    // from the change made. The last row leaves out the final annotation, giving one annotation
    // fewer than there are passages.
    const std::vector<Case> cases = {
        {"unchanged", base.passages, base.annotations, &suggestion, true},
        {"unchanged, with a measured answer", measuredBase.passages, measuredBase.annotations, &measuredSuggestion,
         true},
        {"an addressing passage edited", conversation(editedLines).passages, base.annotations, &suggestion, false},
        {"an answer corrected to another speaker", base.passages, corrected, &suggestion, false},
        {"a measured span removed by a correction", measuredBase.passages, spanRemoved, &measuredSuggestion, false},
        {"an annotation missing",
         base.passages,
         {base.annotations.begin(), base.annotations.end() - 1},
         &suggestion,
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(names::matchesEvidence(c.segments, c.annotations, *c.suggestion), c.holds) << c.name;
    }
}

// Here the transcript stays as it was and the record is altered, so the check must also refuse
// suggestions that contradict themselves.
TEST(SpeakerNameEvidenceChecks, RecordsThatNoLongerMeanWhatTheySay) {
    const Conversation base = conversation(twoExchanges());
    const NameSuggestion suggestion = onlySuggestion(base);
    const NameExchange& first = suggestion.exchanges.front();
    // Works on a copy, so each row changes the original suggestion once and the changes do not add
    // up.
    const auto withConflict = [&](NameSuggestion::Conflict conflict) {
        NameSuggestion changed = suggestion;
        changed.conflicts.push_back(std::move(conflict));
        return changed;
    };
    const auto withUncertainty = [&](std::vector<std::string> kinds) {
        NameSuggestion changed = suggestion;
        changed.exchanges[0].uncertainty = std::move(kinds);
        return changed;
    };
    // Support counts the exchanges found, so it may not be lower than the number listed in the
    // record.
    NameSuggestion tooFewSupports = suggestion;
    tooFewSupports.supportCount = 1;
    NameSuggestion otherKind = suggestion;
    otherKind.exchanges[0].kind = "greeting";
    struct Case {
        const char* name;
        NameSuggestion suggestion;
        bool holds;
    };
    // A recorded doubt that the passages do not show is tolerated, but a repeated or unknown kind
    // is not. A saved name must come without exchanges and a different speaker must come with
    // them. A "different name" equal to the suggested Anna is a contradiction and is refused.
    const std::vector<Case> cases = {
        {"a repeated uncertainty", withUncertainty({"overlapping-speech", "overlapping-speech"}), false},
        {"an unknown uncertainty", withUncertainty({"background-noise"}), false},
        {"a doubt more than found", withUncertainty({"overlapping-speech"}), true},
        {"a saved name without exchanges", withConflict({"saved-name", "Anna", voice("C"), {}}), true},
        {"a saved name carrying an exchange", withConflict({"saved-name", "Anna", voice("C"), {first}}), false},
        {"a different speaker without exchanges", withConflict({"different-speaker", "Anna", voice("C"), {}}), false},
        {"a different name of the same name", withConflict({"different-name", "Anna", voice("B"), {first}}), false},
        {"support below the exchanges", tooFewSupports, false},
        {"a cue of another kind", otherKind, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(names::matchesEvidence(base.passages, base.annotations, c.suggestion), c.holds) << c.name;
    }
}

TEST(SpeakerNameEvidenceChecks, SelfAddressHoldsOnlyWithOneContext) {
    // B says "Anna" twice and A answers both times, so A is suggested as Anna. At 60 s A addresses
    // Anna, which speaks against A being Anna and becomes the one conflict.
    const Conversation c = conversation({{"b0", "B", 0, 3'000, "Anna, what do you think?"},
                                         {"a0", "A", 5'000, 8'000, "It works."},
                                         {"b9", "B", 30'000, 33'000, "Anna, what about the budget?"},
                                         {"a9", "A", 35'000, 38'000, "It is fine."},
                                         {"a8", "A", 60'000, 63'000, "Anna, can you hear me?"}});
    const NameSuggestion suggestion = onlySuggestion(c);
    ASSERT_EQ(suggestion.conflicts.size(), 1u);
    EXPECT_TRUE(names::matchesEvidence(c.passages, c.annotations, suggestion));
    NameSuggestion otherContext = suggestion;
    // Takes the context response of an ordinary exchange. It is genuine in its own place, yet
    // inside the self-address conflict it is enough to make the record fail.
    otherContext.conflicts[0].exchanges[0].contextResponse = suggestion.exchanges[1].contextResponse;
    EXPECT_FALSE(names::matchesEvidence(c.passages, c.annotations, otherContext));
}

// Covers the limits on the passages that may be quoted together as one turn: their number, the
// pauses between them, the presence of the anchor and the absence of repeats.
TEST(SpeakerNameEvidenceChecks, ContextsOfOneTurn) {
    std::vector<Line> lines;
    // Thirteen one-second passages start 1.2 s apart, leaving pauses of 0.2 s, so the pause limit
    // cannot interfere with the test of their number.
    for (int i = 0; i < 13; ++i)
        lines.push_back({"p" + std::to_string(i), "A", i * 1'200.0, i * 1'200.0 + 1'000, "Item"});
    // These three start long after the others. q0 ends at 101 s and q1 starts at 103.4 s, a pause
    // of 2.4 s; q1 ends at 104 s and q2 starts at 106.6 s, a pause of 2.6 s.
    lines.push_back({"q0", "A", 100'000, 101'000, "One"});
    lines.push_back({"q1", "A", 103'400, 104'000, "Two"});
    lines.push_back({"q2", "A", 106'600, 107'000, "Three"});
    const Conversation c = conversation(lines);
    const names::PassageIndex index(c.passages, c.annotations);
    std::vector<NamePassage> whole;
    // Passages and annotations are paired by position. Afterwards indexes 0 to 12 are the short
    // items and 13, 14 and 15 are q0, q1 and q2.
    for (std::size_t i = 0; i < c.passages.size(); ++i) {
        whole.push_back(names::piece(c.passages[i], c.annotations[i]).passage);
    }
    // Both lists start at the first item and contain the anchor at index 3, so the thirteenth
    // passage is the one difference between being accepted and refused.
    const std::vector<NamePassage> twelve(whole.begin(), whole.begin() + 12);
    const std::vector<NamePassage> thirteen(whole.begin(), whole.begin() + 13);
    EXPECT_TRUE(names::detail::contextMatches(index, twelve, whole[3]));
    EXPECT_FALSE(names::detail::contextMatches(index, thirteen, whole[3]));
    EXPECT_TRUE(names::detail::contextMatches(index, {whole[13], whole[14]}, whole[13]));   // a 2.4 s gap
    EXPECT_FALSE(names::detail::contextMatches(index, {whole[14], whole[15]}, whole[14]));  // a 2.6 s gap
    EXPECT_FALSE(names::detail::contextMatches(index, {whole[13]}, whole[14]));             // the anchor missing
    EXPECT_FALSE(names::detail::contextMatches(index, {whole[13], whole[13]}, whole[13]));  // a repeat
}

// A reference to part of a passage must agree with the stored text, with whole runs and with the
// times of those runs.
TEST(SpeakerNameEvidenceChecks, MeasuredPassageReferences) {
    // "one two three" over three timed runs.
    const std::vector<SpeakerSegment> segments = {
        passage("p1", "microphone", 0, 9'000, "one two three",
                std::vector<RunAt>{{0, 3, 0, 3'000}, {4, 7, 3'000, 6'000}, {8, 13, 6'000, 9'000}})};
    // The default times are those of the middle run, so a row naming "two" needs no times and
    // other ranges must give their own.
    const auto reference = [](std::string text, std::int64_t start, std::int64_t end, double startMs = 3'000,
                              double endMs = 6'000) {
        return NamePassage{
            "microphone", "p1", std::nullopt, startMs, endMs, std::move(text), NamePassage::TextRange{start, end}};
    };
    struct Case {
        const char* name;
        NamePassage passage;
        bool holds;
    };
    // Offsets 4 to 8 take in "two" and the space after it, which no run covers, and the time is
    // still that of the run, 3 to 6 s. Offsets 4 to 13 join two runs and so span 3 to 9 s.
    // Starting at 5 would cut the run that begins at 4. The text ends at 13, so an end of 14 is
    // refused. Without a text range the full text and the full passage times must match, and 9001
    // ms is already too late.
    const std::vector<Case> cases = {
        {"the middle run with its space", reference("two ", 4, 8), true},
        {"two runs", reference("two three", 4, 13, 3'000, 9'000), true},
        {"another time", reference("two ", 4, 8, 3'000, 6'500), false},
        {"start equal to end", reference("", 4, 4), false},
        {"an end past the text", reference("two three ", 4, 14, 3'000, 9'000), false},
        {"a slice differing by one unit", reference("twO ", 4, 8), false},
        {"a run crossing the range", reference("wo ", 5, 8), false},
        {"the whole passage", {"microphone", "p1", std::nullopt, 0, 9'000, "one two three", std::nullopt}, true},
        {"the whole passage at another time",
         {"microphone", "p1", std::nullopt, 0, 9'001, "one two three", std::nullopt},
         false},
        {"another source", {"system-audio", "p1", std::nullopt, 0, 9'000, "one two three", std::nullopt}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(names::passageMatches(segments, c.passage), c.holds) << c.name;
    // With the same source and segment id present twice, the reference no longer points to one
    // passage, so it is refused although each copy matches by itself.
    const std::vector<SpeakerSegment> twice = {segments[0], segments[0]};
    EXPECT_FALSE(names::passageMatches(twice, cases[0].passage));
    // Composed and decomposed accents are different texts here.
    const std::vector<SpeakerSegment> accented = {passage("p2", "microphone", 0, 1'000, "caf\u00e9")};
    EXPECT_TRUE(
        names::passageMatches(accented, {"microphone", "p2", std::nullopt, 0, 1'000, "caf\u00e9", std::nullopt}));
    // The decomposed form is one UTF-16 unit longer than the stored text, five against four, and
    // nothing normalizes the two before they are compared.
    EXPECT_FALSE(
        names::passageMatches(accented, {"microphone", "p2", std::nullopt, 0, 1'000, "cafe\u0301", std::nullopt}));
}

}  // namespace
}  // namespace orvane
