/*
 * Accepts a citation id by length and characters: "S12" passes, while "S", "s12" and "S1234567"
 * fail.
 */
#include "CoreDomain/UI/MeetingReadingRules.hpp"

namespace orvane::MeetingReadingRules {

bool isCitation(std::string_view text) noexcept {
    if (text.size() < 2 || text.size() > 7 || text.front() != 'S') return false;
    for (char c : text.substr(1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace orvane::MeetingReadingRules
