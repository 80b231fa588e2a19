/*
 * Checks the validator for stored provisional speaker names, and the truthiness test beside it. A
 * valid record is built as JSON text or changed member by member, then passed by pointer to the
 * parser, which either returns a rebuilt value in its own key order or throws Invalid. The rules
 * tie members together: the support count to the number of exchanges and the conflict count to the
 * conflicts listed. A row that changes one of a linked pair therefore often has to change the
 * other for its intended rule to be the one tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "CoreDomain/SpeakerAttribution/SpeakerProvisionalNames.hpp"
#include "support/SpeakerFixtures.hpp"

namespace orvane {
namespace {

// Written in the key order the parser produces, because one test compares the rebuilt anchor with
// this exact text.
const std::string provisionalAnchorA =
    R"({"source":"microphone","segmentId":"s1","startMs":0,"endMs":500,"textRange":{"start":0,"end":5}})";
// Has no text range, so the valid record also shows that the range is optional. Its times, 600 to
// 900, are the ones the anchor rows further down change.
const std::string provisionalAnchorB = R"({"source":"system-audio","segmentId":"s2","startMs":600,"endMs":900})";
// Pairs the two anchors as an address and its response, the unit that evidence lists are made of.
const std::string provisionalExchange =
    R"({"address":)" + provisionalAnchorA + R"(,"response":)" + provisionalAnchorB + "}";

// A valid name with the members shuffled; `extra` is spliced in before "name".
std::string provisionalName(const std::string& extra = "", const std::string& support = "2",
                            const std::string& conflicts = R"("conflicts":[],"conflictCount":0)") {
    // The evidence holds the same exchange twice, matching the default support of 2; identical
    // exchanges are accepted. The members are deliberately out of the parser's order. Text passed
    // as `extra` must end with a comma, because "name" follows it directly.
    return R"({"evidence":[)" + provisionalExchange + "," + provisionalExchange + R"(],)" + conflicts +
           R"(,"uncertainty":[],"supportCount":)" + support +
           R"(,"transcriptSha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)" + extra +
           R"("name":"Dana","attemptId":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","policyVersion":"corroborated-turns-v1"})";
}

// The parser builds a new value instead of handing back its input, so equal records get equal key
// order however they were first written.
TEST(SpeakerProvisionalNamesParse, RebuildsInItsOwnOrder) {
    const JSValue input =
        JSValue::parse(provisionalName(R"("transcriptRevisionId":"3f2504e0-4f89-41d3-9a0c-0305e82c3302",)"));
    const JSValue parsed = SpeakerProvisionalNames::parse(&input);
    EXPECT_EQ(
        parsed.object()->keys(),
        (std::vector<std::string>{"policyVersion", "attemptId", "transcriptRevisionId", "transcriptSha256", "name",
                                  "supportCount", "conflictCount", "uncertainty", "evidence", "conflicts"}));
    // Reordering also reaches nested objects: both the anchor's keys and the start and end of its
    // text range arrive reversed and leave in order.
    const JSValue reversed = JSValue::parse(
        R"({"textRange":{"end":5,"start":0},"endMs":500,"startMs":0,"segmentId":"s1","source":"microphone"})");
    EXPECT_EQ(SpeakerProvisionalNames::evidenceAnchor(&reversed).compact(), provisionalAnchorA);
    // A missing revision id stays missing; it is not filled in as null, which the parser would
    // itself refuse.
    const JSValue withoutRevision = JSValue::parse(provisionalName());
    EXPECT_FALSE(SpeakerProvisionalNames::parse(&withoutRevision).object()->has("transcriptRevisionId"));
}

TEST(SpeakerProvisionalNamesParse, RefusesBrokenRecords) {
    // A conflict with a saved name carries no exchanges and still weighs 1 in the conflict count.
    const std::string savedName = R"({"kind":"saved-name","name":"Dana","speakerId":"x","evidence":[]})";
    // A conflict with exchanges weighs as many as it lists, here 2.
    const std::string differentSpeaker = R"({"kind":"different-speaker","name":"Dana","speakerId":"y","evidence":[)" +
                                         provisionalExchange + "," + provisionalExchange + "]}";
    struct Case {
        const char* name;
        std::string json;
        bool accepted;
    };
    // Support must be a whole number from 2 to 100000: 1, 100001, 2.5 and the text "2" fail, and
    // 100000 itself passes. The conflict count must equal the summed weights, so a saved name (1)
    // with a different speaker (2) needs 3, and a lone saved name with a count of 0 is refused.
    // The last row fails because its response starts and ends at 4 ms, and an anchor must have
    // some length.
    const std::vector<Case> cases = {
        {"null", "null", false},
        {"an extra key", provisionalName(R"("occurrenceStartMs":1,)"), false},
        {"revision id null", provisionalName(R"("transcriptRevisionId":null,)"), false},
        {"support 1", provisionalName("", "1"), false},
        {"support 100001", provisionalName("", "100001"), false},
        {"support 2.5", provisionalName("", "2.5"), false},
        {"support as text", provisionalName("", R"("2")"), false},
        {"support 100000", provisionalName("", "100000"), true},
        {"conflict weights add up",
         provisionalName("", "2", R"("conflicts":[)" + savedName + "," + differentSpeaker + R"(],"conflictCount":3)"),
         true},
        {"conflict weights differ", provisionalName("", "2", R"("conflicts":[)" + savedName + R"(],"conflictCount":0)"),
         false},
        {"saved-name with evidence",
         provisionalName("", "2",
                         R"("conflicts":[{"kind":"saved-name","name":"Dana","speakerId":"x","evidence":[)" +
                             provisionalExchange + R"(]}],"conflictCount":1)"),
         false},
        {"anchor of zero length",
         provisionalName(
             "", "2",
             R"("conflicts":[{"kind":"self-address","name":"Dana","speakerId":"x","evidence":[{"address":)" +
                 provisionalAnchorB +
                 R"(,"response":{"source":"microphone","segmentId":"s","startMs":4,"endMs":4}}]}],"conflictCount":1)"),
         false},
    };
    for (const Case& c : cases) {
        const JSValue value = JSValue::parse(c.json);
        if (c.accepted) {
            EXPECT_NO_THROW(SpeakerProvisionalNames::parse(&value)) << c.name;
        } else {
            EXPECT_THROW(SpeakerProvisionalNames::parse(&value), SpeakerProvisionalNames::Invalid) << c.name;
        }
    }
    // A null pointer stands for an absent value and is refused with the same Invalid error as a
    // JSON null.
    EXPECT_THROW(SpeakerProvisionalNames::parse(nullptr), SpeakerProvisionalNames::Invalid);
}

// Starts each row from one valid parsed record and changes single members, so that a refusal can
// be traced to the changed rule.
TEST(SpeakerProvisionalNamesParse, EachMemberByItsRule) {
    using speaker_fixtures::edited;
    const JSValue valid = JSValue::parse(provisionalName());
    const JSValue exchange = JSValue::parse(provisionalExchange);
    // Repeats one item n times, which suits the length limits because equal entries are not
    // refused in evidence or conflicts.
    const auto array = [](std::size_t n, const JSValue& item) { return JSValue(JSValue::Array(n, item)); };
    const auto kinds = [](std::vector<std::string> list) {
        JSValue::Array out;
        for (std::string& kind : list) out.emplace_back(std::move(kind));
        return JSValue(std::move(out));
    };
    // Unlike a saved name, a different name has to bring the exchanges in which it was heard.
    const JSValue differentName =
        JSValue::parse(R"({"kind":"different-name","name":"Dan","speakerId":"x","evidence":[]})");
    const JSValue savedName = JSValue::parse(R"({"kind":"saved-name","name":"Dana","speakerId":"x","evidence":[]})");
    // Puts the path to the first exchange's response in front of the given path, so a row names
    // just the anchor member it changes. That anchor runs from 600 to 900 ms, which is why an end
    // of 600 leaves it empty.
    const auto anchorEdited = [&](const std::vector<speaker_fixtures::Step>& path, std::optional<JSValue> value) {
        std::vector<speaker_fixtures::Step> full = {"evidence", 0, "response"};
        full.insert(full.end(), path.begin(), path.end());
        return edited(valid, full, std::move(value));
    };
    // The count is raised to 9 along with the list, so the two agree and the length of the list is
    // what gets refused.
    const auto nineConflicts = edited(edited(valid, {"conflicts"}, array(9, savedName)), {"conflictCount"}, JSValue(9));
    struct Case {
        const char* name;
        JSValue value;
        bool accepted;
    };
    // Evidence takes two or three exchanges, and support may not be below their number: three with
    // support 2 fail, three with support 3 pass, and four fail even with support 4. Uncertainty
    // takes five different known kinds, without repeats. Eight conflicts are the most accepted.
    // Support given as 2.0 passes because its value is whole. A text range of 4 to 17 is accepted
    // on an anchor that had none, while 4 to 4 is empty and refused.
    const std::vector<Case> cases = {
        {"as written", valid, true},
        {"without conflicts", edited(valid, {"conflicts"}, std::nullopt), false},
        {"conflictCount 25", edited(valid, {"conflictCount"}, JSValue(25)), false},
        {"support 2.0", edited(valid, {"supportCount"}, JSValue(2.0)), true},
        {"support 2^53", edited(valid, {"supportCount"}, JSValue(9007199254740992.0)), false},
        {"six uncertainties",
         edited(valid, {"uncertainty"},
                kinds({"unassigned-speech", "overlapping-speech", "intervening-speech", "acoustic-boundary",
                       "multiple-possible-speakers", "unassigned-speech"})),
         false},
        {"a repeated uncertainty", edited(valid, {"uncertainty"}, kinds({"acoustic-boundary", "acoustic-boundary"})),
         false},
        {"an unknown uncertainty", edited(valid, {"uncertainty"}, kinds({"background-noise"})), false},
        {"five different uncertainties",
         edited(valid, {"uncertainty"},
                kinds({"unassigned-speech", "overlapping-speech", "intervening-speech", "acoustic-boundary",
                       "multiple-possible-speakers"})),
         true},
        {"one exchange", edited(valid, {"evidence"}, array(1, exchange)), false},
        {"four exchanges", edited(edited(valid, {"evidence"}, array(4, exchange)), {"supportCount"}, JSValue(4)),
         false},
        {"three exchanges with support 2", edited(valid, {"evidence"}, array(3, exchange)), false},
        {"three exchanges with support 3",
         edited(edited(valid, {"evidence"}, array(3, exchange)), {"supportCount"}, JSValue(3)), true},
        {"nine conflicts", nineConflicts, false},
        {"eight conflicts", edited(edited(valid, {"conflicts"}, array(8, savedName)), {"conflictCount"}, JSValue(8)),
         true},
        {"a different name without evidence", edited(valid, {"conflicts"}, array(1, differentName)), false},
        {"an anchor starting before zero", anchorEdited({"startMs"}, JSValue(-1)), false},
        {"an anchor ending where it starts", anchorEdited({"endMs"}, JSValue(600)), false},
        {"an anchor of an unknown source", anchorEdited({"source"}, JSValue("phone")), false},
        {"an anchor with an extra key", anchorEdited({"speakerId"}, JSValue("x")), false},
        {"an empty text range", anchorEdited({"textRange"}, JSValue::parse(R"({"start":4,"end":4})")), false},
        {"a text range", anchorEdited({"textRange"}, JSValue::parse(R"({"start":4,"end":17})")), true},
    };
    for (const Case& c : cases) {
        if (c.accepted) {
            EXPECT_NO_THROW(SpeakerProvisionalNames::parse(&c.value)) << c.name;
        } else {
            EXPECT_THROW(SpeakerProvisionalNames::parse(&c.value), SpeakerProvisionalNames::Invalid) << c.name;
        }
    }
}

// Fixes the JavaScript rule for what counts as false, which differs from a C++ reading in which an
// empty container might be taken for nothing.
TEST(SpeakerProvisionalNamesTruthiness, FollowsJavaScript) {
    // Null, false, both zeros, NaN and the empty string are false. The string "0" is true although
    // the number 0 is not, and empty arrays and objects are true as well.
    const std::vector<std::pair<JSValue, bool>> cases = {
        {JSValue(nullptr), false},
        {JSValue(false), false},
        {JSValue(0), false},
        {JSValue(-0.0), false},
        {JSValue(std::nan("")), false},
        {JSValue(""), false},
        {JSValue("0"), true},
        {JSValue(JSValue::Array{}), true},
        {JSValue(JSObject{}), true},
        {JSValue(true), true},
        {JSValue(-1), true},
    };
    // The printed value names the failing row, as these rows have no name of their own.
    for (const auto& [value, truthy] : cases)
        EXPECT_EQ(SpeakerProvisionalNames::isTruthy(&value), truthy) << value.compact();
    // A null pointer means the member is absent and counts as false, like undefined in JavaScript.
    EXPECT_FALSE(SpeakerProvisionalNames::isTruthy(nullptr));
}

}  // namespace
}  // namespace orvane
