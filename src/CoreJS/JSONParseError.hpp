#pragma once

#include <exception>

namespace orvane {

// The one failure of the ordered JSON reader. It carries no position and no
// text: each caller words its own message.
struct JSONParseError : std::exception {
    const char* what() const noexcept override { return "JSONParseError"; }
    friend bool operator==(const JSONParseError&, const JSONParseError&) noexcept { return true; }
};

}  // namespace orvane
