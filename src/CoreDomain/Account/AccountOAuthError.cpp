/*
 * Ties each error value to its raw text and back, both read from one table.
 */
#include "CoreDomain/Account/AccountOAuthError.hpp"

#include <array>

namespace orvane {

namespace account_oauth_error_detail {
// Indexed by the enum's number, so the order must match AccountOAuthError::Value: signInTimeout is
// 3 and gives "sign-in-timeout".
constexpr std::array<const char*, 7> kRaw{
    "cancelled",       "connection-failed", "sign-in-failed",           "sign-in-timeout",
    "session-expired", "account-mismatch",  "configuration-unavailable"};
}

std::string_view AccountOAuthError::rawValue() const noexcept { return account_oauth_error_detail::kRaw[value]; }
const char* AccountOAuthError::what() const noexcept { return account_oauth_error_detail::kRaw[value]; }

// An unknown text gives none, not the default signInFailed.
std::optional<AccountOAuthError> AccountOAuthError::fromRaw(std::string_view raw) noexcept {
    for (std::size_t i = 0; i < account_oauth_error_detail::kRaw.size(); ++i) {
        if (account_oauth_error_detail::kRaw[i] == raw) return AccountOAuthError(static_cast<Value>(i));
    }
    return std::nullopt;
}

}  // namespace orvane
