/*
 * Builds summary records in memory from a source count and a passage size, with no randomness, so
 * equal arguments give equal content. generatedRecord numbers the sources from 1, makes one
 * extraction step per chunk, then merges the steps in pairs until one is left. Between rounds it
 * carries plain source numbers, from which facts writes the citations and the snapshots are looked
 * up. pendingRecord takes that finished record and winds its last step back.
 */
#pragma once

// A generated saved summary of `sourceCount` sources and 64 extraction
// chunks merged two by two (127 steps), for the summary benchmarks.

#include <algorithm>
#include <string>
#include <vector>

#include "CoreDomain/Briefs/MeetingSummaryRecords.hpp"

namespace orvane::summarybench {

namespace Records = MeetingSummaryRecords;

// generatedRecord writes these two ids into the record and pendingRecord passes the same ones to
// parseSummary, so both places must keep using the constants.
inline const std::string meetingId = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const std::string summaryId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// Must stay a power of two: the merge reads level[i + 1] for each pair without a check, so every
// round needs an even number of nodes. Here the rounds add 32 + 16 + 8 + 4 + 2 + 1 = 63 steps to
// the 64 extractions.
constexpr int chunks = 64;

// Makes one fact per number, each citing its own source: {3, 9} gives two facts with the
// references S3 and S9. An empty list gives an extraction with no facts.
inline JSValue facts(const std::vector<int>& sources) {
    JSValue::Array list;
    for (int n : sources) {
        list.push_back(JSValue::obj({{"text", "The team agreed on item " + std::to_string(n) + "."},
                                     {"references", JSValue(JSValue::Array{JSValue("S" + std::to_string(n))})}}));
    }
    return JSValue::obj({{"schemaVersion", 1},
                         {"summary", JSValue(std::move(list))},
                         {"decisions", JSValue(JSValue::Array{})},
                         {"actionItems", JSValue(JSValue::Array{})},
                         {"openQuestions", JSValue(JSValue::Array{})}});
}

// What a later merge needs of a finished step: its id, for inputIds, and the source numbers it
// cites, counted from 1.
struct Node {
    std::string id;
    std::vector<int> cites;
};

// promptBytes sets the prompt's length alone; the letters carry no content. It lets callers scale
// a step's size without touching its references.
inline JSValue step(const std::string& id, const char* kind, JSValue::Array inputIds, JSValue::Array references,
                    const std::vector<int>& cites, std::size_t promptBytes) {
    return JSValue::obj(
        {{"id", id},
         {"kind", kind},
         {"inputIds", JSValue(std::move(inputIds))},
         {"status", "completed"},
         {"startedAt", "2026-01-05T10:00:00.000Z"},
         {"finishedAt", "2026-01-05T10:01:00.000Z"},
         {"warnings", JSValue(JSValue::Array{})},
         {"input", JSValue::obj({{"system", "Extract the meeting facts."}, {"prompt", std::string(promptBytes, 'p')}})},
         {"sourceReferences", JSValue(std::move(references))},
         {"extraction", facts(cites)},
         {"finishReason", "stop"}});
}

// A completed record; its passages carry `textBytes` letters each. The
// source count is a multiple of 64, so that every chunk has sources.
inline JSValue generatedRecord(int sourceCount, std::size_t textBytes) {
    // Rounds up, which changes nothing for a multiple of 64: 2,560 sources give 40 per chunk.
    const int perChunk = (sourceCount + chunks - 1) / chunks;
    JSValue::Array sources;
    JSValue::Array snapshots;
    const std::string passage(textBytes, 'w');
    for (int n = 1; n <= sourceCount; ++n) {
        JSValue source = JSValue::obj({{"id", "S" + std::to_string(n)},
                                       {"segmentId", "seg-" + std::to_string(n)},
                                       {"source", n % 2 ? "microphone" : "system-audio"},
                                       {"startMs", n * 1000.0},
                                       {"endMs", n * 1000.0 + 900},
                                       {"text", passage}});
        // The snapshot must be taken before the next line moves the source away.
        snapshots.push_back(Records::sourceSnapshot(source));
        sources.push_back(std::move(source));
    }
    JSValue::Array steps;
    std::vector<Node> level;
    for (int c = 0; c < chunks; ++c) {
        // Source numbers start at 1 and vector positions at 0. With 40 per chunk, the second chunk
        // has first = 41 and last = 80, and takes positions 40 up to but not including 80.
        const int first = c * perChunk + 1;
        const int last = std::min(sourceCount, first + perChunk - 1);
        JSValue::Array references(snapshots.begin() + first - 1, snapshots.begin() + last);
        std::vector<int> cites;
        // Spreads eight citations over the chunk: 40 sources give a stride of 5 and, in the first
        // chunk, 1, 6, 11 up to 36. With fewer than eight sources the stride stays at 1 and the
        // last number is repeated, so a node still has eight.
        const int stride = std::max(1, (last - first + 1) / 8);
        for (int k = 0; k < 8; ++k) cites.push_back(std::min(last, first + k * stride));
        const std::string id = "chunk-" + std::to_string(c + 1);
        steps.push_back(step(id, "extract", {}, std::move(references), cites, static_cast<std::size_t>(perChunk) * 25));
        level.push_back({id, cites});
    }
    int synthesis = 0;
    while (level.size() > 1) {
        std::vector<Node> next;
        for (std::size_t i = 0; i < level.size(); i += 2) {
            // Joins the citations of both inputs, sixteen numbers in all, and the step references
            // the snapshots of all of them.
            std::vector<int> cited = level[i].cites;
            cited.insert(cited.end(), level[i + 1].cites.begin(), level[i + 1].cites.end());
            JSValue::Array references;
            for (int n : cited) references.push_back(snapshots[static_cast<std::size_t>(n - 1)]);
            const std::string id = "synthesis-" + std::to_string(++synthesis);
            // The first eight of the sixteen are those of the left input. Carried through every
            // round, this leaves the final brief citing the sources of the first chunk.
            const std::vector<int> kept(cited.begin(), cited.begin() + 8);
            steps.push_back(step(id, "synthesize", {JSValue(level[i].id), JSValue(level[i + 1].id)},
                                 std::move(references), kept, 2000));
            next.push_back({id, kept});
        }
        level = std::move(next);
    }
    return JSValue::obj(
        {{"schemaVersion", 1},
         {"id", summaryId},
         {"meetingId", meetingId},
         {"meetingTitle", "Quarterly planning"},
         {"createdAt", "2026-01-05T10:00:00.000Z"},
         {"updatedAt", "2026-01-05T11:00:00.000Z"},
         {"status", "completed"},
         {"providerId", "local-openai-compatible"},
         {"locality", "local-endpoint"},
         {"billing", "user-managed"},
         {"endpoint", "http://127.0.0.1:8000/v1"},
         {"model", "qwen3-32b"},
         {"contextWindowTokens", 262144},
         {"maxOutputTokens", 16384},
         {"transcriptSha256", std::string(64, 'a')},
         {"transcriptStatus", "completed"},
         {"templateId", "meeting-brief"},
         {"templateVersion", 2},
         {"pipeline", JSValue::obj({{"schemaVersion", 2},
                                    {"phase", "completed"},
                                    {"totalChunks", chunks},
                                    {"completedChunks", chunks},
                                    {"completedSynthesisSteps", synthesis},
                                    {"reusedSteps", 0}})},
         {"steps", JSValue(std::move(steps))},
         {"text", "The brief."},
         {"warnings", JSValue(JSValue::Array{})},
         {"sources", JSValue(std::move(sources))},
         {"input", JSValue::obj({{"system", "Extract the meeting facts."}, {"prompt", "The transcript."}})},
         {"extraction", facts(level.front().cites)},
         {"finishReason", "stop"}});
}

// The same record while its last synthesis step is still running.
inline JSValue pendingRecord(int sourceCount, std::size_t textBytes) {
    // Parsed before the edits and again after them, so the pending form goes through parseSummary
    // as well. The references taken below point into this record, so setting through them changes
    // it in place.
    JSValue record = Records::parseSummary(generatedRecord(sourceCount, textBytes), meetingId, summaryId);
    JSObject& object = *record.object();
    object.set("status", JSValue("pending"));
    for (const char* key : {"extraction", "finishReason"}) object.set(key, std::nullopt);
    JSObject& pipeline = *object.get("pipeline")->object();
    pipeline.set("phase", JSValue("synthesizing"));
    // Takes back the one step that is reopened below, from 63 to 62. completedChunks stays at 64,
    // as the extractions remain finished.
    pipeline.set("completedSynthesisSteps", JSValue(*pipeline.get("completedSynthesisSteps")->number() - 1));
    // Steps are appended in the order they are made, so the last is the final merge, synthesis-63,
    // whose inputs are all complete.
    JSObject& last = *object.get("steps")->array()->back().object();
    last.set("status", JSValue("pending"));
    for (const char* key : {"finishedAt", "extraction", "finishReason"}) last.set(key, std::nullopt);
    return Records::parseSummary(record, meetingId, summaryId);
}

}  // namespace orvane::summarybench
