#pragma once

#include <string>

#include "CoreDomain/Calendar/CalendarOccurrenceIdentity.hpp"
#include "CoreDomain/Calendar/CalendarReminderNoticeView.hpp"

namespace orvane {

// The shell side of reminders.
class CalendarReminderPresenter {
public:
    virtual ~CalendarReminderPresenter() = default;
    // Whether the shell shows the notice.
    virtual bool present(const CalendarReminderNoticeView& notice) = 0;
    virtual void update(const CalendarReminderNoticeView& notice) = 0;
    virtual void hide() = 0;
    // Both may throw.
    virtual void open(const std::string& joinUrl) = 0;
    virtual void record(const CalendarOccurrenceIdentity& occurrence) = 0;
};

}  // namespace orvane
