#pragma once

#include <string_view>

namespace orvane {

// Rules of the meeting page that other views share. (The generated wire
// record of the whole page already holds the name MeetingReading.)
namespace MeetingReadingRules {

// A citation id of a brief: "S" followed by 1 to 6 ASCII digits.
bool isCitation(std::string_view text) noexcept;

}  // namespace MeetingReadingRules
}  // namespace orvane
