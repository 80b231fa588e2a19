#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// The tokens of one session. Values from parse() hold the bounds; building one checks nothing.
struct AccountTokens {
    std::string accessToken;
    std::optional<std::string> refreshToken;
    // Epoch milliseconds, 1 to 2^53 - 1.
    std::int64_t expiresAt = 0;

    // {"accessToken", "refreshToken" or null, "expiresAt"}.
    JSValue json() const;
    // Throws AccountParseError.
    static AccountTokens parse(const JSValue* value);

    friend bool operator==(const AccountTokens&, const AccountTokens&) = default;
};

}  // namespace orvane
