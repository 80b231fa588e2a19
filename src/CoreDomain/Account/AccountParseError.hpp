#pragma once

#include <exception>

namespace orvane {

// Outside JSON without the required shape. It never says which member was
// wrong, so no value can leak through it.
struct AccountParseError : std::exception {
    const char* what() const noexcept override { return "account value has the wrong shape"; }
};

}  // namespace orvane
