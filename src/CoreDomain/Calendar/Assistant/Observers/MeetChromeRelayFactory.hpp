#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Calendar/Assistant/Observers/MeetChromeRelay.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/MeetChromeRelayBuild.hpp"
#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"

namespace orvane {

// Launches an admitted relay executable, checks it was not swapped while
// starting, has the running process verified and waits for its answer to a
// fresh challenge. Only the other platform has a process verifier; here
// `isMac` is false and nothing in the core calls create.
struct MeetChromeRelayFactory {
    static constexpr bool isMac = false;
    static constexpr double readinessTimeout = 5.0;
    static constexpr double shutdownSeconds = 25.0;
    static constexpr std::int64_t maximumExecutableBytes = 32 * 1024 * 1024;

    // (process id, requirement) -> the process's identity, or nothing.
    // The relay keeps a copy and calls it on the thread that creates it, on
    // the child's output thread and on whichever thread observes, possibly at
    // the same time and until the relay is gone, disposed or not: it must be
    // safe to call concurrently and hold what it uses.
    using Verifier = std::function<std::optional<std::string>(std::int32_t, const std::string&)>;
    using Launch = std::function<std::shared_ptr<MeetChromeRelayChild>(const std::string&)>;

    struct Identity {
        CoreFileMetadata metadata;
        MeetChromeRelayBuild build;
    };

    // Nothing when the bridge cannot apply; a ready relay; or CalendarError
    // (file-system and launch errors pass through).
    static std::shared_ptr<MeetChromeRelay> create(const std::string& binaryPath, bool development,
                                                   const std::vector<MeetChromeRelayBuild>& builds,
                                                   const std::vector<ValidatedChromeNativeClient>& clients,
                                                   const Verifier& authenticateChild, const CoreFileSystem& fileSystem,
                                                   bool isMac, const Launch& launch, std::function<std::int64_t()> now);

    static Identity executableIdentity(const std::string& path, const std::vector<MeetChromeRelayBuild>& builds,
                                       const CoreFileSystem& fileSystem);

    // The desktop application's identifier, ".dev" in development, then
    // ".meeting-bridge".
    static std::string relayIdentifier(bool development);
    static std::string requirement(bool development, const MeetChromeRelayBuild& build);
};

}  // namespace orvane
