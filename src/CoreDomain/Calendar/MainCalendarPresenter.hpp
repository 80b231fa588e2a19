#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "CoreDomain/Calendar/CalendarReminderPresenter.hpp"
#include "CoreDomain/Calls/CoreMainRequests.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// Reminders shown through the shell: "present", "open" and "record" are
// "calendar" requests; updates and hiding are notifications.
class MainCalendarPresenter final : public CalendarReminderPresenter {
public:
    static constexpr double productionTimeoutSeconds = 15;

    MainCalendarPresenter(std::shared_ptr<CoreMainRequests> requests, CoreOutput& output,
                          double timeoutSeconds = productionTimeoutSeconds);

    // True only for the JSON value true; never throws.
    bool present(const CalendarReminderNoticeView& notice) override;
    // Send failures are dropped.
    void update(const CalendarReminderNoticeView& notice) override;
    // Sends "calendar.reminderHide" only when a notice may be showing.
    void hide() override;
    // Throw the request's failure.
    void open(const std::string& joinUrl) override;
    void record(const CalendarOccurrenceIdentity& occurrence) override;

private:
    void setShowing() ORVANE_EXCLUDES(lock_);

    const std::shared_ptr<CoreMainRequests> requests_;
    CoreOutput& output_;
    const double timeoutSeconds_;
    Mutex lock_;
    bool showing_ ORVANE_GUARDED_BY(lock_) = false;
};

}  // namespace orvane
