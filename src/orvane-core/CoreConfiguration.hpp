#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoreProtocol/Generated/Core.hpp"

namespace orvane {

// The command line was refused. It carries no detail: the shell only learns
// the exit code and the log event.
struct CoreConfigurationError : std::runtime_error {
    enum class Kind { invalidArguments };
    static constexpr Kind invalidArguments = Kind::invalidArguments;
    Kind kind = invalidArguments;

    CoreConfigurationError() : std::runtime_error("Invalid arguments.") {}
};

// What the core was started with.
struct CoreConfiguration {
    // The profile folder: every settings store and settings folder of the core.
    std::string profile;
    CoreHelloIdentity identity = CoreHelloIdentity::development;
    // Development only: switches the platform factories to fixture companions.
    std::optional<std::string> recordingFixture;
    // The sealer keeps its storage key in the keyring.
    bool keychain = false;
    std::string build = "0.0.0";

    static constexpr std::size_t maximumBuildBytes = 64;

    // From the arguments after the program name: two to five option-value
    // pairs, each option at most once, in any order. Throws
    // CoreConfigurationError.
    static CoreConfiguration parse(const std::vector<std::string>& arguments);
};

}  // namespace orvane
