/*
 * Checks that chapter requests and model results are validated with exact refusal codes, and that
 * the chapter results of a plan's chunks are assembled into one list of chapters. Requests and
 * results are built as JSON text, parsed, and handed to the validators. The assembly tests first
 * plan a transcript into chunks, then pair one answer with each chunk id. Later chunks depend on
 * earlier answers, since in version 2 the last open heading travels into the next request. The
 * references used in the answers are read back from the plan, so they match whatever the planner
 * handed out.
 */
#include <gtest/gtest.h>

#include "AnalysisRequestFixtures.hpp"
#include "CoreDomain/Analysis/MeetingChapterAnalysis.hpp"
#include "CoreDomain/Analysis/MeetingChapterPlanner.hpp"
#include "CoreDomain/Analysis/MeetingTopicAnalysis.hpp"

namespace orvane {
namespace chapter_analysis_tests {

using namespace analysis_request_fixtures;
namespace Chapter = MeetingChapterAnalysis;

// Version 1 requests are refused with the topic analysis wording, not with
// Chapter::invalidMessage, so this text has to match the topic rules exactly.
constexpr const char* kTopicMessage = "Invalid meeting topic data. No topic changes were accepted.";

// Both arguments are spliced in as raw JSON, so a caller can pass null, an empty array or a
// wrongly shaped object. The default has three segments, s0 to s2.
std::string v2Request(
    const std::string& context,
    const std::string& segments =
        R"([{"reference":"s0","text":"a"},{"reference":"s1","text":"b"},{"reference":"s2","text":"c"}])") {
    return R"({"schemaVersion":2,"locale":"en-US","segments":)" + segments + R"(,"context":)" + context + "}";
}

// The text goes between quotes without escaping, so a quote inside it must arrive already escaped.
// The heading is raw JSON and brings its own quotes, which lets a case pass null or the number 3.
std::string contextOf(const std::string& text, const std::string& heading = "null") {
    return R"({"text":")" + text + R"(","previousHeading":)" + heading + "}";
}

// Version 1 must normalize exactly as the topic analysis does, even when the members arrive in
// another order. It also refuses a context member that is present but null, because that member
// belongs to version 2.
TEST(ChapterRequest, VersionOneByTheTopicRulesVersionTwoWithItsContext) {
    const JSValue v1 = json(R"({"locale":"en-US","schemaVersion":1,"segments":[{"text":"a","reference":"s0"}]})");
    EXPECT_EQ(Chapter::validateRequest(v1).compact(), MeetingTopicAnalysis::validateRequest(v1).compact());
    EXPECT_EQ(
        messageOf([] {
            Chapter::validateRequest(json(
                R"({"schemaVersion":1,"locale":"en-US","segments":[{"reference":"s0","text":"a"}],"context":null})"));
        }),
        kTopicMessage);
    // 478 letters and two quotes make 480 bytes of JSON text.
    EXPECT_EQ(codeOf([] { Chapter::validateRequest(json(v2Request(contextOf(std::string(478, 'x'))))); }), "");
    // One letter more gives 479 + 2 = 481 bytes, just over the limit.
    EXPECT_EQ(codeOf([] { Chapter::validateRequest(json(v2Request(contextOf(std::string(479, 'x'))))); }),
              "invalid_shape");
    // An escaped quote costs two bytes: 239 + 2 + 2 = 243, well under the limit.
    EXPECT_EQ(codeOf([] { Chapter::validateRequest(json(v2Request(contextOf(std::string(239, 'x') + "\\\"")))); }), "");
    // The two texts are treated differently: runs of spaces in the heading collapse to one, while
    // the context text keeps its spaces, as it is a literal tail of the transcript.
    const JSValue normalized =
        Chapter::validateRequest(json(v2Request(contextOf("  spaced  text ", R"("Budget   Review")"))));
    EXPECT_EQ((*normalized["context"]).compact(), R"({"text":"  spaced  text ","previousHeading":"Budget Review"})");
    // The long-segment row is refused for its size. The JSON around the text takes 93 bytes, so
    // 3915 letters make a request of 4008 bytes, above the planner's ceiling of 4000. The row
    // without a context member shows that version 2 needs the member even when its value would be
    // null.
    const std::pair<std::string, const char*> refusals[] = {
        {v2Request("null", "[]"), "-"},
        {v2Request(contextOf("")), "invalid_shape"},
        {v2Request(R"({"text":"x"})"), "invalid_shape"},
        {v2Request(contextOf("x", "3")), "invalid_heading"},
        {v2Request(contextOf("x", R"("a [b]")")), "invalid_heading"},
        {R"({"schemaVersion":3,"locale":"en-US","segments":[],"context":null})", "invalid_shape"},
        {R"({"schemaVersion":2,"locale":"en-US","segments":[{"reference":"s0","text":"a"}]})", "invalid_shape"},
        {v2Request("null", R"([{"reference":"s0","text":")" + std::string(3915, 'a') + R"("}])"), "invalid_shape"},
        {"[]", "invalid_shape"},
    };
    // A structured binding cannot be captured directly by a lambda in C++17, hence the
    // init-capture of request. The failure output is cut to 120 characters because one row is
    // about 4000 long.
    for (const auto& [request, code] : refusals)
        EXPECT_EQ(codeOf([&, &request = request] { Chapter::validateRequest(json(request)); }), code)
            << request.substr(0, 120);
}

// Ends in a comma with the object still open, so the caller must append at least one member and
// the closing brace.
std::string identity(int version) {
    return R"({"schemaVersion":)" + std::to_string(version) +
           R"(,"task":"meeting-chapters","providerId":"apple-foundation-models","processingLocation":"on-device","useCase":"general","grounding":"source-boundaries","durationMs":2,)";
}

// A completed result; chapters as (heading, start reference).
std::string chapters(int version, std::vector<std::pair<std::string, std::string>> list,
                     std::optional<bool> continues = std::nullopt) {
    std::string items;
    for (const auto& [heading, start] : list)
        items += std::string(items.empty() ? "" : ",") + R"({"heading":")" + heading + R"(","startReference":")" +
                 start + "\"}";
    // Substance follows from the list: no chapters means not substantive. The contradictory
    // result, substantive with an empty list, therefore has to be written by hand in the table
    // below.
    std::string text = identity(version) + R"("status":"completed","isSubstantive":)" +
                       (list.empty() ? "false" : "true") + R"(,"chapters":[)" + items + "]";
    // Version 2 gets the flag in each result, false when the caller gives none. In version 1 the
    // argument is ignored, because the member is not allowed there.
    if (version == 2) text += R"(,"continuesPrevious":)" + std::string(continues.value_or(false) ? "true" : "false");
    return text + "}";
}

// Replaces the first occurrence. If the searched text is absent, find returns npos and replace
// throws std::out_of_range, so a case cannot pass on an unaltered result by accident.
std::string swapped(std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
}

// A result is judged against the request it answers: the versions must agree, the start references
// must be among its segments, and a continuation needs a previous heading in its context. That is
// why the same result can be accepted for one request and refused for another.
TEST(ChapterResult, ChecksAndCodes) {
    const JSValue v1 = json(
        R"({"schemaVersion":1,"locale":"en-US","segments":[{"reference":"s0","text":"a"},{"reference":"s1","text":"b"},{"reference":"s2","text":"c"}]})");
    const JSValue v2 = json(v2Request(contextOf("x")));
    // Differs from v2 in the previous heading alone, so a pair of cases can show that continuing
    // depends on it.
    const JSValue v2WithHeading = json(v2Request(contextOf("x", R"("Budget")")));
    struct Case {
        const char* label;
        std::string result;
        const JSValue* request;
        const char* code;  // "" accepted
    };
    // Some rows break two rules and so pin which check wins. Five chapters also repeat the start
    // s2, yet the shape refusal is reported, not the order one. Starts must strictly increase, so
    // the same start twice is out of order. Continuing without chapters is refused even though a
    // previous heading exists.
    const Case cases[] = {
        {"not substantive, no chapters", chapters(1, {}), &v1, ""},
        {"substantive without chapters", identity(1) + R"("status":"completed","isSubstantive":true,"chapters":[]})",
         &v1, "invalid_shape"},
        {"five chapters", chapters(1, {{"A", "s0"}, {"B", "s1"}, {"C", "s2"}, {"D", "s2"}, {"E", "s2"}}), &v1,
         "invalid_shape"},
        {"version 1 starting later", chapters(1, {{"A", "s1"}}), &v1, "first_reference_not_first"},
        {"version 2 starting later", chapters(2, {{"A", "s1"}}), &v2, ""},
        {"same start twice", chapters(1, {{"A", "s0"}, {"B", "s0"}}), &v1, "out_of_order_reference"},
        {"earlier start", chapters(2, {{"A", "s2"}, {"B", "s1"}}), &v2, "out_of_order_reference"},
        {"unknown start", chapters(1, {{"A", "s9"}}), &v1, "unknown_reference"},
        {"heading with a link", chapters(1, {{"see http://x", "s0"}}), &v1, "invalid_heading"},
        {"continuing without a previous heading", chapters(2, {{"A", "s0"}}, true), &v2, "invalid_continuation"},
        {"not continuing without a previous heading", chapters(2, {{"A", "s0"}}, false), &v2, ""},
        {"continuing a previous heading", chapters(2, {{"A", "s0"}}, true), &v2WithHeading, ""},
        {"continuing without substance", chapters(2, {}, true), &v2WithHeading, "invalid_continuation"},
        {"continuation missing in version 2",
         swapped(chapters(1, {{"A", "s0"}}), R"("schemaVersion":1)", R"("schemaVersion":2)"), &v2, "invalid_shape"},
        {"continuation in version 1", chapters(1, {{"A", "s0"}}).insert(1, R"("continuesPrevious":false,)"), &v1,
         "invalid_shape"},
        {"schema of the other version", chapters(1, {{"A", "s0"}}), &v2, "invalid_identity"},
        {"other task", swapped(chapters(1, {{"A", "s0"}}), "meeting-chapters", "meeting-topics"), &v1,
         "invalid_identity"},
        {"failed with a code", identity(1) + R"("status":"failed","code":"generation_refusal"})", &v1, ""},
        {"failed with a bad code", identity(1) + R"("status":"failed","code":"Bad"})", &v1, "invalid_shape"},
        {"failed with chapters", identity(1) + R"("status":"failed","code":"x","chapters":[]})", &v1, "invalid_shape"},
    };
    for (const Case& c : cases) {
        const std::optional<Refusal> refusal = refusalOf([&] { Chapter::parseResult(json(c.result), *c.request); });
        if (*c.code == 0) {
            EXPECT_FALSE(refusal) << c.label;
        } else {
            // The whole refusal is compared, message and last field included, not just the code.
            // The outer parentheses keep the commas inside the braces from splitting the macro's
            // arguments.
            EXPECT_EQ(refusal, (Refusal{std::string(Chapter::invalidMessage), c.code, false})) << c.label;
        }
    }
    // The parsed result is rebuilt in a set member order: continuesPrevious moves ahead of
    // chapters, although the input has it last, and the spaces in the heading collapse.
    EXPECT_EQ(
        Chapter::parseResult(json(chapters(2, {{"Budget   Review", "s1"}}, false)), v2).compact(),
        identity(2) +
            R"("status":"completed","isSubstantive":true,"continuesPrevious":false,"chapters":[{"heading":"Budget Review","startReference":"s1"}]})");
}

// Segments of 30 letters: three a request at 256 bytes in version 1.
JSValue thirtyLetterSegments(std::size_t count) {
    // Three pieces of 58 bytes, two commas and 50 bytes of surrounding JSON make 226 bytes; a
    // fourth would make 285. Each segment has its own letter, so a passage can be recognized by
    // its text. Keep the count at 26 or less to stay within the lowercase letters.
    JSValue::Array segments;
    for (std::size_t index = 0; index < count; ++index)
        segments.push_back(segment(std::to_string(index), "microphone", static_cast<double>(index * 1000),
                                   std::string(30, static_cast<char>('a' + index))));
    return transcript(std::move(segments));
}

// Reads the references from the planned request, so the tests do not depend on how the planner
// numbers them.
std::vector<std::string> referencesOf(const JSValue& plan, std::size_t chunk) {
    std::vector<std::string> references;
    for (const JSValue& piece : *(*(*plan["chunks"]->array())[chunk]["request"])["segments"]->array())
        references.push_back(*piece["reference"]->string());
    return references;
}

// The id must be the one the plan gave the chunk, here c0, c1 and so on, since answers are matched
// to chunks by id.
JSValue outcome(std::size_t chunk, const std::string& result) {
    return JSValue(JSObject{{"chunkId", JSValue("c" + std::to_string(chunk))}, {"result", json(result)}});
}

std::vector<std::string> headings(const JSValue& assembly) {
    std::vector<std::string> list;
    for (const JSValue& chapter : *assembly["chapters"]->array()) list.push_back(*chapter["heading"]->string());
    return list;
}

// Nine segments fall into chunks 0-2, 3-5 and 6-8. In version 1 there is no continuation flag, so
// the heading at a chunk border decides whether two chapters are one; the first spelling is kept.
TEST(ChapterAssembly, MergesAHeadingThatDiffersOnlyInCaseButNotAfterAnEmptyChunk) {
    const JSValue plan = MeetingChapterPlanner::plan(thirtyLetterSegments(9), 256);
    ASSERT_EQ(plan["chunks"]->array()->size(), 3u);
    const auto r = [&](std::size_t chunk) { return referencesOf(plan, chunk); };
    const JSValue merged = Chapter::assemble(plan,
                                             {outcome(0, chapters(1, {{"Budget", r(0)[0]}})),
                                              outcome(1, chapters(1, {{"BUDGET", r(1)[0]}, {"Hiring", r(1)[2]}})),
                                              outcome(2, chapters(1, {{"hiring", r(2)[0]}}))},
                                             false);
    EXPECT_EQ(headings(merged), (std::vector<std::string>{"Budget", "Hiring"}));
    const JSValue& first = (*merged["chapters"]->array())[0];
    EXPECT_EQ(*first["startMs"]->number(), 0);
    // Budget covers segments 0 to 2 from the first chunk and 3 and 4 from the second, as Hiring
    // starts at segment 5. Segment 4 starts at 4000 and ends at 4500, and the five passages are
    // the evidence counted next.
    EXPECT_EQ(*first["endMs"]->number(), 4500) << "the merged chapter takes the later end";
    EXPECT_EQ(first["evidence"]->array()->size(), 5u);
    EXPECT_EQ(*(*first["evidence"]->array())[3]["chunkId"]->string(), "c1");
    EXPECT_EQ(
        (*merged["coverage"]).compact(),
        R"({"totalChunks":3,"completedChunks":3,"totalPassages":9,"chapteredPassages":9,"unsectionedPassages":0})");
    // A null pointer means the member is absent, which differs from a member holding JSON null. A
    // complete assembly has no gaps member at all.
    EXPECT_EQ(merged["gaps"], nullptr);

    // The middle chunk was answered but has no chapters, so its three passages become unsectioned.
    // They lie between the two headings and keep them apart, though the headings differ only in
    // case.
    const JSValue separated =
        Chapter::assemble(plan,
                          {outcome(0, chapters(1, {{"Budget", r(0)[0]}})), outcome(1, chapters(1, {})),
                           outcome(2, chapters(1, {{"budget", r(2)[0]}}))},
                          false);
    EXPECT_EQ(headings(separated), (std::vector<std::string>{"Budget", "budget"}));
    EXPECT_EQ(separated["unsectioned"]->array()->size(), 3u);
}

// A version 2 answer may start after the first piece when the beginning fits no chapter. Those
// leading passages must be kept as unsectioned instead of being lost or added to the earlier
// chapter.
TEST(ChapterAssembly, AVersionTwoChapterStartingLaterLeavesItsLeadUnsectioned) {
    const JSValue plan = MeetingChapterPlanner::plan(thirtyLetterSegments(24), 768, "meeting-chapters-v2");
    ASSERT_GE(plan["chunks"]->array()->size(), 2u);
    const auto r = [&](std::size_t chunk) { return referencesOf(plan, chunk); };
    std::vector<JSValue> outcomes = {outcome(0, chapters(2, {{"Intro", r(0)[0]}}))};
    // The second request carries the open heading.
    const JSValue second = Chapter::prepareRequest(plan, 1, outcomes, false);
    EXPECT_EQ(*(*second["context"])["previousHeading"]->string(), "Intro");
    // The heading repeats, but the flag is false and the start is the third piece. So pieces 0 and
    // 1 stay unsectioned and a second chapter named Intro begins.
    outcomes.push_back(outcome(1, chapters(2, {{"Intro", r(1)[2]}}, false)));
    for (std::size_t chunk = 2; chunk < plan["chunks"]->array()->size(); ++chunk)
        outcomes.push_back(outcome(chunk, chapters(2, {{"Intro", r(chunk)[0]}}, true)));
    const JSValue assembly = Chapter::assemble(plan, outcomes, false);
    ASSERT_GE(headings(assembly).size(), 2u);
    EXPECT_EQ(headings(assembly).size(), 2u) << "later chunks continue the second chapter";
    ASSERT_EQ(assembly["unsectioned"]->array()->size(), 2u);
    EXPECT_EQ(*(*assembly["unsectioned"]->array())[0]["reference"]->string(), r(1)[0]);
    EXPECT_EQ(*(*(*assembly["chapters"]->array())[1]["evidence"]->array())[0]["reference"]->string(), r(1)[2]);
}

// The last argument allows chunks without an answer. Here chunk 1 has none, which affects both the
// request for chunk 2 and the final assembly.
TEST(ChapterAssembly, APartialAttemptReportsTheMissingChunkAsAGap) {
    const JSValue plan = MeetingChapterPlanner::plan(thirtyLetterSegments(24), 768, "meeting-chapters-v2");
    ASSERT_EQ(plan["chunks"]->array()->size(), 3u);
    const auto r = [&](std::size_t chunk) { return referencesOf(plan, chunk); };
    std::vector<JSValue> outcomes = {outcome(0, chapters(2, {{"Intro", r(0)[0]}}))};
    const JSValue third = Chapter::prepareRequest(plan, 2, outcomes, true);
    EXPECT_TRUE(third["context"]->isNull()) << "asked without context after a chunk without an answer";
    // Without that permission the same missing answer is an error, so a strict run cannot skip a
    // chunk.
    EXPECT_EQ(codeOf([&] { Chapter::prepareRequest(plan, 2, outcomes, false); }), "invalid_shape");
    // Continuing would need a previous heading, which the third request lacks.
    EXPECT_EQ(codeOf([&] {
                  Chapter::assemble(plan, {outcomes[0], outcome(2, chapters(2, {{"Intro", r(2)[0]}}, true))}, true);
              }),
              "invalid_continuation");
    // The same heading in another case does not join across the gap, because the text between the
    // two chapters is unknown to both.
    outcomes.push_back(outcome(2, chapters(2, {{"intro", r(2)[0]}}, false)));
    const JSValue assembly = Chapter::assemble(plan, outcomes, true);
    EXPECT_EQ(headings(assembly), (std::vector<std::string>{"Intro", "intro"}));
    ASSERT_EQ(assembly["gaps"]->array()->size(), 1u);
    const JSValue& gap = (*assembly["gaps"]->array())[0];
    EXPECT_EQ(*gap["chunkId"]->string(), "c1");
    EXPECT_EQ(gap["evidence"]->array()->size(), r(1).size());
    EXPECT_EQ(*(*gap["evidence"]->array())[0]["chunkId"]->string(), "c1");
    // The first segment of chunk 1 has the index r(0).size(), and the letter is 'a' plus the
    // index. This holds because no segment here is split.
    EXPECT_EQ(*(*gap["evidence"]->array())[0]["text"]->string(), std::string(30, 'a' + r(0).size()));
    EXPECT_EQ(*(*assembly["coverage"])["missingPassages"]->number(), static_cast<double>(r(1).size()));
    EXPECT_EQ(*(*assembly["coverage"])["completedChunks"]->number(), 2);
}

// Each case changes one thing in inputs that are otherwise good. All must fail with the same code,
// whether assembling or preparing a request.
TEST(ChapterAssembly, RefusesInconsistentPlansAndOutcomes) {
    const JSValue plan = MeetingChapterPlanner::plan(thirtyLetterSegments(9), 256);
    const auto r = [&](std::size_t chunk) { return referencesOf(plan, chunk); };
    const std::vector<JSValue> complete = {outcome(0, chapters(1, {{"A", r(0)[0]}})),
                                           outcome(1, chapters(1, {{"B", r(1)[0]}})),
                                           outcome(2, chapters(1, {{"C", r(2)[0]}}))};
    // The change must stay in this copy: the last check still expects the original plan to be
    // accepted.
    JSValue incomplete = plan;
    incomplete.object()->set("inputStatus", JSValue("incomplete"));
    JSValue tooMany = plan;
    JSValue::Array chunks;
    // One chunk more than the 256 requests the planner allows.
    for (int index = 0; index < 257; ++index) chunks.push_back((*plan["chunks"]->array())[0]);
    tooMany.object()->set("chunks", JSValue(chunks));
    // The number of answers equals the number of chunks, so a plain count would not notice that c0
    // is there twice and c1 is missing.
    const std::vector<JSValue> repeated = {complete[0], complete[0], complete[2]};
    const std::pair<const char*, std::function<void()>> refusals[] = {
        {"input incomplete", [&] { Chapter::assemble(incomplete, complete, false); }},
        {"257 chunks", [&] { Chapter::assemble(tooMany, complete, true); }},
        {"no chunks", [&] { Chapter::assemble(json(R"({"inputStatus":"completed","chunks":[]})"), {}, true); }},
        {"a missing outcome",
         [&] {
             Chapter::assemble(plan, {complete[0], complete[1]}, false);
         }},
        {"a repeated chunk id", [&] { Chapter::assemble(plan, repeated, false); }},
        {"a repeated chunk id before a request",
         [&] {
             // Two answers are what chunk 2 needs by number, but they must belong to chunks 0 and
             // 1.
             Chapter::prepareRequest(plan, 2, {complete[0], complete[0]}, false);
         }},
        {"an unknown chunk id",
         [&] {
             Chapter::assemble(plan, {complete[0], complete[1], outcome(5, "{}")}, false);
         }},
        {"an outcome of a later chunk", [&] { Chapter::prepareRequest(plan, 1, {complete[1]}, false); }},
        {"an outcome for chunk 0", [&] { Chapter::prepareRequest(plan, 0, {complete[0]}, true); }},
        {"a failed outcome",
         [&] {
             // A failed result is valid for parseResult, yet it brings no chapters, so a full
             // assembly cannot use it.
             Chapter::assemble(
                 plan, {complete[0], outcome(1, identity(1) + R"("status":"failed","code":"x"})"), complete[2]}, false);
         }},
        {"a chunk index out of range", [&] { Chapter::prepareRequest(plan, 3, complete, false); }},
    };
    for (const auto& [label, call] : refusals) EXPECT_EQ(codeOf(call), "invalid_shape") << label;
    // The control case: with nothing changed the inputs are accepted, so the refusals above come
    // from the changes.
    EXPECT_EQ(codeOf([&] { Chapter::assemble(plan, complete, false); }), "");
}

}  // namespace chapter_analysis_tests
}  // namespace orvane
