#include "CoreDomain/Calendar/Assistant/Observers/NativeDesktopMeetingBackend.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <variant>

#include "CoreDomain/Calendar/Assistant/Observers/NativeMeetingText.hpp"
#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Calendar/CalendarValues.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Threads/CoreThreadBoundary.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/UnicodeText.hpp"
#include "CoreProtocol/WireTypes.hpp"

namespace orvane {

namespace native_backend_detail {

[[noreturn]] void fail(const char* message) { throw CalendarError(message, -32000); }

std::size_t matching(const std::vector<NativeMeetingValidation>& admitted, const NativeMeetingProcess& process,
                     const NativeMeetingValidation** record) {
    std::size_t count = 0;
    for (const auto& candidate : admitted)
        if (candidate.version == process.version) {
            ++count;
            if (record) *record = &candidate;
        }
    return count;
}

// The result of one helper call, shared between the waiting caller and the
// call's thread.
struct Outcome {
    Mutex lock;
    std::condition_variable changed;
    std::optional<std::variant<std::string, std::exception_ptr>> result ORVANE_GUARDED_BY(lock);
    bool cancelled ORVANE_GUARDED_BY(lock) = false;
};

}  // namespace native_backend_detail

NativeDesktopMeetingBackend::NativeDesktopMeetingBackend(
    NativeDesktopMeetingSurface native, std::shared_ptr<NativeDesktopProcessAdapter> processes,
    std::shared_ptr<AuthenticatedNativeDesktopSemanticTransport> transport,
    std::vector<NativeMeetingValidation> validation, std::function<std::int64_t()> now,
    std::function<std::string()> makeRequestId, double timeout)
    : native_(native),
      processes_(std::move(processes)),
      transport_(std::move(transport)),
      validation_(std::move(validation)),
      now_(std::move(now)),
      makeRequestId_(makeRequestId ? std::move(makeRequestId) : std::function<std::string()>(randomRequestId)),
      timeout_(timeout) {}

std::vector<NativeMeetingValidation> NativeDesktopMeetingBackend::admitted() const {
    return NativeMeetingValidation::admissions(native_, validation_);
}

bool NativeDesktopMeetingBackend::hasAccessibilityAccess() {
    return !admitted().empty() && processes_->hasAccessibilityAccess();
}

std::vector<NativeMeetingProcess> NativeDesktopMeetingBackend::resolveProcesses(const std::string& applicationId) {
    if (admitted().empty() || applicationId != identity(native_).applicationId) return {};
    return processes_->processes(applicationId);
}

bool NativeDesktopMeetingBackend::verifyProcess(const NativeMeetingProcess& process, const std::string& applicationId,
                                                const std::string& teamId) {
    auto records = admitted();
    auto id = identity(native_);
    if (records.empty() || !process.valid(native_) || applicationId != id.applicationId || teamId != id.teamId ||
        native_backend_detail::matching(records, process, nullptr) != 1)
        return false;
    return processes_->verifySignature(process, applicationId, teamId);
}

JSValue NativeDesktopMeetingBackend::observeProcess(const NativeMeetingProcess& process,
                                                    NativeDesktopMeetingSurface surface) {
    using native_backend_detail::fail;
    auto records = admitted();
    const NativeMeetingValidation* record = nullptr;
    if (surface != native_ || !process.valid(native_) ||
        native_backend_detail::matching(records, process, &record) != 1)
        fail("Native semantic observation is not admitted.");
    std::string requestId = makeRequestId_();
    std::int64_t requestedAt = now_();
    if (!NativeMeetingText::isShaped(requestId, 128, NativeMeetingText::isCall, NativeMeetingText::isCall) ||
        requestId.size() < 16 || requestedAt < 0)
        fail("Native semantic request could not be prepared.");
    NativeDesktopSemanticRequest request{requestId, record->helperProfileId, process, surface, requestedAt};
    std::string bytes = boundedInvoke(request);
    auto observation = parseReply(bytes, request, now_());
    if (!observation) fail("Native semantic helper response was unavailable.");
    return JSObject{{"schemaVersion", 1},
                    {"processId", process.processId},
                    {"processInstanceId", JSValue(process.processInstanceId)},
                    {"observation", observation->json()}};
}

std::string NativeDesktopMeetingBackend::boundedInvoke(const NativeDesktopSemanticRequest& request) {
    using native_backend_detail::Outcome;
    {
        MutexLock guard(pending_->lock);
        if (pending_->invocationPending)
            native_backend_detail::fail("Native semantic helper invocation is still pending.");
        pending_->invocationPending = true;
    }
    // Until the call's thread has it, every way out gives the pending call back.
    CoreReleaseGuard unstarted("native_meeting_release_failed", "ending a native call that did not start", [this] {
        MutexLock guard(pending_->lock);
        pending_->invocationPending = false;
    });
    auto outcome = std::make_shared<Outcome>();
    auto pending = pending_;
    auto transport = transport_;
    // Owns only shared state and copies: it may outlive the backend.
    WorkThread::start("native-semantic-call", callStackBytes, [outcome, pending, transport, request] {
        std::variant<std::string, std::exception_ptr> result;
        try {
            result = transport->call(request, timeoutMs, maximumResponseBytes, [outcome] {
                MutexLock guard(outcome->lock);
                return outcome->cancelled;
            });
        } catch (...) {
            result = std::current_exception();
        }
        {
            MutexLock guard(pending->lock);
            pending->invocationPending = false;
        }
        MutexLock guard(outcome->lock);
        outcome->result = std::move(result);
        outcome->changed.notify_all();
    }).detach();
    unstarted.dismiss();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(timeout_));
    std::optional<std::variant<std::string, std::exception_ptr>> result;
    {
        MutexLock guard(outcome->lock);
        while (!outcome->result)
            if (guard.waitUntil(outcome->changed, deadline) == std::cv_status::timeout) break;
        outcome->cancelled = true;
        result = std::move(outcome->result);  // the caller is then the failure's only holder
    }
    if (!result) native_backend_detail::fail("Native semantic observation timed out.");
    if (auto* error = std::get_if<std::exception_ptr>(&*result)) std::rethrow_exception(*error);
    return std::get<std::string>(std::move(*result));
}

std::optional<MeetingObservation> NativeDesktopMeetingBackend::parseReply(std::string_view bytes,
                                                                          const NativeDesktopSemanticRequest& request,
                                                                          std::int64_t completedAtMs) {
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(maximumResponseBytes)) return std::nullopt;
    if (completedAtMs < request.requestedAtMs || !isValidUTF8(bytes)) return std::nullopt;
    JSValue value;
    try {
        value = JSValue::parse(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const JSObject* reply = CalendarValues::fields(
        &value, {"schemaVersion", "requestId", "profileId", "processId", "processInstanceId", "observation"}, {});
    if (!reply || reply->get("schemaVersion")->number() != 1.0) return std::nullopt;
    const std::string* requestId = reply->get("requestId")->string();
    const std::string* profileId = reply->get("profileId")->string();
    const std::string* instance = reply->get("processInstanceId")->string();
    if (!requestId || *requestId != request.requestId || !profileId || *profileId != request.profileId ||
        reply->get("processId")->number() != static_cast<double>(request.target.processId) || !instance ||
        *instance != request.target.processInstanceId)
        return std::nullopt;
    auto observation = MeetingObservation::parsing(reply->get("observation"));
    if (!observation || observation->surface != meetingSurface(request.surface) ||
        observation->applicationId != request.target.applicationId ||
        observation->observedAtMs < request.requestedAtMs || observation->observedAtMs > completedAtMs ||
        completedAtMs - observation->observedAtMs > 15000)
        return std::nullopt;
    return NativeDesktopMeetingObserver::acceptedReading(std::move(*observation), request.surface);
}

std::string NativeDesktopMeetingBackend::randomRequestId() {
    // The kernel's source, not OpenSSL's: its per-thread generator state on a
    // probe thread that is still ending at exit reads as a leak.
    std::uint8_t bytes[24];
    try {
        fillSecureRandom(bytes);
    } catch (const std::exception&) {
        native_backend_detail::fail("Native semantic request could not be prepared.");
    }
    std::string text = wireBase64Encoded(bytes);
    std::erase(text, '=');
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

std::shared_ptr<NativeDesktopMeetingObserver> NativeDesktopMeetingBackend::observer(
    NativeDesktopMeetingSurface native, std::shared_ptr<NativeDesktopProcessAdapter> processes,
    std::shared_ptr<AuthenticatedNativeDesktopSemanticTransport> transport,
    std::vector<NativeMeetingValidation> validation, std::function<std::int64_t()> now) {
    if (!processes || !transport)
        return std::make_shared<NativeDesktopMeetingObserver>(native, nullptr, NativeMeetingValidation::production(),
                                                              NativeDesktopMeetingObserver::wallClockMs, 10.0);
    auto backend = std::make_shared<NativeDesktopMeetingBackend>(native, std::move(processes), std::move(transport),
                                                                 validation, now, randomRequestId, 5.0);
    return std::make_shared<NativeDesktopMeetingObserver>(native, std::move(backend), std::move(validation),
                                                          std::move(now), 10.0);
}

}  // namespace orvane
