/*
 * Derives what a journal view shows from data the caller hands in, keeping no state between calls.
 * `meets` and `next` work on start times and occurrences. `briefSections` drives the text helpers:
 * it splits Markdown into lines, lets `heading` switch the current section, and passes the text
 * that `listItem` finds through `withoutCitations` and then `unescaped`. That order matters,
 * because an escaped bracket is told from a citation by its backslash. Input that fits no rule
 * gives an empty optional or is skipped.
 */
#include "CoreDomain/Journals/JournalRules.hpp"

#include <algorithm>
#include <memory>
#include <set>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "CoreDomain/MeetingViews/MeetingReadingRules.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane::JournalRules {
namespace journal_rules_detail {

constexpr std::int64_t weekMs = 604'800'000;
// Five minutes: `next` answers "soon" from this long before the start.
constexpr std::int64_t soonMs = 300'000;
constexpr std::size_t maximumItems = 200;
constexpr std::int64_t maximumTextUnits = 4'000;
constexpr std::int64_t maximumDetailUnits = 1'000;
// A space, an em dash, a space, "Owner:".
constexpr std::string_view ownerMarker = " \xE2\x80\x94 Owner:";
// The bytes of the space, the em dash and the space before "Owner:".
constexpr std::size_t ownerMarkerLead = 5;

// One start as read in the meeting's time zone. `meets` compares these local values, so a 09:00
// meeting keeps one clock time across a change of UTC offset.
struct LocalStart {
    std::int64_t ms;
    int minuteOfDay;
    int weekday;
    // The local calendar day, so day gaps ignore daylight-saving shifts.
    int julianDay;
};

// The length of a line break at `at`, 0 when there is none.
std::size_t lineBreak(std::string_view text, std::size_t at) {
    // Without the cast, bytes above 0x7F are negative where char is signed and would not equal
    // 0xC2 or 0xE2.
    const auto byte = static_cast<unsigned char>(text[at]);
    // CR LF is one break of width 2, so it does not produce an extra empty line.
    if (byte == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    if (byte == '\n' || byte == '\v' || byte == '\f') return 1;
    // In UTF-8, U+0085 takes two bytes and U+2028 and U+2029 take three; the size tests keep the
    // look-ahead inside the text.
    if (byte == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85) return 2;
    if (byte == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80) {
        const auto last = static_cast<unsigned char>(text[at + 2]);
        if (last == 0xA8 || last == 0xA9) return 3;
    }
    return 0;
}

// Changes A to Z and leaves other bytes alone, so UTF-8 sequences survive.
std::string lowerASCII(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace journal_rules_detail

std::optional<JSValue> meets(const std::vector<std::int64_t>& startTimes, std::string_view timeZone) {
    using namespace journal_rules_detail;
    std::vector<std::int64_t> starts = startTimes;
    std::sort(starts.begin(), starts.end());
    // Duplicates go first: the same start given twice is one meeting, and fewer than two distinct
    // starts show no pattern.
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    if (starts.size() < 2) return std::nullopt;

    UErrorCode status = U_ZERO_ERROR;
    icu::TimeZone* zone = icu::TimeZone::createTimeZone(
        icu::UnicodeString::fromUTF8(icu::StringPiece(timeZone.data(), static_cast<std::int32_t>(timeZone.size()))));
    icu::GregorianCalendar calendar(zone, status);  // adopts the zone
    if (U_FAILURE(status)) return std::nullopt;

    std::vector<LocalStart> local;
    local.reserve(starts.size());
    for (const std::int64_t ms : starts) {
        // ICU calls do nothing once `status` holds a failure, so the one test after the reads
        // covers them all.
        calendar.setTime(static_cast<UDate>(ms), status);
        const int hour = calendar.get(UCAL_HOUR_OF_DAY, status);
        const int minute = calendar.get(UCAL_MINUTE, status);
        const int weekday = calendar.get(UCAL_DAY_OF_WEEK, status);
        const int julianDay = calendar.get(UCAL_JULIAN_DAY, status);
        if (U_FAILURE(status)) return std::nullopt;
        local.push_back({ms, hour * 60 + minute, weekday, julianDay});
    }
    // One start at another local time ends the search: 09:00, 09:00 and 09:30 are minutes 540, 540
    // and 570, so no pattern is reported.
    if (std::any_of(local.begin(), local.end(),
                    [&](const LocalStart& start) { return start.minuteOfDay != local.front().minuteOfDay; })) {
        return std::nullopt;
    }

    // Starts are in ascending order, so each weekday's starts are too.
    std::set<int> weekdays;
    // The distinct distances in days between consecutive starts on the same weekday; Mondays on
    // days 1, 8 and 15 leave just {7}.
    std::set<int> gaps;
    std::map<int, int> lastDayOfWeekday;
    for (const LocalStart& start : local) {
        weekdays.insert(start.weekday);
        // `first` is true when the weekday is new; then there is no earlier day to measure from.
        auto [previous, first] = lastDayOfWeekday.try_emplace(start.weekday, start.julianDay);
        if (!first) {
            gaps.insert(start.julianDay - previous->second);
            previous->second = start.julianDay;
        }
    }
    bool everyOtherWeek = false;
    // A skipped week makes the set {7, 14}, which matches no branch and gives nothing. Gaps of 14
    // count only with a single weekday, and an empty set only with several weekdays, each met
    // once.
    if (gaps == std::set<int>{7}) {
        everyOtherWeek = false;
    } else if (gaps == std::set<int>{14} && weekdays.size() == 1) {
        everyOtherWeek = true;
    } else if (!(gaps.empty() && weekdays.size() > 1)) {
        return std::nullopt;
    }
    JSValue::Array days;
    for (const int weekday : weekdays) days.emplace_back(weekday);
    return JSValue::obj({{"weekdays", JSValue(std::move(days))},
                         {"startMs", JSValue(starts.front())},
                         {"everyOtherWeek", JSValue(everyOtherWeek)}});
}

std::optional<JSValue> next(const std::vector<OccurrenceEntry>& occurrences, std::int64_t nowMs) {
    using namespace journal_rules_detail;
    const OccurrenceEntry* chosen = nullptr;
    for (const OccurrenceEntry& entry : occurrences) {
        const CalendarOccurrence& occurrence = entry.occurrence;
        // The end is exclusive and the seven-day limit inclusive: an occurrence that ends exactly
        // now is dropped, one that starts exactly 604,800,000 ms from now is kept.
        if (nowMs >= occurrence.endMs || occurrence.startMs > nowMs + weekMs) continue;
        if (occurrence.status == "canceled" || occurrence.responseStatus == "declined") continue;
        if (entry.recorded && nowMs >= occurrence.startMs) continue;
        // The earliest start; an equal one keeps the first in input order.
        if (!chosen || occurrence.startMs < chosen->occurrence.startMs) chosen = &entry;
    }
    if (!chosen) return std::nullopt;
    const CalendarOccurrence& occurrence = chosen->occurrence;
    // For a start at 1,000,000, a `nowMs` of 699,999 is "later", 700,000 to 999,999 is "soon", and
    // 1,000,000 is "started".
    const char* state = nowMs >= occurrence.startMs           ? "started"
                        : nowMs < occurrence.startMs - soonMs ? "later"
                                                              : "soon";
    JSObject meeting{{"calendarId", JSValue(occurrence.calendarId)},
                     {"seriesId", JSValue(occurrence.seriesId)},
                     {"occurrenceStartMs", JSValue(occurrence.occurrenceStartMs)},
                     {"startMs", JSValue(occurrence.startMs)},
                     {"endMs", JSValue(occurrence.endMs)},
                     {"title", JSValue(occurrence.title)}};
    if (chosen->calendarTitle) meeting.set("calendarTitle", JSValue(*chosen->calendarTitle));
    return JSValue::obj({{"state", JSValue(state)}, {"meeting", JSValue(std::move(meeting))}});
}

std::optional<std::string> heading(std::string_view line) {
    std::size_t marks = 0;
    while (marks < line.size() && line[marks] == '#') ++marks;
    // One to six marks must be followed by a space, so "#Title" is ordinary text.
    if (marks < 1 || marks > 6 || marks >= line.size() || line[marks] != ' ') return std::nullopt;
    // Marks and spaces go from both ends, so "## Action Items ##" gives "Action Items". A line
    // with nothing else, such as "# #", is a heading with an empty title and still ends a section.
    const std::size_t first = line.find_first_not_of("# ");
    if (first == std::string_view::npos) return std::string();
    const std::size_t last = line.find_last_not_of("# ");
    return JSText::trim(line.substr(first, last - first + 1));
}

std::optional<std::string> listItem(std::string_view line) {
    if (line.size() >= 2 && (line[0] == '-' || line[0] == '*' || line[0] == '+') && line[1] == ' ') {
        return std::string(line.substr(2));
    }
    // Counting goes up to ten, just enough to refuse a number of more than nine digits.
    std::size_t digits = 0;
    while (digits < line.size() && digits < 10 && journal_rules_detail::isDigit(line[digits])) ++digits;
    // The size test covers the two characters read next, the marker and its space. "12) Call" has
    // two digits and gives "Call".
    if (digits < 1 || digits > 9 || digits + 1 >= line.size()) return std::nullopt;
    if ((line[digits] != '.' && line[digits] != ')') || line[digits + 1] != ' ') return std::nullopt;
    return std::string(line.substr(digits + 2));
}

std::pair<std::string, std::vector<std::string>> withoutCitations(std::string_view text) {
    // "[" + "S" + six digits + "]": a closing bracket further on closes no citation.
    constexpr std::size_t longestBracket = 9;
    std::string kept;
    kept.reserve(text.size());
    std::vector<std::string> ids;
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        // A backslash and the byte after it are kept as a pair, so the bracket in "\[S12]" opens
        // no citation.
        if (c == '\\' && at + 1 < text.size()) {
            kept.append(text.substr(at, 2));
            at += 2;
            continue;
        }
        if (c == '[') {
            // `close` counts from the byte after "[": for "[S12]" it is 3, and the step below
            // skips 3 + 2 = 5 bytes.
            const std::size_t close = text.substr(at + 1, longestBracket - 1).find(']');
            if (close != std::string_view::npos) {
                const std::string_view inside = text.substr(at + 1, close);
                if (MeetingReadingRules::isCitation(inside)) {
                    ids.emplace_back(inside);
                    at += close + 2;
                    continue;
                }
            }
        }
        kept.push_back(c);
        ++at;
    }
    // Removing a citation leaves the spaces on both its sides, so the words are joined again with
    // single spaces; spaces at the ends go too.
    std::string joined;
    joined.reserve(kept.size());
    std::size_t at = 0;
    while (at < kept.size()) {
        const std::size_t start = kept.find_first_not_of(' ', at);
        if (start == std::string::npos) break;
        std::size_t end = kept.find(' ', start);
        if (end == std::string::npos) end = kept.size();
        if (!joined.empty()) joined.push_back(' ');
        joined.append(kept, start, end - start);
        at = end;
    }
    return {std::move(joined), std::move(ids)};
}

std::string unescaped(std::string_view text) {
    constexpr std::string_view escapable = "\\`*_[]<>&~";
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Both bytes of a pair are consumed at once, so an escaped backslash does not escape what
        // follows it. A pair outside the list, such as "\n", keeps its backslash.
        if (text[at] == '\\' && at + 1 < text.size()) {
            if (escapable.find(text[at + 1]) == std::string_view::npos) out.push_back('\\');
            out.push_back(text[++at]);
            continue;
        }
        out.push_back(text[at]);
    }
    return out;
}

BriefSections briefSections(std::string_view markdown, const CitationTimes& times) {
    using namespace journal_rules_detail;
    enum class Section { none, action, question };
    BriefSections sections;
    Section section = Section::none;

    // Handles one line; `section` lasts between calls, so an item belongs to the nearest heading
    // above it. Any other heading closes the section, while plain lines are skipped without
    // closing it. Trimming first makes indented items count like the others.
    auto take = [&](std::string_view raw) {
        const std::string line = JSText::trim(raw);
        if (std::optional<std::string> title = heading(line)) {
            const std::string lowered = lowerASCII(std::move(*title));
            section = lowered == "action items"     ? Section::action
                      : lowered == "open questions" ? Section::question
                                                    : Section::none;
            return;
        }
        if (section == Section::none) return;
        const std::optional<std::string> item = listItem(line);
        if (!item) return;
        JSValue::Array& list = section == Section::action ? sections.actionItems : sections.openQuestions;
        if (list.size() >= maximumItems) return;

        auto [cleaned, ids] = withoutCitations(*item);
        std::string text = JSText::trim(unescaped(cleaned));
        std::string detail;
        if (section == Section::action) {
            // Splits at the first marker: "Send notes — Owner: Design" gives the text "Send notes"
            // and the detail "Owner: Design", because `ownerMarkerLead` skips just the dash and
            // its spaces.
            if (const std::size_t match = text.find(ownerMarker); match != std::string::npos) {
                detail = JSText::trim(std::string_view(text).substr(match + ownerMarkerLead));
                text = JSText::trim(std::string_view(text).substr(0, match));
            }
        }
        // An item made only of citations has no text left and takes no place in the list.
        if (text.empty()) return;
        std::optional<double> startMs;
        // The first id with a known time wins; with none known, the entry has no "startMs".
        for (const std::string& id : ids) {
            if (const auto found = times.find(id); found != times.end()) {
                startMs = found->second;
                break;
            }
        }
        JSObject entry{{"text", JSValue(JSText::prefix(text, maximumTextUnits))}};
        if (!detail.empty()) entry.set("detail", JSValue(JSText::prefix(detail, maximumDetailUnits)));
        if (startMs) entry.set("startMs", JSValue(*startMs));
        list.emplace_back(std::move(entry));
    };

    std::size_t lineStart = 0;
    for (std::size_t at = 0; at < markdown.size();) {
        if (const std::size_t width = lineBreak(markdown, at)) {
            take(markdown.substr(lineStart, at - lineStart));
            at += width;
            lineStart = at;
        } else {
            ++at;
        }
    }
    // The last line needs no break after it. A text that ends in a break gives an empty line here,
    // which `take` ignores.
    take(markdown.substr(lineStart));
    return sections;
}

std::optional<JournalTheme> windowTheme(const std::vector<Journal>& journals) {
    if (journals.empty()) return std::nullopt;
    for (const Journal& journal : journals) {
        if (journal.series) return journal.theme;
    }
    return journals.front().theme;
}

}  // namespace orvane::JournalRules
