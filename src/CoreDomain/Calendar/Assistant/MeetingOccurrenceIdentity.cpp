#include "CoreDomain/Calendar/Assistant/MeetingOccurrenceIdentity.hpp"

#include "CoreJS/UnicodeText.hpp"

namespace orvane {

JSValue MeetingOccurrenceIdentity::json() const {
    return JSValue::obj({{"calendarId", JSValue(calendarId)},
                         {"seriesId", JSValue(seriesId)},
                         {"occurrenceStartMs", JSValue(occurrenceStartMs)}});
}

std::string MeetingOccurrenceIdentity::canonicalKey() const {
    std::string buffer;
    std::string key(nfcForm(calendarId, buffer));
    key.push_back('\0');
    key.append(nfcForm(seriesId, buffer));
    key.push_back('\0');
    key.append(std::to_string(occurrenceStartMs));
    return key;
}

bool operator==(const MeetingOccurrenceIdentity& a, const MeetingOccurrenceIdentity& b) {
    return a.occurrenceStartMs == b.occurrenceStartMs && canonicallyEqual(a.calendarId, b.calendarId) &&
           canonicallyEqual(a.seriesId, b.seriesId);
}

}  // namespace orvane
