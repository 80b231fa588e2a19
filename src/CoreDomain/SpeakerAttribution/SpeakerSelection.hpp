#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// Which speaker attempt of a meeting is shown, which user labels apply to its
// speakers, and whether an attempt covers enough to be shown. Never fails: a
// value that does not qualify gives no answer.
namespace SpeakerSelection {

struct Coverage {
    bool completed = false;            // "completed", else "incomplete"
    std::vector<std::string> sources;  // of the completed results, in result order
    std::int64_t trackCount = 0;       // input tracks of the attempt

    bool operator==(const Coverage&) const = default;
};

// A valid "completed" attempt, or an "incomplete" one with some but not all
// sources completed.
std::optional<Coverage> coverage(const JSValue& attempt);

// The attempt to show among a record's attempts (oldest first): the newest
// covered attempt's source decides the candidates; a completed candidate wins
// over an earlier one, and an incomplete retry wins over an incomplete choice
// only when it carries every completed result of the choice.
std::optional<JSValue> suggestion(const JSValue::Array& attempts);
// The same for attempts of a record that SpeakerSchemas::record has already
// accepted: each attempt passes the check on its own, so it is not run again.
std::optional<JSValue> suggestionOfChecked(const JSValue::Array& attempts);

// The labels of the speakers of one attempt, followed back through reused
// sources to the attempt they were given under, each with "attemptId" set to
// the given attempt. Empty when the record is not valid.
JSValue::Array labels(const JSValue& record, std::string_view attemptId);
// The same over a whole record already checked and ordered by
// SpeakerSchemas::record: its labels and attempts pass the check on their
// own, so they are read as they are.
JSValue::Array labelsOfChecked(const JSValue& checkedRecord, std::string_view attemptId);

}  // namespace SpeakerSelection
}  // namespace orvane
