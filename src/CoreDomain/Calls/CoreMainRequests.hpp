#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// Questions from the core to the desktop shell. A question goes out as the
// notification "<prefix>.request" {requestId, method, params}; the owner's
// "<prefix>.respond" method hands the answer to deliver(); a question given
// up is withdrawn with "<prefix>.requestCancelled" {requestId}.
class CoreMainRequests {
public:
    // Sends one notification; may throw.
    using Send = std::function<void(std::string_view method, const JSValue& params)>;
    using MakeID = std::function<std::string()>;

    static constexpr std::string_view unanswered = "Orvane did not answer. Try again.";

    // Without makeID, request ids are new random UUIDs.
    CoreMainRequests(std::string prefix, Send send, MakeID makeID = {});
    CoreMainRequests(const CoreMainRequests&) = delete;
    CoreMainRequests& operator=(const CoreMainRequests&) = delete;

    // Asks the shell and blocks until the answer, the time-out (seconds;
    // infinite or NaN waits for ever) or close(). Gives the answer's value;
    // throws CalendarError: the shell's error text (-32000), or
    // "Orvane did not answer. Try again." (-32000) when closed, when the
    // request could not be sent or when nothing came in time.
    JSValue call(std::string_view method, JSValue params, double timeout) ORVANE_EXCLUDES(lock_);

    // An answer from "<prefix>.respond". Only a text `error` counts as an
    // error (it wins over `result`); without either the answer is null. An
    // answer for a request not waiting, or already answered, is dropped.
    void deliver(std::string_view requestId, const JSValue* result, const JSValue* error);

    // Fails every waiting call and every later one; never reopens. Returns
    // once the waiting calls have withdrawn their requests (at most a few
    // seconds), so that the withdrawals go out before the owner shuts down.
    void close();

    // Waits `seconds` (infinite or NaN: until close()), ending early at
    // close(); false once closed. For a caller that waits for something only
    // the shell can bring, which after close() never comes.
    bool pause(double seconds);

    const std::string& prefix() const noexcept { return prefix_; }
    // Requests now waiting for an answer.
    std::size_t pending();

private:
    struct Slot;

    void forget(const std::string& id) ORVANE_EXCLUDES(lock_);

    const std::string prefix_;
    const Send send_;
    const MakeID makeID_;
    Mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, std::shared_ptr<Slot>, std::less<>> pending_ ORVANE_GUARDED_BY(lock_);
    bool closed_ ORVANE_GUARDED_BY(lock_) = false;
};

}  // namespace orvane
