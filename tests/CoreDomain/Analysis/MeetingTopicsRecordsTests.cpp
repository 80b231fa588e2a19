/*
 * Checks the rules for stored meeting topic records with tables of named cases and short edit
 * sequences. Small builders produce attempts and records as JSON values, and the tests change one
 * member or list at a time to reach the boundary between accepted and rejected input. Parsing
 * judges one record on its own, the update check compares a stored record with a proposed one, and
 * overriding returns a new record that must parse again. Coverage is decided on a bare attempt.
 * Section numbers in these fixtures count from 1 while evidence chunk ids count from c0, so chunk
 * 3 is cited as c2.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CoreDomain/Analysis/AnalysisFixtures.hpp"
#include "CoreDomain/Analysis/MeetingTopicsRecords.hpp"

namespace orvane {
namespace {

using namespace analysis_fixtures;
using Topics = MeetingTopicsRecords;

// The tests need these ids to differ from each other and from the ones made inline: 2 for another
// meeting, 5 for a foreign revision, 12 for an extra attempt, 40 upwards for generated tags and
// 100 upwards for bulk attempts. Reusing a number could trigger a duplicate rule in place of the
// rule under test.
const std::string topicMeetingId = uuid(1);
const std::string attemptA = uuid(10);
const std::string attemptB = uuid(11);
const std::string tagA = uuid(20);
const std::string tagB = uuid(21);

// Takes the record version before the override version. The order matters because a record whose
// override version exceeds its version is rejected, as with 1 and 2. Both default to 0, which
// suits records without overrides.
JSValue topicsOf(JSValue::Array attempts, JSValue::Array overrides = {}, double version = 0,
                 double overrideVersion = 0) {
    return overridesRecord(topicMeetingId, std::move(attempts), std::move(overrides), version, overrideVersion);
}

// 5 chunks: 2 completed, chunks 1 and 4 refused, chunk 2 a gap; one tag from chunk 3.
JSValue fiveChunks() {
    // Completed chunks are a count, not a list. With 1 and 4 refused and 2 a gap, the two
    // completed chunks must be 3 and 5, so evidence from c2 (chunk 3) is allowed.
    JSValue attempt = topicAttempt(attemptA, "incomplete", 5, 2, {topicTag(tagA, "Budget", {textPassage(2, "s1")})});
    attempt = with(attempt, "refusedSections", sections({1, 4}));
    // The gap fills the last free place: 2 completed + 2 refused + 1 gap = 5 chunks. One more
    // refused section would make 6 and break the record.
    return with(attempt, "sectionGaps", gapsOf({section(2, "invalid_topic_result")}));
}

// A finished attempt of two chunks with one tag.
JSValue completedTopics(const std::string& id = attemptA, const std::string& tag = tagA,
                        std::string_view label = "Budget") {
    // The attempt and tag ids are parameters because a record may not repeat either one across its
    // attempts, while the label may recur in another attempt, even in different case.
    return topicAttempt(id, "completed", 2, 2, {topicTag(tag, label, {textPassage(0, "s1"), textPassage(1, "s2")})});
}

// 2 of 4 chunks, chunk 3 refused, one tag from c1.
JSValue partialTopics() {
    // The evidence comes from c1, which is chunk 2, so it stays clear of refused chunk 3. Only 3
    // of the 4 chunks are accounted for, which is still enough for an incomplete attempt to be
    // offered.
    JSValue attempt = topicAttempt(attemptA, "incomplete", 4, 2, {topicTag(tagA, "Budget", {textPassage(1, "s1")})});
    return with(attempt, "refusedSections", sections({3}));
}

// Replaces the evidence of the first tag with a single passage and drops the attempt's other tags.
// The attempt must already hold at least one tag, since the first element is read without a check.
JSValue withEvidence(JSValue attempt, JSValue evidence) {
    // The tag is copied out before the attempt is moved from in the return statement.
    JSValue tag = (*attempt["tags"]->array())[0];
    tag = with(tag, "evidence", JSValue(JSValue::Array{std::move(evidence)}));
    return with(std::move(attempt), "tags", JSValue(JSValue::Array{tag}));
}

// Builds tags that differ in id, label and passage, so a case using them tests the number of tags
// and not a duplicate rule. The passages all come from chunk c0, so the list fits attempts with at
// least one completed chunk.
JSValue tagsOf(int count) {
    JSValue::Array tags;
    for (int i = 0; i < count; ++i) {
        tags.push_back(
            topicTag(uuid(40 + i), "topic " + std::to_string(i), {textPassage(0, "s" + std::to_string(i + 1))}));
    }
    return JSValue(std::move(tags));
}

// Parses one record per case and expects it to be accepted or rejected as a whole. The values
// below are shared starting points for the case table.
TEST(MeetingTopicsRecordsTest, RecordRules) {
    JSValue::Array many;
    // The ids are distinct and the attempts are failed, not processing, so the list of 101 breaks
    // neither the unique id rule nor the rule of one processing attempt. What remains to reject is
    // its length.
    for (int i = 0; i < 101; ++i) many.push_back(topicAttempt(uuid(100 + i), "failed", 1, 0));
    const JSValue five = fiveChunks();
    // Still running, so it may carry neither a finish date nor a failure.
    const JSValue running = topicAttempt(attemptB, "processing", 3, 0);
    // Has three chunks, which sets the range for a failure's chunk number: 3 is accepted, 0 and 4
    // are rejected, and null means that no chunk is named.
    const JSValue failed = topicAttempt(attemptB, "failed", 3, 0);
    // Takes JSON values and not plain strings and numbers so that a case can pass null for the
    // chunk.
    const auto failure = [](JSValue stage, JSValue code, JSValue chunk) {
        return JSValue(
            JSObject{{"stage", std::move(stage)}, {"code", std::move(code)}, {"chunkNumber", std::move(chunk)}});
    };
    // Two chunks of four are completed and no section is recorded, so evidence may come from c0 or
    // c1. Evidence from c2 is rejected here, and it stays rejected once chunk 3 is listed as
    // refused, because a refused chunk yields no evidence. With these two completed chunks, six
    // tags are accepted and seven are not.
    const JSValue twoChunks =
        topicAttempt(attemptA, "incomplete", 4, 2, {topicTag(tagA, "Budget", {textPassage(0, "s1")})});
    // Changes the label alone and keeps the tag's id and evidence, so the outcome depends on the
    // label. Capitals and a double inner space pass, while a leading space, a bracket, a sixth
    // word or a 65th byte does not.
    const auto labelled = [&](JSValue label) {
        return topicsOf({withAt(twoChunks, {"tags"},
                                JSValue(JSValue::Array{with((*twoChunks["tags"]->array())[0], "label", label)}))});
    };
    JSValue shortText = textPassage(0, "s1");
    // Nine characters, one below the minimum. The blank text case uses ten spaces for the same
    // reason: it is long enough, so it fails for being blank.
    shortText = with(shortText, "text", JSValue("123456789"));
    JSValue manyReferences = section(1);
    {
        // The references run from s0 to s128 without a repeat, because a section that names one
        // reference twice is rejected on its own account. A different segment does not make a
        // repeated reference distinct.
        JSValue::Array ranges;
        for (int i = 0; i < 129; ++i) ranges.push_back(JSValue(sourceRange("s" + std::to_string(i))));
        manyReferences = with(manyReferences, "references", JSValue(std::move(ranges)));
    }
    // One row of the table. The name is printed on failure, since the rows share a single
    // assertion.
    struct Case {
        const char* name;
        JSValue record;
        bool valid;
    };
    // The values five, failed, twoChunks and completedTopics() also appear in accepted rows, which
    // ties a rejection to the change made in its row. Absent and empty lists are not treated
    // alike: an empty refusal list is accepted even on a completed attempt, but a gap object with
    // an empty list is rejected. Refusals and gaps also have separate codes, must be in ascending
    // order and may not share a chunk number. An override must point at an existing tag of an
    // attempt that did not fail, at most once per tag.
    const std::vector<Case> cases = {
        {"empty record", Topics::empty(topicMeetingId), true},
        {"another meeting", Topics::empty(uuid(2)), false},
        {"extra member", with(Topics::empty(topicMeetingId), "chapters", JSValue(JSValue::Array{})), false},
        {"schema 2", with(Topics::empty(topicMeetingId), "schemaVersion", JSValue(2)), false},
        {"override version above version", topicsOf({}, {}, 1, 2), false},
        {"101 attempts", topicsOf(many), false},
        {"two processing attempts", topicsOf({with(running, "id", JSValue(uuid(12))), running}), false},
        {"two attempts with one id", topicsOf({failed, with(failed, "status", JSValue("cancelled"))}), false},
        {"no chunks", topicsOf({topicAttempt(attemptB, "failed", 0, 0)}), false},
        {"257 chunks", topicsOf({topicAttempt(attemptB, "failed", 257, 0)}), false},
        {"completed above total", topicsOf({topicAttempt(attemptB, "failed", 2, 3)}), false},
        {"completed with chunks left", topicsOf({topicAttempt(attemptB, "completed", 2, 1)}), false},
        {"completed with empty refusals",
         topicsOf({with(completedTopics(), "refusedSections", JSValue(JSValue::Array{}))}), true},
        {"completed with a refusal",
         topicsOf({with(topicAttempt(attemptB, "completed", 2, 2), "refusedSections", sections({2}))}), false},
        {"completed with a gap",
         topicsOf({with(completedTopics(), "sectionGaps", gapsOf({section(2, "invalid_topic_result")}))}), false},
        {"five chunks: refused 1 and 4, gap 2", topicsOf({five}), true},
        {"gap numbered 6", topicsOf({with(five, "sectionGaps", gapsOf({section(6, "invalid_topic_result")}))}), false},
        {"refusal numbered 0", topicsOf({with(five, "refusedSections", sections({0, 4}))}), false},
        {"refusals 4 then 1", topicsOf({with(five, "refusedSections", sections({4, 1}))}), false},
        {"refusal and gap both 2", topicsOf({with(five, "refusedSections", sections({2, 4}))}), false},
        {"more sections than chunks", topicsOf({with(five, "refusedSections", sections({1, 4, 5}))}), false},
        {"empty gap list", topicsOf({with(five, "sectionGaps", gapsOf({}))}), false},
        {"gap schema 2", topicsOf({withAt(five, {"sectionGaps", "schemaVersion"}, JSValue(2))}), false},
        {"gap with the refusal code", topicsOf({with(five, "sectionGaps", gapsOf({section(2, "generation_refusal")}))}),
         false},
        {"refusal with a gap code",
         topicsOf({with(five, "refusedSections", sections({1, 4}, "invalid_response_json"))}), false},
        {"section without references",
         topicsOf({with(five, "sectionGaps",
                        gapsOf({with(section(2, "invalid_topic_result"), "references", JSValue(JSValue::Array{}))}))}),
         false},
        {"section of 129 references",
         topicsOf({with(topicAttempt(attemptB, "failed", 1, 0), "refusedSections",
                        JSValue(JSValue::Array{manyReferences}))}),
         false},
        {"section naming one reference twice",
         topicsOf({with(topicAttempt(attemptB, "failed", 1, 0), "refusedSections",
                        JSValue(JSValue::Array{with(section(1), "references",
                                                    JSValue(JSValue::Array{JSValue(sourceRange("s1")),
                                                                           JSValue(sourceRange("s1", "seg-2"))}))}))}),
         false},
        {"failure while processing",
         topicsOf(
             {with(running, "failure", failure(JSValue("provider"), JSValue("helper_missing"), JSValue(nullptr)))}),
         false},
        {"failure of a completed attempt",
         topicsOf({with(completedTopics(), "failure",
                        failure(JSValue("provider"), JSValue("helper_missing"), JSValue(nullptr)))}),
         false},
        {"failed with no chunk",
         topicsOf({with(failed, "failure", failure(JSValue("provider"), JSValue("helper_missing"), JSValue(nullptr)))}),
         true},
        {"failed at chunk 3",
         topicsOf({with(failed, "failure", failure(JSValue("provider"), JSValue("helper_missing"), JSValue(3)))}),
         true},
        {"failed at chunk 0",
         topicsOf({with(failed, "failure", failure(JSValue("provider"), JSValue("helper_missing"), JSValue(0)))}),
         false},
        {"failed past the last chunk",
         topicsOf({with(failed, "failure", failure(JSValue("provider"), JSValue("helper_missing"), JSValue(4)))}),
         false},
        {"unknown stage",
         topicsOf({with(failed, "failure", failure(JSValue("upload"), JSValue("helper_missing"), JSValue(nullptr)))}),
         false},
        {"unknown code",
         topicsOf({with(failed, "failure", failure(JSValue("provider"), JSValue("oops"), JSValue(nullptr)))}), false},
        {"processing with a finish date", topicsOf({with(running, "finishedAt", JSValue(finishedAt))}), false},
        {"finish before the start", topicsOf({with(failed, "finishedAt", JSValue("2026-03-01T11:59:59.999Z"))}), false},
        {"null message", topicsOf({with(failed, "message", JSValue(nullptr))}), false},
        {"null model version", topicsOf({with(failed, "modelVersion", JSValue(nullptr))}), true},
        {"Budget and budget in one attempt",
         topicsOf({with(twoChunks, "tags",
                        JSValue(JSValue::Array{(*twoChunks["tags"]->array())[0],
                                               topicTag(tagB, "budget", {textPassage(1, "s2")})}))}),
         false},
        {"Budget and budget in two attempts", topicsOf({completedTopics(), completedTopics(attemptB, tagB, "budget")}),
         true},
        {"one tag id in two attempts", topicsOf({completedTopics(), completedTopics(attemptB, tagA, "other")}), false},
        {"label with capitals", labelled(JSValue("Q3 Budget Review")), true},
        {"label of six words", labelled(JSValue("one two three four five six")), false},
        {"label of 65 bytes", labelled(JSValue(std::string(65, 'b'))), false},
        {"label with a leading space", labelled(JSValue(" Budget")), false},
        {"label with a bracket", labelled(JSValue("Budget [draft]")), false},
        {"label with two inner spaces", labelled(JSValue("Q3  Budget")), true},
        {"six tags over two chunks", topicsOf({with(twoChunks, "tags", tagsOf(6))}), true},
        {"seven tags over two chunks", topicsOf({with(twoChunks, "tags", tagsOf(7))}), false},
        {"tag without evidence",
         topicsOf({with(twoChunks, "tags", JSValue(JSValue::Array{topicTag(tagA, "Budget", {})}))}), false},
        {"evidence beyond the completed chunks", topicsOf({withEvidence(twoChunks, textPassage(2, "s1"))}), false},
        {"evidence from a refused chunk",
         topicsOf({with(withEvidence(twoChunks, textPassage(2, "s1")), "refusedSections", sections({3}))}), false},
        {"evidence from chunk c00",
         topicsOf({withEvidence(twoChunks, with(textPassage(0, "s1"), "chunkId", JSValue("c00")))}), false},
        {"evidence from chunk C1",
         topicsOf({withEvidence(twoChunks, with(textPassage(1, "s1"), "chunkId", JSValue("C1")))}), false},
        {"evidence from a four-digit chunk",
         topicsOf({withEvidence(twoChunks, with(textPassage(1, "s1"), "chunkId", JSValue("c1000")))}), false},
        {"one passage twice in a tag",
         topicsOf({with(twoChunks, "tags",
                        JSValue(JSValue::Array{
                            topicTag(tagA, "Budget", {textPassage(0, "s1"), textPassage(0, "s1", "seg-x")})}))}),
         false},
        {"one passage in two tags",
         topicsOf({with(twoChunks, "tags",
                        JSValue(JSValue::Array{topicTag(tagA, "Budget", {textPassage(0, "s1")}),
                                               topicTag(tagB, "Hiring", {textPassage(0, "s1")})}))}),
         true},
        {"blank evidence text",
         topicsOf({withEvidence(twoChunks, with(textPassage(0, "s1"), "text", JSValue(std::string(10, ' '))))}), false},
        {"evidence text one unit short", topicsOf({withEvidence(twoChunks, shortText)}), false},
        {"evidence text of 4,001 bytes", topicsOf({withEvidence(twoChunks, textPassage(0, "s1", "", 0, 4001))}), false},
        {"evidence text of 4,000 bytes", topicsOf({withEvidence(twoChunks, textPassage(0, "s1", "", 0, 4000))}), true},
        {"evidence of another transcript",
         topicsOf(
             {withEvidence(twoChunks, with(textPassage(0, "s1"), "transcriptSha256", JSValue(std::string(64, 'b'))))}),
         false},
        {"evidence with a revision the attempt lacks",
         topicsOf({withEvidence(twoChunks, with(textPassage(0, "s1"), "transcriptRevisionId", JSValue(uuid(5))))}),
         false},
        {"override of a failed attempt's tag",
         topicsOf({with(completedTopics(), "status", JSValue("failed"))},
                  {topicOverride(attemptA, tagA, JSValue("Costs"))}, 1, 1),
         false},
        {"override of an unknown tag",
         topicsOf({completedTopics()}, {topicOverride(attemptA, tagB, JSValue("Costs"))}, 1, 1), false},
        {"override renaming", topicsOf({completedTopics()}, {topicOverride(attemptA, tagA, JSValue("Costs"))}, 1, 1),
         true},
        {"override removing", topicsOf({completedTopics()}, {topicOverride(attemptA, tagA, JSValue(nullptr))}, 1, 1),
         true},
        {"removed label beside a label",
         topicsOf({completedTopics()},
                  {with(topicOverride(attemptA, tagA, JSValue("Costs")), "removedLabel", JSValue("Old"))}, 1, 1),
         false},
        {"removed label of a removal",
         topicsOf({completedTopics()},
                  {with(topicOverride(attemptA, tagA, JSValue(nullptr)), "removedLabel", JSValue("Old"))}, 1, 1),
         true},
        {"two overrides of one tag",
         topicsOf({completedTopics()},
                  {topicOverride(attemptA, tagA, JSValue("Costs")), topicOverride(attemptA, tagA, JSValue(nullptr))}, 2,
                  2),
         false},
    };
    for (const Case& c : cases) {
        // Acceptance gives an empty outcome and rejection gives "invalid", so the check does not
        // tell which rule fired. A new row should therefore break a single rule where it can.
        EXPECT_EQ(recordOutcome([&] { Topics::parseRecord(c.record, topicMeetingId, false); }),
                  c.valid ? "" : "invalid")
            << c.name;
    }
}

// Compares a stored record with a proposed replacement. Finished attempts are frozen, an open
// attempt may only gain results, and overrides may not change on this path.
TEST(MeetingTopicsRecordsTest, UpdateRules) {
    // The message gives the failed attempt case a text to change. That single edit is enough to
    // reject the update.
    const JSValue finished = with(completedTopics(), "message", JSValue("Done."));
    // The shape an appended attempt must have: processing, with no completed chunks, tags or gap
    // object. An empty refusal list is still allowed.
    const JSValue fresh = topicAttempt(attemptB, "processing", 4, 0);
    // An open attempt: 2 completed, chunk 3 refused, one tag.
    const JSValue open =
        with(topicAttempt(attemptB, "processing", 5, 2, {topicTag(tagB, "Hiring", {textPassage(0, "s1")})}),
             "refusedSections", sections({3}));
    // Swaps the tag list and leaves the rest of the open attempt as it was, so these cases test
    // tags and evidence alone.
    const auto tagged = [&](JSValue::Array tags) { return with(open, "tags", JSValue(std::move(tags))); };
    // Holds the same members as the finished attempt, inserted in reverse. The update is still
    // rejected, so a finished attempt has to be written back with its key order intact.
    const JSValue reordered = [&] {
        JSObject members;
        const JSObject& object = *finished.object();
        for (auto it = object.keys().rbegin(); it != object.keys().rend(); ++it) members.set(*it, *object.get(*it));
        return JSValue(std::move(members));
    }();
    const std::string invalid = "invalid";
    // The outcome is a string and not a flag, because a changed override has its own message while
    // other bad updates give "invalid".
    struct Case {
        const char* name;
        JSValue current;
        JSValue proposed;
        std::string outcome;
    };
    // Attempts keep their order, and at most one is added per update. In an open attempt the
    // completed count may rise from 2 to 3 but not fall to 1, and the total is fixed. Stored
    // refusals, tags and evidence must survive unedited, though evidence may be appended and a new
    // tag may be placed before an old one. The last case closes the attempt with a failure at
    // chunk 4, the first one after the three accounted for.
    const std::vector<Case> cases = {
        {"unchanged", topicsOf({finished, open}), topicsOf({finished, open}), ""},
        {"an override added", topicsOf({finished}),
         topicsOf({finished}, {topicOverride(attemptA, tagA, JSValue("Costs"))}), Topics::overridesChangedMessage},
        {"an override dropped", topicsOf({finished}, {topicOverride(attemptA, tagA, JSValue("Costs"))}, 1, 1),
         topicsOf({finished}, {}, 1, 1), Topics::overridesChangedMessage},
        {"the override version changed", topicsOf({finished}), topicsOf({finished}, {}, 1, 1),
         Topics::overridesChangedMessage},
        {"an attempt removed", topicsOf({finished, open}), topicsOf({open}), invalid},
        {"two attempts appended", topicsOf({}), topicsOf({finished, fresh}), invalid},
        {"attempts reordered", topicsOf({finished, open}), topicsOf({open, finished}), invalid},
        {"a failed attempt's message changed", topicsOf({with(finished, "status", JSValue("failed"))}),
         topicsOf({with(with(finished, "status", JSValue("failed")), "message", JSValue("Other."))}), invalid},
        {"a finished attempt in another key order", topicsOf({finished}), topicsOf({reordered}), invalid},
        {"a fresh attempt appended", topicsOf({finished}),
         topicsOf({finished, with(fresh, "refusedSections", JSValue(JSValue::Array{}))}), ""},
        {"a completed attempt appended", topicsOf({finished}), topicsOf({finished, completedTopics(attemptB, tagB)}),
         invalid},
        {"an attempt appended with a completed chunk", topicsOf({finished}),
         topicsOf({finished, withAt(fresh, {"progress", "completedChunks"}, JSValue(1))}), invalid},
        {"an attempt appended with a tag", topicsOf({finished}),
         topicsOf({finished,
                   with(fresh, "tags", JSValue(JSValue::Array{topicTag(tagB, "Hiring", {textPassage(0, "s1")})}))}),
         invalid},
        {"an attempt appended with a gap object", topicsOf({finished}),
         topicsOf({finished, with(fresh, "sectionGaps", gapsOf({}))}), invalid},
        {"a chunk completed", topicsOf({open}), topicsOf({withAt(open, {"progress", "completedChunks"}, JSValue(3))}),
         ""},
        {"completed chunks lowered", topicsOf({open}),
         topicsOf({withAt(open, {"progress", "completedChunks"}, JSValue(1))}), invalid},
        {"total chunks changed", topicsOf({open}), topicsOf({withAt(open, {"progress", "totalChunks"}, JSValue(6))}),
         invalid},
        {"refusals removed", topicsOf({open}), topicsOf({with(open, "refusedSections", std::nullopt)}), invalid},
        {"the first refusal edited", topicsOf({open}),
         topicsOf({with(open, "refusedSections", sections({3}, "invalid_response_json"))}), invalid},
        {"a gap inside what was accounted", topicsOf({open}),
         topicsOf({with(open, "sectionGaps", gapsOf({section(3, "invalid_topic_result")}))}), invalid},
        {"a later gap", topicsOf({open}),
         topicsOf({with(open, "sectionGaps", gapsOf({section(4, "invalid_topic_result")}))}), ""},
        {"a later refusal", topicsOf({open}), topicsOf({with(open, "refusedSections", sections({3, 5}))}), ""},
        {"a tag renamed", topicsOf({open}), topicsOf({tagged({topicTag(tagB, "Hiring plan", {textPassage(0, "s1")})})}),
         invalid},
        {"a tag removed", topicsOf({open}), topicsOf({tagged({})}), invalid},
        {"evidence replaced", topicsOf({open}), topicsOf({tagged({topicTag(tagB, "Hiring", {textPassage(1, "s1")})})}),
         invalid},
        {"evidence appended", topicsOf({open}),
         topicsOf({tagged({topicTag(tagB, "Hiring", {textPassage(0, "s1"), textPassage(1, "s2")})})}), ""},
        {"a tag added in front", topicsOf({open}),
         topicsOf({tagged(
             {topicTag(tagA, "Budget", {textPassage(1, "s2")}), topicTag(tagB, "Hiring", {textPassage(0, "s1")})})}),
         ""},
        {"finished as incomplete with a failure", topicsOf({open}),
         topicsOf({with(with(with(open, "status", JSValue("incomplete")), "finishedAt", JSValue(finishedAt)), "failure",
                        json(R"({"stage":"provider","code":"generation_timeout","chunkNumber":4})"))}),
         ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(recordOutcome([&] { Topics::checkUpdate(c.current, c.proposed); }), c.outcome) << c.name;
}

// Follows user edits of topic labels: first the edits that are refused, then a chain of rename,
// rename, remove and remove again, where each step starts from an earlier result.
TEST(MeetingTopicsRecordsTest, Overrides) {
    // Starts at version 3 and override version 1, so the two counters can be told apart in later
    // checks. The second attempt failed, which makes its tag unavailable for editing.
    const JSValue record =
        topicsOf({completedTopics(), with(completedTopics(attemptB, tagB), "status", JSValue("failed"))}, {}, 3, 1);
    // Without a third argument the edit addresses the first attempt. Passing tagB alone therefore
    // names a tag that attempt does not have.
    const auto edit = [](const std::string& tag, JSValue label, const std::string& attempt = attemptA) {
        return topicOverride(attempt, tag, std::move(label));
    };
    // Passes the record's own override version as the expected one, so edits can be chained
    // without a version conflict.
    const auto apply = [](const JSValue& current, const JSValue& value) {
        // The store parses every result before it saves it.
        return Topics::parseRecord(Topics::override(current, *current["overrideVersion"], value), topicMeetingId,
                                   false);
    };
    // The caller expects override version 0 but the record is at 1. The edit is refused although
    // its tag and label are fine, which keeps an outdated view from overwriting a newer edit.
    EXPECT_EQ(recordOutcome([&] { Topics::override(record, JSValue(0), edit(tagA, JSValue("Costs"))); }),
              Topics::messages().changed);
    // The tag exists, but its attempt failed.
    EXPECT_EQ(recordOutcome([&] { Topics::override(record, JSValue(1), edit(tagB, JSValue("Costs"), attemptB)); }),
              Topics::unavailableMessage);
    EXPECT_EQ(recordOutcome([&] { Topics::override(record, JSValue(1), edit(tagB, JSValue("Costs"))); }),
              Topics::unavailableMessage);
    // The removed label is worked out from the record, so an edit that brings its own is rejected,
    // even though a stored removal may contain one.
    EXPECT_EQ(recordOutcome([&] {
                  Topics::override(record, JSValue(1),
                                   with(edit(tagA, JSValue(nullptr)), "removedLabel", JSValue("x")));
              }),
              "invalid");
    EXPECT_EQ(recordOutcome([&] { apply(record, edit(tagA, JSValue("[costs]"))); }), "invalid");

    // Two edits of the same tag. Each raises both counters by one, from 3 and 1 to 4 and 2, then
    // to 5 and 3.
    const JSValue renamed = apply(apply(record, edit(tagA, JSValue("Costs"))), edit(tagA, JSValue("Spending")));
    EXPECT_EQ(renamed["version"]->number(), 5.0);
    EXPECT_EQ(renamed["overrideVersion"]->number(), 3.0);
    // The second rename replaces the first, because a record may hold one override per tag.
    EXPECT_EQ((*renamed["overrides"]).compact(), JSValue(JSValue::Array{edit(tagA, JSValue("Spending"))}).compact());

    // A removal saves the label in force just before it, here "Spending" from the last rename and
    // not the generated "Budget".
    const JSValue removed = apply(renamed, edit(tagA, JSValue(nullptr)));
    EXPECT_EQ(
        (*removed["overrides"]).compact(),
        JSValue(JSValue::Array{with(edit(tagA, JSValue(nullptr)), "removedLabel", JSValue("Spending"))}).compact());
    // Removing it again keeps the name it had before it was removed.
    EXPECT_EQ((*apply(removed, edit(tagA, JSValue(nullptr)))["overrides"]).compact(),
              (*removed["overrides"]).compact());
    // A topic that was never edited keeps no removed label.
    EXPECT_EQ((*apply(record, edit(tagA, JSValue(nullptr)))["overrides"]).compact(),
              JSValue(JSValue::Array{edit(tagA, JSValue(nullptr))}).compact());
}

// Asks whether an attempt's topics can be offered as suggestions. The function gets a bare attempt
// that no parser has checked here, so it must answer false for malformed input by itself.
TEST(MeetingTopicsRecordsTest, SuggestionCoverage) {
    // The base for the incomplete cases. It is offered as it stands, so a case that changes one
    // member shows that this member matters.
    const JSValue partial = partialTopics();
    struct Case {
        const char* name;
        JSValue attempt;
        bool offered;
    };
    // A completed attempt must have no refusals, though an empty list is fine. An incomplete one
    // needs a finish date, tags, evidence outside the refused chunks, sections in strictly rising
    // order, and a completed count above 0 and below the total. Of four chunks, 2 completed
    // passes, while 0 and 4 do not. A JSON array in place of an attempt gives false.
    const std::vector<Case> cases = {
        {"completed", completedTopics(), true},
        {"completed with empty refusals", with(completedTopics(), "refusedSections", JSValue(JSValue::Array{})), true},
        {"completed with a refusal", with(completedTopics(), "refusedSections", sections({2})), false},
        {"incomplete: 2 of 4, refused 3, evidence from c1", partial, true},
        {"incomplete without completed chunks", withAt(partial, {"progress", "completedChunks"}, JSValue(0)), false},
        {"incomplete with every chunk completed", withAt(partial, {"progress", "completedChunks"}, JSValue(4)), false},
        {"incomplete without tags", with(partial, "tags", JSValue(JSValue::Array{})), false},
        {"incomplete without a finish", with(partial, "finishedAt", JSValue(nullptr)), false},
        {"incomplete with evidence from the refused chunk", withEvidence(partial, textPassage(2, "s1")), false},
        {"incomplete with sections out of order", with(partial, "refusedSections", sections({3, 3})), false},
        {"failed", with(partial, "status", JSValue("failed")), false},
        {"processing", with(with(partial, "status", JSValue("processing")), "finishedAt", JSValue(nullptr)), false},
        {"not an attempt", json("[1]"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(Topics::suggestionCoverage(c.attempt), c.offered) << c.name;
}

// Runs the shared hand-edit checks on two records that between them contain an override, a failed
// attempt, refused sections and a gap, so the optional parts of a record are present too.
TEST(MeetingTopicsRecordsTest, HandEditsAreAnswered) {
    const JSValue record =
        topicsOf({completedTopics(), with(completedTopics(attemptB, tagB), "status", JSValue("failed"))}, {}, 3, 1);
    // The override is made through the normal edit path with the matching version 1, so the checks
    // start from a record as an edit would produce it.
    expectHandEditsAnswered<Topics>(
        Topics::override(record, JSValue(1), topicOverride(attemptA, tagA, JSValue("Costs"))), topicMeetingId);
    expectHandEditsAnswered<Topics>(topicsOf({fiveChunks()}), topicMeetingId);
}

}  // namespace
}  // namespace orvane
