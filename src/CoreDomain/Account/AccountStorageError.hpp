#pragma once

#include <exception>

#include "CoreDomain/Account/AccountErrorCode.hpp"

namespace orvane {

// The only error the session storage lets out; the code alone reaches the snapshot.
struct AccountStorageError : std::exception {
    AccountErrorCode code;

    explicit AccountStorageError(AccountErrorCode c) noexcept : code(c) {}
    const char* what() const noexcept override { return code.what(); }
    friend bool operator==(const AccountStorageError& a, const AccountStorageError& b) noexcept {
        return a.code == b.code;
    }
};

}  // namespace orvane
