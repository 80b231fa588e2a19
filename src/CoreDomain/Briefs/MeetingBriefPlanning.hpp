#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CoreDomain/Briefs/MeetingBriefOptions.hpp"
#include "CoreDomain/Generation/MeetingBriefBudget.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// Turns one saved transcript into the requests a brief sends. Pure functions
// of their arguments; every failure is a GenerationProviderError.
namespace MeetingBriefPlanning {

// The four fact sections of an extraction, in walking order.
inline constexpr std::array<std::string_view, 4> sections{"summary", "decisions", "actionItems", "openQuestions"};

// The validated references {"id","segmentId","source","startMs","endMs"}, in
// input order; any fault in the list refuses the whole list.
JSValue::Array validateSourceReferences(const JSValue* value);

// "S1" to "S50000", without leading zeros.
bool isSourceId(std::string_view text);

// The passage key: the compact text of [source, segmentId], absent as null.
// Equal keys are the same passage (compared byte for byte, no normalization).
std::string segmentKey(const JSValue* source, const JSValue* segmentId);

// An integral number of magnitude at most 2^53 - 1.
std::optional<std::int64_t> integer(const JSValue* value);

// --- The prepared input of one brief ---

struct Input {
    std::string system;
    JSObject head;
    JSValue::Array segments;  // one prepared object per kept passage, in passage order
    std::string prompt;
    JSValue::Array warnings;
    JSValue::Array sourceReferences;
    int templateVersion = 2;

    // The single-request form: "system", "prompt", "warnings",
    // "sourceReferences", "templateId", "templateVersion", then "outputKind"
    // "final" under template 3 only.
    JSObject json() const;
};

// The finalized passages of a saved transcript in time order with their
// source ids, speaker aliases and conversation spans, the warnings and the
// prompts. Throws GenerationProviderError; other errors pass through.
Input prepareInput(const JSValue& transcript, const JSValue* title, const MeetingBriefOptions& options);

// Alias key (compact text of a speaker's "id", or null) to alias (P1, P2, ...).
using SpeakerAliases = std::unordered_map<std::string, std::string>;

// The measured speaker spans of one speaker-context passage, checked against
// the transcript passage, in prompt form.
JSValue::Array speakerSpans(const JSValue& passage, const JSValue& contextPassage, const SpeakerAliases& aliases);

// --- Passage lines ---

struct Lines {
    struct Entry {
        std::string line;
        std::vector<std::string> speakers;  // aliases its marks name, first appearance first
        std::optional<std::string> plain;   // the line without marks, when it has marks
    };
    // One line of a prompt and the speakers it names.
    struct Row {
        std::string_view line;
        std::span<const std::string> speakers;
    };

    std::string head;
    std::vector<Entry> entries;
    std::vector<std::pair<std::string, std::string>> speakerTable;  // alias, first listing line

    // The head, the listing of the named speakers, then "Passages:\n".
    std::string prefix(const std::set<std::string, std::less<>>& naming) const;
    // The prefix of the rows' speakers and the rows' lines.
    std::string prompt(std::span<const Row> rows) const;
    // Every entry as a row.
    std::vector<Row> rows() const;
};

Lines lines(const Input& input);
std::string linesHead(const JSObject& head);
// m:ss, or h:mm:ss with hours; whole seconds, negative as 0.
std::string clock(double ms, bool hours);
// The listing line of a speaker: id, label as JSON text, origin.
std::string speakerName(const JSValue& speaker);
// The input with the passage-line prompt and its system prompt.
Input linedInput(Input input, const Lines& lines, const MeetingBriefOptions& options);

// --- Prompt texts ---

const std::string& extractionSystem();
const std::string& synthesisSystem();
// The prompt asking also for a suggested title (template 3).
std::string withSuggestedTitle(std::string_view systemPrompt);
std::string system(int templateVersion, const MeetingBriefOptions& options);
std::string linesSystem(int templateVersion, const MeetingBriefOptions& options);

// --- Extraction plans and request budgets ---

// Fixed numbers of planning: the overhead added to every request, the most
// output a plan reserves in automatic mode, and the most extraction chunks.
inline constexpr std::int64_t requestOverhead = 1024;
inline constexpr std::int64_t automaticReserveCap = 2048;
inline constexpr std::size_t maximumChunks = 64;

// Whether "outputBudgetMode" is "automatic" (absent means manual).
bool isAutomatic(const JSValue* config);
// The budget of one request; its maxOutputTokens is this request's output
// allowance. Throws the size message when the request does not fit.
MeetingBriefBudget requestBudget(std::string_view system, std::string_view prompt, const JSValue* config);
// The request, checked, with "budget" appended in automatic mode.
JSObject withinBudget(JSObject request, const JSValue* config);
// The whole transcript in one request, or cut into at most 64 chunks that
// each fit the budget.
JSValue plan(const JSValue& transcript, const JSValue* title, const JSValue* config,
             const MeetingBriefOptions& options);
// A larger output limit for a retry, or nothing.
std::optional<std::int64_t> largerOutputBudget(const JSValue* maxOutputTokens, const JSValue* contextWindowTokens);

// --- On-device plans ---

inline constexpr std::size_t appleMaximumPromptBytes = 1500;

// The on-device budget: 4096 tokens of context, 512 of output unless the
// configuration asks for another amount up to 768.
MeetingBriefBudget appleBudget(const JSValue* config);
// The candidate forms of one passage, richest first.
std::vector<JSValue> appleLighter(const JSValue& passage);
// The extraction plan of the on-device model, trying lighter option tiers
// when the richer ones do not fit.
JSValue applePlan(const JSValue& transcript, const JSValue* title, const JSValue* config,
                  const MeetingBriefOptions& options);

// The on-device system prompts.
std::string appleSystem(bool transcriptLines, const MeetingBriefOptions& options);

// --- Synthesis plans ---

// 1 to 100 ASCII letters, digits, "_" or "-", starting with a letter or digit.
bool isInputId(std::string_view text);
// The synthesis steps {"inputIds", "prepared"} of one round.
JSValue::Array planSynthesis(const JSValue* inputs, const JSValue* sourceReferences, const JSValue* config,
                             int templateVersion);
JSValue::Array appleSynthesis(const JSValue* inputs, const JSValue* sourceReferences, const JSValue* config,
                              int templateVersion);
const std::string& appleSynthesisSystem();

// --- Partial projection ---

// 1 to 99 from "chunk-1" to "chunk-99".
std::optional<int> chunkNumber(std::string_view id);
// The bounded merge of the completed extraction steps, or nothing when the
// steps are inconsistent. Throws only when the merge is not a valid extraction.
std::optional<JSValue> projectPartial(const JSValue* totalChunks, const JSValue* steps);

namespace detail {
// Which optional parts a caller of the preparation uses: the conversation
// spans, and the JSON prompt with its system prompt (left empty without).
// With `lines`, the passage lines are written there and the prepared input
// holds no passage objects.
struct PreparedParts {
    bool conversation = true;
    bool jsonPrompt = true;
    Lines* lines = nullptr;
};
// The members of one prepared passage that its line reads.
struct PassageMembers {
    const JSValue* reference = nullptr;
    const JSValue* source = nullptr;
    const JSValue* startMs = nullptr;
    const JSValue* text = nullptr;
    const JSValue* speakerSpans = nullptr;
    const JSValue* speakerStatus = nullptr;
    const JSValue* speaker = nullptr;
    const JSValue* corrected = nullptr;
};
// The lines of passages given by their members, under the head's text.
Lines lines(std::span<const PassageMembers> passages, const JSObject& head);
Input prepareInput(const JSValue& transcript, const JSValue* title, const MeetingBriefOptions& options,
                   PreparedParts parts);
// Options carrying only what the prompt texts read of them, for a template
// version, with or without the conversation.
MeetingBriefOptions promptOptions(const MeetingBriefOptions& options, int templateVersion, bool conversation);
// The inputs {"id", "extraction"} checked and validated.
JSValue::Array synthesisInputs(const JSValue* inputs, const JSValue::Array& references, const char* countMessage,
                               const char* idMessage);
// The references, in list order, that the inputs' facts cite.
JSValue::Array usedReferences(std::span<const JSValue> inputs, const JSValue::Array& references);
// An on-device compact fact: [text, references] or, with an owner member,
// [text, references, owner, deadline].
JSValue compactFact(const JSValue& fact);

struct AppleTierPlan {
    JSValue plan;
    bool labelsOmitted = false;
};
AppleTierPlan applePlanTier(const JSValue& transcript, const JSValue* title, const JSValue* config,
                            const MeetingBriefOptions& options);
// Whether a request's prompt is at most 1500 bytes and it fits the budget.
bool appleFits(const JSObject& request, const MeetingBriefBudget& budget);
}  // namespace detail

}  // namespace MeetingBriefPlanning
}  // namespace orvane
