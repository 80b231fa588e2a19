/*
 * Splits link text into URI components with uriparser and reduces an https link to a lower-cased
 * host and a path. https() builds on parse(): parse() takes any scheme and keeps the text as
 * written, then https() applies the rules for scheme, user information, port and host. Both answer
 * a refusal with an empty optional. Components are copied into strings, so a result outlives the
 * input text and the parser's memory.
 */
#include "CoreDomain/Calendar/CalendarLink.hpp"

#include <uriparser/Uri.h>

namespace orvane {

namespace calendar_link_detail {

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of other
// UTF-8 characters stay as they are.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& byte : out)
        if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
    return out;
}

// A null start means the component is absent; a start equal to the end gives an empty string,
// which callers test for separately.
std::optional<std::string> range(const UriTextRangeA& range) {
    if (range.first == nullptr) return std::nullopt;
    return std::string(range.first, range.afterLast);
}

// Decimal, leading zeros allowed, compared without overflowing.
bool isPort443(std::string_view digits) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // "0443" is cut to "443" and matches; the loop keeps the last digit, so "00" ends as "0".
    return digits == "443";
}

struct ParsedUri {
    UriUriA uri{};
    bool parsed = false;
    // The flag is set only after a successful parse, so the members are released on each later
    // return and not after a failed one.
    ~ParsedUri() {
        if (parsed) uriFreeUriMembersA(&uri);
    }
};

}  // namespace calendar_link_detail

std::optional<CalendarLink::Parts> CalendarLink::parse(std::string_view text) {
    using namespace calendar_link_detail;
    // The parser reads a range, so a NUL inside the text is refused like any
    // other character outside the grammar.
    ParsedUri parsed;
    const char* errorPosition = nullptr;
    if (uriParseSingleUriExA(&parsed.uri, text.data(), text.data() + text.size(), &errorPosition) != URI_SUCCESS)
        return std::nullopt;
    parsed.parsed = true;
    const UriUriA& uri = parsed.uri;
    auto scheme = range(uri.scheme);
    if (!scheme || scheme->empty()) return std::nullopt;
    Parts parts;
    parts.scheme = std::move(*scheme);
    parts.userInfo = range(uri.userInfo);
    parts.host = range(uri.hostText);
    auto port = range(uri.portText);
    if (port && !port->empty()) parts.port = std::move(port);
    // Segments are joined again from their text in the input; an empty
    // segment may point into the parser's own storage.
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    bool first = true;
    for (const UriPathSegmentA* segment = uri.pathHead; segment != nullptr; segment = segment->next) {
        if (!first || uri.hostText.first != nullptr || uri.absolutePath) parts.path.push_back('/');
        first = false;
        const char* from = segment->text.first;
        const char* to = segment->text.afterLast;
        if (from != nullptr && from >= begin && to <= end && from < to) parts.path.append(from, to);
    }
    if (uri.pathHead == nullptr && uri.absolutePath) parts.path = "/";
    return parts;
}

std::optional<CalendarLink> CalendarLink::https(std::string_view text) {
    using namespace calendar_link_detail;
    auto parts = parse(text);
    if (!parts || lowered(parts->scheme) != "https" || parts->userInfo) return std::nullopt;
    if (parts->port && !isPort443(*parts->port)) return std::nullopt;
    if (!parts->host) return std::nullopt;
    std::string host = lowered(*parts->host);
    if (host.empty()) return std::nullopt;
    return CalendarLink{std::move(host), parts->path.empty() ? std::string("/") : std::move(parts->path)};
}

}  // namespace orvane
