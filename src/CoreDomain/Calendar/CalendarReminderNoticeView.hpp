#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// One reminder notice as the shell shows it: the meetings that start at one
// moment, and the state of an action on it. Named apart from the wire record
// CalendarReminderNotice, whose inline members would otherwise stand in for
// these at the link.
struct CalendarReminderNoticeView {
    struct Item {
        std::string id;
        std::string title;
        friend bool operator==(const Item&, const Item&) = default;
    };

    std::string id;
    bool test = false;
    std::int64_t startMs = 0;
    std::int64_t leadMs = 0;
    std::vector<Item> occurrences;
    bool pending = false;
    std::optional<std::string> error;
    std::optional<std::string> message;

    // Keys in field order; "error" and "message" only when present.
    JSValue json() const;

    friend bool operator==(const CalendarReminderNoticeView&, const CalendarReminderNoticeView&) = default;
};

}  // namespace orvane
