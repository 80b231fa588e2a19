#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Calendar/Assistant/Observers/AuthenticatedNativeDesktopSemanticTransport.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/NativeDesktopMeetingObserver.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/NativeDesktopProcessAdapter.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The native observer's backend over the process adapter and the semantic
// helper. Refuses everything for a version no record admits; asks the helper
// one question at a time, each bounded in time and size.
class NativeDesktopMeetingBackend final : public NativeMeetingObservationBackend {
public:
    static constexpr std::int64_t timeoutMs = 5000;
    static constexpr std::int64_t maximumResponseBytes = 16384;
    static constexpr std::size_t callStackBytes = 1 << 20;

    NativeDesktopMeetingBackend(NativeDesktopMeetingSurface native,
                                std::shared_ptr<NativeDesktopProcessAdapter> processes,
                                std::shared_ptr<AuthenticatedNativeDesktopSemanticTransport> transport,
                                std::vector<NativeMeetingValidation> validation, std::function<std::int64_t()> now,
                                std::function<std::string()> makeRequestId, double timeout);

    bool hasAccessibilityAccess() override;
    std::vector<NativeMeetingProcess> resolveProcesses(const std::string& applicationId) override;
    bool verifyProcess(const NativeMeetingProcess& process, const std::string& applicationId,
                       const std::string& teamId) override;
    JSValue observeProcess(const NativeMeetingProcess& process, NativeDesktopMeetingSurface surface) override;

    static std::optional<MeetingObservation> parseReply(std::string_view bytes,
                                                        const NativeDesktopSemanticRequest& request,
                                                        std::int64_t completedAtMs);
    // 24 random bytes in URL-safe base64 without padding: 32 characters.
    static std::string randomRequestId();

    // The one way an observer is built; without either port it has no
    // backend and reads unavailable.
    static std::shared_ptr<NativeDesktopMeetingObserver> observer(
        NativeDesktopMeetingSurface native, std::shared_ptr<NativeDesktopProcessAdapter> processes,
        std::shared_ptr<AuthenticatedNativeDesktopSemanticTransport> transport,
        std::vector<NativeMeetingValidation> validation, std::function<std::int64_t()> now);

private:
    // Shared with a helper call's thread, which may outlive the backend.
    struct Pending {
        Mutex lock;
        bool invocationPending ORVANE_GUARDED_BY(lock) = false;
    };

    std::vector<NativeMeetingValidation> admitted() const;
    std::string boundedInvoke(const NativeDesktopSemanticRequest& request);

    const NativeDesktopMeetingSurface native_;
    // Under the observer's one probe, unannotated: the pointer never changes, and the observer calls this backend
    // from one probe thread at a time.
    const std::shared_ptr<NativeDesktopProcessAdapter> processes_;
    // Under pending_, unannotated: the pointer never changes, and a call into the transport starts only while no
    // other is pending.
    const std::shared_ptr<AuthenticatedNativeDesktopSemanticTransport> transport_;
    const std::vector<NativeMeetingValidation> validation_;
    const std::function<std::int64_t()> now_;
    const std::function<std::string()> makeRequestId_;
    const double timeout_;
    const std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
};

}  // namespace orvane
