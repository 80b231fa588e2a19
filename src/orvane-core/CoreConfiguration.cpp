/*
 * Turns the option-value pairs of the command line into a CoreConfiguration, or throws the same
 * error for every kind of refusal. Each pair is checked on its own as it is read; rules that need
 * more than one option wait until the loop has ended, because the options may come in any order.
 */
#include "orvane-core/CoreConfiguration.hpp"

#include <set>
#include <string_view>

namespace orvane {

namespace {

// An embedded NUL is refused because C path calls stop at it and would open a shorter path than
// the one checked here.
bool isAbsolutePath(std::string_view path) {
    return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

// Accepts 1 to 64 ASCII characters: "1.4.0-beta+7" passes, while "1.4 beta" fails at the space.
bool isBuildText(std::string_view build) {
    if (build.empty() || build.size() > CoreConfiguration::maximumBuildBytes) return false;
    for (char c : build) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                             c == '-' || c == '.';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace

CoreConfiguration CoreConfiguration::parse(const std::vector<std::string>& arguments) {
    // Four arguments are the two required pairs and ten are all five options; an odd count would
    // leave the last option without a value to read below.
    if (arguments.size() % 2 != 0 || arguments.size() < 4 || arguments.size() > 10) throw CoreConfigurationError();

    CoreConfiguration configuration;
    std::optional<std::string> profile;
    std::optional<CoreHelloIdentity> identity;
    // The views point into the arguments, which outlive this set, so no names are copied.
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        const std::string& option = arguments[i];
        // Taken verbatim, even when it looks like an option name.
        const std::string& value = arguments[i + 1];
        if (!seen.insert(option).second) throw CoreConfigurationError();
        if (option == "--profile") {
            if (!isAbsolutePath(value)) throw CoreConfigurationError();
            profile = value;
        } else if (option == "--identity") {
            identity = coreHelloIdentityFromRawValue(value);
            if (!identity) throw CoreConfigurationError();
        } else if (option == "--recording-fixture") {
            if (!isAbsolutePath(value)) throw CoreConfigurationError();
            configuration.recordingFixture = value;
        } else if (option == "--secrets") {
            if (value != "keychain") throw CoreConfigurationError();
            configuration.keychain = true;
        } else if (option == "--build") {
            if (!isBuildText(value)) throw CoreConfigurationError();
            configuration.build = value;
        } else {
            throw CoreConfigurationError();
        }
    }
    if (!profile || !identity) throw CoreConfigurationError();
    // Checked only here, since --identity may follow --recording-fixture.
    if (configuration.recordingFixture && *identity != CoreHelloIdentity::development) throw CoreConfigurationError();
    configuration.profile = std::move(*profile);
    configuration.identity = *identity;
    return configuration;
}

}  // namespace orvane
