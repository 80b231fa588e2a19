/*
 * Builds the status object for a tool whose check failed, passing the caller's reason and message
 * through unchanged and setting the version only when one is known.
 */
#include "CoreDomain/Generation/ToolStatus.hpp"

namespace orvane {

JSValue ToolStatus::unverified(const std::optional<std::string>& version, const std::string& reason,
                               const std::string& message) {
    std::optional<JSValue> shown;
    if (version) shown = JSValue(*version);
    return JSValue::obj({{"available", JSValue(false)},
                         {"auth", JSValue("unknown")},
                         {"version", shown},
                         {"reason", JSValue(reason)},
                         {"message", JSValue(message)}});
}

}  // namespace orvane
