#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CoreDomain/Account/LoopbackHTTP.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Ports/HTTPTransport.hpp"
#include "CoreDomain/Secrets/CoreSealer.hpp"

namespace orvane {

// The ports and flags of the account area, built by the platform at start-up.
struct AccountEnvironment {
    // Absolute; the session lives in its folder "account".
    std::string settingsDirectory;
    std::shared_ptr<const CoreProcessFileSystem> fileSystem;
    std::shared_ptr<HTTPTransport> http;
    std::shared_ptr<const LoopbackHTTP> loopback;
    // Only a development core may open the "development" source.
    bool development = false;
    // Only a QA core (one with a fixture folder) may open the "stand-in" source.
    bool standIns = false;
    CoreSealer sealer;
    // Epoch milliseconds.
    std::function<std::int64_t()> now;
};

}  // namespace orvane
