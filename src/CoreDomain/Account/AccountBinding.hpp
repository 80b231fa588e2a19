#pragma once

#include <string>

namespace orvane {

// The client a stored session belongs to.
struct AccountBinding {
    std::string issuer;
    std::string clientId;

    friend bool operator==(const AccountBinding&, const AccountBinding&) = default;
};

}  // namespace orvane
