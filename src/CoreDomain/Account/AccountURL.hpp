#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// A URL reduced to the parts that issuer and endpoint comparisons need.
struct AccountURL {
    std::string scheme;                   // lower case, never empty
    std::string host;                     // lower case, never empty
    std::optional<std::int32_t> port;     // none when absent or the scheme's default
    std::optional<std::string> user;      // none when absent or empty
    std::optional<std::string> password;  // none when absent or empty
    std::string path;                     // percent-encoded as written; "/" when empty
    std::optional<std::string> query;     // none only without "?"
    std::optional<std::string> fragment;  // none when absent or empty

    // RFC 3986 reference with scheme and host; none for anything else, for an
    // IPv6 literal host (its origin form is not settled) and for text with a
    // control character, a space, a backslash or U+007F.
    static std::optional<AccountURL> parse(std::string_view text);

    // scheme "://" host [":" port]; never the user information.
    std::string origin() const;
    // origin, path, "?" query when present, "#" fragment when present.
    std::string href() const;

    friend bool operator==(const AccountURL&, const AccountURL&) = default;
};

}  // namespace orvane
