#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "CoreDomain/Account/AccountCancellation.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The account area's requests to the shell: "account.request" out, the
// answer back through "account.respond", "account.requestCancelled" when the
// core gives a request up. A request waits for its answer, its time-out, its
// cancellation token or the close, whichever comes first.
class AccountMainRequests {
public:
    // Writes one notification to the shell; may throw.
    using Send = std::function<void(const std::string& method, const JSValue& params)>;
    using MakeID = std::function<std::string()>;

    // The failure of one request: the shell's error text, or "unanswered"
    // when the core gave it up or could not send it. Not an RPC failure.
    struct Failure : std::exception {
        std::string message;
        explicit Failure(std::string text) : message(std::move(text)) {}
        const char* what() const noexcept override { return message.c_str(); }
        friend bool operator==(const Failure& a, const Failure& b) { return a.message == b.message; }
    };

    static constexpr double defaultSliceSeconds = 60.0;
    // As long as the other handlers' shutdowns wait for their work.
    static constexpr double defaultCloseSeconds = 15.0;

    // `sliceSeconds` bounds every single wait between two looks at the state;
    // `closeSeconds` bounds the wait of close().
    AccountMainRequests(Send send, MakeID makeID, double sliceSeconds = defaultSliceSeconds,
                        double closeSeconds = defaultCloseSeconds);
    AccountMainRequests(const AccountMainRequests&) = delete;
    AccountMainRequests& operator=(const AccountMainRequests&) = delete;

    // Blocks until the answer's value. Throws Failure, or AccountOAuthError
    // cancelled when the token was cancelled while no answer had come.
    JSValue call(const std::string& method, JSValue params, double timeoutSeconds, AccountCancellation* cancellation);
    // The shell's answer: only the first answer to a waiting request counts;
    // an error text wins over a result; neither is a JSON null result.
    void respond(const std::string& requestId, std::optional<JSValue> result, std::optional<std::string> error);
    // Gives up every waiting request; later requests fail at once. Returns
    // once every given-up request has announced it, so nothing is sent after;
    // but at the latest after `closeSeconds`, as a request may be stuck in
    // its send to a shell that stopped reading. Requests still waiting then
    // send nothing more, except a send already under way.
    void close();

private:
    struct Slot {
        std::optional<std::variant<JSValue, Failure>> answer;
    };
    struct State {
        Mutex lock;
        std::condition_variable condition;
        std::map<std::string, std::shared_ptr<Slot>> pending ORVANE_GUARDED_BY(lock);
        bool closed ORVANE_GUARDED_BY(lock) = false;
        // Set when close() stopped waiting with requests still pending.
        bool abandoned ORVANE_GUARDED_BY(lock) = false;
    };

    // send_, unless close() has given up waiting; then Failure "unanswered".
    void deliver(const std::string& method, const JSValue& params) const;

    const Send send_;
    const MakeID makeID_;
    const double sliceSeconds_;
    const double closeSeconds_;
    const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orvane
