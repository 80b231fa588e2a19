#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane {

struct ValidatedChromeNativeClient;

// Chrome native messaging: a 4-byte little-endian length, then one compact
// JSON value. The same framing runs on the pipes to the relay child.
struct ChromeNativeMessaging {
    // The largest payload this side ever sends.
    static constexpr std::size_t maximumMessageBytes = 8192;
    // Chrome's host names allow only lower-case letters, digits, dots and "_".
    static constexpr std::string_view hostName = "app.orvane.desktop.meeting_bridge";

    // The whole frame; throws CalendarError when the JSON is empty or too long.
    static std::string encode(const JSValue& value);
    // The manifest that registers the host with Chrome, one origin per
    // distinct extension in order of first appearance.
    static JSValue hostManifest(std::string_view binaryPath, const std::vector<ValidatedChromeNativeClient>& clients);
};

}  // namespace orvane
