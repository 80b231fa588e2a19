/*
 * Feeds broken model answers to Output::repair and checks what comes back: the rebuilt value, the
 * counts of kept and dropped facts, one hint and the malformed flag. The rebuilt value then goes
 * to Output::validateOutput with the same reference IDs, so the two must agree on limits and
 * shape. Two tables of named cases pin exact results, one test isolates the byte budget, and the
 * last one runs 400 generated answers through the same pair of calls.
 */
#include <gtest/gtest.h>

#include <random>

#include "BriefFixtures.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"

namespace orvane {
namespace {

using namespace orvane::testing;
namespace Output = MeetingBriefOutput;

// The table compares these with repair.hint as whole strings, so a change of wording in the repair
// has to be made here too.
constexpr const char* keysHint = "use only the keys the shape shows";
constexpr const char* listHint = "summary, decisions, actionItems and openQuestions must each be a list";
constexpr const char* sizeHint = "each list holds at most 16 facts";
constexpr const char* factHint = "each fact must be an object with text and references";
constexpr const char* textHint = "every fact needs plain single-line text of at most 800 characters";
constexpr const char* budgetHint = "keep the answer brief, with at most 48 facts in all";
constexpr const char* attributionHint = "owner and deadline must each be null or text of at most 160 characters";

// The example is the first ID of the section: with references S4 and S5 the hint ends in S4. With
// an empty reference list the expected example is still S1.
std::string outsideHint(const std::string& example) {
    return "references must be IDs of passages in this section, such as " + example;
}
std::string noReferenceHint(const std::string& example) {
    return "every fact needs 1 to 8 references to passages in this section, such as " + example;
}

// Sets the given top-level members on the default extraction() value, so a case spells out just
// the section it is about.
JSValue withKeys(std::initializer_list<std::pair<std::string_view, JSValue>> members) {
    JSValue value = extraction();
    for (const auto& [key, member] : members) value.object()->set(key, member);
    return value;
}

// Dereferences repair.value unchecked, so the caller has to assert that a value exists first.
JSValue summaryOf(const Output::Repair& repair) { return *(*repair.value)["summary"]; }

TEST(MeetingBriefRepair, Table) {
    const auto refs = referenceList(10);
    struct Case {
        const char* name;
        JSValue answer;
        std::vector<std::string> references;
        std::int64_t kept;
        // Counts lost facts, not lost references: a fact citing S11 and S2 loses S11 but stays,
        // giving kept 1, dropped 0 and still a hint.
        std::int64_t dropped;
        std::optional<std::string> hint;
        // A section of the wrong type, such as text in place of a list, sets this. A null section
        // does not and simply becomes an empty list.
        bool malformed;
        // std::nullopt skips the summary check, as for the array answer and the cases with many
        // facts, where the counts matter.
        std::optional<std::string> summary;  // the rebuilt summary, compact
    };
    JSValue extraKey = extraction(arrayOf({fact("A", {"S1"})}));
    extraKey.object()->set("notes", JSValue("x"));
    // Carries two faults, a fact without text and an unknown top-level key. One hint is reported,
    // and the case expects the one about keys while the fact still counts as dropped.
    JSValue extraKeyAndNoText = extraction(arrayOf({JSValue::obj({{"references", arrayOf({JSValue("S1")})}})}));
    extraKeyAndNoText.object()->set("notes", JSValue("x"));

    JSValue::Array tenIds;
    for (const auto& id : refs) tenIds.emplace_back(id);
    // All ten IDs are allowed, yet a fact holds at most 8, so S1 to S8 stay and S9 and S10 go
    // without a hint.
    const JSValue tenCited = JSValue::obj({{"text", JSValue("A")}, {"references", JSValue(tenIds)}});

    // Repairs that lose nothing of substance expect no hint: "[S1]; (S2) S1" becomes S1, S2, and
    // the run of CR, LF and tab before "third" becomes one space. U+0007 and U+200B vanish without
    // leaving a space, so the text reads "abc". Size limits sit one step past the edge: 801
    // characters, 17 facts in a list, and 16 + 16 + 16 + 1 = 49 facts, where each list is within
    // its own limit and the total of 48 costs one fact.
    const Case cases[] = {
        {"an array", arrayOf({}), refs, 0, 0, "the answer must be one JSON object", false, std::nullopt},
        {"extra top-level key", extraKey, refs, 1, 0, keysHint, false, R"([{"text":"A","references":["S1"]}])"},
        {"summary as text", withKeys({{"summary", JSValue("A")}}), refs, 0, 0, listHint, true, "[]"},
        {"summary null", withKeys({{"summary", JSValue(nullptr)}}), refs, 0, 0, std::nullopt, false, "[]"},
        {"references as one text",
         extraction(arrayOf({JSValue::obj({{"text", JSValue("A")}, {"references", JSValue("S1, S2")}})})), refs, 1, 0,
         std::nullopt, false, R"([{"text":"A","references":["S1","S2"]}])"},
        {"bracketed, repeated",
         extraction(arrayOf({JSValue::obj({{"text", JSValue("A")}, {"references", JSValue("[S1]; (S2) S1")}})})), refs,
         1, 0, std::nullopt, false, R"([{"text":"A","references":["S1","S2"]}])"},
        {"ten allowed ids", extraction(arrayOf({tenCited})), refs, 1, 0, std::nullopt, false,
         R"([{"text":"A","references":["S1","S2","S3","S4","S5","S6","S7","S8"]}])"},
        {"only outside ids",
         extraction(arrayOf({fact("A", {"S11", "S12"})})),
         {"S4", "S5"},
         0,
         1,
         outsideHint("S4"),
         false,
         "[]"},
        {"one outside id among good ones", extraction(arrayOf({fact("A", {"S11", "S2"})})), refs, 1, 0,
         outsideHint("S1"), false, R"([{"text":"A","references":["S2"]}])"},
        {"references not text",
         extraction(arrayOf({JSValue::obj({{"text", JSValue("A")}, {"references", JSValue(3)}})})), refs, 0, 1,
         noReferenceHint("S1"), false, "[]"},
        {"three lines and a tab", extraction(arrayOf({fact("first\nsecond\r\n\tthird", {"S1"})})), refs, 1, 0,
         std::nullopt, false, R"([{"text":"first second third","references":["S1"]}])"},
        {"control and format removed", extraction(arrayOf({fact(" a\u0007b\u200Bc ", {"S1"})})), refs, 1, 0,
         std::nullopt, false, R"([{"text":"abc","references":["S1"]}])"},
        {"text too long", extraction(arrayOf({fact(std::string(801, 'x'), {"S1"})})), refs, 0, 1, textHint, false,
         "[]"},
        {"text not a string",
         extraction(arrayOf({JSValue::obj({{"text", JSValue(1)}, {"references", JSValue("S1")}})})), refs, 0, 1,
         textHint, false, "[]"},
        {"fact not an object", extraction(arrayOf({JSValue("A [S1]"), fact("B", {"S1"})})), refs, 1, 1, factHint, false,
         R"([{"text":"B","references":["S1"]}])"},
        {"fact with extra key",
         extraction(
             arrayOf({JSValue::obj({{"text", JSValue("A")}, {"references", JSValue("S1")}, {"why", JSValue(1)}})})),
         refs, 1, 0, keysHint, false, R"([{"text":"A","references":["S1"]}])"},
        {"17 summary facts", extraction(facts(17)), refs, 16, 1, sizeHint, false, std::nullopt},
        {"49 usable facts", extraction(facts(16), facts(16), facts(16, true), facts(1)), refs, 48, 1, budgetHint, false,
         std::nullopt},
        {"empty references list",
         extraction(arrayOf({fact("A", {"S1"}), fact("B", {"S2"})})),
         {},
         0,
         2,
         outsideHint("S1"),
         false,
         "[]"},
        {"extra key before a fact without text", extraKeyAndNoText, refs, 0, 1, keysHint, false, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto repair = Output::repair(c.answer, c.references);
        EXPECT_EQ(repair.kept, c.kept);
        EXPECT_EQ(repair.dropped, c.dropped);
        EXPECT_EQ(repair.hint, c.hint);
        EXPECT_EQ(repair.malformed, c.malformed);
        if (c.summary) {
            // Guards the dereference in summaryOf. A failed ASSERT leaves the whole test, so the
            // cases after it do not run.
            ASSERT_TRUE(repair.value);
            EXPECT_EQ(summaryOf(repair).compact(), *c.summary);
        }
        if (repair.value) {
            EXPECT_NO_THROW(Output::validateOutput(*repair.value, c.references, true));
        }
    }
}

TEST(MeetingBriefRepair, AttributionsAndTitle) {
    const auto refs = referenceList(3);
    // Attribution faults must not cost a fact: the 200-character owner is over 160 and becomes
    // null, " Friday " is trimmed, and a blank or absent owner becomes null, so all three facts
    // are kept. Three sections are left out to show that they come back as empty lists.
    const JSValue answer =
        JSValue::obj({{"suggestedTitle", JSValue(7)},
                      {"schemaVersion", JSValue("one")},
                      {"actionItems",
                       arrayOf({actionFact("Long owner", {"S1"}, JSValue(std::string(200, 'o')), JSValue(" Friday ")),
                                actionFact("Blank owner", {"S2"}, JSValue("   "), JSValue(nullptr)),
                                JSValue::obj({{"text", JSValue("No attribution")}, {"references", JSValue("S3")}})})}});
    const auto repair = Output::repair(answer, refs);
    EXPECT_EQ(repair.kept, 3);
    EXPECT_TRUE(repair.malformed);
    EXPECT_EQ(repair.hint, attributionHint);
    ASSERT_TRUE(repair.value);
    // Compares the full text, so key order counts as well: schemaVersion "one" is rewritten as 1
    // and comes first, while suggestedTitle moves to the end with its value 7 untouched.
    EXPECT_EQ(repair.value->compact(), R"({"schemaVersion":1,"summary":[],"decisions":[],"actionItems":[)"
                                       R"({"text":"Long owner","references":["S1"],"owner":null,"deadline":"Friday"},)"
                                       R"({"text":"Blank owner","references":["S2"],"owner":null,"deadline":null},)"
                                       R"({"text":"No attribution","references":["S3"],"owner":null,"deadline":null}],)"
                                       R"("openQuestions":[],"suggestedTitle":7})");
    // A title that is not text passes the strict check and is read as no title, which is why the
    // repair can leave the 7 in place.
    const auto validated = Output::validateOutput(*repair.value, refs, true);
    EXPECT_EQ(validated.suggestedTitle, std::nullopt);
}

TEST(MeetingBriefRepair, ByteBudgetDropsFactsThatDoNotFit) {
    // 40 facts of 1,600 bytes use 64,000 bytes; a 41st does not fit, a short one does.
    std::string wide;
    // U+00E9 takes two bytes in UTF-8, so 800 of them meet the limit of 800 characters exactly and
    // still weigh 1,600 bytes.
    for (int i = 0; i < 800; ++i) wide += "\u00e9";
    // The 41 wide facts are split 16 + 16 + 9 because a list holds at most 16. With the short one
    // that makes 42, below the total of 48, so nothing but the byte budget can drop a fact.
    JSValue::Array summary, decisions, questions;
    for (int i = 0; i < 16; ++i) summary.push_back(fact(wide, {"S1"}));
    for (int i = 0; i < 16; ++i) decisions.push_back(fact(wide, {"S1"}));
    for (int i = 0; i < 9; ++i) questions.push_back(fact(wide, {"S1"}));
    questions.push_back(fact("short", {"S1"}));
    const auto repair =
        Output::repair(extraction(JSValue(summary), JSValue(decisions), arrayOf({}), JSValue(questions)), {"S1"});
    // 40 wide facts plus the short one. The short fact stands after the one that does not fit, so
    // this also shows that the repair goes on after a drop.
    EXPECT_EQ(repair.kept, 41);
    EXPECT_EQ(repair.dropped, 1);
    EXPECT_EQ(repair.hint, budgetHint);
    EXPECT_NO_THROW(Output::validateOutput(*repair.value, {"S1"}, true));
}

// A generated table of broken answers: whatever survives the repair passes
// the strict check.
TEST(MeetingBriefRepair, EveryRebuiltValuePassesTheStrictCheck) {
    // The fixed seed makes a failure repeatable. The standard defines the output of mt19937, and
    // plain % avoids library distributions, whose results may differ between implementations. An
    // added or removed draw changes the answers generated after it.
    std::mt19937 random(20261216);
    const auto refs = referenceList(6);
    const std::vector<JSValue> texts = {JSValue("fine"),
                                        JSValue(" padded "),
                                        JSValue("two\nlines"),
                                        JSValue(""),
                                        JSValue(std::string(900, 'x')),
                                        JSValue(3),
                                        JSValue(nullptr),
                                        JSValue("\u2028"),
                                        JSValue("tab\there"),
                                        JSValue(std::string(400, ' ') + "y"),
                                        JSValue("\u00e9" + std::string(790, 'z'))};
    // The allowed IDs are S1 to S6, so S9 is outside. One list packs six IDs into a single text
    // and then repeats S1.
    const std::vector<JSValue> references = {
        JSValue("S1"),        JSValue("S1, S9"),
        JSValue("(S2);[S3]"), arrayOf({JSValue("S4"), JSValue(4)}),
        JSValue(nullptr),     arrayOf({JSValue("S1 S2 S3 S4 S5 S6"), JSValue("S1")}),
        JSValue("s1"),        JSValue("")};
    const std::vector<JSValue> attributions = {JSValue(nullptr), JSValue("Ana"), JSValue(std::string(170, 'a')),
                                               JSValue(false),   JSValue(" "),   JSValue("line\nbreak")};
    const auto pick = [&](const std::vector<JSValue>& from) { return from[random() % from.size()]; };
    const auto entry = [&](bool action) -> JSValue {
        switch (random() % 10) {
            case 0:
                return JSValue("not an object");
            case 1:
                return arrayOf({});
            default:
                break;
        }
        JSObject object;
        // A nonzero remainder sets the key, so text and references are each missing about once in
        // eight entries. Owner and deadline are drawn for action items alone.
        if (random() % 8) object.set("text", pick(texts));
        if (random() % 8) object.set("references", pick(references));
        if (action && random() % 4) object.set("owner", pick(attributions));
        if (action && random() % 4) object.set("deadline", pick(attributions));
        if (random() % 10 == 0) object.set("extra", JSValue(1));
        return JSValue(std::move(object));
    };
    // Three of eight draws give no list: nothing at all, null, or text. The other five build one.
    const auto section = [&](bool action) -> std::optional<JSValue> {
        switch (random() % 8) {
            case 0:
                return std::nullopt;
            case 1:
                return JSValue(nullptr);
            case 2:
                return JSValue("text");
            default:
                break;
        }
        JSValue::Array list;
        // Gives 0 to 23 entries, so empty lists and lists beyond the limit of 16 both occur.
        const int count = static_cast<int>(random() % 24);
        for (int i = 0; i < count; ++i) list.push_back(entry(action));
        return JSValue(std::move(list));
    };
    for (int round = 0; round < 400; ++round) {
        JSObject answer;
        if (random() % 2) answer.set("schemaVersion", JSValue(static_cast<int>(random() % 3)));
        answer.set("summary", section(false));
        answer.set("decisions", section(false));
        answer.set("actionItems", section(true));
        answer.set("openQuestions", section(false));
        if (random() % 3 == 0) answer.set("suggestedTitle", pick(texts));
        if (random() % 6 == 0) answer.set("unexpected", JSValue(true));
        const JSValue value(std::move(answer));
        const auto repair = Output::repair(value, refs);
        // The answer is an object in every round, however broken its members are, so a rebuilt
        // value is required each time.
        ASSERT_TRUE(repair.value);
        // Stops at the first failing round and prints the answer that caused it, which can then
        // become a named case in the table.
        ASSERT_NO_THROW(Output::validateOutput(*repair.value, refs, true)) << value.compact();
    }
}

}  // namespace
}  // namespace orvane
