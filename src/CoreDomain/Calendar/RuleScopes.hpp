#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Calendar/CalendarOccurrence.hpp"
#include "CoreDomain/Calendar/MeetingAssistantPreferences.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

// Which stored rule speaks for an occurrence: one selection for every kind of
// calendar rule (recording, processing, reminder), so they never disagree on
// scope, order or ambiguity.
struct RuleScopes {
    using Scope = MeetingAssistantPreferences::Rule::Scope;

    // Pointers into the list passed to `select`.
    template <typename Rule>
    struct Selection {
        struct SeriesEntry {
            std::int64_t from = 0;
            const Rule* rule = nullptr;
        };
        const Rule* rule = nullptr;
        // The occurrence-scoped rules for exactly this occurrence, in stored order.
        std::vector<const Rule*> overrides;
        // The series rules that reach this occurrence, newest first.
        std::vector<SeriesEntry> series;

        // Two rules for the occurrence itself, or two newest series rules
        // from one start, with no rule for the occurrence itself.
        bool ambiguous() const noexcept {
            return overrides.size() >= 2 ||
                   (overrides.empty() && series.size() >= 2 && series[0].from == series[1].from);
        }
    };

    template <typename Rule, typename CalendarIdOf, typename SeriesIdOf, typename ScopeOf>
    static Selection<Rule> select(const std::vector<Rule>& rules, const CalendarOccurrence& occurrence,
                                  CalendarIdOf calendarId, SeriesIdOf seriesId, ScopeOf scope) {
        Selection<Rule> selection;
        for (const Rule& candidate : rules) {
            if (!canonicallyEqual(calendarId(candidate), occurrence.calendarId) ||
                !canonicallyEqual(seriesId(candidate), occurrence.seriesId))
                continue;
            const Scope& ruleScope = scope(candidate);
            // An occurrence is named by its identity start, not its current start.
            if (ruleScope.kind == Scope::Kind::occurrence) {
                if (ruleScope.startMs == occurrence.occurrenceStartMs) selection.overrides.push_back(&candidate);
            } else if (occurrence.isRecurring && ruleScope.startMs <= occurrence.occurrenceStartMs) {
                selection.series.push_back({ruleScope.startMs, &candidate});
            }
        }
        std::stable_sort(selection.series.begin(), selection.series.end(),
                         [](const auto& a, const auto& b) { return a.from > b.from; });
        if (!selection.overrides.empty())
            selection.rule = selection.overrides.front();
        else if (!selection.series.empty())
            selection.rule = selection.series.front().rule;
        return selection;
    }

    // The selection over the rule kinds of the preferences document.
    template <typename Rule>
    static Selection<Rule> select(const std::vector<Rule>& rules, const CalendarOccurrence& occurrence) {
        return select(
            rules, occurrence, [](const Rule& rule) -> const std::string& { return rule.calendarId; },
            [](const Rule& rule) -> const std::string& { return rule.seriesId; },
            [](const Rule& rule) -> const Scope& { return rule.scope; });
    }

    // Calendar use is on and the occurrence's calendar is among the selected.
    static bool calendarSelected(const MeetingAssistantPreferences& preferences, std::string_view calendarId) {
        return preferences.calendarEnabled && contains(preferences.selectedCalendarIds, calendarId);
    }
    // The id is in the list, under canonical equivalence.
    static bool contains(const std::vector<std::string>& ids, std::string_view id) {
        return std::any_of(ids.begin(), ids.end(), [&](const std::string& each) { return canonicallyEqual(each, id); });
    }
};

}  // namespace orvane
