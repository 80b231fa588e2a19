/*
 * Splits an absolute URL into parts and normalises just enough that two spellings of one origin
 * compare equal. parse first refuses forbidden bytes and broken escapes over the whole text, then
 * cuts scheme, authority, fragment, query and path from a shrinking view, and copies into the
 * result only at the end. Path, query and fragment keep their case and escapes. origin and href
 * rebuild text from the stored parts, so they show the normalised form and not the input.
 */
#include "CoreDomain/Account/AccountURL.hpp"

#include <algorithm>

namespace orvane {

namespace account_url_detail {

bool isHexDigit(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isAlpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Every "%" must open a two-digit escape.
bool escapesWellFormed(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        // The bound is tested first, so a "%4" at the very end is refused before the missing
        // second digit would be read.
        if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
        i += 2;
    }
    return true;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    // Only A to Z change, whatever the locale; bytes of non-ASCII characters stay as they are.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

}  // namespace account_url_detail

std::optional<AccountURL> AccountURL::parse(std::string_view text) {
    using namespace account_url_detail;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x5C || byte == 0x7F) return std::nullopt;
    }
    if (!escapesWellFormed(text)) return std::nullopt;

    // RFC 3986 appendix B: scheme ":" then "//" authority, path, "?" query, "#" fragment.
    std::string_view rest = text;
    // The first delimiter has to be the colon: "a/b:c" stops at "/" and is refused, and so is
    // ":x", whose scheme would be empty.
    const std::size_t schemeEnd = rest.find_first_of(":/?#");
    if (schemeEnd == std::string_view::npos || rest[schemeEnd] != ':' || schemeEnd == 0) return std::nullopt;
    const std::string_view scheme = rest.substr(0, schemeEnd);
    if (!isAlpha(scheme[0])) return std::nullopt;
    for (const char c : scheme) {
        if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    rest.remove_prefix(schemeEnd + 1);
    if (!rest.starts_with("//")) return std::nullopt;  // no authority, no host
    rest.remove_prefix(2);
    const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authorityEnd);
    rest.remove_prefix(authorityEnd);

    // The fragment is cut off before the query is looked for, because a "?" after "#" belongs to
    // the fragment: "/a#b?c" gives path "/a", fragment "b?c" and no query.
    const std::size_t fragmentAt = rest.find('#');
    std::optional<std::string_view> fragment;
    if (fragmentAt != std::string_view::npos) {
        fragment = rest.substr(fragmentAt + 1);
        rest = rest.substr(0, fragmentAt);
    }
    const std::size_t queryAt = rest.find('?');
    std::optional<std::string_view> query;
    if (queryAt != std::string_view::npos) {
        query = rest.substr(queryAt + 1);
        rest = rest.substr(0, queryAt);
    }
    const std::string_view path = rest;

    AccountURL url;
    const std::size_t at = authority.find('@');
    if (at != std::string_view::npos) {
        const std::string_view userInfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        // A second "@" would leave it unclear where the host begins, so the text is refused.
        if (authority.find('@') != std::string_view::npos) return std::nullopt;
        const std::size_t colon = userInfo.find(':');
        // Without a colon the count is npos and the whole user information becomes the user; "u:"
        // gives the user "u" and no password.
        const std::string_view user = userInfo.substr(0, colon);
        if (!user.empty()) url.user = std::string(user);
        if (colon != std::string_view::npos && colon + 1 < userInfo.size()) {
            url.password = std::string(userInfo.substr(colon + 1));
        }
    }
    // An IPv6 or future literal has no settled origin form here.
    if (authority.starts_with("[")) return std::nullopt;
    const std::size_t portColon = authority.find(':');
    std::string_view host = authority.substr(0, portColon);
    if (portColon != std::string_view::npos) {
        const std::string_view port = authority.substr(portColon + 1);
        // A colon with nothing after it, as in "host:", counts as no port.
        if (!port.empty()) {
            std::int64_t number = 0;
            for (const char c : port) {
                if (c < '0' || c > '9') return std::nullopt;
                number = number * 10 + (c - '0');
                // Checking after each digit keeps a long run of digits from overflowing the
                // number. Leading zeros are harmless: "0080" reads as 80.
                if (number > 65535) return std::nullopt;
            }
            url.port = static_cast<std::int32_t>(number);
        }
    }
    if (host.empty() || scheme.empty()) return std::nullopt;
    url.scheme = lowered(scheme);
    url.host = lowered(host);
    if (url.port && ((*url.port == 443 && url.scheme == "https") || (*url.port == 80 && url.scheme == "http"))) {
        url.port.reset();
    }
    url.path = path.empty() ? std::string("/") : std::string(path);
    // An empty query is kept but an empty fragment is dropped, so "/a?" stays distinct from "/a"
    // while "/a#" equals it.
    if (query) url.query = std::string(*query);
    if (fragment && !fragment->empty()) url.fragment = std::string(*fragment);
    return url;
}

std::string AccountURL::origin() const {
    std::string out = scheme + "://" + host;
    if (port) out += ":" + std::to_string(*port);
    return out;
}

// User and password are left out, so parsing this text again can give a value that differs from
// this one.
std::string AccountURL::href() const {
    std::string out = origin() + path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

}  // namespace orvane
