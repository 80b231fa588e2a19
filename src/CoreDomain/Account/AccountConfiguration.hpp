#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "CoreDomain/Account/AccountConfig.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The production client description and issuer built into the program. Both
// are empty: the product has no registered production client yet, so the
// "production" source opens without a configuration.
namespace ProductionAccountMetadata {
inline const std::optional<std::string> issuer;
inline const std::optional<JSValue> metadata;
}  // namespace ProductionAccountMetadata

// Turns a client description into the configuration of sign-in, refusing every
// description that is not the one registration the sign-in flow is built for:
// a public "clerk" client with PKCE S256, a consent screen and the loopback
// redirect. Every refusal is none; nothing throws, logs or says which check failed.
namespace AccountConfiguration {

// The keys a production description may hold.
extern const std::set<std::string, std::less<>> productionKeys;

// The development client file under a workspace.
inline constexpr std::string_view developmentFile = "apps/desktop/.dev/auth-proof/client.json";
inline constexpr std::int64_t maximumFileBytes = 16'384;

// The host suffix of the identity provider's development accounts, a build
// setting; it begins with ".".
std::string_view developmentHostSuffix() noexcept;

std::optional<AccountConfig> production(const std::optional<JSValue>& description,
                                        const std::optional<std::string>& issuer);
std::optional<AccountConfig> development(const std::optional<JSValue>& description);
// Reads and checks "apps/desktop/.dev/auth-proof/client.json" under an
// absolute workspace.
std::optional<AccountConfig> readDevelopment(const std::string& workspace, const CoreFileSystem& fileSystem);

}  // namespace AccountConfiguration
}  // namespace orvane
