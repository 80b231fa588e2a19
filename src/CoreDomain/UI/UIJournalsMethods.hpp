#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "CoreDomain/Server/CoreMethod.hpp"
#include "CoreDomain/Journals/JournalBook.hpp"
#include "CoreDomain/Journals/JournalRules.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class UIGatewayHandler;

// Family 13: journals.
class UIJournalsMethods {
public:
    // This family's entries of the gateway's method table, in table order.
    static std::vector<CoreMethod> entries(UIGatewayHandler& gateway);

    static constexpr const char* invalidJournalRequest = "Invalid journal request.";
    static constexpr const char* journalsFailure = "Journals could not be read or changed. Try again.";
    static constexpr double journalsTimeout = 30;

    // A "journals." method called in process: a -32000 failure keeps its
    // message (cut to 512 characters), -32602 becomes "Invalid journal
    // request.", anything else the journals failure.
    static JSValue journals(UIGatewayHandler& gateway, std::string_view method, JSObject params);
    // The journal book as "journals.get" answers it.
    static JournalBook journalBook(UIGatewayHandler& gateway);

    // One member of a journal that the library still lists.
    struct JournalMember {
        Journal::Member member;
        JSValue entry;
        std::int64_t startMs = 0;
    };
    // Meeting id to its first library entry with a readable start.
    using EntryIndex = std::map<std::string, std::pair<JSValue, std::int64_t>, std::less<>>;

    // The params of a relay or a read: the object under "request".
    static JSObject journalRequest(UIGatewayHandler& gateway, const JSValue& params);
    // The library's entries of `root`, each a meeting value.
    static JSValue::Array journalEntries(UIGatewayHandler& gateway, const std::string& root);
    static EntryIndex entryIndex(const JSValue::Array& entries);
    // The journal's listed members, newest first.
    static std::vector<JournalMember> members(const Journal& journal, const EntryIndex& index);
    // The planner's occurrences from a day ago to four weeks ahead; none when
    // the planner cannot answer.
    static std::optional<std::vector<JournalRules::OccurrenceEntry>> upcomingMeetings(UIGatewayHandler& gateway,
                                                                                      std::int64_t nowMs);
    static JSValue journalSummary(const Journal& journal, const std::vector<JournalMember>& members,
                                  const std::optional<std::vector<JournalRules::OccurrenceEntry>>& upcoming,
                                  const std::vector<CalendarRecordingLink>& links, std::int64_t nowMs,
                                  std::string_view timeZone);
    static JSValue journalShelf(UIGatewayHandler& gateway, const std::string& root);
    static JSValue readJournal(UIGatewayHandler& gateway, const std::string& journalId, const std::string& root);
    static JSValue briefPage(UIGatewayHandler& gateway, const JournalMember& member, const JSValue& brief,
                             const JSValue::Array& summaries, const std::string& root);
    static JSValue memberships(const JournalBook& book);

    static constexpr std::size_t examinedMembers = 50;
    static constexpr std::size_t maximumPages = 3;
    static constexpr const char* journalRemoved = "That journal was removed. Open Journals again.";
};

}  // namespace orvane
