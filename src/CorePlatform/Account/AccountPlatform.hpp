#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "CoreDomain/Account/AccountEnvironment.hpp"
#include "CoreProtocol/Generated/Core.hpp"

namespace orvane {

// Builds the account environment at start-up.
struct AccountPlatform {
    static constexpr std::string_view clockName = "account-clock.json";

    // The POSIX file system, libcurl, the loopback listener (8 connections served at once,
    // 5 s and 8,192 bytes per request head); "development" only for the
    // development identity; stand-ins and the fixture clock exactly when a
    // fixture folder is given.
    static AccountEnvironment environment(const std::string& settingsDirectory, CoreHelloIdentity identity,
                                          const std::optional<std::string>& fixture, CoreSealer sealer);
};

}  // namespace orvane
