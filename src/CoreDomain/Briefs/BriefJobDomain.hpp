#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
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

// Where each field sits in the key lists of jobs read together. Jobs parsed
// from one file share few key lists, so each list is matched to the fields
// once. Only for jobs that stay alive while it is used: a key list is known
// by its address.
class JobKeys {
public:
    // Per field (in fields() order), its position in the key list, or -1.
    using Positions = std::array<std::int8_t, 25>;
    // Throws BriefJobsError when a key is not a field.
    const Positions& positions(const std::vector<std::string>& keys);

private:
    static constexpr std::size_t maximumKeyLists = 64;
    std::vector<std::pair<const std::vector<std::string>*, Positions>> seen_;
    Positions spare_{};
};

// The record as it is when it is a valid stored job.
const JSValue& parseJob(const JSValue& value);
const JSValue& parseJob(const JSValue& value, JobKeys& keys);
// Both records already valid; refuses a rewrite that changes identity or history.
void assertUpdate(const JSValue& current, const JSValue& next);
// Whether `stored` is the settled outcome of the attempt `attempt`.
bool matchesResult(const JSValue& attempt, const JSValue& stored);
bool sameAutomaticEnrollment(const JSValue& a, const JSValue& b);
bool truthy(const JSValue* value);

// Any accepted stored or submitted form, in the current form.
JSValue parsePreferences(const JSValue& value);
JSValue defaultPreferences(bool codex, bool claude);
bool authorized(const JSValue& preferences, std::string_view targetId);

bool contains(const std::vector<std::string>& list, std::string_view text);

// "recording", "queued", "preparing" or "dispatched".
bool isLive(std::string_view state);

}  // namespace BriefJobDomain
}  // namespace orvane
