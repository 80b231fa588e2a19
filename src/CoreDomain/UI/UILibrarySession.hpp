#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Server/CoreMethod.hpp"
#include "CoreDomain/UI/SessionAudio.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class UIGatewayHandler;

// Family 1: "library.session.open" and "library.session.close", the
// renderer's one open meeting library, and the relay of the notifications
// about that library.
class UILibrarySession {
public:
    static constexpr const char* notAbsolute = "The meeting library directory must be absolute.";
    // "The meeting audio store audio.window.store must be a UUID." for "window".
    static std::string storeNotUUID(std::string_view member);
    static std::string cacheNotAbsolute(std::string_view member);
    static constexpr double listTimeout = 600;
    static constexpr double recoverTimeout = 120;
    static constexpr double analysisCloseTimeout = 120;
    static constexpr double reprocessCancelTimeout = 90;
    static constexpr double speakersCancelTimeout = 90;
    static constexpr double cleanupStopTimeout = 180;
    static constexpr double reconcileCancelTimeout = 120;
    // Recovery calls handed to the library ahead of their answers: other
    // library callers wait behind at most this many.
    static constexpr std::size_t recoverWindow = 64;

    // This family's entries of the gateway's method table, in table order.
    static std::vector<CoreMethod> entries(UIGatewayHandler& gateway);
    // Relays an outgoing notification of this family's areas; true when it
    // dealt with it. Runs on the sending thread and must not block.
    static bool heard(UIGatewayHandler& gateway, const std::string& method, const JSObject& params);

    // -32602 with storeNotUUID() for the first audio store whose id is not a
    // UUID, and cacheNotAbsolute() for the first whose cache folder is not
    // absolute (CorePath::nulFolder for a root or cache folder holding a
    // NUL), before anything is closed or opened.
    static JSValue open(UIGatewayHandler& gateway, const JSValue& params);
    static JSValue close(UIGatewayHandler& gateway, const JSValue& params);

    // Recovers every listed meeting's interrupted preparation, then counts.
    static std::int64_t recoverPreparations(UIGatewayHandler& gateway, const std::string& root);
    // The library's count of meetings not yet persisted.
    static std::int64_t countUnpersisted(UIGatewayHandler& gateway, const std::string& root);
    // Closes one library: its analysis services and its saved-audio work,
    // side by side; returns when both are done. Never fails.
    static void closeLibrary(UIGatewayHandler& gateway, const std::string& root,
                             const std::optional<SessionAudio>& audio, const std::set<std::string>& reprocessing,
                             const std::set<std::string>& speakers);
    // Stops the window's saved-audio work; nothing at all without audio.
    static void closeSavedAudio(UIGatewayHandler& gateway, const std::string& root,
                                const std::optional<SessionAudio>& audio, const std::set<std::string>& reprocessing,
                                const std::set<std::string>& speakers);
    // Runs each task on its own "orvane.ui.close" thread (4 MiB stack) and
    // waits for all; a task that cannot get a thread runs on the caller's.
    static void concurrently(const std::vector<std::function<void()>>& tasks);

    // The statuses a finished title suggestion may report.
    static const std::set<std::string, std::less<>>& titleStatuses();
};

}  // namespace orvane
