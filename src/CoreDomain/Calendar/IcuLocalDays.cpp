/*
 * Computes local day starts and whole-day steps by building a fresh ICU Gregorian calendar for
 * each call, set to the given time in the chosen zone. No calendar is kept between calls. An ICU
 * failure at any step comes back as none.
 */
#include "CoreDomain/Calendar/IcuLocalDays.hpp"

#include <limits>
#include <memory>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace orvane {

namespace icu_local_days_detail {

std::unique_ptr<icu::Calendar> calendarAt(const std::optional<std::string>& zoneId, double epochMs) {
    icu::TimeZone* zone = zoneId ? icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(*zoneId))
                                 : icu::TimeZone::detectHostTimeZone();
    if (!zone) return nullptr;
    // ICU calls do nothing once status holds a failure, so it has to start as U_ZERO_ERROR.
    UErrorCode status = U_ZERO_ERROR;
    // Adopts the zone, also when it fails.
    auto calendar = std::make_unique<icu::GregorianCalendar>(zone, status);
    if (U_FAILURE(status)) return nullptr;
    calendar->setTime(epochMs, status);
    if (U_FAILURE(status)) return nullptr;
    return calendar;
}

}  // namespace icu_local_days_detail

IcuLocalDays::IcuLocalDays(std::optional<std::string> zoneId) : zoneId_(std::move(zoneId)) {}

std::optional<double> IcuLocalDays::startOfDay(double epochMs) const {
    auto calendar = icu_local_days_detail::calendarAt(zoneId_, epochMs);
    if (!calendar) return std::nullopt;
    // Only the time fields change; the date stays the one the zone gives for epochMs. ICU works
    // out the new instant in getTime.
    calendar->set(UCAL_HOUR_OF_DAY, 0);
    calendar->set(UCAL_MINUTE, 0);
    calendar->set(UCAL_SECOND, 0);
    calendar->set(UCAL_MILLISECOND, 0);
    UErrorCode status = U_ZERO_ERROR;
    UDate start = calendar->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return start;
}

std::optional<double> IcuLocalDays::adding(double epochMs, std::int64_t days) const {
    // ICU takes a 32-bit amount, so a larger count is refused before the cast could change it.
    if (days < std::numeric_limits<std::int32_t>::min() || days > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    auto calendar = icu_local_days_detail::calendarAt(zoneId_, epochMs);
    if (!calendar) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // Moves the date and keeps the wall-clock time. In America/New_York, one day from noon on 9
    // March 2024 is 82,800,000 ms later, 23 hours.
    calendar->add(UCAL_DATE, static_cast<std::int32_t>(days), status);
    UDate moved = calendar->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return moved;
}

}  // namespace orvane
