#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// Rules of saved brief summaries shared by the notes store, the pipeline and
// the brief jobs. Pure functions over ordered JSON values; every refusal is a
// MeetingNotesError unless a neighbour's own error passes through.
namespace MeetingSummaryRecords {

// "pending" is a generation that has not finished; the others are outcomes.
inline constexpr std::array<std::string_view, 5> statuses{"pending", "completed", "incomplete", "failed", "cancelled"};

// The fixed addresses the Claude Code and Codex provenance carry as
// "endpoint"; the provider set-up writes them and the check expects them.
inline constexpr std::string_view claudeEndpoint = "https://claude.ai";
inline constexpr std::string_view codexEndpoint = "https://chatgpt.com";

// --- Record helpers ---

// A completed record whose schema-2 pipeline completed fewer chunks than planned.
bool isPartial(const JSValue& record);
// Failed, incomplete, cancelled, or partial.
bool isRetryable(const JSValue& record);

// --- Provenance and generation metadata ---

// The provider keys of a record, checked and in their normalized order.
JSObject validateProvenance(const JSValue& record);
// "suggestedTitle", "extraction", "finishReason", "rawFinishReason" and
// "usage" of a record or step, checked against the allowed source ids.
JSObject generationMetadata(const JSValue& value, const std::vector<std::string>& references);
// The source ids the facts of an extraction cite.
std::set<std::string, std::less<>> citedIds(const JSValue& extraction);

// --- Pipeline, checkpoints and reuse ---

struct Pipeline {
    JSValue pipeline;
    JSValue steps;
};
// Nothing when the record has no pipeline; may drop "suggestedTitle" from
// the metadata. With `owned`, each step's members are moved into its
// normalized step once checked, leaving the record's steps spent. With
// `sourcesChecked` and `checkedSteps`, see parseSummary.
std::optional<Pipeline> validatePipeline(const JSValue& record, JSObject& metadata, bool owned = false,
                                         bool sourcesChecked = false, const std::vector<bool>* checkedSteps = nullptr);
// Refuses a checkpoint that changes what a saved record may not change.
// `sourcesEqual`: the caller has found next's "sources" equal as data to
// saved's, which are then not compared again; likewise each step of next
// at a position where `unchangedSteps` is true, which stands for saved's
// step there (that one is not read and may be spent).
void validateCheckpointTransition(const JSValue& saved, const JSValue& next, bool sourcesEqual = false,
                                  const std::vector<bool>* unchangedSteps = nullptr);
// Whether a new attempt may reuse steps of the earlier record.
bool compatiblePipeline(const JSValue& earlier, const JSValue& next, const JSValue* input);
bool matchingPreparedStep(const JSValue& a, const JSValue& b);
// {"id","kind","inputIds","input","budget","sourceReferences","startedAt","reusedFrom"}.
JSValue stepInput(const JSValue& step);
// {"extraction","suggestedTitle","finishReason","rawFinishReason","warnings"}.
JSValue reusedStepOutput(const JSValue& step);
// A source without its text: {"id","segmentId","source","startMs","endMs"}.
JSValue sourceSnapshot(const JSValue& source);

// --- The saved record ---

// Checks a record read from or about to be written to "notes/<summaryId>.json"
// and returns it normalized (fixed key order, unknown keys dropped).
JSValue parseSummary(const JSValue& record, std::string_view meetingId, std::string_view summaryId);
// The same for a record the caller gives up: its members are moved into the
// result instead of copied. `sourcesChecked` says that its "sources" are,
// as data, those of a record with a pipeline that this check accepted: the
// checks of the sources alone are then not repeated. Then `checkedSteps`
// may mark, by position, steps that this check returned for that record:
// their source references and generation metadata, which depend on nothing
// else, are not checked again.
JSValue parseSummary(JSValue&& record, std::string_view meetingId, std::string_view summaryId,
                     bool sourcesChecked = false, const std::vector<bool>* checkedSteps = nullptr);
std::optional<JSValue> parseTitleSnapshot(const JSValue* snapshot, const JSValue* title);
JSValue parseSpeakerContext(const JSValue& value);
bool validSource(const JSValue& source);
// The record handed to the shell: without "input", "originalText" and
// "steps", with "partial" and "missingSections" where they apply.
JSValue publicSummary(const JSValue& record);
// At most 180 Unicode scalars: 179 and "…" when cut.
std::string compactListDescription(std::string_view text);

}  // namespace MeetingSummaryRecords
}  // namespace orvane
