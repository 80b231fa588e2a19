/*
 * Runs the Codex operations by launching the app-server with a protocol object that holds the
 * conversation. A public call enters operations_, which supplies an Operation with an attempt
 * number and a cancellation token, and its body usually goes through withRuntime. That prepares a
 * runtime from the profile, makes a discovery run to learn which servers and skills exist, and
 * hands the body arguments that switch them off. The body then makes its own run with those
 * arguments, and the runtime is disposed of afterwards. Status checks turn failures into a status
 * object, while the other operations let them reach the caller.
 */
#include "CoreDomain/Generation/CodexConnection.hpp"

#include "CoreDomain/Generation/CodexExchange.hpp"
#include "CoreDomain/Generation/CodexGenerationProtocol.hpp"
#include "CoreDomain/Generation/CodexMCP.hpp"
#include "CoreDomain/Generation/CodexDataRefused.hpp"
#include "CoreDomain/Generation/CodexRuntimeError.hpp"
#include "CoreDomain/Generation/CodexSessionProbe.hpp"
#include "CoreDomain/Generation/CodexSignInProbe.hpp"
#include "CoreDomain/Generation/CodexSkills.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/ToolStatus.hpp"

namespace orvane {

namespace {

using Code = CodexTransportError::Code;

// Both caps go to CodexAppServerTransport::valid as well as to the exchange, so they must stay
// within maximumStdoutLimit and maximumStderrLimit or each run would be refused as invalid.
constexpr std::int64_t stdoutCap = 1'048'576;
constexpr std::int64_t stderrCap = 131'072;

constexpr const char* readyMessage =
    "Codex is connected. Briefs use OpenAI cloud processing and your ChatGPT allowance. Orvane checks the connection "
    "and read-only permissions before each request.";
constexpr const char* notConnectedMessage =
    "Codex is not connected to Orvane. Choose Connect Codex to sign in with ChatGPT for this app. Your normal Codex "
    "profile is separate.";
// Shown for the transport failures listed in unavailableCodes; unverifiedMessage covers failures
// that have no more precise text.
constexpr const char* setupCheckMessage =
    "Codex could not finish the setup check. Try Check Codex setup again. Your sign-in has not been reset and no "
    "transcript was sent.";
constexpr const char* unverifiedMessage =
    "Orvane could not verify the Codex connection or read-only settings. Check that the official Codex CLI is "
    "installed and the connection folder is accessible, then check again. Your sign-in has not been reset and no "
    "transcript was sent.";
constexpr const char* browserMessage =
    "Could not open official Codex sign-in in your browser. Check your default browser, then choose Connect Codex "
    "again.";
constexpr const char* serversMessage = "MCP restrictions require validated server identifiers.";
constexpr const char* noModelMessage = "Codex did not report a model for this brief.";

// The inventory marks which stage a probe belongs to. The discovery run passes none, and later
// runs pass what discovery found, which also makes the file credential store a requirement.
CodexSessionProbe::Options sessionOptions(const CodexRuntime& runtime, std::optional<CodexInventory> inventory,
                                          bool modelCatalogOnly) {
    CodexSessionProbe::Options options;
    options.cwd = runtime.directory;
    options.requireFileCredentialStore = inventory.has_value();
    options.inventory = std::move(inventory);
    options.authExpectation = CodexSessionProbe::AuthExpectation::chatgpt;
    options.modelCatalogOnly = modelCatalogOnly;
    return options;
}

}  // namespace

// Transport failures that say the check could not be finished, not that Codex is unsuitable. A
// timeout is therefore reported as "unavailable", while invalidRequest is not in the set and stays
// "incompatible".
const std::set<CodexTransportError::Code>& CodexConnection::unavailableCodes() {
    static const std::set<Code> codes{Code::cancelled,  Code::timeout,         Code::startup,  Code::input,
                                      Code::stream,     Code::unexpectedClose, Code::shutdown, Code::cleanupUnconfirmed,
                                      Code::stderrLimit};
    return codes;
}

// Uses the default limits: 30 seconds for a probe and 180 each for sign-in and a turn.
CodexConnection::CodexConnection(std::string settingsDirectory, const CoreProcessFileSystem& fileSystem,
                                 const ChildProcessLaunching& launcher, CodexHost host,
                                 OpenAuthorizationUrl openAuthorizationUrl)
    : CodexConnection(std::move(settingsDirectory), fileSystem, launcher, std::move(host),
                      std::move(openAuthorizationUrl), Timeouts()) {}

CodexConnection::CodexConnection(std::string settingsDirectory, const CoreProcessFileSystem& fileSystem,
                                 const ChildProcessLaunching& launcher, CodexHost host,
                                 OpenAuthorizationUrl openAuthorizationUrl, Timeouts timeouts)
    : profiles_(fileSystem, std::move(settingsDirectory)),
      preparer_{fileSystem, launcher, std::move(host)},
      // The launcher outlives the connection; the transport only borrows it.
      transport_{std::shared_ptr<const ChildProcessLaunching>(&launcher, [](const ChildProcessLaunching*) {})},
      openAuthorizationUrl_(std::move(openAuthorizationUrl)),
      timeouts_(timeouts) {}

JSValue CodexConnection::ready(const std::string& version, const std::string& model) {
    return JSValue::obj({{"available", JSValue(true)},
                         {"auth", JSValue("chatgpt")},
                         {"reason", JSValue("ready")},
                         {"version", JSValue(version)},
                         {"model", JSValue(model)},
                         {"message", JSValue(readyMessage)}});
}

// The version is empty when statusBody finds no auth file, because no runtime has been prepared by
// then. After a probe that reports signed out, sessionStatus passes the version it ran with.
JSValue CodexConnection::notConnected(const std::optional<std::string>& version) {
    std::optional<JSValue> shown;
    if (version) shown = JSValue(*version);
    return JSValue::obj({{"available", JSValue(false)},
                         {"auth", JSValue("signed-out")},
                         {"reason", JSValue("sign-in-required")},
                         {"message", JSValue(notConnectedMessage)},
                         {"version", shown}});
}

std::int64_t CodexConnection::attempts() { return operations_.attempts(); }

// Blocks until the exchange ends and returns the protocol object, from which the caller reads what
// the conversation established. The factory receives the write function, so the protocol is built
// only once the exchange can supply one.
template <typename Protocol, typename Factory>
std::shared_ptr<Protocol> CodexConnection::run(const CodexRuntime& runtime, const std::vector<std::string>& arguments,
                                               Operation& operation, double timeoutSeconds, Factory&& factory) {
    // A cancellation that arrived between two runs of the same operation stops here, before
    // another process is launched.
    if (operation.cancellation->isCancelled()) throw CodexTransportError(Code::cancelled, true);
    const ChildProcessRequest request{runtime.executable, arguments, runtime.directory, runtime.environment};
    // Checked on each run because the arguments grow with the inventory: a discovery run can pass
    // while the later run with many disabled servers exceeds the limits.
    if (!CodexAppServerTransport::valid(request, timeoutSeconds, stdoutCap, stderrCap)) {
        throw CodexTransportError(Code::invalidRequest, true);
    }
    CodexExchange<Protocol> exchange(transport_, operation.cancellation, stdoutCap, stderrCap);
    return exchange.run(request, timeoutSeconds, std::forward<Factory>(factory));
}

// Wraps a body in the life of one runtime. The references handed to the body are valid only until
// it returns, so nothing that outlives the body may keep them.
JSValue CodexConnection::withRuntime(const CodexProfile& profile, Operation& operation, const RuntimeBody& body) {
    // Stays outside the try block: when preparation throws there is no runtime here to dispose of.
    const std::shared_ptr<CodexRuntime> runtime = preparer_.prepare(profile, operation.cancellation);
    // Holds either the result or the failure, so that both paths meet at the single dispose call
    // below and the failure is rethrown only after it.
    std::variant<JSValue, std::exception_ptr> outcome;
    try {
        runtime->verifyBeforeTurn();
        // Discovery runs with the runtime's basic arguments and no expected inventory. Its answer
        // is needed first, since the switches below name the servers and skills it reports.
        const auto discovery = run<CodexSessionProbe>(
            *runtime, runtime->arguments, operation, timeouts_.probe, [&](CodexAppServerProtocol::Write write) {
                return std::make_shared<CodexSessionProbe>(std::move(write),
                                                           sessionOptions(*runtime, std::nullopt, false));
            });
        const CodexInventory inventory = discovery->inventory();
        std::vector<std::string> servers;
        // The ids become part of a dotted configuration key, so they are validated before being
        // joined into arguments. A refusal becomes a provider error with a readable message.
        try {
            servers = CodexMCP::validateIds(inventory.serverIds);
        } catch (const CodexDataRefused&) {
            throw GenerationProviderError(serversMessage);
        }
        std::vector<std::string> arguments = runtime->arguments;
        // A server with the id "docs" adds the two arguments "-c" and
        // "mcp_servers.docs.enabled=false".
        for (const std::string& id : servers) {
            arguments.emplace_back("-c");
            arguments.push_back("mcp_servers." + id + ".enabled=false");
        }
        for (std::string& argument : CodexSkills::disableArguments(inventory.skillPaths)) {
            arguments.push_back(std::move(argument));
        }
        outcome = body(*runtime, inventory, arguments);
    } catch (const CodexTransportError& error) {
        // The app-server may still be running in the scratch folder.
        if (!error.cleanupConfirmed()) throw;
        // Cleanup is confirmed in this branch, so the folder can be given up and the error waits
        // until after dispose. The rethrow above leaves the function without calling dispose.
        outcome = std::current_exception();
    } catch (...) {
        outcome = std::current_exception();
    }
    runtime->dispose();
    if (const auto* failure = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*failure);
    return std::get<JSValue>(std::move(outcome));
}

// Replaces whatever the store throws with one provider error. An empty result is not a failure
// here; the callers decide whether a missing profile means signed out or an error.
std::optional<CodexProfile> CodexConnection::inspectedProfile() const {
    try {
        return profiles_.inspected();
    } catch (...) {
        throw GenerationProviderError(CodexProfileStore::changedMessage);
    }
}

// Shared by the status check and the end of sign-in, so both report readiness by the same proof.
// The arguments must be those extended by withRuntime, and the inventory the one they were built
// from.
JSValue CodexConnection::sessionStatus(CodexRuntime& runtime, const CodexInventory& inventory,
                                       const std::vector<std::string>& arguments, Operation& operation) {
    // Repeated although withRuntime has already verified the runtime, because the discovery run,
    // and for connect the whole browser sign-in, took place in between.
    runtime.verifyBeforeTurn();
    const auto probe = run<CodexSessionProbe>(
        runtime, arguments, operation, timeouts_.probe, [&](CodexAppServerProtocol::Write write) {
            return std::make_shared<CodexSessionProbe>(std::move(write), sessionOptions(runtime, inventory, false));
        });
    if (probe->auth() == CodexSessionProbe::Auth::signedOut) return notConnected(runtime.version);
    // The second part of the verified session is the model name. It is read only after the
    // signed-out case has returned.
    return ready(runtime.version, probe->verifiedSession().second);
}

JSValue CodexConnection::statusBody(Operation& operation) {
    // Lives outside the try block and is filled in by the body, so a failure after that point can
    // still report which version was being checked. It stays empty when preparation or discovery
    // fails.
    std::optional<std::string> version;
    try {
        const auto profile = inspectedProfile();
        // Without an auth file the answer is known already, and no process is launched.
        if (!profile || !profile->hasAuthFile) return notConnected(std::nullopt);
        return withRuntime(
            *profile, operation,
            [&](CodexRuntime& runtime, const CodexInventory& inventory, const std::vector<std::string>& arguments) {
                version = runtime.version;
                return sessionStatus(runtime, inventory, arguments, operation);
            });
    } catch (...) {
        // These defaults hold unless a handler below recognises the failure.
        std::string reason = "incompatible";
        std::string message = unverifiedMessage;
        // Rethrows the exception being handled so that its type can be sorted here. The last,
        // empty handler keeps unknown types from escaping and leaves the defaults in place.
        try {
            throw;
        } catch (const CodexRuntimeError& error) {
            reason = ToolRuntimeError::rawValue(error.reason());
            message = error.message();
        } catch (const CodexTransportError& error) {
            if (unavailableCodes().contains(error.code())) {
                reason = "unavailable";
                message = setupCheckMessage;
            }
        } catch (...) {
        }
        return ToolStatus::unverified(version, reason, message);
    }
}

JSValue CodexConnection::status() {
    return operations_.share(static_cast<int>(Kind::check),
                             [this](Operation& operation) { return statusBody(operation); });
}

JSValue CodexConnection::listModels() {
    return operations_.run(static_cast<int>(Kind::models), [this](Operation& operation) {
        const auto profile = inspectedProfile();
        // A status check answers this same situation with a status object; here there is no list
        // to return, so it is an error.
        if (!profile || !profile->hasAuthFile) throw GenerationProviderError(notConnectedMessage);
        return withRuntime(
            *profile, operation,
            [&](CodexRuntime& runtime, const CodexInventory& inventory, const std::vector<std::string>& arguments) {
                runtime.verifyBeforeTurn();
                // The last option limits the probe to the model catalogue, and the result is read
                // through advertisedModels instead of verifiedSession.
                const auto probe = run<CodexSessionProbe>(
                    runtime, arguments, operation, timeouts_.probe, [&](CodexAppServerProtocol::Write write) {
                        return std::make_shared<CodexSessionProbe>(std::move(write),
                                                                   sessionOptions(runtime, inventory, true));
                    });
                JSValue::Array models;
                for (const auto& [model, isDefault] : probe->advertisedModels()) {
                    models.push_back(JSValue::obj({{"model", JSValue(model)}, {"isDefault", JSValue(isDefault)}}));
                }
                return JSValue(std::move(models));
            });
    });
}

// Sign-in and the final status check share one runtime and one operation, so cancelling the
// attempt reaches both.
JSValue CodexConnection::connectBody(Operation& operation) {
    const CodexProfile profile = profiles_.create();
    return withRuntime(
        profile, operation,
        [&](CodexRuntime& runtime, const CodexInventory& inventory, const std::vector<std::string>& arguments) {
            runtime.verifyBeforeTurn();
            try {
                run<CodexSignInProbe>(runtime, arguments, operation, timeouts_.signIn,
                                      [&](CodexAppServerProtocol::Write write) {
                                          return std::make_shared<CodexSignInProbe>(
                                              std::move(write), runtime.directory, inventory,
                                              CodexSessionProbe::AuthExpectation::chatgptOrSignedOut,
                                              [this, attempt = operation.attempt](const std::string& url) {
                                                  openAuthorizationUrl_(url, attempt);
                                              });
                                      });
            } catch (...) {
                // A browser failure reaches this thread as an ordinary cancellation. The recorded
                // attempt number tells it apart from a cancel by the user, which is passed on
                // unchanged.
                if (browserFailedAttempt_ == operation.attempt) throw GenerationProviderError(browserMessage);
                throw;
            }
            // The profile is read again because it may have changed while the browser was open.
            // Only its presence matters here; the session probe then determines the status.
            const auto again = inspectedProfile();
            if (!again) throw GenerationProviderError(CodexProfileStore::notConnectedMessage);
            return sessionStatus(runtime, inventory, arguments, operation);
        });
}

JSValue CodexConnection::connect() {
    return operations_.run(static_cast<int>(Kind::connect),
                           [this](Operation& operation) { return connectBody(operation); });
}

void CodexConnection::cancelConnection() { operations_.cancel(static_cast<int>(Kind::connect)); }

void CodexConnection::authorizationFailed(std::int64_t attempt) {
    // Reports for a sign-in that has ended or been replaced are dropped, so they cannot cancel a
    // newer attempt.
    const std::shared_ptr<Operation> operation = operations_.active(static_cast<int>(Kind::connect));
    if (!operation || operation->attempt != attempt) return;
    // Only ever raised, so a late report of an older attempt cannot hide a newer one's.
    std::int64_t marked = browserFailedAttempt_;
    // With 3 stored, attempt 5 raises it to 5; with 5 stored, attempt 4 skips the loop. A failed
    // exchange reloads marked, so the comparison is repeated with the current value.
    while (marked < attempt && !browserFailedAttempt_.compare_exchange_weak(marked, attempt)) {
    }
    // Must follow the marking above. Cancelling first could let connectBody catch the cancellation
    // before the number is stored and miss the browser message.
    operation->cancellation->cancel();
}

JSValue CodexConnection::generate(const JSValue& prepared,
                                  const std::shared_ptr<GenerationCancellation>& cancellation) {
    return operations_.run(
        static_cast<int>(Kind::generate),
        [&](Operation& operation) {
            if (operation.cancellation->isCancelled()) throw CodexTransportError(Code::cancelled, true);
            const auto profile = inspectedProfile();
            if (!profile) throw GenerationProviderError(CodexProfileStore::notConnectedMessage);
            return withRuntime(
                *profile, operation,
                [&](CodexRuntime& runtime, const CodexInventory& inventory, const std::vector<std::string>& arguments) {
                    runtime.verifyBeforeTurn();
                    const auto token = operation.cancellation;
                    const auto protocol = run<CodexGenerationProtocol>(
                        runtime, arguments, operation, timeouts_.turn, [&](CodexAppServerProtocol::Write write) {
                            // The callback given to the protocol repeats the cancellation and
                            // runtime checks from inside the conversation. It holds the token by
                            // value but the runtime by reference, which works because withRuntime
                            // keeps the runtime alive during the run.
                            return std::make_shared<CodexGenerationProtocol>(
                                std::move(write), runtime.directory, inventory, prepared, [token, &runtime] {
                                    if (token->isCancelled()) {
                                        throw CodexTransportError(Code::cancelled, true);
                                    }
                                    runtime.verifyBeforeTurn();
                                });
                        });
                    // A cancellation that arrives as the turn finishes still wins, and the
                    // finished result is dropped.
                    if (token->isCancelled()) throw CodexTransportError(Code::cancelled, true);
                    const auto& session = protocol->session();
                    // The result is asked for only when a session exists. No session, or a result
                    // that is not an object, ends in the same error, so the metadata below always
                    // has an object to go into.
                    JSValue result = session ? protocol->result() : JSValue();
                    if (!session || result.object() == nullptr) throw GenerationProviderError(noModelMessage);
                    result.object()->set("providerMetadata", JSValue::obj({{"model", JSValue(session->second)},
                                                                           {"version", JSValue(runtime.version)},
                                                                           {"modelSelection", "provider-selected"}}));
                    return result;
                });
        },
        cancellation);
}

void CodexConnection::stopWork() { operations_.stop(); }

void CodexConnection::dispose() { operations_.dispose(); }

}  // namespace orvane
