#pragma once

#include "CoreDomain/Calendar/CalendarOccurrence.hpp"

namespace orvane {

// Whether an occurrence's join link and meeting key agree.
struct CalendarMeetingLinks {
    // No link and no key, or an https link of a known service whose strictly
    // derived key equals the occurrence's key character for character. Every
    // occurrence from the calendar companion must pass.
    static bool valid(const CalendarOccurrence& occurrence);
    // A link from which the key is derived leniently (Meet codes in any case,
    // any count of Zoom digits) and equals the occurrence's key: the meeting
    // can be joined through its link.
    static bool supported(const CalendarOccurrence& occurrence);
};

}  // namespace orvane
