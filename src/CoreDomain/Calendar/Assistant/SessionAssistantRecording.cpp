#include "CoreDomain/Calendar/Assistant/SessionAssistantRecording.hpp"

#include <utility>
#include <vector>

#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Calendar/CalendarValues.hpp"
#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace {

// Failures with their own code reach the service as calendar errors.
[[noreturn]] void rethrowAsCalendar() {
    try {
        throw;
    } catch (const CoreRPCFailure& failure) {
        throw CalendarError(failure.message(), -32000);
    }
}

}  // namespace

SessionAssistantRecording::SessionAssistantRecording(std::shared_ptr<CoreMainRequests> requests,
                                                     std::function<std::string()> makeID, double startTimeout,
                                                     double prepareTimeout)
    : requests_(std::move(requests)),
      makeID_(std::move(makeID)),
      startTimeout_(startTimeout),
      prepareTimeout_(prepareTimeout) {}

AssistantRecordingState SessionAssistantRecording::state() {
    MutexLock guard(lock_);
    return current_;
}

bool SessionAssistantRecording::locked() {
    MutexLock guard(lock_);
    return locked_;
}

AssistantRecording::Unsubscribe SessionAssistantRecording::subscribe(Listener listener) {
    int id = 0;
    {
        MutexLock guard(lock_);
        id = ++nextListener_;
        listeners_.emplace(id, std::move(listener));
    }
    std::weak_ptr<SessionAssistantRecording> weak = weak_from_this();
    return [weak, id] {
        if (auto self = weak.lock()) {
            MutexLock guard(self->lock_);
            self->listeners_.erase(id);
        }
    };
}

void SessionAssistantRecording::set(bool sessionLocked, const AssistantRecordingState& recording) {
    std::vector<Listener> listeners;
    {
        MutexLock guard(lock_);
        locked_ = sessionLocked;
        if (recording == current_) return;
        current_ = recording;
        for (const auto& [id, listener] : listeners_) listeners.push_back(listener);
    }
    for (const auto& listener : listeners) listener(recording);
}

std::string SessionAssistantRecording::start(const JSValue& request,
                                             std::shared_ptr<AutomaticRecordingAdmission> admission) {
    auto id = makeID_();
    {
        MutexLock guard(lock_);
        admissions_[id] = std::move(admission);
    }
    auto forget = [&] {
        MutexLock guard(lock_);
        admissions_.erase(id);
    };
    // The session reads an absent target for all-system capture and refuses
    // one set to null.
    JSValue sessionRequest = request;
    if (JSObject* members = sessionRequest.object()) {
        if (const JSValue* target = members->get("captureTarget"); target && target->isNull())
            members->set("captureTarget", std::nullopt);
    }
    JSValue result;
    try {
        result = calls_->call("recording.session.start",
                              JSValue::obj({{"request", std::move(sessionRequest)}, {"automaticStartId", id}}),
                              startTimeout_);
    } catch (...) {
        forget();
        rethrowAsCalendar();
    }
    forget();
    auto* session = result.object() ? result.object()->get("session") : nullptr;
    auto sessionId = CalendarValues::identifier(session && session->object() ? session->object()->get("id") : nullptr);
    if (!sessionId) throw CalendarError(std::string(CoreMainRequests::unanswered), -32000);
    return *sessionId;
}

void SessionAssistantRecording::stop() {
    try {
        calls_->call("recording.session.stop", JSValue(JSObject()), startTimeout_);
    } catch (...) {
        rethrowAsCalendar();
    }
}

JSValue SessionAssistantRecording::recheck(const std::string& automaticStartId) {
    std::shared_ptr<AutomaticRecordingAdmission> admission;
    {
        MutexLock guard(lock_);
        auto found = admissions_.find(automaticStartId);
        if (found != admissions_.end()) admission = found->second;
    }
    if (!admission) return JSValue::obj({{"allowed", false}, {"current", false}, {"processing", nullptr}});
    bool allowed = admission->recheck();
    bool current = admission->isCurrent();
    return JSValue::obj({{"allowed", allowed}, {"current", current}, {"processing", admission->processing()}});
}

void SessionAssistantRecording::link(const std::string& sessionId, const CalendarOccurrence& occurrence) {
    auto params = JSValue::obj({{"meetingId", sessionId},
                                {"calendarId", occurrence.calendarId},
                                {"seriesId", occurrence.seriesId},
                                {"occurrenceStartMs", occurrence.occurrenceStartMs},
                                {"recurring", occurrence.isRecurring},
                                {"title", occurrence.title}});
    auto calls = calls_;
    auto body = [calls, params] {
        try {
            calls->call("journals.recordingStarted", params, journalLinkTimeoutSeconds);
        } catch (...) {
            CoreLog::log("journal_link_failed", "error");
        }
    };
    try {
        // Owns only `calls` and copies: it may outlive the recording.
        WorkThread::start("orvane.journals.link", linkStackBytes, body).detach();
    } catch (...) {
        // No thread for the link: it failed like any other.
        CoreLog::log("journal_link_failed", "error");
    }
}

bool SessionAssistantRecording::accessGranted() {
    try {
        auto answer = requests_->call("access", JSValue(JSObject()), prepareTimeout_);
        auto* granted = answer.object() ? answer.object()->get("granted") : nullptr;
        return granted && granted->boolean() == true;
    } catch (...) {
        return false;
    }
}

AutomaticRecordingSources SessionAssistantRecording::sources() {
    std::weak_ptr<SessionAssistantRecording> weak = weak_from_this();
    return AutomaticRecordingSources{calls_, [weak] {
                                         auto self = weak.lock();
                                         return self && self->accessGranted();
                                     }};
}

}  // namespace orvane
