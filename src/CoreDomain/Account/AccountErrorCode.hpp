#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

namespace orvane {

// The reason shown with an account snapshot; also thrown as an error.
struct AccountErrorCode : std::exception {
    enum Value : std::uint8_t {
        configurationUnavailable,
        secureStorageUnavailable,
        storageFailed,
        connectionFailed,
        signInFailed,
        signInTimeout,
        sessionExpired,
        accountMismatch,
        signOutIncomplete,
    };

    Value value = signInFailed;

    AccountErrorCode(Value v = signInFailed) noexcept : value(v) {}
    std::string_view rawValue() const noexcept;
    static std::optional<AccountErrorCode> fromRaw(std::string_view raw) noexcept;
    // The raw value; no message of its own.
    const char* what() const noexcept override;

    friend bool operator==(const AccountErrorCode& a, const AccountErrorCode& b) noexcept { return a.value == b.value; }
};

}  // namespace orvane

template <>
struct std::hash<orvane::AccountErrorCode> {
    std::size_t operator()(const orvane::AccountErrorCode& c) const noexcept { return c.value; }
};
