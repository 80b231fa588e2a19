/*
 * Builds summary records as JSON objects and hands them to the record parser. A plain record holds
 * provider members, numbered sources and an extraction that cites them; a pipeline record starts
 * from that one and adds steps, progress counts and an extraction limited to the chunks that
 * succeeded. The parts agree because source number n yields the id "S" plus n in the source list,
 * in the facts and in the snapshots of the steps. Callers get plain mutable objects, so a member
 * can be changed before parsing.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "CoreDomain/Briefs/MeetingSummaryRecords.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Generation/BriefFixtures.hpp"
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"
#include "CoreJS/JSValue.hpp"

// Small saved summary records for the summary rule tests.
namespace orvane::testing::summaries {

inline const std::string meetingId = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const std::string summaryId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline const std::string earlierId = "16fd2706-8baf-433b-82eb-8c7fada847da";
// Records and steps share these two times, so a finished step spans exactly the same minute as the
// record that holds it.
inline const std::string started = "2026-01-05T10:00:00.000Z";
inline const std::string finished = "2026-01-05T10:01:00.000Z";

// The message of the first failure, or "ok".
inline std::string outcome(const std::function<void()>& work) {
    // Only a CoreRPCFailure becomes text. Another exception type passes through to the test that
    // called this.
    try {
        work();
        return "ok";
    } catch (const CoreRPCFailure& failure) {
        return failure.message();
    }
}

// Out of line: g++ 12 reports a false maybe-uninitialized warning when a
// fresh scalar JSValue is moved into an object member inline.
[[gnu::noinline]] inline void put(JSObject& object, std::string_view key, JSValue value) {
    object.set(key, std::move(value));
}

// Numbers start at 1 and source n covers minute n: source 2 runs from 60000 to 120000 ms, so
// neighbours touch without overlapping.
inline JSValue source(int n) {
    return JSObject{{"id", JSValue("S" + std::to_string(n))}, {"segmentId", JSValue("seg-" + std::to_string(n))},
                    {"source", JSValue("microphone")},        {"startMs", JSValue((n - 1) * 60000.0)},
                    {"endMs", JSValue(n * 60000.0)},          {"text", JSValue("Passage " + std::to_string(n))}};
}

inline JSValue sourceList(int count) {
    JSValue::Array list;
    for (int n = 1; n <= count; ++n) list.push_back(source(n));
    return JSValue(std::move(list));
}

// One fact citing each of the given sources.
inline JSValue extractionCiting(const std::vector<int>& sources) {
    JSValue::Array facts;
    for (int n : sources) facts.push_back(fact("Fact of S" + std::to_string(n), {"S" + std::to_string(n)}));
    return extraction(JSValue(std::move(facts)));
}

// Resets the members that differ between providers before filling them in, so an existing record
// can be moved to another provider without keeping, say, the old model selection. The two token
// limits are not reset: the on-device branch replaces them and the other branches keep what the
// record had.
inline void setProvider(JSObject& record, const std::string& providerId) {
    for (const char* key : {"endpoint", "model", "modelVersion", "locality", "billing", "modelSelection"})
        record.set(key, std::nullopt);
    record.set("providerId", JSValue(providerId));
    if (providerId == "apple-foundation-models") {
        record.set("endpoint", JSValue("apple://on-device"));
        record.set("model", JSValue("system-language-model"));
        // An explicit null, unlike the other branches, which leave the version unset.
        record.set("modelVersion", JSValue(nullptr));
        record.set("locality", JSValue("on-device"));
        record.set("billing", JSValue("os-provided"));
        record.set("contextWindowTokens", JSValue(4096));
        record.set("maxOutputTokens", JSValue(512));
    } else if (providerId == "local-openai-compatible") {
        record.set("endpoint", JSValue("http://127.0.0.1:8000/v1"));
        record.set("model", JSValue("qwen3-8b"));
        record.set("locality", JSValue("local-endpoint"));
        record.set("billing", JSValue("user-managed"));
    } else {
        // Takes in any id not matched above, and whatever is not "claude-cli" gets the Codex
        // endpoint and billing.
        const bool claude = providerId == "claude-cli";
        record.set("endpoint",
                   JSValue(claude ? MeetingSummaryRecords::claudeEndpoint : MeetingSummaryRecords::codexEndpoint));
        record.set("model", JSValue("cli-default"));
        record.set("modelSelection", JSValue("cli-default"));
        record.set("locality", JSValue("cloud"));
        record.set("billing", JSValue(claude ? "claude-subscription" : "chatgpt-subscription"));
    }
}

// A completed template-2 record of three sources without a pipeline.
inline JSObject record(const std::string& providerId = "local-openai-compatible") {
    JSObject result{{"schemaVersion", JSValue(1)},
                    {"id", JSValue(summaryId)},
                    {"meetingId", JSValue(meetingId)},
                    {"meetingTitle", JSValue("Weekly sync")},
                    {"createdAt", JSValue(started)},
                    {"updatedAt", JSValue(finished)},
                    {"status", JSValue("completed")},
                    {"contextWindowTokens", JSValue(32768)},
                    {"maxOutputTokens", JSValue(4096)},
                    {"transcriptSha256", JSValue(std::string(64, 'a'))},
                    {"transcriptStatus", JSValue("completed")},
                    {"templateId", JSValue("meeting-brief")},
                    {"templateVersion", JSValue(2)},
                    {"text", JSValue("The brief.")},
                    {"warnings", JSValue(JSValue::Array{})},
                    {"sources", sourceList(3)},
                    {"input", JSValue::obj({{"system", JSValue("System.")}, {"prompt", JSValue("Prompt.")}})},
                    {"extraction", extractionCiting({1, 2, 3})},
                    {"finishReason", JSValue("stop")}};
    // Runs after the literal above because it may replace the token limits: the default provider
    // keeps 32768 and 4096, the on-device one ends with 4096 and 512.
    setProvider(result, providerId);
    return result;
}

inline JSValue snapshotList(const std::vector<int>& sources) {
    JSValue::Array list;
    // Uses the production snapshot function, so the references of a step match what the parser's
    // own class derives from the same source.
    for (int n : sources) list.push_back(MeetingSummaryRecords::sourceSnapshot(source(n)));
    return JSValue(std::move(list));
}

// The status decides which members exist: a pending step has no finish time, and only a completed
// one gets an extraction and a finish reason. Any other status leaves those two for the caller to
// add.
inline JSObject step(const std::string& id, const std::string& kind, std::vector<std::string> inputIds,
                     const std::vector<int>& sources, const std::string& status = "completed") {
    JSValue::Array ids;
    for (auto& inputId : inputIds) ids.emplace_back(std::move(inputId));
    JSObject result{{"id", JSValue(id)},
                    {"kind", JSValue(kind)},
                    {"inputIds", JSValue(std::move(ids))},
                    {"status", JSValue(status)},
                    {"startedAt", JSValue(started)}};
    if (status != "pending") result.set("finishedAt", JSValue(finished));
    result.set("warnings", JSValue(JSValue::Array{}));
    result.set("input", JSValue::obj({{"system", JSValue("Step system.")}, {"prompt", JSValue("Step " + id + ".")}}));
    result.set("sourceReferences", snapshotList(sources));
    if (status == "completed") {
        result.set("extraction", extractionCiting(sources));
        result.set("finishReason", JSValue("stop"));
    }
    return result;
}

// An incomplete extraction step that failed on its own section.
inline JSObject failedUnit(int chunk, const std::string& code = "invalid_output") {
    JSObject result = step("chunk-" + std::to_string(chunk), "extract", {}, {chunk}, "incomplete");
    // The finish reason has to fit the failure code: "refused_input" goes with "content-filter",
    // other codes with a normal "stop".
    result.set("finishReason", JSValue(code == "refused_input" ? "content-filter" : "stop"));
    result.set("failure", JSValue::obj({{"code", JSValue(code)}, {"scope", JSValue("unit")}}));
    return result;
}

inline JSValue pipelineOf(int schema, const std::string& phase, int total, int completedChunks, int completedSynthesis,
                          int reused = 0) {
    JSObject result{{"schemaVersion", JSValue(schema)},
                    {"phase", JSValue(phase)},
                    {"totalChunks", JSValue(total)},
                    {"completedChunks", JSValue(completedChunks)},
                    {"completedSynthesisSteps", JSValue(completedSynthesis)}};
    // The reuse count exists in schema 2 only; with another schema the argument is ignored.
    if (schema == 2) result.set("reusedSteps", JSValue(reused));
    return JSValue(std::move(result));
}

// A completed record of `chunks` one-source extraction steps and one
// synthesis step over all of them; `failed` lists chunks that failed as units.
inline JSObject pipelineRecord(int chunks, const std::string& providerId = "local-openai-compatible", int schema = 2,
                               const std::vector<int>& failed = {}) {
    // With 3 chunks and chunk 2 failed, the steps are chunk-1, chunk-2 (incomplete), chunk-3 and
    // synthesis-1. The synthesis takes chunk-1 and chunk-3 as inputs, the pipeline counts 2 of 3
    // chunks completed, and the facts cite S1 and S3, while all three sources stay listed.
    JSObject result = record(providerId);
    result.set("sources", sourceList(chunks));
    JSValue::Array steps;
    std::vector<std::string> inputs;
    std::vector<int> cited;
    for (int n = 1; n <= chunks; ++n) {
        if (std::find(failed.begin(), failed.end(), n) != failed.end()) {
            steps.push_back(JSValue(failedUnit(n)));
            // A failed chunk keeps its place among the steps but must not become a synthesis input
            // or a cited source.
            continue;
        }
        steps.push_back(JSValue(step("chunk-" + std::to_string(n), "extract", {}, {n})));
        inputs.push_back("chunk-" + std::to_string(n));
        cited.push_back(n);
    }
    const int completedChunks = static_cast<int>(inputs.size());
    steps.push_back(JSValue(step("synthesis-1", "synthesize", inputs, cited)));
    result.set("steps", JSValue(std::move(steps)));
    result.set("pipeline", pipelineOf(schema, "completed", chunks, completedChunks, 1));
    // Replaces the extraction from the plain record, which cites S1 to S3 whatever the number of
    // chunks.
    result.set("extraction", extractionCiting(cited));
    return result;
}

inline JSValue parse(const JSObject& value) {
    return MeetingSummaryRecords::parseSummary(JSValue(value), meetingId, summaryId);
}

}  // namespace orvane::testing::summaries
