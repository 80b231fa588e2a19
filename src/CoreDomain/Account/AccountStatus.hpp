#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace orvane {

// The account's state as the renderer sees it.
struct AccountStatus {
    enum Value : std::uint8_t { unavailable, signedOut, signingIn, restoring, signedIn, offline, expired };

    Value value = unavailable;

    constexpr AccountStatus(Value v = unavailable) noexcept : value(v) {}
    std::string_view rawValue() const noexcept;
    // Exactly the raw texts, case and hyphens as written; nothing else.
    static std::optional<AccountStatus> fromRaw(std::string_view raw) noexcept;

    friend constexpr bool operator==(AccountStatus a, AccountStatus b) noexcept { return a.value == b.value; }
};

}  // namespace orvane

template <>
struct std::hash<orvane::AccountStatus> {
    std::size_t operator()(orvane::AccountStatus s) const noexcept { return s.value; }
};
