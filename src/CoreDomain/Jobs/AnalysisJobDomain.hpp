#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Jobs/AnalysisJobError.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The records of the persistent analysis queue: analysis jobs with their four
// tasks, title jobs, and the analysis preferences. Pure functions over JSON
// values; every refusal is an AnalysisJobError. Safe from any thread.
namespace AnalysisJobDomain {

inline constexpr std::array<std::string_view, 4> kinds{"category", "topics", "chapters", "speakers"};
// The kinds run by the on-device analysis services.
inline constexpr std::array<std::string_view, 3> appleKinds{"category", "topics", "chapters"};
inline constexpr std::array<std::string_view, 13> states{
    "recording",  "queued",      "starting", "waiting_for_audio", "preparing_audio", "processing", "completed",
    "incomplete", "unavailable", "failed",   "cancelled",         "interrupted",     "skipped"};
const std::set<std::string, std::less<>>& terminalStates();
// Kind to the version a task is written with.
const std::map<std::string, std::string, std::less<>>& versions();
// Allowed task state changes; terminal states have none.
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& transitions();

inline constexpr std::array<std::string_view, 9> titleStates{
    "recording", "queued", "processing", "applied", "preserved", "abstained", "unavailable", "failed", "skipped"};
const std::set<std::string, std::less<>>& activeTitleStates();
const std::set<std::string, std::less<>>& terminalTitleStates();
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& titleTransitions();

inline constexpr const char* jobInvalidMessage = "The saved meeting analysis job is invalid.";
inline constexpr const char* taskInvalidMessage = "The saved meeting analysis task is invalid.";
inline constexpr const char* errorInvalidMessage = "The saved meeting analysis job error is invalid.";
inline constexpr const char* jobIdentityMessage = "A meeting analysis job cannot change its saved identity.";
inline constexpr const char* taskIdentityMessage =
    "A meeting analysis task cannot change its identity or terminal result.";
inline constexpr const char* titleInvalidMessage = "The saved meeting title job is invalid.";
inline constexpr const char* titleUpdateMessage =
    "A meeting title job cannot change its saved identity or terminal result.";
inline constexpr const char* preferencesInvalidMessage = "Saved meeting analysis settings are invalid.";

// The normalized job: tasks in kinds order and normalized member order, in
// the position "tasks" had. Throws AnalysisJobError.
JSValue parseJob(const JSValue& value);
// The same, moving the members out of a value the caller gives up (left
// partly moved from when refused).
JSValue parseJob(JSValue&& value);
// The normalized task error, or nothing for an absent member.
std::optional<JSValue> parseError(const JSValue* value);
// True when a valid error is already what parseError would make of it (code,
// then a non-empty message); throws AnalysisJobError when it is invalid.
bool errorInSavedForm(const JSValue& value);
// {"code", "message"} with the message cut to 400 UTF-16 units.
JSValue error(std::string_view code, std::string_view message);
// Both jobs already parsed; throws when the proposed job rewrites what is fixed.
void assertUpdate(const JSValue& stored, const JSValue& proposed);
// Each retry's skipped kinds show the last finished outcome of the jobs it retried.
std::vector<JSValue> reconcileRetryHistory(const std::vector<JSValue>& jobs);
bool sameAutomaticEnrollment(const JSValue& a, const JSValue& b);
// 1 to 64 bytes: a lower-case letter, then lower-case letters, digits or hyphens.
bool isErrorCode(std::string_view text);
// The value when it is a non-empty string.
std::optional<std::string> truthy(const JSValue* value);

JSValue parseTitleJob(const JSValue& value);
JSValue parseTitleJob(JSValue&& value);
JSValue parseTitleSnapshot(const JSValue& value);
void assertTitleUpdate(const JSValue& stored, const JSValue& proposed);

JSValue defaultPreferences();
JSValue parsePreferences(const JSValue& value);

}  // namespace AnalysisJobDomain
}  // namespace orvane
