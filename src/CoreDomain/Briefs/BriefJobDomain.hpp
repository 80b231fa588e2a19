#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// The rules of brief job records and brief preferences. Jobs and preferences
// stay ordered JSON objects; every check here is pure. Refusals are
// BriefJobsError.
namespace BriefJobDomain {

const std::vector<std::string>& targets();
const std::vector<std::string>& fields();
// Each unfinished state and the states it may change into.
const std::map<std::string, std::vector<std::string>, std::less<>>& transitions();

// The record as it is when it is a valid stored job.
const JSValue& parseJob(const JSValue& value);
// Both records already valid; refuses a rewrite that changes identity or history.
void assertUpdate(const JSValue& current, const JSValue& next);
// Whether `stored` is the settled outcome of the attempt `attempt`.
bool matchesResult(const JSValue& attempt, const JSValue& stored);
bool sameAutomaticEnrollment(const JSValue& a, const JSValue& b);
bool truthy(const JSValue* value);
// Both absent, or the same compact JSON text.
bool sameValue(const JSValue* a, const JSValue* b);

// Any accepted stored or submitted form, in the current form.
JSValue parsePreferences(const JSValue& value);
JSValue defaultPreferences(bool codex, bool claude);
bool authorized(const JSValue& preferences, std::string_view targetId);

// The text of a string value, "" for anything else.
std::string_view textOf(const JSValue* value);
bool isText(const JSValue* value, std::string_view expected);
bool contains(const std::vector<std::string>& list, std::string_view text);

// "recording", "queued", "preparing" or "dispatched".
bool isLive(std::string_view state);

}  // namespace BriefJobDomain
}  // namespace orvane
