/*
 * Decides which running application to offer for recording and extracts a meeting's name from a
 * window title. suggest removes duplicate ids, then tries the last recorded id, the meeting
 * clients and the browsers, with single turning each group of matches into a result. meetingTitle
 * picks patterns by the window's application and returns the first candidate that survives its
 * filters. The only shared state is the constant pattern set, so calls do not affect each other.
 */
#include "CoreDomain/Recording/RecordingSuggestions.hpp"

#include <algorithm>
#include <unordered_set>

#include "CoreJS/JSRegExp.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane::RecordingSuggestions {

namespace suggestions_detail {

// Built once, kept for the life of the process. The dash class holds the em
// dash, the en dash and the hyphen-minus; the separator class adds "|".
struct TitlePatterns {
    JSRegExp browserSuffix{"\\s+[\u2014\u2013-]\\s+(?:Google Chrome|Safari)$", true};
    // The group is lazy but the end is anchored, so it grows until the product name closes the
    // title: "A - B - Zoom Meeting" gives "A - B", not "A".
    JSRegExp zoomTitle{"^(.+?)\\s+[|\u2014\u2013-]\\s+Zoom Meeting$", true};
    JSRegExp teamsTitle{"^(.+?)\\s+[|\u2014\u2013-]\\s+Microsoft Teams$", true};
    JSRegExp meetTitle{"^(.+?)\\s+[|\u2014\u2013-]\\s+Google Meet$", true};
    JSRegExp meetPrefix{"^Google Meet\\s+[|\u2014\u2013-]\\s+(.+)$", true};
    // Whole titles that name a screen or a product, not a meeting. The last two alternatives catch
    // codes: letters grouped three, four, three, and 9 to 11 digits with single spaces or hyphens
    // between them, such as "123 4567 8901".
    JSRegExp genericTitle{
        "^(?:home|calendar|chat|chats|activity|settings|meet|meeting|meetings|new meeting|join(?: a)? meeting|"
        "google meet|microsoft teams|teams|zoom(?: workplace| meeting)?|facetime|untitled|[a-z]{3}-[a-z]{4}-[a-z]{3}|"
        "(?:\\d[ -]?){8,10}\\d)$",
        true};
    JSRegExp link{"https?://|www\\.|(?:meet\\.google\\.com|zoom\\.us|teams\\.microsoft\\.com|teams\\.live\\.com)/",
                  true};
};

const TitlePatterns& patterns() {
    // A function-local static is built on the first call, and the language makes that safe when
    // several threads call at once.
    static const TitlePatterns built;
    return built;
}

// Nothing for an empty list tells suggest to try the next kind, which differs from a None
// suggestion. Several ids are sorted by code units, so the answer does not depend on the order in
// which the sources were listed.
std::optional<Suggestion> single(const std::vector<std::string>& ids, Reason reason) {
    if (ids.empty()) return std::nullopt;
    if (ids.size() == 1) return Suggestion{Suggested{ids.front(), reason}};
    auto sorted = ids;
    std::sort(sorted.begin(), sorted.end(),
              [](const std::string& a, const std::string& b) { return JSText::lessByCodeUnits(a, b); });
    return Suggestion{Ambiguous{std::move(sorted)}};
}

}  // namespace suggestions_detail

std::string_view rawValue(Reason reason) noexcept {
    switch (reason) {
        case Reason::lastRecorded:
            return "last-recorded";
        case Reason::meetingClient:
            return "meeting-client";
        case Reason::browser:
            return "browser";
    }
    return "browser";
}

ApplicationKind kind(std::string_view id) {
    if (id == "us.zoom.xos" || id == "com.microsoft.teams" || id == "com.microsoft.teams2" ||
        id == "com.apple.FaceTime")
        return ApplicationKind::meetingClient;
    if (id == "com.google.Chrome" || id == "com.apple.Safari") return ApplicationKind::browser;
    return ApplicationKind::other;
}

// FaceTime is a meeting client to kind but falls under other here, so meetingTitle returns nothing
// for its windows.
WindowApplication windowApplication(std::string_view id) {
    if (id == "us.zoom.xos") return WindowApplication::zoom;
    if (id == "com.microsoft.teams" || id == "com.microsoft.teams2") return WindowApplication::teams;
    if (id == "com.google.Chrome" || id == "com.apple.Safari") return WindowApplication::browser;
    return WindowApplication::other;
}

JSValue Suggestion::json() const {
    if (auto* suggested = std::get_if<Suggested>(&value)) {
        return JSValue::obj({{"status", JSValue("suggested")},
                             {"suggestion", JSValue::obj({{"applicationId", JSValue(suggested->applicationId)},
                                                          {"reason", JSValue(rawValue(suggested->reason))}})}});
    }
    if (auto* ambiguous = std::get_if<Ambiguous>(&value)) {
        JSValue::Array ids(ambiguous->applicationIds.begin(), ambiguous->applicationIds.end());
        return JSValue::obj({{"status", JSValue("ambiguous")}, {"applicationIds", JSValue(std::move(ids))}});
    }
    return JSValue::obj({{"status", JSValue("none")}});
}

Suggestion suggest(const std::vector<Source>& sources, const std::optional<std::string>& lastRecordedId) {
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (const auto& source : sources) {
        // Without this, one application listed twice would count as two matches and be reported as
        // ambiguous.
        if (seen.insert(source.id).second) ids.push_back(source.id);
    }
    // Tested before any kind, so a last recorded application of kind other can still be suggested.
    if (lastRecordedId && seen.contains(*lastRecordedId))
        return Suggestion{Suggested{*lastRecordedId, Reason::lastRecorded}};
    // The order gives meeting clients priority. Two of them end the search as ambiguous even if a
    // single browser is running: Zoom, Teams and Chrome give the ids of Zoom and Teams only.
    for (auto [wanted, reason] : {std::pair{ApplicationKind::meetingClient, Reason::meetingClient},
                                  std::pair{ApplicationKind::browser, Reason::browser}}) {
        std::vector<std::string> matching;
        for (const auto& id : ids) {
            if (kind(id) == wanted) matching.push_back(id);
        }
        if (auto found = suggestions_detail::single(matching, reason)) return *found;
    }
    return Suggestion{None{}};
}

std::optional<std::string> meetingTitle(std::string_view windowTitle, WindowApplication application) {
    using suggestions_detail::patterns;
    // The limit applies to the raw title, before trimming, and keeps long input away from the
    // patterns.
    if (application == WindowApplication::other || JSText::length(windowTitle) > 500 ||
        JSText::hasControlFormatOrBreak(windowTitle))
        return std::nullopt;
    const auto& all = patterns();
    // Trimming comes first because the suffix pattern is anchored at the end. "Weekly Sync -
    // Google Meet - Google Chrome" becomes "Weekly Sync - Google Meet", which meetTitle can then
    // match to give "Weekly Sync".
    std::string text = all.browserSuffix.replace(JSText::trim(windowTitle), "", false);

    std::vector<const JSRegExp*> tried;
    switch (application) {
        case WindowApplication::zoom:
            tried = {&all.zoomTitle};
            break;
        case WindowApplication::teams:
            tried = {&all.teamsTitle};
            break;
        case WindowApplication::browser:
            // A browser tab may show any of the three services, and Google Meet may stand at
            // either end of the title.
            tried = {&all.meetTitle, &all.meetPrefix, &all.teamsTitle, &all.zoomTitle};
            break;
        case WindowApplication::other:
            break;
    }
    for (const JSRegExp* pattern : tried) {
        auto match = pattern->exec(text);
        if (!match || match->groups.size() < 2 || !match->groups[1]) continue;
        std::string candidate = JSText::trim(*match->groups[1]);
        auto length = JSText::length(candidate);
        if (length < 3 || length > 200) continue;
        // A generic name must fill the whole candidate to be refused, while a link is refused
        // wherever it occurs. Either way the next pattern still gets its turn.
        if (all.genericTitle.test(candidate) || all.link.test(candidate)) continue;
        return candidate;
    }
    return std::nullopt;
}

}  // namespace orvane::RecordingSuggestions
