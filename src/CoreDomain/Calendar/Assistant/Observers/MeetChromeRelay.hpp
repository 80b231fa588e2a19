#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Calendar/Assistant/MeetingObservationPort.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/ChromeNativeMessageDecoder.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/MeetChromeNativeBridge.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/MeetChromeRelayChild.hpp"
#include "CoreDomain/Work/Locked.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The core's end of the relay child: it checks the child answered our
// challenge, accepts only strictly sequenced messages, pins each Chrome
// process to one verified session and feeds the reports into a bridge. Any
// doubt closes it for good; from then on it observes Chrome as unavailable.
//
// Locks: the relay's own lock is taken before the bridge's; childExited has a
// lock of its own, never taken under the relay's.
class MeetChromeRelay final : public MeetingObservationPort, public std::enable_shared_from_this<MeetChromeRelay> {
    struct Token {};

public:
    static constexpr std::size_t maximumPinnedProcesses = 64;
    static constexpr std::size_t threadStackBytes = 1 << 20;

    // Never throws: a relay that cannot start comes back already failed.
    static std::shared_ptr<MeetChromeRelay> start(std::shared_ptr<MeetChromeRelayChild> child, std::string challenge,
                                                  std::vector<ValidatedChromeNativeClient> clients,
                                                  std::function<std::int64_t()> now, double readinessTimeout,
                                                  double shutdownSeconds, std::function<bool()> authenticate);

    MeetChromeRelay(Token, std::shared_ptr<MeetChromeRelayChild> child, std::string challenge,
                    std::vector<ValidatedChromeNativeClient> clients, std::function<std::int64_t()> now,
                    double shutdownSeconds, std::function<bool()> authenticate);

    MeetingSurface surface() const override { return MeetingSurface::meetChrome; }
    MeetingObservation observe() override ORVANE_EXCLUDES(lock_);

    bool isReady() ORVANE_EXCLUDES(lock_);
    // Returns once ready (even if stopped since); throws CalendarError when
    // the relay stopped first.
    void waitReady() ORVANE_EXCLUDES(lock_);
    // Ends the relay as a failure does.
    void dispose();
    bool isClosed() ORVANE_EXCLUDES(lock_);

private:
    void begin(double readinessTimeout);
    void receive(std::string_view chunk) ORVANE_EXCLUDES(lock_);
    void acceptReady(const JSValue& value) ORVANE_EXCLUDES(lock_);
    void accept(const JSValue& value) ORVANE_EXCLUDES(lock_);
    void fail() noexcept ORVANE_EXCLUDES(lock_);
    void startShutdown();

    // Under its implementation's lock, unannotated: the pointer never changes, and every MeetChromeRelayChild locks
    // itself.
    const std::shared_ptr<MeetChromeRelayChild> child_;
    // Under its own lock, unannotated: a MeetChromeNativeBridge locks itself.
    MeetChromeNativeBridge bridge_;
    const std::function<bool()> authenticateChild_;
    const std::function<std::int64_t()> now_;
    // Under the child's output thread, unannotated: only that thread feeds it.
    ChromeNativeMessageDecoder decoder_{16384};
    const double shutdownSeconds_;
    // Shared with the shutdown thread, which may outlive the relay.
    // Under its own lock, unannotated: the pointer never changes, and the Locked<bool> it points to locks itself.
    const std::shared_ptr<Locked<bool>> childExited_ = std::make_shared<Locked<bool>>(false);

    Mutex lock_;
    std::condition_variable changed_;
    const std::string challenge_;
    std::optional<std::string> sessionId_ ORVANE_GUARDED_BY(lock_);
    bool readied_ ORVANE_GUARDED_BY(lock_) = false;
    std::int64_t sequence_ ORVANE_GUARDED_BY(lock_) = 0;
    bool closed_ ORVANE_GUARDED_BY(lock_) = false;
    bool stopped_ ORVANE_GUARDED_BY(lock_) = false;
    std::map<std::int64_t, VerifiedChromeNativeSession> identities_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
