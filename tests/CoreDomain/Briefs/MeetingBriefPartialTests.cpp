/*
 * Checks what can be shown of a brief while some transcript chunks have no result yet. Step
 * records go to Planning::projectPartial together with the planned number of chunks. It returns
 * nothing, or a merged extraction with the completed chunk numbers and a count of the facts left
 * out. The first tests cover which ids and step lists are accepted, the last one the limits on how
 * much is merged and in what order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Generation/BriefFixtures.hpp"

namespace orvane {
namespace partial_tests {

using namespace orvane::testing;
namespace Planning = MeetingBriefPlanning;

JSValue step(std::string id, std::optional<JSValue> extractionValue, std::string status = "completed",
             std::string kind = "extract") {
    return JSObject{{"kind", JSValue(std::move(kind))},
                    {"id", JSValue(std::move(id))},
                    {"status", JSValue(std::move(status))},
                    {"extraction", std::move(extractionValue)}};
}

JSValue oneFact(std::string text, std::string reference = "S1") {
    return extraction(arrayOf({fact(std::move(text), {std::move(reference)})}));
}

// Shortens a result to its chunk numbers and omitted count, as in "[2] 0", or to "none" when there
// is no projection, so one string describes a whole case.
std::string projected(const JSValue& total, JSValue::Array steps) {
    const JSValue list(std::move(steps));
    const std::optional<JSValue> result = Planning::projectPartial(&total, &list);
    if (!result) return "none";
    return (*result)["completedChunkNumbers"]->compact() + " " + (*result)["omittedFactCount"]->compact();
}

// Numbers run from 1 to 99 without a leading zero, and the entire id has to match, case included.
TEST(MeetingBriefPartial, ChunkNumbers) {
    EXPECT_EQ(Planning::chunkNumber("chunk-1"), 1);
    EXPECT_EQ(Planning::chunkNumber("chunk-99"), 99);
    for (const char* id :
         {"chunk-0", "chunk-01", "chunk-100", "Chunk-1", "chunk-", "chunk-1a", "chunk--1", "synthesis-1"})
        EXPECT_EQ(Planning::chunkNumber(id), std::nullopt) << id;
}

TEST(MeetingBriefPartial, ConsistencyOfSteps) {
    const JSValue done = oneFact("Done");
    struct Case {
        const char* name;
        JSValue total;
        JSValue::Array steps;
        std::string expected;
    };
    // The total must be a whole number from 1 to 64. Extract steps have to follow each other
    // without a gap and stay within the total, or the whole projection is refused, even if an
    // earlier chunk is usable; synthesis steps are passed over. A failed, running or pending chunk
    // keeps its place in the sequence but adds nothing, and so does a completed one whose
    // extraction is empty or null.
    const std::vector<Case> cases{
        {"total 0", JSValue(0), {step("chunk-1", done)}, "none"},
        {"total 65", JSValue(65), {step("chunk-1", done)}, "none"},
        {"total 2.5", JSValue(2.5), {step("chunk-1", done)}, "none"},
        {"total as text", JSValue("3"), {step("chunk-1", done)}, "none"},
        {"total null", JSValue(), {step("chunk-1", done)}, "none"},
        {"a gap",
         JSValue(3),
         {step("chunk-1", done), step("synthesis-1", done, "completed", "synthesize"), step("chunk-3", done)},
         "none"},
        {"synthesis between",
         JSValue(3),
         {step("chunk-1", done, "failed"), step("synthesis-1", done, "completed", "synthesize"), step("chunk-2", done),
          step("chunk-3", std::nullopt, "pending")},
         "[2] 0"},
        {"past the total",
         JSValue(2),
         {step("chunk-1", done, "failed"), step("chunk-2", done, "failed"), step("chunk-3", done)},
         "none"},
        {"empty extraction", JSValue(2), {step("chunk-1", JSValue("")), step("chunk-2", JSValue())}, "none"},
        {"only the second counts", JSValue(2), {step("chunk-1", JSValue("")), step("chunk-2", done)}, "[2] 0"},
        {"nothing completed", JSValue(1), {step("chunk-1", done, "running")}, "none"},
        {"no steps", JSValue(1), {}, "none"},
        {"64 chunks", JSValue(64), {step("chunk-1", done)}, "[1] 0"},
    };
    for (const Case& c : cases) EXPECT_EQ(projected(c.total, c.steps), c.expected) << c.name;
    EXPECT_EQ(Planning::projectPartial(nullptr, nullptr), std::nullopt);
}

TEST(MeetingBriefPartial, BoundsAndReferences) {
    // 20 summary facts: 16 kept, 4 omitted; the other sections still fill.
    JSValue::Array summary;
    for (int i = 0; i < 20; ++i) summary.push_back(fact("S" + std::to_string(i), {"S" + std::to_string(i % 3 + 1)}));
    const JSValue first = extraction(JSValue(summary), arrayOf({fact("Decided", {"S9"})}));
    const JSValue total(2);
    // The limit of 16 counts across chunks: chunk 1 fills the summary alone, so the only fact of
    // chunk 2 is left out.
    const JSValue list(JSValue::Array{step("chunk-1", first), step("chunk-2", oneFact("Later", "S4"))});
    const std::optional<JSValue> result = Planning::projectPartial(&total, &list);
    ASSERT_TRUE(result);
    const JSValue& merged = *(*result)["extraction"];
    EXPECT_EQ(merged["summary"]->array()->size(), 16u);
    EXPECT_EQ(merged["decisions"]->array()->size(), 1u);
    EXPECT_EQ((*result)["omittedFactCount"]->compact(), "5");  // 4 of chunk 1, and chunk 2's summary fact
    EXPECT_EQ((*result)["totalChunks"]->compact(), "2");
    // Chunk 2 is still listed as completed although none of its facts were kept.
    EXPECT_EQ((*result)["completedChunkNumbers"]->compact(), "[1,2]");

    // 48 kept: everything after is omitted, however short.
    JSValue::Array steps;
    // Each chunk brings 16 + 16 + 16 + 1 = 49 facts. The first three sections of chunk 1 use up
    // the 48, so even its single fact in the fourth section is left out.
    for (int chunk = 1; chunk <= 4; ++chunk)
        steps.push_back(step("chunk-" + std::to_string(chunk),
                             extraction(facts(16), facts(16), facts(16, true), arrayOf({fact("q", {"S1"})}))));
    EXPECT_EQ(projected(JSValue(4), steps), "[1,2,3,4] 148");  // 48 kept of 196

    // Bytes: 16 summary and 11 decisions of 2,400 bytes make 64,800; the
    // twelfth would cross 65,536, a short one after it still fits.
    std::string euros;
    // The euro sign takes three bytes in UTF-8, so 800 of them make 2,400. The 29 facts built here
    // stay under the limit of 48 and the 13 decisions under 16, so bytes alone decide.
    for (int i = 0; i < 800; ++i) euros += "\xE2\x82\xAC";
    JSValue::Array longSummary;
    JSValue::Array longDecisions;
    for (int i = 0; i < 16; ++i) longSummary.push_back(fact(euros, {"S1"}));
    for (int i = 0; i < 12; ++i) longDecisions.push_back(fact(euros, {"S2"}));
    longDecisions.push_back(fact("short", {"S3"}));
    const JSValue heavy = extraction(JSValue(longSummary), JSValue(longDecisions));
    const JSValue one(1);
    const JSValue heavySteps(JSValue::Array{step("chunk-1", heavy)});
    const std::optional<JSValue> bounded = Planning::projectPartial(&one, &heavySteps);
    ASSERT_TRUE(bounded);
    const JSValue::Array& decisions = *(*(*bounded)["extraction"])["decisions"]->array();
    // Eleven long decisions and the short one: 64,800 + 5 bytes still fits, so passing over one
    // fact doesn't end the merge.
    ASSERT_EQ(decisions.size(), 12u);
    EXPECT_EQ(decisions.back()["text"]->compact(), R"("short")");
    EXPECT_EQ((*bounded)["omittedFactCount"]->compact(), "1");

    // References only from kept facts, first seen first.
    JSValue::Array ordered;
    // S5 is used before S2 so that first-seen order differs from sorted order. These 16 fill the
    // section, and the S7 fact after them is dropped together with its reference.
    for (int i = 0; i < 16; ++i) ordered.push_back(fact("f", {i < 8 ? "S5" : "S2"}));
    ordered.push_back(fact("dropped", {"S7"}));
    const JSValue refSteps(
        JSValue::Array{step("chunk-1", extraction(JSValue(ordered), arrayOf({fact("d", {"S1", "S2"})})))});
    const std::optional<JSValue> cited = Planning::projectPartial(&one, &refSteps);
    ASSERT_TRUE(cited);
    EXPECT_EQ((*cited)["extraction"]->compact().find("S7"), std::string::npos);
    const std::string text = (*cited)["extraction"]->compact();
    EXPECT_LT(text.find("S5"), text.find("S2"));
}

}  // namespace partial_tests
}  // namespace orvane
