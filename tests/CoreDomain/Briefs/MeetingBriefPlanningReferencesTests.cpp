/*
 * Checks the planning helpers that vet the source references of a synthesis request before it is
 * built. The faulty lists go through `refusal`, which turns the thrown provider error into its
 * text so that a table of cases can compare it. Accepted lists are checked for what the validator
 * returns, since it rebuilds the references instead of passing its input through. The key and
 * integer helpers are tested directly with absent, null and wrongly typed values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"

namespace orvane {
namespace {

namespace Planning = MeetingBriefPlanning;

// The defaults form a valid reference, so a case overrides just the field it wants to break.
JSValue reference(std::string id, std::string segmentId, std::string source = "microphone", double startMs = 0,
                  double endMs = 1000) {
    return JSValue::obj(
        {{"id", id}, {"segmentId", segmentId}, {"source", source}, {"startMs", startMs}, {"endMs", endMs}});
}

// Other exception types are not caught here and would fail the test. "accepted" means that the
// validator returned without throwing.
std::string refusal(const JSValue* value) {
    try {
        Planning::validateSourceReferences(value);
    } catch (const GenerationProviderError& error) {
        return error.message();
    }
    return "accepted";
}

TEST(MeetingBriefSourceReferences, SourceIds) {
    // The number runs from 1 to 50000 without leading zeros. S50001 and S99999 have an allowed
    // length and fail on range alone.
    for (const char* id : {"S1", "S9", "S10", "S50000", "S49999"}) EXPECT_TRUE(Planning::isSourceId(id)) << id;
    for (const char* id : {"S0", "S01", "S50001", "s1", "S", "S123456", "", "S1a", "S-1", "S99999", "T1"})
        EXPECT_FALSE(Planning::isSourceId(id)) << id;
}

TEST(MeetingBriefSourceReferences, RefusesFaultyLists) {
    // One character past the longest accepted segment id, which the accepted list below uses at
    // 200.
    const std::string longId(201, 'x');
    struct Case {
        const char* name;
        JSValue list;
    };
    // Seven days are 7 * 24 * 3,600,000 = 604,800,000 ms, so the end used here is one millisecond
    // too late.
    const std::vector<Case> cases{
        {"one passage under two ids", JSValue::Array{reference("S1", "a"), reference("S2", "a")}},
        {"repeated id", JSValue::Array{reference("S1", "a"), reference("S1", "b")}},
        {"end past seven days", JSValue::Array{reference("S1", "a", "microphone", 0, 604'800'001)}},
        {"end before start", JSValue::Array{reference("S1", "a", "microphone", 500, 499)}},
        {"negative start", JSValue::Array{reference("S1", "a", "microphone", -1, 10)}},
        {"segment id of 201 units", JSValue::Array{reference("S1", longId)}},
        {"empty segment id", JSValue::Array{reference("S1", "")}},
        {"control in segment id", JSValue::Array{reference("S1", "a\tb")}},
        {"other source", JSValue::Array{reference("S1", "a", "Microphone")}},
        {"bad source id", JSValue::Array{reference("S01", "a")}},
        {"element not an object", JSValue::Array{JSValue("S1")}},
        {"missing end",
         JSValue::Array{JSValue::obj({{"id", "S1"}, {"segmentId", "a"}, {"source", "microphone"}, {"startMs", 0}})}},
        {"null", JSValue()},
        {"object", JSValue::obj({{"id", "S1"}})},
    };
    // Every fault gives the same message, so the case name is what tells a failing row apart.
    for (const Case& c : cases) EXPECT_EQ(refusal(&c.list), "The synthesis source references are invalid.") << c.name;
    EXPECT_EQ(refusal(nullptr), "The synthesis source references are invalid.");

    // The same segment id under the two sources is two passages; the limits hold at their edges.
    const JSValue fine(JSValue::Array{reference("S1", std::string(200, 'x'), "microphone", 0, 604'800'000),
                                      reference("S2", std::string(200, 'x'), "system-audio", 7, 7)});
    // The second reference starts and ends at 7, so a passage of no length is accepted.
    EXPECT_EQ(refusal(&fine), "accepted");
    const JSValue empty(JSValue::Array{});
    EXPECT_TRUE(Planning::validateSourceReferences(&empty).empty());
}

TEST(MeetingBriefSourceReferences, RebuildsEachReferenceInItsOwnOrder) {
    // The keys are shuffled and one is unknown. The result drops the unknown key and prints the
    // others in a fixed order, while the list itself keeps S2 before S1.
    const JSValue list =
        JSValue::parse(R"([{"extra":true,"endMs":20,"startMs":10,"source":"system-audio","segmentId":"b","id":"S2"},)"
                       R"({"id":"S1","segmentId":"a","source":"microphone","startMs":0,"endMs":5}])");
    JSValue::Array valid = Planning::validateSourceReferences(&list);
    EXPECT_EQ(JSValue(valid).compact(),
              R"([{"id":"S2","segmentId":"b","source":"system-audio","startMs":10,"endMs":20},)"
              R"({"id":"S1","segmentId":"a","source":"microphone","startMs":0,"endMs":5}])");
}

TEST(MeetingBriefSourceReferences, KeysAndIntegers) {
    const JSValue microphone("microphone");
    const JSValue id("seg-1");
    const JSValue null;
    // An absent id and a null id must give one key, or the same segment could be counted twice.
    EXPECT_EQ(Planning::segmentKey(&microphone, nullptr), Planning::segmentKey(&microphone, &null));
    EXPECT_EQ(Planning::segmentKey(&microphone, nullptr), R"(["microphone",null])");
    EXPECT_EQ(Planning::segmentKey(&microphone, &id), R"(["microphone","seg-1"])");
    const JSValue number(7);
    const JSValue text("7");
    // The key is JSON text, so the number 7 prints without quotes and stays distinct from the
    // string "7".
    EXPECT_NE(Planning::segmentKey(&microphone, &number), Planning::segmentKey(&microphone, &text));

    struct Case {
        JSValue value;
        std::optional<std::int64_t> expected;
    };
    // The accepted range ends at 2^53 - 1 on both sides. From 2^53 on, a double can no longer hold
    // every integer, so 9007199254740992 is refused although it is whole.
    const std::vector<Case> cases{
        {JSValue(1.5), std::nullopt},
        {JSValue(9'007'199'254'740'992.0), std::nullopt},
        {JSValue(-9'007'199'254'740'992.0), std::nullopt},
        {JSValue(9'007'199'254'740'991.0), 9'007'199'254'740'991},
        {JSValue(-9'007'199'254'740'991.0), -9'007'199'254'740'991},
        {JSValue(0), 0},
        {JSValue("3"), std::nullopt},
        {JSValue(), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(Planning::integer(&c.value), c.expected) << c.value.compact();
    EXPECT_EQ(Planning::integer(nullptr), std::nullopt);
}

}  // namespace
}  // namespace orvane
