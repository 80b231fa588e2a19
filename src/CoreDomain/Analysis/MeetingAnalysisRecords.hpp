#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "CoreDomain/Analysis/AnalysisRecordChecks.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisError.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisMessages.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// One kind of analysis record (topics, chapters, categories) as the record
// store sees it: a type of static members only.
// - filename, temporaryPrefix, messages: the file and its sentences;
// - empty(meetingId): the record of a meeting without a file;
// - parseRecord(value, meetingId, legacy): the validated (for categories,
//   possibly upgraded) record; throws AnalysisRecordInvalid or
//   MeetingAnalysisError; legacy is true only for what is stored;
// - readsLegacyForms: whether legacy widens what parseRecord accepts;
// - checkUpdate(current, proposed): throws when a whole proposed record may
//   not replace the current one;
// - override(current, expectedOverrideVersion, value): the record with the
//   user's edit applied.
template <typename Records>
concept MeetingAnalysisRecords = requires(const JSValue& value, std::string_view meetingId, bool legacy) {
    { Records::filename } -> std::convertible_to<std::string_view>;
    { Records::temporaryPrefix } -> std::convertible_to<std::string_view>;
    { Records::messages() } -> std::convertible_to<const MeetingAnalysisMessages&>;
    { Records::empty(meetingId) } -> std::same_as<JSValue>;
    { Records::parseRecord(value, meetingId, legacy) } -> std::same_as<JSValue>;
    { Records::readsLegacyForms } -> std::convertible_to<bool>;
    Records::checkUpdate(value, value);
    { Records::override(value, value, value) } -> std::same_as<JSValue>;
};

// The analysis kinds' shared operations.
namespace MeetingAnalysisRecordRules {

// The kind's invalid-data failure.
inline MeetingAnalysisError invalid(const MeetingAnalysisMessages& messages) {
    return MeetingAnalysisError(messages.invalid);
}

// The user's edit must name the override version it read, and that version
// must still be countable.
inline void checkOverrideVersion(const MeetingAnalysisMessages& messages, const JSValue& record,
                                 const JSValue& expectedOverrideVersion) {
    const JSValue* stored = record["overrideVersion"];
    if (stored == nullptr || !(*stored == expectedOverrideVersion)) throw MeetingAnalysisError(messages.changed);
    if (stored->number() == AnalysisRecordChecks::maximumCounter) throw invalid(messages);
}

// The record with "version" and "overrideVersion" raised by one in place and
// the override member replaced in place.
JSValue withOverride(const JSValue& record, std::string_view key, JSValue value);

}  // namespace MeetingAnalysisRecordRules
}  // namespace orvane
