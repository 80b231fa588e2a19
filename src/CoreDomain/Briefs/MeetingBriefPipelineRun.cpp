/*
 * Takes one meeting brief from its plan to a final summary record. run() sets up the cancellation
 * signal and a deadline thread, then body() runs mainLine(), which extracts from the chunks and
 * combines the results in synthesis rounds. call() saves a pending step, then reuses a matching
 * earlier step or sends the request through abortable(), and records the outcome. The shared state
 * is artifact_ and stepList_, which checkpoint() saves together. Errors from mainLine() return to
 * body(), which normally turns them into a record; signal_ says that work must stop, and outer_
 * whether the caller asked for it.
 */
#include "CoreDomain/Briefs/MeetingBriefPipelineRun.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "CoreDomain/Briefs/BriefValues.hpp"
#include "CoreDomain/Briefs/MeetingBriefAborted.hpp"
#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Briefs/MeetingNotesStore.hpp"
#include "CoreDomain/Briefs/MeetingSummaryChecks.hpp"
#include "CoreDomain/Briefs/MeetingSummaryRecords.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSTruthy.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace checks = summary_checks;

namespace {

// Counts saved steps, reused ones included, plus the extra requests that providers report.
constexpr std::int64_t callLimit = 127;
constexpr std::size_t maximumWarnings = 128;
constexpr std::size_t providerStackBytes = 4'194'304;
constexpr std::size_t deadlineStackBytes = 262'144;

// Names the default deadline: 1200 seconds are 20 minutes. The text is fixed, so a new default in
// Options has to be matched here.
constexpr const char* deadlineText =
    "The brief reached its 20-minute processing limit. Saved progress was retained; check the provider and retry the "
    "brief.";
// Also the message of the error that checkpoint() throws, whatever the store reported.
constexpr const char* progressNotSaved =
    "Generation progress could not be saved. No further model requests were sent. Check storage permissions and free "
    "space before retrying.";
constexpr const char* finishNotSaved = "Generation could not finish saving. Check storage permissions and free space.";
// Added as a warning when the text exists only in the returned record, so the reader must copy it
// from there.
constexpr const char* copyThisText =
    "The completed result could not be saved. Copy this text before closing Orvane; the saved attempt will be marked "
    "interrupted on reload.";
constexpr const char* noDurableBrief =
    "Generation progress could not be saved. The last durable checkpoint remains on disk; no completed brief is "
    "available.";

// The result slot of one abortable request; the request's thread may hold it
// after the waiter has given up.
struct AbortableResult {
    Mutex lock;
    std::condition_variable condition;
    // Set last, under the lock. Once it is true, exactly one of `value` and `error` was filled by
    // the request's thread.
    bool done ORVANE_GUARDED_BY(lock) = false;
    std::optional<JSValue> value ORVANE_GUARDED_BY(lock);
    std::exception_ptr error ORVANE_GUARDED_BY(lock);
};

std::string wallClockISO() { return JSText::iso(JSText::nowMs()); }

}  // namespace

// Runs `work` on its own thread and waits for its result or for the token, whichever comes first.
// An error from `work` is rethrown here; a cancelled wait throws MeetingBriefAborted. A result
// already delivered wins over a cancellation, so callers must check the token again afterwards.
JSValue MeetingBriefPipeline::abortable(const std::shared_ptr<GenerationCancellation>& token,
                                        std::function<JSValue()> work) {
    if (token->isCancelled()) throw MeetingBriefAborted();
    const auto result = std::make_shared<AbortableResult>();
    // The handler takes the lock before it notifies. Without it, a cancellation could fall between
    // the waiter's test of the token and its sleep, and the wake-up would be lost. It holds
    // `result` by shared pointer, so it does not depend on this call's frame.
    const GenerationCancellation::Remover removeHandler = token->onCancel([result] {
        MutexLock guard(result->lock);
        result->condition.notify_all();
    });
    // Declared before the lock taken further down, so it is destroyed after it: the handler is
    // removed once result->lock is free again, on normal return and on a throw alike. Keep that
    // order, because the handler itself takes the lock.
    CoreReleaseGuard handler("brief_cancel_release_failed", "removing a brief's cancellation handler", [&] {
        if (removeHandler) removeHandler();
    });
    WorkThread thread =
        WorkThread::start("orvane.briefs.provider", providerStackBytes, [result, work = std::move(work)] {
            std::optional<JSValue> value;
            std::exception_ptr error;
            // Nothing may escape the thread function, so whatever `work` throws is caught and
            // carried to the waiter.
            try {
                value = work();
            } catch (...) {
                error = std::current_exception();
            }
            MutexLock guard(result->lock);
            result->value = std::move(value);
            // Handed over whole under the lock: the waiter takes it from there,
            // so this thread never touches the exception again.
            result->error = std::move(error);
            result->done = true;
            result->condition.notify_all();
        });
    // Never joined: a cancelled wait leaves the request to finish on its own,
    // owning only `result` and the work, whose captures are copies.
    thread.detach();
    // The loop tests both conditions under the lock, which covers spurious wake-ups as well as a
    // cancellation that came before the wait began.
    MutexLock guard(result->lock);
    while (!result->done && !token->isCancelled()) guard.wait(result->condition);
    if (!result->done) throw MeetingBriefAborted();
    // Taken out under the lock, so that the exception is released on this
    // thread alone, never by the provider's thread as it lets `result` go.
    if (std::exception_ptr error = std::exchange(result->error, nullptr)) std::rethrow_exception(error);
    return std::move(*result->value);
}

// options_ is initialised first, since outer_ is taken from it. Without a caller's token outer_ is
// a fresh one, so the rest of the class can use it without a null check.
MeetingBriefPipeline::Run::Run(Options options)
    : options_(std::move(options)),
      outer_(options_.cancellation ? options_.cancellation : std::make_shared<GenerationCancellation>()),
      signal_(std::make_shared<GenerationCancellation>()) {
    // An artifact that is not an object leaves the empty object from the member's initialiser in
    // place; artifact() dereferences it and relies on an object being there.
    if (options_.artifact.object()) artifact_ = options_.artifact;
    if (const JSValue* chunks = options_.plan["chunks"]; chunks && chunks->array())
        totalChunks_ = static_cast<std::int64_t>(chunks->array()->size());
    // Saved records name their provider "providerId"; older ones "provider".
    if (const std::string* provider = JSValue::stringOf(artifact().get("providerId"))) {
        providerId_ = *provider;
    } else if (const std::string* older = JSValue::stringOf(artifact().get("provider"))) {
        providerId_ = *older;
    }
    // From here on nowISO is never empty, which now() relies on.
    if (!options_.nowISO) options_.nowISO = wallClockISO;
}

std::string MeetingBriefPipeline::Run::now() const { return options_.nowISO(); }

// Null when the artifact has no "pipeline" or that has no version. checkpoint() replaces
// "pipeline" with what progress() builds, so progress() has to carry the version over or
// schemaTwo() would change its answer in mid-run.
const JSValue* MeetingBriefPipeline::Run::schemaVersion() const {
    const JSValue* pipeline = artifact().get("pipeline");
    return pipeline ? (*pipeline)["schemaVersion"] : nullptr;
}

bool MeetingBriefPipeline::Run::schemaTwo() const { return JSValue::numberOf(schemaVersion()) == 2; }

// Tests signal_ alone: during run() both the caller's cancellation and the deadline end up there.
void MeetingBriefPipeline::Run::throwIfCancelled() const {
    if (signal_->isCancelled()) throw MeetingBriefAborted();
}

// The wording differs because the first provider's retry is announced as a start from the
// beginning, while the others are told that saved work can be reused.
std::string MeetingBriefPipeline::Run::cancelText() const {
    if (providerId_ == "apple-foundation-models") {
        return "Generation cancelled. Saved progress, the recording, and transcript are unchanged. Retry starts a new "
               "attempt from the beginning.";
    }
    return "Generation cancelled. Saved progress, the recording, and transcript are unchanged. An explicit retry "
           "creates "
           "a new attempt and can reuse compatible saved work.";
}

JSValue MeetingBriefPipeline::Run::run() {
    const std::shared_ptr<GenerationCancellation> signal = signal_;
    // Forwards in one direction only. The deadline cancels signal_ and leaves outer_ alone, and
    // that difference is how later code tells "cancelled" from "failed".
    const GenerationCancellation::Remover removeOuter = outer_->onCancel([signal] { signal->cancel(); });
    CoreReleaseGuard outerHandler("brief_cancel_release_failed", "removing a brief's cancellation handler", [&] {
        if (removeOuter) removeOuter();
    });
    // Marks the end of the run for the deadline side: it wakes the timer thread and makes a late
    // deadlineReached signal do nothing.
    const auto stop = std::make_shared<GenerationCancellation>();
    GenerationCancellation::Remover removeDeadline;
    // Captures removeDeadline by reference while it is still empty, and reads it only on
    // destruction. It therefore works whether or not the handler below is registered.
    CoreReleaseGuard deadlineHandler("brief_cancel_release_failed", "removing a brief's cancellation handler", [&] {
        if (removeDeadline) removeDeadline();
    });
    if (options_.deadlineReached) {
        // A second source for the deadline besides the timer. It cancels signal_ and not outer_,
        // so the brief is reported as out of time and not as cancelled by the user.
        removeDeadline = options_.deadlineReached->onCancel([signal, stop] {
            if (!stop->isCancelled()) signal->cancel();
        });
    }
    // Bounded so that the instant stays representable; NaN and negative mean now.
    const double seconds = std::isnan(options_.deadline) ? 0.0 : std::clamp(options_.deadline, 0.0, 1.0e9);
    const WorkClock::TimePoint instant =
        signal->clock().now() +
        std::chrono::duration_cast<WorkClock::TimePoint::duration>(std::chrono::duration<double>(seconds));
    WorkThread deadlineThread;
    std::exception_ptr startFailure;
    // A timer thread that cannot start must not let the brief run without its time limit. The
    // error goes to body(), which then skips mainLine() and reports it like other failures.
    try {
        deadlineThread = WorkThread::start("orvane.briefs.deadline", deadlineStackBytes, [stop, signal, instant] {
            // The wait ends early when `stop` is cancelled. The second test covers a run that
            // finishes just as the time runs out.
            if (!stop->wait(instant) && !stop->isCancelled()) signal->cancel();
        });
    } catch (...) {
        startFailure = std::current_exception();
    }
    std::optional<JSValue> record;
    std::exception_ptr error;
    // The error is held back until the timer thread has been stopped and joined, then rethrown.
    try {
        record = body(startFailure);
    } catch (...) {
        error = std::current_exception();
    }
    // Must come before the join: it ends the timer's wait, which could otherwise hold up the
    // return for the remaining time, for example 1190 seconds after a 10-second brief.
    stop->cancel();
    if (deadlineThread.joinable()) deadlineThread.join();
    if (error) std::rethrow_exception(error);
    return std::move(*record);
}

void MeetingBriefPipeline::Run::mainLine() {
    // Extraction, one step per chunk.
    JSValue::Array results;
    std::int64_t section = 0;
    for (const JSValue& chunk : JSValue::arrayOrEmpty(options_.plan["chunks"])) {
        ++section;
        // No result means that the section failed on its own and the failure is noted in its step;
        // the loop goes on with the next section. Other failures throw and end the extraction.
        if (std::optional<JSValue> result = call("chunk-" + std::to_string(section), "extract", {}, chunk, section)) {
            results.push_back(std::move(*result));
        }
    }

    // Sections the provider could not handle.
    const auto completed = static_cast<std::int64_t>(results.size());
    const std::int64_t total = totalChunks_;
    // Sections may be missing only for this provider and schema 2, with at least two results and
    // nine tenths of the total. With 20 sections, 18 pass (180 >= 180) and 17 do not (170 < 180).
    // With 9 sections even one gap is too many, since 80 < 81.
    if (completed != total) {
        if (completed < total && completed >= 2 && completed * 10 >= total * 9 && schemaTwo() &&
            providerId_ == "local-openai-compatible") {
            mergeWarnings({JSValue(partialWarning(steps(), total))});
        } else {
            // The first failed extraction supplies the code from which the message is made; later
            // ones only add to the count of missing sections.
            std::optional<std::string_view> code;
            for (const JSValue& step : steps()) {
                const JSValue* failure = step["failure"];
                if (JSValue::isText(step["kind"], "extract") && failure) {
                    code = JSValue::stringViewOf((*failure)["code"]);
                    break;
                }
            }
            throw IncompleteStep(sectionsReason(providerId_, code, total - completed, total,
                                                options_.config ? &*options_.config : nullptr));
        }
    }
    // Reached by a plan without chunks: zero results then equal the zero expected, so the check
    // above lets it through.
    if (results.empty()) throw GenerationProviderError("The brief plan holds no transcript section.");

    // Synthesis rounds until one result remains.
    const int templateVersion = JSValue::numberOf(artifact().get("templateVersion")) == 2 ? 2 : 3;
    const JSValue* config = options_.config ? &*options_.config : nullptr;
    // Runs on across the rounds, so step ids stay distinct: if round one ends with synthesis-3,
    // round two starts with synthesis-4.
    std::int64_t counter = 0;
    while (results.size() >= 2) {
        throwIfCancelled();
        const JSValue inputs(results);
        const JSValue* references = options_.plan["sourceReferences"];
        const JSValue::Array groups =
            providerId_ == "apple-foundation-models"
                ? MeetingBriefPlanning::appleSynthesis(&inputs, references, config, templateVersion)
                : MeetingBriefPlanning::planSynthesis(&inputs, references, config, templateVersion);
        // Each round must leave fewer groups than it had results, or the loop might never end.
        // Seven results in three groups go on as three; seven groups would be refused.
        if (groups.size() >= results.size())
            throw GenerationProviderError("Synthesis made no progress. No completed brief was accepted.");
        JSValue::Array next;
        for (const JSValue& group : groups) {
            JSValue::Array ids;
            for (const JSValue& id : JSValue::arrayOrEmpty(group["inputIds"])) {
                if (id.string()) ids.push_back(id);
            }
            // A group of one has nothing to combine. Its result passes to the next round
            // unchanged, under its old id and without a request or a new step.
            if (ids.size() == 1) {
                const std::string wanted = ids[0].compact();
                const auto carried = std::find_if(results.begin(), results.end(), [&](const JSValue& result) {
                    const JSValue* id = result["id"];
                    return id && id->compact() == wanted;
                });
                // A planner always names current inputs; one that does not
                // would drop a result, so the brief is refused instead.
                if (carried == results.end())
                    throw GenerationProviderError("Synthesis made no progress. No completed brief was accepted.");
                next.push_back(*carried);
                continue;
            }
            ++counter;
            const JSValue* prepared = group["prepared"];
            // A synthesis call either returns a result or throws, because the empty return in
            // call() is kept for extraction steps.
            if (std::optional<JSValue> result = call("synthesis-" + std::to_string(counter), "synthesize", ids,
                                                     prepared ? *prepared : JSValue(nullptr), std::nullopt)) {
                next.push_back(std::move(*result));
            }
        }
        results = std::move(next);
    }
    if (results.empty()) throw GenerationProviderError("Synthesis made no progress. No completed brief was accepted.");

    // Completion.
    throwIfCancelled();
    // The remaining result may come straight from an extraction step when the plan had a single
    // chunk, so its step is looked up by id and not assumed to be the last synthesis.
    const JSValue& result = results.front();
    const JSValue* step = nullptr;
    for (const JSValue& candidate : steps()) {
        if (JSValue::bothAbsentOrPrintAlike(candidate["id"], result["id"])) step = &candidate;
    }
    const JSValue* found = result["extraction"];
    const JSValue extraction = found ? *found : JSValue(nullptr);
    JSValue pipeline = progress();
    pipeline.object()->set("phase", JSValue("completed"));
    const JSValue* title = step ? (*step)["suggestedTitle"] : nullptr;
    const JSValue* rawFinish = step ? (*step)["rawFinishReason"] : nullptr;
    // Set before the save on purpose. If the save fails, body() recognises a finished brief by
    // this status and returns its text instead of clearing it.
    artifact().set("status", JSValue("completed"));
    artifact().set("text", JSValue(MeetingBriefOutput::render(extraction)));
    artifact().set("extraction", extraction);
    // A title is given only when no section is missing, so a brief accepted with gaps goes without
    // one.
    artifact().set("suggestedTitle",
                   completed == total && JSText::isTruthy(title) ? std::optional<JSValue>(*title) : std::nullopt);
    artifact().set("finishReason", JSValue("stop"));
    artifact().set("rawFinishReason", rawFinish ? std::optional<JSValue>(*rawFinish) : std::nullopt);
    artifact().set("pipeline", std::move(pipeline));
    checkpoint(true);
}

namespace {

// A step as it is saved before its request is sent.
JSObject pendingStep(const std::string& id, const std::string& kind, const JSValue::Array& inputIds,
                     const JSValue& prepared, std::string startedAt) {
    JSObject pending{{"id", JSValue(id)},
                     {"kind", JSValue(kind)},
                     {"inputIds", JSValue(inputIds)},
                     {"status", JSValue("pending")},
                     {"startedAt", JSValue(std::move(startedAt))}};
    // Only the system text and the prompt are kept under "input"; the references and the budget
    // are stored beside it.
    JSObject input;
    if (const JSValue* system = prepared["system"]) input.set("system", *system);
    if (const JSValue* prompt = prepared["prompt"]) input.set("prompt", *prompt);
    pending.set("input", JSValue(std::move(input)));
    const JSValue* references = prepared["sourceReferences"];
    pending.set("sourceReferences", references && references->array() ? *references : JSValue(JSValue::Array{}));
    if (const JSValue* budget = prepared["budget"]) pending.set("budget", *budget);
    pending.set("warnings", JSValue(JSValue::Array{}));
    return pending;
}

}  // namespace

// Runs one step from pending to finished. It returns the step's id and extraction, or nothing when
// an extraction failed in a way that the other sections can survive. Otherwise it throws, and
// body() completes the step's record.
std::optional<JSValue> MeetingBriefPipeline::Run::call(const std::string& id, const std::string& kind,
                                                       const JSValue::Array& inputIds, const JSValue& prepared,
                                                       std::optional<std::int64_t> section) {
    throwIfCancelled();
    // Tested before the step is added, so 127 is the highest sum that can be reached this way: 120
    // steps and 7 extra requests already refuse the next call.
    if (static_cast<std::int64_t>(steps().size()) + extraRequests_ >= callLimit) {
        throw GenerationProviderError(
            "The brief reached its 127-call limit without completing. Saved steps remain available; use a shorter "
            "transcript or a provider configuration with sufficient context.");
    }

    JSObject pending = pendingStep(id, kind, inputIds, prepared, now());
    // The pointer leads into options_.reusableSteps, not into steps(), so the push below does not
    // disturb it.
    const JSValue* reused = claimReuse(pending);
    steps().push_back(JSValue(std::move(pending)));
    const std::size_t index = steps().size() - 1;
    // The pending step has to be saved before a request goes out. If that fails, the throw here
    // keeps the request from being sent.
    checkpoint(true);
    throwIfCancelled();
    if (reused) return reuseStep(index, *reused, id);

    // One provider request, abandoned at once on cancellation. The request's
    // thread holds only its own copies and the shared signal.
    const bool mayRetry = extraRequests_ < callLimit - (2 * totalChunks_ - 1);
    const auto request = std::make_shared<const JSValue>(prepared);
    const JSValue answer =
        abortable(signal_, [provider = options_.provider, request, mayRetry, signal = signal_]() -> JSValue {
            return provider(*request, mayRetry, signal);
        });
    // The step itself already counts as one request, so an answer that took two adds just one
    // more.
    if (JSValue::numberOf(answer["requests"]) == 2) ++extraRequests_;
    JSObject checked = checkedResult(&answer, prepared, providerId_);
    // Comes before the answer is recorded: if the model or runtime changed, the throw leaves this
    // answer out of the step.
    if (providerId_ == "codex-cli" || providerId_ == "claude-cli") observeInstalledProvider(answer);

    const bool completed = JSValue::stringViewOf(answer["status"]).value_or("") == "completed";
    // Recorded before the cancellation check, so an answer that arrived together with a
    // cancellation still leaves its trace in the step.
    recordAnswer(index, checked, answer, prepared);
    throwIfCancelled();

    if (completed) {
        checkpoint(true);
        throwIfCancelled();
        return JSValue(JSObject{{"id", JSValue(id)}, {"extraction", *checked.get("extraction")}});
    }
    const JSValue* failure = answer["failure"];
    const std::optional<std::string_view> code = failure ? JSValue::stringViewOf((*failure)["code"]) : std::nullopt;
    // These failures belong to one section, so the brief may go on without it. The "failure" entry
    // marks the step as settled: body() and cancelledArtifact() do not overwrite such a step, and
    // mainLine() reads its code.
    if (schemaTwo() && kind == "extract" && code &&
        (*code == "invalid_output" || (*code == "refused_input" && providerId_ == "apple-foundation-models"))) {
        steps()[index].object()->set("failure",
                                     JSValue(JSObject{{"code", JSValue(*code)}, {"scope", JSValue("unit")}}));
        checkpoint(true);
        throwIfCancelled();
        return std::nullopt;
    }
    const std::string place =
        section ? "in transcript section " + std::to_string(*section) + " of " + std::to_string(totalChunks_)
                : std::string("while combining the sections");
    // Nothing is saved here; body() catches this type, sets the status to "incomplete" and does
    // the closing save.
    throw IncompleteStep(incompleteReason(providerId_, JSValue::stringViewOf(answer["finishReason"]), code, place,
                                          options_.config ? &*options_.config : nullptr));
}

// A finished step of the retried attempt that matches the pending one, which
// then names it as the step it reuses.
const JSValue* MeetingBriefPipeline::Run::claimReuse(JSObject& pending) {
    if (!schemaTwo() || !JSText::isTruthy(artifact().get("retryOf"))) return nullptr;
    const JSValue* reused = nullptr;
    // Copied before "reusedFrom" is added, so the comparison sees the step as it was prepared.
    const JSValue candidateOf(pending);
    for (const JSValue& candidate : options_.reusableSteps) {
        if (candidate.object() && !candidate.object()->empty() && JSValue::isText(candidate["status"], "completed") &&
            MeetingSummaryRecords::matchingPreparedStep(candidate, candidateOf)) {
            reused = &candidate;
            // The first match is taken, so the order of reusableSteps decides between equal
            // candidates.
            break;
        }
    }
    if (reused) {
        if (options_.beforeCheckpointReuse) options_.beforeCheckpointReuse();
        // The callback runs before the reuse is noted; a cancellation that came in meanwhile stops
        // the step here, before it is added.
        throwIfCancelled();
        pending.set("reusedFrom",
                    JSValue(JSObject{{"summaryId", *artifact().get("retryOf")}, {"stepId", *(*reused)["id"]}}));
    }
    return reused;
}

// The step at `index` completed with the reused step's results.
JSValue MeetingBriefPipeline::Run::reuseStep(std::size_t index, const JSValue& reused, const std::string& id) {
    JSObject& step = *steps()[index].object();
    const JSValue* extraction = reused["extraction"];
    const JSValue* title = reused["suggestedTitle"];
    const JSValue* finish = reused["finishReason"];
    const JSValue* rawFinish = reused["rawFinishReason"];
    const JSValue::Array warnings = JSValue::arrayOrEmpty(reused["warnings"]);
    step.set("status", JSValue("completed"));
    step.set("finishedAt", JSValue(now()));
    step.set("extraction", extraction ? std::optional<JSValue>(*extraction) : std::nullopt);
    step.set("warnings", JSValue(warnings));
    step.set("finishReason", finish ? std::optional<JSValue>(*finish) : std::nullopt);
    step.set("rawFinishReason", rawFinish ? std::optional<JSValue>(*rawFinish) : std::nullopt);
    step.set("suggestedTitle", JSText::isTruthy(title) ? std::optional<JSValue>(*title) : std::nullopt);
    // The earlier step's warnings count towards this brief's limit as well, so reuse can also end
    // in the warning-limit error.
    mergeWarnings(warnings);
    checkpoint(true);
    throwIfCancelled();
    const JSValue* kept = steps()[index]["extraction"];
    return JSValue(JSObject{{"id", JSValue(id)}, {"extraction", kept ? std::optional<JSValue>(*kept) : std::nullopt}});
}

// An installed command-line provider keeps its model and runtime for the
// whole brief; the artifact names them.
void MeetingBriefPipeline::Run::observeInstalledProvider(const JSValue& answer) {
    const std::string_view name = displayName(providerId_);
    JSObject details = installedProviderMetadata(&answer, name);
    // The first answer has nothing to compare with and sets the reference. Later ones must agree
    // in both model and version; two absent values count as equal.
    if (observedProvider_ &&
        (!JSValue::bothAbsentOrPrintAlike(observedProvider_->get("model"), details.get("model")) ||
         !JSValue::bothAbsentOrPrintAlike(observedProvider_->get("version"), details.get("version")))) {
        throw GenerationProviderError(std::string(name) +
                                      " changed model or runtime during this brief. Start a new brief after "
                                      "checking the connection.");
    }
    artifact().set("model", *details.get("model"));
    artifact().set("modelSelection", JSValue("provider-selected"));
    artifact().set("cliVersion", *details.get("version"));
    observedProvider_ = std::move(details);
}

// The answer's outcome in the step at `index`, and its warnings in the brief's.
void MeetingBriefPipeline::Run::recordAnswer(std::size_t index, const JSObject& checked, const JSValue& answer,
                                             const JSValue& prepared) {
    const std::string status(JSValue::stringOr(answer["status"], ""));
    const bool completed = status == "completed";
    // A completed answer that arrives after cancellation is not usable: its extraction stays out
    // of the step, and the step is not marked completed.
    const bool usable = completed && !signal_->isCancelled();
    const JSValue::Array warnings = JSValue::arrayOrEmpty(answer["warnings"]);
    {
        JSObject& step = *steps()[index].object();
        // Copies the checked fields except the two that depend on the answer being usable. The
        // time, warnings and status are set afterwards and so replace entries of the same name.
        for (const auto [key, value] : checked.entries()) {
            if (key != "extraction" && key != "suggestedTitle") step.set(key, value);
        }
        step.set("finishedAt", JSValue(now()));
        step.set("warnings", JSValue(warnings));
        if (signal_->isCancelled()) {
            step.set("status", JSValue(outer_->isCancelled() ? "cancelled" : "failed"));
        } else {
            step.set("status", JSValue(status));
        }
        if (usable) {
            step.set("extraction", *checked.get("extraction"));
            const JSValue* title = checked.get("suggestedTitle");
            // A title is kept only from a request that was prepared for the final output under
            // template version 3; titles from intermediate steps are dropped.
            if (JSValue::numberOf(prepared["templateVersion"]) == 3 &&
                JSValue::isText(prepared["outputKind"], "final") && JSText::isTruthy(title)) {
                step.set("suggestedTitle", *title);
            }
        } else if (std::optional<JSValue> unused = unusedAnswer(answer["unusedAnswer"])) {
            step.set("unusedAnswer", std::move(*unused));
        }
    }
    // Must follow the changes to the step, because mergeWarnings() also recomputes the usage from
    // steps().
    mergeWarnings(warnings);
}

// Counts afresh from steps() on each call, so there are no separate counters to keep in line. A
// missing schema version is reported as 1, and "reusedSteps" appears only for version 2.
JSValue MeetingBriefPipeline::Run::progress() const {
    std::int64_t completedChunks = 0;
    std::int64_t completedSynthesis = 0;
    std::int64_t reusedSteps = 0;
    bool synthesizing = false;
    for (const JSValue& step : steps()) {
        const bool completed = JSValue::isText(step["status"], "completed");
        const bool extract = JSValue::isText(step["kind"], "extract");
        const bool synthesize = JSValue::isText(step["kind"], "synthesize");
        if (extract && completed) ++completedChunks;
        if (synthesize && completed) ++completedSynthesis;
        if (synthesize) synthesizing = true;
        if (completed && JSText::isTruthy(step["reusedFrom"])) ++reusedSteps;
    }
    const JSValue* version = schemaVersion();
    std::string_view phase = "extracting";
    if (JSValue::isText(artifact().get("status"), "completed")) {
        phase = "completed";
    } else if (synthesizing || completedChunks >= totalChunks_) {
        phase = "synthesizing";
    }
    JSObject result{{"schemaVersion", version ? *version : JSValue(1)},
                    {"phase", JSValue(phase)},
                    {"totalChunks", JSValue(totalChunks_)},
                    {"completedChunks", JSValue(completedChunks)},
                    {"completedSynthesisSteps", JSValue(completedSynthesis)}};
    if (JSValue::numberOf(version) == 2) result.set("reusedSteps", JSValue(reusedSteps));
    return JSValue(std::move(result));
}

// Saves the artifact and steps with a fresh time and progress. With `requireActive` a cancelled
// signal stops the save; the closing save of a cancelled brief passes false, since it must be
// written all the same.
void MeetingBriefPipeline::Run::checkpoint(bool requireActive) {
    artifact().set("updatedAt", JSValue(now()));
    artifact().set("pipeline", progress());
    std::function<void()> guard;
    if (requireActive) {
        guard = [signal = signal_] {
            if (signal->isCancelled()) throw MeetingBriefAborted();
        };
    }
    try {
        if (!options_.store) throw GenerationProviderError(progressNotSaved);
        options_.store->saveCheckpoint(artifact_, stepList_, guard);
    } catch (...) {
        // An error during cancellation is treated as the cancellation itself and leaves
        // checkpointFailed_ false, so body() may still try to save the cancelled record. Other
        // errors set the flag, which is not reset afterwards.
        if (requireActive && signal_->isCancelled()) throw MeetingBriefAborted();
        checkpointFailed_ = true;
        throw GenerationProviderError(progressNotSaved);
    }
}

void MeetingBriefPipeline::Run::mergeWarnings(const JSValue::Array& warnings) {
    JSValue::Array all = JSValue::arrayOrEmpty(artifact().get("warnings"));
    all.insert(all.end(), warnings.begin(), warnings.end());
    JSValue::Array merged = unique(all);
    // Exactly 128 warnings are accepted. With 129 the list is cut to 128, and the list and usage
    // are stored before the throw, so the failed record still shows them.
    const bool over = merged.size() > maximumWarnings;
    if (over) merged.resize(maximumWarnings);
    artifact().set("warnings", JSValue(std::move(merged)));
    artifact().set("usage", aggregateUsage(steps()));
    if (over) throw GenerationProviderError("The brief exceeded its warning limit. No completed brief was accepted.");
}

// Turns the record into a cancelled or timed-out one, clearing the text and any extraction. body()
// may call it twice, so it has to give a proper result when repeated.
void MeetingBriefPipeline::Run::cancelledArtifact() {
    const bool user = outer_->isCancelled();
    const std::string status = user ? "cancelled" : "failed";
    const std::string message = user ? cancelText() : std::string(deadlineText);
    if (!steps().empty()) {
        JSObject& last = *steps().back().object();
        // A completed step and one with its own "failure" keep their outcome; only a step still in
        // progress or without a settled result is closed here.
        if (!JSValue::isText(last.get("status"), "completed") && !last.has("failure")) {
            last.set("status", JSValue(status));
            last.set("error", JSValue(message));
            last.set("finishedAt", JSValue(now()));
        }
    }
    artifact().set("extraction", std::nullopt);
    artifact().set("partial", std::nullopt);
    artifact().set("status", JSValue(status));
    artifact().set("text", JSValue(""));
    artifact().set("error", JSValue(message));
}

// Decides what run() returns. Errors become a status and a message, followed by a closing save; if
// that fails too, the record is returned with "saveFailed" set.
JSValue MeetingBriefPipeline::Run::body(std::exception_ptr failure) {
    if (!failure) {
        try {
            mainLine();
        } catch (...) {
            failure = std::current_exception();
        }
    }

    // Failure outcome.
    if (failure) {
        bool preserve = false;
        if (outer_->isCancelled() && options_.shouldPreserveUnsent) {
            try {
                preserve = options_.shouldPreserveUnsent();
            } catch (...) {
                // An unanswerable question keeps the attempt's own outcome.
            }
        }
        // Leaves before the record is touched or saved again, so the caller gets the original
        // error.
        if (preserve) std::rethrow_exception(failure);
        // Only the last save in mainLine() can lead here, as the status becomes "completed" just
        // before it. The brief is done but not stored, so the text stays in the returned record
        // and no further save is tried.
        if (JSValue::isText(artifact().get("status"), "completed") && checkpointFailed_) {
            JSValue::Array warnings = JSValue::arrayOrEmpty(artifact().get("warnings"));
            warnings.push_back(JSValue(copyThisText));
            artifact().set("status", JSValue("incomplete"));
            artifact().set("saveFailed", JSValue(true));
            artifact().set("error", JSValue(finishNotSaved));
            artifact().set("warnings", JSValue(std::move(warnings)));
            return artifact_;
        }
        std::string message;
        // The order matters: a user's cancellation also cancels signal_, so testing signal_ first
        // would report it as a timeout.
        if (outer_->isCancelled()) {
            message = cancelText();
        } else if (signal_->isCancelled()) {
            message = deadlineText;
        } else {
            message = safeError(failure, options_.apiKey);
        }
        std::string status = "failed";
        if (outer_->isCancelled()) {
            status = "cancelled";
        } else {
            // An exception_ptr does not reveal its type, so it is rethrown to tell an
            // IncompleteStep from other errors.
            try {
                std::rethrow_exception(failure);
            } catch (const IncompleteStep&) {
                status = "incomplete";
            } catch (...) {
            }
        }
        if (!steps().empty()) {
            JSObject& last = *steps().back().object();
            if (!JSValue::isText(last.get("status"), "completed") && !last.has("failure")) {
                last.set("status", JSValue(status));
                last.set("error", JSValue(message));
                last.set("finishedAt", JSValue(now()));
            }
        }
        artifact().set("status", JSValue(status));
        artifact().set("text", JSValue(""));
        artifact().set("error", JSValue(message));
        artifact().set("pipeline", progress());
        artifact().set("usage", aggregateUsage(steps()));
        artifact().set("extraction", std::nullopt);
        if (!steps().empty()) {
            const JSValue& last = steps().back();
            if (const JSValue* finish = last["finishReason"]; JSText::isTruthy(finish))
                artifact().set("finishReason", *finish);
            if (const JSValue* rawFinish = last["rawFinishReason"]) artifact().set("rawFinishReason", *rawFinish);
        }
    }

    // Closing.
    if (JSValue::isText(artifact().get("status"), "completed")) return artifact_;
    // Covers a signal that was cancelled after the error had been turned into a message above; the
    // cancellation then replaces that outcome.
    if (signal_->isCancelled()) cancelledArtifact();
    try {
        // Tried even if an earlier save failed, since the store may work again by now. A cancelled
        // signal has to drop the guard, which would otherwise refuse this save.
        checkpoint(!signal_->isCancelled());
        if (JSValue::isText(artifact().get("status"), "failed") ||
            JSValue::isText(artifact().get("status"), "incomplete")) {
            const JSValue total(totalChunks_);
            const JSValue stepValues(steps());
            if (std::optional<JSValue> partial = MeetingBriefPlanning::projectPartial(&total, &stepValues)) {
                // The partial result goes into a copy made after the save, so the caller sees it
                // but neither artifact_ nor the stored record holds it.
                JSObject returned = artifact();
                returned.set("partial", std::move(*partial));
                return JSValue(std::move(returned));
            }
        }
        return artifact_;
    } catch (...) {
    }
    // Here the cancellation may have interrupted the guarded save, not the store. The record is
    // rewritten as cancelled and saved once more without the guard. After a real storage error
    // this second try is skipped.
    if (signal_->isCancelled() && !checkpointFailed_) {
        cancelledArtifact();
        try {
            checkpoint(false);
            return artifact_;
        } catch (...) {
        }
    }
    // No save succeeded, so the returned record is the only place where this outcome is told.
    JSValue::Array warnings = JSValue::arrayOrEmpty(artifact().get("warnings"));
    warnings.push_back(JSValue(JSText::isTruthy(artifact().get("text")) ? copyThisText : noDurableBrief));
    artifact().set("status", JSValue("incomplete"));
    artifact().set("saveFailed", JSValue(true));
    artifact().set("warnings", JSValue(std::move(warnings)));
    // An error message set earlier explains more than the general one, so it is kept.
    if (checkpointFailed_ && !artifact().has("error")) artifact().set("error", JSValue(finishNotSaved));
    return artifact_;
}

}  // namespace orvane
