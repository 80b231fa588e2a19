/*
 * Builds framed JSON messages for Chrome native messaging and the manifest that tells Chrome where
 * the host is and which extensions may reach it, throwing CalendarError on input outside the
 * limits and keeping no state.
 */
#include "CoreDomain/Calendar/Assistant/Observers/ChromeNativeMessaging.hpp"

#include <cstdint>

#include "CoreDomain/Calendar/Assistant/Observers/ChromeValues.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/ValidatedChromeNativeClient.hpp"
#include "CoreDomain/Errors/CalendarError.hpp"

namespace orvane {

std::string ChromeNativeMessaging::encode(const JSValue& value) {
    // Four placeholder bytes let the JSON be written straight behind the header; its length is
    // known only afterwards and is filled in at the end. A 300-byte payload gets 2C 01 00 00.
    std::string frame(4, '\0');
    value.writeCompact(frame);
    std::size_t length = frame.size() - 4;
    if (length == 0 || length > maximumMessageBytes)
        throw CalendarError("Native message exceeds the local size limit.", -32000);
    for (std::size_t i = 0; i < 4; ++i) frame[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return frame;
}

JSValue ChromeNativeMessaging::hostManifest(std::string_view binaryPath,
                                            const std::vector<ValidatedChromeNativeClient>& clients) {
    if (binaryPath.empty() || binaryPath.front() != '/')
        throw CalendarError("Native host path must be absolute.", -32000);
    std::vector<std::string> distinct;
    for (const auto& client : clients) {
        bool seen = false;
        // Clients may share an extension, for instance with different profiles; the scan keeps the
        // first of each id and so the order.
        for (const auto& id : distinct) seen = seen || id == client.extensionId;
        if (!seen) distinct.push_back(client.extensionId);
    }
    JSValue::Array origins;
    for (const auto& id : distinct) {
        if (!ChromeValues::isExtensionId(id)) throw CalendarError("Invalid Chrome extension identity.", -32000);
        origins.emplace_back("chrome-extension://" + id + "/");
    }
    return JSObject{{"name", JSValue(hostName)},
                    {"description", "Orvane local Meet observation bridge"},
                    {"path", JSValue(binaryPath)},
                    {"type", "stdio"},
                    {"allowed_origins", JSValue(std::move(origins))}};
}

}  // namespace orvane
