#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "CoreDomain/Calendar/Assistant/AssistantDependencies.hpp"
#include "CoreDomain/Calendar/Assistant/MeetingAssistantService.hpp"
#include "CoreDomain/Calendar/Assistant/MeetingAutomationStore.hpp"
#include "CoreDomain/Calendar/Assistant/MeetingOccurrenceIdentity.hpp"
#include "CoreDomain/Calendar/Assistant/SessionAssistantRecording.hpp"
#include "CoreDomain/Calendar/Assistant/StoreAssistantSettings.hpp"
#include "CoreDomain/Calendar/LocalCalendarReading.hpp"
#include "CoreDomain/Calendar/MeetingAssistantSettingsStore.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Calls/CoreMainRequests.hpp"
#include "CoreDomain/Server/CoreMethod.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Threads/SerialWorkerThread.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreProtocol/Generated/Assistant.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

// The wire face of the meeting assistant: the "assistant.*" methods, the
// "assistant.state" notification and the shell's "access" question. A
// service exists from "assistant.start" until "assistant.stop", the next
// start or shutdown; the bridge, the attempt store and the preference leases
// outlive it. The runtime's lock is always taken before a service's.
class AssistantRuntime : public std::enable_shared_from_this<AssistantRuntime> {
public:
    static constexpr const char* genericFailure = "Orvane could not finish that. Try again.";
    static constexpr const char* invalidParams = "Invalid params.";
    static constexpr const char* safeguardsUnavailable =
        "Calendar recording safeguards are unavailable. Try opening Calendar again.";
    static constexpr std::size_t threadStackBytes = 1024 * 1024;
    // Lease ids come from the shell; at most this many are held at once.
    static constexpr std::size_t maximumLeases = 256;
    static constexpr const char* tooManyLeases =
        "Too many calendar changes are in progress. Finish or cancel one and try again.";
    static constexpr double sourcesTimeoutSeconds = 30;
    // Manual recordings prepared and not yet started or failed.
    static constexpr std::size_t maximumAssociations = 16;

    // Throws what the attempt store's construction throws.
    static std::shared_ptr<AssistantRuntime> make(
        std::shared_ptr<MeetingAssistantSettingsStore> store, const std::string& settingsDirectory,
        std::shared_ptr<const CoreFileSystem> fileSystem, std::shared_ptr<LocalCalendarReading> calendar,
        CoreOutput* output, WireSchemaValidator schemas, AssistantDependencies dependencies,
        std::function<std::int64_t()> now, std::function<std::string()> makeID, StoreAssistantSettings::Saved saved);
    AssistantRuntime(const AssistantRuntime&) = delete;
    AssistantRuntime& operator=(const AssistantRuntime&) = delete;

    // The nineteen methods, in table order; every one takes ordered params.
    std::vector<CoreMethod> methods();

    // Throws CalendarError for a lease id longer than RememberedKeys allows
    // ("Invalid params.") or when maximumLeases others are held.
    void hold(const std::string& leaseId);
    void release(const std::string& leaseId);
    // Identities of the attempts "recording", "saved" or "manual-stop";
    // throws when the store cannot be read.
    std::unordered_set<MeetingOccurrenceIdentity> recordedOccurrences();
    void shutdown();

    const std::shared_ptr<SessionAssistantRecording>& recording() const noexcept { return recording_; }
    // The installed service, if any.
    std::shared_ptr<MeetingAssistantService> service();

    // The params of a calendar or assistant method: absent reads as {}; with a
    // definition they must satisfy it, without one they must be empty. Throws
    // "Invalid params." (-32602). With `wire`, accepted params of a definition
    // leave there the wire value the check made.
    static JSObject checkedParams(const WireSchemaValidator& schemas, const JSValue& params, const char* definition,
                                  JSONValue* wire = nullptr);

private:
    AssistantRuntime(std::shared_ptr<MeetingAssistantSettingsStore> store, const std::string& settingsDirectory,
                     std::shared_ptr<const CoreFileSystem> fileSystem, std::shared_ptr<LocalCalendarReading> calendar,
                     CoreOutput* output, WireSchemaValidator schemas, AssistantDependencies dependencies,
                     std::function<std::int64_t()> now, std::function<std::string()> makeID,
                     StoreAssistantSettings::Saved saved);

    using Body = std::function<void(JSObject params, std::shared_ptr<CoreReply> reply)>;
    // The checked params, also as their wire value (null without a definition).
    using Checked = std::function<void(JSObject params, const JSONValue& wire, std::shared_ptr<CoreReply> reply)>;
    template <class Request>
    using Decoded =
        std::function<void(const Request& request, const JSObject& params, std::shared_ptr<CoreReply> reply)>;
    using Queued = std::function<void(const std::shared_ptr<MeetingAssistantService>& service, const JSONValue& wire,
                                      std::shared_ptr<CoreReply> reply)>;
    template <class Request>
    using QueuedRequest = std::function<void(const std::shared_ptr<MeetingAssistantService>& service,
                                             const Request& request, std::shared_ptr<CoreReply> reply)>;

    JSObject checked(const JSValue& params, const char* definition, JSONValue* wire) const;
    CoreMethod checkedMethod(const char* name, const char* definition, Checked body);
    CoreMethod direct(const char* name, const char* definition, Body body);
    // The params decoded as the definition's record.
    template <class Request>
    CoreMethod direct(const char* name, const char* definition, Decoded<Request> body);
    CoreMethod now(const char* name, const char* definition, std::function<void(const JSObject&)> body);
    CoreMethod queued(const char* name, const char* definition, Queued body);
    template <class Request>
    CoreMethod queued(const char* name, const char* definition, QueuedRequest<Request> body);
    // Answers a completed outcome: its value as JSON, or the mapped error.
    template <typename T>
    static void finish(const std::shared_ptr<CoreReply>& reply, AssistantOutcome<T> outcome,
                       const std::function<JSValue(const T&)>& transform);
    static void fail(const std::shared_ptr<CoreReply>& reply, std::exception_ptr error);
    // Runs `body` on a new 1 MiB thread; a thread that cannot start fails the reply.
    static void onOwnThread(const std::shared_ptr<CoreReply>& reply, std::function<void()> body);

    void install();
    void uninstall();
    void sendState(const MeetingAssistantSnapshot& snapshot,
                   const std::optional<MeetingAssistantService::Effect>& effect);
    void start(std::shared_ptr<CoreReply> reply);
    JSValue current();
    void setContext(const AssistantContextRequest& request);
    JSValue recordingSetup();
    void updatePause(MeetingAssistantPreferences::Pause value, std::shared_ptr<CoreReply> reply);
    void pauseOrResume(std::optional<bool> hour, std::shared_ptr<CoreReply> reply);
    void manualPrepare(const JSObject& params, std::shared_ptr<CoreReply> reply);
    std::shared_ptr<MeetingAssistantService::ManualAssociation> association(const std::string& id, bool remove);

    const std::shared_ptr<MeetingAssistantSettingsStore> store_;
    // Under its own lock, unannotated: the pointer never changes, and the StoreAssistantSettings it points to locks
    // itself.
    const std::shared_ptr<StoreAssistantSettings> settings_;
    // Under its implementation's lock, unannotated: the pointer never changes, and every LocalCalendarReading locks
    // itself.
    const std::shared_ptr<LocalCalendarReading> calendar_;
    const std::shared_ptr<MeetingAutomationStore> attempts_;
    const std::shared_ptr<CoreMainRequests> requests_;
    const std::shared_ptr<SessionAssistantRecording> recording_;
    CoreOutput* const output_;
    const WireSchemaValidator schemas_;
    const AssistantDependencies dependencies_;
    const std::function<std::int64_t()> now_;
    const std::function<std::string()> makeID_;
    const StoreAssistantSettings::Saved saved_;
    // Under its own lock, unannotated: a SerialWorkerThread locks itself.
    SerialWorkerThread fallback_{"orvane.assistant.settings"};
    Mutex lock_;
    std::shared_ptr<MeetingAssistantService> service_ ORVANE_GUARDED_BY(lock_);
    // Oldest first. A service keeps only its newest manual preparation, so
    // past maximumAssociations the oldest are let go.
    std::deque<std::pair<std::string, std::shared_ptr<MeetingAssistantService::ManualAssociation>>> associations_
        ORVANE_GUARDED_BY(lock_);
    std::map<std::string, std::function<void()>> leases_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
