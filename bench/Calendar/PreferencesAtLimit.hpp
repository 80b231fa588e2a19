/*
 * Grows a preferences document one rule at a time, measuring the printed size of a copy at each
 * step, and returns the last one that fits as compact JSON.
 */
#pragma once

#include <string>
#include <utility>

#include "CoreDomain/Calendar/MeetingAssistantPreferences.hpp"

namespace orvane::bench {

// A document of full-length rules that prints to just under the store's limit.
inline std::string preferencesAtLimit() {
    MeetingAssistantPreferences document;
    for (int i = 0; i < 32; ++i)
        document.selectedCalendarIds.push_back(std::string(500, 'k') + std::to_string(100 + i));
    auto rule = [](int i) {
        // Starting at 10000 keeps the index at five digits, so each id is exactly 512 bytes.
        std::string index = std::to_string(10000 + i);
        return MeetingAssistantPreferences::Rule{std::string(512 - index.size(), 'i') + index,
                                                 std::string(300, 'c'),
                                                 "s" + index,
                                                 true,
                                                 std::string(64, 'f'),
                                                 MeetingAssistantPreferences::Rule::Scope::series(i)};
    };
    for (int i = 0;; ++i) {
        auto next = document;
        (i % 2 ? next.calendarRules : next.calendarReminderRules).push_back(rule(i));
        // The size test counts one byte more than the text, so the result has at most 131,071
        // bytes. The copy that fails is dropped.
        if (next.json().compact().size() + 1 > 131'072) break;
        document = std::move(next);
    }
    return document.json().compact();
}

}  // namespace orvane::bench
