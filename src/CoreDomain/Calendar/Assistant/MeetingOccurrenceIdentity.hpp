#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// The key of one calendar occurrence in the assistant's records: its calendar,
// its series and the start that names it within the series. Texts that differ
// only in Unicode composition name the same occurrence.
struct MeetingOccurrenceIdentity {
    std::string calendarId;
    std::string seriesId;
    std::int64_t occurrenceStartMs = 0;

    // {"calendarId", "seriesId", "occurrenceStartMs"}.
    JSValue json() const;
    // The NFC forms of both texts and the start, joined by U+0000: equal
    // exactly for equal identities. Callers that compare many identities
    // compute it once per identity.
    std::string canonicalKey() const;

    friend bool operator==(const MeetingOccurrenceIdentity& a, const MeetingOccurrenceIdentity& b);
};

}  // namespace orvane

template <>
struct std::hash<orvane::MeetingOccurrenceIdentity> {
    std::size_t operator()(const orvane::MeetingOccurrenceIdentity& identity) const {
        return std::hash<std::string>()(identity.canonicalKey());
    }
};
