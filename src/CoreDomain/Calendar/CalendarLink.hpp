#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The checked form of an https join link: the lower-cased host and the path
// as written (still percent-encoded), "/" when the link has none.
struct CalendarLink {
    // The three meeting services, compared with a lower-cased host. Zoom's
    // subdomains count as Zoom.
    static constexpr std::string_view googleMeetHost = "meet.google.com";
    static constexpr std::string_view zoomDomain = "zoom.us";
    static constexpr std::string_view teamsHost = "teams.microsoft.com";

    // The RFC 3986 components of a URI reference that has a scheme.
    struct Parts {
        std::string scheme;
        std::optional<std::string> userInfo;
        std::optional<std::string> host;
        // Digits as written; absent for no port or an empty one.
        std::optional<std::string> port;
        std::string path;
    };

    std::string host;
    std::string path;

    // Nothing for text that is no URI reference or has no scheme.
    static std::optional<Parts> parse(std::string_view text);
    // Scheme https, no user information, port absent or 443, a host.
    static std::optional<CalendarLink> https(std::string_view text);

    friend bool operator==(const CalendarLink&, const CalendarLink&) = default;
};

}  // namespace orvane
