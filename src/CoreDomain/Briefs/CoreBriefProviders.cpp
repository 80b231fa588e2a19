/*
 * Serves brief requests by comparing the target id with fixed strings and calling the matching
 * provider. Status checks and generation turn failures into errors with a fixed text, except that
 * program errors keep their own and a cancelled on-device run becomes MeetingBriefAborted. The
 * custom server target exists only for generation, and stopping reaches only the two command line
 * connections. The single member is the set of provider pointers, checked for null once on
 * construction and then used without further tests.
 */
#include "CoreDomain/Briefs/CoreBriefProviders.hpp"

#include <stdexcept>
#include <utility>

#include "CoreDomain/Briefs/MeetingBriefAborted.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"

namespace orvane {

namespace {

// A null token counts as not cancelled, so callers need no null test of their own.
bool cancelled(const std::shared_ptr<GenerationCancellation>& token) { return token && token->isCancelled(); }

// A program error keeps its own message; anything else that escaped a
// provider gets the target's fixed text.
template <typename Body>
JSValue guarded(const char* fixed, Body&& body) {
    try {
        return body();
    } catch (const CoreRPCFailure&) {
        // This handler must come before the catch-all, which would otherwise replace the program
        // error's message with the fixed text.
        throw;
    } catch (...) {
        throw GenerationProviderError(fixed);
    }
}

}  // namespace

CoreBriefProviders::CoreBriefProviders(Providers providers) : providers_(std::move(providers)) {
    if (!providers_.apple || !providers_.codex || !providers_.claude || !providers_.customAI)
        throw std::invalid_argument("every brief provider is required");
}

// Only the on-device branch uses the token. It reports an ordinary provider failure as a normal
// result with "available" false, while the two command line branches throw their fixed message
// instead.
JSValue CoreBriefProviders::status(const std::string& targetId,
                                   const std::shared_ptr<GenerationCancellation>& cancellation) {
    if (targetId == "apple-foundation-models") {
        if (cancelled(cancellation)) throw MeetingBriefAborted();
        try {
            return providers_.apple->status(cancellation);
        } catch (const BriefOnDeviceProvider::Cancelled&) {
            throw MeetingBriefAborted();
        } catch (...) {
            // A stop can surface as some other error, so the token is asked again. Without this, a
            // cancelled check would be shown as an unavailable model.
            if (cancelled(cancellation)) throw MeetingBriefAborted();
            // The provider's own error is dropped: the status says unavailable.
            return JSValue::obj(
                {{"available", false}, {"reason", "unknown_unavailability"}, {"message", onDeviceUnavailable}});
        }
    }
    if (targetId == "codex-cli") {
        return guarded(
            "Orvane could not verify the Codex connection or read-only settings. Check that the official Codex CLI is "
            "installed and the connection folder is accessible, then check again. Your sign-in has not been reset and "
            "no transcript was sent.",
            [&] { return providers_.codex->status(); });
    }
    if (targetId == "claude-cli") {
        return guarded(
            "Claude could not finish the setup check. Try Check Claude setup again. Your sign-in has not been changed "
            "and no transcript was sent.",
            [&] { return providers_.claude->status(); });
    }
    // Ids are matched exactly. "local-openai-compatible" ends here too, since it has no status
    // branch.
    throw GenerationProviderError(unsupportedTarget);
}

JSValue CoreBriefProviders::generate(const std::string& targetId, const JSValue& prepared, const JSValue* config,
                                     const std::optional<std::string>& apiKey,
                                     const std::shared_ptr<GenerationCancellation>& cancellation) {
    if (cancelled(cancellation)) throw MeetingBriefAborted();
    // The connections take a token; a caller without one cannot cancel.
    const auto token = cancellation ? cancellation : std::make_shared<GenerationCancellation>();
    if (targetId == "apple-foundation-models") {
        try {
            return providers_.apple->generate(prepared, config, token);
        } catch (const BriefOnDeviceProvider::Cancelled&) {
            throw MeetingBriefAborted();
        } catch (const CoreRPCFailure&) {
            // Once the token is cancelled, the stop outranks even a program error, so the caller
            // sees an abort and not a failure message.
            if (token->isCancelled()) throw MeetingBriefAborted();
            throw;
        } catch (...) {
            if (token->isCancelled()) throw MeetingBriefAborted();
            throw GenerationProviderError(
                "Apple could not finish this brief section. Check Apple Intelligence in System Settings, then try "
                "again or choose another provider.");
        }
    }
    if (targetId == "codex-cli") {
        return guarded("Codex could not finish this brief. Check the Codex connection in Settings, then try again.",
                       [&] { return providers_.codex->generate(prepared, token); });
    }
    if (targetId == "claude-cli") {
        return guarded(
            "Claude could not finish this operation. Check Claude setup and storage access, then try again. No "
            "completed brief was accepted.",
            [&] { return providers_.claude->generate(prepared, config, token); });
    }
    if (targetId == "local-openai-compatible") {
        return guarded("The server request failed. Check the server, model, and API key.", [&] {
            // A missing key is passed as a null pointer, which keeps it distinct from a key that
            // is present but empty.
            if (!apiKey) return providers_.customAI->generate(config, nullptr, prepared, token);
            // The key value lives in this lambda, so the pointer handed over is valid only until
            // generate returns.
            const JSValue key(*apiKey);
            return providers_.customAI->generate(config, &key, prepared, token);
        });
    }
    throw GenerationProviderError(unsupportedTarget);
}

void CoreBriefProviders::stopWork(const std::string& targetId) noexcept {
    // The connections' stops never fail; nothing may escape this port.
    try {
        // Other ids match neither test and do nothing. The method is noexcept, so an exception
        // leaving it would end the process.
        if (targetId == "codex-cli") providers_.codex->stopWork();
        if (targetId == "claude-cli") providers_.claude->stopWork();
    } catch (...) {
    }
}

}  // namespace orvane
