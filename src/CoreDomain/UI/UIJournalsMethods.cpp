/*
 * Answers the renderer's journal calls by joining three sources: the journal book from
 * "journals.get", the library's listing and the calendar planner. The shelf and the single-journal
 * read run under a lease on the open root, match the book's members to library entries by meeting
 * id, and share one summary builder; the read also gathers briefs. The memberships answer needs
 * the book alone, and the editing calls are unwrapped and passed on to a "journals." method. No
 * state is kept here between calls. A book or library that cannot be read fails the call, while a
 * failing planner or brief lookup only leaves the answer thinner.
 */
#include "CoreDomain/UI/UIJournalsMethods.hpp"

#include <algorithm>
#include <set>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Journals/JournalStore.hpp"
#include "CoreDomain/MeetingViews/MeetingReadingRules.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreProtocol/Generated/Journals.hpp"
#include "CoreProtocol/WireTypes.hpp"

namespace orvane {

namespace journals_methods {

using Gateway = UIGatewayHandler;
using Self = UIJournalsMethods;

constexpr std::int64_t dayMs = 86'400'000;
// 28 days: 28 * 86'400'000 = 2'419'200'000, which is above the largest signed 32-bit value
// (2'147'483'647), so this arithmetic has to stay in 64 bits.
constexpr std::int64_t plannerAheadMs = 2'419'200'000;

// Gives the caller its own copy of the root. The lease and the library reads of one call then name
// the same folder, even if the session moves to another library meanwhile.
std::string openRoot(Gateway& gateway) {
    std::optional<std::string> root = gateway.openRoot();
    if (!root) throw UIGatewayError(Gateway::libraryGone);
    return *root;
}

// Builds a table entry that forwards the object under "request" and returns the inner answer as it
// is. Fields are not checked here: a bad one comes back from the inner method as an invalid-params
// failure, which journals() rewords. The handler keeps a pointer to the gateway, so the gateway
// must outlive the table.
CoreMethod relay(Gateway& gateway, std::string name, std::string journalsMethod) {
    Gateway* g = &gateway;
    return gateway.method(std::move(name), [g, journalsMethod](const JSValue& params) {
        return Self::journals(*g, journalsMethod, Self::journalRequest(*g, params));
    });
}

}  // namespace journals_methods

using namespace journals_methods;

// Every "journals." call goes through here, so that the renderer sees only messages meant for it.
// Just the user-code failure keeps its own wording; any other exception, including one that is not
// a CoreRPCFailure, is replaced by a fixed text.
JSValue UIJournalsMethods::journals(UIGatewayHandler& gateway, std::string_view method, JSObject params) {
    try {
        return gateway.call(method, JSValue(std::move(params)), journalsTimeout);
    } catch (const CoreRPCFailure& failure) {
        if (failure.rpcCode() == UIGatewayError::userCode) {
            throw UIGatewayError(UIGatewayHandler::cut(failure.message(), UIGatewayHandler::shortCut));
        }
        if (failure.rpcCode() == UIGatewayError::invalidParamsCode) throw UIGatewayError(invalidJournalRequest);
        throw UIGatewayError(journalsFailure);
    } catch (...) {
        throw UIGatewayError(journalsFailure);
    }
}

JournalBook UIJournalsMethods::journalBook(UIGatewayHandler& gateway) {
    std::optional<JournalBook> book = JournalStore::parse(journals(gateway, "journals.get", JSObject()));
    // A book that cannot be parsed is a failure and not an empty book; otherwise the shelf would
    // look as if all journals had been removed.
    if (!book) throw UIGatewayError(journalsFailure);
    return std::move(*book);
}

// The schema check covers the outer params and the second test makes sure "request" is there and
// is an object, since the return dereferences it. The object is copied out, so it does not depend
// on the life of params.
JSObject UIJournalsMethods::journalRequest(UIGatewayHandler& gateway, const JSValue& params) {
    if (gateway.schemas.accepts(JSONValue::from(params), "UiRequest")) {
        if (const JSValue* request = params["request"]; request != nullptr && request->object() != nullptr) {
            return *request->object();
        }
    }
    throw UIGatewayError(invalidJournalRequest);
}

JSValue::Array UIJournalsMethods::journalEntries(UIGatewayHandler& gateway, const std::string& root) {
    const JSValue answer = gateway.call("library.list", JSValue::obj({{"root", JSValue(root)}}), 600,
                                        UIGatewayHandler::shortCut, UIGatewayHandler::libraryFailure);
    // One entry that is not a meeting fails the whole listing, so later steps can rely on the
    // shape of each entry. An empty array passes and means a library without meetings.
    const JSValue* entries = answer["entries"];
    if (entries == nullptr || entries->array() == nullptr ||
        !std::all_of(entries->array()->begin(), entries->array()->end(), UIGatewayHandler::isMeeting)) {
        throw UIGatewayError(UIGatewayHandler::libraryFailure);
    }
    return *entries->array();
}

// Entries without a string id, or without a start that can be parsed, are passed over. The index
// holds copies of the entries because callers hand in a temporary array that is gone after the
// call.
UIJournalsMethods::EntryIndex UIJournalsMethods::entryIndex(const JSValue::Array& entries) {
    EntryIndex index;
    for (const JSValue& entry : entries) {
        const JSValue* id = entry["id"];
        const JSValue* started = entry["startedAt"];
        if (id == nullptr || id->string() == nullptr || started == nullptr || started->string() == nullptr) continue;
        // The first usable entry wins. An entry with an unreadable start was never added, so a
        // later one with the same id can still take its place: (A, unreadable), (A, 200), (A, 300)
        // leaves A at 200.
        if (index.contains(*id->string())) continue;
        const std::optional<std::int64_t> startMs = JSText::epochMs(*started->string());
        if (!startMs) continue;
        index.emplace(*id->string(), std::make_pair(entry, *startMs));
    }
    return index;
}

// Members that the library no longer lists are left out of the result but stay in the book. So a
// journal's meeting count as shown can be lower than the number of members stored.
std::vector<UIJournalsMethods::JournalMember> UIJournalsMethods::members(const Journal& journal,
                                                                         const EntryIndex& index) {
    std::vector<JournalMember> found;
    for (const Journal::Member& member : journal.meetings) {
        const auto entry = index.find(member.meetingId);
        if (entry != index.end()) found.push_back({member, entry->second.first, entry->second.second});
    }
    // Callers rely on this order: the front is the latest meeting. The id settles equal starts so
    // the answer is the same on each call: (b, 100), (c, 300), (a, 100) becomes c, a, b.
    std::stable_sort(found.begin(), found.end(), [](const JournalMember& a, const JournalMember& b) {
        if (a.startMs != b.startMs) return a.startMs > b.startMs;
        return a.member.meetingId < b.member.meetingId;
    });
    return found;
}

// Keeps "no answer" apart from "no occurrences". With nullopt the summary leaves out its calendar
// fields altogether, while an empty list still goes through the journal rules.
std::optional<std::vector<JournalRules::OccurrenceEntry>> UIJournalsMethods::upcomingMeetings(UIGatewayHandler& gateway,
                                                                                              std::int64_t nowMs) {
    JSValue answer;
    try {
        // The window's start is clamped so that it never goes below zero: a clock at 50'000'000
        // would otherwise give -36'400'000.
        answer = gateway.call("calendar.planner",
                              JSValue::obj({{"startMs", JSValue(std::max<std::int64_t>(0, nowMs - dayMs))},
                                            {"endMs", JSValue(nowMs + plannerAheadMs)}}),
                              20);
    } catch (...) {
        // The calendar is an extra for journals. Its failure must not keep the shelf or a journal
        // from opening.
        return std::nullopt;
    }
    const JSValue* state = answer["state"];
    const JSValue* meetings = answer["meetings"];
    // Any state but "ready" counts as no answer, even if the planner sent meetings along with it.
    if (state == nullptr || state->string() == nullptr || *state->string() != "ready" || meetings == nullptr ||
        meetings->array() == nullptr) {
        return std::nullopt;
    }
    std::vector<JournalRules::OccurrenceEntry> upcoming;
    for (const JSValue& meeting : *meetings->array()) {
        // From here on a bad item is skipped by itself and the others are kept. A missing or
        // non-boolean "recorded" counts as false, and a missing title stays empty.
        if (meeting.object() == nullptr) continue;
        std::optional<CalendarOccurrence> occurrence = CalendarOccurrence::parsing(meeting["occurrence"]);
        if (!occurrence) continue;
        const JSValue* recorded = meeting["recorded"];
        const JSValue* title = meeting["calendarTitle"];
        upcoming.push_back({std::move(*occurrence), recorded != nullptr && recorded->boolean() == true,
                            title != nullptr && title->string() != nullptr
                                ? std::optional<std::string>(*title->string())
                                : std::nullopt});
    }
    return upcoming;
}

// Builds the summary in stages and returns early: the basic fields for any journal, "series" only
// when it follows one, and "meets" and "next" only when the planner answered too. The members must
// arrive newest first, as members() gives them.
JSValue UIJournalsMethods::journalSummary(const Journal& journal, const std::vector<JournalMember>& members,
                                          const std::optional<std::vector<JournalRules::OccurrenceEntry>>& upcoming,
                                          const std::vector<CalendarRecordingLink>& links, std::int64_t nowMs,
                                          std::string_view timeZone) {
    JSObject summary{{"id", JSValue(journal.id)},
                     {"name", JSValue(journal.name)},
                     {"theme", JSValue(rawValue(journal.theme))},
                     {"createdAt", JSValue(JSText::iso(journal.createdAtMs))},
                     {"meetingCount", JSValue(members.size())}};
    // A journal without listed meetings has no "lastMeetingAt" at all, and front() may not be
    // called on an empty vector.
    if (!members.empty()) {
        if (const JSValue* started = members.front().entry["startedAt"]) summary.set("lastMeetingAt", *started);
    }
    summary.set("follows", JSValue(journal.series.has_value()));
    if (!journal.series) return JSValue(std::move(summary));
    const JournalSeries& series = *journal.series;
    summary.set("series", series.json());
    if (!upcoming) return JSValue(std::move(summary));
    std::vector<JournalRules::OccurrenceEntry> matched;
    std::vector<std::int64_t> starts;
    for (const JournalRules::OccurrenceEntry& entry : *upcoming) {
        // Both ids have to match, because a series is identified by its calendar and its series id
        // together.
        if (entry.occurrence.calendarId != series.calendarId || entry.occurrence.seriesId != series.seriesId) continue;
        matched.push_back(entry);
        // The occurrence's own slot is preferred; the actual start stands in when the slot is zero
        // or negative. With slot 0 and start 900, 900 is used.
        starts.push_back(entry.occurrence.occurrenceStartMs > 0 ? entry.occurrence.occurrenceStartMs
                                                                : entry.occurrence.startMs);
    }
    if (std::optional<JSValue> meets = JournalRules::meets(starts, timeZone)) summary.set("meets", std::move(*meets));
    // Recordings known from the book's links, keyed by slot start. They add to the planner's own
    // flag and never clear it, so either source is enough to mark an occurrence as recorded.
    std::set<std::int64_t> recorded;
    for (const CalendarRecordingLink& link : links) {
        if (link.series == series) recorded.insert(link.occurrenceStartMs);
    }
    for (JournalRules::OccurrenceEntry& entry : matched) {
        entry.recorded = entry.recorded || recorded.contains(entry.occurrence.occurrenceStartMs);
    }
    // Has to come after the loop above, since the rule is handed the entries with their final
    // recorded flags.
    if (std::optional<JSValue> next = JournalRules::next(matched, nowMs)) summary.set("next", std::move(*next));
    return JSValue(std::move(summary));
}

// Reads the book, the listing and the planner once each for the whole shelf and shares them among
// all journals. A single clock reading serves the planner window, each summary and the returned
// "nowMs", so they cannot disagree.
JSValue UIJournalsMethods::journalShelf(UIGatewayHandler& gateway, const std::string& root) {
    const JournalBook book = journalBook(gateway);
    const EntryIndex index = entryIndex(journalEntries(gateway, root));
    const std::int64_t nowMs = gateway.clock();
    // The planner is asked only if at least one journal follows a series; without one its answer
    // would go unused.
    const bool follows =
        std::any_of(book.journals.begin(), book.journals.end(), [](const Journal& j) { return j.series.has_value(); });
    const auto upcoming = follows ? upcomingMeetings(gateway, nowMs) : std::nullopt;
    // Holds pointers into book.journals, so the book must stay alive and unchanged until the
    // summaries are built.
    std::vector<std::pair<const Journal*, std::vector<JournalMember>>> shelf;
    for (const Journal& journal : book.journals) shelf.emplace_back(&journal, members(journal, index));
    // A journal without listed meetings is placed by its creation time. Created at 500 and empty,
    // it comes before one created at 100 whose latest meeting started at 400. Later ties go to the
    // newer journal, then to the smaller id.
    const auto latest = [](const auto& pair) {
        return pair.second.empty() ? pair.first->createdAtMs : pair.second.front().startMs;
    };
    std::stable_sort(shelf.begin(), shelf.end(), [&](const auto& a, const auto& b) {
        if (latest(a) != latest(b)) return latest(a) > latest(b);
        if (a.first->createdAtMs != b.first->createdAtMs) return a.first->createdAtMs > b.first->createdAtMs;
        return a.first->id < b.first->id;
    });
    const std::string zone = gateway.timeZone();
    JSValue::Array journals;
    for (const auto& [journal, listed] : shelf) {
        journals.push_back(journalSummary(*journal, listed, upcoming, book.links, nowMs, zone));
    }
    return JSValue::obj({{"nowMs", JSValue(nowMs)}, {"journals", JSValue(std::move(journals))}});
}

// Starts from the text in the summary and replaces it with the saved text from the meeting's
// detail if that can be had. Any failure on the way is swallowed, so one unreadable meeting costs
// detail and not the whole journal page.
JSValue UIJournalsMethods::briefPage(UIGatewayHandler& gateway, const JournalMember& member, const JSValue& brief,
                                     const JSValue::Array& summaries, const std::string& root) {
    const JSValue* stored = brief["text"];
    std::string text = stored != nullptr && stored->string() != nullptr ? *stored->string() : std::string();
    JournalRules::CitationTimes times;
    try {
        const JSValue answer = gateway.call("library.get",
                                            JSValue::obj({{"meetingId", JSValue(member.member.meetingId)},
                                                          {"preferCurrent", JSValue(true)},
                                                          {"root", JSValue(root)}}),
                                            120);
        const JSValue* detail = answer["detail"];
        if (detail != nullptr && UIGatewayHandler::isMeeting(*detail)) {
            const JSValue view = MeetingReadingRules::brief(summaries, {}, (*detail)["id"], detail, std::nullopt);
            const JSValue* saved = view["saved"];
            const JSValue* savedText = saved != nullptr ? (*saved)["text"] : nullptr;
            if (savedText != nullptr && savedText->string() != nullptr) {
                // Text and citations are taken from the same saved brief, so the times belong to
                // the citations in this text. A citation without a string id or a numeric start is
                // skipped.
                text = *savedText->string();
                const JSValue* citations = (*saved)["citations"];
                if (citations != nullptr && citations->array() != nullptr) {
                    for (const JSValue& citation : *citations->array()) {
                        const JSValue* id = citation["id"];
                        const JSValue* startMs = citation["startMs"];
                        if (id == nullptr || id->string() == nullptr || startMs == nullptr || !startMs->number())
                            continue;
                        times.emplace(*id->string(), *startMs->number());
                    }
                }
            }
        }
    } catch (...) {
        // The page still shows the summary's own text, without citation times.
    }
    JournalRules::BriefSections sections = JournalRules::briefSections(text, times);
    const JSValue* title = member.entry["title"];
    const JSValue* started = member.entry["startedAt"];
    return JSValue(JSObject{{"meetingId", JSValue(member.member.meetingId)},
                            {"title", title != nullptr ? std::optional<JSValue>(*title) : std::nullopt},
                            {"startedAt", started != nullptr ? std::optional<JSValue>(*started) : std::nullopt},
                            {"actionItems", JSValue(std::move(sections.actionItems))},
                            {"openQuestions", JSValue(std::move(sections.openQuestions))}});
}

// Reads the book afresh, so a journal removed since the shelf was shown gets its own message.
// Brief lookups go member by member, newest first, and stop early to bound the number of calls.
JSValue UIJournalsMethods::readJournal(UIGatewayHandler& gateway, const std::string& journalId,
                                       const std::string& root) {
    const JournalBook book = journalBook(gateway);
    const auto journal = std::find_if(book.journals.begin(), book.journals.end(),
                                      [&](const Journal& item) { return item.id == journalId; });
    if (journal == book.journals.end()) throw UIGatewayError(journalRemoved);
    const std::vector<JournalMember> listed = members(*journal, entryIndex(journalEntries(gateway, root)));
    const std::int64_t nowMs = gateway.clock();
    const auto upcoming = journal->series ? upcomingMeetings(gateway, nowMs) : std::nullopt;

    JSValue::Array pages;
    JSValue::Array withoutBrief;
    // Two limits apply: 50 members looked at and 3 pages found. With 120 members and briefs on the
    // first, second and fifth, the loop ends after the fifth; with no briefs it ends after 50.
    const std::size_t examined = std::min(listed.size(), examinedMembers);
    for (std::size_t at = 0; at < examined && pages.size() < maximumPages; ++at) {
        const JournalMember& member = listed[at];
        JSValue answer;
        try {
            answer = gateway.call(
                "briefJobs.listSummaries",
                JSValue::obj({{"root", JSValue(root)},
                              {"request", JSValue::obj({{"meetingId", JSValue(member.member.meetingId)}})}}),
                120);
        } catch (...) {
            // A member whose summaries cannot be read is in neither list: it is unknown whether it
            // has a brief, so it is not reported as lacking one.
            continue;
        }
        const JSValue* summaries = answer["summaries"];
        if (answer.object() == nullptr || summaries == nullptr || summaries->array() == nullptr ||
            !std::all_of(summaries->array()->begin(), summaries->array()->end(),
                         [](const JSValue& item) { return item.object() != nullptr; })) {
            continue;
        }
        if (const JSValue* brief = MeetingReadingRules::preferredBrief(*summaries->array())) {
            pages.push_back(briefPage(gateway, member, *brief, *summaries->array(), root));
        } else if (pages.empty()) {
            withoutBrief.push_back(JSValue(member.member.meetingId));
        }
    }
    JSValue::Array meetings;
    // Covers every listed member, not just those examined for briefs.
    for (const JournalMember& member : listed) {
        meetings.push_back(
            JSValue::obj({{"entry", member.entry}, {"joinedAt", JSValue(JSText::iso(member.member.joinedAtMs))}}));
    }
    std::optional<JSValue> lastTime;
    JSValue::Array earlier;
    // The newest page becomes "lastTime" and the rest "earlier". The check also guards begin() +
    // 1, which is invalid on an empty vector.
    if (!pages.empty()) {
        lastTime = pages.front();
        earlier.assign(pages.begin() + 1, pages.end());
    }
    return JSValue(
        JSObject{{"nowMs", JSValue(nowMs)},
                 {"journal", journalSummary(*journal, listed, upcoming, book.links, nowMs, gateway.timeZone())},
                 {"meetings", JSValue(std::move(meetings))},
                 {"lastTime", std::move(lastTime)},
                 {"earlier", JSValue(std::move(earlier))},
                 {"withoutBrief", JSValue(std::move(withoutBrief))}});
}

// Turns the book round, from journals with meetings to meetings with journals. The library is not
// consulted, so meetings it no longer lists still appear.
JSValue UIJournalsMethods::memberships(const JournalBook& book) {
    struct Joined {
        const Journal* journal;
        std::int64_t joinedAtMs;
        std::size_t order;
    };
    std::map<std::string, std::vector<Joined>> byMeeting;
    for (std::size_t order = 0; order < book.journals.size(); ++order) {
        const Journal& journal = book.journals[order];
        for (const Journal::Member& member : journal.meetings) {
            byMeeting[member.meetingId].push_back({&journal, member.joinedAtMs, order});
        }
    }
    JSObject meetings;
    for (auto& [meetingId, joined] : byMeeting) {
        // Earliest joined first, with book order for equal times. A meeting that joined X at 200
        // and Y at 100 gets the ids Y, X, and the theme rule sees the journals in that same order.
        std::stable_sort(joined.begin(), joined.end(), [](const Joined& a, const Joined& b) {
            if (a.joinedAtMs != b.joinedAtMs) return a.joinedAtMs < b.joinedAtMs;
            return a.order < b.order;
        });
        std::vector<Journal> journals;
        JSValue::Array ids;
        for (const Joined& item : joined) {
            journals.push_back(*item.journal);
            ids.push_back(JSValue(item.journal->id));
        }
        const std::optional<JournalTheme> theme = JournalRules::windowTheme(journals);
        // Without a theme the meeting is left out entirely, its journal ids included.
        if (!theme) continue;
        meetings.set(meetingId,
                     JSValue::obj({{"journalIds", JSValue(std::move(ids))}, {"theme", JSValue(rawValue(*theme))}}));
    }
    return JSValue::obj({{"meetings", JSValue(std::move(meetings))}});
}

std::vector<CoreMethod> UIJournalsMethods::entries(UIGatewayHandler& gateway) {
    Gateway* g = &gateway;
    std::vector<CoreMethod> table;
    table.push_back(gateway.method("ui.journals.list", [g](const JSValue& params) {
        Gateway::noArguments(params);
        const std::string root = openRoot(*g);
        return g->leased(root, [&] { return journalShelf(*g, root); });
    }));
    table.push_back(gateway.method("ui.journals.read", [g](const JSValue& params) {
        const JSObject request = journalRequest(*g, params);
        const JSONValue wire = JSONValue::from(JSValue(request));
        // The inner object has a schema of its own, and an empty object is turned down as well.
        // Decoding comes after this check because it relies on a value the schema has accepted.
        if (!g->schemas.accepts(wire, "JournalRequest") || request.empty()) throw UIGatewayError(invalidJournalRequest);
        const std::string journalId = JournalRequest::decode(wire).journalId;
        const std::string root = openRoot(*g);
        return g->leased(root, [&] { return readJournal(*g, journalId, root); });
    }));
    table.push_back(gateway.method("ui.journals.memberships", [g](const JSValue& params) {
        Gateway::noArguments(params);
        // Needs no open library and takes no lease, as the book is its only source.
        return memberships(journalBook(*g));
    }));
    table.push_back(relay(gateway, "ui.journals.create", "journals.create"));
    table.push_back(relay(gateway, "ui.journals.rename", "journals.rename"));
    table.push_back(relay(gateway, "ui.journals.setTheme", "journals.setTheme"));
    table.push_back(relay(gateway, "ui.journals.remove", "journals.remove"));
    table.push_back(relay(gateway, "ui.journals.addMeetings", "journals.addMeetings"));
    table.push_back(relay(gateway, "ui.journals.removeMeeting", "journals.removeMeeting"));
    return table;
}

}  // namespace orvane
