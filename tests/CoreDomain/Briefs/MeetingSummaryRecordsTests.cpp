/*
 * Checks how a saved meeting summary is read, normalized, shown and judged for retry. Most tests
 * take a valid record from the shared fixtures, change a few members, and compare what parsing
 * gives back, either as an exact error message or as the printed JSON. The parsed value then goes
 * on to the public form or is parsed a second time, so the tests rest on parsing having run first.
 * Exact strings are compared on purpose: changing a message, a key's position or a size limit
 * makes a test here fail. The fixtures hand out a new record per call, so no state passes between
 * tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "CoreDomain/Briefs/MeetingNotesError.hpp"
#include "CoreDomain/Briefs/MeetingSummaryRecords.hpp"
#include "CoreDomain/Briefs/SummaryRecordFixtures.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "support/ChangedMembers.hpp"

namespace orvane {
namespace summary_record_tests {

using namespace orvane::testing;
using namespace orvane::testing::summaries;
namespace Records = MeetingSummaryRecords;

TEST(MeetingSummaryHelpers, PartialAndRetryable) {
    // Holds the chunk counts at 4 of 5, so a section is lacking in each value built here and only
    // the status and the schema version decide the answer.
    const auto withPipeline = [](const std::string& status, JSValue schema) {
        JSObject value{{"status", JSValue(status)},
                       {"pipeline", JSValue::obj({{"schemaVersion", std::move(schema)},
                                                  {"totalChunks", JSValue(5)},
                                                  {"completedChunks", JSValue(4)}})}};
        return JSValue(std::move(value));
    };
    // The one combination that counts as partial: completed, pipeline schema 2, and fewer chunks
    // completed than planned. Such a record may be retried although its status is completed.
    const JSValue partial = withPipeline("completed", JSValue(2));
    EXPECT_TRUE(Records::isPartial(partial));
    EXPECT_TRUE(Records::isRetryable(partial));
    // With schema 1 the same 4 of 5 counts are not read as a partial result, so the completed
    // record is not retryable either.
    const JSValue schemaOne = withPipeline("completed", JSValue(1));
    EXPECT_FALSE(Records::isPartial(schemaOne));
    EXPECT_FALSE(Records::isRetryable(schemaOne));
    // The version has to be the number 2. The text "2" is not converted, which matters because
    // these helpers also accept values that never went through parsing.
    EXPECT_FALSE(Records::isPartial(withPipeline("completed", JSValue("2"))));
    // Missing chunks do not make a pending record retryable, since its status is not a finished
    // one.
    EXPECT_FALSE(Records::isRetryable(withPipeline("pending", JSValue(2))));
    EXPECT_FALSE(Records::isRetryable(JSValue::obj({{"status", JSValue("pending")}})));
    // These three statuses are enough by themselves: the values carry no pipeline at all. The
    // status is streamed into the assertion because the loop would otherwise not tell which one
    // failed.
    for (const char* status : {"cancelled", "failed", "incomplete"})
        EXPECT_TRUE(Records::isRetryable(JSValue::obj({{"status", JSValue(status)}}))) << status;
    EXPECT_FALSE(Records::isRetryable(JSValue::obj({{"status", JSValue("completed")}})));
}

TEST(MeetingSummaryHelpers, ErrorsCarryTheirCode) {
    const MeetingNotesError error("x");
    EXPECT_EQ(error.rpcCode(), -32000);
    // Equality is by content, not identity: two separately built errors with the same text compare
    // equal.
    EXPECT_EQ(error, MeetingNotesError("x"));
}

// One row per rule of the saved record; `change` edits a valid record.
struct RecordCase {
    // Printed when the row fails; rows share messages, so the name is what tells them apart.
    const char* name;
    std::function<void(JSObject&)> change;
    // Either "ok" or the full error message. The message shows which rule refused the record, so a
    // record refused for the wrong reason fails the row too.
    std::string expected;
};

// Each row starts from a new valid record, so edits never add up and rows can be reordered freely.
// A failed expectation does not stop the loop, so one run reports all the broken rows.
void expectCases(const std::vector<RecordCase>& cases) {
    for (const RecordCase& c : cases) {
        JSObject value = record();
        c.change(value);
        EXPECT_EQ(outcome([&] { parse(value); }), c.expected) << c.name;
    }
}

// Each 'x' is one byte and also one UTF-16 unit, so the string's size equals the count asked for.
// The count must not be negative, because the cast would turn it into a huge size.
std::string textOfUnits(std::int64_t units) { return std::string(static_cast<std::size_t>(units), 'x'); }

TEST(MeetingSummaryRecord, Checks) {
    // The general message for a member of the wrong shape or size. Rules with a message of their
    // own, such as those on the target, the token estimate or the retry, are expected to report
    // that one instead.
    const std::string invalid = "The saved summary is invalid.";
    const std::string snapshotMessage = "The saved brief title snapshot is invalid.";
    // Valid except for the revision passed in. The highest accepted revision is 9007199254740990,
    // one below the largest integer a double holds without ambiguity, so adding 1 to an accepted
    // revision still gives an exact number.
    const auto titleSnapshot = [](JSValue revision) {
        return JSValue::obj(
            {{"origin", JSValue("placeholder")}, {"title", JSValue("Weekly sync")}, {"revision", std::move(revision)}});
    };
    // Limits are tested in pairs, the last accepted value next to the first refused one: 524288
    // and 524289 text units, 50000 and 50001 sources. When a limit changes, both rows of its pair
    // have to move together.
    const std::vector<RecordCase> cases{
        {"valid", [](JSObject&) {}, "ok"},
        {"not an object input", [](JSObject& r) { put(r, "input", JSValue("x")); }, "Invalid meeting notes request."},
        {"no input", [](JSObject& r) { r.set("input", std::nullopt); }, "Invalid meeting notes request."},
        {"schema 2", [](JSObject& r) { put(r, "schemaVersion", JSValue(2)); }, invalid},
        {"other id", [](JSObject& r) { put(r, "id", JSValue(earlierId)); }, invalid},
        {"meeting id in capitals",
         [](JSObject& r) { put(r, "meetingId", JSValue("0F8FAD5B-D9CB-469F-A165-70867728950E")); }, invalid},
        {"unknown status", [](JSObject& r) { put(r, "status", JSValue("running")); }, invalid},
        {"text of 524288 units", [](JSObject& r) { put(r, "text", JSValue(textOfUnits(524288))); }, "ok"},
        {"text of 524289 units", [](JSObject& r) { put(r, "text", JSValue(textOfUnits(524289))); }, invalid},
        {"text of 262144 pairs",
         [](JSObject& r) {
             // Text is measured in UTF-16 units, not bytes or characters. Each emoji takes two
             // units, so 262144 of them make exactly 524288 and pass, although they fill 1048576
             // bytes in UTF-8.
             std::string pairs;
             for (int i = 0; i < 262144; ++i) pairs += "\U0001F600";
             put(r, "text", JSValue(pairs));
         },
         "ok"},
        {"text of 262144 pairs and one unit",
         [](JSObject& r) {
             // One unit over: 1 + 2 * 262144 = 524289. The text has only 262145 characters, so a
             // check that counted characters would let it through.
             std::string pairs = "x";
             for (int i = 0; i < 262144; ++i) pairs += "\U0001F600";
             put(r, "text", JSValue(pairs));
         },
         invalid},
        {"title null", [](JSObject& r) { put(r, "meetingTitle", JSValue(nullptr)); }, invalid},
        {"no transcript digest", [](JSObject& r) { r.set("transcriptSha256", std::nullopt); }, invalid},
        {"context as text", [](JSObject& r) { put(r, "contextWindowTokens", JSValue("32768")); }, invalid},
        {"output fraction", [](JSObject& r) { put(r, "maxOutputTokens", JSValue(4096.5)); }, invalid},
        {"50000 sources", [](JSObject& r) { put(r, "sources", sourceList(50000)); }, "ok"},
        {"50001 sources", [](JSObject& r) { put(r, "sources", sourceList(50001)); }, invalid},
        {"source id S alone",
         [](JSObject& r) {
             // The prefix without a number after it is no source id.
             put(r, "sources",
                 JSValue(JSValue::Array{JSValue(JSObject(*source(1).object()).setting("id", JSValue("S")))}));
         },
         invalid},
        {"source id S01 without a pipeline",
         [](JSObject& r) {
             // A leading zero is accepted in the id of a record that has no pipeline.
             put(r, "sources",
                 JSValue(JSValue::Array{JSValue(JSObject(*source(1).object()).setting("id", JSValue("S01")))}));
             // The source was renamed, so the fixture's extraction is taken out with its
             // citations. Template version 1 is what allows that: a completed version 2 record
             // without an extraction would be refused.
             put(r, "templateVersion", JSValue(1));
             r.set("extraction", std::nullopt);
         },
         "ok"},
        {"source end before start",
         [](JSObject& r) {
             // Source 2 is used because source 1 starts at 0, and an end of 0 would not lie before
             // that start.
             put(r, "sources", JSValue(JSValue::Array{JSValue(source(2).object()->setting("endMs", JSValue(0)))}));
         },
         invalid},
        {"source segment id of 201 units",
         [](JSObject& r) {
             put(r, "sources",
                 JSValue(JSValue::Array{JSValue(source(1).object()->setting("segmentId", JSValue(textOfUnits(201))))}));
         },
         invalid},
        {"template 4", [](JSObject& r) { put(r, "templateVersion", JSValue(4)); }, invalid},
        {"warning not text", [](JSObject& r) { put(r, "warnings", JSValue(JSValue::Array{JSValue(1)})); }, invalid},
        {"prompt missing",
         [](JSObject& r) {
             // The input is still an object, so this gets past the check that answers "Invalid
             // meeting notes request." and fails on the missing member instead.
             put(r, "input", JSValue::obj({{"system", JSValue("s")}}));
         },
         invalid},
        {"error null", [](JSObject& r) { put(r, "error", JSValue(nullptr)); }, invalid},
        {"original text of 524289 units", [](JSObject& r) { put(r, "originalText", JSValue(textOfUnits(524289))); },
         invalid},
        {"target absent", [](JSObject& r) { r.set("targetId", std::nullopt); }, "ok"},
        {"target equal", [](JSObject& r) { put(r, "targetId", JSValue("local-openai-compatible")); }, "ok"},
        {"target null", [](JSObject& r) { put(r, "targetId", JSValue(nullptr)); },
         "The saved summary target is invalid."},
        {"target other", [](JSObject& r) { put(r, "targetId", JSValue("codex-cli")); },
         "The saved summary target is invalid."},
        {"snapshot revision 9007199254740990",
         [&](JSObject& r) { put(r, "titleSnapshot", titleSnapshot(JSValue(9007199254740990.0))); }, "ok"},
        {"snapshot revision 9007199254740991",
         [&](JSObject& r) { put(r, "titleSnapshot", titleSnapshot(JSValue(9007199254740991.0))); }, snapshotMessage},
        {"snapshot revision -1", [&](JSObject& r) { put(r, "titleSnapshot", titleSnapshot(JSValue(-1))); },
         snapshotMessage},
        {"snapshot revision 2.5", [&](JSObject& r) { put(r, "titleSnapshot", titleSnapshot(JSValue(2.5))); },
         snapshotMessage},
        {"snapshot of another title",
         [&](JSObject& r) {
             // The snapshot's title must equal the record's meetingTitle, which is still "Weekly
             // sync" here.
             put(r, "titleSnapshot", JSValue(titleSnapshot(JSValue(1)).object()->setting("title", JSValue("Other"))));
         },
         snapshotMessage},
        {"snapshot title of 1000 units in pairs",
         [&](JSObject& r) {
             // 500 emoji of two units each make 1000 units, the longest title a snapshot may hold.
             std::string title;
             for (int i = 0; i < 500; ++i) title += "\U0001F600";
             // Both titles are changed together; otherwise the rule that they must match would
             // refuse the record before its length meant anything.
             put(r, "meetingTitle", JSValue(title));
             put(r, "titleSnapshot", JSValue(titleSnapshot(JSValue(1)).object()->setting("title", JSValue(title))));
         },
         "ok"},
        {"snapshot title of 1001 units",
         [&](JSObject& r) {
             // 1 + 2 * 500 = 1001 units in 501 characters, so a limit counted in characters would
             // miss it.
             std::string title = "x";
             for (int i = 0; i < 500; ++i) title += "\U0001F600";
             put(r, "meetingTitle", JSValue(title));
             put(r, "titleSnapshot", JSValue(titleSnapshot(JSValue(1)).object()->setting("title", JSValue(title))));
         },
         snapshotMessage},
        {"snapshot not an object", [](JSObject& r) { put(r, "titleSnapshot", JSValue(1)); },
         "Invalid meeting notes request."},
        {"budget out of range", [](JSObject& r) { put(r, "maxOutputTokens", JSValue(32000)); },
         "Choose a model and valid context/output token limits."},
        {"token estimate text with local", [](JSObject& r) { put(r, "tokenEstimate", JSValue("text-v1")); }, "ok"},
        {"token estimate text with Claude",
         [](JSObject& r) {
             // The previous row accepts the same "text-v1" on the default record, so it is the
             // provider that makes the value invalid.
             setProvider(r, "claude-cli");
             put(r, "tokenEstimate", JSValue("text-v1"));
         },
         "The saved summary token estimate is invalid."},
        {"manual output budget on device",
         [](JSObject& r) {
             setProvider(r, "apple-foundation-models");
             put(r, "outputBudgetMode", JSValue("manual"));
         },
         "The saved summary output budget policy is invalid."},
        {"revision id not a UUID", [](JSObject& r) { put(r, "transcriptRevisionId", JSValue("r1")); },
         "Invalid recording or summary identifier."},
        {"retry of itself", [](JSObject& r) { put(r, "retryOf", JSValue(summaryId)); },
         "A summary cannot retry itself."},
        {"retry of a non-UUID", [](JSObject& r) { put(r, "retryOf", JSValue("earlier")); },
         "Invalid recording or summary identifier."},
        {"retry of another", [](JSObject& r) { put(r, "retryOf", JSValue(earlierId)); }, "ok"},
        {"snapshot id in capitals", [](JSObject& r) { put(r, "transcriptSnapshotId", JSValue(std::string(64, 'A'))); },
         "The saved transcript snapshot reference is invalid."},
        {"speaker context with a fifth key",
         [](JSObject& r) {
             // All four expected members are valid, so the extra one alone causes the refusal.
             // Unknown members elsewhere, at the top level or in the title snapshot, are dropped
             // silently; this object has to match exactly.
             put(r, "speakerContext",
                 JSValue::obj({{"schemaVersion", JSValue(1)},
                               {"attemptId", JSValue(earlierId)},
                               {"labelVersion", JSValue(0)},
                               {"sha256", JSValue(std::string(64, 'b'))},
                               {"extra", JSValue(true)}}));
         },
         "The saved brief speaker context is invalid."},
        {"version 1 completed without extraction",
         [](JSObject& r) {
             // The extraction is demanded from version 2 on; the same removal at version 2 is
             // refused a few rows below.
             put(r, "templateVersion", JSValue(1));
             r.set("extraction", std::nullopt);
         },
         "ok"},
        {"version 2 completed without extraction", [](JSObject& r) { r.set("extraction", std::nullopt); },
         "A completed structured summary requires validated extraction and a normal stop."},
        {"version 2 completed at the length limit", [](JSObject& r) { put(r, "finishReason", JSValue("length")); },
         "A completed structured summary requires validated extraction and a normal stop."},
        {"version 2 pending with an extraction", [](JSObject& r) { put(r, "status", JSValue("pending")); },
         "An unfinished structured summary cannot retain a completed extraction."},
        {"an extraction citing an unknown source",
         [](JSObject& r) { put(r, "extraction", extraction(arrayOf({fact("x", {"S4"})}))); },
         MeetingBriefOutput::invalidExtractionMessage},
    };
    expectCases(cases);
}

TEST(MeetingSummaryRecord, SuggestedTitleOnlyOnCompletedTemplateThree) {
    // Returns the title as printed JSON, quotes included, or "none" when parsing dropped it. A
    // title that does not belong is left out without an error.
    const auto title = [](int templateVersion, const std::string& status) {
        JSObject value = record();
        value.set("templateVersion", JSValue(templateVersion));
        value.set("status", JSValue(status));
        // An unfinished structured summary may not keep an extraction, so leaving it in would make
        // parsing throw before the title is looked at.
        if (status != "completed") value.set("extraction", std::nullopt);
        value.set("suggestedTitle", JSValue("  Roadmap   review "));
        const JSValue parsed = parse(value);
        const JSValue* kept = parsed["suggestedTitle"];
        return kept ? kept->compact() : std::string("none");
    };
    // Spaces at both ends are trimmed and inner runs become one space.
    EXPECT_EQ(title(3, "completed"), "\"Roadmap review\"");
    EXPECT_EQ(title(2, "completed"), "none");
    EXPECT_EQ(title(3, "failed"), "none");
}

// Members are set here in a different order from the one expected, and nested objects are shuffled
// too, so the printed order can only come from parsing. Anyone adding a member to the record has
// to decide its place in this text.
TEST(MeetingSummaryRecord, NormalizedKeyOrder) {
    JSObject value = record("codex-cli");
    value.set("unknownKey", JSValue("dropped"));
    // Dropped although it is a member the code may know: this record keeps its cliVersion and has
    // no modelVersion in the result.
    value.set("modelVersion", JSValue("ignored"));
    value.set("cliVersion", JSValue("codex 1.2"));
    // A target has to equal the record's provider id. This value is accepted here and refused for
    // the default record in the table of checks.
    value.set("targetId", JSValue("codex-cli"));
    value.set("titleSnapshot", JSValue::obj({{"revision", JSValue(3)},
                                             {"title", JSValue("Weekly sync")},
                                             {"origin", JSValue("placeholder")},
                                             {"note", JSValue(1)}}));
    value.set("speakerContext", JSValue::obj({{"sha256", JSValue(std::string(64, 'b'))},
                                              {"labelVersion", JSValue(2)},
                                              {"attemptId", JSValue(earlierId)},
                                              {"schemaVersion", JSValue(1)}}));
    value.set("transcriptRevisionId", JSValue(earlierId));
    value.set("transcriptSnapshotId", JSValue(std::string(64, 'c')));
    // Nested objects are normalized as well: "other" goes and inputTokens moves to the front, as
    // "x" goes from the input and "note" from the title snapshot.
    value.set("usage",
              JSValue::obj({{"outputTokens", JSValue(5)}, {"other", JSValue(1)}, {"inputTokens", JSValue(10)}}));
    value.set("rawFinishReason", JSValue("end_turn"));
    // The suggested title set next survives only on a completed record of template version 3.
    value.set("templateVersion", JSValue(3));
    value.set("suggestedTitle", JSValue("Roadmap"));
    value.set("error", JSValue("note"));
    value.set("editedAt", JSValue(finished));
    value.set("originalText", JSValue("Before."));
    value.set("sources", sourceList(1));
    // Rebuilt to cite S1 alone, because the record now has a single source and citing an unknown
    // one is refused.
    value.set("extraction", extractionCiting({1}));
    value.set("input", JSValue::obj({{"prompt", JSValue("P.")}, {"system", JSValue("S.")}, {"x", JSValue(1)}}));
    const std::string printed = parse(value).pretty();
    const std::string expected = R"({
  "schemaVersion": 1,
  "id": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
  "meetingId": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "meetingTitle": "Weekly sync",
  "titleSnapshot": {
    "origin": "placeholder",
    "title": "Weekly sync",
    "revision": 3
  },
  "createdAt": "2026-01-05T10:00:00.000Z",
  "updatedAt": "2026-01-05T10:01:00.000Z",
  "status": "completed",
  "providerId": "codex-cli",
  "locality": "cloud",
  "billing": "chatgpt-subscription",
  "endpoint": "https://chatgpt.com",
  "model": "cli-default",
  "modelSelection": "cli-default",
  "cliVersion": "codex 1.2",
  "targetId": "codex-cli",
  "contextWindowTokens": 32768,
  "maxOutputTokens": 4096,
  "transcriptSha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "speakerContext": {
    "schemaVersion": 1,
    "attemptId": "16fd2706-8baf-433b-82eb-8c7fada847da",
    "labelVersion": 2,
    "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
  },
  "transcriptSnapshotId": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
  "transcriptRevisionId": "16fd2706-8baf-433b-82eb-8c7fada847da",
  "transcriptStatus": "completed",
  "templateId": "meeting-brief",
  "templateVersion": 3,
  "text": "The brief.",
  "warnings": [],
  "sources": [
    {
      "id": "S1",
      "segmentId": "seg-1",
      "source": "microphone",
      "startMs": 0,
      "endMs": 60000,
      "text": "Passage 1"
    }
  ],
  "input": {
    "system": "S.",
    "prompt": "P."
  },
  "error": "note",
  "editedAt": "2026-01-05T10:01:00.000Z",
  "originalText": "Before.",
  "suggestedTitle": "Roadmap",
  "extraction": {
    "schemaVersion": 1,
    "summary": [
      {
        "text": "Fact of S1",
        "references": [
          "S1"
        ]
      }
    ],
    "decisions": [],
    "actionItems": [],
    "openQuestions": []
  },
  "finishReason": "stop",
  "rawFinishReason": "end_turn",
  "usage": {
    "inputTokens": 10,
    "outputTokens": 5
  }
})";
    EXPECT_EQ(printed, expected);
}

TEST(MeetingSummaryRecord, ParsingIsStable) {
    // A normalized record reads back as itself, so a save of a read record
    // changes nothing.
    // A record handed over is moved into the result, which must be the
    // same as the one checked from a copy; the unknown key and the source
    // in another key order are normalized alike.
    JSObject reordered = pipelineRecord(3);
    JSValue::Array sources = *reordered.get("sources")->array();
    const JSValue first = sources[0];
    // Same members and values as before, with text moved to the front, so only the key order
    // differs.
    sources[0] = JSValue::obj({{"text", *first["text"]},
                               {"id", *first["id"]},
                               {"segmentId", *first["segmentId"]},
                               {"source", *first["source"]},
                               {"startMs", *first["startMs"]},
                               {"endMs", *first["endMs"]}});
    reordered.set("sources", JSValue(std::move(sources)));
    reordered.set("unknownKey", JSValue(1));
    for (const JSObject& value : {record(), record("apple-foundation-models"), pipelineRecord(3), reordered}) {
        const JSValue once = parse(value);
        // Parsing output must be valid input: no step may add, drop or reorder anything the second
        // time.
        const JSValue twice = Records::parseSummary(once, meetingId, summaryId);
        EXPECT_EQ(once.compact(), twice.compact());
        // `parse` hands its record over; a record only lent is copied from
        // and left as it was.
        const JSValue lent(value);
        EXPECT_EQ(Records::parseSummary(lent, meetingId, summaryId).compact(), once.compact());
        // Compared with the original and not with the parsed form, so for the reordered record the
        // unknown key and the shuffled source must still be there.
        EXPECT_EQ(lent.compact(), JSValue(value).compact());
    }
}

TEST(MeetingSummaryRecord, PublicForm) {
    JSObject completed = record();
    completed.set("unknownKey", JSValue(1));
    completed.set("originalText", JSValue("Before."));
    const JSValue shown = Records::publicSummary(parse(completed));
    // A null pointer means the key is absent. The input and the original text are held back from
    // the public form, while the last two keys belong to failed and partial pipeline records,
    // which this one is not.
    for (const char* key : {"input", "originalText", "steps", "unknownKey", "partial", "missingSections"})
        EXPECT_EQ(shown[key], nullptr) << key;
    EXPECT_NE(shown["text"], nullptr);

    // A failed pipeline record shows what its completed chunks found.
    JSObject failed = pipelineRecord(3);
    // Works on a copy of the steps: the last step is removed, then the one now at the end is
    // replaced by a failed chunk 3. That leaves chunks 1 and 2 as the completed ones.
    JSValue::Array steps = *failed.get("steps")->array();
    steps.pop_back();
    steps.back() = JSValue(step("chunk-3", "extract", {}, {3}, "failed"));
    failed.set("steps", JSValue(std::move(steps)));
    failed.set("status", JSValue("failed"));
    // A failed record may not keep its extraction, so it has to go together with the change of
    // status.
    failed.set("extraction", std::nullopt);
    failed.set("finishReason", std::nullopt);
    // The counts agree with the steps edited above: three chunks, two of them completed.
    failed.set("pipeline", pipelineOf(2, "extracting", 3, 2, 0));
    const JSValue failedShown = Records::publicSummary(parse(failed));
    // Asserted, not just expected, because the next line dereferences the pointer.
    ASSERT_NE(failedShown["partial"], nullptr);
    EXPECT_EQ(failedShown["partial"]->object()->get("completedChunkNumbers")->compact(), "[1,2]");
    EXPECT_EQ(failedShown["missingSections"], nullptr);

    // A completed partial record names the sections it lacks.
    const JSValue partialShown = Records::publicSummary(parse(pipelineRecord(10, "local-openai-compatible", 2, {4})));
    ASSERT_NE(partialShown["missingSections"], nullptr);
    // Section 4 is the fourth minute: three sections of 60000 ms come before it, so it runs from
    // 180000 to 240000. The times let a reader find the gap in the recording.
    EXPECT_EQ(partialShown["missingSections"]->compact(), R"([{"section":4,"startMs":180000,"endMs":240000}])");
    EXPECT_EQ(partialShown["partial"], nullptr);
}

TEST(MeetingSummaryRecord, CompactListDescription) {
    // Counts Unicode characters in UTF-8 by skipping continuation bytes, those of the form
    // 10xxxxxx. An emoji of four bytes counts once, the ellipsis of three bytes also once.
    const auto scalars = [](const std::string& text) {
        std::size_t count = 0;
        for (unsigned char c : text) count += (c & 0xC0) != 0x80;
        return count;
    };
    std::string emoji;
    for (int i = 0; i < 181; ++i) emoji += "\U0001F600";
    // 181 emoji are one too many. The cut keeps 179 and adds the ellipsis, which counts towards
    // the 180, and the last emoji must stay whole: a cut by bytes could split it.
    const std::string cut = Records::compactListDescription(emoji);
    EXPECT_EQ(scalars(cut), 180u);
    EXPECT_TRUE(cut.ends_with("\U0001F600\u2026"));

    std::string exactly(180, 'a');
    // Exactly 180 characters fit, so nothing is cut and no ellipsis is added.
    EXPECT_EQ(Records::compactListDescription(exactly), exactly);

    // The 179th scalar is a space: it goes before the ellipsis.
    const std::string spaced = std::string(178, 'a') + " " + std::string(10, 'b');
    // The input has 178 + 1 + 10 = 189 characters. Cutting leaves 179 with the space at the end;
    // without it the result is 178 letters and the ellipsis, 179 in all.
    EXPECT_EQ(Records::compactListDescription(spaced), std::string(178, 'a') + "\u2026");

    // Line breaks and tabs collapse like spaces, and the no-break space at the end is trimmed with
    // them.
    EXPECT_EQ(Records::compactListDescription("  Plan\n\n the\t launch \u00a0"), "Plan the launch");
}

// A saved brief can be edited by hand: each member, at each depth, taken out
// or of another kind, is refused or read, and what is read is shown.
TEST(MeetingSummaryRecord, HandEditsAreAnswered) {
    // Four shapes, because each brings members the others lack: a plain record, one for the
    // on-device provider, a full pipeline and a pipeline without chunk 4.
    for (const JSObject& value : {record(), record("apple-foundation-models"), pipelineRecord(3),
                                  pipelineRecord(10, "local-openai-compatible", 2, {4})}) {
        // The unchanged record has to parse first. If it did not, its variants could all be
        // refused for that same reason and the loop would pass without testing anything.
        ASSERT_NO_THROW(parse(value));
        for (const test::ChangedMember& changed : test::changedMembers(JSValue(value))) {
            // Adds the changed member's name to failures reported inside this scope, since the
            // variants are generated and have no other label.
            SCOPED_TRACE(changed.name);
            // Being refused with a standard exception is a valid answer, so nothing is asserted
            // about which variants are read. What this catches is a crash or an exception of
            // another type, including in the helpers that run on a record parsing has accepted.
            try {
                const JSValue read = Records::parseSummary(changed.value, meetingId, summaryId);
                Records::publicSummary(read);
                Records::isPartial(read);
                Records::isRetryable(read);
            } catch (const std::exception&) {
            }
        }
    }
}

}  // namespace summary_record_tests
}  // namespace orvane
