#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Server/CoreMethod.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class UIGatewayHandler;

// Family 10: onboarding, the renderer's health report, appearance and
// recording setup. The setup and appearance handlers keep the state; the
// recording permissions are the desktop shell's.
class UISetupMethods {
public:
    static constexpr double callTimeout = 30;
    static constexpr double microphoneTimeout = 600;
    static constexpr double settingsTimeout = 30;

    static constexpr const char* invalidSetupRequest = "Invalid setup request.";
    static constexpr const char* invalidPage = "Invalid setup page.";
    static constexpr const char* setupUnreadable = "Setup progress could not be read. Try again.";
    static constexpr const char* invalidAppearance = "The appearance request has an invalid argument count.";
    static constexpr const char* appearanceFailed = "Appearance settings could not be accessed. Try again.";
    static constexpr const char* invalidRecordingSetup = "The recording setup request has invalid arguments.";
    static constexpr const char* setupUnsupported = "Recording permission setup is available on macOS.";
    static constexpr const char* accessBusy = "Finish recording or processing before changing recording access.";
    static constexpr const char* microphoneFailed = "The microphone request could not finish. Try again.";
    static constexpr const char* chooseTarget = "Choose microphone, computer audio or Apple Intelligence settings.";
    static constexpr const char* intelligenceUnsupported = "Apple Intelligence settings are available on macOS.";
    static constexpr const char* settingsFailed = "System Settings could not be opened. Open it from the Apple menu.";
    static constexpr const char* dismissFailed =
        "The setup introduction could not be remembered. You can still record or browse meetings.";

    // This family's entries of the gateway's method table, in table order.
    static std::vector<CoreMethod> entries(UIGatewayHandler& gateway);

    // The access states the shell may report, and the settings pages it opens.
    static const std::set<std::string, std::less<>>& accessStatuses();
    static const std::set<std::string, std::less<>>& settingsTargets();

    // The panel's snapshot from the shell's access answer (or none).
    static JSValue recordingSetup(UIGatewayHandler& gateway, const JSValue* access);
    // The shell's "supported", false when it does not say or does not answer.
    static bool supported(UIGatewayHandler& gateway);
    // Throws unless the shell supports the setup and no audio work runs.
    static void checkRecordingAccess(UIGatewayHandler& gateway);
    // The one real permission prompt, under the exclusive library lease.
    static JSValue askForMicrophone(UIGatewayHandler& gateway);
    // askForMicrophone shared by every caller that arrives while it runs.
    static JSValue requestMicrophone(UIGatewayHandler& gateway);
    // `request` is the value of "request", or null when the params have none.
    static void openSettings(UIGatewayHandler& gateway, const JSValue* request);
};

}  // namespace orvane
