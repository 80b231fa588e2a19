/*
 * Connects the generation wire methods to four providers and runs each call on threads kept per
 * method. Params are checked before a provider sees them. A cancellable call also registers a
 * token under its request id before its thread starts, so the worker, generation.cancel and
 * shutdown all meet in one locked map of running calls. A cancel that arrives ahead of its request
 * is remembered and applied when the request registers.
 */
#include "CoreDomain/Generation/GenerationProvidersHandler.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/Generated/Generation.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

namespace generation_handler_detail {

constexpr const char* kInvalid = "Invalid generation request.";
// 2^53 - 1, the largest value up to which a double tells every integer from its neighbours.
constexpr double kMaximumSafeInteger = 9007199254740991.0;

// The constructor creates one CallThreads per name listed here. A method added to the table needs
// its name here too: threads() looks it up with at(), which throws for an absent name, and the
// call would then answer with that failure instead of running.
const std::vector<std::string>& methodNames() {
    static const std::vector<std::string> names{"customAi.listModels",
                                                "customAi.generate",
                                                "apple.status",
                                                "apple.generate",
                                                "codex.status",
                                                "codex.listModels",
                                                "codex.connect",
                                                "codex.cancelConnection",
                                                "codex.authorizationFailed",
                                                "codex.generate",
                                                "codex.stopWork",
                                                "claude.status",
                                                "claude.connect",
                                                "claude.cancelConnection",
                                                "claude.generate",
                                                "claude.stopWork",
                                                "generation.cancel"};
    return names;
}

// An absent or non-string id reads as empty. The cancel method reads the id before it checks the
// params, so this has to cope with params of the wrong shape.
std::string requestIdOf(const JSValue& params) {
    const JSValue* value = params["requestId"];
    return value != nullptr && value->string() != nullptr ? *value->string() : std::string();
}

// The on-device provider's own cancellation becomes the wire message.
template <typename Body>
JSValue appleCall(Body&& body) {
    // Translates the Cancelled type alone; any other exception passes through unchanged to whoever
    // runs the call.
    try {
        return body();
    } catch (const AppleBriefProvider::Cancelled&) {
        throw GenerationProviderError("The Apple brief request was cancelled.");
    }
}

JSValue keyed(const char* key, JSValue value) { return JSValue(JSObject{{key, std::move(value)}}); }
JSValue empty() { return JSValue(JSObject{}); }

}  // namespace generation_handler_detail

using namespace generation_handler_detail;

// The initialisers read environment_, not the moved-from parameter, so environment_ has to be
// declared before the providers: members are initialised in declaration order. The sign-in
// callback keeps a reference to output, which must outlive every use of that callback.
GenerationProvidersHandler::GenerationProvidersHandler(GenerationEnvironment environment, CoreOutput& output)
    : environment_(std::move(environment)),
      codex(std::make_shared<CodexConnection>(
          environment_.settingsDirectory, *environment_.fileSystem, *environment_.launcher, environment_.codexHost,
          [&output](const std::string& url, std::int64_t attempt) {
              try {
                  output.send(
                      CoreNotification{"codex.authorizationUrl", CodexAuthorizationUrl(url, attempt).encoded()});
              } catch (...) {
                  // The sign-in goes on; the shell may still open the page itself.
              }
          })),
      customAI(std::make_shared<CustomAIProvider>(environment_.http,
                                                  CustomAIProvider::Limits{modelListSeconds, generationSeconds})),
      apple(std::make_shared<AppleBriefProvider>(
          AppleBriefProvider{environment_.briefsExecutable, environment_.briefsPlatform, environment_.runner,
                             environment_.processEnvironment, environment_.fileSystem})),
      claude(std::make_shared<ClaudeConnection>(environment_.settingsDirectory, *environment_.fileSystem,
                                                *environment_.launcher, environment_.claudeHost)) {
    // The map is filled here and only read afterwards, which is why threads() can search it
    // without the lock.
    for (const auto& name : methodNames()) {
        threads_.emplace(name, std::make_unique<CallThreads>("orvane.generation." + name, callStackBytes));
    }
}

GenerationProvidersHandler::~GenerationProvidersHandler() {
    // Unbounded: the calls use this handler, which only a test frees; the process never does.
    for (auto& [name, threads] : threads_) threads->joinAll();
}

CallThreads& GenerationProvidersHandler::threads(const std::string& method) { return *threads_.at(method); }

// An empty definition marks a method without params: null and {} pass, {"a":1} does not. With a
// named definition the params must be an object that the schema accepts. The converted value is
// written to wire only in that second case and only on success, so a caller must not read it
// otherwise.
bool GenerationProvidersHandler::passes(const JSValue& params, const std::string& definition, JSONValue* wire) const {
    if (definition.empty()) return params.isNull() || (params.object() != nullptr && params.object()->empty());
    if (params.object() == nullptr) return false;
    JSONValue converted = JSONValue::from(params);
    if (!schemas_.accepts(converted, definition)) return false;
    if (wire) *wire = std::move(converted);
    return true;
}

CoreMethod GenerationProvidersHandler::plain(const std::string& name, const std::string& definition, Work work) {
    return checkedPlain(name, definition,
                        [work = std::move(work)](const JSONValue&, const JSValue& params) { return work(params); });
}

template <class Request>
CoreMethod GenerationProvidersHandler::plain(const std::string& name, const std::string& definition,
                                             std::function<JSValue(const Request& request)> work) {
    // Decoding follows the schema check, so it sees an accepted value. The wire value is filled
    // only for a non-empty definition; a typed request therefore needs a named one.
    return checkedPlain(name, definition, [work = std::move(work)](const JSONValue& wire, const JSValue&) {
        return work(Request::decode(wire));
    });
}

// Common path of both plain forms. There is no request id to register, so even the params check
// can wait for the worker thread, and generation.cancel has no token through which to reach the
// call.
CoreMethod GenerationProvidersHandler::checkedPlain(const std::string& name, const std::string& definition,
                                                    CheckedWork work) {
    return CoreMethod::ordered(
        name, [this, name, definition, work = std::move(work)](JSValue params, std::shared_ptr<CoreReply> reply) {
            try {
                threads(name).start([this, definition, work, params = std::move(params), reply] {
                    reply->answer([&] {
                        JSONValue wire;
                        if (!passes(params, definition, &wire)) throw GenerationProviderError(kInvalid);
                        // Params sent as null become an empty object, so the work is handed an
                        // object in either case.
                        return CoreMethodResult(work(wire, params.object() != nullptr ? params : empty()));
                    });
                });
            } catch (...) {
                // Reached when the threads could not be found or started. The closure holds a copy
                // of reply, so this one is still there to carry the failure.
                reply->fail(std::current_exception());
            }
        });
}

// Both checks and the registration share one lock hold with shutdown's flag: a call is either in
// the map when shutdown collects the tokens, or refused here. A token cancelled early is still
// registered and its work still runs, leaving the provider to report the cancellation.
std::shared_ptr<GenerationCancellation> GenerationProvidersHandler::begin(const std::string& requestId) {
    MutexLock guard(lock_);
    if (closed_) throw GenerationProviderError("Orvane core is shutting down.");
    // One id maps to one token. A second call under a running id could not be cancelled on its
    // own, and the first to end would remove the entry of both.
    if (running_.count(requestId) > 0) throw GenerationProviderError(kInvalid);
    auto token = std::make_shared<GenerationCancellation>();
    // No stop action is registered yet, so this runs nothing under the lock.
    if (early_.takeOne(requestId)) token->cancel();
    running_.emplace(requestId, token);
    return token;
}

void GenerationProvidersHandler::end(const std::string& requestId) {
    MutexLock guard(lock_);
    running_.erase(requestId);
}

// Works in two stages: the ordered body checks and registers, then a worker runs the provider and
// answers. Once begin has succeeded, each path out must call end, or the id stays taken and later
// requests that use it are refused.
CoreMethod GenerationProvidersHandler::cancellable(const std::string& name, const std::string& definition,
                                                   CancellableWork work) {
    return CoreMethod::ordered(
        name, [this, name, definition, work = std::move(work)](JSValue params, std::shared_ptr<CoreReply> reply) {
            // Checked and registered before the body returns, so a cancel read
            // after this request always finds the call.
            std::string requestId;
            std::shared_ptr<GenerationCancellation> token;
            try {
                if (!passes(params, definition)) throw GenerationProviderError(kInvalid);
                requestId = requestIdOf(params);
                // A cancel could never name a longer id.
                if (!RememberedKeys::fits(requestId)) throw GenerationProviderError(kInvalid);
                token = begin(requestId);
            } catch (...) {
                // Nothing was registered on this path, so end must not run: for a duplicate id it
                // would erase the entry of the call already running.
                reply->fail(std::current_exception());
                return;
            }
            try {
                threads(name).start([this, work, params, token, requestId, reply] {
                    std::variant<JSValue, std::exception_ptr> outcome;
                    try {
                        outcome = work(params, token);
                    } catch (...) {
                        outcome = std::current_exception();
                    }
                    // Released before the answer goes out, so a client that reuses the id as soon
                    // as it reads the reply is not refused as a duplicate.
                    end(requestId);
                    if (auto* error = std::get_if<std::exception_ptr>(&outcome)) {
                        reply->fail(*error);
                    } else {
                        reply->succeed(CoreMethodResult(std::move(std::get<JSValue>(outcome))));
                    }
                });
            } catch (...) {
                // The worker that would have released the id never started, so it is released
                // here.
                end(requestId);
                reply->fail(std::current_exception());
            }
        });
}

// The lookup runs in the ordered body to keep its place among the requests read. The cancelling
// itself goes to a thread, because stop actions run on whichever thread cancels and could hold up
// that body.
CoreMethod GenerationProvidersHandler::cancel() {
    return CoreMethod::ordered("generation.cancel", [this](JSValue params, std::shared_ptr<CoreReply> reply) {
        const std::string requestId = requestIdOf(params);
        if (!passes(params, "GenerationCancelRequest")) {
            reply->fail(GenerationProviderError(kInvalid));
            return;
        }
        std::shared_ptr<GenerationCancellation> token;
        // No call runs under an id over the bound, and none is kept for a
        // later call: the answer is that of an unknown id.
        if (RememberedKeys::fits(requestId)) {
            MutexLock guard(lock_);
            if (const auto found = running_.find(requestId); found != running_.end()) {
                // The shared pointer keeps the token alive should the call end and erase its entry
                // before the cancel thread runs.
                token = found->second;
            } else {
                // An id not in the map may belong to a request still to come or to a call that has
                // ended; the two look alike here, so both are remembered.
                early_.addOnce(requestId);
            }
        }
        try {
            threads("generation.cancel").start([token, reply] {
                reply->answer([&] {
                    // Known and unknown ids get the same empty answer. It does not wait for the
                    // cancelled call to end; that call sends its own reply.
                    if (token) token->cancel();
                    return CoreMethodResult(empty());
                });
            });
        } catch (...) {
            reply->fail(std::current_exception());
        }
    });
}

std::vector<CoreMethod> GenerationProvidersHandler::methods() {
    std::vector<CoreMethod> table;
    table.push_back(plain("customAi.listModels", "CustomAiModelsRequest", [this](const JSValue& params) {
        JSValue::Array models;
        // The loop keeps the returned list alive until it finishes, so each id can be moved out
        // rather than copied.
        for (auto& id : customAI->listModels(params["endpoint"], params["apiKey"])) {
            models.emplace_back(std::move(id));
        }
        return keyed("models", JSValue(std::move(models)));
    }));
    table.push_back(cancellable("customAi.generate", "CustomAiGenerateRequest",
                                [this](const JSValue& params, const std::shared_ptr<GenerationCancellation>& token) {
                                    // The config and key are passed as pointers, null when absent,
                                    // while the prepared step is taken by reference; hence the two
                                    // kinds of lookup.
                                    return keyed("result", customAI->generate(params["config"], params["apiKey"],
                                                                              params.memberOrNull("prepared"), token));
                                }));
    table.push_back(cancellable("apple.status", "GenerationStatusRequest",
                                [this](const JSValue&, const std::shared_ptr<GenerationCancellation>& token) {
                                    // Through appleCall a cancelled status check reports the same
                                    // message as a cancelled brief.
                                    return appleCall([&] { return keyed("status", apple->status(token)); });
                                }));
    table.push_back(cancellable("apple.generate", "GenerationRequest",
                                [this](const JSValue& params, const std::shared_ptr<GenerationCancellation>& token) {
                                    return appleCall([&] {
                                        return keyed("result", apple->generate(params.memberOrNull("prepared"),
                                                                               params["config"], token));
                                    });
                                }));
    table.push_back(plain("codex.status", "", [this](const JSValue&) { return keyed("status", codex->status()); }));
    table.push_back(
        plain("codex.listModels", "", [this](const JSValue&) { return keyed("models", codex->listModels()); }));
    // Carries no request id; codex.cancelConnection is the method meant to end it, and having its
    // own CallThreads it does not share those of a connect in progress.
    table.push_back(plain("codex.connect", "", [this](const JSValue&) { return keyed("status", codex->connect()); }));
    table.push_back(plain("codex.cancelConnection", "", [this](const JSValue&) {
        codex->cancelConnection();
        return empty();
    }));
    table.push_back(plain<CodexAuthorizationFailedRequest>(
        "codex.authorizationFailed", "CodexAuthorizationFailedRequest",
        [this](const CodexAuthorizationFailedRequest& request) {
            // No attempt the connection hands out comes near the edge of exact
            // integers; anything beyond is nobody's attempt and is not clamped.
            if (std::fabs(static_cast<double>(request.attempt)) <= kMaximumSafeInteger) {
                codex->authorizationFailed(request.attempt);
            }
            return empty();
        }));
    table.push_back(cancellable("codex.generate", "CodexGenerateRequest",
                                [this](const JSValue& params, const std::shared_ptr<GenerationCancellation>& token) {
                                    return keyed("result", codex->generate(params.memberOrNull("prepared"), token));
                                }));
    table.push_back(plain("codex.stopWork", "", [this](const JSValue&) {
        codex->stopWork();
        return empty();
    }));
    table.push_back(plain("claude.status", "", [this](const JSValue&) { return keyed("status", claude->status()); }));
    table.push_back(plain("claude.connect", "", [this](const JSValue&) { return keyed("status", claude->connect()); }));
    table.push_back(plain("claude.cancelConnection", "", [this](const JSValue&) {
        claude->cancelConnection();
        return empty();
    }));
    table.push_back(cancellable("claude.generate", "GenerationRequest",
                                [this](const JSValue& params, const std::shared_ptr<GenerationCancellation>& token) {
                                    // The prepared step comes first and the config second, the
                                    // reverse of the order customAI->generate takes.
                                    return keyed("result", claude->generate(params.memberOrNull("prepared"),
                                                                            params["config"], token));
                                }));
    table.push_back(plain("claude.stopWork", "", [this](const JSValue&) {
        claude->stopWork();
        return empty();
    }));
    table.push_back(cancel());
    return table;
}

// Closes the map to new calls first, then copies the tokens so they can be cancelled without the
// lock: stop actions run inside cancel, and calls that finish meanwhile need the lock in end. The
// worker threads are not joined here; the destructor does that.
void GenerationProvidersHandler::shutdown() {
    std::vector<std::shared_ptr<GenerationCancellation>> tokens;
    {
        MutexLock guard(lock_);
        closed_ = true;
        for (auto& [id, token] : running_) tokens.push_back(token);
    }
    for (auto& token : tokens) token->cancel();
    codex->dispose();
    claude->dispose();
}

}  // namespace orvane
