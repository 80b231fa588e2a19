/*
 * Drives the Claude Code tool for status checks, sign-in and briefs. Each public request hands a
 * body to operations_, wrapped by mapped so that unexpected failures turn into one general error.
 * withRuntime prepares a runtime, runs the body on it and disposes of it. Sign-in and briefs both
 * begin with the same check that status uses, and a brief streams its output into
 * ClaudeBriefEvents, which builds the step. A failed status check becomes a status object, while
 * connect and generate throw.
 */
#include "CoreDomain/Generation/ClaudeConnection.hpp"

#include "CoreDomain/Generation/BoundedProcessError.hpp"
#include "CoreDomain/Generation/ClaudeBriefEvents.hpp"
#include "CoreDomain/Generation/ClaudeProtocol.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/MeetingBriefSchema.hpp"
#include "CoreDomain/Generation/PreparedBrief.hpp"
#include "CoreDomain/Generation/ToolStatus.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"

namespace orvane {

namespace {

using ClaudeRunReason = BoundedProcessError::Reason;

constexpr std::int64_t claudeStatusOutputBytes = 65'536;
// Twice ClaudeBriefEvents::maximumBytes, so the event reader's own limit is the tighter one for
// the chunks it receives.
constexpr std::int64_t claudeBriefOutputBytes = 2'097'152;
constexpr const char* claudeOperationFailedMessage =
    "Claude could not finish this operation. Check Claude setup and storage access, then try again. No completed "
    "brief was accepted.";
constexpr const char* claudeCheckFailedMessage =
    "Claude could not finish the setup check. Try Check Claude setup again. Your sign-in has not been changed and no "
    "transcript was sent.";

BoundedProcessError claudeCancelledError() {
    return BoundedProcessError(ClaudeRunReason::cancelled, "Claude request was cancelled.");
}

// An exception_ptr can be told apart only by rethrowing it. Just a run error with unconfirmed
// cleanup keeps the folder, because a surviving child may still be using it; any other failure
// lets it go.
bool claudeKeepsWorkFolder(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const BoundedProcessError& error) {
        return !error.cleanupConfirmed();
    } catch (...) {
        return false;
    }
}

// Runtime and run failures pass; anything else is the generic operation failure.
std::exception_ptr claudeMappedFailure(std::exception_ptr failure) {
    // The first two handlers return the same pointer, so reason, message and cleanup state reach
    // the caller unchanged.
    try {
        std::rethrow_exception(failure);
    } catch (const ClaudeRuntimeError&) {
        return failure;
    } catch (const BoundedProcessError&) {
        return failure;
    } catch (...) {
        CoreBoundaryLog::caught("claude_operation_failed", "running a Claude request");
        // From here on the caller sees only this general message, not the original failure.
        return std::make_exception_ptr(BoundedProcessError(ClaudeRunReason::unavailable, claudeOperationFailedMessage));
    }
}

}  // namespace

ClaudeConnection::ClaudeConnection(std::string settingsDirectory, const CoreProcessFileSystem& fileSystem,
                                   const ChildProcessLaunching& launcher, ClaudeHost host)
    : ClaudeConnection(std::move(settingsDirectory), fileSystem, launcher, std::move(host), Timeouts{}) {}

ClaudeConnection::ClaudeConnection(std::string settingsDirectory, const CoreProcessFileSystem& fileSystem,
                                   const ChildProcessLaunching& launcher, ClaudeHost host, Timeouts timeouts)
    : settingsDirectory_(std::move(settingsDirectory)),
      preparer_{fileSystem, launcher, std::move(host), BoundedProcessRun::claude(), timeouts.version},
      timeouts_(timeouts) {}

JSValue ClaudeConnection::status(ClaudeAuth auth, const std::string& version) {
    // These defaults are the answer for unknown, and each case overrides what differs. For apiKey
    // the reason stays "unavailable" and available is false, although the tool is signed in: only
    // a subscription counts.
    const char* kind = "unknown";
    const char* reason = "unavailable";
    const char* message =
        "Orvane could not verify Claude's subscription sign-in. Check your Claude Code account in Terminal, then check "
        "setup again. No transcript was sent.";
    switch (auth) {
        case ClaudeAuth::claudeSubscription:
            kind = "claude-subscription";
            reason = "ready";
            message =
                "Claude Code is signed in with a Claude subscription. Briefs use Anthropic cloud processing and your "
                "plan "
                "allowance. Your organization's managed policies still apply.";
            break;
        case ClaudeAuth::apiKey:
            kind = "api-key";
            message =
                "Claude Code is using API credentials. This connection requires a Claude subscription and will not "
                "fall "
                "back to API billing. Choose Connect Claude to sign in with your subscription.";
            break;
        case ClaudeAuth::signedOut:
            kind = "signed-out";
            reason = "sign-in-required";
            message = "Claude Code is signed out. Choose Connect Claude to sign in with your Claude subscription.";
            break;
        case ClaudeAuth::unknown:
            break;
    }
    return JSValue::obj({{"available", JSValue(auth == ClaudeAuth::claudeSubscription)},
                         {"auth", JSValue(kind)},
                         {"version", JSValue(version)},
                         {"reason", JSValue(reason)},
                         {"message", JSValue(message)}});
}

ClaudeConnection::Body ClaudeConnection::mapped(Body body) {
    // The body is moved into the closure, which therefore does not depend on this call's parameter
    // after it returns.
    return [body = std::move(body)](Operation& operation) {
        try {
            return body(operation);
        } catch (...) {
            std::rethrow_exception(claudeMappedFailure(std::current_exception()));
        }
    };
}

JSValue ClaudeConnection::withRuntime(Operation& operation, const std::function<JSValue(ClaudeRuntime&)>& body) {
    // Outside the try: when preparing throws, there is no runtime here to dispose of.
    const std::shared_ptr<ClaudeRuntime> runtime = preparer_.prepare(settingsDirectory_, operation.cancellation);
    JSValue result;
    try {
        result = body(*runtime);
    } catch (...) {
        // The failure is held before disposing, so the caller gets the body's error after the
        // cleanup. On a kept folder the runtime is deliberately left undisposed.
        const std::exception_ptr failure = std::current_exception();
        if (!claudeKeepsWorkFolder(failure)) runtime->dispose();
        std::rethrow_exception(failure);
    }
    runtime->dispose();
    return result;
}

BoundedProcessResult ClaudeConnection::authRun(ClaudeRuntime& runtime, Operation& operation, const char* command,
                                               double timeoutSeconds) {
    // Repeated before every auth run, since one runtime serves several: connect may run status,
    // login and status again.
    runtime.verify();
    // A copy, because the base arguments are reused by later runs on this runtime.
    std::vector<std::string> arguments = runtime.baseArguments;
    arguments.insert(arguments.end(), {"auth", command});
    return preparer_.run.run(ChildProcessRequest{runtime.executable, arguments, runtime.directory, runtime.environment},
                             preparer_.launcher, "", *operation.cancellation, timeoutSeconds, claudeStatusOutputBytes);
}

JSValue ClaudeConnection::check(ClaudeRuntime& runtime, Operation& operation) {
    const BoundedProcessResult result = authRun(runtime, operation, "status", timeouts_.status);
    // The exit status is not judged here; it goes to the classifier together with the output.
    return status(ClaudeProtocol::auth(result.stdout, result.status), runtime.version);
}

JSValue ClaudeConnection::statusBody(Operation& operation) {
    std::optional<std::string> version;
    try {
        return withRuntime(operation, [&](ClaudeRuntime& runtime) {
            // Stored before the check runs, so a failing check can still report the version. It
            // stays empty when preparing the runtime failed.
            version = runtime.version;
            return check(runtime, operation);
        });
    } catch (...) {
        std::string reason = "unavailable";
        std::string message = claudeCheckFailedMessage;
        try {
            // Rethrown inside the handler to sort the failure by type. A runtime error supplies
            // both reason and message, a run error only its message, and anything else leaves the
            // two defaults. Nothing leaves this method as an exception, which is why status fails
            // only through operations_.
            throw;
        } catch (const ClaudeRuntimeError& error) {
            reason = ToolRuntimeError::rawValue(error.reason());
            message = error.message();
        } catch (const BoundedProcessError& error) {
            message = error.message();
        } catch (...) {
        }
        return ToolStatus::unverified(version, reason, message);
    }
}

JSValue ClaudeConnection::status() {
    return operations_.share(static_cast<int>(Kind::check),
                             mapped([this](Operation& operation) { return statusBody(operation); }));
}

JSValue ClaudeConnection::connectBody(ClaudeRuntime& runtime, Operation& operation) {
    const JSValue before = check(runtime, operation);
    // A working subscription sign-in is returned as it is, without starting a login.
    if (before["available"]->boolean() == true) return before;
    const BoundedProcessResult result = authRun(runtime, operation, "login", timeouts_.login);
    if (result.status != 0) {
        throw BoundedProcessError(
            ClaudeRunReason::unavailable,
            "Claude sign-in did not finish. Choose Connect Claude again and complete the official "
            "browser sign-in. Your existing account has not been copied or reset by Orvane.");
    }
    // A login that exits with 0 is not taken as proof. The second check decides, so connect can
    // return normally with available false, for example when the tool now reports API credentials.
    return check(runtime, operation);
}

JSValue ClaudeConnection::connect() {
    return operations_.run(static_cast<int>(Kind::connect), mapped([this](Operation& operation) {
                               return withRuntime(
                                   operation, [&](ClaudeRuntime& runtime) { return connectBody(runtime, operation); });
                           }));
}

JSValue ClaudeConnection::briefBody(ClaudeRuntime& runtime, Operation& operation, const JSValue& prepared,
                                    const std::string& input, std::int64_t maxOutputTokens) {
    // The sign-in is checked anew for every brief, on the same runtime, because an earlier status
    // answer may be out of date. No transcript is handed over before this passes.
    const JSValue current = check(runtime, operation);
    if (current["available"]->boolean() != true) {
        const JSValue* message = current["message"];
        // The check's own message becomes the error text, so the user reads the same advice as in
        // the status.
        throw BoundedProcessError(ClaudeRunReason::unavailable,
                                  message != nullptr && message->string() != nullptr ? *message->string() : "");
    }
    // The check started a child since the last verification, so the runtime is verified again
    // before the brief.
    runtime.verify();
    // One reader per run: it accepts a single result event and cannot be reused after finish.
    ClaudeBriefEvents events;
    const bool title = prepared.object() != nullptr && PreparedBrief::requestsTitle(*prepared.object());
    std::vector<std::string> arguments = runtime.baseArguments;
    // Some of these flags are tied to ClaudeBriefEvents: stream-json gives the one-event-per-line
    // output it parses, and the schema shapes the structured_output it validates. A run stopped by
    // the limit of 3 turns reports error_max_turns, which finish turns into an incomplete step
    // with finish reason "length". The strict, empty MCP configuration keeps the user's own
    // servers out of the run.
    arguments.insert(arguments.end(), {"--restricted",
                                       "-p",
                                       "--tools",
                                       "",
                                       "--disallowedTools",
                                       "mcp__*",
                                       "--strict-mcp-config",
                                       "--mcp-config",
                                       R"({"mcpServers":{}})",
                                       "--disable-slash-commands",
                                       "--no-chrome",
                                       "--no-session-persistence",
                                       "--permission-mode",
                                       "default",
                                       "--permission-prompts",
                                       "none",
                                       "--output-format",
                                       "stream-json",
                                       "--verbose",
                                       "--json-schema",
                                       MeetingBriefSchema::schema(title).compact(),
                                       "--max-turns",
                                       "3"});
    // Changed on a copy, so the limits below apply to this run and not to the runtime's shared
    // environment.
    auto environment = runtime.environment;
    environment["CLAUDE_CODE_MAX_OUTPUT_TOKENS"] = std::to_string(maxOutputTokens);
    environment["CLAUDE_CODE_MAX_RETRIES"] = "0";
    environment["MAX_STRUCTURED_OUTPUT_RETRIES"] = "3";
    // Output is parsed while the run goes on, through a reference to the local reader, so the
    // callback must not be called after run returns.
    const BoundedProcessResult result = preparer_.run.run(
        ChildProcessRequest{runtime.executable, std::move(arguments), runtime.directory, std::move(environment)},
        preparer_.launcher, input, *operation.cancellation, timeouts_.brief, claudeBriefOutputBytes,
        [&events](const std::string& chunk) { events.push(chunk); });
    // Tested before finish: a cancelled run may have left cut-off events, which would otherwise be
    // reported as an invalid or incomplete answer instead of a cancellation.
    if (operation.cancellation->isCancelled()) throw claudeCancelledError();
    JSValue step = events.finish(result.status, prepared, runtime.version);
    // finish supplies this metadata only when an init event named a model. Even an incomplete step
    // has to say which model ran, so a run without one is an error here.
    if (step["providerMetadata"] == nullptr) {
        throw BoundedProcessError(ClaudeRunReason::unavailable,
                                  "Claude did not start a brief with an identifiable model. Check Claude setup and try "
                                  "again. No completed brief was accepted.");
    }
    return step;
}

JSValue ClaudeConnection::generate(const JSValue& prepared, const JSValue* config,
                                   const std::shared_ptr<GenerationCancellation>& cancellation) {
    // Read before the operation starts and outside mapped, so unusable input fails with its own
    // error and no runtime is prepared for it.
    const ClaudeProtocol::Input input = ClaudeProtocol::input(prepared, config);
    // The closures hold the input by reference, which is sound only because run blocks until the
    // body has ended.
    return operations_.run(static_cast<int>(Kind::generate), mapped([&](Operation& operation) {
                               // A request cancelled before its turn ends here, before a runtime
                               // is prepared or the tool is started.
                               if (operation.cancellation->isCancelled()) throw claudeCancelledError();
                               return withRuntime(operation, [&](ClaudeRuntime& runtime) {
                                   return briefBody(runtime, operation, input.prepared, input.text,
                                                    input.budget.maxOutputTokens);
                               });
                           }),
                           cancellation);
}

void ClaudeConnection::stopWork() { operations_.stop(); }

// Only the connect kind is named, so a running check or brief is not the target.
void ClaudeConnection::cancelConnection() { operations_.cancel(static_cast<int>(Kind::connect)); }

void ClaudeConnection::dispose() { operations_.dispose(); }

}  // namespace orvane
