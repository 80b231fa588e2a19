#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

namespace orvane {

// The one error of the OAuth operations, their HTTP exchanges, the callback
// and configuration checks. The raw values double as the error texts a shell
// may answer to a shell-run OAuth request.
struct AccountOAuthError : std::exception {
    enum Value : std::uint8_t {
        cancelled,
        connectionFailed,
        signInFailed,
        signInTimeout,
        sessionExpired,
        accountMismatch,
        configurationUnavailable,
    };

    Value value = signInFailed;

    AccountOAuthError(Value v = signInFailed) noexcept : value(v) {}
    std::string_view rawValue() const noexcept;
    static std::optional<AccountOAuthError> fromRaw(std::string_view raw) noexcept;
    const char* what() const noexcept override;

    friend bool operator==(const AccountOAuthError& a, const AccountOAuthError& b) noexcept {
        return a.value == b.value;
    }
};

}  // namespace orvane

template <>
struct std::hash<orvane::AccountOAuthError> {
    std::size_t operator()(const orvane::AccountOAuthError& e) const noexcept { return e.value; }
};
