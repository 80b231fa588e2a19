/*
 * Checks the language rules one part or a few parts at a time: which short utterances count as
 * listener reactions, how words are counted and whether a text ends a sentence. Inputs come from
 * part(), whose defaults are measured and final, so a case spells out just what departs from that.
 * Reactions need ICU's word segmentation, sentence ends do not, and the last test shows this by
 * switching ICU off and on again.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/TranscriptConversation/ConversationFixtures.hpp"
#include "CoreDomain/TranscriptConversation/TranscriptConversation.hpp"
#include "CoreJS/JSIntl.hpp"

namespace orvane {
namespace {

namespace conversation = TranscriptConversation;
using conversation_fixtures::part;
using conversation_fixtures::PartSpec;

TEST(ListenerReactions, TextTimingAndSpeakerDecide) {
    // Sets no speaker and no timing origin, so the part is unknown and measured, two conditions
    // under which a reaction is still possible.
    const auto measured = [](std::string text, double startMs = 0, double endMs = 300) {
        return part({.segmentId = "s", .startMs = startMs, .endMs = endMs, .text = std::move(text)});
    };
    struct Case {
        const char* name;
        std::vector<ConversationPartRef> parts;
        bool reaction;
    };
    // The span case is built so that two readings differ. Last end minus first start gives 2,400 -
    // 1,000 = 1,400 ms and is accepted, whereas latest end minus earliest start would give 2,400.
    // The pair ending at 2,000 spans 2,000 ms and is refused.
    const std::vector<Case> cases = {
        {"nothing", {}, false},
        {"capitals, a hyphen and a full stop", {measured("Mm-hmm.")}, true},
        {"a hyphen", {measured("uh-huh")}, true},
        {"brackets", {measured("(laughs)")}, true},
        {"an exclamation mark", {measured("haha!")}, true},
        {"a comma between the words", {measured("ha, ha")}, true},
        {"white space around", {measured("\u00A0 Hmm \t")}, true},
        {"a word outside the set", {measured("okay")}, false},
        {"two parts 200 ms apart", {measured("mm", 0, 300), measured("hmm", 500, 800)}, true},
        {"two parts 1,400 ms apart", {measured("mm", 0, 300), measured("hmm", 1'700, 2'000)}, false},
        {"the span is last end minus first start", {measured("mm", 1'000, 1'300), measured("hmm", 0, 2'400)}, true},
        {"a whole passage timed by the passage",
         {part({.segmentId = "s", .endMs = 300, .text = "mhm", .timingOrigin = "passage"})},
         false},
        {"no timing origin",
         {part({.segmentId = "s", .endMs = 300, .text = "mhm", .timingOrigin = std::nullopt})},
         false},
        {"four words", {measured("ha ha ha ha")}, false},
        {"an overlap",
         {part({.segmentId = "s", .endMs = 300, .text = "mhm", .status = SpeakerStatus::overlap})},
         false},
        {"a known speaker", {part({.segmentId = "s", .endMs = 300, .text = "mhm", .speakerId = "B"})}, true},
        {"a corrected speaker", {part({.segmentId = "s", .endMs = 300, .text = "mhm", .edited = true})}, false},
        {"not final", {part({.segmentId = "s", .endMs = 300, .text = "mhm", .isFinal = false})}, false},
        {"only punctuation", {measured("?!")}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(conversation::reaction(c.parts), c.reaction) << c.name;

    EXPECT_EQ(conversation::words("uh, huh!"), 2);
    EXPECT_EQ(conversation::words(""), 0);
    // Pins the size of the set, so adding or dropping a reaction has to be matched here.
    EXPECT_EQ(conversation::reactions().size(), 16u);
}

TEST(SentenceEnds, TheLastMarkBeforeClosingMarksAndSpaces) {
    struct Case {
        const char* text;
        bool ends;
    };
    // Closing marks and spaces are skipped from the end. In "see (word)" that uncovers a letter,
    // so the answer is no, and a text made up of nothing else leaves no mark to find.
    const std::vector<Case> cases = {
        {"Really?", true},
        {"He said \u201Cdone.\u201D", true},
        {"She said 'yes!' ", true},
        {"(It works.)", true},
        {"[fine.]}", true},
        {"Wait...", true},
        {"So\u2026", true},
        {"done.\u00A0\u2028", true},
        {"word", false},
        {"word 42", false},
        {"see (word)", false},
        {" \"\u201D' ", false},
        {"", false},
        {"emoji \U0001F600", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(conversation::sentenceEnd(*part({.segmentId = "s", .text = c.text})), c.ends) << c.text;
    }
    // Only the part's own range counts.
    EXPECT_FALSE(conversation::sentenceEnd(*part({.segmentId = "s", .text = "one. two", .range = {{5, 8}}})));
    // Units 0 to 5 are "one. ", whose full stop counts after the space is skipped. Units 5 to 8
    // are "two", and the stop before them is ignored.
    EXPECT_TRUE(conversation::sentenceEnd(*part({.segmentId = "s", .text = "one. two", .range = {{0, 5}}})));
}

TEST(ListenerReactions, WithoutWordSegmentationOnlySentenceEndsAnswer) {
    // Held in an optional so that the test can end it midway. It is built in place because
    // WithoutICU cannot be copied.
    std::optional<conversation_fixtures::WithoutICU> withoutICU(std::in_place);
    const auto mhm = part({.segmentId = "s", .endMs = 300, .text = "mhm."});
    EXPECT_THROW(conversation::words("uh huh"), JSIntl::Unavailable);
    EXPECT_THROW(conversation::reaction({mhm}), JSIntl::Unavailable);
    EXPECT_TRUE(conversation::sentenceEnd(*mhm));
    // The cheap checks decide first, without the word count.
    EXPECT_FALSE(conversation::reaction({part({.segmentId = "s", .endMs = 3'000, .text = "mhm"})}));
    // Runs the destructor, which restores the lookup. The same part is then judged normally, so
    // the earlier failure must not be remembered.
    withoutICU.reset();
    EXPECT_TRUE(conversation::reaction({mhm}));
}

}  // namespace
}  // namespace orvane
