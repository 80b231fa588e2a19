/*
 * Derives a meeting key from an occurrence's join link and compares it with the key the occurrence
 * carries. The link first has to pass CalendarLink::https; its host then selects the Meet, Zoom or
 * Teams rule, which gives a key such as "zoom:123456789" or nothing. valid() and supported() share
 * this path and differ in how loosely the link is read and in their answer when there is no link.
 */
#include "CoreDomain/Calendar/CalendarMeetingLinks.hpp"

#include <string_view>
#include <vector>

#include "CoreDomain/Calendar/CalendarLink.hpp"
#include "CoreDomain/Calendar/CalendarValues.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace calendar_meeting_links_detail {

// Strict takes a Meet code as written and 6 to 15 Zoom digits. Lenient lower-cases the Meet code
// and drops both Zoom limits except that one digit is needed. Teams links are read alike in both.
enum class Reading { strict, lenient };

// The path without its leading "/" and one trailing "/".
std::string_view trimmedPath(std::string_view path) {
    // The first byte is dropped unchecked: CalendarLink::https gives paths that begin with "/".
    // "/j/123456/" becomes "j/123456", but a second trailing slash stays and later yields an extra
    // empty piece.
    if (!path.empty()) path.remove_prefix(1);
    if (path.ends_with('/')) path.remove_suffix(1);
    return path;
}

// Empty pieces are kept, so "j//1" gives three and an empty path gives one. The exact piece counts
// in derivedKey therefore refuse doubled slashes.
std::vector<std::string_view> pieces(std::string_view path) {
    std::vector<std::string_view> out;
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        path.remove_prefix(slash + 1);
    }
}

int hexValue(char byte) {
    if (byte >= '0' && byte <= '9') return byte - '0';
    if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
    if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
    return -1;
}

// "%" and two hexadecimal digits, decoding to UTF-8; nothing otherwise.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '%') {
            out.push_back(text[at]);
            continue;
        }
        // Both digits must lie inside the text: "ab%4" has size 4 and its "%" at 2, so 2 + 2
        // reaches the end and is refused.
        if (at + 2 >= text.size()) return std::nullopt;
        int high = hexValue(text[at + 1]);
        int low = hexValue(text[at + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        at += 2;
    }
    // Checked once over the whole result, because one character can span several escapes, as in
    // "%C3%A9".
    if (!isValidUTF8(out)) return std::nullopt;
    return out;
}

std::string asciiLowered(std::string_view text) {
    std::string out(text);
    for (char& byte : out)
        if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
    return out;
}

// The byte before the suffix must be a dot, so "eu.zoom.us" counts and "notzoom.us" does not.
bool isZoomHost(std::string_view host) {
    return host == CalendarLink::zoomDomain ||
           (host.size() > CalendarLink::zoomDomain.size() && host.ends_with(CalendarLink::zoomDomain) &&
            host[host.size() - CalendarLink::zoomDomain.size() - 1] == '.');
}

std::optional<std::string> derivedKey(const CalendarLink& link, Reading reading) {
    std::string_view rest = trimmedPath(link.path);
    if (link.host == CalendarLink::googleMeetHost) {
        if (reading == Reading::lenient) {
            std::string code = asciiLowered(rest);
            if (CalendarValues::isMeetCode(code)) return "meet:" + code;
            return std::nullopt;
        }
        auto parts = pieces(rest);
        if (parts.size() == 1 && CalendarValues::isMeetCode(parts[0])) return "meet:" + std::string(parts[0]);
        return std::nullopt;
    }
    if (isZoomHost(link.host)) {
        auto parts = pieces(rest);
        if (parts.size() != 2 || (parts[0] != "j" && parts[0] != "w")) return std::nullopt;
        // The lenient upper bound is the piece's own length, so no number is too long.
        bool digits = reading == Reading::strict ? CalendarValues::isDigits(parts[1], 6, 15)
                                                 : CalendarValues::isDigits(parts[1], 1, parts[1].size());
        if (!digits) return std::nullopt;
        return "zoom:" + std::string(parts[1]);
    }
    if (link.host == CalendarLink::teamsHost) {
        auto parts = pieces(rest);
        if (parts.size() == 4 && parts[0] == "l" && parts[1] == "meetup-join" && !parts[2].empty() && parts[3] == "0") {
            // Decoding comes after the split, so an encoded slash in the thread cannot change the
            // number of pieces.
            auto thread = percentDecoded(parts[2]);
            if (thread && CalendarValues::isTeamsThread(*thread)) return "teams:thread:" + *thread;
            return std::nullopt;
        }
        if (parts.size() == 2 && parts[0] == "meet" && CalendarValues::isDigits(parts[1], 6, 20))
            return "teams:meeting:" + std::string(parts[1]);
        return std::nullopt;
    }
    return std::nullopt;
}

// The caller must have checked that joinUrl is present. An occurrence with a link but no key never
// agrees.
bool agrees(const CalendarOccurrence& occurrence, Reading reading) {
    auto link = CalendarLink::https(*occurrence.joinUrl);
    if (!link) return false;
    auto key = derivedKey(*link, reading);
    return key && occurrence.meetingKey && *key == *occurrence.meetingKey;
}

}  // namespace calendar_meeting_links_detail

bool CalendarMeetingLinks::valid(const CalendarOccurrence& occurrence) {
    // Without a link, a key has nothing to be checked against, so only the absence of both is
    // valid.
    if (!occurrence.joinUrl) return !occurrence.meetingKey;
    return calendar_meeting_links_detail::agrees(occurrence, calendar_meeting_links_detail::Reading::strict);
}

bool CalendarMeetingLinks::supported(const CalendarOccurrence& occurrence) {
    if (!occurrence.joinUrl) return false;
    return calendar_meeting_links_detail::agrees(occurrence, calendar_meeting_links_detail::Reading::lenient);
}

}  // namespace orvane
