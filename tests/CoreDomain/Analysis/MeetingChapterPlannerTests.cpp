/*
 * Checks how a transcript is cut into chapter requests within a byte budget, how version 2 carries
 * text from one request to the next, and whether a saved attempt still accounts for the whole
 * plan. Sizes are measured on compact JSON, so quotes, escapes and member names count as well as
 * the text. The coverage tests turn a plan's references and pieces back into saved passages,
 * rearrange or alter them, and compare them with the plan they came from.
 */
#include <gtest/gtest.h>

#include "AnalysisRequestFixtures.hpp"
#include "CoreDomain/Analysis/MeetingChapterPlanner.hpp"
#include "CoreDomain/Analysis/TranscriptRequestPacking.hpp"
#include "CoreJS/JSNumber.hpp"

namespace orvane {
namespace chapter_planner_tests {

using namespace analysis_request_fixtures;
// Other files of the area bring helpers of this name into the enclosing namespace.
using analysis_request_fixtures::json;
namespace Planner = MeetingChapterPlanner;

// An empty string means the call was accepted. Any other exception type passes through and fails
// the test, so it cannot be mistaken for a planned refusal.
std::string planMessage(const std::function<void()>& call) {
    try {
        call();
    } catch (const Planner::PlanError& error) {
        return error.message();
    }
    return "";
}

// These three helpers return references into the plan, so the plan must outlive what they return.
// Keep it in a named variable when looping over its chunks.
const JSValue::Array& chunksOf(const JSValue& plan) { return *plan["chunks"]->array(); }
const JSValue& requestOf(const JSValue& chunk) { return *chunk["request"]; }
const JSValue::Array& piecesOf(const JSValue& chunk) { return *requestOf(chunk)["segments"]->array(); }

// The letter wraps after 26 segments, so texts repeat in long transcripts while the ids stay
// distinct.
JSValue many(std::size_t count, std::size_t letters) {
    JSValue::Array segments;
    for (std::size_t index = 0; index < count; ++index)
        segments.push_back(segment(std::to_string(index), "microphone", static_cast<double>(index),
                                   std::string(letters, static_cast<char>('a' + index % 26))));
    return transcript(std::move(segments));
}

// When several things are wrong, the first check in order decides the message. The unknown version
// comes with a transcript that is an empty object, and the en-GB transcript with a budget of 1, so
// those rows show that version goes before transcript and locale before budget.
TEST(ChapterPlan, RefusalsInTheirOrder) {
    const JSValue good = spoken({"Hello"});
    const JSValue broken = json("{}");
    struct Case {
        const char* label;
        JSValue transcript;
        std::optional<std::int64_t> budget;
        std::optional<std::string> version;
        const char* message;
    };
    // The last two rows sit on both sides of the request limit. At 256 bytes a piece of 150
    // letters leaves no room for a second one, so the number of segments is the number of
    // requests.
    const Case cases[] = {
        {"unknown version before the transcript", broken, std::nullopt, "meeting-chapters-v3",
         "Unsupported meeting chapter analysis version."},
        {"en-GB", transcript({segment("1", "microphone", 0, "Hi")}, "completed", "en-GB"), 1, std::nullopt,
         "Meeting chapters currently require an en-US transcript."},
        {"budget 255", good, 255, std::nullopt, "Choose a chapter request budget between 256 and 4000 UTF-8 bytes."},
        {"budget 4001", good, 4001, "meeting-chapters-v2",
         "Choose a chapter request budget between 256 and 4000 UTF-8 bytes."},
        {"version 2 with 767", good, 767, "meeting-chapters-v2",
         "Context-aware chapter requests require at least 768 UTF-8 bytes."},
        {"version 2 with 768", good, 768, "meeting-chapters-v2", ""},
        {"version 1 with 256", good, 256, std::nullopt, ""},
        {"nothing final", transcript({segment("1", "microphone", 0, "x", false)}), std::nullopt, std::nullopt,
         "Save finalized transcript text before analyzing meeting chapters."},
        {"256 requests", many(256, 150), 256, std::nullopt, ""},
        {"257 requests", many(257, 150), 256, std::nullopt,
         "This transcript needs more than 256 chapter-analysis requests. No text was submitted. Analyze a shorter "
         "recording."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(planMessage([&] { Planner::plan(c.transcript, c.budget, c.version); }), c.message) << c.label;
    // An accepted plan alone would not prove the limit was reached, so this confirms that it
    // really has 256 chunks.
    EXPECT_EQ(chunksOf(Planner::plan(many(256, 150), 256)).size(), 256u);
}

TEST(ChapterPlan, VersionOneByDefault) {
    const JSValue plan = Planner::plan(spoken({"one", "two"}));
    // Version 1 leaves the member out entirely, and its requests carry no context. Saved version 1
    // plans can be told apart by this absence.
    EXPECT_EQ(plan["analysisVersion"], nullptr);
    EXPECT_EQ(*plan["maximumRequestBytes"]->number(), 4000);
    ASSERT_EQ(chunksOf(plan).size(), 1u);
    EXPECT_EQ(
        requestOf(chunksOf(plan)[0]).compact(),
        R"({"schemaVersion":1,"locale":"en-US","segments":[{"reference":"s0","text":"one"},{"reference":"s1","text":"two"}]})");
}

TEST(ChapterPlan, ManyShortSegmentsFillRequestsByBytes) {
    // 128 one-letter pieces take 4,034 bytes, so the byte budget closes a
    // request before the piece limit can.
    const JSValue plan = Planner::plan(many(129, 1));
    ASSERT_EQ(chunksOf(plan).size(), 2u);
    // The two chunks together must hold each of the 129 pieces, so closing a request early loses
    // none.
    EXPECT_EQ(piecesOf(chunksOf(plan)[0]).size() + piecesOf(chunksOf(plan)[1]).size(), 129u);
    EXPECT_LE(piecesOf(chunksOf(plan)[0]).size(), 128u);
    EXPECT_LE(requestOf(chunksOf(plan)[0]).compact().size(), 4000u);
}

// The order of choices matters: a segment that does not fit the current request moves whole to a
// new one, and is cut only if it is too long for an empty one.
TEST(ChapterPlan, SplitsASegmentOnlyWhenItCannotFillAnEmptyRequest) {
    // 150 letters fit a 256-byte request alone, never beside another piece.
    const JSValue plan = Planner::plan(spoken({"short", std::string(150, 'b'), std::string(400, 'c'), "end"}), 256);
    std::vector<std::string> shape;
    for (const JSValue& chunk : chunksOf(plan)) {
        std::string pieces;
        // Writes each chunk as segment id and text range, such as 3:0-178, which makes the cuts
        // comparable as plain strings.
        for (const JSValue& reference : *chunk["references"]->array())
            pieces += *reference["segmentId"]->string() + ":" + JSNumber::string(*reference["textStart"]->number()) +
                      "-" + JSNumber::string(*reference["textEnd"]->number()) + " ";
        shape.push_back(pieces);
        EXPECT_LE(requestOf(chunk).compact().size(), 256u);
    }
    // An empty request has 256 - 50 - 28 = 178 bytes left for text, so the 400 letters need three
    // pieces. With one request each for the first two segments that makes five, as the last short
    // segment joins the final piece.
    ASSERT_EQ(shape.size(), 5u);
    EXPECT_EQ(shape[0], "1:0-5 ");
    EXPECT_EQ(shape[1], "2:0-150 ");
    // The long segment starts a request and each piece but its last fills one.
    EXPECT_EQ(shape[2].substr(0, 4), "3:0-");
    EXPECT_EQ(shape[4].substr(shape[4].size() - 6), "4:0-3 ");
}

// The context tail repeats text the previous request already held, so the model can see what came
// just before. The quotes and the emoji in the last segment bring escaping and multi-byte
// characters into the packing.
TEST(ChapterPlan, VersionTwoCarriesTheTailOfThePreviousRequest) {
    const std::string first = std::string(3000, 'a') + " " + std::string(1000, 'b');
    const JSValue value = spoken({first, "next part", "\"quoted\" \xF0\x9F\x98\x80 tail"});
    for (const std::int64_t budget : {768, 1500, 4000}) {
        const JSValue plan = Planner::plan(value, budget, "meeting-chapters-v2");
        EXPECT_EQ(*plan["analysisVersion"]->string(), "meeting-chapters-v2");
        const JSValue::Array& chunks = chunksOf(plan);
        ASSERT_GT(chunks.size(), 1u);
        EXPECT_TRUE(requestOf(chunks[0])["context"]->isNull());
        // A sixth of the budget, at most 480 bytes: 768 gives 128, 1500 gives 250, and 4000 would
        // give 666 but is held to 480.
        const std::size_t limit = static_cast<std::size_t>(std::min<std::int64_t>(budget / 6, 480));
        for (std::size_t index = 1; index < chunks.size(); ++index) {
            const JSValue& context = *requestOf(chunks[index])["context"];
            // The tail comes from the last piece of the previous chunk alone and does not reach
            // back into earlier pieces.
            const std::string& previous = *piecesOf(chunks[index - 1]).back()["text"]->string();
            const std::string& text = *context["text"]->string();
            EXPECT_TRUE(context["previousHeading"]->isNull());
            // The limit applies to the JSON form with its quotes and escapes, not to the bare
            // text.
            EXPECT_LE(context["text"]->compact().size(), limit);
            EXPECT_EQ(previous.substr(previous.size() - text.size()), text) << "a tail of the previous piece";
            // The planned tail must equal what the public function gives for the same piece and
            // budget, so both follow one rule.
            EXPECT_EQ(text, Planner::contextSuffix(previous, budget));
            // The heading filled in later still fits: 96 quotes take 194 bytes.
            JSObject filled = *requestOf(chunks[index]).object();
            filled.set("context", JSValue(JSObject{{"text", *context["text"]},
                                                   {"previousHeading", JSValue(std::string(96, '"'))}}));
            EXPECT_LE(static_cast<std::int64_t>(JSValue(filled).compact().size()), budget);
        }
    }
}

TEST(ChapterContextSuffix, TakesTheLongestTailOfWholeScalars) {
    EXPECT_EQ(Planner::contextSuffix("abc", 4000), "abc");
    // An empty text has no tail to give and is refused rather than returned as an empty context.
    EXPECT_EQ(planMessage([] { Planner::contextSuffix("", 4000); }),
              "Invalid meeting chapter data. No chapter changes were accepted.");
    // 768 / 6 = 128 bytes of JSON: the quotes plus 126 letters.
    EXPECT_EQ(Planner::contextSuffix(std::string(300, 'x'), 768), std::string(126, 'x'));
    // Here the cap of 480 applies, not 4000 / 6 = 666; less the two quotes, 478 letters remain.
    EXPECT_EQ(Planner::contextSuffix(std::string(1000, 'x'), 4000).size(), 478u);
    // An emoji of four bytes is kept whole or left out; a quote costs two bytes.
    EXPECT_EQ(Planner::contextSuffix("a\xF0\x9F\x98\x80" + std::string(123, 'x'), 768), std::string(123, 'x'));
    // Each quote is escaped to two bytes, so 63 of them use all 126 and no letter before them
    // fits.
    EXPECT_EQ(Planner::contextSuffix(std::string(10, 'a') + std::string(63, '"'), 768), std::string(63, '"'));
}

// The evidence passages of a plan, cited as a saved attempt holds them.
std::vector<JSValue> passagesOf(const JSValue& plan, const JSValue& revision = JSValue()) {
    std::vector<JSValue> passages;
    for (const JSValue& chunk : chunksOf(plan)) {
        const JSValue::Array& pieces = piecesOf(chunk);
        const JSValue::Array& references = *chunk["references"]->array();
        // The two lists run in parallel: entry number n describes piece number n of the same
        // chunk.
        for (std::size_t at = 0; at < references.size(); ++at) {
            JSObject passage = *references[at].object();
            passage.set("text", *pieces[at]["text"]);
            passage.set("chunkId", *chunk["id"]);
            passage.set("transcriptSha256", JSValue(std::string(64, 'a')));
            // Null and empty revisions are both left out, following the rule that only a truthy
            // revision is part of a passage.
            if (revision.string() != nullptr && !revision.string()->empty())
                passage.set("transcriptRevisionId", revision);
            passages.emplace_back(std::move(passage));
        }
    }
    return passages;
}

// Builds just the members this comparison is given to work with. By default nothing is unsectioned
// and there are no gaps, so the chapters must then cite the entire plan.
JSValue savedAttempt(const JSValue& plan, JSValue::Array chapters, JSValue::Array unsectioned = {},
                     JSValue::Array gaps = {}, const JSValue& revision = JSValue()) {
    JSObject attempt{{"transcriptSha256", JSValue(std::string(64, 'a'))},
                     {"progress", JSValue(JSObject{{"totalChunks", JSValue(chunksOf(plan).size())}})},
                     {"chapters", JSValue(std::move(chapters))},
                     {"unsectionedPassages", JSValue(std::move(unsectioned))},
                     {"coverage", JSValue(JSObject{{"gaps", JSValue(std::move(gaps))}})}};
    // Unlike in passagesOf, an empty revision is still written here. The revision test relies on
    // this to give an attempt an empty revision while its passages have none.
    if (!revision.isNull()) attempt.set("transcriptRevisionId", revision);
    return JSValue(std::move(attempt));
}

JSValue chapter(JSValue::Array evidence) { return JSValue(JSObject{{"evidence", JSValue(std::move(evidence))}}); }

// Chapters, unsectioned passages and gaps together must account for the plan exactly: nothing
// missing, nothing twice, and nothing altered.
TEST(ChapterCoverage, EveryPlannedPassageCitedOnceInOrder) {
    // Four passages over two chunks of two.
    const JSValue plan = Planner::plan(
        spoken({std::string(100, 'a'), std::string(100, 'b'), std::string(100, 'c'), std::string(100, 'd')}), 320);
    // Two pieces of 100 letters take 307 bytes with the surrounding JSON, and a third would take
    // 436, so 320 bytes hold exactly two.
    ASSERT_EQ(chunksOf(plan).size(), 2u);
    const std::vector<JSValue> p = passagesOf(plan);
    ASSERT_EQ(p.size(), 4u);
    // A gap names its chunk and lists the passages of that chunk, so unanswered text still counts
    // as accounted for.
    const JSValue gapOfSecondChunk =
        JSValue(JSObject{{"chunkId", JSValue("c1")}, {"evidence", JSValue(JSValue::Array{p[2], p[3]})}});
    JSValue changedText = p[1];
    changedText.object()->set("text", JSValue("bbb"));
    JSValue changedEnd = p[1];
    changedEnd.object()->set("textEnd", JSValue(99));
    // Members the plan does not know are tolerated in a saved passage, in contrast to the changed
    // members around it.
    JSValue extraMember = p[1];
    extraMember.object()->set("note", JSValue("kept"));
    JSValue otherDigest = p[1];
    otherDigest.object()->set("transcriptSha256", JSValue(std::string(64, 'f')));
    // The same digits, but as a string. The comparison goes by JSON type too, so this must not
    // match the number.
    JSValue textualStart = p[1];
    textualStart.object()->set("startMs", JSValue(p[1]["startMs"]->compact()));
    JSValue incomplete = plan;
    incomplete.object()->set("inputStatus", JSValue("incomplete"));

    struct Case {
        const char* label;
        JSValue attempt;
        const JSValue* plan;
        bool matches;
    };
    // Citing each passage once is not enough. A chapter with passages 0 and 2 fails even when 1 is
    // unsectioned, because a chapter must be an unbroken run. Chapters must follow the transcript,
    // unsectioned passages must be in order, and an empty chapter is refused. In the last row
    // passage 3 belongs to c1 but is listed in a gap of c0.
    const Case cases[] = {
        {"two chapters", savedAttempt(plan, {chapter({p[0], p[1]}), chapter({p[2], p[3]})}), &plan, true},
        {"unsectioned and a gap", savedAttempt(plan, {chapter({p[1]})}, {p[0]}, {gapOfSecondChunk}), &plan, true},
        {"an extra member of the saved passage", savedAttempt(plan, {chapter({p[0], extraMember, p[2], p[3]})}), &plan,
         true},
        {"incomplete plan", savedAttempt(plan, {chapter({p[0], p[1], p[2], p[3]})}), &incomplete, false},
        {"other chunk count",
         JSValue(savedAttempt(plan, {chapter({p[0], p[1], p[2], p[3]})})
                     .object()
                     ->setting("progress", json(R"({"totalChunks":3})"))),
         &plan, false},
        {"a passage cited twice", savedAttempt(plan, {chapter({p[0], p[1]}), chapter({p[2], p[3]})}, {p[0]}), &plan,
         false},
        {"a passage never cited", savedAttempt(plan, {chapter({p[0], p[1], p[2]})}), &plan, false},
        {"a chapter skipping a number", savedAttempt(plan, {chapter({p[0], p[2]}), chapter({p[3]})}, {p[1]}), &plan,
         false},
        {"chapters out of order", savedAttempt(plan, {chapter({p[2], p[3]}), chapter({p[0], p[1]})}), &plan, false},
        {"an empty chapter", savedAttempt(plan, {chapter({p[0], p[1], p[2], p[3]}), chapter({})}), &plan, false},
        {"other text", savedAttempt(plan, {chapter({p[0], changedText, p[2], p[3]})}), &plan, false},
        {"other end", savedAttempt(plan, {chapter({p[0], changedEnd, p[2], p[3]})}), &plan, false},
        {"other digest", savedAttempt(plan, {chapter({p[0], otherDigest, p[2], p[3]})}), &plan, false},
        {"a start written as text", savedAttempt(plan, {chapter({p[0], textualStart, p[2], p[3]})}), &plan, false},
        {"unsectioned out of order", savedAttempt(plan, {chapter({p[2], p[3]})}, {p[1], p[0]}), &plan, false},
        {"gap passage of another chunk",
         savedAttempt(plan, {chapter({p[0], p[1], p[2]})}, {},
                      {JSValue(JSObject{{"chunkId", JSValue("c0")}, {"evidence", JSValue(JSValue::Array{p[3]})}})}),
         &plan, false},
    };
    for (const Case& c : cases) EXPECT_EQ(Planner::sourceCoverageMatches(c.attempt, *c.plan), c.matches) << c.label;
}

// When the attempt names a revision, its passages must carry it as well, so passages saved without
// one do not match. This ties the evidence to the revision it was cited from.
TEST(ChapterCoverage, RevisionJoinsThePassagesOnlyWhenTruthy) {
    const JSValue plan = Planner::plan(spoken({"one"}));
    const JSValue revision("0f1c2a52-9d3e-4c1b-8f00-123456789abc");
    const std::vector<JSValue> with = passagesOf(plan, revision);
    const std::vector<JSValue> without = passagesOf(plan);
    EXPECT_TRUE(Planner::sourceCoverageMatches(savedAttempt(plan, {chapter({with[0]})}, {}, {}, revision), plan));
    EXPECT_FALSE(Planner::sourceCoverageMatches(savedAttempt(plan, {chapter({without[0]})}, {}, {}, revision), plan));
    // An empty revision text is not truthy: the passage needs none.
    EXPECT_TRUE(Planner::sourceCoverageMatches(savedAttempt(plan, {chapter({without[0]})}, {}, {}, JSValue("")), plan));
}

// Every member in its place, whether the segment has all of them or lacks
// some; the entry never shares a later change with another entry.
TEST(ChapterPlan, ReferenceEntriesListWhatTheSegmentHas) {
    // The first row gives the members in another order to show that the entry has an order of its
    // own. Absent members are left out, null ones are kept as null, and the segment's text is not
    // copied into the entry.
    const struct {
        const char* segment;
        const char* entry;
    } cases[] = {
        {R"({"text":"a","endMs":9,"startMs":1,"source":"microphone","id":"x"})",
         R"({"reference":"s1","source":"microphone","segmentId":"x","startMs":1,"endMs":9,"textStart":0,"textEnd":4})"},
        {R"({"id":"x","source":"microphone","startMs":1})",
         R"({"reference":"s1","source":"microphone","segmentId":"x","startMs":1,"textStart":0,"textEnd":4})"},
        {R"({"id":null,"source":"system-audio","startMs":1,"endMs":null})",
         R"({"reference":"s1","source":"system-audio","segmentId":null,"startMs":1,"endMs":null,"textStart":0,"textEnd":4})"},
        {R"({})", R"({"reference":"s1","textStart":0,"textEnd":4})"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.segment);
        const JSValue segment = JSValue::parse(row.segment);
        JSValue entry = TranscriptRequestPacking::referenceEntry(*segment.object(), "s1", 0, 4);
        EXPECT_EQ(entry.compact(), row.entry);
        // Built from the same segment before the first entry is changed. If the two shared
        // storage, the extra member would show up here as well.
        const JSValue other = TranscriptRequestPacking::referenceEntry(*segment.object(), "s1", 0, 4);
        entry.object()->set("extra", JSValue(1));
        EXPECT_EQ(other.compact(), row.entry);
    }
    // A piece carries just the reference and the text sent in the request; the position stays in
    // the reference entry under the same reference.
    JSValue piece = TranscriptRequestPacking::piece("s1", "text");
    EXPECT_EQ(piece.compact(), R"({"reference":"s1","text":"text"})");
}

}  // namespace chapter_planner_tests
}  // namespace orvane
