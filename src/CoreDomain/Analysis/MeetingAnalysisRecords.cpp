/*
 * Applies a user's edit to a copy of an analysis record.
 */
#include "CoreDomain/Analysis/MeetingAnalysisRecords.hpp"

#include <utility>

namespace orvane::MeetingAnalysisRecordRules {

JSValue withOverride(const JSValue& record, std::string_view key, JSValue value) {
    JSObject members = *record.object();
    // Both counters must already be present as numbers; versions 4 and 1 become 5 and 2.
    members.set("version", JSValue(*record["version"]->number() + 1));
    members.set("overrideVersion", JSValue(*record["overrideVersion"]->number() + 1));
    members.set(key, std::move(value));
    return JSValue(std::move(members));
}

}  // namespace orvane::MeetingAnalysisRecordRules
