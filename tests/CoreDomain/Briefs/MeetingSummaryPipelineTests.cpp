/*
 * Tables of hand-built JSON records check which multi-step meeting summaries parse, which changes
 * a saved checkpoint permits, and when the steps of an earlier brief may serve a retry. A table
 * row holds a function that builds a record, often a valid one with one thing altered, and the
 * text that must come back: "ok" or the exact error message. Builders for pending, tree-shaped and
 * checkpoint records sit on the shared fixtures, and steps are edited by copying the array out,
 * changing it and setting it back. Later tests look at the parsed value itself: member order,
 * dropped members, titles and projections. No record is shared between tests, so their order does
 * not matter.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CoreDomain/Briefs/MeetingSummaryRecords.hpp"
#include "CoreDomain/Briefs/SummaryRecordFixtures.hpp"

namespace orvane {
namespace summary_pipeline_tests {

using namespace orvane::testing;
using namespace orvane::testing::summaries;
namespace Records = MeetingSummaryRecords;

// Expected where the members have a usable shape but break a rule of the pipeline, such as a wrong
// count, order or id. A reference whose end time is text also lands here, since it fails the
// comparison with its source.
const std::string refused = "The saved summary pipeline is invalid or incomplete.";
// Expected where an object is needed and another type is found: a number as pipeline, a string as
// step, input, source reference, failure or reused-from.
const std::string badRequest = "Invalid meeting notes request.";

// Returns a copy of the array, so an edit reaches the record only once the array is set back under
// "steps". The record must already hold a steps array, because both pointers are followed
// unchecked.
JSValue::Array stepsOf(const JSObject& value) { return *value.get("steps")->array(); }

// The reference points into the caller's array, so use it before the array grows or is moved.
// Index 0 is chunk-1; in a three-chunk record index 3 is the synthesis.
JSObject& stepAt(JSValue::Array& steps, std::size_t index) { return *steps[index].object(); }

// A pending record of three sources whose steps are given.
JSObject pendingRecord(JSValue::Array steps, const std::string& phase = "extracting", int completedChunks = 0,
                       int schema = 2, const std::string& providerId = "local-openai-compatible") {
    // Starts from the completed fixture and takes back what only a finished record may carry.
    JSObject value = record(providerId);
    value.set("status", JSValue("pending"));
    // A nullopt takes the member out, which differs from storing a null under the key.
    value.set("extraction", std::nullopt);
    value.set("finishReason", std::nullopt);
    // Three chunks are planned however many steps are passed, as a pending record may have started
    // only some of them. A caller with completed steps must pass their number itself, since a
    // count that disagrees with the steps is refused.
    value.set("pipeline", pipelineOf(schema, phase, 3, completedChunks, 0));
    value.set("steps", JSValue(std::move(steps)));
    return value;
}

// 64 one-source chunks merged two by two: 127 steps in all.
JSObject treeRecord() {
    // This is the largest tree that still parses: 64 extractions and 32 + 16 + 8 + 4 + 2 + 1 = 63
    // syntheses.
    JSObject value = record();
    value.set("sources", sourceList(64));
    JSValue::Array steps;
    // What a later merge needs to know about a step already written: the id to name as input and
    // the source to refer to.
    struct Node {
        std::string id;
        int cites;  // the one source its extraction cites
    };
    // Holds the steps not yet merged, in source order. Each round replaces it with the half as
    // many syntheses built from it.
    std::vector<Node> level;
    for (int n = 1; n <= 64; ++n) {
        // Schema 2 ties an extraction's id to its position, so the numbering has to start at 1 and
        // follow the order of the steps.
        steps.push_back(JSValue(step("chunk-" + std::to_string(n), "extract", {}, {n})));
        level.push_back({"chunk-" + std::to_string(n), n});
    }
    // Counts on across levels, so ids stay unique: the first level makes synthesis-1 to
    // synthesis-32, the next starts at synthesis-33, and the root is synthesis-63.
    int synthesis = 0;
    // Stops at one remaining node, the root. All extractions were pushed before this loop because
    // an extraction may not follow a synthesis.
    while (level.size() > 1) {
        std::vector<Node> next;
        // Taking pairs needs an even level each time, which 64 gives by halving down to 2. A count
        // that is no power of two would make level[i + 1] read past the end.
        for (std::size_t i = 0; i < level.size(); i += 2) {
            const std::string id = "synthesis-" + std::to_string(++synthesis);
            // The references are the sources cited by the two inputs, not all the sources beneath
            // them. For synthesis-33 over synthesis-1 and synthesis-2 these are S1 and S3.
            JSObject merged =
                step(id, "synthesize", {level[i].id, level[i + 1].id}, {level[i].cites, level[i + 1].cites});
            // Citing only the left input's source keeps every reference list two long, however
            // high the node is. The right source is listed but left uncited, which is allowed.
            merged.set("extraction", extractionCiting({level[i].cites}));
            steps.push_back(JSValue(std::move(merged)));
            // Carries the left source upward, the one the merged extraction really cites; the
            // parent must not refer to a source its input left out.
            next.push_back({id, level[i].cites});
        }
        level = std::move(next);
    }
    value.set("steps", JSValue(std::move(steps)));
    // The counts have to agree with the steps: 64 completed chunks and, after the loop, a
    // synthesis count of 63.
    value.set("pipeline", pipelineOf(2, "completed", 64, 64, synthesis));
    // Must equal the root's extraction. The left source passes from chunk-1 through synthesis-1,
    // synthesis-33 and so on up to synthesis-63, so the root cites S1.
    value.set("extraction", extractionCiting({1}));
    return value;
}

// One row of the parse table. The record is made by a function, so it is built when its row runs
// and rows cannot alter each other's data.
struct PipelineCase {
    // Printed when the row fails; with all rows in one test, it is what tells them apart.
    const char* name;
    std::function<JSObject()> make;
    // Either "ok" or the whole error message, compared as text, so a refusal for another kind of
    // reason fails the row too.
    std::string expected;
};

// Limits are tested from both sides where it matters: 127 and 128 steps, 64 and 65 planned chunks,
// nine and eight completed chunks of ten, warnings of 4000 and 4001 units. When a rule changes,
// both rows of its pair need a look.
TEST(MeetingSummaryPipeline, Checks) {
    const std::vector<PipelineCase> cases{
        {"three chunks and a synthesis", [] { return pipelineRecord(3); }, "ok"},
        {"schema 1", [] { return pipelineRecord(3, "local-openai-compatible", 1); }, "ok"},
        {"steps without a pipeline", [] { return record().setting("steps", JSValue(JSValue::Array{})); }, refused},
        {"a pipeline without steps", [] { return pipelineRecord(3).setting("steps", std::nullopt); }, refused},
        {"a pipeline that is not an object", [] { return pipelineRecord(3).setting("pipeline", JSValue(1)); },
         badRequest},
        {"127 steps", treeRecord, "ok"},
        {"128 steps",
         [] {
             // The full tree has 127 steps, so one more makes 128. The new step takes the root,
             // synthesis-63, as its input because that is the only node no other step has used.
             JSObject value = treeRecord();
             JSValue::Array steps = stepsOf(value);
             steps.push_back(JSValue(step("extra", "synthesize", {"synthesis-63"}, {1}, "pending")));
             return value.setting("steps", JSValue(std::move(steps)));
         },
         refused},
        {"template 1", [] { return pipelineRecord(3).setting("templateVersion", JSValue(1)); }, refused},
        {"schema 2 for Claude", [] { return pipelineRecord(3, "claude-cli", 2); }, refused},
        {"schema 2 on device", [] { return pipelineRecord(3, "apple-foundation-models", 2); }, "ok"},
        {"schema 1 with reused steps",
         [] {
             // The member itself is refused under schema 1, even with a count of 0; it belongs to
             // schema 2, whose pipelines are written with it.
             return pipelineRecord(3, "local-openai-compatible", 1)
                 .setting("pipeline", pipelineOf(1, "completed", 3, 3, 1).object()->setting("reusedSteps", JSValue(0)));
         },
         refused},
        {"a phase named extraction",
         [] { return pendingRecord({JSValue(step("chunk-1", "extract", {}, {1}, "pending"))}, "extraction"); },
         refused},
        {"a phase named extracting",
         [] { return pendingRecord({JSValue(step("chunk-1", "extract", {}, {1}, "pending"))}, "extracting"); }, "ok"},
        {"64 planned chunks",
         [] { return pendingRecord({}).setting("pipeline", pipelineOf(2, "extracting", 64, 0, 0)); }, "ok"},
        {"65 planned chunks",
         [] { return pendingRecord({}).setting("pipeline", pipelineOf(2, "extracting", 65, 0, 0)); }, refused},
        {"phase completed while pending",
         [] { return pendingRecord({}).setting("pipeline", pipelineOf(2, "completed", 3, 0, 0)); }, refused},
        {"sources S1 and S3",
         [] {
             // The ids jump from S1 to S3. The second source's start is moved to 60000, where the
             // first one ends, so the times still follow on and the gap in the ids is what stands
             // out.
             JSValue::Array sources{source(1), JSValue(source(3).object()->setting("startMs", JSValue(60000)))};
             return pendingRecord({}).setting("sources", JSValue(std::move(sources)));
         },
         refused},
        {"two sources of one segment",
         [] {
             // The ids S1 and S2 are in order, but both sources point to seg-1. A segment may be
             // the origin of one source only.
             JSValue::Array sources{source(1), JSValue(source(2).object()->setting("segmentId", JSValue("seg-1")))};
             return pendingRecord({}).setting("sources", JSValue(std::move(sources)));
         },
         refused},
        {"no sources", [] { return pendingRecord({}).setting("sources", JSValue(JSValue::Array{})); }, refused},
        {"a first extraction named chunk-2",
         [] { return pendingRecord({JSValue(step("chunk-2", "extract", {}, {1}, "pending"))}); }, refused},
        {"under schema 1 any extraction id",
         [] { return pendingRecord({JSValue(step("part-a", "extract", {}, {1}, "pending"))}, "extracting", 0, 1); },
         "ok"},
        {"an extraction step after a synthesis step",
         [] {
             // Four steps: chunk-1, chunk-2, chunk-3 and synthesis-1.
             JSObject value = pipelineRecord(3);
             JSValue::Array steps = stepsOf(value);
             // Index 2 lies between chunk-2 and chunk-3. Both inputs of the inserted synthesis
             // precede it, so it could run there, yet chunk-3 now follows a synthesis and the
             // record is refused.
             steps.insert(steps.begin() + 2,
                          JSValue(step("synthesis-0", "synthesize", {"chunk-1", "chunk-2"}, {1, 2})));
             return value.setting("steps", JSValue(std::move(steps)));
         },
         refused},
        {"an extraction that skips a source",
         [] { return pendingRecord({JSValue(step("chunk-1", "extract", {}, {2}, "pending"))}); }, refused},
        {"ten chunks, nine completed and one failed unit",
         [] { return pipelineRecord(10, "local-openai-compatible", 2, {4}); }, "ok"},
        {"ten chunks, eight completed",
         [] {
             // Two failed units leave 8 of 10 chunks. The row above loses one, leaving 9 of 10,
             // and passes; on device even 9 of 10 is refused.
             return pipelineRecord(10, "local-openai-compatible", 2, {4, 7});
         },
         refused},
        {"ten chunks, nine completed, on device", [] { return pipelineRecord(10, "apple-foundation-models", 2, {4}); },
         refused},
        {"a refused section on device, still extracting",
         [] {
             // The provider is the last parameter, so the defaults before it are spelled out. The
             // completed count stays 0, because a refused section does not count as a completed
             // chunk, and work may go on with chunk-2 after it.
             JSObject value = pendingRecord(
                 {JSValue(failedUnit(1, "refused_input")), JSValue(step("chunk-2", "extract", {}, {2}, "pending"))},
                 "extracting", 0, 2, "apple-foundation-models");
             return value;
         },
         "ok"},
        {"a refused section for the custom AI",
         [] {
             // The same two steps as in the row above under the default provider: "refused_input"
             // is a failure that only the on-device row may carry on from.
             return pendingRecord(
                 {JSValue(failedUnit(1, "refused_input")), JSValue(step("chunk-2", "extract", {}, {2}, "pending"))});
         },
         refused},
        {"a failed unit with a third failure key",
         [] {
             // A failed unit is otherwise accepted ahead of a pending step, so the key added to
             // its failure decides the outcome.
             JSObject unit = failedUnit(1);
             // The code and scope are kept as a valid failure has them; "x" shows that members
             // beyond these two are refused, not dropped.
             unit.set(
                 "failure",
                 JSValue::obj({{"code", JSValue("invalid_output")}, {"scope", JSValue("unit")}, {"x", JSValue(1)}}));
             return pendingRecord({JSValue(std::move(unit)), JSValue(step("chunk-2", "extract", {}, {2}, "pending"))});
         },
         refused},
        {"a failure that is not an object",
         [] {
             // Even a string that is a valid failure code does not stand in for the object, and
             // the message is the one for a wrong type.
             JSObject unit = failedUnit(1);
             unit.set("failure", JSValue("invalid_output"));
             return pendingRecord({JSValue(std::move(unit)), JSValue(step("chunk-2", "extract", {}, {2}, "pending"))});
         },
         badRequest},
        {"duplicate input ids",
         [] {
             JSObject value = pipelineRecord(3);
             JSValue::Array steps = stepsOf(value);
             // Index 3 is the synthesis. It names all three chunks and then chunk-1 again, so
             // coverage is complete and the repeated id is the only thing odd about the list.
             stepAt(steps, 3).set(
                 "inputIds", arrayOf({JSValue("chunk-1"), JSValue("chunk-2"), JSValue("chunk-3"), JSValue("chunk-1")}));
             return value.setting("steps", JSValue(std::move(steps)));
         },
         refused},
        {"an input used by an earlier synthesis",
         [] {
             JSObject value = pipelineRecord(3);
             JSValue::Array steps = stepsOf(value);
             // Uses up chunk-1 and chunk-2, which leaves synthesis-1 and chunk-3 open for later
             // steps.
             steps.back() = JSValue(step("synthesis-1", "synthesize", {"chunk-1", "chunk-2"}, {1, 2}));
             // Names chunk-1 directly although synthesis-1 has consumed it. The step output may
             // enter one synthesis only; the next row reaches chunk-1 through synthesis-1 and
             // passes.
             steps.push_back(JSValue(step("synthesis-2", "synthesize", {"chunk-1", "chunk-3"}, {1, 3})));
             return value.setting("steps", JSValue(std::move(steps)));
         },
         refused},
        {"two syntheses merged",
         [] {
             JSObject value = pipelineRecord(3);
             JSValue::Array steps = stepsOf(value);
             steps.back() = JSValue(step("synthesis-1", "synthesize", {"chunk-1", "chunk-2"}, {1, 2}));
             // Merges an earlier synthesis with the chunk left over. Its references join what the
             // inputs cite: 1 and 2 from synthesis-1, 3 from chunk-3.
             steps.push_back(JSValue(step("synthesis-2", "synthesize", {"synthesis-1", "chunk-3"}, {1, 2, 3})));
             value.set("steps", JSValue(std::move(steps)));
             // The fixture's pipeline counts one synthesis; with two of them the count has to rise
             // to 2, or the record would be refused for the mismatch.
             return value.setting("pipeline", pipelineOf(2, "completed", 3, 3, 2));
         },
         "ok"},
        {"a synthesis naming an uncited source",
         [] {
             JSObject value = pipelineRecord(3);
             JSValue::Array steps = stepsOf(value);
             // Index 2 is chunk-3, whose new extraction no longer cites S3. The synthesis still
             // lists S3 among its references, which must come from what its inputs cite and not
             // from what they were given to read.
             stepAt(steps, 2).set("extraction", extraction());
             return value.setting("steps", JSValue(std::move(steps)));
         },
         refused},
        {"a synthesis over an uncited source it leaves out",
         [] {
             JSObject value = pipelineRecord(3);
             JSValue::Array steps = stepsOf(value);
             // The same change to chunk-3 as in the row above, but here everything that depends on
             // it is brought along.
             stepAt(steps, 2).set("extraction", extraction());
             // Three places must now drop S3: the references of the synthesis, its extraction, and
             // the record's extraction, which has to equal that of the last step.
             stepAt(steps, 3).set("sourceReferences", snapshotList({1, 2}));
             stepAt(steps, 3).set("extraction", extractionCiting({1, 2}));
             value.set("extraction", extractionCiting({1, 2}));
             return value.setting("steps", JSValue(std::move(steps)));
         },
         "ok"},
        {"a completed record whose last step covers too little",
         [] {
             JSObject value = pipelineRecord(3);
             JSValue::Array steps = stepsOf(value);
             // The last step now leaves out chunk-3, so a completed record would rest on two of
             // its three chunks.
             steps.back() = JSValue(step("synthesis-1", "synthesize", {"chunk-1", "chunk-2"}, {1, 2}));
             // Brought in line with the shortened synthesis, so that a differing final extraction
             // is not what gets the record refused.
             value.set("extraction", extractionCiting({1, 2}));
             return value.setting("steps", JSValue(std::move(steps)));
         },
         refused},
        {"a pending step with an end",
         [] {
             JSObject pending = step("chunk-1", "extract", {}, {1}, "pending");
             // A finish time belongs to a step that has ended; a pending one may not have it.
             pending.set("finishedAt", JSValue(finished));
             return pendingRecord({JSValue(std::move(pending))});
         },
         refused},
        {"a failed step without an end",
         [] {
             JSObject failed = step("chunk-1", "extract", {}, {1}, "failed");
             // A failed step from the fixture comes with a finish time, which is taken out here.
             failed.set("finishedAt", std::nullopt);
             // The record has to be failed as well, since the status of an ended last step must
             // agree with the record's. Otherwise the row would be refused for that and say
             // nothing about the time.
             return pendingRecord({JSValue(std::move(failed))}).setting("status", JSValue("failed"));
         },
         refused},
        {"a step ending before its start",
         [] {
             JSObject failed = step("chunk-1", "extract", {}, {1}, "failed");
             // Times are compared down to the millisecond, so an end that is earlier by a fraction
             // of a second is refused as well.
             failed.set("finishedAt", JSValue("2026-01-05T09:59:59.999Z"));
             return pendingRecord({JSValue(std::move(failed))}).setting("status", JSValue("failed"));
         },
         refused},
        {"a failed last step of a failed record",
         [] {
             // The valid counterpart of the rows around it: a run that stopped at its last step,
             // with both statuses "failed" and a finish time present.
             return pendingRecord({JSValue(step("chunk-1", "extract", {}, {1}, "failed"))})
                 .setting("status", JSValue("failed"));
         },
         "ok"},
        {"a failed step before the last",
         [] {
             // A run ends at a failed step of this kind, so nothing may follow it. The failed
             // units in the rows further up are the exception, because they carry a failure with a
             // unit scope.
             return pendingRecord({JSValue(step("chunk-1", "extract", {}, {1}, "failed")),
                                   JSValue(step("chunk-2", "extract", {}, {2}, "failed"))})
                 .setting("status", JSValue("failed"));
         },
         refused},
        {"a step status other than the record's",
         [] { return pendingRecord({JSValue(step("chunk-1", "extract", {}, {1}, "cancelled"))}); }, refused},
        {"a step that is not an object", [] { return pendingRecord({JSValue("chunk-1")}); }, badRequest},
        {"a step input that is not an object",
         [] {
             return pendingRecord(
                 {JSValue(step("chunk-1", "extract", {}, {1}, "pending").setting("input", JSValue("x")))});
         },
         badRequest},
        {"a source reference that is not an object",
         [] {
             return pendingRecord({JSValue(step("chunk-1", "extract", {}, {1}, "pending")
                                               .setting("sourceReferences", arrayOf({JSValue("S1")})))});
         },
         badRequest},
        {"a source reference with the text",
         [] {
             // The whole source is used where its snapshot belongs. The snapshot has only id,
             // segmentId, source, startMs and endMs, so a reference never repeats the spoken text.
             return pendingRecord({JSValue(
                 step("chunk-1", "extract", {}, {1}, "pending").setting("sourceReferences", arrayOf({source(1)})))});
         },
         refused},
        // A reference must print as its source's snapshot: the same members
        // in the same order, equal as data.
        {"a source reference with its times written as other numbers of the same value",
         [] {
             JSObject reference = *MeetingSummaryRecords::sourceSnapshot(source(1)).object();
             // Negative zero equals 0 as a number, so the reference still matches a source that
             // starts at 0. A comparison of the raw bits would wrongly refuse it.
             reference.set("startMs", JSValue(-0.0));
             reference.set("endMs", JSValue(60000));
             return pendingRecord({JSValue(step("chunk-1", "extract", {}, {1}, "pending")
                                               .setting("sourceReferences", arrayOf({JSValue(reference)})))});
         },
         "ok"},
        {"a source reference with its members in another order",
         [] {
             const JSValue snapshot = MeetingSummaryRecords::sourceSnapshot(source(1));
             JSObject reordered;
             // Only segmentId and id change places against the snapshot, which starts with id. All
             // values are equal, so the order alone leads to the refusal.
             for (const char* key : {"segmentId", "id", "source", "startMs", "endMs"})
                 reordered.set(key, *snapshot[key]);
             return pendingRecord({JSValue(step("chunk-1", "extract", {}, {1}, "pending")
                                               .setting("sourceReferences", arrayOf({JSValue(reordered)})))});
         },
         refused},
        {"a source reference without its end",
         [] {
             JSObject reference = *MeetingSummaryRecords::sourceSnapshot(source(1)).object();
             // A missing member is not filled in from the source, although the id would be enough
             // to find it.
             reference.set("endMs", std::nullopt);
             return pendingRecord({JSValue(step("chunk-1", "extract", {}, {1}, "pending")
                                               .setting("sourceReferences", arrayOf({JSValue(reference)})))});
         },
         refused},
        {"a source reference with its end as text",
         [] {
             JSObject reference = *MeetingSummaryRecords::sourceSnapshot(source(1)).object();
             // The digits are the same, but text is not converted to a number before the
             // comparison.
             reference.set("endMs", JSValue("60000"));
             return pendingRecord({JSValue(step("chunk-1", "extract", {}, {1}, "pending")
                                               .setting("sourceReferences", arrayOf({JSValue(reference)})))});
         },
         refused},
        {"a source reference naming another source",
         [] {
             JSObject reference = *MeetingSummaryRecords::sourceSnapshot(source(1)).object();
             // The segment and times still belong to the first source while the id says S2, so the
             // reference matches neither source as a whole.
             reference.set("id", JSValue("S2"));
             return pendingRecord({JSValue(step("chunk-1", "extract", {}, {1}, "pending")
                                               .setting("sourceReferences", arrayOf({JSValue(reference)})))});
         },
         refused},
        {"a step warning of 4000 units in pairs",
         [] {
             std::string warning;
             // The character takes two UTF-16 units and four UTF-8 bytes. 2000 of them make 4000
             // units but 8000 bytes, so this row passes only if the limit counts UTF-16 units.
             for (int i = 0; i < 2000; ++i) warning += "\U0001F600";
             return pendingRecord({JSValue(
                 step("chunk-1", "extract", {}, {1}, "pending").setting("warnings", arrayOf({JSValue(warning)})))});
         },
         "ok"},
        {"a step warning of 4001 units",
         [] {
             // One single-unit letter ahead of the 2000 pairs gives 1 + 4000 = 4001 units, one
             // over the limit.
             std::string warning = "w";
             for (int i = 0; i < 2000; ++i) warning += "\U0001F600";
             return pendingRecord({JSValue(
                 step("chunk-1", "extract", {}, {1}, "pending").setting("warnings", arrayOf({JSValue(warning)})))});
         },
         refused},
        {"129 step warnings",
         [] {
             // The warnings are one letter long each, so their number is what is too large here
             // and not their length.
             return pendingRecord({JSValue(step("chunk-1", "extract", {}, {1}, "pending")
                                               .setting("warnings", JSValue(JSValue::Array(129, JSValue("w")))))});
         },
         refused},
        {"a pending step with metadata",
         [] {
             // A finish reason is known only when the answer has arrived, so a pending step may
             // not have one.
             return pendingRecord(
                 {JSValue(step("chunk-1", "extract", {}, {1}, "pending").setting("finishReason", JSValue("stop")))});
         },
         refused},
        {"a step budget",
         [] {
             JSObject value = pipelineRecord(3);
             JSValue::Array steps = stepsOf(value);
             // A step may have its own budget next to the record's. The two rows below alter one
             // number each: the context window has to be the record's own, while the output may be
             // smaller but not larger.
             stepAt(steps, 0).set(
                 "budget", JSValue::obj({{"contextWindowTokens", JSValue(32768)}, {"maxOutputTokens", JSValue(2048)}}));
             return value.setting("steps", JSValue(std::move(steps)));
         },
         "ok"},
        {"a step budget of another context window",
         [] {
             JSObject value = pipelineRecord(3);
             JSValue::Array steps = stepsOf(value);
             // Half the window is refused as well, so a smaller value does not pass merely because
             // it would fit.
             stepAt(steps, 0).set(
                 "budget", JSValue::obj({{"contextWindowTokens", JSValue(16384)}, {"maxOutputTokens", JSValue(2048)}}));
             return value.setting("steps", JSValue(std::move(steps)));
         },
         refused},
        {"a step budget of more output",
         [] {
             JSObject value = pipelineRecord(3);
             JSValue::Array steps = stepsOf(value);
             // The window is unchanged and only the output grows, past what the record allows a
             // step.
             stepAt(steps, 0).set(
                 "budget", JSValue::obj({{"contextWindowTokens", JSValue(32768)}, {"maxOutputTokens", JSValue(8192)}}));
             return value.setting("steps", JSValue(std::move(steps)));
         },
         refused},
        {"no step budget in automatic mode",
         [] { return pipelineRecord(3).setting("outputBudgetMode", JSValue("automatic")); }, refused},
        {"a step prompt over the budget",
         [] {
             JSObject value = pipelineRecord(3);
             JSValue::Array steps = stepsOf(value);
             // Each letter is one UTF-8 byte, so the byte estimate for the prompt is 30000 before
             // the system text and the room for output are added. This failure has its own
             // message, as the record is well formed and only too big.
             stepAt(steps, 0).set(
                 "input", JSValue::obj({{"system", JSValue("s")}, {"prompt", JSValue(std::string(30000, 'p'))}}));
             return value.setting("steps", JSValue(std::move(steps)));
         },
         "This input exceeds the configured context budget using a conservative UTF-8 byte estimate. No text was "
         "truncated or sent. Use a shorter input or a provider configuration with sufficient context."},
        {"a reused step",
         [] {
             JSObject value = pipelineRecord(3);
             JSValue::Array steps = stepsOf(value);
             // Reuse has to be told in three places that agree: the step names the summary and
             // step it came from, the record retries that same summary, and the pipeline counts
             // the step.
             stepAt(steps, 0).set("reusedFrom",
                                  JSValue::obj({{"summaryId", JSValue(earlierId)}, {"stepId", JSValue("chunk-1")}}));
             value.set("retryOf", JSValue(earlierId));
             // The last argument is the number of reused steps, 1 here; left out, it is 0, as the
             // next row uses it.
             value.set("pipeline", pipelineOf(2, "completed", 3, 3, 1, 1));
             return value.setting("steps", JSValue(std::move(steps)));
         },
         "ok"},
        {"a reused step miscounted",
         [] {
             JSObject value = pipelineRecord(3);
             JSValue::Array steps = stepsOf(value);
             stepAt(steps, 0).set("reusedFrom",
                                  JSValue::obj({{"summaryId", JSValue(earlierId)}, {"stepId", JSValue("chunk-1")}}));
             // The retried summary is set, but the pipeline keeps its count of 0 against one step
             // that is marked as reused.
             value.set("retryOf", JSValue(earlierId));
             return value.setting("steps", JSValue(std::move(steps)));
         },
         refused},
        {"a reused step without a retried summary",
         [] {
             JSObject value = pipelineRecord(3);
             JSValue::Array steps = stepsOf(value);
             stepAt(steps, 0).set("reusedFrom",
                                  JSValue::obj({{"summaryId", JSValue(earlierId)}, {"stepId", JSValue("chunk-1")}}));
             // The count is right here, so what is left out is retryOf: a step cannot come from a
             // summary the record does not retry.
             value.set("pipeline", pipelineOf(2, "completed", 3, 3, 1, 1));
             return value.setting("steps", JSValue(std::move(steps)));
         },
         refused},
        {"a reused step with usage",
         [] {
             JSObject value = pipelineRecord(3);
             JSValue::Array steps = stepsOf(value);
             stepAt(steps, 0).set("reusedFrom",
                                  JSValue::obj({{"summaryId", JSValue(earlierId)}, {"stepId", JSValue("chunk-1")}}));
             // An empty usage object is enough for a refusal. A reused step made no request of its
             // own, so it may not report usage at all.
             stepAt(steps, 0).set("usage", JSValue(JSObject{}));
             value.set("retryOf", JSValue(earlierId));
             value.set("pipeline", pipelineOf(2, "completed", 3, 3, 1, 1));
             return value.setting("steps", JSValue(std::move(steps)));
         },
         refused},
        {"a reused-from that is not an object",
         [] {
             JSObject value = pipelineRecord(3);
             JSValue::Array steps = stepsOf(value);
             // The id of the earlier summary alone does not say which step was taken, and the
             // wrong type gives the request message.
             stepAt(steps, 0).set("reusedFrom", JSValue(earlierId));
             return value.setting("steps", JSValue(std::move(steps)));
         },
         badRequest},
        {"an unused answer on a failed step",
         [] {
             JSObject failed = step("chunk-1", "extract", {}, {1}, "cancelled");
             // A late answer may be kept beside a step that did not complete, with its text and
             // the rule that kept it from being used. It is not an extraction and does not make
             // the step completed.
             failed.set("unusedAnswer", JSValue::obj({{"text", JSValue("late")}, {"rule", JSValue("cancelled")}}));
             return pendingRecord({JSValue(std::move(failed))}).setting("status", JSValue("cancelled"));
         },
         "ok"},
        {"an unused answer with another key",
         [] {
             JSObject failed = step("chunk-1", "extract", {}, {1}, "cancelled");
             // As with a failure, the members are a closed set: a third key is refused and not
             // silently dropped.
             failed.set("unusedAnswer",
                        JSValue::obj({{"text", JSValue("late")}, {"rule", JSValue("cancelled")}, {"x", JSValue(1)}}));
             return pendingRecord({JSValue(std::move(failed))}).setting("status", JSValue("cancelled"));
         },
         refused},
        {"a completed count that does not match",
         [] { return pipelineRecord(3).setting("pipeline", pipelineOf(2, "completed", 3, 2, 1)); }, refused},
        {"a final extraction that differs from the record's",
         [] { return pipelineRecord(3).setting("extraction", extractionCiting({1})); }, refused},
    };
    for (const PipelineCase& c : cases) {
        // Built outside the checked call, so an exception from a builder ends the test and cannot
        // pass for an answer of the parser.
        const JSObject value = c.make();
        EXPECT_EQ(outcome([&] { parse(value); }), c.expected) << c.name;
    }
}

// Parsing rebuilds a step in a fixed member order and leaves out unknown members, so equal records
// print alike however they were written.
TEST(MeetingSummaryPipeline, NormalizedSteps) {
    JSObject value = pipelineRecord(1);
    JSValue::Array steps = stepsOf(value);
    JSObject reordered;
    const JSObject& original = stepAt(steps, 0);
    // Adding the keys from last to first reverses the order, since an object keeps its members in
    // the order they were set. Each key comes from the object itself, so following the pointer
    // from get is sound.
    for (auto it = original.keys().rbegin(); it != original.keys().rend(); ++it) reordered.set(*it, *original.get(*it));
    // An unknown member on a step is left out of the result. This is milder than the treatment of
    // a failure or an unused answer, where an extra key refuses the record.
    reordered.set("note", JSValue("dropped"));
    // The prompt comes before the system text, so the order inside the input is turned as well.
    reordered.set("input", JSValue::obj({{"prompt", JSValue("Step chunk-1.")}, {"system", JSValue("Step system.")}}));
    steps[0] = JSValue(std::move(reordered));
    value.set("steps", JSValue(std::move(steps)));
    const JSValue parsed = parse(value);
    std::string keys;
    // Each key is followed by a space, hence the space at the end of the expected text.
    for (const std::string& key : (*parsed["steps"]->array())[0].object()->keys()) keys += key + " ";
    EXPECT_EQ(keys,
              "id kind inputIds status startedAt finishedAt warnings input sourceReferences extraction finishReason ");
    // Even a single chunk is followed by a synthesis, so both counts are 1. Under schema 2 the
    // reused count is written even when it is 0.
    EXPECT_EQ(
        parsed["pipeline"]->compact(),
        R"({"schemaVersion":2,"phase":"completed","totalChunks":1,"completedChunks":1,"completedSynthesisSteps":1,"reusedSteps":0})");
}

// The parse takes the members of the record it is handed; a copy of that
// record kept by the caller stays whole.
TEST(MeetingSummaryPipeline, TheRecordsCopiesStayWhole) {
    // The three shapes are a record without steps, a small pipeline and the 127-step tree.
    for (const JSObject& value : {record(), pipelineRecord(2), treeRecord()}) {
        // Read from its text, as a saved record is: its copies share members.
        const std::string text = JSValue(value).compact();
        JSValue handed = JSValue::parse(text);
        // Has to be taken before the move below. It shares members with the handed value, so a
        // parse that moved them out without checking for other holders would empty this copy too.
        const JSValue kept = handed;
        // Passing the value by move lets the parse take over its members, which is the path under
        // test.
        const JSValue parsed = Records::parseSummary(std::move(handed), meetingId, summaryId);
        EXPECT_EQ(kept.compact(), text);
        // Reading from text must give the same result as reading the object built in memory, so
        // the sharing does not alter what is parsed either.
        EXPECT_EQ(parsed.compact(), parse(value).compact());
    }
}

// The title of a brief has to be the one its last step suggested. A mismatch costs the title and
// not the record, unlike a differing extraction, which is refused.
TEST(MeetingSummaryPipeline, SuggestedTitleFollowsTheLastStep) {
    // Builds three chunks and a synthesis, with separate titles for the record and for the
    // synthesis at index 3.
    const auto titled = [](const std::string& recordTitle, const std::string& stepTitle) {
        JSObject value = pipelineRecord(3);
        value.set("templateVersion", JSValue(3));
        value.set("suggestedTitle", JSValue(recordTitle));
        JSValue::Array steps = stepsOf(value);
        stepAt(steps, 3).set("suggestedTitle", JSValue(stepTitle));
        // A chunk has seen only part of the meeting, so its title must not survive the parse.
        stepAt(steps, 0).set("suggestedTitle", JSValue("Only one chunk"));
        value.set("steps", JSValue(std::move(steps)));
        return parse(value);
    };
    const JSValue same = titled("Roadmap", "Roadmap");
    // The compact form is JSON, so the quotes are part of the expected text.
    EXPECT_EQ(same["suggestedTitle"]->compact(), "\"Roadmap\"");
    // A null pointer means the member is absent: the title on chunk-1 was dropped, while the one
    // on the last step below is kept.
    EXPECT_EQ((*same["steps"]->array())[0]["suggestedTitle"], nullptr);
    EXPECT_EQ((*same["steps"]->array())[3]["suggestedTitle"]->compact(), "\"Roadmap\"");
    const JSValue differing = titled("Roadmap", "Budget");
    // "Roadmap" on the record against "Budget" on the last step: neither is preferred, and the
    // record ends up with no title.
    EXPECT_EQ(differing["suggestedTitle"], nullptr);
    // The rest of the record came through, so only the title was given up.
    EXPECT_NE(differing["extraction"], nullptr);
    EXPECT_NE(differing["finishReason"], nullptr);
}

// --- Checkpoint transitions ---

JSObject savedCheckpoint(const std::string& providerId = "local-openai-compatible", int schema = 2) {
    // A run stopped midway: chunk-1 is done, chunk-2 is under way and the third planned chunk has
    // no step yet. The count of 1 stands for chunk-1 alone.
    return pendingRecord(
        {JSValue(step("chunk-1", "extract", {}, {1})), JSValue(step("chunk-2", "extract", {}, {2}, "pending"))},
        "extracting", 1, schema, providerId);
}

// One row of the transition table: a saved record, an edit, and the expected answer on going from
// one to the other.
struct TransitionCase {
    const char* name;
    std::function<JSObject()> saved;
    // Edits a copy of the saved record in place, so the two differ in exactly what this function
    // does. An empty one tests that saving the same again is allowed.
    std::function<void(JSObject&)> change;
    std::string expected;
};

// A checkpoint may close its pending last step and add one new pending step; finished steps,
// sources, input and origin are fixed. Title snapshot and speaker context have messages of their
// own.
TEST(MeetingSummaryCheckpoint, Transitions) {
    const std::string provenance = "A saved brief's processing provenance cannot be changed.";
    // Completes chunk-2 and raises the completed count from 1 to 2 with it. It writes a schema 2
    // pipeline, so it suits only a saved record of schema 2.
    const auto closeLast = [](JSObject& next) {
        JSValue::Array steps = stepsOf(next);
        steps.back() = JSValue(step("chunk-2", "extract", {}, {2}));
        put(next, "steps", JSValue(std::move(steps)));
        put(next, "pipeline", pipelineOf(2, "extracting", 3, 2, 0));
    };
    // Makes an edit that sets one member of one step. The index, key and value are captured by
    // copy because the returned function outlives this call.
    const auto editStep = [](std::size_t index, const char* key, JSValue value) {
        return [index, key, value](JSObject& next) {
            JSValue::Array steps = stepsOf(next);
            stepAt(steps, index).set(key, value);
            put(next, "steps", JSValue(std::move(steps)));
        };
    };
    // What becomes known when a CLI that was left to its default reports the model it used. This
    // change of origin is allowed once, before a step has completed.
    const auto toProviderSelected = [](JSObject& next) {
        put(next, "model", JSValue("gpt-5.1"));
        put(next, "modelSelection", JSValue("provider-selected"));
        put(next, "cliVersion", JSValue("0.9"));
    };
    // A saved record on which no step has completed, so no result depends yet on the model being
    // the default one.
    const auto withoutCompletedStep = [] {
        JSObject value = savedCheckpoint("codex-cli", 1);
        value.set("steps", arrayOf({JSValue(step("chunk-1", "extract", {}, {1}, "pending"))}));
        return value;
    };
    // The last row has no pipeline on either side: there the step rules do not apply, and its text
    // may change freely.
    const std::vector<TransitionCase> cases{
        {"unchanged", [] { return savedCheckpoint(); }, [](JSObject&) {}, "ok"},
        {"closing the pending last step", [] { return savedCheckpoint(); }, closeLast, "ok"},
        {"appending a pending step", [] { return savedCheckpoint(); },
         [&](JSObject& next) {
             // The pending step is closed first, so the new one becomes the only open step.
             // Closing and appending may go together in one save.
             closeLast(next);
             JSValue::Array steps = stepsOf(next);
             // The new step must come in as pending; the next row adds the same step already
             // completed and is refused, since its start was never saved.
             steps.push_back(JSValue(step("chunk-3", "extract", {}, {3}, "pending")));
             put(next, "steps", JSValue(std::move(steps)));
         },
         "ok"},
        {"appending a completed step", [] { return savedCheckpoint(); },
         [&](JSObject& next) {
             closeLast(next);
             JSValue::Array steps = stepsOf(next);
             steps.push_back(JSValue(step("chunk-3", "extract", {}, {3})));
             put(next, "steps", JSValue(std::move(steps)));
         },
         refused},
        {"appending two steps at once", [] { return savedCheckpoint(); },
         [&](JSObject& next) {
             // Two steps are added in one save, but the saved record may grow by no more than one.
             JSValue::Array steps = stepsOf(next);
             steps.push_back(JSValue(step("chunk-3", "extract", {}, {3}, "pending")));
             steps.push_back(JSValue(step("chunk-4", "extract", {}, {3}, "pending")));
             put(next, "steps", JSValue(std::move(steps)));
         },
         refused},
        {"dropping a step", [] { return savedCheckpoint(); },
         [](JSObject& next) { put(next, "steps", arrayOf({(*next.get("steps")->array())[0]})); }, refused},
        {"changing an earlier prompt", [] { return savedCheckpoint(); },
         editStep(0, "input", JSValue::obj({{"system", JSValue("Step system.")}, {"prompt", JSValue("Other.")}})),
         refused},
        {"changing a completed step's warnings", [] { return savedCheckpoint("local-openai-compatible", 1); },
         editStep(0, "warnings", arrayOf({JSValue("w")})), refused},
        {"changing a failed step under schema 2",
         [] {
             // A failed unit is a finished result like a completed step, so adding a warning to it
             // later is refused too.
             return pendingRecord({JSValue(failedUnit(1)), JSValue(step("chunk-2", "extract", {}, {2}, "pending"))});
         },
         editStep(0, "warnings", arrayOf({JSValue("w")})), refused},
        {"a saved record that is not pending", [] { return savedCheckpoint().setting("status", JSValue("failed")); },
         [](JSObject&) {}, refused},
        {"other sources", [] { return savedCheckpoint(); }, [](JSObject& next) { put(next, "sources", sourceList(4)); },
         refused},
        {"another input", [] { return savedCheckpoint(); },
         [](JSObject& next) {
             put(next, "input", JSValue::obj({{"system", JSValue("S")}, {"prompt", JSValue("P")}}));
         },
         refused},
        {"the pipeline dropped", [] { return savedCheckpoint(); },
         [](JSObject& next) { next.set("pipeline", std::nullopt); }, refused},
        {"another created time", [] { return savedCheckpoint(); },
         [](JSObject& next) { put(next, "createdAt", JSValue(finished)); }, refused},
        {"a new title snapshot", [] { return savedCheckpoint(); },
         [](JSObject& next) {
             // The saved record has no such snapshot, and adding one counts as a change just as
             // replacing one would.
             put(next, "titleSnapshot",
                 JSValue::obj({{"origin", JSValue("placeholder")},
                               {"title", JSValue("Weekly sync")},
                               {"revision", JSValue(1)}}));
         },
         "A saved brief's title snapshot cannot be changed."},
        {"another output limit", [] { return savedCheckpoint(); },
         [](JSObject& next) { put(next, "maxOutputTokens", JSValue(2048)); }, provenance},
        {"a target appearing", [] { return savedCheckpoint(); },
         [](JSObject& next) { put(next, "targetId", JSValue("local-openai-compatible")); }, provenance},
        {"another speaker context", [] { return savedCheckpoint(); },
         [](JSObject& next) {
             put(next, "speakerContext",
                 JSValue::obj({{"schemaVersion", JSValue(1)},
                               {"attemptId", JSValue(earlierId)},
                               {"labelVersion", JSValue(1)},
                               {"sha256", JSValue(std::string(64, 'b'))}}));
         },
         "A saved brief's speaker context cannot be changed."},
        {"Codex default model to a chosen one", withoutCompletedStep, toProviderSelected, "ok"},
        {"Claude default model to a chosen one",
         [&] {
             JSObject value = withoutCompletedStep();
             setProvider(value, "claude-cli");
             return value;
         },
         [](JSObject& next) {
             // The Claude row sets no CLI version, whereas the shared edit for Codex also brings
             // one along.
             put(next, "model", JSValue("opus-5"));
             put(next, "modelSelection", JSValue("provider-selected"));
         },
         "ok"},
        {"Codex default model after a completed step", [] { return savedCheckpoint("codex-cli", 1); },
         toProviderSelected, provenance},
        {"Codex default model after an edit",
         [&] { return withoutCompletedStep().setting("editedAt", JSValue(finished)); }, toProviderSelected, provenance},
        {"Codex chosen model back to the default",
         [&] {
             // Starts with the model already chosen and goes back to the default. The step is
             // allowed in one direction only, so a known model cannot be made unknown again.
             JSObject value = withoutCompletedStep();
             value.set("model", JSValue("gpt-5.1"));
             value.set("modelSelection", JSValue("provider-selected"));
             return value;
         },
         [](JSObject& next) {
             put(next, "model", JSValue("cli-default"));
             put(next, "modelSelection", JSValue("cli-default"));
         },
         provenance},
        {"a thinking mode appearing", withoutCompletedStep,
         [](JSObject& next) { put(next, "thinkingMode", JSValue("server-default")); }, provenance},
        {"neither with a pipeline", [] { return record().setting("status", JSValue("pending")); },
         [](JSObject& next) { put(next, "text", JSValue("x")); }, "ok"},
    };
    for (const TransitionCase& c : cases) {
        const JSObject saved = c.saved();
        // Starts equal to the saved record; the edit then works on this copy and leaves the saved
        // one as it was.
        JSObject next = saved;
        c.change(next);
        // The order of the arguments matters: the saved record first, then the one to replace it.
        // Swapped, an appended step would look like a dropped one.
        EXPECT_EQ(outcome([&] { Records::validateCheckpointTransition(JSValue(saved), JSValue(next)); }), c.expected)
            << c.name;
    }
}

// --- Reuse ---

TEST(MeetingSummaryReuse, CompatiblePipeline) {
    // A run that failed on its second chunk, with one completed extraction worth taking over.
    JSObject earlier = pendingRecord(
        {JSValue(step("chunk-1", "extract", {}, {1})), JSValue(step("chunk-2", "extract", {}, {2}, "failed"))},
        "extracting", 1);
    earlier.set("status", JSValue("failed"));
    earlier.set("id", JSValue(earlierId));
    // Any well-formed id would do here; what counts is that the new record below carries the same
    // one.
    earlier.set("transcriptRevisionId", JSValue(meetingId));
    const JSValue earlierValue(earlier);
    // The retry starts with no steps and plans the same three chunks.
    JSObject next = pendingRecord({});
    put(next, "transcriptRevisionId", JSValue(meetingId));
    put(next, "retryOf", JSValue(earlierId));
    // Points into the earlier record, so that record must stay unchanged to the end of the test.
    // The provider is therefore changed on a copy further down.
    const JSValue* input = earlier.get("input");

    // The base case has to hold first, or the refusals below would prove nothing.
    EXPECT_TRUE(Records::compatiblePipeline(earlierValue, JSValue(next), input));
    // The input is passed beside the two records, so an equal pair of records is not enough when
    // the prompt differs.
    const JSValue otherInput = JSValue::obj({{"system", JSValue("S")}, {"prompt", JSValue("P")}});
    EXPECT_FALSE(Records::compatiblePipeline(earlierValue, JSValue(next), &otherInput));
    // Setting gives back an altered copy and leaves the retry as it was, so each of these checks
    // departs from the accepted case in one member.
    EXPECT_FALSE(Records::compatiblePipeline(earlierValue,
                                             JSValue(next.setting("transcriptRevisionId", JSValue(summaryId))), input));
    EXPECT_FALSE(Records::compatiblePipeline(
        earlierValue, JSValue(next.setting("pipeline", pipelineOf(1, "extracting", 3, 0, 0))), input));
    EXPECT_FALSE(
        Records::compatiblePipeline(earlierValue, JSValue(next.setting("tokenEstimate", JSValue("text-v1"))), input));
    // Three chunks against four planned: the same sources would be split differently, so chunk-1
    // would no longer cover the same part.
    EXPECT_FALSE(Records::compatiblePipeline(
        earlierValue, JSValue(next.setting("pipeline", pipelineOf(2, "extracting", 4, 0, 0))), input));

    // A completed earlier brief is reused only when it was partial.
    const JSValue completed(
        pipelineRecord(3).setting("id", JSValue(earlierId)).setting("transcriptRevisionId", JSValue(meetingId)));
    // All three chunks completed, so nothing is left for a retry to add and the steps are not
    // offered for reuse.
    EXPECT_FALSE(Records::compatiblePipeline(completed, JSValue(next), input));
    // Nine of ten chunks completed and the fourth failed: a completed brief, but a partial one, so
    // a retry can fill the gap.
    JSObject partialRecord = pipelineRecord(10, "local-openai-compatible", 2, {4});
    partialRecord.set("transcriptRevisionId", JSValue(meetingId));
    JSObject partialNext = next;
    // The retry has three sources and three planned chunks so far. Both must be brought to those
    // of the ten-chunk record, or the check would fail for that reason.
    partialNext.set("sources", *partialRecord.get("sources"));
    partialNext.set("pipeline", pipelineOf(2, "extracting", 10, 0, 0));
    EXPECT_TRUE(Records::compatiblePipeline(JSValue(partialRecord), JSValue(partialNext), input));

    JSObject claudeEarlier = earlier;
    // The steps are untouched, but results from one provider are not taken over by another.
    setProvider(claudeEarlier, "claude-cli");
    EXPECT_FALSE(Records::compatiblePipeline(JSValue(claudeEarlier), JSValue(next), input));
}

TEST(MeetingSummaryReuse, ProjectionsAndPreparedSteps) {
    // Given all the optional members, so the lists below show which of them each projection keeps.
    JSObject first = step("chunk-1", "extract", {}, {1});
    first.set("budget", JSValue::obj({{"contextWindowTokens", JSValue(32768)}, {"maxOutputTokens", JSValue(2048)}}));
    first.set("reusedFrom", JSValue::obj({{"summaryId", JSValue(earlierId)}, {"stepId", JSValue("chunk-1")}}));
    first.set("suggestedTitle", JSValue("T"));
    first.set("rawFinishReason", JSValue("stop"));
    const auto keys = [](const JSValue& value) {
        std::string list;
        for (const std::string& key : value.object()->keys()) list += key + " ";
        return list;
    };
    // What was sent and where it came from, with the start time. Status, finish time, warnings and
    // the answer are left out, so this part can stay equal while a step runs to its end.
    EXPECT_EQ(keys(Records::stepInput(JSValue(first))),
              "id kind inputIds input budget sourceReferences startedAt reusedFrom ");
    // The other half: only what the model gave back. The budget and reused-from do not pass on
    // with a reused answer.
    EXPECT_EQ(keys(Records::reusedStepOutput(JSValue(first))),
              "extraction suggestedTitle finishReason rawFinishReason warnings ");
    EXPECT_EQ(keys(Records::sourceSnapshot(source(1))), "id segmentId source startMs endMs ");
    // A value that is no object gives an empty object here and not an exception, so callers may
    // pass a step before its type is checked.
    EXPECT_TRUE(Records::stepInput(JSValue("x")).object()->empty());

    // Two steps are the same preparation whatever their status or times.
    JSObject other = step("chunk-1", "extract", {}, {1}, "failed");
    // The budget takes part in the comparison, so it is copied over. The first step's reused-from,
    // title and raw finish reason are not, and the two still match.
    other.set("budget", *first.get("budget"));
    other.set("startedAt", JSValue(finished));
    EXPECT_TRUE(Records::matchingPreparedStep(JSValue(first), JSValue(other)));
    // With the id missing on both sides the steps still match: absent equals absent.
    EXPECT_TRUE(Records::matchingPreparedStep(JSValue(first.setting("id", std::nullopt)),
                                              JSValue(other.setting("id", std::nullopt))));
    // Missing on one side only is a difference, as with the budget in the next check.
    EXPECT_FALSE(Records::matchingPreparedStep(JSValue(first.setting("id", std::nullopt)), JSValue(other)));
    EXPECT_FALSE(Records::matchingPreparedStep(JSValue(first), JSValue(other.setting("budget", std::nullopt))));
    // Only the prompt changes while id, sources and budget stay equal, so the result of one step
    // cannot be used for the other.
    EXPECT_FALSE(Records::matchingPreparedStep(
        JSValue(first), JSValue(other.setting(
                            "input", JSValue::obj({{"system", JSValue("Step system.")}, {"prompt", JSValue("x")}})))));
}

}  // namespace summary_pipeline_tests
}  // namespace orvane
