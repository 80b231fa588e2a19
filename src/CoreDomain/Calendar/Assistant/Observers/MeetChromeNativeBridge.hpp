#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "CoreDomain/Calendar/Assistant/MeetingObservationPort.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/ChromeMeetNativeEnvelope.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/ValidatedChromeNativeClient.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/VerifiedChromeNativeSession.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The latest report of each live Meet document from admitted clients, folded
// into one reading of the Chrome surface. Never calls out under its lock.
class MeetChromeNativeBridge final : public MeetingObservationPort {
public:
    static constexpr std::size_t maximumDocuments = 64;

    MeetChromeNativeBridge(std::vector<ValidatedChromeNativeClient> clients, std::function<std::int64_t()> now);

    MeetingSurface surface() const override { return MeetingSurface::meetChrome; }
    MeetingObservation observe() override ORVANE_EXCLUDES(lock_);

    // False when refused; the store is then unchanged.
    bool accept(const JSValue& value, const VerifiedChromeNativeSession& session) ORVANE_EXCLUDES(lock_);
    void disconnect(std::int64_t processId) ORVANE_EXCLUDES(lock_);
    void clear() ORVANE_EXCLUDES(lock_);

private:
    struct Document {
        ChromeMeetNativeEnvelope envelope;
        std::int64_t processId;
        std::string processInstanceId;
    };

    bool admitted(const ChromeMeetNativeEnvelope& envelope, const VerifiedChromeNativeSession& session) const;
    void remove(const std::string& documentId) ORVANE_REQUIRES(lock_);

    const std::vector<ValidatedChromeNativeClient> clients_;
    const std::function<std::int64_t()> now_;
    Mutex lock_;
    std::vector<std::string> order_ ORVANE_GUARDED_BY(lock_);
    std::unordered_map<std::string, Document> documents_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
