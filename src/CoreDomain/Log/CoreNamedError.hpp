#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

// An error that stands in for another, carried from the thread that caught
// it: its text, and its type's name, which the boundary logs give instead.
struct CoreNamedError : std::runtime_error {
    CoreNamedError(const std::string& what, std::string type) : std::runtime_error(what), type(std::move(type)) {}
    std::string type;
};

}  // namespace orvane
