/*
 * Turns a chosen provider id into everything an attempt needs to send its steps: a budgeted
 * config, an optional key, provenance metadata and a function that dispatches one step. Setup
 * checks the provider first, so an unavailable or signed-out one is refused before a step is sent.
 * The returned function checks permission and cancellation again for each step, runs the job's
 * dispatch hook through the attempt's gate, and only then calls the provider port. Cloud steps of
 * one attempt also share an observer that holds them to a single model and version. Steps may run
 * on other threads and outlast the attempt, so the function owns copies or shared pointers and the
 * shared state is locked.
 */
#include <algorithm>

#include "CoreDomain/Briefs/BriefJobDomain.hpp"
#include "CoreDomain/Briefs/MeetingBriefAborted.hpp"
#include "CoreDomain/Briefs/MeetingBriefPipeline.hpp"
#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Briefs/MeetingGenerationService.hpp"
#include "CoreDomain/Briefs/MeetingNotesError.hpp"
#include "CoreDomain/Briefs/MeetingSummaryRecords.hpp"
#include "CoreDomain/Generation/LocalGenerationConfig.hpp"
#include "CoreDomain/Generation/MeetingBriefBudget.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSTruthy.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace {

constexpr std::string_view apple = "apple-foundation-models";
constexpr std::string_view claude = "claude-cli";
constexpr std::string_view codex = "codex-cli";
constexpr std::string_view customAI = "local-openai-compatible";

bool isCloud(std::string_view targetId) { return targetId == claude || targetId == codex; }
// Every id other than Codex yields "Claude", so call this only once `isCloud` has accepted the id.
std::string nameOf(std::string_view targetId) { return targetId == codex ? "Codex" : "Claude"; }

void stopIfCancelled(const std::shared_ptr<GenerationCancellation>& cancellation) {
    // A null token counts as not cancelled.
    if (cancellation && cancellation->isCancelled()) throw MeetingBriefAborted();
}

MeetingBriefBudget cloudBudget() {
    MeetingBriefBudget budget;
    budget.contextWindowTokens = 32768;
    budget.maxOutputTokens = 4096;
    return budget;
}

// Stored JSON of a key, "server-default" when absent.
std::string thinkingModeText(const JSValue* value) {
    // An absent mode and a stored "server-default" give the same text, so a retry does not take
    // one for a change from the other.
    return value ? value->compact() : JSValue("server-default").compact();
}

// Refuses a cloud target whose processing the saved preferences do not allow.
void checkAuthorization(const std::function<JSValue()>& preferences,
                        const std::shared_ptr<GenerationCancellation>& cancellation, const std::string& targetId) {
    // Cancellation is checked on both sides of the preferences read, so a cancel that arrives
    // during the read ends as an abort and not as a permission error. Only cloud targets can be
    // refused for lack of permission.
    stopIfCancelled(cancellation);
    const JSValue parsed = BriefJobDomain::parsePreferences(preferences ? preferences() : JSValue());
    stopIfCancelled(cancellation);
    if (isCloud(targetId) && !BriefJobDomain::authorized(parsed, targetId)) {
        throw MeetingNotesError("Allow " + nameOf(targetId) + " processing in Settings before generating a brief.");
    }
}

}  // namespace

const JSValue& MeetingGenerationService::cloudUnavailableStatus() {
    // Built on the first call and kept for the life of the process, so callers may hold the
    // reference.
    static const JSValue status = JSValue::obj(
        {{"available", JSValue(false)},
         {"auth", JSValue("unknown")},
         {"reason", JSValue("unavailable")},
         {"message",
          JSValue("Cloud assistants are unavailable in this offline phase. Saved connection settings and briefs remain "
                  "available.")}});
    return status;
}

// A missing or empty key means the connection uses none and gives nullopt. A value that is not a
// string, is longer than 4096 or holds a forbidden byte throws, with a message that does not quote
// the key.
std::optional<std::string> MeetingGenerationService::apiKey(const JSValue* value) {
    const JSValue* present = JSValue::presentOf(value);
    if (!present) return std::nullopt;
    const auto invalid = [] {
        return MeetingNotesError("The saved Custom AI connection is invalid. Check Custom AI in Settings.");
    };
    if (!present->string()) throw invalid();
    const std::string& text = *present->string();
    if (JSText::length(text) > 4096) throw invalid();
    if (text.empty()) return std::nullopt;
    const bool printable = std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Accepts visible ASCII only. A space (0x20), a trailing newline (0x0A) or a byte of a
        // non-ASCII character fails, and the key is refused rather than trimmed.
        return byte >= 0x21 && byte <= 0x7E;
    });
    if (!printable) throw invalid();
    return text;
}

void MeetingGenerationService::ObservedProvider::check(const JSObject& details, std::string_view name) {
    MutexLock guard(lock_);
    // The first step has nothing to match and sets the reference. After that, a model or version
    // that differs, or is present on one side only, throws. Comparing and storing under one lock
    // keeps two steps that finish together from both counting as the first.
    if (observed_ && (!JSValue::bothAbsentOrPrintAlike(details.get("model"), observed_->get("model")) ||
                      !JSValue::bothAbsentOrPrintAlike(details.get("version"), observed_->get("version")))) {
        throw MeetingNotesError(std::string(name) +
                                " changed model or runtime during this brief. Start a new brief after checking the "
                                "connection.");
    }
    observed_ = details;
}

void MeetingGenerationService::DispatchGate::pass(const std::function<void()>& hook) {
    {
        // The lock covers only the check and the count, not the hook, so several steps can run
        // their hooks at once. Since the step counts as inside while its hook runs, a hook must
        // not close its own gate: close() would wait for it forever.
        MutexLock guard(lock_);
        if (closed_) throw MeetingBriefAborted();
        ++inside_;
    }
    const auto leave = [this] {
        MutexLock guard(lock_);
        if (--inside_ == 0) idle_.notify_all();
    };
    // The count has to drop on the throwing path too, or close() would never return.
    try {
        hook();
    } catch (...) {
        leave();
        throw;
    }
    leave();
}

void MeetingGenerationService::DispatchGate::close() {
    MutexLock guard(lock_);
    // Set before the wait so that no new hook can enter and the count can only fall. The wait
    // gives up the lock, which running hooks need in order to leave, and the loop rechecks the
    // count after each wake.
    closed_ = true;
    while (inside_ != 0) guard.wait(idle_);
}

std::string MeetingGenerationService::authorizedProvider(const std::shared_ptr<GenerationCancellation>& cancellation,
                                                         const std::string& targetId) {
    // Throws on a cancelled attempt or a missing permission; otherwise the id comes back
    // unchanged.
    checkAuthorization(sources_.preferences, cancellation, targetId);
    return targetId;
}

// Has one branch each for the on-device model and the cloud assistants, and treats any other id as
// the Custom AI connection. `previous` matters only in that last branch, for a retry with more
// output.
MeetingGenerationService::ProviderSetup MeetingGenerationService::providerSetup(const Attempt& attempt,
                                                                                const std::string& providerId,
                                                                                const JSValue* previous) {
    ProviderSetup setup;
    if (providerId == apple) {
        const JSValue status = sources_.providers->status(providerId, attempt.cancellation);
        // Checked before the status is read, so a cancelled attempt is reported as aborted and not
        // as an unavailable model.
        stopIfCancelled(attempt.cancellation);
        const JSValue* available = status["available"];
        // A missing or non-boolean "available" counts as unavailable.
        if (!available || available->boolean() != true) {
            const JSValue* message = status["message"];
            throw MeetingNotesError((message && message->string() ? *message->string() : std::string()) +
                                    " No transcript was sent.");
        }
        setup.config = MeetingBriefPlanning::appleBudget(nullptr).json();
        setup.metadata = JSObject{{"providerId", JSValue(apple)},
                                  {"endpoint", JSValue("apple://on-device")},
                                  {"model", JSValue("system-language-model")},
                                  {"modelVersion", JSValue(nullptr)},
                                  {"locality", JSValue("on-device")},
                                  {"billing", JSValue("os-provided")}};
        setup.provider = providerFunction(attempt, providerId, setup.config, std::nullopt, nullptr);
        return setup;
    }
    if (isCloud(providerId)) {
        const std::string name = nameOf(providerId);
        const JSValue status = sources_.providers->status(providerId, nullptr);
        // The status call above gets no cancellation token, so this repeat catches a cancel, or a
        // permission withdrawn, while it was running.
        authorizedProvider(attempt.cancellation, providerId);
        const JSValue* available = status["available"];
        if (!available || available->boolean() != true) {
            throw MeetingNotesError(name + " generation is not available. Check the " + name +
                                    " connection status for details. No transcript was sent.");
        }
        const bool isCodex = providerId == codex;
        // Being available is not enough: the sign-in must be of the subscription kind expected for
        // this assistant, and any other kind is refused.
        if (!JSValue::isText(status["auth"], isCodex ? "chatgpt" : "claude-subscription")) {
            throw MeetingNotesError(name + " is not ready with " + (isCodex ? "ChatGPT" : "Claude subscription") +
                                    " sign-in. Open Settings, choose Connect " + name +
                                    " and complete official sign-in, then check the connection again. API-key billing "
                                    "is not enabled by this integration.");
        }
        setup.config = cloudBudget().json();
        // Placeholder values, since the model is known only once a step has reported it.
        setup.metadata = JSObject{{"model", JSValue("cli-default")},
                                  {"modelSelection", JSValue("cli-default")},
                                  {"locality", JSValue("cloud")}};
        if (const JSValue* version = status["version"]; JSText::isTruthy(version))
            setup.metadata.set("cliVersion", *version);
        setup.metadata.set("providerId", JSValue(providerId));
        setup.metadata.set("endpoint", JSValue(isCodex ? MeetingSummaryRecords::codexEndpoint
                                                       : MeetingSummaryRecords::claudeEndpoint));
        setup.metadata.set("billing", JSValue(isCodex ? "chatgpt-subscription" : "claude-subscription"));
        // One observer is created per setup and captured by the function, so all steps of this
        // attempt are compared with each other and not with those of another attempt.
        setup.provider =
            providerFunction(attempt, providerId, setup.config, std::nullopt, std::make_shared<ObservedProvider>());
        return setup;
    }

    const JSValue answer = sources_.settings->connection(attempt.cancellation);
    const JSValue* config = answer["config"];
    // Has to come first, because the next line dereferences the config and its object.
    LocalGenerationConfig::validate(config);
    JSObject working = *config->object();
    const bool automatic = MeetingBriefPlanning::isAutomatic(config);
    const MeetingBriefBudget resolved = LocalGenerationConfig::resolveLocalBudget(working, automatic);
    // The resolved numbers are written back into the working copy, so planning and the per-step
    // check further down use the same fixed limits.
    working.set("contextWindowTokens", JSValue(resolved.contextWindowTokens));
    working.set("maxOutputTokens", JSValue(resolved.maxOutputTokens));
    working.set("tokenEstimate", JSValue("text-v1"));
    working.set("briefRequests", JSValue("reliable-v1"));
    // The key travels separately in `setup.apiKey`; it is not added to the config or to the
    // metadata that goes into the pending record.
    setup.apiKey = apiKey(answer["apiKey"]);

    if (attempt.retryWithMoreOutput && previous) {
        // A larger output budget makes sense only against the same setup, so endpoint, model and
        // thinking mode must all match the earlier summary.
        if (!JSValue::bothAbsentOrPrintAlike((*previous)["endpoint"], working.get("endpoint")) ||
            !JSValue::bothAbsentOrPrintAlike((*previous)["model"], working.get("model")) ||
            thinkingModeText((*previous)["thinkingMode"]) != thinkingModeText(working.get("thinkingMode"))) {
            throw MeetingNotesError(
                "The server, model, or thinking mode changed. Create a new brief instead of retrying with more "
                "output.");
        }
        // Takes the smaller of the old and the current window. With 32768 before and 16384 now,
        // the retry plans for 16384. An unreadable old value counts as 0.
        const std::int64_t context =
            std::min(MeetingBriefBudget::safeInteger((*previous)["contextWindowTokens"]).value_or(0),
                     resolved.contextWindowTokens);
        const JSValue contextValue(context);
        const std::optional<std::int64_t> larger =
            MeetingBriefPlanning::largerOutputBudget((*previous)["maxOutputTokens"], &contextValue);
        if (!larger) {
            throw MeetingNotesError(
                "A larger output budget does not fit the current context budget. Review Custom AI\u2019s model options "
                "before creating a new brief.");
        }
        // Replaces the budget resolved above, and the manual mode marks the numbers as chosen
        // rather than automatic.
        working.set("contextWindowTokens", contextValue);
        working.set("maxOutputTokens", JSValue(*larger));
        working.set("outputBudgetMode", JSValue("manual"));
    }

    setup.config = JSValue(working);
    setup.metadata = JSObject{{"providerId", JSValue(customAI)}};
    if (const JSValue* endpoint = working.get("endpoint")) setup.metadata.set("endpoint", *endpoint);
    if (const JSValue* model = working.get("model")) setup.metadata.set("model", *model);
    const JSValue* thinking = working.get("thinkingMode");
    // The default is spelled out in the record, so a summary names its thinking mode even when the
    // settings leave it out.
    setup.metadata.set("thinkingMode", thinking ? *thinking : JSValue("server-default"));
    setup.metadata.set("locality", JSValue("local-endpoint"));
    setup.metadata.set("billing", JSValue("user-managed"));
    setup.provider = providerFunction(attempt, providerId, setup.config, setup.apiKey, nullptr);
    return setup;
}

MeetingGenerationService::Provider MeetingGenerationService::providerFunction(
    const Attempt& attempt, const std::string& targetId, const JSValue& config, const std::optional<std::string>& key,
    const std::shared_ptr<ObservedProvider>& observed) {
    // The job's hook refers to its run; the gate lets it run only while the attempt lasts.
    std::function<void()> beforeDispatch;
    // Only the hook is copied out of the execution. The lambda must not capture `attempt` itself,
    // which may be gone when a late step runs.
    if (attempt.execution) beforeDispatch = attempt.execution->beforeDispatch;
    return [preferences = sources_.preferences, providers = sources_.providers, gate = attempt.gate,
            beforeDispatch = std::move(beforeDispatch), targetId, config, key, observed](
               const JSValue& prepared, bool askAgain, const std::shared_ptr<GenerationCancellation>& cancellation) {
        // Preferences are read again for each step, so withdrawing permission in the middle of a
        // brief stops the next step from being sent.
        checkAuthorization(preferences, cancellation, targetId);
        // Once the attempt has ended, the closed gate throws here and the step is not sent. The
        // cancellation check that follows catches a cancel that came while the hook ran.
        if (beforeDispatch) gate->pass(beforeDispatch);
        stopIfCancelled(cancellation);
        if (targetId == apple) return providers->generate(targetId, prepared, &config, std::nullopt, cancellation);
        if (isCloud(targetId)) {
            JSValue result = providers->generate(targetId, prepared, &config, std::nullopt, cancellation);
            const std::string name = nameOf(targetId);
            const JSObject details = MeetingBriefPipeline::installedProviderMetadata(&result, name);
            // `observed` is set only for cloud targets. A mismatch throws before the result is
            // returned, so output from a changed model is dropped.
            observed->check(details, name);
            // completeSingleStep reads this key to put the reported model and version into the
            // record.
            if (JSObject* object = result.object()) object->set("providerMetadata", JSValue(details));
            return result;
        }
        const JSValue* stepBudget = prepared["budget"];
        // A step may carry its own budget; without one, the config of the whole brief is used.
        const MeetingBriefBudget budget = MeetingBriefBudget::validate(stepBudget ? stepBudget : &config);
        const std::optional<std::int64_t> context = MeetingBriefBudget::safeInteger(config["contextWindowTokens"]);
        // The context window must equal the planned one, while output may be smaller. With a
        // config of 32768 and 4096, a step of 32768 and 2048 passes, but 32768 and 8192 or 16384
        // and 2048 are refused. A config without a readable window refuses every step.
        if (context != budget.contextWindowTokens ||
            MeetingBriefBudget::safeInteger(config["maxOutputTokens"]).value_or(0) < budget.maxOutputTokens) {
            throw MeetingNotesError("The request budget exceeds this brief's planning limits.");
        }
        // Each step changes its own copy, because the captured config is shared by all calls of
        // this function.
        JSObject stepConfig = *config.object();
        stepConfig.set("contextWindowTokens", JSValue(budget.contextWindowTokens));
        stepConfig.set("maxOutputTokens", JSValue(budget.maxOutputTokens));
        stepConfig.set("outputBudgetMode", JSValue("manual"));
        // Only a refusal to ask again is written out, as false; permission is expressed by giving
        // the key no value.
        stepConfig.set("briefAskAgain", askAgain ? std::nullopt : std::optional<JSValue>(JSValue(false)));
        const JSValue stepValue(std::move(stepConfig));
        return providers->generate(targetId, prepared, &stepValue, key, cancellation);
    };
}

}  // namespace orvane
