/*
 * Feeds hand-built parts and speaker intervals to conversation::assemble and checks the turns and
 * reading blocks that come back. Small builders make the input, and turnsOf and blocksOf flatten a
 * result into one short string per turn or block, so one comparison covers order, count, reason,
 * speaker and membership. Two table tests hold the boundary rules as cases that mostly differ from
 * a neighbour in one input. The other tests look at ids, input order, uncertain parts and the
 * failure when word segmentation cannot be had. No state is shared between tests, except that the
 * last one switches ICU off for as long as its guard lives.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/TranscriptConversation/ConversationFixtures.hpp"
#include "CoreDomain/TranscriptConversation/TranscriptConversation.hpp"
#include "CoreJS/JSIntl.hpp"
#include "support/SpeakerFixtures.hpp"

namespace orvane {
namespace {

namespace conversation = TranscriptConversation;
using conversation_fixtures::part;
using conversation_fixtures::PartSpec;
using Parts = std::vector<ConversationPartRef>;
using Intervals = std::vector<ConversationInterval>;

// The same text as PartSpec's default source, so a part built without a source sits beside those
// made by said. Both names also appear literally in the expected turn ids.
constexpr auto mic = "microphone";
constexpr auto sys = "system-audio";

// Leaves the status out, so part() derives SpeakerStatus::known from the speaker. The range is
// left out too, so the part covers its whole text, and its timing counts as measured.
ConversationPartRef said(const char* speaker, const char* id, double startMs, double endMs, const char* text,
                         const char* source = mic) {
    // Designated initializers have to follow the declaration order of PartSpec, which is why
    // speakerId stands before source here.
    return part(
        {.segmentId = id, .startMs = startMs, .endMs = endMs, .text = text, .speakerId = speaker, .source = source});
}
// Without a speakerId, part() falls back to SpeakerStatus::unknown. These are the parts whose
// speaker assemble may fill in from neighbours or intervals.
ConversationPartRef unknownPart(const char* id, double startMs, double endMs, const char* text,
                                const char* source = mic) {
    return part({.segmentId = id, .startMs = startMs, .endMs = endMs, .text = text, .source = source});
}
// An empty speaker means that the interval shows nobody, which is not the same as having no
// interval at all: both are tested as separate cases below.
ConversationInterval heard(std::optional<std::string> speaker, double startMs, double endMs, const char* source = mic) {
    return ConversationInterval{std::nullopt, source, startMs, endMs, std::move(speaker)};
}

// Puts "+" between ids but not before the first, so three parts give "a1+u+a2" and an empty list
// gives an empty string.
std::string joinedIds(const Parts& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "+") + p->segmentId;
    return out;
}

// "<reason> <speaker or -> <part ids>", then " aside of <host's first part id>".
std::vector<std::string> turnsOf(const conversation::Result& result) {
    std::vector<std::string> out;
    for (const auto& turn : result.turns) {
        // A turn without a speaker prints "-", which keeps the fields in fixed places:
        // "attribution - u" is reason, no speaker, part u.
        std::string line = turn->boundaryReason + " " + turn->speakerId.value_or("-") + " " + joinedIds(turn->parts);
        if (turn->role == "aside") {
            line += " aside of ";
            for (const auto& host : result.turns) {
                // The host is looked up by id among all turns, wherever it stands. If no turn
                // matches, the line ends at "aside of ", and if two turns shared the id both would
                // be appended, so either mistake fails the comparison. front() relies on turns
                // having at least one part.
                if (turn->asideOf == host->id) line += host->parts.front()->segmentId;
            }
        }
        out.push_back(line);
    }
    return out;
}

// "<part ids> <speaker or -> <continues|opens|no reading turn>".
std::vector<std::string> blocksOf(const conversation::Result& result) {
    std::vector<std::string> out;
    for (const auto& block : result.blocks) {
        // The null test has to come first because the next condition dereferences readingTurn. A
        // block without one prints "unread".
        const std::string reading = !block->readingTurn                     ? "unread"
                                    : block->readingTurn->continuesPrevious ? "continues"
                                                                            : "opens";
        out.push_back(joinedIds(block->parts) + " " + block->speakerId.value_or("-") + " " + reading);
    }
    return out;
}

TEST(ConversationAssembly, TurnsAcrossTheEdgeCases) {
    // A and its continuation 300 ms after a short unknown word.
    const auto start = said("A", "a1", 0, 1'000, "We should start");
    // Differs from start by the full stop alone, so a different outcome can be put down to the
    // sentence end.
    const auto startDone = said("A", "a1", 0, 1'000, "We should start.");
    // The caller picks the start so that A resumes 300 ms after whatever comes before: the short
    // word ends at 1,700 and is followed by plan(2'000), the 2,000 ms run ends at 3,400 and is
    // followed by plan(3'700).
    const auto plan = [](double at) { return said("A", "a2", at, at + 1'000, "with the plan"); };
    // Starts 400 ms after a1 ends and lasts 300 ms.
    const auto right = unknownPart("u", 1'400, 1'700, "right");
    const auto longRun = unknownPart("u", 1'400, 3'400, "right away then");
    const auto longRunDone = unknownPart("u", 1'400, 3'400, "right away then.");
    // Lasts 4,000 ms, from 1,400 to 5,400. Neighbours alone do not name a run of this length, so
    // its cases turn on what the intervals show.
    const auto fourSeconds = unknownPart("u", 1'400, 5'400, "and then we move on to the next item");
    const auto agree = said("B", "b", 2'000, 3'000, "I agree with that");
    // The start of -5 makes it malformed. It names A, so when A's intervals stop counting beside
    // it, the cause is the bad time and not a rival speaker.
    const auto malformed = heard("A", -5, 100);
    // A 10-second microphone turn of A with a measured "mhm" of B between its parts.
    const Parts hostedReaction = {said("A", "a1", 0, 4'000, "So the plan for the quarter is"),
                                  said("B", "mhm", 4'050, 4'250, "mhm", sys),
                                  said("A", "a2", 4'300, 8'000, "to finish the migration"),
                                  said("A", "a3", 8'300, 10'000, "before the summer break")};
    // Lies wholly inside the gap from 1,000 to 2,000 ms that plan(2'000) leaves, on the other
    // source. Its four ordinary words keep it from passing as a listener reaction.
    const auto interrupting = said("B", "b", 1'100, 1'900, "Can I add something", sys);
    // Two unknown parts, 12 s in all, between A's parts.
    const Parts longPair = {start, unknownPart("u1", 1'400, 6'000, "and then the next item"),
                            unknownPart("u2", 6'500, 13'400, "and the one after it"), plan(13'700)};

    // The name is printed when a case fails. The turns use the format of turnsOf, and an empty
    // list expects no turn at all.
    struct Case {
        const char* name;
        Parts parts;
        Intervals intervals;
        std::vector<std::string> turns;
    };
    // Neighbouring cases often change one input, so keep that when adding one. For the overlap
    // pair, the run starts at 1,400: an overlap ending at 1,100 is 300 ms away and blocks the
    // bridge, one ending at 800 is 600 ms away and does not. For the coverage pair, intervals
    // ending at 7,000 and starting at 6,900 leave no hole, while 2,000 to 9,000 leaves one of
    // 7,000 ms, over the limit of 5,000. In the last interval case for fourSeconds, B is heard
    // from 5,500 to 5,650, inside the 300 ms between the run and a2.
    const std::vector<Case> cases = {
        {"no parts", {}, {}, {}},
        {"the two sources never share a turn",
         {start, said("A", "s", 1'100, 2'000, "yes indeed", sys)},
         {},
         {"start A a1", "start A s"}},
        {"a short unknown word between A's parts takes A", {start, right, plan(2'000)}, {}, {"start A a1+u+a2"}},
        {"a 2,000 ms unknown run between A's parts takes A", {start, longRun, plan(3'700)}, {}, {"start A a1+u+a2"}},
        {"not when A's part before it ends a sentence",
         {startDone, longRun, plan(3'700)},
         {},
         {"start A a1", "attribution - u", "attribution A a2"}},
        {"not when the run ends a sentence",
         {start, longRunDone, plan(3'700)},
         {},
         {"start A a1", "attribution - u", "attribution A a2"}},
        {"one side: a 1,000 ms run takes A",
         {start, unknownPart("u", 1'400, 2'400, "right away")},
         {},
         {"start A a1+u"}},
        {"one side: a 2,000 ms run does not", {start, longRun}, {}, {"start A a1", "attribution - u"}},
        {"one side: the acoustic bridge gives a 2,000 ms run A",
         {start, longRun},
         {heard("A", 900, 3'500)},
         {"start A a1+u"}},
        {"unknown between A and B is never bridged",
         {start, right, agree},
         {heard("A", 0, 3'000)},
         {"start A a1", "attribution - u", "attribution B b"}},
        {"an overlap ending 300 ms before the run skips the short bridge",
         {part({.segmentId = "o", .endMs = 1'100, .text = "many voices", .status = SpeakerStatus::overlap}), right,
          plan(2'000)},
         {},
         {"start - o", "attribution - u", "attribution A a2"}},
        {"an overlap ending 600 ms before it does not",
         {part({.segmentId = "o", .endMs = 800, .text = "many voices", .status = SpeakerStatus::overlap}), right,
          plan(2'000)},
         {},
         {"start - o", "attribution A u+a2"}},
        {"a 4,000 ms run takes A from A's intervals",
         {start, fourSeconds, plan(5'700)},
         {heard("A", 900, 5'800)},
         {"start A a1+u+a2"}},
        {"not when they show another speaker",
         {start, fourSeconds, plan(5'700)},
         {heard("B", 900, 5'800)},
         {"start A a1", "attribution - u", "attribution A a2"}},
        {"nor when they show nobody",
         {start, fourSeconds, plan(5'700)},
         {heard(std::nullopt, 900, 5'800)},
         {"start A a1", "attribution - u", "attribution A a2"}},
        {"nor without intervals",
         {start, fourSeconds, plan(5'700)},
         {},
         {"start A a1", "attribution - u", "attribution A a2"}},
        {"nor when its source had a malformed interval",
         {start, fourSeconds, plan(5'700)},
         {heard("A", 900, 5'800), malformed},
         {"start A a1", "attribution - u", "attribution A a2"}},
        {"nor when another speaker is heard between the run and A's next part",
         {start, fourSeconds, plan(5'700)},
         {heard("A", 900, 5'450), heard("B", 5'500, 5'650)},
         {"start A a1", "attribution - u", "attribution A a2"}},
        {"a 12-second run covered by A takes A",
         longPair,
         {heard("A", 900, 7'000), heard("A", 6'900, 14'000)},
         {"start A a1+u1+u2+a2"}},
        {"but not with a coverage hole over 5,000 ms",
         longPair,
         {heard("A", 900, 2'000), heard("A", 9'000, 14'000)},
         {"start A a1", "attribution - u1", "attribution - u2", "attribution A a2"}},
        {"a reaction of B inside A's turn is an aside; A's turn continues",
         hostedReaction,
         {},
         {"start A a1+a2+a3", "listener-reaction B mhm aside of a1"}},
        {"a two-part reaction in the gap does not interrupt",
         {start, said("B", "mm", 1'100, 1'300, "mm", sys), said("B", "hmm", 1'400, 1'600, "hmm", sys), plan(2'000)},
         {},
         {"start A a1+a2", "listener-reaction B mm+hmm aside of a1"}},
        {"another lane speaking in the gap interrupts",
         {start, interrupting, plan(2'000)},
         {},
         {"start A a1", "start B b", "interruption A a2"}},
        {"with a malformed interval of the later part's source it conflicts",
         {start, interrupting, plan(2'000)},
         {malformed},
         {"start A a1", "start B b", "conflicting-gap-evidence A a2"}},
        {"another speaker heard in the gap conflicts",
         {start, plan(2'000)},
         {heard("B", 1'200, 1'800)},
         {"start A a1", "conflicting-gap-evidence A a2"}},
        {"the same speaker heard in the gap does not",
         {start, plan(2'000)},
         {heard("A", 900, 2'100)},
         {"start A a1+a2"}},
        {"6,000 ms apart", {start, plan(7'000)}, {}, {"start A a1", "timing-or-source A a2"}},
        {"a speaker from repair alone names no turn",
         {start, interrupting, unknownPart("u", 2'000, 4'000, "and then the next item")},
         {heard("A", 900, 4'100)},
         {"start A a1", "start B b", "interruption - u"}},
        {"a malformed part opens its own turn and so does the next",
         {start, said("A", "bad", 1'200, 1'100, "backwards"), plan(1'300)},
         {},
         {"start A a1", "attribution - bad", "attribution A a2"}},
    };
    for (const Case& c : cases) {
        const conversation::Result result = conversation::assemble(c.parts, c.intervals);
        // Comparing whole vectors also catches an extra, missing or misplaced turn, which
        // line-by-line checks could pass over.
        EXPECT_EQ(turnsOf(result), c.turns) << c.name;
    }
}

// An id is a JSON array of a version tag, the source, the track or null, then the first part's
// segment id, its start in text units and its start time. Changing any of these changes ids that
// are expected here letter by letter.
TEST(ConversationAssembly, TurnIdsAndOrder) {
    // The fractional end does not show up in the id, which ends in the start time, 0.
    const auto a = said("A", "a1", 0, 1'000.5, "We should start");
    const auto b = said("B", "b", 1'100, 1'900, "Can I add something", sys);
    // The range skips the three units "xx " and covers the 13 of "with the plan", so the part
    // starts at unit 3 and not at 0. That makes the range start visible in the id.
    const auto a2 = part({.segmentId = "a2",
                          .startMs = 2'000,
                          .endMs = 3'000,
                          .text = "xx with the plan",
                          .speakerId = "A",
                          .range = {{3, 16}},
                          .trackId = "mic-1"});
    const conversation::Result result = conversation::assemble({a, b, a2}, {});
    // Has to be an ASSERT, since the lines below index the turns and would read past the end if
    // one were missing.
    ASSERT_EQ(result.turns.size(), 3u);
    EXPECT_EQ(result.turns[0]->id, R"(["conversation-v1","microphone",null,"a1",0,0])");
    EXPECT_EQ(result.turns[1]->id, R"(["conversation-v1","system-audio",null,"b",0,1100])");
    // The third field holds the track as a string here and null above. After the segment id come
    // 3, the range start, and 2000, the start time.
    EXPECT_EQ(result.turns[2]->id, R"(["conversation-v1","microphone","mic-1","a2",3,2000])");
    // The tracked part is a lane of its own: it opens its turn.
    EXPECT_EQ(result.turns[2]->boundaryReason, "start");
    EXPECT_EQ(result.turns[0]->parts.front(), a);  // the very objects given

    // Input order decides, not lanes: the system-audio part given first comes first.
    const conversation::Result reordered = conversation::assemble({b, a}, {});
    // The part b starts at 1,100 ms and a at 0, yet b stays first, so assemble does not sort by
    // time either. Callers have to pass the parts in the order they want.
    EXPECT_EQ(turnsOf(reordered), (std::vector<std::string>{"start B b", "start A a1"}));
    EXPECT_EQ(blocksOf(reordered), (std::vector<std::string>{"b B opens", "a1 A opens"}));

    // Assembling fresh, equal parts again gives the same ids, reasons and blocks.
    const auto again = [] {
        // The parts are built anew on each call, so the two results share no objects and can agree
        // only by value, not by pointer.
        return conversation::assemble(
            {said("A", "a1", 0, 1'000, "We should start"), unknownPart("u", 1'400, 1'700, "right"),
             said("B", "b", 1'000, 1'300, "mhm", sys), said("A", "a2", 2'000, 3'000, "plan")},
            {heard("A", 0, 3'000)});
    };
    const conversation::Result first = again();
    const conversation::Result second = again();
    // Stops here if the counts differ, because the loop uses the first size to index both results.
    ASSERT_EQ(first.turns.size(), second.turns.size());
    for (std::size_t k = 0; k < first.turns.size(); ++k) {
        EXPECT_EQ(first.turns[k]->id, second.turns[k]->id);
        EXPECT_EQ(first.turns[k]->boundaryReason, second.turns[k]->boundaryReason);
    }
    ASSERT_EQ(first.blocks.size(), second.blocks.size());
    for (std::size_t k = 0; k < first.blocks.size(); ++k) {
        EXPECT_EQ(first.blocks[k]->startMs, second.blocks[k]->startMs);
        EXPECT_EQ(first.blocks[k]->endMs, second.blocks[k]->endMs);
    }
}

// Checks where one turn is cut into blocks for reading and whether a later block continues its
// turn or opens anew. The inputs are sized around the limit of 30 seconds.
TEST(ConversationAssembly, ReadingBlocks) {
    // Seven 9,900 ms parts of A, 100 ms apart: 70 seconds of one turn.
    const auto seventySeconds = [](int chapterAt) {
        Parts parts;
        for (int k = 0; k < 7; ++k) {
            // Part k runs from 10,000k to 10,000k + 9,900. So p0 to p2 span 29,900 ms and fit,
            // while p3 would stretch the block to 39,900. With a chapter at p1 the count restarts
            // there: p1 to p3 run from 10,000 to 39,900, again 29,900 ms. A chapterAt of -1
            // matches no k and marks no chapter.
            parts.push_back(part({.segmentId = "p" + std::to_string(k),
                                  .startMs = 10'000.0 * k,
                                  .endMs = 10'000.0 * k + 9'900,
                                  .text = "a long stretch of talk",
                                  .speakerId = "A",
                                  .startsChapter = k == chapterAt}));
        }
        return parts;
    };
    // A's turn of 40 seconds with B's "mhm" between its two parts.
    const Parts aroundAside = {said("A", "a1", 0, 20'000, "the first half"),
                               said("B", "mhm", 20'050, 20'250, "mhm", sys),
                               said("A", "a2", 20'300, 40'000, "the second half")};
    // B speaks while A's first part runs: A's turn goes on, its reading does not.
    const Parts aroundContribution = {said("A", "a1", 0, 20'000, "the first half"),
                                      said("B", "b", 10'000, 10'500, "I see it", sys),
                                      said("A", "a2", 20'300, 40'000, "the second half")};
    // A short unknown fragment glues to its neighbours past the 30 seconds,
    // unless it ends a sentence.
    const auto glued = [](const char* fragment) {
        // a1 and the fragment reach 29,600 ms, and a2 takes the block to 31,000, past the limit.
        // "right" holds all three together. "right." still joins a1, but a2 then starts a new
        // block.
        return Parts{said("A", "a1", 0, 29'000, "a long stretch"), unknownPart("u", 29'100, 29'600, fragment),
                     said("A", "a2", 29'700, 31'000, "and more")};
    };

    struct Case {
        const char* name;
        Parts parts;
        Intervals intervals;
        std::vector<std::string> blocks;
    };
    // In the aside and contribution cases A's two parts span 40,000 ms, so they land in separate
    // blocks either way. What differs is the last word: "continues" after the aside, "opens" after
    // B's contribution.
    const std::vector<Case> cases = {
        {"at most 30 seconds each",
         seventySeconds(-1),
         {},
         {"p0+p1+p2 A opens", "p3+p4+p5 A continues", "p6 A continues"}},
        {"a chapter start opens a block",
         seventySeconds(1),
         {},
         {"p0 A opens", "p1+p2+p3 A continues", "p4+p5+p6 A continues"}},
        {"an aside between keeps the turn going", aroundAside, {}, {"a1 A opens", "mhm B opens", "a2 A continues"}},
        {"another contribution between does not", aroundContribution, {}, {"a1 A opens", "b B opens", "a2 A opens"}},
        {"a fragment glues its neighbours into one block", glued("right"), {}, {"a1+u+a2 A opens"}},
        {"but not across its sentence end", glued("right."), {}, {"a1+u A opens", "a2 A continues"}},
        {"a turn named by repair alone is unread",
         {said("A", "a1", 0, 1'000, "We should start"), said("B", "b", 1'100, 1'900, "Can I add something", sys),
          unknownPart("u", 2'000, 4'000, "and then the next item")},
         {heard("A", 900, 4'100)},
         {"a1 A opens", "b B opens", "u - unread"}},
    };
    for (const Case& c : cases) {
        const conversation::Result result = conversation::assemble(c.parts, c.intervals);
        EXPECT_EQ(blocksOf(result), c.blocks) << c.name;
        for (const auto& block : result.blocks) {
            // A block's times are those of its first and last parts, so gaps between the parts
            // count towards its length.
            EXPECT_EQ(block->startMs, block->parts.front()->startMs) << c.name;
            EXPECT_EQ(block->endMs, block->parts.back()->endMs) << c.name;
        }
    }
}

TEST(ConversationAssembly, UncertainPartsOfTurnsAndBlocks) {
    // The unknown part keeps its status in A's turn and is listed as uncertain.
    const conversation::Result result =
        conversation::assemble({said("A", "a1", 0, 1'000, "We should start"), unknownPart("u", 1'400, 1'700, "right"),
                                said("A", "a2", 2'000, 3'000, "with the plan")},
                               {});
    ASSERT_EQ(result.turns.size(), 1u);
    ASSERT_EQ(result.turns[0]->uncertainParts.size(), 1u);
    EXPECT_EQ(result.turns[0]->uncertainParts[0]->segmentId, "u");
    ASSERT_EQ(result.blocks.size(), 1u);
    // The unknown part in the middle does not lower the status of the block, which stays known.
    // The doubt is carried by uncertainParts and hasUncertainParts instead.
    EXPECT_EQ(result.blocks[0]->speakerStatus, SpeakerStatus::known);
    EXPECT_EQ(result.blocks[0]->uncertainParts.size(), 1u);
    EXPECT_TRUE(result.blocks[0]->readingTurn->hasUncertainParts);
    // The shared id is what leads from a block back to the turn it belongs to.
    EXPECT_EQ(result.blocks[0]->readingTurn->id, result.turns[0]->id);
}

TEST(ConversationAssembly, WithoutWordSegmentationAReactionCandidateFails) {
    // Needs a name: an unnamed temporary would be destroyed at the end of this statement, and its
    // destructor puts the normal symbol lookup back before assemble runs.
    const conversation_fixtures::WithoutICU withoutICU;
    // Nothing measured and short enough to count words: no failure.
    EXPECT_NO_THROW(
        conversation::assemble({said("A", "a1", 0, 4'000, "the plan"), said("A", "a2", 4'100, 8'000, "goes")}, {}));
    // The "mhm" is measured and lasts 190 ms, so its words have to be counted to tell whether it
    // is a reaction. The error leaves assemble instead of the part being taken for ordinary
    // speech.
    EXPECT_THROW(
        conversation::assemble({said("A", "a1", 0, 4'000, "the plan"), said("B", "m", 4'010, 4'200, "mhm", sys)}, {}),
        JSIntl::Unavailable);
}

}  // namespace
}  // namespace orvane
