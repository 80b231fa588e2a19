/*
 * Serves the window's account methods by calling the core's, and passes the core's account changes
 * on to the window. `entries` builds one method per row of `accountRows`, and each runs
 * `accountCall`, which retries while the core reports the account not ready and the row's time
 * lasts. Answers and change notices both go through `publicAccount`, which copies named fields
 * only, so other members of the core's data stay out of the window.
 */
#include "CoreDomain/UI/UIAccountMethods.hpp"

#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"

namespace orvane {

namespace {

// The window's name and the core's can differ: the row with "start" serves "ui.account.start" by
// calling "account.signIn". `seconds` covers the whole request, retries included.
struct AccountRow {
    const char* window;
    const char* core;
    double seconds;
};

constexpr AccountRow accountRows[] = {
    {"get", "get", 30},          {"start", "signIn", 330},          {"cancel", "cancel", 30},
    {"signOut", "signOut", 150}, {"revalidate", "revalidate", 150},
};

// Matched word for word against the core's message, so a change of wording would turn a retry into
// a failure.
constexpr std::string_view accountNotReady = "The account is not ready. Try again.";
constexpr double accountRetryDelay = 0.1;

bool isAccountNotReady(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const UIGatewayError&) {
        return false;
    } catch (const CoreRPCFailure& failure) {
        return failure.rpcCode() == -32000 && failure.message() == accountNotReady;
    } catch (...) {
        return false;
    }
}

JSValue accountCall(UIGatewayHandler& gateway, const JSValue& params, const std::string& method, double seconds) {
    UIGatewayHandler::emptyParams(params, UIAccountMethods::invalidCount);
    // One deadline for all attempts: with 30 seconds, an attempt starting 12 seconds in is given
    // the 18 that remain.
    const std::int64_t deadline = gateway.clock() + static_cast<std::int64_t>(seconds * 1000);
    for (;;) {
        const double remaining = static_cast<double>(deadline - gateway.clock()) / 1000;
        if (remaining <= 0) throw UIGatewayError(UIAccountMethods::failed);
        try {
            const JSValue answer = gateway.call(method, JSValue(JSObject()), remaining);
            if (auto view = UIAccountMethods::publicAccount(answer)) return *view;
            throw UIGatewayError(UIAccountMethods::failed);
        } catch (const UIGatewayError&) {
            throw;
        } catch (...) {
            if (!isAccountNotReady(std::current_exception())) throw UIGatewayError(UIAccountMethods::failed);
        }
        // Gives up when the pause would use up what is left: with 80 ms remaining, a 100 ms pause
        // would pass the deadline.
        if (static_cast<double>(deadline - gateway.clock()) / 1000 <= accountRetryDelay)
            throw UIGatewayError(UIAccountMethods::failed);
        // Only the shell's "account.open" makes the account ready; once the
        // gateway shuts down none can come, so the budget is as good as spent.
        if (!gateway.pause(accountRetryDelay)) throw UIGatewayError(UIAccountMethods::failed);
    }
}

}  // namespace

std::vector<CoreMethod> UIAccountMethods::entries(UIGatewayHandler& gateway) {
    std::vector<CoreMethod> table;
    for (const AccountRow& row : accountRows) {
        // The handler is held by pointer, so it must outlive the table; the method name and
        // seconds are copied into the closure.
        table.push_back(gateway.method(
            std::string("ui.account.") + row.window,
            [owner = &gateway, method = std::string("account.") + row.core,
             seconds = row.seconds](const JSValue& params) { return accountCall(*owner, params, method, seconds); }));
    }
    return table;
}

// Strict on what identifies the account, lenient on the rest: a missing text `status`, or a user
// without a text `id`, gives nothing, while an `error`, `name` or `email` that is not text becomes
// null.
std::optional<JSValue> UIAccountMethods::publicAccount(const JSValue& answer) {
    const JSObject* object = answer.object();
    if (object == nullptr || object->empty()) return std::nullopt;
    const JSValue* status = object->get("status");
    if (status == nullptr || status->string() == nullptr) return std::nullopt;
    const JSValue* error = object->get("error");
    JSValue user;
    if (const JSValue* given = object->get("user"); given != nullptr && !given->isNull()) {
        const JSValue* id = (*given)["id"];
        if (id == nullptr || id->string() == nullptr) return std::nullopt;
        const JSValue* name = (*given)["name"];
        const JSValue* email = (*given)["email"];
        user = JSValue::obj({{"id", *id},
                             {"name", name != nullptr && name->string() != nullptr ? *name : JSValue()},
                             {"email", email != nullptr && email->string() != nullptr ? *email : JSValue()}});
    }
    return JSValue::obj({{"status", *status},
                         {"error", error != nullptr && error->string() != nullptr ? *error : JSValue()},
                         {"user", std::move(user)}});
}

// True means the notice was an account change, even if its snapshot was absent or unusable and
// nothing was sent.
bool UIAccountMethods::heard(UIGatewayHandler& gateway, const std::string& method, const JSObject& params) {
    if (method != "account.changed") return false;
    if (const JSValue* snapshot = params.get("snapshot")) {
        if (auto view = publicAccount(*snapshot))
            gateway.send("ui.account.changed", JSValue::obj({{"snapshot", *view}}));
    }
    return true;
}

}  // namespace orvane
