/*
 * Checks the steps that turn annotated passages into the turns from which names are read. turnsOf
 * runs the whole path: each passage and its annotation become a piece, the results give the
 * acoustic intervals, and buildTurns groups the pieces. layout and describe flatten turns and
 * pieces to text, so a case states its outcome as one string. The anchor test skips that path and
 * builds its turns by hand, which fixes the known parts and offsets exactly.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "CoreDomain/SpeakerNaming/SpeakerNameTurns.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerAnnotationsInvalid.hpp"
#include "support/SpeakerFixtures.hpp"

namespace orvane {
namespace {

using namespace speaker_fixtures;
namespace names = SpeakerNameSuggestions;

// Fixture lines and results name a speaker by its bare letter, while annotations and pieces carry
// the id from voice, so comparisons need these constants.
const std::string A = voice("A");
const std::string B = voice("B");

std::unordered_map<std::string, SpeakerAnnotation> byKey(const Conversation& c) {
    std::unordered_map<std::string, SpeakerAnnotation> out;
    for (const SpeakerAnnotation& annotation : c.annotations) out.emplace(annotation.key(), annotation);
    return out;
}

// Every passage as a piece, through the real conversation assembly.
std::vector<names::TurnRef> turnsOf(const Conversation& c) {
    const auto annotations = byKey(c);
    std::vector<names::Piece> pieces;
    // Pieces keep the order of the passages. A passage without an annotation makes at() throw, so
    // a gap in the fixtures cannot pass as a shorter layout.
    for (const SpeakerSegment& segment : c.passages)
        pieces.push_back(names::piece(segment, annotations.at(segment.key())));
    names::Input input;
    input.segments = c.passages;
    input.annotations = c.annotations;
    input.acousticIntervals = names::acousticIntervals(c.results);
    return names::buildTurns(pieces, input, annotations);
}

// "p1 p2 | p3": the passages of each turn, a turn with a speaker marked by
// the provider id of its speaker.
std::string layout(const std::vector<names::TurnRef>& turns) {
    // A speaker other than A or B shows as "?:", and no prefix means that the turn has no speaker.
    std::string out;
    for (const names::TurnRef& turn : turns) {
        if (!out.empty()) out += " | ";
        if (turn->speakerId()) out += (*turn->speakerId() == A ? "A:" : *turn->speakerId() == B ? "B:" : "?:");
        for (std::size_t i = 0; i < turn->pieces().size(); ++i)
            out += (i ? " " : "") + turn->pieces()[i].passage.segmentId;
    }
    return out;
}

// Gives the speaker or "-", then the known parts, then the doubts: "- A[0,4)'one '" is a piece
// without a single speaker whose first four units are A's. A part without a range shows no
// brackets. Anyone who is not A reads as B, so the cases must keep to these two.
std::string describe(const names::Piece& piece) {
    std::string out = piece.speakerId ? (*piece.speakerId == A ? "A" : "B") : "-";
    for (const NamePassage& known : piece.known) {
        out += " " + (known.speakerId == A ? std::string("A") : std::string("B"));
        if (known.textRange)
            out += "[" + std::to_string(known.textRange->start) + "," + std::to_string(known.textRange->end) + ")";
        out += "'" + known.text + "'";
    }
    for (const std::string& doubt : piece.uncertainty) out += " " + doubt;
    return out;
}

TEST(SpeakerNamePieces, KnownPartsSpeakerAndDoubts) {
    // Words and times line up: "one" is [0,3) in the first 3 s, "two" [4,7) in the next, "three"
    // [8,13) in the last, so speech given in steps of 3 s falls on whole words.
    const std::vector<RunAt> threeRuns = {{0, 3, 0, 3'000}, {4, 7, 3'000, 6'000}, {8, 13, 6'000, 9'000}};
    const SpeakerSegment whole = passage("p1", "microphone", 0, 9'000, "one two three", threeRuns);
    struct Case {
        const char* name;
        std::vector<SpokenAt> spoken;
        std::string expected;
    };
    // A measured part runs up to the start of the next run, which is why A's "one" comes out as
    // [0,4) with its space. In the third case the first word has no speaker and the last has two,
    // so neither becomes a known part; the middle one still makes A the speaker of the piece.
    const std::vector<Case> cases = {
        {"one known part that is not measured", {{"A", 0, 9'000}}, "A A'one two three'"},
        {"measured parts of two speakers",
         {{"A", 0, 3'000}, {"B", 3'000, 9'000}},
         "- A[0,4)'one ' B[4,13)'two three' multiple-possible-speakers"},
        {"unknown, known and overlap parts",
         {{std::nullopt, 0, 3'000}, {"A", 3'000, 6'000}, {"A", 6'000, 9'000}, {"B", 6'000, 9'000}},
         "A A[4,8)'two ' unassigned-speech overlapping-speech"},
        {"nobody measured", {}, "- unassigned-speech"},
    };
    for (const Case& c : cases) {
        const JSValue result = placedResult("r-mic", {"A", "B"}, c.spoken, "microphone", 60'000);
        const SpeakerAnnotation annotation = MeetingSpeakerAttribution::annotate({whole}, {result}).annotations.front();
        const names::Piece made = names::piece(whole, annotation);
        EXPECT_EQ(describe(made), c.expected) << c.name;
        // However the known parts cut the text, the passage of the piece keeps all of it and has
        // no range.
        EXPECT_EQ(made.passage,
                  (NamePassage{"microphone", "p1", annotation.speakerId, 0, 9'000, "one two three", std::nullopt}))
            << c.name;
    }
    // Annotating without results still yields an annotation; its end is then moved past the
    // passage's 9,000 ms, and piece refuses the pair.
    SpeakerAnnotation misfit = MeetingSpeakerAttribution::annotate({whole}, {}).annotations.front();
    misfit.endMs = 20'000;
    EXPECT_THROW(names::piece(whole, misfit), SpeakerAnnotationsInvalid);
}

TEST(SpeakerNameTurns, CutsGroupsAndFoldsAlongTheConversation) {
    // Joining adds one space: 2,500 + 1 + 1,499 is 4,000 units and still fits, while 1,500 makes
    // 4,001 and starts a new turn.
    const std::string longText(2'500, 'a');
    std::vector<Line> thirteen;
    for (int i = 0; i < 13; ++i) {
        // The gaps are 200 ms and the last item ends at 15,400 ms, well within the gap and length
        // limits, so the count alone causes the cut after twelve.
        thirteen.push_back(
            {"p" + std::to_string(i + 1), "A", i * 1'200.0, i * 1'200.0 + 1'000, "Item " + std::to_string(i + 1)});
    }
    struct Case {
        const char* name;
        std::vector<Line> lines;
        std::string expected;
        std::vector<SpokenAt> extra = {};
    };
    // A heard over too little of p2 to attribute it, enough for the
    // conversation to give p2 to A's unfinished sentence before it.
    const std::vector<SpokenAt> unnamed = {{"A", 3'200, 3'700}};
    // In the 60 s case the gaps are 1 s and p6 is the first piece to end past 60,000 ms, so the
    // length decides. Both lead-ins are followed by a 2 s gap, so what differs is their own 6 or 9
    // s. An unattributed text that addresses Maria stays apart, since joining would put the
    // address into A's turn.
    const std::vector<Case> cases = {
        {"a piece 2.4 s after the turn joins it",
         {{"p1", "A", 0, 3'000, "Let us begin"}, {"p2", "A", 5'400, 8'000, "The budget is fine"}},
         "A:p1 p2"},
        {"a piece 2.6 s after starts a new turn",
         {{"p1", "A", 0, 3'000, "Let us begin"}, {"p2", "A", 5'600, 8'000, "The budget is fine"}},
         "A:p1 | A:p2"},
        {"a thirteenth piece starts a new turn", thirteen, "A:p1 p2 p3 p4 p5 p6 p7 p8 p9 p10 p11 p12 | A:p13"},
        {"a piece ending more than 60 s after the turn's start starts a new turn",
         {{"p1", "A", 0, 10'000, "One"},
          {"p2", "A", 11'000, 21'000, "Two"},
          {"p3", "A", 22'000, 32'000, "Three"},
          {"p4", "A", 33'000, 43'000, "Four"},
          {"p5", "A", 44'000, 54'000, "Five"},
          {"p6", "A", 55'000, 61'000, "Six"}},
         "A:p1 p2 p3 p4 p5 | A:p6"},
        {"a turn text of 4,000 units takes the piece",
         {{"p1", "A", 0, 9'000, longText}, {"p2", "A", 9'500, 18'000, std::string(1'499, 'b')}},
         "A:p1 p2"},
        {"a turn text above 4,000 units starts a new one",
         {{"p1", "A", 0, 9'000, longText}, {"p2", "A", 9'500, 18'000, std::string(1'500, 'b')}},
         "A:p1 | A:p2"},
        {"an unattributed address starts a new turn",
         {{"p1", "A", 0, 3'000, "Let us look at the numbers and"},
          {"p2", std::nullopt, 3'200, 4'500, "Maria, go ahead."}},
         "A:p1 | p2",
         unnamed},
        {"unattributed text without cues joins",
         {{"p1", "A", 0, 3'000, "Let us look at the numbers and"}, {"p2", std::nullopt, 3'200, 4'500, "fine by me."}},
         "A:p1 p2",
         unnamed},
        {"nothing joins a turn without a speaker that holds cues",
         {{"p1", std::nullopt, 0, 1'300, "Maria, go ahead"}, {"p2", "A", 1'500, 4'000, "and tell us the plan."}},
         "p1 | A:p2"},
        {"a turn without a speaker or cues is joined",
         {{"p1", std::nullopt, 0, 1'300, "So the plan"}, {"p2", "A", 1'500, 4'000, "is to ship on Friday."}},
         "A:p1 p2"},
        {"a 6 s unattributed lead-in is folded",
         {{"p1", std::nullopt, 0, 6'000, "So the plan is simple"}, {"p2", "A", 8'000, 12'000, "We ship on Friday."}},
         "A:p1 p2"},
        {"a 9 s unattributed lead-in stays its own turn",
         {{"p1", std::nullopt, 0, 9'000, "So the plan is simple"}, {"p2", "A", 11'000, 15'000, "We ship on Friday."}},
         "p1 | A:p2"},
        {"speakers taking turns",
         {{"p1", "A", 0, 3'000, "Maria, what do you think?"},
          {"p2", "B", 4'000, 7'000, "I like it."},
          {"p3", "A", 8'000, 10'000, "Good."}},
         "A:p1 | B:p2 | A:p3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(layout(turnsOf(conversation(c.lines, c.extra))), c.expected) << c.name;
    }
}

TEST(SpeakerNameTurns, ConversationTurnsWithTheSamePiecesGiveOneTurn) {
    // One passage whose measured parts are A's then B's lies in two
    // conversation turns; both give the piece list [p1].
    const std::vector<RunAt> threeRuns = {{0, 3, 0, 3'000}, {4, 7, 3'000, 6'000}, {8, 13, 6'000, 9'000}};
    Conversation c;
    c.passages = {passage("p1", "microphone", 0, 9'000, "one two three", threeRuns)};
    c.results = {placedResult("r-mic", {"A", "B"}, {{"A", 0, 3'000}, {"B", 3'000, 9'000}}, "microphone", 60'000)};
    c.annotations = MeetingSpeakerAttribution::annotate(c.passages, c.results).annotations;
    // There is no prefix because a passage with measured parts of two speakers has no single one.
    EXPECT_EQ(layout(turnsOf(c)), "p1");
}

TEST(SpeakerNameTurns, AcousticIntervalsOfCompletedResults) {
    const JSValue failed = placedResult("r-sys", {"A"}, {{"A", 0, 1'000}}, "system-audio", 60'000, "failed");
    JSValue completed =
        placedResult("r-mic", {"A", "B"}, {{"A", 0, 1'000}, {"B", 1'000, 2'000}, {std::nullopt, 2'000, 3'000}});
    // Z is not among the speakers of the result, so the interval keeps its times but has no
    // speaker. The value that is no result and the failed result add nothing and do not throw.
    completed = edited(std::move(completed), {"intervals", 1, "speakerId"}, JSValue("Z"));
    const auto intervals = names::acousticIntervals({JSValue("not a result"), failed, completed});
    const std::vector<ConversationInterval> expected = {{std::nullopt, "microphone", 0, 1'000, A},
                                                        {std::nullopt, "microphone", 1'000, 2'000, std::nullopt},
                                                        {std::nullopt, "microphone", 2'000, 3'000, std::nullopt}};
    EXPECT_EQ(intervals, expected);
    // A second input track makes the call throw instead of choosing a source for the intervals.
    const JSValue twoTracks = edited(completed, {"input", "tracks", 1}, track("mic2"));
    EXPECT_THROW(names::acousticIntervals({twoTracks}), SpeakerAnnotationsInvalid);
}

NamePassage part(std::string segment, std::string speaker, std::string text,
                 std::optional<NamePassage::TextRange> range, double startMs = 0, double endMs = 1'000) {
    return {"microphone", std::move(segment), std::move(speaker), startMs, endMs, std::move(text), range};
}

names::Piece handMade(std::string segment, std::string text, std::vector<NamePassage> known, double startMs = 0,
                      double endMs = 2'000) {
    names::Piece made;
    made.passage = {"microphone", std::move(segment), std::nullopt, startMs, endMs, std::move(text), std::nullopt};
    made.known = std::move(known);
    // The piece takes the speaker of its first known part, though the passage itself names none;
    // without known parts it has no speaker.
    if (!made.known.empty()) made.speakerId = made.known.front().speakerId;
    return made;
}

TEST(SpeakerNameTurns, AnchorsOfNamesAnswersAndOffsets) {
    // "Thanks. Maria, go ahead." cut after "Thanks." and after "Ma".
    const names::Turn first({handMade("p1", "Right.", {part("p1", A, "Right.", std::nullopt)}),
                             handMade("p2", "Thanks. Maria, go ahead.",
                                      {part("p2", A, "Thanks.", NamePassage::TextRange{0, 7}),
                                       part("p2", A, " Maria, go ahead.", NamePassage::TextRange{7, 24})},
                                      3'000, 5'000)});
    // "Right." covers offsets 0 to 5, the space is 6 and p2 starts at 7. Maria at offset 15 is
    // thus offset 8 of p2, inside the part [7,24).
    EXPECT_EQ(first.text(), "Right. Thanks. Maria, go ahead.");
    EXPECT_EQ(first.startMs(), 0);
    EXPECT_EQ(first.endMs(), 5'000);
    EXPECT_EQ(names::anchorAt(first, 6).segmentId, "p2");  // the joining space
    EXPECT_EQ(names::anchorAt(first, 5).segmentId, "p1");
    // The text is 31 units long. For an offset past it anchorAt falls back to the last piece,
    // while knownAddressAnchor gives nothing, as the check at 40 shows.
    EXPECT_EQ(names::anchorAt(first, 400).segmentId, "p2");
    const auto held = names::knownAddressAnchor(first, {"Maria", "request", 15});
    ASSERT_TRUE(held);
    EXPECT_EQ(held->textRange, (NamePassage::TextRange{7, 24}));
    EXPECT_FALSE(names::knownAddressAnchor(first, {"Maria", "request", 40}));

    const names::Turn straddled({handMade("p3", "Maria, go ahead.",
                                          {part("p3", A, "Ma", NamePassage::TextRange{0, 2}),
                                           part("p3", A, "ria, go ahead.", NamePassage::TextRange{2, 16})})});
    // The cut after "Ma" leaves no known part that holds the whole name, so there is no anchor
    // even though both halves are A's.
    EXPECT_FALSE(names::knownAddressAnchor(straddled, {"Maria", "request", 0}));
    const names::Turn whole({handMade("p4", "Maria, go ahead.", {part("p4", A, "Maria, go ahead.", std::nullopt)})});
    EXPECT_TRUE(names::knownAddressAnchor(whole, {"Maria", "request", 0}));

    // The first part is dots alone and is passed over in favour of the part with a word. A turn of
    // nothing but dots has no answer to point to.
    const names::Turn answer({handMade(
        "p5", "... Yes.",
        {part("p5", B, "...", NamePassage::TextRange{0, 3}), part("p5", B, " Yes.", NamePassage::TextRange{3, 8})})});
    const auto response = names::responseAnchor(answer);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->text, " Yes.");
    const names::Turn silent({handMade("p6", "...", {part("p6", B, "...", std::nullopt)})});
    EXPECT_FALSE(names::responseAnchor(silent));
    // A turn cannot be built from no pieces; the constructor refuses the empty list.
    EXPECT_THROW(names::Turn(std::vector<names::Piece>{}), std::invalid_argument);
}

}  // namespace
}  // namespace orvane
