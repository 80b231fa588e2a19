#pragma once

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreDomain/Transcripts/TranscriptEcho.hpp"
#include "CoreDomain/MeetingViews/MeetingReadingCut.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The meeting page's views: pure functions from ordered JSON values to
// ordered JSON values. They read no file, hold no lock and the ones the
// gateway calls never throw. (The generated wire record of the whole page
// already holds the name MeetingReading.)
namespace MeetingReadingRules {

// --- Citations and passages ---

// A citation id of a brief: "S" followed by 1 to 6 ASCII digits.
bool isCitation(std::string_view text) noexcept;

// The cited source with "segmentIds": [the id of the one segment it stands
// for], only while it still matches the detail's transcript exactly.
std::optional<JSValue> briefPassage(const JSValue& detail, const JSValue* transcriptSha256,
                                    const JSValue* transcriptRevisionId, const JSValue* transcriptSnapshotId,
                                    const JSValue& source);
// The same for a citation {"transcriptSha256", "transcriptRevisionId",
// "transcriptSnapshotId", "source"}; null when there is no passage.
JSValue briefPassage(const JSValue& detail, const JSValue& citation);

// --- Transcript view ---

// JavaScript truthiness of an optional member.
bool truthy(const JSValue* value);
// The 11 list-entry keys of the detail, in their fixed order.
JSValue entry(const JSValue& detail);
bool correctable(const JSValue& detail);
// The transcript model of the page; never throws.
JSValue transcript(const JSValue& detail);
// At most 1,000 echo duplicates of a correctable detail.
JSValue::Array duplicates(const JSValue& detail);
// The duplicates of the first 1,000 candidates, skipping malformed ones.
JSValue::Array duplicates(const std::vector<TranscriptEcho::Candidate>& candidates);
// Speaker ids whose names are confirmed.
MeetingReadingCut::Named named(const JSValue* enrichment);
// {"groupingVersion": "conversation-v1", "rows"} by capture source alone;
// throws when the segments cannot be grouped.
JSValue plainConversation(const JSValue::Array& segments);

// --- Saved brief records and versions ---

inline constexpr std::array<std::string_view, 4> providers{"local-openai-compatible", "codex-cli", "claude-cli",
                                                           "apple-foundation-models"};
inline constexpr std::array<std::string_view, 5> versionStates{"pending", "completed", "incomplete", "failed",
                                                               "cancelled"};

bool needsValidatedExtraction(const JSValue& record);
bool readable(const JSValue& record);
JSValue::Array versions(const JSValue::Array& records);
// The first readable record, or nullptr.
const JSValue* preferredBrief(const JSValue::Array& records);
JSValue::Array markingPreferred(const JSValue::Array& records);
// ("totalSections", n) and ("missingSections", [...]) of a partial brief, or none.
std::vector<JSObject::Pair> partialSections(const JSValue& record);
std::optional<JSValue> savedBrief(const JSValue& record, const JSValue& detail);

// --- Brief state ---

inline constexpr std::array<std::string_view, 4> activeJobStates{"recording", "queued", "preparing", "dispatched"};
inline constexpr std::array<std::string_view, 4> terminalJobStates{"failed", "interrupted", "incomplete", "cancelled"};
inline constexpr std::array<std::string_view, 5> setupCodes{"provider-not-configured", "provider-not-ready",
                                                            "provider-unavailable", "authorization-required",
                                                            "configuration-changed"};

// The last finished attempt of a brief.
struct Attempt {
    std::optional<JSValue> id;  // absent for an attempt taken from a job
    std::string reason;
    std::optional<JSValue> providerId;
    bool cancelled = false;
    bool checkSettings = false;
    bool retryable = false;
    std::optional<JSValue> retryOf;
};

// The brief panel of a meeting from its saved records (newest first) and the
// library's brief jobs.
JSValue brief(const JSValue::Array& saved, const JSValue::Array& jobs, const JSValue* meetingId, const JSValue* detail,
              const std::optional<std::string>& chosen);
inline constexpr std::string_view unreadableReason =
    "The meeting's briefs could not be read. Reload the meeting and try again.";
// The panel when the brief lists could not be read, saying why where the
// failure does (`failure` may be null): a queue whose disk cannot hold it
// says so, since reloading never helps there.
JSValue unreadableBrief(const std::exception_ptr& failure = nullptr);
// `jobs` is the meeting's jobs, newest first.
std::optional<Attempt> lastAttempt(const JSValue::Array& saved, const JSValue::Array& jobs);
std::string failure(const JSValue& record);
std::optional<JSValue> progress(const JSValue& record);
JSValue failed(const Attempt& attempt, const std::optional<JSValue>& saved);

}  // namespace MeetingReadingRules
}  // namespace orvane
