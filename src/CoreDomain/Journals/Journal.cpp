#include "CoreDomain/Journals/Journal.hpp"

#include <algorithm>

#include "CoreJS/JSText.hpp"

namespace orvane {

bool Journal::contains(std::string_view meetingId) const {
    return std::any_of(meetings.begin(), meetings.end(),
                       [meetingId](const Member& member) { return member.meetingId == meetingId; });
}

bool Journal::isValidName(std::string_view name) {
    const auto length = JSText::length(name);
    return length >= 1 && length <= 100 && JSText::trim(name) == name && !JSText::hasControlFormatOrBreak(name);
}

}  // namespace orvane
