#pragma once

#include <string>
#include <vector>

namespace orvane {

// A browser-extension client admitted to report Meet tabs.
struct ValidatedChromeNativeClient {
    std::string extensionId;
    std::string chromeVersion;
    std::string profileId;
    std::string signedAppRequirement;

    // The shipped configuration admits no client.
    static const std::vector<ValidatedChromeNativeClient>& production();

    friend bool operator==(const ValidatedChromeNativeClient&, const ValidatedChromeNativeClient&) = default;
};

}  // namespace orvane
