// The calendar's readers of outside text on arbitrary bytes: occurrences from
// the companion or the renderer, the preferences document, join links and
// meeting keys. Each must end, and what each accepts must write back to
// something it accepts again as the same value.

#include <cstdint>
#include <string>
#include <string_view>

#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Calendar/CalendarLink.hpp"
#include "CoreDomain/Calendar/CalendarMeetingLinks.hpp"
#include "CoreDomain/Calendar/CalendarOccurrence.hpp"
#include "CoreDomain/Calendar/MeetingAssistantPreferences.hpp"
#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "fuzz/FuzzCheck.hpp"

using namespace orvane;
using orvane::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (auto link = CalendarLink::https(bytes)) {
        require(!link->host.empty() && !link->path.empty(), "an https link has a host and a path");
    }
    if (auto key = MeetingKey::normalize(bytes)) {
        require(MeetingKey::normalize(*key) == key, "a canonical key is its own normal form", *key);
        require(MeetingKey::fingerprint(bytes)->size() == 64, "a fingerprint has 64 digits");
    }

    JSValue value;
    try {
        value = JSValue::parse(bytes);
    } catch (...) {
        return 0;
    }
    if (auto occurrence = CalendarOccurrence::parsing(&value)) {
        JSValue written = occurrence->json();
        require(CalendarOccurrence::parsing(&written) == occurrence, "an occurrence round-trips", written.compact());
        CalendarMeetingLinks::valid(*occurrence);
        CalendarMeetingLinks::supported(*occurrence);
    }
    try {
        auto preferences = MeetingAssistantPreferences::parsing(value);
        require(preferences.seriesRules.empty(), "legacy rules are folded");
        require(MeetingAssistantPreferences::parsing(preferences.json()) == preferences, "preferences round-trip",
                preferences.json().compact());
    } catch (const CalendarError&) {
    }
    return 0;
}
