/*
 * Checks the rules of the category record directly on JSON values, without going through a store.
 * parseRecord decides whether a single record is well formed, checkUpdate whether a proposed
 * record may follow the current one, and override builds the next record from a chosen category.
 * Tables of named cases feed the first two, built by small helpers that take an attempt and change
 * one member of it. Evidence numbers its chunks from 0, while refused sections and gaps are
 * numbered from 1, and many coverage cases depend on that difference.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CoreDomain/Analysis/AnalysisFixtures.hpp"
#include "CoreDomain/Analysis/MeetingCategoriesRecords.hpp"

namespace orvane {
namespace {

using namespace analysis_fixtures;
using Records = MeetingCategoriesRecords;

const std::string categoryMeetingId = uuid(1);

// Sets the meeting and the attempts and leaves the versions and the override at the defaults of
// categoryRecord. Cases about those call categoryRecord themselves.
JSValue categoriesOf(JSValue::Array attempts) { return categoryRecord(categoryMeetingId, std::move(attempts)); }

// An incomplete attempt of 4 chunks: evidence for c0, chunk 3 refused, chunk 2 a gap.
JSValue partialAttempt(const std::string& id = uuid(10)) {
    // Evidence for c0 accounts for section 1, since evidence counts from 0 and sections from 1.
    JSValue attempt = categoryAttempt(id, "incomplete", 4, {{0, "planning"}}, "planning");
    // Section 3 is the chunk that evidence would call c2.
    attempt = with(attempt, "refusedSections", JSValue(JSValue::Array{section(3)}));
    // The gap at section 2 closes the hole between the evidence and the refusal, so sections 1 to
    // 3 are accounted for without a break. Section 4 is still open, which an incomplete attempt
    // may have.
    return with(attempt, "sectionGaps", gapsOf({section(2, "invalid_category_result")}));
}

// The planned number of chunks is the number of evidence entries, so the entries should run from 0
// without a hole. Evidence for c0 and c1, for example, gives a finished plan of 2 chunks.
JSValue completedAttempt(const std::string& id, std::initializer_list<std::pair<int, std::string_view>> evidence,
                         std::string_view category) {
    return categoryAttempt(id, "completed", static_cast<double>(evidence.size()), evidence, category);
}

// Feeds whole records to parseRecord and looks at whether they are accepted. The last argument
// tells a record read from disk from a proposed one: schema 1 passes when read and is refused when
// proposed.
TEST(MeetingCategoriesRecordsTest, RecordRules) {
    const JSValue schemaOne = json(R"({"schemaVersion":1,"meetingId":")" + categoryMeetingId +
                                   R"(","version":3,"override":null,"attempts":[]})");
    JSValue::Array many;
    // Ids run from uuid(100) to uuid(200) and the attempts are finished, so neither a repeated id
    // nor a second processing attempt can be the reason for the refusal. What is left is the count
    // of 101.
    for (int i = 0; i < 101; ++i) many.push_back(completedAttempt(uuid(100 + i), {{0, "planning"}}, "planning"));
    // Has no finish date. One such attempt may be in a record, and a copy with another id makes
    // the record invalid.
    const JSValue processing = categoryAttempt(uuid(10), "processing", 3, {});
    // Builds an override value. A null category is a choice of its own, the removal of the
    // category, and differs from an override that is null as a whole.
    const auto choice = [](JSValue category, std::string_view at) {
        return JSValue(JSObject{{"category", std::move(category)}, {"updatedAt", JSValue(at)}});
    };
    // The accepted starting point for the coverage cases. Taking out its gap leaves section 2,
    // which is c1, without an account.
    const JSValue incomplete = partialAttempt();
    struct Case {
        const char* name;
        JSValue record;
        // Passed on as the third argument of parseRecord, true for a record as it was stored.
        bool legacy;
        bool valid;
    };
    // A finished category follows from the evidence. Unclear entries are set aside, one remaining
    // category is the result, two or more give mixed, and none gives unclear: planning with
    // unclear stays planning, planning with interview becomes mixed. Once a section list is
    // present, even an empty one, the accounted sections must start at 1 and have no hole, so
    // evidence for c0 passes and evidence for c1 alone does not. Without such lists, evidence for
    // c4 and c2 of 5 chunks is accepted. The override version may equal the version, as 3 and 3,
    // but not exceed it.
    const std::vector<Case> cases = {
        {"empty record", Records::empty(categoryMeetingId), false, true},
        {"empty record read as stored", Records::empty(categoryMeetingId), true, true},
        {"another meeting", Records::empty(uuid(2)), false, false},
        {"schema 1 when read", schemaOne, true, true},
        {"schema 1 proposed", schemaOne, false, false},
        {"schema 1 with an override version", with(schemaOne, "overrideVersion", JSValue(3)), true, false},
        {"schema 2 without an override version",
         with(Records::empty(categoryMeetingId), "overrideVersion", std::nullopt), true, false},
        {"schema 3", with(Records::empty(categoryMeetingId), "schemaVersion", JSValue(3)), true, false},
        {"extra member", with(Records::empty(categoryMeetingId), "topics", JSValue(JSValue::Array{})), false, false},
        {"override version above version", categoryRecord(categoryMeetingId, {}, 2, 3), false, false},
        {"override version equal to version", categoryRecord(categoryMeetingId, {}, 3, 3), false, true},
        {"fractional version", categoryRecord(categoryMeetingId, {}, 2.5, 0), false, false},
        {"101 attempts", categoriesOf(many), false, false},
        {"two processing attempts", categoriesOf({processing, with(processing, "id", JSValue(uuid(11)))}), false,
         false},
        {"two attempts with one id",
         categoriesOf({completedAttempt(uuid(10), {{0, "planning"}}, "planning"), processing}), false, false},
        {"override removing the category",
         categoryRecord(categoryMeetingId, {}, 1, 1, choice(JSValue(nullptr), startedAt)), false, true},
        {"override with a category",
         categoryRecord(categoryMeetingId, {}, 1, 1, choice(JSValue("interview"), startedAt)), false, true},
        {"override with an unknown category",
         categoryRecord(categoryMeetingId, {}, 1, 1, choice(JSValue("standup"), startedAt)), false, false},
        {"override date without milliseconds",
         categoryRecord(categoryMeetingId, {}, 1, 1, choice(JSValue(nullptr), "2026-03-01T12:00:00Z")), false, false},
        {"override date with an offset",
         categoryRecord(categoryMeetingId, {}, 1, 1, choice(JSValue(nullptr), "2026-03-01T12:00:00.000+00:00")), false,
         false},
        {"override with an extra member",
         categoryRecord(categoryMeetingId, {}, 1, 1, with(choice(JSValue(nullptr), startedAt), "note", JSValue("x"))),
         false, false},
        {"completed: planning and unclear make planning",
         categoriesOf({completedAttempt(uuid(10), {{0, "planning"}, {1, "unclear"}}, "planning")}), false, true},
        {"completed: planning and interview make mixed",
         categoriesOf({completedAttempt(uuid(10), {{0, "planning"}, {1, "interview"}}, "mixed")}), false, true},
        {"completed: planning and interview are not planning",
         categoriesOf({completedAttempt(uuid(10), {{0, "planning"}, {1, "interview"}}, "planning")}), false, false},
        {"completed: only unclear makes unclear",
         categoriesOf({completedAttempt(uuid(10), {{0, "unclear"}}, "unclear")}), false, true},
        {"completed without a category",
         categoriesOf({with(completedAttempt(uuid(10), {{0, "unclear"}}, "unclear"), "category", JSValue(nullptr))}),
         false, false},
        {"completed with chunks left",
         categoriesOf({categoryAttempt(uuid(10), "completed", 2, {{0, "planning"}}, "planning")}), false, false},
        {"completed over an incomplete transcript",
         categoriesOf({categoryAttempt(uuid(10), "completed", 1, {{0, "planning"}}, "planning", "incomplete")}), false,
         false},
        {"completed with empty refusals",
         categoriesOf({with(completedAttempt(uuid(10), {{0, "planning"}}, "planning"), "refusedSections",
                            JSValue(JSValue::Array{}))}),
         false, false},
        {"incomplete: c0, refused 3, gap 2", categoriesOf({incomplete}), false, true},
        {"incomplete: c0 and refused 3 leave c1 uncovered",
         categoriesOf({with(incomplete, "sectionGaps", std::nullopt)}), false, false},
        {"refusal and gap for one chunk",
         categoriesOf({with(incomplete, "sectionGaps", gapsOf({section(3, "invalid_category_result")}))}), false,
         false},
        {"gap list empty", categoriesOf({with(incomplete, "sectionGaps", gapsOf({}))}), false, false},
        {"gap schema 2", categoriesOf({withAt(incomplete, {"sectionGaps", "schemaVersion"}, JSValue(2))}), false,
         false},
        {"gap with a refusal code",
         categoriesOf({with(incomplete, "sectionGaps", gapsOf({section(2, "generation_refusal")}))}), false, false},
        {"refusal with a gap code",
         categoriesOf(
             {with(incomplete, "refusedSections", JSValue(JSValue::Array{section(3, "invalid_response_json")}))}),
         false, false},
        {"empty refusals with evidence for c0",
         categoriesOf({with(categoryAttempt(uuid(10), "incomplete", 4, {{0, "planning"}}, "planning"),
                            "refusedSections", JSValue(JSValue::Array{}))}),
         false, true},
        {"empty refusals with evidence for c1 only",
         categoriesOf({with(categoryAttempt(uuid(10), "incomplete", 4, {{1, "planning"}}, "planning"),
                            "refusedSections", JSValue(JSValue::Array{}))}),
         false, false},
        {"without sections evidence may skip chunks",
         categoriesOf({categoryAttempt(uuid(10), "incomplete", 5, {{4, "planning"}, {2, "retrospective"}}, "mixed")}),
         false, true},
        {"evidence for one chunk twice",
         categoriesOf({categoryAttempt(uuid(10), "incomplete", 5, {{2, "planning"}, {2, "planning"}}, "planning")}),
         false, false},
        {"evidence beyond the plan",
         categoriesOf({categoryAttempt(uuid(10), "incomplete", 2, {{2, "planning"}}, "planning")}), false, false},
        {"evidence count differs from completed chunks",
         categoriesOf({withAt(categoryAttempt(uuid(10), "incomplete", 3, {{0, "planning"}}, "planning"),
                              {"progress", "completedChunks"}, JSValue(2))}),
         false, false},
        {"unclear evidence with a reference",
         categoriesOf(
             {with(categoryAttempt(uuid(10), "incomplete", 3, {{0, "planning"}}, "planning"), "evidence",
                   JSValue(JSValue::Array{with(categoryEvidence(0, "planning"), "category", JSValue("unclear"))}))}),
         false, false},
        {"planning evidence without references",
         categoriesOf(
             {with(categoryAttempt(uuid(10), "incomplete", 3, {{0, "planning"}}, "planning"), "evidence",
                   JSValue(JSValue::Array{with(categoryEvidence(0, "unclear"), "category", JSValue("planning"))}))}),
         false, false},
        {"refusal numbered 0",
         categoriesOf({with(categoryAttempt(uuid(10), "incomplete", 4, {}), "refusedSections",
                            JSValue(JSValue::Array{section(0)}))}),
         false, false},
        {"refusal numbered like the last chunk",
         categoriesOf({with(categoryAttempt(uuid(10), "incomplete", 1, {}), "refusedSections",
                            JSValue(JSValue::Array{section(1)}))}),
         false, true},
        {"refusals out of order",
         categoriesOf({with(categoryAttempt(uuid(10), "incomplete", 4, {}), "refusedSections",
                            JSValue(JSValue::Array{section(2), section(1)}))}),
         false, false},
        {"processing with a finish date", categoriesOf({with(processing, "finishedAt", JSValue(finishedAt))}), false,
         false},
        {"unknown analysis version",
         categoriesOf({with(processing, "analysisVersion", JSValue("meeting-categories-v2"))}), false, false},
    };
    for (const Case& c : cases) {
        // Refusals share one text, so the outcome does not tell which rule was broken. A new case
        // should break a single rule, or another rule may be what refuses it.
        EXPECT_EQ(recordOutcome([&] { Records::parseRecord(c.record, categoryMeetingId, c.legacy); }),
                  c.valid ? "" : "invalid")
            << c.name;
    }
}

// The compact text is compared, so the place of the added member is checked along with its value.
TEST(MeetingCategoriesRecordsTest, SchemaOneIsUpgradedWithTheOverrideVersionLast) {
    const JSValue stored = json(R"({"schemaVersion":1,"meetingId":")" + categoryMeetingId +
                                R"(","version":3,"override":null,"attempts":[]})");
    // The override version becomes 3, the stored version, and the schema number becomes 2. The
    // version itself stays at 3 because reading is not a save.
    EXPECT_EQ(Records::parseRecord(stored, categoryMeetingId, true).compact(),
              R"({"schemaVersion":2,"meetingId":")" + categoryMeetingId +
                  R"(","version":3,"override":null,"attempts":[],"overrideVersion":3})");
}

// Compares a current record with a proposed one through checkUpdate. The rules protect what is
// already recorded: finished attempts stay, the override is left to its own edit, and sections
// once accounted for are not rewritten.
TEST(MeetingCategoriesRecordsTest, UpdateRules) {
    const JSValue finished = completedAttempt(uuid(10), {{0, "planning"}}, "planning");
    // Still processing, with evidence for c0 of 6 chunks and no section lists, so there is room
    // for later sections. In this state the attempt may be dropped from the record.
    const JSValue running = categoryAttempt(uuid(11), "processing", 6, {{0, "planning"}});
    // The same attempt with sections on record: evidence for section 1, a refusal at 2 and a gap
    // at 3. Sections 4 to 6 are open. It may no longer be dropped, although it is still
    // processing.
    const JSValue runningWithSections = with(with(running, "refusedSections", JSValue(JSValue::Array{section(2)})),
                                             "sectionGaps", gapsOf({section(3, "invalid_category_result")}));
    // Has its own id, so checkUpdate cannot take it for the finished or the running attempt.
    const JSValue partial = partialAttempt(uuid(12));
    const JSValue chosen = json(R"({"category":"interview","updatedAt":"2026-03-01T12:00:00.000Z"})");
    // Builds a list of refused sections from their numbers, with the default code of section.
    const auto refusals = [](std::initializer_list<double> numbers) {
        JSValue::Array list;
        for (double n : numbers) list.push_back(section(n));
        return JSValue(std::move(list));
    };
    struct Case {
        const char* name;
        JSValue current;
        JSValue proposed;
        // The message expected from checkUpdate, or empty text when the update is allowed. Unlike
        // parseRecord above, checkUpdate names the rule, so the cases tell the rules apart.
        std::string message;
    };
    // A finished attempt may gain or lose neither gaps nor refusals. A running one may add
    // sections behind those it has accounted for: with 1 to 3 taken, a gap at 4 is accepted and a
    // second entry at 3 is refused. Its earlier entries must stay as they are, so changing the
    // code of the gap at 3 is refused as well. A change to gaps and a change to refusals have
    // separate messages. When history and override are both broken, the history message wins, so
    // the order of the checks is part of what is tested.
    const std::vector<Case> cases = {
        {"unchanged", categoriesOf({finished, running}), categoriesOf({finished, running}), ""},
        {"a new attempt appended", categoriesOf({finished}), categoriesOf({finished, running}), ""},
        {"a finished attempt dropped", categoriesOf({finished, running}), categoriesOf({running}),
         Records::historyRemovedMessage},
        {"a processing attempt without sections dropped", categoriesOf({finished, running}), categoriesOf({finished}),
         ""},
        {"a processing attempt with gaps dropped", categoriesOf({runningWithSections}), categoriesOf({}),
         Records::coverageChangedMessage},
        {"the override changed", categoriesOf({finished}), categoryRecord(categoryMeetingId, {finished}, 0, 0, chosen),
         Records::overrideChangedMessage},
        {"the override version changed", categoriesOf({finished}), categoryRecord(categoryMeetingId, {finished}, 1, 1),
         Records::overrideChangedMessage},
        {"history and override both broken", categoriesOf({finished}),
         categoryRecord(categoryMeetingId, {}, 0, 0, chosen), Records::historyRemovedMessage},
        {"a finished attempt's gap removed", categoriesOf({partial}),
         categoriesOf({with(partial, "sectionGaps", std::nullopt)}), Records::coverageChangedMessage},
        {"a finished attempt gains a gap", categoriesOf({partial}),
         categoriesOf({with(partial, "sectionGaps",
                            gapsOf({section(2, "invalid_category_result"), section(4, "invalid_response_json")}))}),
         Records::coverageChangedMessage},
        {"a running attempt gains a later gap", categoriesOf({runningWithSections}),
         categoriesOf({with(runningWithSections, "sectionGaps",
                            gapsOf({section(3, "invalid_category_result"), section(4, "invalid_response_json")}))}),
         ""},
        {"a running attempt gains a gap inside what it accounted", categoriesOf({runningWithSections}),
         categoriesOf({with(runningWithSections, "sectionGaps",
                            gapsOf({section(3, "invalid_category_result"), section(3, "invalid_response_json")}))}),
         Records::coverageChangedMessage},
        {"a running attempt's first gap edited", categoriesOf({runningWithSections}),
         categoriesOf({with(runningWithSections, "sectionGaps", gapsOf({section(3, "invalid_response_json")}))}),
         Records::coverageChangedMessage},
        {"a running attempt gains a refusal", categoriesOf({runningWithSections}),
         categoriesOf({with(runningWithSections, "refusedSections", refusals({2, 4}))}), ""},
        {"a running attempt loses its refusal", categoriesOf({runningWithSections}),
         categoriesOf({with(runningWithSections, "refusedSections", std::nullopt)}), Records::refusalsChangedMessage},
        {"a finished attempt gains a refusal", categoriesOf({partial}),
         categoriesOf({with(partial, "refusedSections", refusals({3, 4}))}), Records::refusalsChangedMessage},
        {"a finished attempt without refusals gains some",
         categoriesOf({categoryAttempt(uuid(13), "incomplete", 4, {{0, "planning"}}, "planning")}),
         categoriesOf({with(categoryAttempt(uuid(13), "incomplete", 4, {{0, "planning"}}, "planning"),
                            "refusedSections", refusals({2}))}),
         Records::refusalsChangedMessage},
    };
    for (const Case& c : cases) {
        // The current record comes first and the proposed one second, and swapping them would turn
        // additions into removals. The proposals are not passed through parseRecord beforehand, so
        // the message comes from the update rules.
        EXPECT_EQ(recordOutcome([&] { Records::checkUpdate(c.current, c.proposed); }), c.message) << c.name;
    }
}

// Calls override without a store, so the counters and the place of the members can be seen in the
// returned record.
TEST(MeetingCategoriesRecordsTest, OverrideRaisesBothVersionsInPlace) {
    // Version 4 and override version 2 differ on purpose, so that mixing up the two counters would
    // show.
    const JSValue current = categoryRecord(categoryMeetingId, {}, 4, 2);
    const JSValue choice = json(R"({"category":null,"updatedAt":"2026-03-01T12:00:00.000Z"})");
    // Version goes from 4 to 5 and override version from 2 to 3. Both members stay where they
    // were, before the override, unlike in a record upgraded from schema 1, where the override
    // version comes last.
    EXPECT_EQ(
        Records::override(current, JSValue(2), choice).compact(),
        R"({"schemaVersion":2,"meetingId":")" + categoryMeetingId +
            R"(","version":5,"overrideVersion":3,"override":{"category":null,"updatedAt":"2026-03-01T12:00:00.000Z"},"attempts":[]})");
    EXPECT_EQ(recordOutcome([&] { Records::override(current, JSValue(1), choice); }), Records::messages().changed);
    // Text does not equal the number 2, so it counts as a mismatch here. The store's
    // updateOverride answers such a value as invalid, so callers that come directly to this method
    // get the other message.
    EXPECT_EQ(recordOutcome([&] { Records::override(current, JSValue("2"), choice); }), Records::messages().changed);
    // Both counters are at 2^53 - 1, the highest value allowed.
    const JSValue exhausted = categoryRecord(categoryMeetingId, {}, 9'007'199'254'740'991.0, 9'007'199'254'740'991.0);
    // The expected override version matches, so the refusal is not about a stale edit. Raising the
    // counters would take them to 2^53, and the answer is therefore invalid instead of changed.
    EXPECT_EQ(recordOutcome([&] { Records::override(exhausted, JSValue(9'007'199'254'740'991.0), choice); }),
              Records::messages().invalid);
}

TEST(MeetingCategoriesRecordsTest, HandEditsAreAnswered) {
    // The starting record fills the optional parts too: a finished attempt, an incomplete one with
    // a refusal and a gap, and an override with a category. Version 2 and override version 1 keep
    // to the rule that the override version is not the larger one.
    expectHandEditsAnswered<Records>(
        categoryRecord(categoryMeetingId,
                       {completedAttempt(uuid(11), {{0, "planning"}}, "planning"), partialAttempt(uuid(12))}, 2, 1,
                       JSValue(JSObject{{"category", JSValue("interview")}, {"updatedAt", JSValue(startedAt)}})),
        categoryMeetingId);
}

}  // namespace
}  // namespace orvane
