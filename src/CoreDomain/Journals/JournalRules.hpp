#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreDomain/Calendar/CalendarOccurrence.hpp"
#include "CoreDomain/Journals/Journal.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// Pure functions the journal views are built from: the meeting pattern of a
// series, the next meeting, the action items and open questions of a brief,
// and the theme of the journals window. None reads files or fails; what
// cannot be derived is absent. Each is one pass over its input plus a sort.
namespace JournalRules {

// One occurrence of a journal's series as the view sees it.
struct OccurrenceEntry {
    CalendarOccurrence occurrence;
    // A recording was made for it.
    bool recorded = false;
    std::optional<std::string> calendarTitle;
};

struct BriefSections {
    JSValue::Array actionItems;
    JSValue::Array openQuestions;
};

// Citation id to the start of its passage, in milliseconds.
using CitationTimes = std::map<std::string, double, std::less<>>;

// {"weekdays", "startMs", "everyOtherWeek"} when all starts share one clock
// time in the zone and repeat weekly on their weekdays, every other week on
// one weekday, or fall once each on several weekdays. Weekdays are 1
// (Sunday) to 7 (Saturday). `timeZone` is an IANA zone id.
std::optional<JSValue> meets(const std::vector<std::int64_t>& startTimes, std::string_view timeZone);

// {"state": "later" | "soon" | "started", "meeting": {...}} for the earliest
// occurrence that has not ended, starts within seven days, is neither
// cancelled nor declined, and is not a recorded one that already started.
std::optional<JSValue> next(const std::vector<OccurrenceEntry>& occurrences, std::int64_t nowMs);

// The list items under the "Action Items" and "Open Questions" headings of a
// Markdown brief, each {"text", "detail"?, "startMs"?}; at most 200 a list.
BriefSections briefSections(std::string_view markdown, const CitationTimes& times);

// The theme of the first journal that follows a series, else of the first.
std::optional<JournalTheme> windowTheme(const std::vector<Journal>& journals);

// The line rules of briefSections, on one trimmed line.
std::optional<std::string> heading(std::string_view line);
std::optional<std::string> listItem(std::string_view line);
// The text without bracketed citation ids, spaces collapsed; the ids in order.
std::pair<std::string, std::vector<std::string>> withoutCitations(std::string_view text);
// Markdown backslash escapes of \ ` * _ [ ] < > & ~ removed.
std::string unescaped(std::string_view text);

}  // namespace JournalRules
}  // namespace orvane
