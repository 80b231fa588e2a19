#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Journals/JournalSeries.hpp"
#include "CoreProtocol/Generated/Journals.hpp"

namespace orvane {

// One journal: a named, themed list of meetings, which may follow one
// calendar series. id, createdAtMs and series never change after creation.
struct Journal {
    // One meeting in a journal.
    struct Member {
        // A UUID text, kept in the case it was given.
        std::string meetingId;
        std::int64_t joinedAtMs = 0;

        friend bool operator==(const Member&, const Member&) = default;
    };

    // A lower-case UUID made at creation.
    std::string id;
    std::string name;
    JournalTheme theme = JournalTheme::composition;
    std::int64_t createdAtMs = 0;
    // None for a journal made by hand.
    std::optional<JournalSeries> series;
    // In the order they were added.
    std::vector<Member> meetings;

    // Whether a member has exactly this meeting id.
    bool contains(std::string_view meetingId) const;

    // 1 to 100 UTF-16 units, no JavaScript white space at either end, and no
    // control, format, line or paragraph separator scalar.
    static bool isValidName(std::string_view name);

    friend bool operator==(const Journal&, const Journal&) = default;
};

}  // namespace orvane
