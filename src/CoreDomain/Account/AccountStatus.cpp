/*
 * Maps a status to its text and back through one table indexed by the enum value.
 */
#include "CoreDomain/Account/AccountStatus.hpp"

#include <array>

namespace orvane {

namespace account_status_detail {
// The order must follow AccountStatus::Value: "offline" sits at index 5, the value of offline, so
// both directions agree.
constexpr std::array<std::string_view, 7> kRaw{"unavailable", "signed-out", "signing-in", "restoring",
                                               "signed-in",   "offline",    "expired"};
}

std::string_view AccountStatus::rawValue() const noexcept { return account_status_detail::kRaw[value]; }

std::optional<AccountStatus> AccountStatus::fromRaw(std::string_view raw) noexcept {
    for (std::size_t i = 0; i < account_status_detail::kRaw.size(); ++i) {
        if (account_status_detail::kRaw[i] == raw) return AccountStatus(static_cast<Value>(i));
    }
    return std::nullopt;
}

}  // namespace orvane
