#pragma once

#include <optional>
#include <string>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// The signed-in user. Values from parse() hold the bounds; building one checks nothing.
struct AccountUser {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> email;

    // {"id", "name" or null, "email" or null}, always all three.
    JSValue json() const;
    // Throws AccountParseError.
    static AccountUser parse(const JSValue* value);

    friend bool operator==(const AccountUser&, const AccountUser&) = default;
};

}  // namespace orvane
