/*
 * Maps error codes to their wire texts and back through one table indexed by the enum value.
 */
#include "CoreDomain/Account/AccountErrorCode.hpp"

#include <array>

namespace orvane {

namespace account_error_code_detail {
// Must keep the order and the count of AccountErrorCode::Value, since nothing else ties them
// together: signInTimeout is 5 and reads kRaw[5], "sign-in-timeout". An enumerator without an
// entry would index past the end.
constexpr std::array<const char*, 9> kRaw{"configuration-unavailable",
                                          "secure-storage-unavailable",
                                          "storage-failed",
                                          "connection-failed",
                                          "sign-in-failed",
                                          "sign-in-timeout",
                                          "session-expired",
                                          "account-mismatch",
                                          "sign-out-incomplete"};
}

std::string_view AccountErrorCode::rawValue() const noexcept { return account_error_code_detail::kRaw[value]; }
const char* AccountErrorCode::what() const noexcept { return account_error_code_detail::kRaw[value]; }

std::optional<AccountErrorCode> AccountErrorCode::fromRaw(std::string_view raw) noexcept {
    // The index of the match is the enum value; the comparison is exact, including case.
    for (std::size_t i = 0; i < account_error_code_detail::kRaw.size(); ++i) {
        if (account_error_code_detail::kRaw[i] == raw) return AccountErrorCode(static_cast<Value>(i));
    }
    return std::nullopt;
}

}  // namespace orvane
