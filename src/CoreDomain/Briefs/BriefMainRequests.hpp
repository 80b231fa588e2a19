#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "CoreDomain/Generation/GenerationCancellation.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Work/WorkClock.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The channel through which brief jobs ask the desktop shell: a call sends
// "briefJobs.request" and blocks until the shell answers (through answer()),
// the time-out passes, the caller's token is cancelled or the channel
// closes. A call that ends without an answer tells the shell with
// "briefJobs.requestCancelled". The answer must come on another thread.
class BriefMainRequests {
public:
    static constexpr const char* shuttingDownMessage = "Orvane core is shutting down.";
    // A waiter looks again at least this often, broadcast or not.
    static constexpr double wakeSeconds = 60;

    // Emits one notification (method, params); a throw counts as not sent.
    using Send = std::function<void(const std::string& method, const JSValue& params)>;

    BriefMainRequests(Send send, std::function<std::string()> makeID,
                      std::shared_ptr<const WorkClock> clock = WorkClock::system());
    BriefMainRequests(const BriefMainRequests&) = delete;
    BriefMainRequests& operator=(const BriefMainRequests&) = delete;

    // The value the shell answered. Throws GenerationProviderError (the
    // shell's failure, `failed` when unsent or timed out, or the shut-down
    // message) or MeetingBriefAborted. The token may be null.
    JSValue call(const std::string& root, const std::string& method, const JSValue& params,
                 const std::shared_ptr<GenerationCancellation>& cancellation, double timeoutSeconds,
                 const std::string& failed);

    // The shell's answer to one request: a failure when `error` is given,
    // else `result` (JSON null when absent). Unknown, finished or already
    // answered ids are ignored.
    void answer(const std::string& requestId, const JSValue* result, const std::optional<std::string>& error);

    // Ends every waiting call and refuses new ones, for good. Returns once
    // the waiting calls have withdrawn their requests (at most 5 seconds).
    void close();

    // Requests still waiting for their answer.
    std::size_t pendingCount() const;

private:
    struct Slot {
        std::optional<std::variant<JSValue, GenerationProviderError>> answer;
    };

    const Send send_;
    const std::function<std::string()> makeID_;
    const std::shared_ptr<const WorkClock> clock_;
    mutable Mutex mutex_;
    std::condition_variable condition_;
    std::map<std::string, std::shared_ptr<Slot>> pending_ ORVANE_GUARDED_BY(mutex_);
    bool closed_ ORVANE_GUARDED_BY(mutex_) = false;
};

}  // namespace orvane
