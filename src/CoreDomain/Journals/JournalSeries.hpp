#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// One recurring calendar series: a calendar and the series within it.
struct JournalSeries {
    std::string calendarId;
    std::string seriesId;

    // An object of exactly "calendarId" and "seriesId", each a calendar
    // identifier; nothing otherwise.
    static std::optional<JournalSeries> parsing(const JSValue* value);
    // {"calendarId", "seriesId"} in that order.
    JSValue json() const;

    friend bool operator==(const JournalSeries&, const JournalSeries&) = default;

    struct Hash {
        std::size_t operator()(const JournalSeries& series) const noexcept;
    };
};

}  // namespace orvane
