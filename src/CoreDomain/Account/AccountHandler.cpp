/*
 * Answers the account methods of the core. account.open builds an AccountService from a
 * configuration, a store and a transport and puts it in service_; the service methods then act on
 * it, and before that they fail as not ready. service_ is read and replaced only under lock_,
 * while the work on the service happens outside it. Questions that need an answer from the other
 * side go out as notifications through requests_, and account.respond brings the answers back in.
 * Snapshots that are ready are answered on the calling thread, the others on a thread of calls_.
 */
#include "CoreDomain/Account/AccountHandler.hpp"

#include <utility>

#include "CoreDomain/Account/AccountConfiguration.hpp"
#include "CoreDomain/Account/AccountOAuth.hpp"
#include "CoreDomain/Account/AccountStorage.hpp"
#include "CoreDomain/Account/MainStandInOAuth.hpp"
#include "CoreDomain/Account/SealedAccountEncryption.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Work/CallThreads.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/Generated/Account.hpp"

namespace orvane {

namespace account_handler_detail {

AccountHandlerError invalidParams() { return AccountHandlerError("Invalid params.", -32602); }

CoreMethodResult snapshotResult(const AccountSnapshot& snapshot) { return CoreMethodResult(snapshot.json()); }

}  // namespace account_handler_detail

AccountHandler::AccountHandler(AccountEnvironment environment, CoreOutput& output)
    : AccountHandler(std::move(environment), output, productionOpenTimeoutSeconds, makeUUID) {}

AccountHandler::AccountHandler(AccountEnvironment environment, CoreOutput& output, double openTimeoutSeconds,
                               std::function<std::string()> makeID)
    : environment_(std::move(environment)),
      output_(output),
      schemas_(),
      requests_(std::make_shared<AccountMainRequests>(
          [&output](const std::string& method, const JSValue& params) {
              // output is held by reference, so it must outlive this handler and anything else
              // that keeps requests_ alive.
              output.send(CoreNotification{method, JSONValue::from(params)});
          },
          std::move(makeID))),
      openTimeout_(openTimeoutSeconds),
      calls_(std::make_shared<CallThreads>("orvane.account.call", callStackBytes)) {}

// After an explicit shutdown() the second one finds no service to dispose and only closes
// requests_ again.
AccountHandler::~AccountHandler() {
    // A handler dropped without a shutdown still stops its service first.
    shutdown();
    // Unbounded: the calls use this handler, which only a test frees; the process never does.
    calls_->joinAll();
}

// A send that throws is swallowed so that the failure does not travel back into the service that
// reported the change. The notification is then lost, but account.get still gives the current
// snapshot.
void AccountHandler::publish(const AccountSnapshot& snapshot) {
    try {
        output_.send(
            CoreNotification{"account.changed", JSONValue::from(JSValue(JSObject{{"snapshot", snapshot.json()}}))});
    } catch (...) {
    }
}

// Wraps a service call as a method without parameters. body runs before the method returns; only
// the wait for an unfinished answer moves to a call thread, so the caller is not held up by it.
CoreMethod AccountHandler::serviceMethod(std::string name, Body body) {
    return CoreMethod::ordered(
        std::move(name), [this, body = std::move(body)](JSValue params, std::shared_ptr<CoreReply> reply) {
            // The parameters must be an object and empty: {} passes, a missing object or {"x": 1}
            // does not.
            if (params.object() == nullptr || !params.object()->empty()) {
                reply->fail(account_handler_detail::invalidParams());
                return;
            }
            std::shared_ptr<AccountService> service;
            {
                MutexLock guard(lock_);
                // The copy keeps the service alive for this call even if open() or shutdown()
                // takes it out of service_ meanwhile, and lets the lock go before body runs.
                service = service_;
            }
            if (!service) {
                reply->fail(AccountHandlerError("The account is not ready. Try again.", -32000));
                return;
            }
            try {
                AccountService::Entry entry = body(*service);
                if (entry.isNow()) {
                    reply->succeed(account_handler_detail::snapshotResult(entry.answer()));
                    return;
                }
                // reply is copied, not moved, so the catch below can still fail it when the thread
                // cannot be started.
                calls_->start([entry = std::move(entry), reply] {
                    reply->answer([&] { return account_handler_detail::snapshotResult(entry.answer()); });
                });
            } catch (...) {
                reply->fail(std::current_exception());
            }
        });
}

// Each method captures this, so the handler must outlive the list and whoever holds it.
std::vector<CoreMethod> AccountHandler::methods() {
    using Entry = AccountService::Entry;
    return {
        CoreMethod::ordered("account.open",
                            [this](JSValue params, std::shared_ptr<CoreReply> reply) { open(params, reply); }),
        serviceMethod("account.get", [](AccountService& service) { return Entry::now(service.get()); }),
        serviceMethod("account.signIn", [](AccountService& service) { return service.enterStart(); }),
        serviceMethod("account.cancel", [](AccountService& service) { return Entry::now(service.cancel()); }),
        serviceMethod("account.revalidate", [](AccountService& service) { return service.enterRevalidate(); }),
        serviceMethod("account.signOut", [](AccountService& service) { return service.enterSignOut(); }),
        CoreMethod::ordered("account.respond",
                            [this](JSValue params, std::shared_ptr<CoreReply> reply) { respond(params, reply); }),
    };
}

// The schema check comes before the decoding, so decode() sees only values of the expected shape.
// The definition must name the schema of Request; the compiler does not check that the two belong
// together.
template <class Request>
std::optional<Request> AccountHandler::decoded(const JSValue& params, const char* definition) const {
    if (params.object() == nullptr) return std::nullopt;
    const JSONValue wire = JSONValue::from(params);
    if (!schemas_.accepts(wire, definition)) return std::nullopt;
    return Request::decode(wire);
}

void AccountHandler::open(const JSValue& params, const std::shared_ptr<CoreReply>& reply) {
    const std::optional<AccountOpenRequest> request = decoded<AccountOpenRequest>(params, "AccountOpenRequest");
    if (!request) {
        reply->fail(account_handler_detail::invalidParams());
        return;
    }
    // Whatever can throw while the service is built does so before service_ is touched, so a
    // failed open leaves the earlier service in place and working.
    try {
        std::shared_ptr<AccountOAuthTransport> transport = std::make_shared<AccountOAuth>(
            environment_.http, environment_.loopback, environment_.now, requestTimeoutSeconds, signInTimeoutSeconds);
        // Stays empty when the request is neither of the two kinds below, and also when the
        // development file is refused. That is not an error here: the service is made without a
        // configuration and open still succeeds.
        std::optional<AccountConfig> config;
        if (const AccountOpenRequestValue1* development = request->value1()) {
            // Tested before the workspace is used, so a core without the flag never reads the
            // file.
            if (!environment_.development) {
                reply->fail(AccountHandlerError("A development account needs a development core.", -32602));
                return;
            }
            config = AccountConfiguration::readDevelopment(development->workspace, *environment_.fileSystem);
        } else if (const AccountOpenRequestValue3* standInRequest = request->value3()) {
            if (!environment_.standIns) {
                reply->fail(AccountHandlerError("A stand-in account needs a QA core.", -32602));
                return;
            }
            AccountConfig standIn;
            standIn.issuer = standInRequest->config.issuer;
            standIn.clientId = standInRequest->config.clientId;
            standIn.scopes = standInRequest->config.scopes;
            config = std::move(standIn);
            transport = std::make_shared<MainStandInOAuth>(requests_);
        }
        // Not absolute: AccountStorageError, answered as the generic failure.
        auto store =
            std::make_shared<AccountStorage>(environment_.settingsDirectory + "/account", environment_.fileSystem,
                                             std::make_shared<SealedAccountEncryption>(environment_.sealer));
        const double openTimeout = openTimeout_;
        // The weak pointer keeps the service from extending the life of the request channel. Once
        // the channel is gone, opening a URL fails as "unanswered". The timeout is copied so that
        // the lambda does not need this.
        AccountService::Open openURL = [requests = std::weak_ptr(requests_), openTimeout](const std::string& url) {
            const std::shared_ptr<AccountMainRequests> channel = requests.lock();
            if (!channel) throw AccountMainRequests::Failure("unanswered");
            channel->call("open", JSValue(JSObject{{"url", JSValue(url)}}), openTimeout, nullptr);
        };
        // The last argument captures this without owning it, so the service must have stopped
        // publishing before the handler is freed; the destructor disposes it first.
        const std::shared_ptr<AccountService> service = AccountService::make(
            std::move(config), std::move(store), std::move(transport), std::move(openURL), environment_.now,
            revokeTimeoutSeconds, [this](const AccountSnapshot& snapshot) { publish(snapshot); });
        std::shared_ptr<AccountService> previous;
        {
            MutexLock guard(lock_);
            // The new service is in place before the old one is disposed, so other methods find
            // one or the other and never a gap. Disposing after the block keeps them from waiting
            // on lock_ meanwhile.
            previous = std::exchange(service_, service);
        }
        if (previous) previous->dispose();
        // Uses the local pointer, since service_ may already hold the service of a later open.
        reply->succeed(account_handler_detail::snapshotResult(service->get()));
    } catch (...) {
        reply->fail(std::current_exception());
    }
}

void AccountHandler::respond(const JSValue& params, const std::shared_ptr<CoreReply>& reply) {
    std::optional<AccountRespondRequest> request = decoded<AccountRespondRequest>(params, "AccountRespondRequest");
    if (!request) {
        reply->fail(account_handler_detail::invalidParams());
        return;
    }
    // The result goes on as it came, its members in their order.
    const JSValue* result = params["result"];
    requests_->respond(request->requestId, result != nullptr ? std::optional<JSValue>(*result) : std::nullopt,
                       request->error.optional());
    // The reply is an empty object and does not tell whether a request was waiting under that id.
    reply->succeed(CoreMethodResult(JSValue(JSObject{})));
}

void AccountHandler::shutdown() {
    std::shared_ptr<AccountService> service;
    {
        MutexLock guard(lock_);
        // Taking the pointer out under the lock means that of two shutdowns at once only one
        // disposes the service. From here on the service methods answer that the account is not
        // ready.
        service = std::exchange(service_, nullptr);
    }
    if (service) service->dispose();
    requests_->close();
}

}  // namespace orvane
