#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "CoreDomain/Calendar/Assistant/AssistantRecording.hpp"
#include "CoreDomain/Calendar/Assistant/AutomaticRecordingSources.hpp"
#include "CoreDomain/Calendar/CalendarOccurrence.hpp"
#include "CoreDomain/Calls/CoreMainRequests.hpp"
#include "CoreDomain/Calls/LateLocalCalls.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The recording session as the assistant drives it, through in-core calls of
// the session methods; keeps the state and lock flag the shell reports, and
// the admission of an automatic start while the session checks it back.
class SessionAssistantRecording final : public AssistantRecording,
                                        public std::enable_shared_from_this<SessionAssistantRecording> {
public:
    static constexpr double journalLinkTimeoutSeconds = 30;
    static constexpr std::size_t linkStackBytes = 1024 * 1024;

    SessionAssistantRecording(std::shared_ptr<CoreMainRequests> requests, std::function<std::string()> makeID,
                              double startTimeout, double prepareTimeout);

    AssistantRecordingState state() override;
    Unsubscribe subscribe(Listener listener) override;
    // Holds the admission under a fresh id while "recording.session.start" runs.
    std::string start(const JSValue& request, std::shared_ptr<AutomaticRecordingAdmission> admission) override;
    void stop() override;

    // A change of the flag alone notifies nobody.
    void set(bool sessionLocked, const AssistantRecordingState& recording);
    bool locked();
    // {"allowed", "current", "processing"} of the admission starting under the id.
    JSValue recheck(const std::string& automaticStartId);
    // Ties the session to its calendar occurrence in the journals, on a
    // thread of its own; a failure is only logged.
    void link(const std::string& sessionId, const CalendarOccurrence& occurrence);
    AutomaticRecordingSources sources();
    // Whether the shell grants recording access; never throws.
    bool accessGranted();

    const std::shared_ptr<LateLocalCalls>& calls() const noexcept { return calls_; }

private:
    const std::shared_ptr<CoreMainRequests> requests_;
    const std::shared_ptr<LateLocalCalls> calls_ = std::make_shared<LateLocalCalls>();
    const std::function<std::string()> makeID_;
    const double startTimeout_;
    const double prepareTimeout_;
    Mutex lock_;
    AssistantRecordingState current_ ORVANE_GUARDED_BY(lock_);
    bool locked_ ORVANE_GUARDED_BY(lock_) = true;
    std::map<int, Listener> listeners_ ORVANE_GUARDED_BY(lock_);
    int nextListener_ ORVANE_GUARDED_BY(lock_) = 0;
    std::map<std::string, std::shared_ptr<AutomaticRecordingAdmission>> admissions_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
