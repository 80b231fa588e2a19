#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// Which Chrome process, as verified by the relay child, sent a report.
struct VerifiedChromeNativeSession {
    std::string callerOrigin;
    std::int64_t processId = 0;
    std::string processInstanceId;
    std::string applicationId;
    std::string chromeVersion;
    std::string signedAppRequirement;

    // Exactly the six keys, each of its form; nothing otherwise.
    static std::optional<VerifiedChromeNativeSession> parsing(const JSValue* value);

    friend bool operator==(const VerifiedChromeNativeSession&, const VerifiedChromeNativeSession&) = default;
};

}  // namespace orvane
