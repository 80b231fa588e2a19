/*
 * Answers the renderer's generation calls by turning each into in-process calls against the open
 * library and checking the shape of what comes back. A typical call unwraps the inner request,
 * reads the open root, may take a generation lease, forwards the request with that root and hands
 * on one member of the answer. Generating and cancelling share a counter on the gateway, under its
 * lock, so a cancel also reaches a generation that has not queued its job yet. Checking settings
 * and choosing a target are pure functions of the request and work with no library open.
 */
#include "CoreDomain/UI/UIGenerationMethods.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/LocalGenerationConfig.hpp"
#include "CoreDomain/MeetingViews/MeetingReadingRules.hpp"
#include "CoreDomain/Threads/CoreForeground.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/UI/UIWorkLease.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace generation_methods {

using Gateway = UIGatewayHandler;
using Self = UIGenerationMethods;
using Request = UIGenerationMethods::BriefCall::Request;

// The size counts too: briefTarget refuses a "connected" list longer than this array.
constexpr std::array<std::string_view, 4> targets{"apple-foundation-models", "claude-cli", "codex-cli",
                                                  "local-openai-compatible"};

bool isTarget(const JSValue& value) {
    return value.string() != nullptr && std::find(targets.begin(), targets.end(), *value.string()) != targets.end();
}

// A well-formed inner request is refused here and malformed params inside innerRequest, both with
// the same sentence.
void noInner(const JSValue& params) {
    if (UIGatewayHandler::innerRequest(params, Self::invalidRequest)) throw UIGatewayError(Self::invalidRequest);
}

// Returns a copy, so the library may close or change right after; work that must not run against a
// stale root goes through briefs() with a lease.
std::string openRoot(Gateway& gateway) {
    std::optional<std::string> root = gateway.openRoot();
    if (!root) throw UIGatewayError(Self::queueClosed);
    return *root;
}

// The body against the open root; leased, under a shared generation lease
// taken before the root is read again.
JSValue briefs(Gateway& gateway, bool leased, const std::function<JSValue(const std::string&)>& body) {
    const std::string root = openRoot(gateway);
    if (!leased) return body(root);
    // Held until the body has returned or thrown, so a long call inside the body keeps the lease
    // just as long.
    const UIWorkLease lease = UIWorkLease::take<UIGatewayError>(*gateway.work, AudioWork::Kind::generation);
    // An empty optional never equals a string, so a library that closed and one replaced by
    // another while the lease was being taken are refused alike.
    if (gateway.openRoot() != root) throw UIGatewayError(Self::queueClosed);
    return body(root);
}

// An in-process call whose result must be an object; a -32000 failure keeps
// its message cut to 1,000 characters, anything else is the generic failure.
JSValue objectCall(Gateway& gateway, std::string_view method, JSObject params, double timeout) {
    JSValue result = gateway.call(method, JSValue(std::move(params)), timeout, Gateway::longCut, Self::failed);
    if (result.object() == nullptr) throw UIGatewayError(Self::failed);
    return result;
}

// The reference points into `result`, so the caller has to keep that value alive or copy the
// member.
const JSValue& objectMember(const JSValue& result, std::string_view key) {
    const JSValue* member = result[key];
    if (member == nullptr || member->object() == nullptr) throw UIGatewayError(Self::failed);
    return *member;
}

// Passes when cloud providers are on; throws otherwise.
void cloudGate(Gateway& gateway, const std::string& root) {
    const JSValue result = objectCall(gateway, "briefJobs.capabilities", JSObject{{"root", JSValue(root)}}, 120);
    const JSValue* enabled = result["cloudProvidersEnabled"];
    // A missing key counts as off, the same as false.
    if (enabled == nullptr || enabled->boolean() != true) throw UIGatewayError(Self::cloudOff);
}

CoreMethod tableEntry(Gateway& gateway, const Self::BriefCall& row) {
    Gateway* g = &gateway;
    // The closure outlives this function yet holds `row` by reference. That works because
    // briefCalls() returns a static array; a row from a temporary would dangle.
    return gateway.method("ui.generation." + std::string(row.api), [g, &row](const JSValue& params) {
        const std::optional<JSValue> inner = UIGatewayHandler::innerRequest(params, Self::invalidRequest);
        // Only the surplus request is refused here. When a row takes a request and none came, the
        // callee simply gets the root alone.
        if (inner && row.request == Request::none) throw UIGatewayError(Self::invalidRequest);
        return briefs(*g, row.leased, [&](const std::string& root) {
            JSObject forwarded;
            // The renderer's value is nested under its own key, so a "root" inside it cannot
            // replace the gateway's. For example, saveBriefPreferences forwards {"preferences": …,
            // "root": …} and enqueue forwards {"request": …, "root": …}.
            if (inner) forwarded.set(row.request == Request::preferences ? "preferences" : "request", *inner);
            forwarded.set("root", JSValue(root));
            // The test of a connection only waits on the server it names.
            std::optional<CoreForeground::Aside> waiting;
            if (row.api == "testConnection") waiting.emplace();
            JSValue answer = objectCall(*g, row.method, std::move(forwarded), row.timeout);
            // Ends the aside before the answer is shaped. If the call throws, this line is skipped
            // and the optional's destructor ends it instead.
            waiting.reset();
            return Self::briefAnswer(row, answer);
        });
    });
}

// `target` is kept as a view in a closure that outlives this call, so it must name text with
// static lifetime, such as the literals entries() passes.
CoreMethod status(Gateway& gateway, std::string api, std::string_view target) {
    Gateway* g = &gateway;
    return gateway.method("ui.generation." + api, [g, target](const JSValue& params) {
        noInner(params);
        return briefs(*g, true, [&](const std::string& root) {
            const JSValue result = objectCall(*g, "briefJobs.status",
                                              JSObject{{"targetId", JSValue(target)}, {"root", JSValue(root)}}, 300);
            // The lambda's deduced return type is a value, so the member is copied before `result`
            // is destroyed. Declaring a reference return here would leave it dangling.
            return objectMember(result, "status");
        });
    });
}

CoreMethod connect(Gateway& gateway, std::string api, std::string prefix, const char* failure) {
    Gateway* g = &gateway;
    return gateway.method("ui.generation." + api, [g, prefix, failure](const JSValue& params) {
        noInner(params);
        return briefs(*g, true, [&](const std::string& root) {
            // Runs before the provider is contacted, so no sign-in starts while cloud providers
            // are off.
            cloudGate(*g, root);
            // The inner lambda limits the aside to the sign-in call; the gate before it and the
            // check after it count as ordinary work.
            const JSValue result = [&] {
                // Waits on the person signing in and on the provider's server.
                const CoreForeground::Aside waiting;
                // Goes to the gateway directly because objectCall would word unexpected failures
                // with its own generic sentence instead of `failure`. The generation lease stays
                // held meanwhile, for up to 600 seconds.
                return g->call(prefix + ".connect", JSValue(JSObject()), 600, Gateway::longCut, failure);
            }();
            const JSValue* found = result["status"];
            if (found == nullptr || found->object() == nullptr) throw UIGatewayError(failure);
            return *found;
        });
    });
}

CoreMethod cancelConnection(Gateway& gateway, std::string api, std::string prefix) {
    Gateway* g = &gateway;
    return gateway.method("ui.generation." + api, [g, prefix](const JSValue& params) {
        noInner(params);
        // Takes no lease, and stands outside the try blocks: a closed library is still reported,
        // while the later failures are swallowed.
        const std::string root = openRoot(*g);
        try {
            cloudGate(*g, root);
        } catch (...) {
            // Cloud providers being off and a failed capability call end the same way: no cancel
            // is sent and the renderer sees no error.
            return JSValue();
        }
        try {
            g->call(prefix + ".cancelConnection", JSValue(JSObject()), 120);
        } catch (...) {
            // The attempt may already have ended; there is nothing to report.
        }
        return JSValue();
    });
}

std::int64_t cancels(Gateway& gateway) {
    MutexLock guard(gateway.lock);
    return gateway.generationCancels;
}

JSValue generate(Gateway& gateway, const JSValue& params) {
    const std::optional<JSValue> inner = UIGatewayHandler::innerRequest(params, Self::invalidRequest);
    // Has to be read before briefs(), since taking the lease may take time. If the count is 4 here
    // and a cancel raises it to 5 meanwhile, the comparison in the body fails and no job is
    // queued. Reading it inside the body would miss that cancel.
    const std::int64_t starting = cancels(gateway);
    return briefs(gateway, true, [&](const std::string& root) {
        if (cancels(gateway) != starting) throw UIGatewayError(Self::cancelled);
        JSObject enqueue;
        if (inner) enqueue.set("request", *inner);
        enqueue.set("root", JSValue(root));
        const JSValue queued = objectCall(gateway, "briefJobs.enqueue", std::move(enqueue), 120);
        const JSValue& job = objectMember(queued, "job");
        const JSValue* id = job["id"];
        if (id == nullptr || id->string() == nullptr) throw UIGatewayError(Self::failed);
        // Waits up to 21,600 seconds, which is six hours, with the generation lease held
        // throughout.
        const JSValue done =
            objectCall(gateway, "briefJobs.wait", JSObject{{"jobId", *id}, {"root", JSValue(root)}}, 21'600);
        return objectMember(done, "summary");
    });
}

JSValue cancel(Gateway& gateway, const JSValue& params) {
    noInner(params);
    {
        MutexLock guard(gateway.lock);
        // Raised before the queue is asked to cancel, because a generation still waiting for its
        // lease has no job there to find. It is raised even when no library is open and the next
        // step throws. The guard's block ends first, as openRoot() takes the same lock.
        ++gateway.generationCancels;
    }
    const std::string root = openRoot(gateway);
    objectCall(gateway, "briefJobs.cancelActive", JSObject{{"root", JSValue(root)}}, 300);
    return JSValue();
}

}  // namespace generation_methods

using namespace generation_methods;

// Each row gives the renderer's name, the in-process method, the answer's key, the kind of
// request, the time-out in seconds and whether a lease is taken. A row without an answer key needs
// its own branch in briefAnswer(), or each of its calls fails.
const std::array<UIGenerationMethods::BriefCall, 15>& UIGenerationMethods::briefCalls() {
    // Static because the table entries keep references to the rows.
    static const std::array<BriefCall, 15> rows{{
        {"getCapabilities", "briefJobs.capabilities", std::nullopt, Request::none, 120, false},
        {"getBriefPreferences", "briefJobs.getPreferences", "preferences", Request::none, 120, true},
        {"saveBriefPreferences", "briefJobs.savePreferences", "preferences", Request::preferences, 300, true},
        {"getSettings", "briefJobs.getCustomAI", "settings", Request::none, 120, true},
        {"saveSettings", "briefJobs.saveCustomAI", "settings", Request::request, 660, true},
        {"removeSettings", "briefJobs.removeCustomAI", std::nullopt, Request::none, 660, true},
        {"testConnection", "briefJobs.testCustomAI", "models", Request::request, 660, true},
        {"listMeetings", "briefJobs.listMeetings", "meetings", Request::none, 120, true},
        {"listSummaries", "briefJobs.listSummaries", "summaries", Request::request, 120, true},
        {"saveSummary", "briefJobs.saveSummary", "summary", Request::request, 120, true},
        {"retryTitle", "briefJobs.retryTitle", "summary", Request::request, 120, true},
        {"listJobs", "briefJobs.list", "jobs", Request::request, 120, true},
        {"enqueue", "briefJobs.enqueue", "job", Request::request, 120, true},
        {"retryJob", "briefJobs.retry", "job", Request::request, 120, true},
        {"cancelJob", "briefJobs.cancel", std::nullopt, Request::request, 300, false},
    }};
    return rows;
}

JSValue UIGenerationMethods::briefAnswer(const BriefCall& row, const JSValue& result) {
    if (row.api == "getCapabilities") {
        const JSValue* enabled = result["cloudProvidersEnabled"];
        if (enabled == nullptr || !enabled->boolean()) throw UIGatewayError(failed);
        // Built anew with this single key, so other members of the result do not reach the
        // renderer.
        return JSValue::obj({{"cloudProvidersEnabled", *enabled}});
    }
    if (row.api == "removeSettings") {
        const JSValue& settings = objectMember(result, "settings");
        const JSValue& preferences = objectMember(result, "preferences");
        return JSValue::obj({{"settings", settings}, {"preferences", preferences}});
    }
    if (row.api == "cancelJob") return JSValue();
    const JSValue* value = row.answer ? result[*row.answer] : nullptr;
    // Catches both a key missing from the result and a row that names no key and had no branch
    // above.
    if (value == nullptr) throw UIGatewayError(failed);
    const std::string_view key = *row.answer;
    if (key == "models" || key == "jobs" || key == "meetings" || key == "summaries") {
        const JSValue::Array* items = value->array();
        const bool strings = key == "models";
        // One wrong item refuses the whole list: models of ["a", 7] fail because 7 is not a text.
        // An empty list passes.
        if (items == nullptr || !std::all_of(items->begin(), items->end(), [&](const JSValue& item) {
                return strings ? item.string() != nullptr : item.object() != nullptr;
            })) {
            throw UIGatewayError(failed);
        }
        // The one list that is not handed on unchanged.
        if (row.api == "listSummaries") return JSValue(MeetingReadingRules::markingPreferred(*items));
        return *value;
    }
    if (value->object() == nullptr) throw UIGatewayError(failed);
    return *value;
}

// Reports bad settings in "issue" instead of throwing; only a request that is missing or not an
// object throws. The answer has the same three keys in every case.
JSValue UIGenerationMethods::checkSettings(const std::optional<JSValue>& request) {
    if (!request || request->object() == nullptr) throw UIGatewayError(invalidRequest);
    std::optional<JSValue> issue;
    std::optional<JSValue> endpoint;
    try {
        endpoint = JSValue(LocalGenerationConfig::endpoint((*request)["endpoint"]));
    } catch (...) {
        issue = JSValue(localAddress);
    }
    // With a bad address the model is not looked at, so the address issue stands alone.
    if (endpoint) {
        const JSValue* model = (*request)["model"];
        // A missing model, one that is not a text and one of blanks alone all become the empty
        // text, and so get the same issue.
        const std::string trimmed =
            JSText::trim(model != nullptr && model->string() != nullptr ? *model->string() : "");
        if (trimmed.empty()) {
            issue = JSValue(chooseModel);
        } else {
            try {
                // A failure here sets only the issue; the endpoint found above is still returned
                // beside it.
                LocalGenerationConfig::validate(&*request);
            } catch (const GenerationProviderError& error) {
                issue = JSValue(error.message());
            } catch (...) {
                issue = JSValue(failed);
            }
        }
    }
    std::optional<JSValue> budget;
    const JSValue* mode = (*request)["outputBudgetMode"];
    // Independent of the issue: a budget may be given for settings that did not pass. If it cannot
    // be worked out, it is left unset without raising an issue.
    if (mode != nullptr && mode->string() != nullptr && *mode->string() == "automatic") {
        try {
            budget = JSValue(LocalGenerationConfig::resolveLocalBudget(*request->object(), true).maxOutputTokens);
        } catch (...) {
            budget.reset();
        }
    }
    return JSValue(JSObject{{"issue", issue ? *issue : JSValue()},
                            {"endpoint", endpoint ? *endpoint : JSValue()},
                            {"outputBudget", budget ? *budget : JSValue()}});
}

JSValue UIGenerationMethods::briefTarget(const std::optional<JSValue>& request) {
    const JSObject* object = JSValue::objectOf(request);
    // Two keys in total with both names present means no extra key can slip in, and it lets the
    // reads below dereference get() without a null check.
    if (object == nullptr || object->count() != 2 || !object->has("defaultTarget") || !object->has("connected")) {
        throw UIGatewayError(invalidRequest);
    }
    const JSValue::Array* connected = object->get("connected")->array();
    // Duplicates are not refused: ["codex-cli", "codex-cli"] passes, but then counts as two
    // connections below.
    if (connected == nullptr || connected->size() > targets.size() ||
        !std::all_of(connected->begin(), connected->end(), isTarget)) {
        throw UIGatewayError(invalidRequest);
    }
    const JSValue& chosen = *object->get("defaultTarget");
    if (!chosen.isNull() && !isTarget(chosen)) throw UIGatewayError(invalidRequest);
    const JSValue onDevice("apple-foundation-models");
    JSValue target;
    // An explicit choice wins even if it is not in `connected`. Without one, a single connection
    // is used: ["claude-cli"] gives "claude-cli", while two entries or none leave the target
    // unset. The on-device target also leaves it unset, whether chosen or the only one connected.
    if (!chosen.isNull()) {
        if (!(chosen == onDevice)) target = chosen;
    } else if (connected->size() == 1 && !(connected->front() == onDevice)) {
        target = connected->front();
    }
    return JSValue::obj({{"targetId", target}});
}

// The closures hold the gateway by plain pointer and do not keep it alive; its destructor waits
// for the calls still running.
std::vector<CoreMethod> UIGenerationMethods::entries(UIGatewayHandler& gateway) {
    Gateway* g = &gateway;
    std::vector<CoreMethod> table;
    for (const BriefCall& row : briefCalls()) table.push_back(tableEntry(gateway, row));
    table.push_back(status(gateway, "getAppleStatus", "apple-foundation-models"));
    table.push_back(status(gateway, "getCodexStatus", "codex-cli"));
    table.push_back(status(gateway, "getClaudeStatus", "claude-cli"));
    table.push_back(status(gateway, "getCustomStatus", "local-openai-compatible"));
    table.push_back(connect(gateway, "connectCodex", "codex", codexFailed));
    table.push_back(connect(gateway, "connectClaude", "claude", claudeFailed));
    // Needs neither the gateway nor an open root, so settings can be checked before a library is
    // opened.
    table.push_back(gateway.method("ui.generation.checkSettings", [](const JSValue& params) {
        return checkSettings(UIGatewayHandler::innerRequest(params, invalidRequest));
    }));
    table.push_back(gateway.method("ui.generation.briefTarget", [](const JSValue& params) {
        return briefTarget(UIGatewayHandler::innerRequest(params, invalidRequest));
    }));
    table.push_back(cancelConnection(gateway, "cancelCodexConnection", "codex"));
    table.push_back(cancelConnection(gateway, "cancelClaudeConnection", "claude"));
    table.push_back(
        gateway.method("ui.generation.generate", [g](const JSValue& params) { return generate(*g, params); }));
    table.push_back(gateway.method("ui.generation.cancel", [g](const JSValue& params) { return cancel(*g, params); }));
    return table;
}

}  // namespace orvane
