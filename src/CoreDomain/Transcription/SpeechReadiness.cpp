/*
 * Asks a helper program whether speech recognition for a language is ready, or has it prepare the
 * language, and reports the answer or the failure as an availability object. The calling thread
 * launches the helper and polls until it exits, while the launcher's callbacks turn its output
 * lines into a shared RunState. The first failure recorded there stands and makes the polling loop
 * terminate the helper. A generation number ties runs to dispose(): a run that began under an
 * older number counts as cancelled.
 */
#include "CoreDomain/Transcription/SpeechReadiness.hpp"

#include <cmath>
#include <optional>
#include <set>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "CoreDomain/Recording/Gate.hpp"
#include "CoreDomain/Transcripts/TranscriptLocale.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace {

const char* const readinessInvalid = "Invalid speech helper message.";
const char* const readinessUnexpected = "Unexpected speech readiness response.";
const char* const readinessCancelled = "The speech readiness check was cancelled.";
const char* const readinessNoResponse = "The speech readiness helper exited without a valid response.";

// stat follows links, so a link to a program passes. The regular-file test is needed because a
// directory can carry the execute permission too.
bool readinessIsExecutable(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The bound is 2^53 - 1, up to which a double holds each whole number exactly, so the cast loses
// nothing: 3 passes, 3.5 and infinity do not.
std::optional<std::int64_t> readinessSafeInteger(const JSValue* value) {
    const auto number = JSValue::numberOf(value);
    if (!number || !std::isfinite(*number) || std::trunc(*number) != *number ||
        std::fabs(*number) > 9'007'199'254'740'991.0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*number);
}

}  // namespace

// Owned jointly by the waiting call and both callbacks, so a callback that arrives late still
// finds it alive.
struct SpeechReadiness::RunState {
    Mutex lock;
    // Under no lock, unannotated: set before the run is shared, and only read after.
    double seconds = 0;
    Clock::time_point deadline ORVANE_GUARDED_BY(lock);
    // Starts below zero so that a first report of 0 units already counts as a step forward.
    std::int64_t completedUnits ORVANE_GUARDED_BY(lock) = -1;
    std::optional<JSValue> availability ORVANE_GUARDED_BY(lock);
    std::optional<std::string> failure ORVANE_GUARDED_BY(lock);
    std::optional<HelperExit> exit ORVANE_GUARDED_BY(lock);
    // Under its own lock, unannotated: a Gate locks itself.
    Gate exited;

    // Keeps the first failure, as later ones are often its consequence. Takes the lock itself, so
    // code that already holds it sets `failure` directly.
    void record(const std::string& message) {
        MutexLock guard(lock);
        if (!failure) failure = message;
    }
};

// An empty `isExecutable` or `now` falls back to the real file check or clock, so both can be
// called later without a test.
SpeechReadiness::SpeechReadiness(std::shared_ptr<const HelperLauncher> launcher, std::string executable, bool supported,
                                 SpeechProvider provider, IsExecutable isExecutable, double probeSeconds,
                                 double prepareSeconds, Now now)
    : launcher_(std::move(launcher)),
      executable_(std::move(executable)),
      supported_(supported),
      provider_(std::move(provider)),
      isExecutable_(isExecutable ? std::move(isExecutable) : readinessIsExecutable),
      probeSeconds_(probeSeconds),
      prepareSeconds_(prepareSeconds),
      now_(now ? std::move(now) : [] { return Clock::now(); }) {}

// An unsupported system and a failed run share this shape and status; only the message tells them
// apart.
JSValue SpeechReadiness::unavailable(const std::string& locale, const std::string& message) const {
    return JSValue::obj({{"providerId", JSValue(provider_.id)},
                         {"status", JSValue("unsupported")},
                         {"locale", JSValue(locale)},
                         {"local", JSValue(true)},
                         {"message", JSValue(message)}});
}

namespace {

using ReadinessRun = SpeechReadiness::RunState;

// Progress is only expected while preparing and before the answer; a step
// forward moves the deadline, a repeated step does not.
void readReadinessProgress(ReadinessRun& state, const JSValue& message, bool prepare,
                           const SpeechReadiness::Progress& onProgress, const SpeechReadiness::Now& now) {
    const auto completed = readinessSafeInteger(message["completedUnits"]);
    const auto total = readinessSafeInteger(message["totalUnits"]);
    // Exactly three members are allowed, the type and the two numbers. The object is known to
    // exist because its type was already read.
    if (message.object()->count() != 3 || !completed || !total || *total <= 0 || *completed < 0 ||
        *completed > *total) {
        state.record(readinessInvalid);
        return;
    }
    {
        MutexLock guard(state.lock);
        if (!prepare || state.availability) {
            if (!state.failure) state.failure = readinessUnexpected;
            return;
        }
        // For reports of 1, 1 and 2 units the deadline moves at the first and the last. A stalled
        // helper that keeps repeating one number therefore still times out.
        if (*completed > state.completedUnits) {
            state.completedUnits = *completed;
            state.deadline = now() + std::chrono::duration_cast<SpeechReadiness::Clock::duration>(
                                         std::chrono::duration<double>(state.seconds));
        }
    }
    // Called with the lock released, so a slow callback does not hold up the polling loop.
    // Repeated or backward steps are reported too, though they move no deadline.
    if (onProgress) onProgress(*completed, *total);
}

// The one answer of a run, rebuilt from its known members once it is well
// formed and names the provider and language that were asked for.
void readReadinessAvailability(ReadinessRun& state, const JSValue& message, const std::string& providerId,
                               const std::string& requested) {
    const std::string* provider = message.stringMember("providerId");
    const std::string* status = message.stringMember("status");
    const std::string* answered = message.stringMember("locale");
    const JSValue* local = message["local"];
    const JSValue* text = message["message"];
    const JSValue* downloading = message["downloading"];
    // The length is bounded before the text is interpreted. A missing, overlong or unrecognised
    // locale ends up as nullopt and fails the test below.
    std::optional<std::string> canonical =
        answered != nullptr && JSText::length(*answered) <= 64 ? TranscriptLocale::canonical(*answered) : std::nullopt;
    // `local->boolean()` asks here only that the member is a boolean, not that it is true: `false`
    // is well formed and is turned down further below as inconsistent. `downloading` may only be
    // true, and only beside "download-required".
    const bool valid = provider != nullptr && JSText::length(*provider) >= 1 && JSText::length(*provider) <= 100 &&
                       status != nullptr &&
                       (*status == "ready" || *status == "download-required" || *status == "unsupported") &&
                       canonical && local != nullptr && local->boolean() &&
                       (text == nullptr || (text->string() != nullptr && JSText::length(*text->string()) <= 4'000)) &&
                       (downloading == nullptr || (downloading->boolean() == true && *status == "download-required"));
    if (!valid) {
        state.record(readinessInvalid);
        return;
    }
    MutexLock guard(state.lock);
    if (state.failure) return;
    // A second answer fails the run even if it equals the first.
    if (state.availability) {
        state.failure = readinessUnexpected;
    } else if (*provider != providerId || local->boolean() != true || *canonical != requested) {
        state.failure = "The speech helper returned an inconsistent provider or language.";
    } else {
        JSObject rebuilt{{"providerId", JSValue(*provider)},
                         {"status", JSValue(*status)},
                         {"locale", JSValue(*canonical)},
                         {"local", JSValue(true)}};
        if (text != nullptr) rebuilt.set("message", *text);
        if (downloading != nullptr) rebuilt.set("downloading", JSValue(true));
        state.availability = JSValue(std::move(rebuilt));
    }
}

}  // namespace

JSValue SpeechReadiness::availability(const std::string& locale, bool prepare, Progress onProgress,
                                      Cancelled cancelled) {
    if (!supported_) return unavailable(locale, provider_.unsupportedMessage);
    if (!launcher_ || !isExecutable_(executable_)) return unavailable(locale, provider_.missingMessage);
    if (!cancelled) cancelled = [] { return false; };
    std::uint64_t generation;
    {
        MutexLock guard(lock_);
        // Read before the launch, so that a dispose() in the meantime is noticed when the run is
        // registered.
        generation = generation_;
    }
    auto state = std::make_shared<RunState>();
    state->seconds = prepare ? prepareSeconds_ : probeSeconds_;
    {
        // Nothing else knows the state yet; the lock is taken because `deadline` is declared as
        // guarded by it.
        MutexLock guard(state->lock);
        state->deadline =
            now_() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(state->seconds));
    }
    // The helper receives the locale as given, but its answer is compared in canonical form. Text
    // without a canonical form stands for itself.
    const std::string requested = TranscriptLocale::canonical(locale).value_or(locale);
    const std::string providerId = provider_.id;
    // The callbacks capture copies and never `this`, so they do not depend on this object being
    // alive when they run.
    const auto now = now_;

    auto onLine = [state, prepare, onProgress, requested, providerId, now](std::vector<std::uint8_t> bytes) {
        {
            MutexLock guard(state->lock);
            // Once a run has failed, its remaining lines are not even parsed.
            if (state->failure) return;
        }
        JSValue message;
        try {
            message = JSValue::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        } catch (const std::exception&) {
            state->record(readinessInvalid);
            return;
        }
        const std::string* type = message.stringMember("type");
        if (type == nullptr) {
            state->record(readinessInvalid);
            return;
        }
        if (*type == "error") {
            const std::string* text = message.stringMember("message");
            const auto length = text != nullptr ? JSText::length(*text) : 0;
            // The helper's own words are passed on if they have 1 to 4,000 units; an empty,
            // missing or longer text is replaced by the general message.
            state->record(length >= 1 && length <= 4'000 ? *text : std::string(readinessInvalid));
        } else if (*type == "progress") {
            readReadinessProgress(*state, message, prepare, onProgress, now);
        } else if (*type == "availability") {
            readReadinessAvailability(*state, message, providerId, requested);
        } else {
            state->record(readinessUnexpected);
        }
    };
    auto onExit = [state](HelperExit exit) {
        {
            MutexLock guard(state->lock);
            // Stored before the gate opens, so the waiting thread finds the exit as soon as it
            // wakes.
            state->exit = exit;
        }
        state->exited.open();
    };

    std::vector<std::string> arguments{prepare ? "prepare" : "probe", "--locale", locale};
    arguments.insert(arguments.end(), provider_.arguments.begin(), provider_.arguments.end());
    std::shared_ptr<HelperProcess> process;
    try {
        process = launcher_->launch(executable_, arguments, maximumLineBytes, onLine, onExit);
    } catch (...) {
        // The run was not registered yet, so there is nothing to take out of `running_`.
        return unavailable(locale, readinessNoResponse);
    }
    const std::uint64_t runId = registerRun(process, generation, *state);
    // Nothing is sent to the helper; its whole request is in the arguments.
    process->closeInput();
    awaitRunExit(*process, *state, prepare, cancelled, generation);
    JSValue result = runAnswer(locale, *state);
    MutexLock guard(lock_);
    // Removed only after the helper has exited, so dispose() can reach the process for as long as
    // it runs.
    running_.erase(runId);
    return result;
}

std::uint64_t SpeechReadiness::registerRun(const std::shared_ptr<HelperProcess>& process, std::uint64_t generation,
                                           RunState& state) {
    // The generation test and the entry share one lock: dispose() either finds the process in
    // `running_` or has already raised the number, in which case the recorded failure makes the
    // polling loop terminate it. `lock_` is the outer of the two locks; nothing here takes it
    // while holding a run's lock.
    MutexLock guard(lock_);
    const std::uint64_t runId = nextRun_++;
    if (generation_ == generation) {
        running_.emplace(runId, process);
    } else {
        state.record(readinessCancelled);
    }
    return runId;
}

bool SpeechReadiness::runCancelled(const Cancelled& cancelled, std::uint64_t generation) {
    // The caller's function runs before `lock_` is taken, so it cannot hold up other runs or
    // dispose().
    if (cancelled()) return true;
    MutexLock guard(lock_);
    return generation_ != generation;
}

void SpeechReadiness::awaitRunExit(HelperProcess& process, RunState& state, bool prepare, const Cancelled& cancelled,
                                   std::uint64_t generation) {
    bool killed = false;
    // Looks in every 100 ms and leaves only when the helper has exited. A timeout or cancellation
    // is recorded in one turn and acted on in the next, so the helper is terminated up to about
    // 100 ms later.
    while (!state.exited.waitUntil(Gate::Clock::now() + std::chrono::milliseconds(100))) {
        bool failed;
        Clock::time_point deadline;
        {
            MutexLock guard(state.lock);
            failed = state.failure.has_value();
            deadline = state.deadline;
        }
        if (failed) {
            if (!killed) {
                // Sent once per run; later turns only wait for the exit.
                process.terminate(0);
                killed = true;
            }
        } else if (runCancelled(cancelled, generation)) {
            state.record(readinessCancelled);
        } else if (now_() > deadline) {
            state.record(prepare ? "Language preparation timed out. Try again when your connection is available."
                                 : "The speech readiness check timed out.");
        }
    }
    // Catches a cancellation that came after the last turn, or during a run so short that the loop
    // body never ran. An earlier failure still stands.
    if (runCancelled(cancelled, generation)) state.record(readinessCancelled);
}

// A recorded failure outranks everything the helper answered. The answer counts only with exit
// status 0, so one followed by a failing exit is dropped.
JSValue SpeechReadiness::runAnswer(const std::string& locale, RunState& state) const {
    MutexLock guard(state.lock);
    if (state.failure) return unavailable(locale, *state.failure);
    if (state.exit && state.exit->malformedOutput)
        return unavailable(locale, "The speech helper exceeded its message limit.");
    if (state.exit && state.exit->status == 0 && state.availability) return *state.availability;
    return unavailable(locale, readinessNoResponse);
}

void SpeechReadiness::dispose() {
    std::vector<std::shared_ptr<HelperProcess>> processes;
    {
        MutexLock guard(lock_);
        // Raised under the same lock that guards `running_`, so a run being launched right now
        // will find itself outdated. Later calls read the new number and run normally.
        ++generation_;
        for (auto& [id, process] : running_) processes.push_back(process);
    }
    // Done on copies and without `lock_`, which each ending run needs to remove its entry and test
    // for cancellation. All are told to end before the first is waited for, so they shut down side
    // by side.
    for (auto& process : processes) process->terminate(0);
    for (auto& process : processes) process->waitForExit(5);
}

}  // namespace orvane
